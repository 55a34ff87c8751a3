// Full, volume and program paths.
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "path/path_services.h"
#include "winfs/ntsecurity.h"
#include "winfs/security_provider.h"
#include "winfs/volume_provider.h"
#include "winfs/win_errors.h"

namespace {

// Answers path questions by asking the path layer, the volume provider or the security provider,
// and turns most failures into an empty string instead of an error code. Volume lookups start with
// a fixed buffer size, and the volume path is retried with a larger one when the path is too long.
// The program's folder is cut from the program path, so it is empty whenever that path cannot be
// had.
constexpr uint32_t kNpPathUnits = 260;
constexpr size_t kNpLongestProgramPath = 1040;

// Removes every trailing backslash, not just one: "C:\" becomes "C:", and text made only of
// backslashes becomes empty. Forward slashes stay.
ustring np_without_trailing_separators(const ustring& text) {
  std::string t = text.to_std();
  while (!t.empty() && t.back() == '\\') t.pop_back();
  return ustring(t);
}

}  // namespace

ustring ntsecurity::getfullpathname(const upath& path) {
  if (path.isempty()) {
    output::msg(output::MSG_WARNING, "<6777>Cannot translate path '%s' to full path, proceeding with original path",
                path.image("\\").c_str());
    return path.image("\\");
  }
  // The path layer's full form: joined under the current folder, "." and ".." resolved, links
  // not followed.
  return path_services::getfullpathname(path);
}

ustring ntsecurity::getvolumepathname(const upath& path) {
  VolumeProvider& provider = volume_provider();
  ustring root;
  const uint32_t error = provider.GetVolumePathName(path, kNpPathUnits, root);
  if (error == 0) return root;
  if (error == win_errors::ERROR_FILENAME_EXCED_RANGE) {
    // The retry is sized from the full path plus one unit for the terminator, so a full path of
    // 300 characters asks for 301.
    const uint32_t n = static_cast<uint32_t>(getfullpathname(path).charlength());
    if (provider.GetVolumePathName(path, n + 1, root) == 0) return np_without_trailing_separators(root);
  }
  // When the retry fails too, the error written here is still the one from the first call.
  if (trace_on())
    debug::printf("ntsecurity::getvolumepathname(): GetVolumePathName() failed with %s",
                  platerror(static_cast<int32_t>(error)).describe().c_str());
  return ustring();
}

ustring ntsecurity::getvolumenameforvolumemountpoint(const ustring& mount_point) {
  ustring name;
  const uint32_t error = volume_provider().GetVolumeNameForVolumeMountPoint(upath(mount_point, 2), kNpPathUnits, name);
  // Windows ends a volume name with a backslash, which is dropped here so that callers get the
  // bare name.
  if (error == 0) return np_without_trailing_separators(name);
  if (trace_on())
    debug::printf("ntsecurity::getvolumenameforvolumemountpoint(): GetVolumeNameForVolumeMountPoint() failed with %s",
                  platerror(static_cast<int32_t>(error)).describe().c_str());
  return ustring();
}

ustring get_long_path_name() {
  ustring path;
  // A path of exactly 1040 bytes is still accepted. A longer one is treated like a failed query,
  // not cut short.
  if (security_provider().GetModuleFileName(path) != 0 || path.isempty() ||
      static_cast<size_t>(path.bytelength()) > kNpLongestProgramPath)
    return ustring();
  // This machine's file names have no short form: the path is already the long one.
  return path;
}

ustring program_folder() {
  const std::string program = get_long_path_name().to_std();
  const size_t cut = program.find_last_of('/');
  if (cut == std::string::npos) return ustring();
  // "/opt/app/client" gives "/opt/app". A program directly under the root has its only slash at
  // position 0, where the cut would leave nothing, so "/" is returned.
  return ustring(cut == 0 ? std::string("/") : program.substr(0, cut));
}
