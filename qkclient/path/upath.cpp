// The path value and its editing operations.
#include "path/upath.h"

#include <cstring>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "path/upath_base.h"
#include "path/upath_win.h"
#include "text/entities.h"
#include "text/format.h"

namespace {

// Every byte is tested (not code points): "/" never occurs inside a UTF-8 sequence anyway.
bool valid_element(const ustring& rhs) {
  // Bit 0x400000 of debug word 10 turns the test off. push_back then no longer sees "/" as the
  // root element either, because it looks for that only in a text found invalid here.
  if (xflag_bit(10, 0x400000)) return true;
  // The search runs over the byte length, so a "/" behind a 0 byte is found too.
  return memchr(rhs.c_str(), '/', static_cast<size_t>(rhs.bytelength())) == nullptr;
}

// The implementation a constructor ends with: the one made, or, when none could be made (after
// the assertion "m_impl != 0"), the empty Windows path, so that no path is ever without one.
upath_base* made_or_empty(upath_base* made, int line) {
  debug::assertfailed(made != nullptr, "m_impl != 0", "upath", line);
  return made ? made : new upath_win;
}

}  // namespace

upath::upath() : m_impl(new upath_win) {}

upath::upath(const ustring& text, int kind, bool root)
    : m_root(root), m_impl(made_or_empty(upath_base::init_helper(text, kind), __LINE__)) {}

upath::upath(const upath_base& impl) : m_impl(made_or_empty(upath_base::init_helper(&impl), __LINE__)) {}

// Takes ownership of the implementation: the destructor deletes it, so the caller must not.
upath::upath(upath_base* adopted, bool root) : m_root(root), m_impl(made_or_empty(adopted, __LINE__)) {}

upath::upath(const upath& other)
    : m_root(other.m_root), m_impl(made_or_empty(upath_base::init_helper(other.m_impl), __LINE__)) {}

upath& upath::operator=(const upath& src) {
  if (this == &src) return *this;
  // The clone is made before the old implementation is deleted, so a failure while cloning leaves
  // this path as it was.
  upath_base* made = made_or_empty(upath_base::init_helper(src.m_impl), __LINE__);
  delete m_impl;
  m_root = src.m_root;
  m_impl = made;
  return *this;
}

upath::~upath() { delete m_impl; }

int upath::kind() const { return m_impl->kind(); }
bool upath::isempty() const { return m_impl->isempty(); }
bool upath::isroot() const { return m_impl->isroot(); }
bool upath::isabsolute() const { return m_impl->isabsolute(); }
bool upath::starts_with_separator() const { return (m_impl->flags & upath_base::startsWithDirSep) != 0; }
bool upath::ends_with_separator() const { return (m_impl->flags & upath_base::endsWithDirsep) != 0; }
// On a non-Windows path with the root flag this also brings the root element into being, so
// numelems grows by one and the existing indexes shift up by one.
void upath::set_leading_separator() { m_impl->flags |= upath_base::startsWithDirSep; }

void upath::set_trailing_separator(bool on) {
  if (on)
    m_impl->flags |= upath_base::endsWithDirsep;
  else
    m_impl->flags &= ~upath_base::endsWithDirsep;
}

// Works on the stored elements, so a counted root element is not what gets popped.
void upath::pop_back() { m_impl->pop_back(); }
void upath::pop_front() { m_impl->pop_front(); }

bool upath::has_root_element() const {
  return m_root && starts_with_separator() && m_impl->kind() != upath_base::KIND_WIN;
}

// The root element is worked out from the flags and not stored: a Unix "/a/b" with the root flag
// has two stored elements and counts three.
int32_t upath::numelems() const { return m_impl->size() + (has_root_element() ? 1 : 0); }

ustring upath::element(int32_t index) const {
  QK_ASSERT(index >= 0, "upath");
  ustring text;
  int type = 0;
  element(index, text, type);
  return text;
}

bool upath::element(int32_t index, ustring& text, int& type) const {
  // Has to be answered here, since impl_index would turn index 0 into -1.
  if (has_root_element() && index == 0) {
    text = "/";
    type = elem_root;
    return true;
  }
  return m_impl->element(impl_index(index), text, type);
}

