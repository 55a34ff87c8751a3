/*
 * Builds and takes apart '/'-joined block paths and tests the characters of names. The text
 * constructors and the assignment from text go through append, so separators are normalized there
 * and the other methods look only for '/'. They scan for slashes and return new names or paths,
 * while the two name tests share valid_name_bytes.
 */
#include "storage/blkpath.h"

#include <cstring>
#include <string>

#include "text/utfhelp.h"

namespace {

// The byte rule of names: at least '-', and none of 0x3A-0x40, 0x5B-0x5E, 0x60, 0x7B-0x7F.
bool name_byte(unsigned char c) {
  return c >= 0x2D && !(c >= 0x3A && c <= 0x40) && !(c >= 0x5B && c <= 0x5E) && c != 0x60 && !(c >= 0x7B && c <= 0x7F);
}

// Bytes above 127 pass name_byte and are only noted here; the UTF-8 test then runs once over the
// whole text, as such a byte cannot be judged alone.
bool valid_name_bytes(const char* p, size_t n) {
  bool high = false;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (!name_byte(c)) return false;
    high |= c > 127;
  }
  return !high || utfhelp::is_valid_utf8(p, static_cast<int32_t>(n));
}

}  // namespace

void blkpath::append(const ustring& text) {
  if (text.isempty()) return;
  std::string piece(text.c_str(), static_cast<size_t>(text.bytelength()));
  for (char& c : piece)
    if (c == '\\' || c == ':') c = '/';
  std::string path(text_.c_str(), static_cast<size_t>(text_.bytelength()));
  if (piece[0] != '/') path += '/';
  path += piece;
  // A lone "/" becomes the empty text, so the root has one form and one digest.
  text_ = path == "/" ? ustring() : ustring(path.data(), static_cast<int>(path.size()));
}

uint32_t blkpath::elementCount() const {
  uint32_t n = 0;
  const char* p = text_.c_str();
  for (int32_t i = 0; i < text_.bytelength(); ++i) n += p[i] == '/';
  return n;
}

blkname blkpath::element(uint32_t n) const {
  blkname name;
  if (n == 0) return name;
  const char* p = text_.c_str();
  const int32_t size = text_.bytelength();
  uint32_t seen = 0;
  for (int32_t i = 0; i < size; ++i) {
    // seen goes up only at a slash. In "/a/b/c" with n = 2 the slash at index 2 matches and "b" is
    // taken.
    if (p[i] != '/' || ++seen != n) continue;
    int32_t end = i + 1;
    while (end < size && p[end] != '/') ++end;
    name.setText(std::string(p + i + 1, static_cast<size_t>(end - i - 1)).c_str());
    break;
  }
  return name;
}

blkname blkpath::leaf() const {
  blkname name;
  const char* p = text_.c_str();
  const char* slash = static_cast<const char*>(memrchr(p, '/', static_cast<size_t>(text_.bytelength())));
  if (slash) name.setText(std::string(slash + 1, p + text_.bytelength()).c_str());
  return name;
}

blkpath blkpath::prefix(uint32_t n) const {
  const uint32_t count = elementCount();
  if (isempty() || n > count) return blkpath();
  if (n == count) return *this;
  // The text before the '/' that begins element n + 1.
  const char* p = text_.c_str();
  uint32_t seen = 0;
  int32_t i = 0;
  for (; i < text_.bytelength(); ++i)
    if (p[i] == '/' && ++seen == n + 1) break;
  // For "/a/b/c" and n = 1 the loop stops at i = 2, leaving "/a"; for n = 0 it stops at once,
  // leaving the empty path.
  return blkpath(ustring(p, i));
}

blkpath blkpath::parent() const {
  const char* p = text_.c_str();
  const char* slash = static_cast<const char*>(memrchr(p, '/', static_cast<size_t>(text_.bytelength())));
  // A last slash at the very start means a single element, whose parent is the root, held as the
  // empty path.
  if (!slash || slash == p) return blkpath();
  return blkpath(ustring(p, static_cast<int>(slash - p)));
}

hashcode blkpath::digest() const {
  hashcode h;
  lowhash::hash_buffer(h, text_.c_str(), text_.bytelength());
  return h;
}

bool is_valid_name_text(const ustring& text) {
  return valid_name_bytes(text.c_str(), static_cast<size_t>(text.bytelength()));
}

bool is_valid_plain_name(const char* text) {
  if (!text) return false;
  const size_t n = strlen(text);
  return memchr(text, '/', n) == nullptr && valid_name_bytes(text, n);
}
