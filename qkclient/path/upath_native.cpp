// The native path of a path: the one place where a path becomes a file name of this machine.
#include "path/upath.h"
#include "path/upath_base.h"
#include "platform/native_path.h"

bool upath::native(std::string& out, std::string* reason) const {
  // Drive, UNC and prefixed paths go through the drive mapping in their Windows form; other
  // Windows paths (relative, or rooted without a drive) and the Unix kinds are already this
  // machine's form once written with "/".
  const bool windows_form = kind() == upath_base::KIND_WIN && (hasDrive() || isUNC() || hasLongPrefix());
  const ustring text = windows_form ? image("\\") : image("/");
  if (windows_form && !native_path::is_windows_form(text.c_str())) {
    if (reason) *reason = "path \"" + text.to_std() + "\" names no file of this machine";
    return false;
  }
  std::string why;
  if (native_path::map(text.c_str(), out, &why)) return true;
  if (reason) *reason = why;
  return false;
}
