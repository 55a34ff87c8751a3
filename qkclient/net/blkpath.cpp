/*
 * Brings storage paths of differing spelling to one slash form, and separately tests a text's
 * bytes; the constructor does not call that test.
 */
#include "net/blkpath.h"

#include <string>

#include "text/utfhelp.h"

blkpath::blkpath(const ustring& text) {
  if (text.isempty()) return;
  std::string path = text.c_str();
  for (char& c : path)
    if (c == '\\' || c == ':') c = '/';
  if (path[0] != '/') path.insert(path.begin(), '/');
  // A lone slash leaves text_ empty, so ":" gives the empty path, while "a:b\c" gives "/a/b/c".
  if (path != "/") text_ = ustring(path);
}

bool is_valid_name_text(const ustring& text) {
  bool high = false;
  for (const char* p = text.c_str(); *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c > 127) {
      high = true;
      continue;
    }
    bool ok = c == '-' || c == '.' || c == '/' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return !high || utfhelp::is_valid_utf8(text.c_str(), text.bytelength());
}