int32_t upath::elem_index(int type) const {
  const int32_t first = m_impl->first_index_of(type);
  // The -1 for "none" is passed on unshifted; adding 1 would make it 0, the index of the root
  // element.
  return first != -1 && has_root_element() ? first + 1 : first;
}

bool upath::push_back(const ustring& text, int type) {
  const bool valid = valid_element(text);
  // append_elements hands over a counted root element as the text "/", which arrives here. On an
  // empty path it becomes the leading separator; on one with elements it is dropped with a
  // warning, and the answer is still true.
  if (!valid && text.equals_nocase("/")) {
    if (m_impl->size() > 0)
      output::msg(output::MSG_WARNING, "Attempt to added root element to non-empty path");
    else
      set_leading_separator();
    return true;
  }
  if (!valid) {
    // An element holding a separator would print as several levels: refused.
    debug::assertfailed(false, "valid_element(rhs)", "upath", __LINE__);
    return false;
  }
  if (text.isempty()) {
    debug::printf("upath::push_back() Attempt to push_back empty path element!");
    return false;
  }
  return m_impl->push_back(text, type);
}

void upath::push_front(const ustring& text) {
  if (isabsolute()) {
    debug::printf("upath::push_front() Attempt to a push a path segment in front of an absolute path!");
    return;
  }
  // Read before parse clears the implementation, and put back afterwards.
  const bool trailing = ends_with_separator();
  // Joining as text and splitting again lets a text of several levels become several elements:
  // "a\b" before "c" gives a, b and c.
  const ustring joined = text.path_append(image("\\"));
  parse(joined.split('\\'), 0);
  set_trailing_separator(trailing);
}

upath& upath::append_elements(const upath& other) {
  // The count is taken before the loop, so appending a path to itself ends after its original
  // elements. Types are not carried over: a drive "C:" arrives as an entry. A text that push_back
  // refuses is left out without a sign to the caller.
  const int32_t n = other.numelems();
  for (int32_t i = 0; i < n; ++i) push_back(other.element(i), elem_entry);
  return *this;
}

upath upath::with_element(const ustring& text) const {
  upath copy(*this);
  // A refused text leaves the copy equal to this path, and the caller is not told.
  copy.push_back(text, elem_entry);
  return copy;
}

bool upath::parse(const stringlist& tokens, int flags) {
  QK_ASSERT((flags & parse__include_root_in_elems) == 0, "upath");
  // The old elements go before the tokens are read, so a false answer does not mean the former
  // path is still there.
  m_impl->clear();
  stringlist list;
  list.reserve(tokens.size());
  for (const ustring& token : tokens) list.push_back((flags & parse__unescape_elems) ? xml_unescape(token) : token);
  return m_impl->parse(list, flags);
}

ustring upath::stripdir() const {
  const int32_t n = m_impl->size();
  // Counts stored elements, so "/" is answered just when nothing follows the root.
  if (n == 0) return has_root_element() ? ustring("/") : ustring();
  ustring text;
  int type = 0;
  m_impl->element(n - 1, text, type);
  // The element is still returned: "C:" alone gives "C:" and a debug line.
  if (type != elem_entry) debug::printf("upath::stripdir() returning non-entry element '%s'", text.c_str());
  return text;
}

upath upath::parentdir() const {
  const int32_t n = m_impl->size();
  ustring text;
  int type = 0;
  if (m_impl->element(n - 1, text, type) && type != elem_entry)
    debug::printf("upath::parentdir() discarding non-entry element '%s'", text.c_str());
  // The last index is n - 2: "C:\a" has two elements, so 0..0 keeps "C:".
  upath parent = m_impl->subpath(0, n - 2, false);
  parent.set_trailing_separator(false);
  // The root flag belongs to upath and not to the implementation, so it is carried over by hand;
  // otherwise the parent could number its elements differently.
  parent.m_root = m_root;
  return parent;
}

upath upath::append(const upath& other) const {
  if (isempty()) return other;
  if (other.isempty()) return *this;
  return m_impl->append(*other.m_impl);
}

bool upath::append_confined(const ustring& other, upath& result, ustring* reason) const {
  return append_confined(upath(other, upath_base::KIND_WIN), result, reason);
}

