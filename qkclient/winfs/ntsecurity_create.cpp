// Restore-side creation of folders and files, and the reset of a restored object to its saved
// descriptor and attributes.
//
// An NT volume (the platform kind 1 and an NTFS, ReFS or CSVFS volume) gets the full treatment:
// security, attributes, compression, encryption, sparseness and 8.3 names. Anything else takes the
// plain branch: the object with the caller's default security and its low attribute bits; this is
// the branch of the SQL restore's folders (platform kind 2). A reset gives the saved descriptor
// back on any volume that keeps security (on this machine's file systems: owner, group and mode).
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "platform/drives.h"
#include "platform/privileges.h"
#include "winfs/ntsecurity.h"
#include "winfs/security_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"

namespace sd = security_descriptor;

namespace {

constexpr int32_t kNcNtPlatform = 1;
constexpr uint32_t kNcSupportsSparse = 0x40;
// Tested against a volume's system flags. The next constant has the same value but belongs to an
// object's attributes, so the two must not be exchanged.
constexpr uint32_t kNcSupportsEncryption = 0x20000;
constexpr uint32_t kNcNoScrubData = 0x20000;
constexpr uint32_t kNcRhs = ntsecurity::ATTR_READONLY | ntsecurity::ATTR_HIDDEN | ntsecurity::ATTR_SYSTEM;
// Objects whose read-only, hidden and system bits a restore does not clear.
constexpr uint32_t kNcUntouchable =
    ntsecurity::ATTR_DIRECTORY | ntsecurity::ATTR_DEVICE | ntsecurity::ATTR_REPARSE | ntsecurity::ATTR_OFFLINE;

// The attribute masks of the three operations; Windows 8 and later (version code 20) add the
// no-scrub-data bit.
uint32_t nc_mask(uint32_t before_windows8) {
  // For example 0x2127 becomes 0x22127 from version code 20 on, and stays 0x2127 below it.
  return windows_version_code() >= 20 ? before_windows8 | kNcNoScrubData : before_windows8;
}

// What the three operations need to know of the target volume before they touch the object; each
// computes it once at its start.
struct nc_volume {
  volinfo record;
  bool nt = false;
  bool encryption_possible = false;
};

// The volume under the path: the record the caller knows, else VolumeInfo's.
nc_volume nc_volume_of(const upath& path, int32_t platform_kind, const volinfo* known) {
  nc_volume v;
  v.record = known ? *known : VolumeInfo::getVolInfo(path, false);
  const int32_t kind = v.record.fs_kind;
  // Both conditions count: an NTFS volume under another platform kind still takes the plain
  // branch.
  v.nt = platform_kind == kNcNtPlatform &&
         (kind == volinfo::KIND_NTFS || kind == volinfo::KIND_REFS || kind == volinfo::KIND_CSVFS);
  // Follows the volume's flag and not its file system, so it can be true where nt is false.
  v.encryption_possible = platform_kind == kNcNtPlatform && (v.record.m_dwSystemFlags & kNcSupportsEncryption);
  return v;
}

ustring nc_attr_text(uint32_t attributes) { return file_attributes_image(static_cast<int32_t>(attributes)); }

// Tells a file held open by someone else from other failures; createfile() passes the answer on
// through in_use.
bool nc_is_in_use(uint32_t error) {
  return error == win_errors::ERROR_SHARING_VIOLATION || error == win_errors::ERROR_LOCK_VIOLATION ||
         error == win_errors::ERROR_DELETE_PENDING || error == win_errors::ERROR_USER_MAPPED_FILE;
}

// Ends an operation: the thread's last error is 0 on success, the failure's code otherwise.
bool nc_finish(bool ok, uint32_t error) {
  // A failure that brings no code is given ERROR_GEN_FAILURE, so a false result passed through
  // here never leaves a last error of 0.
  ntsecurity::set_last_error(ok ? 0 : (error ? error : win_errors::ERROR_GEN_FAILURE));
  return ok;
}

}  // namespace

