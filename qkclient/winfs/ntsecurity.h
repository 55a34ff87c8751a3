// ntsecurity: Windows security for file backup and restore, over the installed SecurityProvider
// (security_provider.h). The class gathers the unit's operations as statics:
//
// - accounts: the cached SID-to-name look-up with its statistics, administrator tests, the DNS form
//   of a domain account, the host's DNS name, the one-line error report (ntsecurity_accounts.cpp);
// - descriptor and ACL dumps and their name lists (ntsecurity_dump.cpp);
// - restore-side creation of folders and files and the reset of a restored object
//   (ntsecurity_create.cpp), with the single-property changes it shares: ownership, the private
//   DACL, compression, encryption, sparseness and 8.3 names (ntsecurity_objects.cpp);
// - restore access checks, write probes and overwrite preparation (ntsecurity_access.cpp);
// - registry and system queries (ntsecurity_system.cpp) and full, volume and program paths
//   (ntsecurity_paths.cpp);
//
// and, as an object, the security of one path captured for a backup: its descriptor and the owner
// id, group id and permission mode mapped from it (ntsecurity_capture.cpp).
//
// Operations answer bool or an error code and leave it as the thread's last error (last_error());
// none throws. Failures of platform calls are reported in the debug log by report_error.
//
// Thread safety: every static may run on any thread; the name cache has its table lock, the
// statistics, the kept administrators name, the kept domain and the once-only values a lock each.
// An ntsecurity object belongs to one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "file/fileref.h"
#include "path/upath.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "winfs/security_descriptor.h"
#include "winfs/volinfo.h"

class dacl;

// An account of a descriptor: its id in the backup's user or group table and its name.
struct acl_entry {
  int32_t id = 0;
  ustring name;
};

class ntsecurity {
 public:
  // Windows file-attribute bits.
  enum : uint32_t {
    ATTR_READONLY = 0x1,
    ATTR_HIDDEN = 0x2,
    ATTR_SYSTEM = 0x4,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
    ATTR_DEVICE = 0x40,
    ATTR_NORMAL = 0x80,
    ATTR_SPARSE = 0x200,
    ATTR_REPARSE = 0x400,
    ATTR_COMPRESSED = 0x800,
    ATTR_OFFLINE = 0x1000,
    ATTR_ENCRYPTED = 0x4000,
  };
  static constexpr uint32_t INVALID_ATTRIBUTES = 0xFFFFFFFF;

  // ---- The object: one path's captured security.
  ntsecurity();
  ~ntsecurity();
  ntsecurity(const ntsecurity&) = delete;
  ntsecurity& operator=(const ntsecurity&) = delete;

  // Reads the descriptor of the path and maps it; false (after the <7312> warning) when it cannot
  // be read.
  bool init(const upath& path, bool read_only);
  // uid, gid and mode from a self-relative descriptor; false for none.
  bool read_ownership(const uint8_t* descriptor, size_t size);
  acl_entry owner_entry(const security_descriptor::view& descriptor) const;
  acl_entry group_entry(const security_descriptor::view& descriptor) const;
  int32_t protection(const security_descriptor::view& descriptor, const acl_entry& owner, const acl_entry& group);
  int32_t dacl_to_mode(const security_descriptor::acl_view& dacl, const acl_entry& owner, const acl_entry& group);

  bool valid = false;
  bool read_only = false;
  fileref descriptor;
  int32_t mode = 0;
  int32_t uid = 0;
  int32_t gid = 0;
  upath path;

  // The deny entries of the process that found no permission row (the first 100 are logged), and
  // the count started again from none, as for a new run.
  static int32_t unapplied_deny_count();
  static void reset_unapplied_deny_count();

  // ---- The account-id tables of the backup (the identity layer above installs them): the id of a
  // user or group name, registering it. Without them every id is 0.
  struct account_ids {
    int32_t (*user_id)(const ustring& name);
    int32_t (*group_id)(const ustring& name);
  };
  static void install_account_ids(const account_ids* ids);

  // ---- Errors.
  // The thread's last error of these operations.
  static uint32_t last_error();
  static void set_last_error(uint32_t error);
  // Writes "ntsecurity error:%s \"%s\", LastError=%d (%s)" (with "WARN: " ahead when warn), sets
  // the thread's last error to the code and answers it.
  static uint32_t report_error(const char* label, const upath& path, bool warn, uint32_t error);
  // The ntsecurity trace switch: xflag word 2, bit 0x40000.
  static bool trace_on();

  // ---- Accounts.
  static ustring getSIDname(const uint8_t* sid, uint32_t& use, bool qualified);
  // Reports the look-up statistics (<5887> past two minutes or a hundred failures) and empties the
  // name cache; the statistics stay.
  static void cleanup();
  // Tests start from no statistics.
  static void reset_lookup_statistics();
  static bool QueryIsAdmin();
  static bool isUserAdmin(const qkaSID& sid, bool& is_admin);
  static bool isUserAdmin(const ustring& user, bool& is_admin);
  static bool current_user_is_admin();
  static bool running_as_local_system();
  static ustring admin_group_name();
  static bool translateName(const ustring& account, ustring& dns_form);

