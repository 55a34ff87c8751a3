// SecurityProvider: the machine's account and file-security calls as the NT security code makes them,
// in the shape of the platform's (LookupAccountSidW, the Authz group query, NetUserGetLocalGroups,
// DsGetDcNameW, CreateDirectoryW, CreateFileW, Get/SetFileSecurityW, AccessCheck, ...), so the
// portable code follows its rules call by call and a test can answer every call (the fake of
// winfs_test_support.h). This machine's provider (security_provider_linux.cpp) maps them onto Linux:
//
// - An account is a user or group of the passwd and group databases; its identifier is the Windows
//   layout of S-1-22-1-<uid> (users) or S-1-22-2-<gid> (groups). There is no domain: a domain
//   controller look-up answers ERROR_NO_SUCH_DOMAIN. The administrator is root.
// - A file's security descriptor is made from its stat record: owner and group identifiers, and a
//   DACL of three allow entries (owner, group, Everyone) whose masks carry the read, write and
//   execute rights of the mode's three classes. Setting a descriptor changes the owner and group
//   (chown; a new owner gets no set-id bit; a symbolic link takes these two alone) and the mode the
//   DACL gives: its generic rights as a file's specific ones, then mapped as a backup maps a
//   captured DACL (ntsecurity::dacl_to_mode), so a mode read and set back is the mode it was; a
//   null DACL gives read and write to all, a folder's traversal, and never writing for the world.
// - Files are created with O_EXCL, O_NOFOLLOW and O_CLOEXEC, mode 0600 (0666 only for the public
//   form), folders 0750, whatever the umask; replacing a file unlinks the old entry first, so a
//   file reached through another hard link is never emptied. Compression, encryption and 8.3 names
//   are not on this machine (the calls are not bound or answer ERROR_NOT_SUPPORTED).
//
// Paths are Windows paths of the path layer, reached through the drive mapping. Each call answers
// 0 or the platform's error code (win_errors.h).
//
// Thread safety: providers may be called from any thread. Installing one is for start-up and tests.
#pragma once

#include <cstdint>
#include <vector>

#include "path/upath.h"
#include "platform/qkasid.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class SecurityProvider {
 public:
  enum : uint32_t {
    // Dispositions of CreateFile.
    CREATE_NEW = 1,
    CREATE_ALWAYS = 2,
    // Security information bits.
    OWNER_SECURITY_INFORMATION = 0x1,
    GROUP_SECURITY_INFORMATION = 0x2,
    DACL_SECURITY_INFORMATION = 0x4,
    SACL_SECURITY_INFORMATION = 0x8,
  };
  // How a created file is protected: as the caller's default, only for its owner (the private
  // descriptor) or for everybody (the public one).
  enum protection : int { DEFAULT_SECURITY = 0, PRIVATE_SECURITY = 1, PUBLIC_SECURITY = 2 };

  virtual ~SecurityProvider() = default;

  // ---- Run-time binding: whether an optional entry point ("EncryptFileW", "SetFileShortNameW",
  // "GetLargePageMinimum", ...) is there.
  virtual bool exports(const char* entry_point) = 0;

  // ---- Accounts.
  // LookupAccountSidW on the local system: the account's name, its domain ("" for none) and its kind.
  virtual uint32_t LookupAccountSid(const qkaSID& sid, ustring& name, ustring& domain, uint32_t& use) = 0;
  // The group identifiers of an account's security context (the Authz group query).
  virtual uint32_t GetGroupSids(const qkaSID& user, std::vector<qkaSID>& groups) = 0;
  // NetUserGetLocalGroups with indirect membership: the names of the user's local groups.
  virtual uint32_t GetLocalGroups(const ustring& user, stringlist& groups) = 0;
  // Whether the calling thread's token (its own, else the process's) is a member of a group.
  virtual uint32_t CheckTokenMembership(const qkaSID& group, bool& member) = 0;
  // DsGetDcNameW of a flat domain name, asking for its DNS name.
  virtual uint32_t GetDnsDomainName(const ustring& domain, ustring& dns_domain) = 0;
  // GetComputerNameExW: the machine's fully qualified DNS name.
  virtual uint32_t GetComputerDnsName(ustring& name) = 0;
  // The clock account look-ups are timed with: seconds with a millisecond fraction.
  virtual double seconds() = 0;

  // ---- Files.
  // GetFileAttributesW of the path's own entry (a link's, not its target's).
  virtual uint32_t GetFileAttributes(const upath& path, uint32_t& attributes) = 0;
  // SetFileAttributesW: the read-only bit is what this machine keeps.
  virtual uint32_t SetFileAttributes(const upath& path, uint32_t attributes) = 0;
  virtual uint32_t CreateDirectory(const upath& path) = 0;
  // CreateFileW for writing with a disposition: ERROR_ALREADY_EXISTS in `existed` terms when
  // CREATE_ALWAYS replaced a file. The file is closed again at once.
  virtual uint32_t CreateFile(const upath& path, uint32_t disposition, protection security, bool& existed) = 0;
  virtual uint32_t DeleteFile(const upath& path) = 0;
  // GetFileSecurityW: the self-relative descriptor (security_descriptor.h) with the parts asked for.
  virtual uint32_t GetFileSecurity(const upath& path, uint32_t information, std::vector<uint8_t>& descriptor) = 0;
  // SetFileSecurityW: the parts of a self-relative descriptor that the information bits name.
  virtual uint32_t SetFileSecurity(const upath& path, uint32_t information, const uint8_t* descriptor, size_t size) = 0;
  // AccessCheck of the calling thread's token against the object's own descriptor for generic read
  // and write (for a folder: listing, creating and traversing).
  virtual uint32_t CheckWriteAccess(const upath& path, bool& granted) = 0;
  // FSCTL_SET_COMPRESSION and FSCTL_SET_SPARSE on an existing object.
  virtual uint32_t SetCompression(const upath& path, bool on) = 0;
  virtual uint32_t SetSparse(const upath& path) = 0;
  // EncryptFileW / DecryptFileW and SetFileShortNameW; only called when exports() says they exist.
  virtual uint32_t SetEncryption(const upath& path, bool on) = 0;
  virtual uint32_t SetFileShortName(const upath& path, const ustring& short_name) = 0;
  // GetModuleFileNameW of the program itself.
  virtual uint32_t GetModuleFileName(ustring& path) = 0;
  // GetLargePageMinimum (only called when exports() says it exists): 0 when large pages are unknown.
  virtual uint64_t GetLargePageMinimum() = 0;
};

SecurityProvider& security_provider();
// Installs a provider (null: this machine's again).
void install_security_provider(SecurityProvider* provider);
SecurityProvider& linux_security_provider();
