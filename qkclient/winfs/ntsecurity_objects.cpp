// Single properties of a restored object: its owner, the private DACL, compression, encryption,
// sparseness and the 8.3 short name.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "platform/dacl.h"
#include "platform/privileges.h"
#include "winfs/ntsecurity.h"
#include "winfs/security_provider.h"
#include "winfs/win_errors.h"

namespace sd = security_descriptor;

namespace {

// Changes one property at a time through the shared security provider and hands back an error code
// or a success flag. Ownership and the private DACL are linked: the reset first takes ownership,
// then writes a descriptor that is built once per process. Compression and sparseness share one
// probe-then-control helper, while encryption calls the provider directly after checking that the
// system has the function. Short names depend on two process-wide flags, which limit repeated
// attempts and warnings until they are reset.
constexpr uint32_t kNoSupportsCompression = 0x10;
constexpr uint32_t kNoSupportsEncryption = 0x20000;
// Despite the "No" in these names, a set bit in the volume's system flags means that the feature
// is available. This last value is instead a flag for SetFileSecurity, sent along with the DACL so
// that entries inherited from the parent folder do not apply.
constexpr uint32_t kNoProtectedDacl = 0x80000000;

// True means that short names are still being attempted, the reverse of what the name suggests. It
// turns false the first time the system turns out not to support them, and setShortName then
// returns 0 at once.
std::atomic<bool> g_no_short_names{true};
// Set after the first volume refuses short names, so a restore of many files warns once. It does
// not stop further attempts, because another volume may accept them.
std::atomic<bool> g_volume_short_names_told{false};

}  // namespace

// Made once and kept; empty when it cannot be made.
const std::vector<uint8_t>& ntsecurity::private_descriptor() {
  // The vector is allocated on the heap and not deleted, so the returned reference stays valid
  // even during static destruction. A failed build returns normally from the lambda, which counts
  // as done for call_once: later calls get the same empty vector and do not try again.
  static std::once_flag once;
  static std::vector<uint8_t>* descriptor = new std::vector<uint8_t>;
  std::call_once(once, [] {
    dacl d;
    if (!dacl::InitializeAsPrivate(d) || !dacl::GetSecDesc(d)) {
      dacl::getlasterror("dacl::GetSecDesc", d.error());
      return;
    }
    *descriptor = descriptor_with_dacl(d);
  });
  return *descriptor;
}

std::vector<uint8_t> ntsecurity::descriptor_with_dacl(const dacl& d) {
  if (!d.acl()) return {};
  // The list carries its own size.
  const uint8_t* acl = static_cast<const uint8_t*>(d.acl());
  // Bytes 2 and 3 of an ACL header hold its total size, low byte first: 0x1C and 0x01 give 0x011C,
  // so 284 bytes are copied. Owner and group are left empty because only the DACL is meant to be
  // written.
  return sd::build(0, qkaSID(), qkaSID(), true, std::vector<uint8_t>(acl, acl + (acl[2] | acl[3] << 8)));
}

bool ntsecurity::take_ownership(const upath& path) {
  // The holder must outlive the SetFileSecurity call below, since the privilege is needed at the
  // moment the owner is written.
  privilegeholder owner(privilegeholder::TAKE_OWNERSHIP);
  const std::vector<uint8_t> descriptor =
      sd::build(0, qkaSID(dacl::default_owner_sid()), qkaSID(), false, std::vector<uint8_t>());
  // Only the owner is named in the information flags, so the missing group and DACL in this
  // descriptor leave those of the object alone.
  const uint32_t error = security_provider().SetFileSecurity(path, SecurityProvider::OWNER_SECURITY_INFORMATION,
                                                             descriptor.data(), descriptor.size());
  set_last_error(error);
  return error == 0;
}

bool ntsecurity::resetSecurity(const upath& path) {
  // Ownership comes first because Windows lets an owner rewrite the DACL even when the present
  // DACL grants that owner nothing. If a later step fails, the object keeps its new owner.
  if (!take_ownership(path)) return false;
  privilegeholder restore(privilegeholder::RESTORE);
  privilegeholder backup(privilegeholder::BACKUP);
  const std::vector<uint8_t>& descriptor = private_descriptor();
  sd::view v;
  if (descriptor.empty() || !sd::parse(descriptor.data(), descriptor.size(), v)) return false;
  // The holder inside take_ownership ended when that call returned, so the privilege is taken
  // again for this write.
  privilegeholder owner(privilegeholder::TAKE_OWNERSHIP);
  // The DACL flag is given only when the parsed descriptor really carries a DACL.
  const uint32_t information =
      v.dacl.bytes ? SecurityProvider::DACL_SECURITY_INFORMATION | kNoProtectedDacl : kNoProtectedDacl;
  const uint32_t error = security_provider().SetFileSecurity(path, information, descriptor.data(), descriptor.size());
  set_last_error(error);
  return error == 0;
}

