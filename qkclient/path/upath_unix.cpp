/*
 * Builds Unix paths from tokens, turning empty tokens at either end into separator flags and
 * storing other text as elements, while the server-storage kind replaces only how the result
 * prints.
 */
#include "path/upath_unix.h"

#include "base/output.h"
#include "path/upath.h"
#include "text/stringlist.h"

bool upath_unix::push_back(const ustring& text, int type) {
  path_token token{&text, 0, text.bytelength()};
  // The type is checked for the log only; the text is pushed whatever type was given.
  if (type != 7 && !token.empty() && token.view() != "/")
    output::msg(output::MSG_DEBUG, "upath_unix::push_back() Attempt to push_back element with type %d!", type);
  return push_token(token);
}

bool upath_unix::push_token(const path_token& token) {
  if (token.empty()) {
    output::msg(output::MSG_DEBUG, "upath_unix::push_back() Attempt to push_back empty path element!");
    return true;
  }
  if (token.view() == "/") {
    if (elements.empty()) {
      flags |= startsWithDirSep;
      return true;
    }
    // A refused "/" leaves the path unchanged.
    output::msg(output::MSG_WARNING, "upath_unix::pushback found dirsep in middle of string '%s'",
                image("\\", false).c_str());
    return false;
  }
  append_element(token);
  return true;
}

upath upath_unix::absolute() const { return adopt(clone()); }

upath upath_unix::relative() const { return adopt(clone()); }

bool upath_unix::parse(const stringlist& tokens, int /*flags*/) {
  path_tokens list(tokens);
  return parse_tokens(list);
}

bool upath_unix::parse_tokens(const path_tokens& t) {
  const int32_t n = t.size();
  elements.reserve(static_cast<size_t>(n));
  for (int32_t j = 0; j < n; ++j) {
    // "/a//b/" splits into "", a, "", b, "". The first empty token sets the leading and absolute
    // flags, the last sets the trailing one, and the middle one is dropped.
    if (!t[j].empty()) {
      push_token(t[j]);
    } else if (j == 0) {
      flags |= startsWithDirSep | isAbs;
    } else if (j == n - 1) {
      flags |= endsWithDirsep;
    }
  }
  return true;
}

ustring upath_vorsa::image(const ustring& /*separator*/, bool long_form) const {
  return upath_unix::image("/", long_form);
}