// Checks each element of the other path and copies the accepted names into a new tail, which is
// joined in place of the original. Under "C:\r", ".\a\b" gives "C:\r\a\b", while "a\..\b" is
// refused although it would end up under the base. result is written only on success and reason
// only on refusal; result may be this very path, since the join is finished before the assignment.
bool upath::append_confined(const upath& other, upath& result, ustring* reason) const {
  auto refuse = [&](const char* why) {
    if (reason)
      *reason = format_string("path '%s' refused under '%s': %s", other.image("\\").c_str(), image("\\").c_str(), why);
    return false;
  };
  // Under no folder, the join would be a relative path, resolved wherever the process stands.
  if (m_impl->size() == 0 && !starts_with_separator()) return refuse("the base folder is empty");
  // A leading separator is enough for refusal, whatever isabsolute answers.
  if (other.isabsolute() || other.starts_with_separator()) return refuse("it is absolute");
  upath tail;
  const upath_base& o = *other.m_impl;
  for (int32_t i = 0; i < o.size(); ++i) {
    // The view carries its length, so the character loop below also reaches a 0 byte inside the
    // name.
    const std::string_view name = o.items().view(i);
    if (o.element_type(i) != elem_entry) return refuse("it names a drive, share, volume or device");
    if (name == ".") continue;
    if (name == "..") return refuse("it climbs with \"..\"");
    for (char c : name)
      if (c == '\\' || c == '/' || c == ':' || c == 0) return refuse("a name holds a separator, ':' or a 0 byte");
    // Goes straight to the implementation, past the "/" test of upath::push_back, so the loop
    // above has to refuse separators first.
    tail.m_impl->push_back(o.items().text(i), elem_entry);
  }
  // A path of nothing but "." elements ends here; the join would otherwise be the base folder
  // itself.
  if (tail.m_impl->size() == 0) return refuse("it names nothing");
  tail.set_trailing_separator(other.ends_with_separator());
  upath joined = append(tail);
  // What the join made must lie under the base (its root element not counted, as in the join).
  if (!joined.is_under(upath(*m_impl))) return refuse("the joined path does not lie under the base");
  result = joined;
  return true;
}

upath upath::subpath(int32_t first, int32_t last, bool entries_only) const {
  if (has_root_element()) {
    if (first == 0 && last == 0) return upath("/", kind(), m_root);
    // Shifts from root numbering to stored numbering: on a counted "/a/b", 1..2 becomes 0..1. A
    // first of 0 stays 0, so 0..2 also becomes 0..1.
    if (first > 0) --first;
    if (last > 0) --last;
  }
  upath part = m_impl->subpath(first, last, entries_only);
  part.m_root = m_root;
  return part;
}

upath upath::subpath(int type, bool head, bool inclusive) const {
  const int32_t f = m_impl->first_index_of(type);
  const int32_t l = m_impl->last_index_of(type);
  if (f == -1 || l == -1) return upath();
  // For "C:\a\b" and the drive type, f and l are both 0: the inclusive head is 0..0, "C:", and the
  // exclusive tail is 1..2, "a\b".
  if (head) return m_impl->subpath(0, inclusive ? l : f - 1, false);
  return m_impl->subpath(inclusive ? f : l + 1, m_impl->size() - 1, false);
}

bool upath::is_under(const upath& base) const {
  const int32_t b = base.numelems();
  // An equal count is refused too, so a path is not under itself.
  if (b >= numelems()) return false;
  // Whole elements are compared, not text: "C:\ab\c" is not under "C:\a", because its first two
  // elements are "C:" and "ab".
  const upath prefix = subpath(0, b - 1);
  return prefix.m_impl->compare(*base.m_impl, compare_nocase);
}