uint32_t ntsecurity::set_compression_and_encryption(const volinfo& volume, const upath& path, uint32_t wanted,
                                                    uint32_t current) {
  const bool compression = (volume.m_dwSystemFlags & kNoSupportsCompression) != 0;
  const bool encryption = (volume.m_dwSystemFlags & kNoSupportsEncryption) != 0;
  uint32_t error = 0;
  // Both removals run before both additions because NTFS cannot keep a file compressed and
  // encrypted at once. With current compressed and wanted encrypted, this step clears compression
  // and the last one then encrypts. The first error stops the later steps, and a feature the
  // volume lacks is skipped without an error.
  if (compression && !(wanted & ATTR_COMPRESSED) && (current & ATTR_COMPRESSED)) error = setcompression(path, false);
  if (!error && encryption && !(wanted & ATTR_ENCRYPTED) && (current & ATTR_ENCRYPTED))
    error = setencryption(path, false);
  if (!error && compression && (wanted & ATTR_COMPRESSED) && !(current & ATTR_COMPRESSED))
    error = setcompression(path, true);
  if (!error && encryption && (wanted & ATTR_ENCRYPTED) && !(current & ATTR_ENCRYPTED))
    error = setencryption(path, true);
  return error;
}

// The open and the control of setcompression and setsparse.
static uint32_t no_control(const upath& path, const char* open_label, const char* control_label,
                           const std::function<uint32_t(SecurityProvider&)>& control) {
  SecurityProvider& provider = security_provider();
  uint32_t attributes = 0;
  // Reading the attributes stands in for opening the object: a failure here is reported under the
  // open label, so it can be told apart from a failure of the control itself.
  uint32_t error = provider.GetFileAttributes(path, attributes);
  if (error) return ntsecurity::report_error(open_label, path, true, error);
  error = control(provider);
  if (error) return ntsecurity::report_error(control_label, path, true, error);
  return 0;
}

uint32_t ntsecurity::setcompression(const upath& path, bool on) {
  return no_control(path, "setcompression:CreateFile", "setcompression:DeviceIOControl",
                    [&](SecurityProvider& p) { return p.SetCompression(path, on); });
}

uint32_t ntsecurity::setsparse(const upath& path) {
  return no_control(path, "setsparse:CreateFile", "setsparse:DeviceIOControl",
                    [&](SecurityProvider& p) { return p.SetSparse(path); });
}

uint32_t ntsecurity::setencryption(const upath& path, bool on) {
  SecurityProvider& provider = security_provider();
  // The two functions are looked up by name because a system may lack them. This error is returned
  // without a report, and being nonzero it also stops set_compression_and_encryption.
  if (!provider.exports(on ? "EncryptFileW" : "DecryptFileW")) return win_errors::ERROR_INVALID_FUNCTION;
  const uint32_t error = provider.SetEncryption(path, on);
  if (error) return report_error("setencryption", path, false, error);
  return 0;
}

void ntsecurity::reset_short_name_state() {
  // Allows attempts again and lets each of the two warnings appear once more.
  g_no_short_names = true;
  g_volume_short_names_told = false;
}

// A return of 0 does not prove that the name was set: it also covers an empty name, a system or
// volume without short names, and a name already taken. Only the last of these sets
// already_exists, so the caller must look at that flag as well.
uint32_t ntsecurity::setShortName(const upath& path, const ustring& short_name, bool& already_exists) {
  already_exists = false;
  if (short_name.isempty() || !g_no_short_names) return 0;
  SecurityProvider& provider = security_provider();
  if (!short_names_enabled() || !provider.exports("SetFileShortNameW")) {
    // The exchange returns the old value, so when several threads get here together only one
    // prints the warning.
    if (g_no_short_names.exchange(false))
      output::msg(output::MSG_WARNING,
                  "Destination OS does not support 8.3 names; Velmora is unable to set the 8.3/short names of the "
                  "restored files & directories.");
    return 0;
  }
  uint32_t attributes = 0;
  uint32_t error = provider.GetFileAttributes(path, attributes);
  if (error) return report_error("ntsecurity::setShortName: Open of \"%s\" failed", path, false, error);
  error = provider.SetFileShortName(path, short_name);
  if (error == 0) return 0;
  report_error("SetFileShortName", path, false, error);
  if (error == win_errors::ERROR_ALREADY_EXISTS) {
    debug::printf("ntsecurity::setShortName: File \"%s\" shortname \"%s\" already exists", path.image("\\").c_str(),
                  short_name.c_str());
    already_exists = true;
    return 0;
  }
  // An invalid parameter is treated like a volume that has short names switched off. The restore
  // goes on, since a missing short name on such a volume is not counted as a failure of the file.
  if (error == win_errors::ERROR_SHORT_NAMES_NOT_ENABLED_ON_VOLUME || error == win_errors::ERROR_INVALID_PARAMETER) {
    if (!g_volume_short_names_told.exchange(true))
      output::msg(output::MSG_WARNING,
                  "One or more target volume(s) does not support 8.3 names; Velmora is unable to set the 8.3/short "
                  "names of the restored files & directories on those volumes.");
    return 0;
  }
  output::msg(output::MSG_ERROR, "Unable to set the 8.3 name of '%s' - %s", path.image("\\").c_str(),
              platerror(static_cast<int32_t>(error)).describe().c_str());
  return error;
}