// Creates a folder, or accepts one already there, and then gives it compression, attributes and
// short name in that order. An existing folder goes through those later steps only if its security
// was reset here; otherwise it is reported through existed and left as found.
bool ntsecurity::createdirectory(const upath& path, bool make_owner, uint32_t attributes, const ustring& short_name,
                                 int32_t platform_kind, bool& encrypted_on_plain_volume, bool& existed,
                                 bool& short_name_exists, bool reset_existing, const volinfo* known) {
  // A local object, so it lives until the method returns and spans each provider call below.
  privilegeholder backup(privilegeholder::BACKUP);
  const nc_volume volume = nc_volume_of(path, platform_kind, known);
  existed = false;
  short_name_exists = false;
  const ustring shown = path.image("\\");
  if (trace_on())
    debug::printf("ntsecurity::createdirectory(%s), attr='%s', make_owner=%d)", shown.c_str(),
                  nc_attr_text(attributes).c_str(), make_owner ? 1 : 0);
  // Set before the refusal below, so the caller learns of the plain volume even when false is
  // returned.
  encrypted_on_plain_volume = (attributes & ATTR_ENCRYPTED) && !volume.nt;
  if ((attributes & ATTR_ENCRYPTED) && !volume.encryption_possible) {
    output::msg(output::MSG_ERROR,
                "Can't restore encrypted directory '%s' because target volume does not support encryption",
                shown.c_str());
    return false;
  }
  SecurityProvider& provider = security_provider();
  uint32_t current = 0;
  bool security_reset = false;
  if (volume.nt) {
    try {
      if (make_owner && xflag_bit(30, 0x10)) dumpsecdesc(path, nullptr, 0);
      uint32_t error = provider.CreateDirectory(path);
      if (error == 0) {
        if (uint32_t e = provider.GetFileAttributes(path, current))
          return nc_finish(false, report_error("createdirectory:GetFileAttributesW(2)", path, false, e));
      } else {
        report_error("createdirectory:CreateDirectoryW(3)", path, false, error);
        // These three codes may all mean that something already has this name. Access denied does
        // not say so for certain, so the attributes read next decide.
        if (error != win_errors::ERROR_ALREADY_EXISTS && error != win_errors::ERROR_FILE_EXISTS &&
            error != win_errors::ERROR_ACCESS_DENIED) {
          debug::printf("Unable to create directory \"%s\" Windows GetLastError()=%d", shown.c_str(),
                        static_cast<int>(error));
          return nc_finish(false, error);
        }
        error = provider.GetFileAttributes(path, current);
        // If even the attributes are closed to the caller, the security is replaced first and the
        // read repeated. A reset that fails leaves the access-denied code in error, which ends the
        // call just below.
        if (error == win_errors::ERROR_ACCESS_DENIED && reset_existing) {
          if (!resetSecurity(path)) {
            report_error("createdirectory:resetSecurity", path, true, last_error());
          } else {
            security_reset = true;
            error = provider.GetFileAttributes(path, current);
          }
        }
        if (error)
          return nc_finish(false, report_error(security_reset ? "createdirectory:GetFileAttributesW(5)"
                                                              : "createdirectory:GetFileAttributesW(4)",
                                               path, false, error));
        // Something other than a folder holds the name, so creation fails. The message differs
        // because by now the security of that object may already have been changed.
        if (!(current & ATTR_DIRECTORY)) {
          if (security_reset)
            output::msg(output::MSG_ERROR,
                        "Unable to create directory \"%s\" because a non directory object with the same name is "
                        "present. Security on this object was modified by restore attempt.",
                        shown.c_str());
          else
            output::msg(
                output::MSG_WARNING,
                "Unable to create directory \"%s\" because a non directory object with the same name is present",
                shown.c_str());
          return nc_finish(false, win_errors::ERROR_ALREADY_EXISTS);
        }
        existed = true;
        // Skipped when the reset was already needed to read the attributes. A failure here is only
        // reported: the folder exists, and the call still succeeds without altering it further.
        if (reset_existing && !security_reset) {
          if (resetSecurity(path))
            security_reset = true;
          else
            report_error("Unable to reset security on pre-existing directory during restore", path, true, last_error());
        }
      }
    } catch (const std::exception&) {
      debug::printf("createdirectory: Caught Exception creating \"%s\"", shown.c_str());
      // The exception's own text is not used; the code is whatever this thread last recorded, and
      // nc_finish() replaces a 0.
      return nc_finish(false, last_error());
    }
  } else {
    // Only the low eight bits go to a plain volume: 0x2021 becomes 0x21. The comparison with the
    // mask further down then works on the reduced value.
    attributes &= 0xFF;
    uint32_t error = provider.CreateDirectory(path);
    if (error == 0) {
      if (uint32_t e = provider.GetFileAttributes(path, current)) return nc_finish(false, e);
    } else {
      report_error("createdirectory:CreateDirectory(1)", path, false, error);
      // An existing folder is what was wanted, whichever of the two codes says so: another task
      // may have made it since the caller looked.
      if (error != win_errors::ERROR_FILE_EXISTS && error != win_errors::ERROR_ALREADY_EXISTS)
        return nc_finish(false, error);
      if (uint32_t e = provider.GetFileAttributes(path, current))
        return nc_finish(false, report_error("createdirectory:GetFileAttributes(1)", path, false, e));
      // The folder could not be made because a file has its name; the original "exists" code is
      // returned, not a new one.
      if (!(current & ATTR_DIRECTORY)) return nc_finish(false, error);
      existed = true;
      return nc_finish(true, 0);
    }
  }
  // Reached with existed set only from the NT branch, since the plain branch returns by itself for
  // an existing folder.
  if (existed && !security_reset) return nc_finish(true, 0);
  if (volume.encryption_possible) {
    uint32_t wanted = attributes;
    // The system bit has to be dropped before the encrypted bit is cleared, because the test needs
    // the latter. Only this copy changes: attributes keeps its system bit, which is set further
    // down.
    if (wanted & ATTR_ENCRYPTED) wanted &= ~ATTR_SYSTEM;
    wanted &= ~ATTR_ENCRYPTED;
    if (uint32_t e = set_compression_and_encryption(volume.record, path, wanted, current)) return nc_finish(false, e);
  }
  const uint32_t mask = nc_mask(0x2127);
  // Only bits inside the mask are compared, and the call is saved when they agree. A new folder at
  // 0x10 with 0x12 wanted compares 0 with 2, so 0x2 is set; the directory bit itself lies outside
  // the mask.
  if ((current & mask) != (attributes & mask)) {
    if (uint32_t e = provider.SetFileAttributes(path, attributes & mask)) {
      report_error("createdirectory:SetFileAttributesW", path, false, e);
      debug::printf("createdirectory:SetFileAttributesW failed: attr=%d:%d, desired=%d:%d", static_cast<int>(current),
                    static_cast<int>(current & 0x2127), static_cast<int>(attributes),
                    static_cast<int>(attributes & 0x2127));
      return nc_finish(false, e);
    }
  }
  if (!short_name.isempty()) {
    if (uint32_t e = setShortName(path, short_name, short_name_exists)) {
      debug::printf("createdirectory:SetShortName failed, dir=%s, shortname=%s", shown.c_str(), short_name.c_str());
      return nc_finish(false, e);
    }
  }
  return nc_finish(true, 0);
}

