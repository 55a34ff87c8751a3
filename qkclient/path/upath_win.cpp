// The Windows path kind: grammar, types, images, sub-paths and the text of file-system calls.
#include "path/upath_win.h"

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "path/path_services.h"
#include "platform/osversion.h"
#include "text/stringlist.h"

namespace {

// Types are used directly as indexes into starts_, which has slots 0 to 8, so a type from a caller
// must pass this test first.
bool is_type(int type) { return type >= 0 && type <= 8; }

}  // namespace

bool upath_win::isempty() const {
  const bool size_empty = elements.empty();
  bool class_empty = true;
  for (int32_t s : starts_)
    if (s != -1) class_empty = false;
  // The element list and starts_ describe the same path twice. A mismatch is only logged, and the
  // element list decides the answer.
  if (size_empty != class_empty)
    output::msg(output::MSG_DEBUG, "upath_win::isempty() size empty (%d) != class empty (%d)!", size_empty ? 1 : 0,
                class_empty ? 1 : 0);
  // A path without elements still counts as non-empty when it ends in a separator, as "\" does.
  return size_empty && (flags & endsWithDirsep) == 0;
}

// Must run before the element is stored, because size() is then the index the new element will
// get. A type's first position alone is recorded; later elements of the same type are worked out
// by element_type().
bool upath_win::begin_push(int type) {
  if (!is_type(type)) {
    output::msg(output::MSG_DEBUG, "upath_win::push_back() element type %d!", type);
    return false;
  }
  if (starts_[type] == -1) starts_[type] = size();
  if (type == upath::elem_wwp || type == upath::elem_unc_server || type == upath::elem_drive) flags |= isAbs;
  return true;
}

bool upath_win::push_typed(const path_token& token, int type) {
  if (!begin_push(type)) return false;
  append_element(token);
  return true;
}

bool upath_win::push_back(const ustring& text, int type) {
  const path_token token{&text, 0, text.bytelength()};
  return push_typed(token, type);
}

void upath_win::pop_back() {
  if (elements.empty()) return;
  elements.pop_back();
  const int32_t n = size();
  // A type whose first element was the one just removed no longer occurs, so its start has to go
  // too.
  for (int32_t& s : starts_)
    if (s >= n) s = -1;
}

void upath_win::pop_front() {
  if (elements.empty()) return;
  // The element that becomes the first keeps its type: a start at 0 stays only for the type of the
  // second element; every other start moves down by one.
  const int second = size() > 1 ? element_type(1) : -1;
  // For "C:\a" the drive start 0 becomes -1 and the entry start 1 becomes 0. For "a\b" the entry
  // start stays 0, since b is an entry too. This has to happen before the base call, while element
  // 1 can still be looked up.
  for (int t = 0; t < 9; ++t) {
    if (starts_[t] > 0)
      --starts_[t];
    else if (starts_[t] == 0 && t != second)
      starts_[t] = -1;
  }
  upath_base::pop_front();
}

void upath_win::reset_starts() {
  for (int32_t& s : starts_) s = -1;
}

void upath_win::clear() {
  upath_base::clear();
  reset_starts();
}

upath upath_win::absolute() const { return adopt(new upath_win(make_absolute())); }

upath upath_win::relative() const { return upath(image("\\", false), KIND_WIN); }

// Relies on types rising along the path. In "C:\a\b" the drive (5) starts at 0 and entries (7) at
// 1, so index 2 passes both and gets 7, while index 0 stops at the entry start and gets 5. An
// index out of range gives 0.
int upath_win::element_type(int32_t index) const {
  if (index < 0 || index >= size()) return 0;
  int answer = 0;
  for (int t = 1; t <= 8; ++t) {
    if (starts_[t] > index) break;
    if (starts_[t] >= 0) answer = t;
  }
  return answer;
}

int32_t upath_win::first_index_of(int type) const { return is_type(type) ? starts_[type] : -1; }

int32_t upath_win::last_index_of(int type) const {
  if (!is_type(type)) return -1;
  const int32_t n = size();
  const int32_t s = starts_[type];
  if (s < 0 || s >= n) return -1;
  int32_t last = -1;
  // Elements of one type lie next to each other, so the walk can stop at the first different one.
  for (int32_t i = s; i < n && element_type(i) == type; ++i) last = i;
  return last;
}

upath upath_win::subpath(int32_t first, int32_t last, bool entries_only) const {
  auto* n = new upath_win;
  // Both ends are cut to the elements there are. If first lies past last, the loop does not run
  // and the result is an empty Windows path that still has the flags.
  const int32_t from = first > 0 ? first : 0;
  const int32_t to = last < size() - 1 ? last : size() - 1;
  for (int32_t i = from; i <= to; ++i)
    if (n->begin_push(entries_only ? upath::elem_entry : element_type(i))) n->elements.push_back(elements, i);
  n->flags = flags;
  // The drive or prefix has been cut off. If isAbs stayed, write_image() would put a separator in
  // front, and "C:\dir\file" from index 1 would print as "\dir\file" instead of "dir\file".
  if (entries_only && from > 0) n->flags &= ~isAbs;
  return adopt(n);
}