upath upath::normalize() const {
  const int32_t n = numelems();
  if (n == 0) return *this;
  // The result is built as a Windows path without the root flag, so a non-empty path of another
  // kind changes its kind here.
  upath result;
  if (starts_with_separator()) result.set_leading_separator();
  upath_base& r = *result.m_impl;
  for (int32_t i = 0; i < n; ++i) {
    ustring text;
    int type = 0;
    element(i, text, type);
    if (text.equals_nocase(".")) {
      // A "." in first place is kept, so ".\a" stays as it is while "a\.\b" becomes "a\b".
      if (i == 0) result.push_back(text, type);
      continue;
    }
    if (text.equals_nocase("..")) {
      // Only an entry before it is dropped: a ".." with nothing to climb out of stays, and a
      // drive, UNC name or prefix is never dropped.
      const int32_t last = r.size() - 1;
      // A kept ".." must not be cancelled by the next one: "a\..\..\b" drops a, keeps the second
      // ".." and gives "..\b". The bounds test comes first, as the result may still be empty.
      const bool entry_before = last >= 0 && r.element_type(last) == elem_entry && r.items().view(last) != "." &&
                                r.items().view(last) != "..";
      if (entry_before)
        r.pop_back();
      else
        result.push_back(text, type);
      continue;
    }
    result.push_back(text, type);
  }
  // A caller that needs the trailing separator sets it again, as posix_getfullpathname does.
  result.set_trailing_separator(false);
  return result;
}

upath upath::absolute() const { return isabsolute() ? *this : m_impl->absolute(); }

upath upath::relative() const { return isabsolute() ? m_impl->relative() : *this; }

ustring upath::image(const ustring& separator, bool long_form) const { return m_impl->image(separator, long_form); }

ustring upath::image() const { return m_impl->image("/", false); }

int32_t upath::image_length() const {
  if (const auto* win = dynamic_cast<const upath_win*>(m_impl)) {
    // The text goes into a borrowed buffer to be measured, so no ustring is made for a Windows
    // path; do not rely on what that buffer held before.
    std::string& out = path_image_buffer();
    win->write_image(out, "\\", false);
    return static_cast<int32_t>(out.size());
  }
  return m_impl->image("\\", false).bytelength();
}

ustring upath::patha(const char* call, bool translate, bool long_form) const {
  if (const auto* win = dynamic_cast<const upath_win*>(m_impl)) return win->patha(call, translate, long_form);
  // translate and long_form have no effect on a path that is not a Windows one.
  return image("\\");
}

uwstring upath::pathw(const char* call, bool translate, bool long_form) const {
  if (const auto* win = dynamic_cast<const upath_win*>(m_impl)) return win->pathw(call, translate, long_form);
  // 65001 is the Windows code page number of UTF-8.
  return uwstring(65001, image("\\"));
}

void upath::dump(const ustring& title) const {
  if (!title.isempty()) debug::printf("-- dumping %s upath --", title.c_str());
  m_impl->dump(ustring());
}

bool upath::compare(const upath& other) const { return m_impl->compare(*other.m_impl, compare_nocase); }

bool upath::operator<(const upath& other) const {
  const int32_t a = numelems(), b = other.numelems();
  // The count decides before the text, so "C:\z" sorts before "C:\a\b". Paths whose images differ
  // just in case are the same key in upath_map and upath_list_map.
  if (a != b) return a < b;
  return image("\\").less_nocase(other.image("\\"));
}

namespace {

// The -1 past the end equals no element type, so the tests below may ask for index 1 of a path
// with a single element.
int type_at(const upath_base& impl, int32_t index) { return index < impl.size() ? impl.element_type(index) : -1; }

}  // namespace

bool upath::hasLongPrefix() const { return !has_root_element() && type_at(*m_impl, 0) == elem_wwp; }

bool upath::isVolumeGuidPath() const {
  return !has_root_element() && type_at(*m_impl, 0) == elem_wwp && type_at(*m_impl, 1) == elem_volume;
}

bool upath::isGlobalRootPath() const {
  return !has_root_element() && type_at(*m_impl, 0) == elem_wwp && type_at(*m_impl, 1) == elem_globalroot;
}

// Looks at the first element alone, so a path that begins with a "\\?\" prefix answers false,
// unlike in hasDrive.
bool upath::isUNC() const { return !has_root_element() && type_at(*m_impl, 0) == elem_unc_server; }

bool upath::hasDrive() const {
  if (has_root_element()) return false;
  const int first = type_at(*m_impl, 0);
  // Both "C:\a" and "\\?\C:\a" have a drive; in the second it is element 1, behind the prefix.
  return first == elem_drive || (first == elem_wwp && type_at(*m_impl, 1) == elem_drive);
}
