// Restore access checks (the access check of a folder and its write probe) and the preparation of
// existing files for overwriting.
#include <random>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "platform/dacl.h"
#include "platform/osversion.h"
#include "platform/privileges.h"
#include "winfs/ntsecurity.h"
#include "winfs/security_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"

namespace {

constexpr uint32_t kNxPersistentAcls = 0x8;
constexpr uint32_t kNxRhs = ntsecurity::ATTR_READONLY | ntsecurity::ATTR_HIDDEN | ntsecurity::ATTR_SYSTEM;
// With one of these bits set, read-only, hidden and system are not cleared as a group, except on
// encrypted files in setupFileForOverwrite. A read-only hidden directory (0x13) passes through
// make_accessible unchanged, while the last step of setupFileForOverwrite still takes read-only
// off, giving 0x12.
constexpr uint32_t kNxKeepsRhs =
    ntsecurity::ATTR_DIRECTORY | ntsecurity::ATTR_DEVICE | ntsecurity::ATTR_REPARSE | ntsecurity::ATTR_OFFLINE;
// Probe names tried in turn before names with a random part.
const char* const kNxProbeNames[] = {"qkTestRWFile1234567890.tst", "qkTestRWFileABCDEFGHIJ.tst"};
constexpr int kNxRandomProbes = 16;

// Attributes that cannot be read count as "not a directory", so both folder checks refuse such a
// path before doing anything else.
bool nx_is_directory(const upath& path) {
  uint32_t attributes = 0;
  return security_provider().GetFileAttributes(path, attributes) == 0 && (attributes & ntsecurity::ATTR_DIRECTORY);
}

// The public descriptor: Administrators and Local System with full access, Everyone with read,
// write and execute; made for each call.
std::vector<uint8_t> nx_public_descriptor() {
  dacl d;
  // The calls run in this order, each only if the one before succeeded. A failure gives an empty
  // vector, which the caller must test for before using the data.
  if (!dacl::InitializeAsPublic(d) || !dacl::GetSecDesc(d) || !d.acl()) {
    dacl::getlasterror("dacl::GetSecDesc", d.error());
    return {};
  }
  return ntsecurity::descriptor_with_dacl(d);
}

// A probe file in the folder, made exclusively (never over another file, never through a link);
// false when none could be made.
bool nx_make_probe(const upath& folder, upath& probe, uint32_t& error) {
  SecurityProvider& provider = security_provider();
  std::random_device seed;
  std::mt19937 random(seed());
  // At most 18 attempts: the two fixed names, then 16 random ones.
  for (int i = 0; i < 2 + kNxRandomProbes; ++i) {
    char name[64];
    if (i < 2)
      snprintf(name, sizeof name, "%s", kNxProbeNames[i]);
    else
      snprintf(name, sizeof name, "qkTestRWFile%08x.tst", static_cast<unsigned>(random()));
    probe = folder / upath(ustring(name), 2);
    bool existed = false;
    error = provider.CreateFile(probe, SecurityProvider::CREATE_NEW, SecurityProvider::PRIVATE_SECURITY, existed);
    // Only a name already taken moves on to the next one. Success or any other error ends the
    // search at once, with the code left in error and the last name tried in probe.
    if (error != win_errors::ERROR_FILE_EXISTS && error != win_errors::ERROR_ALREADY_EXISTS) return error == 0;
  }
  return false;
}

}  // namespace

bool volume_supports_acls(const upath& path) {
  return (VolumeInfo::getVolInfo(path, false).m_dwSystemFlags & kNxPersistentAcls) != 0;
}

bool check_restore_access(const upath& path, bool interceptor_check) {
  if (!ntsecurity::directory_access_ok(path)) {
    output::msg(output::MSG_WARNING, "<7884>Access denied due to security constraints, path:\"%s\".",
                path.image("\\").c_str());
    return false;
  }
  // Comes after the access check, so no probe file is written into a folder that was already
  // refused.
  if (interceptor_check && !ntsecurity::isDirectoryWriteCheckOK(path)) {
    output::msg(output::MSG_WARNING, "<7885>Interceptor check file detected restore problem, path:\"%s\".",
                path.image("\\").c_str());
    return false;
  }
  return true;
}

bool ntsecurity::directory_access_ok(const upath& path) {
  if (!nx_is_directory(path)) return false;
  // Stays in scope until the return, so it covers the access check below.
  privilegeholder security(privilegeholder::SECURITY);
  // The folder's own descriptor decides, as it stands.
  bool granted = false;
  const uint32_t error = security_provider().CheckWriteAccess(path, granted);
  // Set only when the check itself failed; a plain refusal answers false without setting an error
  // here.
  if (error) set_last_error(error);
  return error == 0 && granted;
}

bool ntsecurity::isDirectoryWriteCheckOK(const upath& path) {
  if (!nx_is_directory(path)) return false;
  upath probe;
  uint32_t error = 0;
  if (!nx_make_probe(path, probe, error)) {
    report_error("createpublicfile", probe, false, error);
    return false;
  }
  // Creating the probe has already proved that the folder can be written, so a failed deletion
  // only warns and the answer stays true. A probe left behind does no harm to a later check, which
  // finds the name taken and tries the next.
  error = security_provider().DeleteFile(probe);
  if (error)
    output::msg(output::MSG_WARNING,
                "<7886>ntsecurity::isDirectoryWriteCheckOK: problem deleting check file--\"%s\", LastError=%d (%s)",
                probe.image("\\").c_str(), static_cast<int>(error),
                platerror(static_cast<int32_t>(error)).describe().c_str());
  return true;
}