bool upath_win::parse(const stringlist& tokens, int /*flags*/) {
  path_tokens list(tokens);
  return parse_tokens(list);
}

// Works from left to right with i as the next unread token, each stage taking what it recognises.
// "\\?\C:\a" arrives as "", "", "?", "C:", "a" and becomes a prefix at 0, a drive at 1 and an
// entry at 2.
bool upath_win::parse_tokens(const path_tokens& t) {
  clear();
  const int32_t n = t.size();
  elements.reserve(static_cast<size_t>(n));
  int32_t i = 0;
  // A prefix or a UNC server: the text began with two separators.
  if (n >= 3 && t[0].empty() && t[1].empty()) {
    flags |= isAbs;
    const std::string_view third = t[2].view();
    push_typed(t[2], third == "?" || third == "." ? upath::elem_wwp : upath::elem_unc_server);
    i = 3;
  }
  // The long form goes on with a UNC name, a device of the global root or a volume name.
  if (i < n && has_type(upath::elem_wwp) && elements.view(starts_[upath::elem_wwp]) == "?") {
    const std::string_view word = t[i].view();
    if (path_text_is(word, "UNC")) {
      // With both a server and a share after it, the long UNC form is stored like the short one,
      // so both spellings give the same elements. clear() also wipes the flags, hence isAbs is set
      // again. Otherwise the word is skipped and the prefix stays.
      if (i + 2 < n) {
        clear();
        flags |= isAbs;
        push_typed(t[i + 1], upath::elem_unc_server);
        i += 2;
      } else {
        i += 1;
      }
    } else if (path_text_is(word, "GLOBALROOT")) {
      flags |= isAbs;
      // Up to three tokens, the word itself included, belong to the global root, so in
      // "\\?\GLOBALROOT\Device\X\a" the entries begin at a.
      for (int32_t k = 0; k < 3 && i < n; ++k) push_typed(t[i++], upath::elem_globalroot);
    } else if (word.size() >= 7 && path_text_is(word.substr(0, 7), "Volume{")) {
      push_typed(t[i], upath::elem_volume);
      i += 1;
    }
  }
  if (i >= n) return true;
  // The share of a UNC name or a drive.
  const path_token& head = t[i];
  if (!head.empty()) {
    if (has_type(upath::elem_unc_server)) {
      push_typed(head, upath::elem_unc_share);
      i += 1;
    } else if (head.length == 2 && head.view()[1] == ':') {
      // A drive is a token of exactly two characters ending in a colon. "C:x" therefore falls
      // through and becomes an entry.
      flags |= isAbs;
      push_typed(head, upath::elem_drive);
      i += 1;
    }
  } else if (i + 1 >= n) {
    // A single empty token is left, as after "\\srv\". It is consumed here because the entry loop
    // would take it for a leading separator as well.
    flags |= endsWithDirsep;
    i += 1;
  }
  // Entries; empty tokens mark the separators at either end, doubled separators are dropped.
  const int32_t c = i;
  // For "\a" the empty token at c marks a leading separator, and for "C:\a\" the last one marks a
  // trailing separator. In "C:\" one token is both first and last, so it sets both.
  for (int32_t j = c; j < n; ++j) {
    if (!t[j].empty()) {
      push_typed(t[j], upath::elem_entry);
      continue;
    }
    if (j == n - 1) flags |= endsWithDirsep;
    if (j == c) flags |= startsWithDirSep | isAbs;
  }
  return true;
}

