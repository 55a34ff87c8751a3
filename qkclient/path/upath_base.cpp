/*
 * Keeps a path as element texts plus separator flags, and answers edits, comparison and printing
 * from that state. Text comes in through parse_text, which splits it and hands the tokens to the
 * kind's own parse_tokens; it goes out through base_image, which joins the elements again. The two
 * factories choose the concrete class by kind number. Operations that make a new path, such as
 * subpath and operator/, fill a fresh object and leave this one unchanged.
 */
#include "path/upath_base.h"

#include <cstdarg>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "path/upath.h"
#include "path/upath_unix.h"
#include "path/upath_win.h"
#include "text/stringlist.h"

upath_base::~upath_base() = default;

std::string& path_image_buffer() {
  // One buffer per thread needs no lock, but a second call on the same thread empties the text
  // that an earlier reference still points to.
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

void path_trace(uint32_t bits, const char* fmt, ...) {
  if (!xflag_bit(30, bits)) return;
  va_list args;
  va_start(args, fmt);
  debug::vprintf(fmt, args);
  va_end(args);
}

int32_t upath_base::size() const {
  // The count is tested before it is returned as int32_t, since the loops here index with that
  // type.
  if (elements.count() > 2147483647)
    debug::assertfailed(false, "elements.size() <= 2147483647", "upath_base", __LINE__);
  return elements.size();
}

bool upath_base::isroot() const { return elements.empty() && (flags & (startsWithDirSep | endsWithDirsep)) != 0; }

bool upath_base::isempty() const { return elements.empty() && (flags & (startsWithDirSep | endsWithDirsep)) == 0; }

bool upath_base::push_back(const ustring& text, int type) {
  if (text.isempty()) {
    output::msg(output::MSG_DEBUG, "upath_base::push_back() Attempt to push_back empty path element!");
    return false;
  }
  if (type != 7)
    output::msg(output::MSG_DEBUG, "upath_base::push_back() Attempt to push_back element with type %d!", type);
  elements.push_back(text);
  return true;
}

void upath_base::pop_back() {
  if (!elements.empty()) elements.pop_back();
}

// Without its first element the rest is relative: "\a\b" becomes "b". endsWithDirsep stays, so
// popping the only element of "\a\" leaves a path that isroot() accepts.
void upath_base::pop_front() {
  if (elements.empty()) return;
  elements.pop_front();
  flags &= ~(startsWithDirSep | isAbs);
}

bool upath_base::isabsolute() const { return (flags & startsWithDirSep) != 0; }

upath upath_base::adopt(upath_base* impl) { return upath(impl, false); }

// Both ends are inclusive and clamped: on 5 elements, (-1, 9) copies 0 to 4. On an empty path end
// is -1, so the loop does not run.
upath upath_base::subpath(int32_t first, int32_t last, bool /*entries_only*/) const {
  upath_base* n = init_helper(ustring(), kind());
  if (!n) return upath();
  const int32_t end = last < size() - 1 ? last : size() - 1;
  for (int32_t i = first > 0 ? first : 0; i <= end; ++i) {
    ustring text;
    int type = 0;
    if (element(i, text, type)) n->push_back(text, 7);
  }
  // The flags are copied whole, whatever the range, so a part that starts past element 0 also
  // carries the leading-separator flag.
  n->flags = flags;
  return adopt(n);
}

// The left side is re-parsed from its "\\" image, so the result is a Windows path whatever the two
// kinds are. An empty side yields the other one, and "." adds nothing.
upath upath_base::operator/(const upath_base& other) const {
  if (isempty()) return upath(other.image("\\", false), KIND_WIN);
  upath w(image("\\", false), KIND_WIN);
  if (other.isempty()) return w;
  const ustring other_image = other.image("\\", false);
  if (other_image.equals_nocase(".")) return w;
  // An absolute right side is only logged; its elements are still appended below, without its
  // leading separator.
  if (other.isabsolute()) {
    const ustring own = w.image("\\");
    debug::printf("upath_base::operator/() '%s' / '%s' - path to append is not relative", own.c_str(),
                  other_image.c_str());
    debug::printf("upath_base operator/ '%s' / '%s' bah", own.c_str(), other_image.c_str());
  }
  // The end of the result comes from the right side: "a\" / "b" gives "a\b", and "a" / "b\" gives
  // "a\b\".
  w.set_trailing_separator((other.flags & endsWithDirsep) != 0);
  for (int32_t i = 0; i < other.size(); ++i) w.push_back(other.elements.text(i), 7);
  return w;
}

upath upath_base::append(const upath_base& other) const { return *this / other; }

int upath_base::element_type(int32_t /*index*/) const { return 7; }

// The flags take no part, so "a" equals "a\", and two paths without elements are equal even if one
// is a root.
bool upath_base::compare(const upath_base& other, int mode) const {
  const int32_t n = size();
  if (n != other.size()) return false;
  if (n == 0) return true;
  bool nocase = true;
  if (mode == 2) {
    nocase = false;
  } else if (mode == 1) {
    // Mode 1 respects case only when both sides are Unix or both are server storage. Differing
    // kinds are reported and then compared ignoring case.
    if (kind() == other.kind()) {
      nocase = !(kind() == KIND_UNIX || kind() == KIND_VORSA);
    } else {
      output::msg(output::MSG_DEBUG, "upath_base::compare() Different object kinds being compared! %d and %d.", kind(),
                  other.kind());
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    if (element_type(i) != other.element_type(i)) return false;
    if (!path_element_equal(elements.view(i), other.elements.view(i), nocase)) return false;
  }
  return true;
}

void upath_base::base_image(std::string& out, std::string_view separator) const {
  const int32_t n = size();
  // A root gets a single separator even when both flags are set; the general code below would
  // write two.
  if (n == 0) {
    if (flags & (startsWithDirSep | endsWithDirsep)) out += separator;
    return;
  }
  if (flags & startsWithDirSep) out += separator;
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += elements.view(i);
  }
  if (flags & endsWithDirsep) out += separator;
}

ustring upath_base::image(const ustring& separator, bool /*long_form*/) const {
  std::string& out = path_image_buffer();
  base_image(out, std::string_view(separator.c_str(), static_cast<size_t>(separator.bytelength())));
  return path_text(out);
}

void upath_base::dump(const ustring& title) const {
  if (!title.isempty()) debug::printf("--- Dumping %s upath", title.c_str());
  debug::printf("  upath elements:");
  for (int32_t i = 0; i < size(); ++i) debug::printf("    %d: '%s'", i, elements.text(i).c_str());
  debug::printf("  upath attrs:");
  debug::printf("    isAbs=%s, startsWithDirSep=%s, endsWithDirsep=%s", (flags & isAbs) ? "true" : "false",
                (flags & startsWithDirSep) ? "true" : "false", (flags & endsWithDirsep) ? "true" : "false");
  debug::printf("  upath.image() = '%s'", image("\\", false).c_str());
}

void upath_base::clear() {
  elements.clear();
  flags = 0;
}

bool upath_base::element(int32_t index, ustring& text, int& type) const {
  if (index < 0 || index >= size()) return false;
  text = elements.text(index);
  type = element_type(index);
  return true;
}

int32_t upath_base::first_index_of(int type) const {
  if (isempty() || type != 7) return -1;
  return 0;
}

int32_t upath_base::last_index_of(int type) const {
  if (isempty() || type != 7) return -1;
  return size() - 1;
}

void upath_base::set_flag(int n, bool on) {
  // The cast to unsigned keeps the shift within 0 to 31 for negative numbers too: 33 selects bit 1
  // and -1 selects bit 31.
  const uint32_t bit = 1u << (static_cast<unsigned>(n) % 32u);
  flags = on ? (flags | bit) : (flags & ~bit);
}

bool upath_base::test_flag(int n) const { return (flags & (1u << (static_cast<unsigned>(n) % 32u))) != 0; }

void upath_base::parse_text(const ustring& text, std::string_view separators) {
  if (text.isempty()) return;
  path_tokens tokens(text, separators);
  parse_tokens(tokens);
}

upath_base* upath_base::init_helper(const ustring& text, int kind) {
  switch (kind) {
    case KIND_UNIX:
      return new upath_unix(text);
    case KIND_WIN:
      return new upath_win(text);
    case KIND_VORSA:
      return new upath_vorsa(text);
    default:
      output::msg(output::MSG_DEBUG, "upath_base::init_helper() (%d) returning nul impl!", kind);
      return nullptr;
  }
}

upath_base* upath_base::init_helper(const upath_base* impl) {
  if (!impl) return nullptr;
  upath_base* copy = nullptr;
  switch (impl->kind()) {
    case KIND_UNIX:
      copy = new upath_unix(*impl);
      break;
    case KIND_WIN:
      // An object can report KIND_WIN without being a upath_win; its own clone() then makes the
      // copy, so the class is kept.
      if (const auto* win = dynamic_cast<const upath_win*>(impl)) {
        copy = new upath_win(*win);
      } else {
        copy = impl->clone();
      }
      break;
    case KIND_VORSA:
      copy = new upath_vorsa(*impl);
      break;
    case KIND_NONE:
      break;
    default:
      // Kinds whose class is not named here, such as KIND_SQL, are copied through the virtual
      // clone().
      copy = impl->clone();
      break;
  }
  if (!copy) output::msg(output::MSG_DEBUG, "upath_base::init_helper() (%d) returning nul m_impl!", impl->kind());
  return copy;
}