bool ntsecurity::createpublicfile(const upath& path) {
  // Public security is requested only where the volume keeps ACLs; elsewhere the file gets the
  // default security.
  const bool with_acl = windows_version_code() > 6 && volume_supports_acls(path);
  bool existed = false;
  const uint32_t error = security_provider().CreateFile(
      path, SecurityProvider::CREATE_ALWAYS,
      with_acl ? SecurityProvider::PUBLIC_SECURITY : SecurityProvider::DEFAULT_SECURITY, existed);
  if (error) report_error("createpublicfile", path, false, error);
  return error == 0;
}

// Answers 1 when the existing file stays in place to be written over, and 0 when it was deleted or
// the preparation stopped. A failed deletion of a file without readable attributes and a failed
// attribute reset also answer 0, and are told only in the debug log.
int ntsecurity::setupFileForOverwrite(const upath& path) {
  SecurityProvider& provider = security_provider();
  const ustring shown = path.image("\\");
  uint32_t attributes = 0;
  if (provider.GetFileAttributes(path, attributes) != 0) {
    if (trace_on())
      debug::printf("ntsecurity::setupFileForOverwrite -- problem with file attributes, deleting pre-existing file %s",
                    shown.c_str());
    if (provider.DeleteFile(path))
      debug::printf("ntsecurity::setupFileForOverwrite -- problem deleting non-attribute file %s", shown.c_str());
    return 0;
  }
  if (attributes & ATTR_ENCRYPTED) {
    if (trace_on())
      debug::printf("ntsecurity::setupFileForOverwrite -- trying to delete pre-existing encrypted file %s",
                    shown.c_str());
    // Read-only has to go first, because Windows refuses to delete a read-only file. ATTR_NORMAL
    // is masked too, as it is valid only on its own. For example, 0x4023 becomes 0x4020. The
    // result is not tested, since the deletion that follows decides.
    provider.SetFileAttributes(path, attributes & ~(kNxRhs | ATTR_NORMAL));
    if (provider.DeleteFile(path) == 0) return 0;
    // No return here: an encrypted file that could not be deleted goes on to the last step and is
    // answered with 1, like a file that stays.
    debug::printf("ntsecurity::setupFileForOverwrite -- problem deleting encrypted file %s", shown.c_str());
  } else if ((attributes & kNxRhs) && !(attributes & kNxKeepsRhs)) {
    if (trace_on())
      debug::printf("ntsecurity::setupFileForOverwrite -- trying to reset pre-existing 'RSH' (%#x) on %s.", attributes,
                    shown.c_str());
    // For example, 0x27 (archive, system, hidden, read-only) becomes 0x20.
    if (provider.SetFileAttributes(path, attributes & ~(kNxRhs | ATTR_NORMAL))) {
      debug::printf("ntsecurity::setupFileForOverwrite -- problem reseting 'RSH' attributes on file %s", shown.c_str());
      return 0;
    }
    // Keeps the local copy in step with the file; otherwise the call below would put hidden and
    // system back.
    attributes &= ~(kNxRhs | ATTR_NORMAL);
  }
  // Writable for its owner, through the path as this machine names it.
  if (provider.SetFileAttributes(path, attributes & ~ATTR_READONLY))
    debug::printf("ntsecurity::setupFileForOverwrite -- problem resetting owner permissions on file %s", shown.c_str());
  // Also reached when the last attribute change failed, which is logged but does not alter the
  // answer.
  return 1;
}

bool ntsecurity::make_accessible(const upath& path) {
  privilegeholder backup(privilegeholder::BACKUP);
  SecurityProvider& provider = security_provider();
  uint32_t attributes = 0;
  // True also means there was nothing to do: unreadable attributes, none of the three bits set, or
  // an object of a kind that keeps them. False is left for a change that was tried and failed.
  if (provider.GetFileAttributes(path, attributes) != 0 || !(attributes & kNxRhs) || (attributes & kNxKeepsRhs))
    return true;
  if (provider.SetFileAttributes(path, attributes & ~(kNxRhs | ATTR_NORMAL)) == 0) {
    if (trace_on())
      debug::printf("ntsecurity:make_accessible successfully reset read-only, system, hidden on \"%s\"",
                    path.image("\\").c_str());
    return true;
  }
  debug::printf("ntsecurity:make_accessible failed resetting read-only, system, hidden on \"%s\"",
                path.image("\\").c_str());
  return false;
}

bool ntsecurity::MakeFilePublic(const upath& path) {
  if (trace_on()) debug::printf("ntsecurity::MakeFilePublic(\"%s\")", path.image("\\").c_str());
  // A volume without ACLs has nothing to change, so this counts as success.
  if (windows_version_code() <= 6 || !volume_supports_acls(path)) return true;
  const std::vector<uint8_t> descriptor = nx_public_descriptor();
  // An empty descriptor means building it failed; it is turned into an error code so that it is
  // reported below like a failed call, and SetFileSecurity is never given an empty buffer. Only
  // the DACL is named in the request, leaving owner and group alone.
  const uint32_t error = descriptor.empty()
                             ? win_errors::ERROR_GEN_FAILURE
                             : security_provider().SetFileSecurity(path, SecurityProvider::DACL_SECURITY_INFORMATION,
                                                                   descriptor.data(), descriptor.size());
  if (error) report_error("makefilepublic", path, true, error);
  return error == 0;
}