void upath_win::write_image(std::string& out, std::string_view sep, bool long_form) const {
  const int32_t n = size();
  if (n == 0) {
    // Both flags together still print one separator, so "\" does not come back doubled.
    if (flags & (startsWithDirSep | endsWithDirsep)) out += sep;
    return;
  }
  auto first = [&](int type) -> std::string_view {
    const int32_t s = starts_[type];
    return s >= 0 && s < n ? elements.view(s) : std::string_view();
  };
  auto has = [&](int type) { return starts_[type] >= 0 && starts_[type] < n; };

  // The text is appended, so the head is recognised by growth since entry and not by an empty
  // string.
  const size_t head_start = out.size();
  if (flags & isAbs) {
    if (has(upath::elem_wwp)) {
      out += sep;
      out += sep;
      // A stored prefix is printed even when the long form was not asked for; long_form adds one
      // only where none is stored.
      out += first(upath::elem_wwp);
    } else if (long_form) {
      out += sep;
      out += sep;
      out += '?';
    }
    if (has(upath::elem_unc_server)) {
      // "\\srv\shr\x" in long form becomes "\\?\UNC\srv\shr\x". In short form this branch writes
      // the first of the two leading separators and the shared code below writes the second.
      if (has(upath::elem_wwp) || long_form) {
        out += sep;
        out += "UNC";
      } else {
        out += sep;
      }
      out += sep;
      out += first(upath::elem_unc_server);
      if (has(upath::elem_unc_share)) {
        out += sep;
        out += first(upath::elem_unc_share);
      }
    } else if (has(upath::elem_volume)) {
      out += sep;
      out += first(upath::elem_volume);
    } else if (has(upath::elem_drive)) {
      // A separator is needed only after a prefix: "\\?\C:" but plain "C:".
      if (out.size() != head_start) out += sep;
      out += first(upath::elem_drive);
    } else if (has(upath::elem_globalroot)) {
      // The device names keep backslashes whatever the separator.
      const int32_t end = has(upath::elem_entry) ? starts_[upath::elem_entry] : n;
      for (int32_t i = starts_[upath::elem_globalroot]; i < end; ++i) {
        out += '\\';
        out += elements.view(i);
      }
    }
  }
  const bool head = out.size() != head_start;
  const size_t entries_start = out.size();
  if (has(upath::elem_entry)) {
    if (head || (flags & (startsWithDirSep | isAbs))) out += sep;
    for (int32_t i = starts_[upath::elem_entry]; i < n; ++i) {
      if (i > starts_[upath::elem_entry]) out += sep;
      out += elements.view(i);
    }
  }
  // An entry may itself end in a backslash, and then no second one is added. Comparing with
  // entries_start limits that check to text the entries wrote.
  if ((flags & endsWithDirsep) && !(out.size() > entries_start && out.back() == '\\')) out += sep;
}

ustring upath_win::image(const ustring& separator, bool long_form) const {
  std::string& out = path_image_buffer();
  write_image(out, std::string_view(separator.c_str(), static_cast<size_t>(separator.bytelength())), long_form);
  return path_text(out);
}

void upath_win::dump(const ustring& /*title*/) const {
  upath_base::dump(ustring());
  debug::printf("  upath starts:");
  debug::printf("  none=%d, wwp=%d, uncServer=%d, uncShare=%d, drive=%d, volume=%d, entries=%d, globalroot=%d",
                starts_[0], starts_[1], starts_[2], starts_[3], starts_[5], starts_[4], starts_[7], starts_[6]);
}

// A volume name is preferred to a drive. The result is the element's index, or -1 with the text
// emptied when the path has neither.
int32_t upath_win::volume_or_drive(ustring& text) const {
  for (int type : {upath::elem_volume, upath::elem_drive}) {
    const int32_t s = starts_[type];
    if (s >= 0 && s < size()) {
      text = elements.text(s);
      return s;
    }
  }
  text = ustring();
  return -1;
}

upath_win upath_win::make_absolute() const {
  if (flags & isAbs) return *this;
  const ustring full = path_services::getfullpathname(upath(*this));
  // If the full name cannot be had, the path comes back as it is, so the result may still be
  // relative and callers have to check.
  if (full.isempty()) return *this;
  return upath_win(full);
}

namespace {

// The Windows release kind the path texts depend on: releases before the NT family (kind below 7)
// get neither translation nor the long form. A version record that cannot be made counts as NT.
int32_t release_kind() {
  try {
    return win_os_version_info::get()->kind();
  } catch (...) {
    return win_os_version_info::KIND_SERVER_2015;
  }
}

}  // namespace

ustring upath_win::patha(const char* /*call*/, bool translate, bool long_form) const {
  if (release_kind() < 7) return image("\\", false);
  bool translated = false;
  // Translation happens only if the caller asks for it and the debug bit does not switch it off;
  // otherwise a plain copy goes on.
  const upath q = translate && !xflag_bit(13, 0x40000) ? translate_path(translated) : upath(*this);
  // The long form is kept for absolute paths, since Windows does not resolve relative names behind
  // the "\\?\" prefix. A path that is still relative is returned in its own untranslated text.
  if (!q.isabsolute()) return image("\\", false);
  ustring result = q.image("\\", long_form && !xflag_bit(13, 0x80000));
  if (translated && xflag_bit(30, 0x4000))
    debug::printf("upath_win::patha(%s) translation performed, returning %s", image("\\", false).c_str(),
                  result.c_str());
  return result;
}

uwstring upath_win::pathw(const char* call, bool translate, bool long_form) const {
  return uwstring(-2, patha(call, translate, long_form));
}