  // ---- Dumps (debug trace lines).
  static void dumpsecdesc(const upath& path, const uint8_t* descriptor, uint32_t size);
  static bool dumpACL(const ustring& label, const upath& path, const security_descriptor::acl_view& acl);
  static ustring access_mask_names(uint32_t mask);
  static ustring control_bit_names(uint16_t control);
  static ustring security_information_names(uint32_t information);

  // ---- Restore-side creation and reset.
  // Each acts by what the volume under the path can hold: the record given (volume), which a
  // caller that knows it already passes, else VolumeInfo::getVolInfo's for the path.
  static bool createdirectory(const upath& path, bool make_owner, uint32_t attributes, const ustring& short_name,
                              int32_t platform_kind, bool& encrypted_on_plain_volume, bool& existed,
                              bool& short_name_exists, bool reset_existing, const volinfo* volume = nullptr);
  static bool createfile(const upath& path, bool make_owner, uint32_t attributes, const ustring& short_name,
                         int32_t platform_kind, bool& encrypted_on_plain_volume, bool& in_use, bool& short_name_exists,
                         const volinfo* volume = nullptr);
  static bool reset(const upath& path, bool isdir, uint32_t attributes, const fileref& descriptor,
                    int32_t platform_kind, bool setsecurity, const volinfo* volume = nullptr);

  // ---- Single properties of a restored object.
  static bool resetSecurity(const upath& path);
  static bool take_ownership(const upath& path);
  static uint32_t set_compression_and_encryption(const volinfo& volume, const upath& path, uint32_t wanted,
                                                 uint32_t current);
  static uint32_t setcompression(const upath& path, bool on);
  static uint32_t setencryption(const upath& path, bool on);
  static uint32_t setsparse(const upath& path);
  static uint32_t setShortName(const upath& path, const ustring& short_name, bool& already_exists);
  // The private descriptor: full access for Administrators, Local System, Backup Operators and the
  // process's own account (self-relative; empty when it cannot be made).
  static const std::vector<uint8_t>& private_descriptor();
  // A self-relative descriptor holding only the DACL a dacl object built.
  static std::vector<uint8_t> descriptor_with_dacl(const dacl& d);
  // Back to the start-up state of the short-name switch and its once-only message (for tests).
  static void reset_short_name_state();

  // ---- Restore access checks and overwrite preparation.
  static bool directory_access_ok(const upath& path);
  static bool isDirectoryWriteCheckOK(const upath& path);
  static bool createpublicfile(const upath& path);
  static int setupFileForOverwrite(const upath& path);
  static bool make_accessible(const upath& path);
  static bool MakeFilePublic(const upath& path);

  // ---- Local user profiles (ntsecurity_profiles.cpp).
  // The "UserList" document of the local profiles of user accounts: one "userentry" per profile
  // with "winsid", "name", "fqname", "is-admin" and "hasprofile", as XML text in a new growable
  // memory file. The profiles are the registry's profile list; a machine whose registry keeps none
  // (this one) takes the accounts of its user database that can log in (uid 1000 and above, not
  // nobody), their home folders as the profile folders.
  static fileref get_local_profiles();
  // The profile folders, as stored (not expanded); users_only leaves out the other accounts.
  static stringlist profile_image_paths(bool users_only);
  // "S-1-5-21-..." as a SID; false for any other text (at most 15 sub-authorities).
  static bool ConvertStringSidToSid(const ustring& text, qkaSID& sid);

  // ---- Registry and system queries.
  static void registry_enum_subkeys(const ustring& key, stringlist& names);
  static bool registry_get_dword(const ustring& key, const ustring& value, uint32_t& out);
  static bool short_names_enabled();
  static bool last_access_updates_enabled();
  static bool allow_protected_renames();
  static void* get_sfc_handle();
  static bool IsProtectedFile(const upath& path);
  static stringlist get_protected_files();
  static bool is_terminal_server();
  static bool product_suite_terminal_server();
  static uint64_t large_page_minimum();
  static bool is_wow64_process();

  // ---- Paths.
  static ustring getfullpathname(const upath& path);
  static ustring getvolumepathname(const upath& path);
  static ustring getvolumenameforvolumemountpoint(const ustring& mount_point);
};

// The check before a restore writes into an existing folder: the access check (<7884> when it
// fails) and, with interceptor_check, the write probe (<7885>).
bool check_restore_access(const upath& path, bool interceptor_check);
// Whether the volume under the path keeps ACLs (file-system flag 0x8).
bool volume_supports_acls(const upath& path);

// The name of an account kind ("User", "Group", ... "Xunknown").
const char* sid_use_name(int use);
// The host's fully qualified DNS name; empty when it cannot be had. (The account the process runs
// as is the platform layer's current_user_name.)
ustring getcanonicaldnsname();

// rwx text of permission bits (4, 2, 1) and of an access mask (0x1, 0x2, 0x20); 3 characters.
void unix_mode_rwx(int32_t bits, char out[3]);
void access_mask_rwx(uint32_t mask, char out[3]);

// A value under one of the five registry roots ("HKEY_LOCAL_MACHINE\\SOFTWARE\\X") as UTF-8 text; with
// an empty value name, whether the key exists.
bool registry_split_root(const ustring& key, const ustring& value, ustring& text);

// The running program's file and its folder (this machine's paths).
ustring get_long_path_name();
ustring program_folder();