// Creates or replaces a file and prepares it for its data. On an NT volume it removes, step by
// step, what an existing file may put in the way; on others it makes one retry. It does not apply
// the full attribute set: the read-only bit is even taken off here, and reset() sets the saved
// attributes.
bool ntsecurity::createfile(const upath& path, bool make_owner, uint32_t attributes, const ustring& short_name,
                            int32_t platform_kind, bool& encrypted_on_plain_volume, bool& in_use,
                            bool& short_name_exists, const volinfo* known) {
  privilegeholder backup(privilegeholder::BACKUP);
  const nc_volume volume = nc_volume_of(path, platform_kind, known);
  short_name_exists = false;
  const ustring shown = path.image("\\");
  if (trace_on())
    debug::printf("ntsecurity::createfile(\"%s\", attr=%s, make_owner=%d)", shown.c_str(),
                  nc_attr_text(attributes).c_str(), make_owner ? 1 : 0);
  encrypted_on_plain_volume = (attributes & ATTR_ENCRYPTED) && !volume.nt;
  in_use = false;
  // On Windows this bit is meaningful only by itself, so it is removed before the attributes are
  // combined or compared.
  attributes &= ~ATTR_NORMAL;
  if ((attributes & ATTR_ENCRYPTED) && !volume.encryption_possible) {
    output::msg(output::MSG_ERROR,
                "Can't restore encrypted file '%s' because target volume does not support encryption", shown.c_str());
    return false;
  }
  SecurityProvider& provider = security_provider();
  uint32_t error = 0;
  bool existed = false;
  if (volume.nt) {
    try {
      // With make_owner the file is created under a private security instead of the default one.
      const SecurityProvider::protection security =
          make_owner ? SecurityProvider::PRIVATE_SECURITY : SecurityProvider::DEFAULT_SECURITY;
      if (make_owner && trace_on()) {
        const std::vector<uint8_t>& descriptor = private_descriptor();
        dumpsecdesc(upath(ustring("CreateFile as Current User"), 2), descriptor.empty() ? nullptr : descriptor.data(),
                    static_cast<uint32_t>(descriptor.size()));
      }
      // Unlike createdirectory(), this drops the system bit for the rest of the method, so the
      // comparison in the loop below does not ask for it either.
      if (attributes & ATTR_ENCRYPTED) attributes &= ~ATTR_SYSTEM;
      // Only access denied leads to another attempt, and each one first removes a further
      // obstacle. After the first, the hidden, system and read-only bits are adjusted; after the
      // second, the security is reset as well; after the third, an encrypted file is deleted. The
      // fourth failure is final.
      for (int attempt = 1; attempt <= 4; ++attempt) {
        if (path.isUNC()) {
          debug::printf("Skipping ACCESS_SYSTEM_SECURITY privilege for network file path: \"%s\"", shown.c_str());
        } else {
          privilegeholder security(privilegeholder::SECURITY);
        }
        error = provider.CreateFile(path, SecurityProvider::CREATE_ALWAYS, security, existed);
        if (error == 0) {
          // An existing file was replaced: its old security goes too.
          if (existed && !resetSecurity(path))
            error = report_error("createfile:resetSecurity", path, false, last_error());
          break;
        }
        report_error("createfile:CreateFile(2)", path, false, error);
        if (error != win_errors::ERROR_ACCESS_DENIED) break;
        // Left until the second refusal, so an object that merely had the wrong attribute bits
        // keeps its security up to that point.
        if (attempt == 2 && !resetSecurity(path)) {
          error = report_error("createfile:resetSecurity", path, true, last_error());
          break;
        }
        if (attempt == 4) break;
        uint32_t found = 0;
        if (uint32_t e = provider.GetFileAttributes(path, found)) {
          report_error("createfile:GetFileAttributes", path, false, e);
          // A different code replaces the access denied as the outcome. If the attributes are
          // denied too, the next attempt goes ahead, since the security reset may open the file.
          if (e != win_errors::ERROR_ACCESS_DENIED) {
            error = e;
            break;
          }
          continue;
        }
        // Folders, reparse points and offline files are not replaced. Leaving the loop here keeps
        // error at access denied, so the call fails.
        if (found & ATTR_DIRECTORY) {
          debug::error("Cannot restore %s because a pre-existing directory has the same name", shown.c_str());
          break;
        }
        if (found & ATTR_REPARSE) {
          debug::error("Cannot restore %s because a pre-existing reparse point has the same name", shown.c_str());
          break;
        }
        if (found & ATTR_OFFLINE) {
          debug::error("Cannot restore %s because it is in offline storage (with a pre-existing file of same name)",
                       shown.c_str());
          break;
        }
        // Attributes and security have both been dealt with by now. Only an encrypted file is
        // deleted; for others the refusal stands.
        if (attempt == 3) {
          if (!(found & ATTR_ENCRYPTED)) break;
          debug::printf("Deleting pre-existing encrypted file %s", shown.c_str());
          // The result is not examined, as the fourth creation shows whether the name became free.
          provider.DeleteFile(path);
          continue;
        }
        // Windows refuses to overwrite a hidden or system file unless the same bits are asked for,
        // and a read-only one altogether. The bits are therefore set to the wanted hidden and
        // system values with read-only off: found 0x21 with 0x2 wanted becomes 0x22.
        if ((found & kNcRhs) != (attributes & 0x6)) {
          if (uint32_t e = provider.SetFileAttributes(path, (found & ~kNcRhs) | (attributes & 0x6))) {
            report_error("createfile:SetFileAttributes", path, false, e);
            if (e != win_errors::ERROR_ACCESS_DENIED) {
              error = e;
              break;
            }
          }
        }
      }
      uint32_t current = 0;
      if (error == 0) {
        // A failure here is only a warning and leaves error at 0, so the steps below still run;
        // nc_finish() later replaces the last error it recorded.
        if (uint32_t e = provider.GetFileAttributes(path, current))
          report_error("createfile:GetFileAttributesW(2)", path, true, e);
      }
      // The data has still to be written, so a read-only bit left on the file is taken off. The
      // mask 0x2126 lacks the lowest bit, which is the read-only one.
      if (error == 0 && (current & ATTR_READONLY)) {
        if (uint32_t e = provider.SetFileAttributes(path, current & 0x2126))
          error = report_error("createfile:SetFileAttributesW(read only off)", path, false, e);
      }
      if (error == 0)
        error = set_compression_and_encryption(volume.record, path, attributes & ~ATTR_ENCRYPTED, current);
      // Needs a volume that supports it, a saved file that was sparse and a new one that is not
      // yet.
      if (error == 0 && (volume.record.m_dwSystemFlags & kNcSupportsSparse) && (attributes & ATTR_SPARSE) &&
          !(current & ATTR_SPARSE))
        error = setsparse(path);
      // From here up, each step runs only while error is 0, so the first failure is the one
      // returned.
      if (error == 0 && !short_name.isempty()) {
        error = setShortName(path, short_name, short_name_exists);
        if (error)
          debug::printf("createfile:SetShortName failed, path=\"%s\", shortname=\"%s\"", shown.c_str(),
                        short_name.c_str());
      }
    } catch (const std::exception&) {
      debug::printf("ntsecurity:createfile exception caught %s", shown.c_str());
      // Uses the code the thread recorded before the exception, or a general failure if there was
      // none, so error cannot stay 0 after a throw.
      error = report_error("createfile:exception", path, false,
                           last_error() ? last_error() : win_errors::ERROR_GEN_FAILURE);
    }
  } else {
    error = provider.CreateFile(path, SecurityProvider::CREATE_ALWAYS, SecurityProvider::DEFAULT_SECURITY, existed);
    if (error) {
      report_error("createfile:CreateFile(1)", path, false, error);
      uint32_t found = 0;
      // Only a refusal caused by the read-only, hidden or system bit is worth a retry, and only
      // for an ordinary file: the second test excludes folders, devices, reparse points and
      // offline files.
      if (error == win_errors::ERROR_ACCESS_DENIED && provider.GetFileAttributes(path, found) == 0 &&
          (found & kNcRhs) && !(found & kNcUntouchable)) {
        debug::printf("ntsecurity:createfile non-NTFS trying to reset read-only, system, hidden");
        // The result is ignored because the creation that follows gives the verdict, and its code
        // replaces the first one.
        provider.SetFileAttributes(path, found & ~(kNcRhs | ATTR_NORMAL));
        error = provider.CreateFile(path, SecurityProvider::CREATE_ALWAYS, SecurityProvider::DEFAULT_SECURITY, existed);
      }
    }
  }
  if (error) {
    debug::printf("ntsecurity:createfile %s failed %X", shown.c_str(), error);
    // Lets the caller treat a file in use differently from other failures; the code itself is
    // still returned as the last error.
    if (nc_is_in_use(error)) in_use = true;
  }
  return nc_finish(error == 0, error);
}

// Gives a restored object its saved descriptor first, then compression and encryption on an NT
// volume, and its attributes last. The attributes are read after the descriptor is applied, so the
// final comparison starts from the object as it then stands.
bool ntsecurity::reset(const upath& path, bool isdir, uint32_t attributes, const fileref& descriptor,
                       int32_t platform_kind, bool setsecurity, const volinfo* known) {
  privilegeholder backup(privilegeholder::BACKUP);
  // All four holders last until the method returns, as the descriptor may carry an owner and a
  // SACL, which Windows lets a caller set only with such privileges.
  privilegeholder owner(privilegeholder::TAKE_OWNERSHIP);
  privilegeholder restore(privilegeholder::RESTORE);
  privilegeholder security(privilegeholder::SECURITY);
  const nc_volume volume = nc_volume_of(path, platform_kind, known);
  // An empty saved descriptor counts as none: the object keeps its present security and only the
  // later steps run.
  const bool apply = setsecurity && descriptor.size() > 0;
  const ustring shown = path.image("\\");
  if (trace_on())
    debug::printf("ntsecurity::reset(\"%s\", isdir=%d, attr=%s, setsecurity=%d)", shown.c_str(), isdir ? 1 : 0,
                  nc_attr_text(attributes).c_str(), setsecurity ? 1 : 0);
  SecurityProvider& provider = security_provider();
  uint32_t current = 0;
  // A volume that keeps security takes the descriptor back whatever its file system (on this
  // machine, the owner, group and mode); compression and encryption are an NT volume's alone.
  if (volume.nt || volume.record.persistent_acls()) {
    if (apply) {
      try {
        std::vector<uint8_t> bytes(static_cast<size_t>(descriptor.size()));
        descriptor.getall(bytes.data());
        if (xflag_bit(30, 0x10)) dumpsecdesc(path, bytes.data(), static_cast<uint32_t>(bytes.size()));
        // By default all four parts are written: owner 0x1, group 0x2, DACL 0x4 and SACL 0x8,
        // whether or not the descriptor holds each of them.
        uint32_t information = 0xF;
        // With this flag on, only the parts present in the descriptor are named, together with
        // their protection and inheritance bits. An owner, a group and a protected DACL without a
        // SACL give 0x1 + 0x2 + 0x4 + 0x80000000 = 0x80000007.
        if (xflag_bit(15, 0x40000)) {
          sd::view v;
          // A descriptor that cannot be parsed ends the reset before anything on the object has
          // changed.
          if (!sd::parse(bytes.data(), bytes.size(), v)) return nc_finish(false, win_errors::ERROR_INVALID_PARAMETER);
          information = 0;
          if (v.control & sd::SE_DACL_PRESENT) {
            information |= 0x4;
            if (v.control & sd::SE_DACL_PROTECTED) information |= 0x80000000;
            if (v.control & sd::SE_DACL_AUTO_INHERIT_REQ) information |= 0x20000000;
          }
          if (v.control & sd::SE_SACL_PRESENT) {
            information |= 0x8;
            if (v.control & sd::SE_SACL_PROTECTED) information |= 0x40000000;
            if (v.control & sd::SE_SACL_AUTO_INHERIT_REQ) information |= 0x10000000;
          }
          if (v.group) information |= 0x2;
          if (v.owner) information |= 0x1;
        }
        // A refused descriptor ends the call here, so the compression and attribute steps are not
        // tried.
        if (uint32_t e = provider.SetFileSecurity(path, information, bytes.data(), bytes.size()))
          return nc_finish(false, e);
      } catch (const std::exception&) {
        debug::printf("Caught exception in ntsecurity::reset");
        return nc_finish(false, last_error());
      }
    }
    if (uint32_t e = provider.GetFileAttributes(path, current))
      return nc_finish(false, report_error("reset:GetFileAttributes(2)", path, false, e));
    // A volume that keeps security but is not an NT one goes straight on to the attributes.
    if (volume.nt) {
      if (uint32_t e = set_compression_and_encryption(volume.record, path, attributes, current))
        return nc_finish(false, e);
    }
  } else if (uint32_t e = provider.GetFileAttributes(path, current)) {
    return nc_finish(false, report_error("reset:GetFileAttributes(1)", path, false, e));
  }
  // Wider than the 0x2127 of createdirectory() by the bit 0x1000.
  const uint32_t mask = nc_mask(0x3127);
  // Bits outside the mask neither cause a call nor are passed on. With current 0x20 and 0x21
  // wanted, the masked values differ and 0x21 is set; with 0x820 wanted, both sides are 0x20 and
  // nothing is done.
  if ((current & mask) != (attributes & mask)) {
    if (uint32_t e = provider.SetFileAttributes(path, attributes & mask)) {
      report_error("reset:setfileattributes", path, false, e);
      debug::printf("Unable to set attributes on \"%s\" mask=0x%x, current=0x%x, desired=0x%x", shown.c_str(), mask,
                    current, attributes);
      return nc_finish(false, e);
    }
  }
  return nc_finish(true, 0);
}
