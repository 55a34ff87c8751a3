// Splitting and tokenizing of ustring at single-byte separators.
#include <cstring>
#include <vector>

#include "base/debug.h"
#include "base/xflag.h"
#include "text/stringlist.h"
#include "text/ustring.h"

namespace {

// The range is tested again after the assertions, so a length outside it gives an empty string
// even if an assertion returns; n = 0 ends there too, without a getbuffer call.
ustring piece(const char* p, int64_t n) {
  QK_ASSERT(n <= 2147483647, "ustring");
  QK_ASSERT(n >= 0, "ustring");
  ustring s;
  if (n <= 0 || n > 2147483647) return s;
  char* d = s.getbuffer(static_cast<int32_t>(n));
  if (d) memcpy(d, p, static_cast<size_t>(n));
  return s;
}

// Cuts hold at the separator found at `at` (none: everything is the head).
void cut_at(const ustring& hold, const char* at, char sep, ustring& head, ustring& tail) {
  // strchr and strrchr find the terminator when asked for 0, so at can be set for sep 0, and at +
  // 1 would then point past the end of the text.
  if (!at || sep == 0) {
    head = hold;
    tail = ustring();
    return;
  }
  const char* s = hold.c_str();
  tail = ustring(at + 1);
  head = piece(s, at - s);
}

}  // namespace

void ustring::split_at(ustring& head, ustring& tail, bool from_end, char sep) const {
  if (xflag_bit(18, 0x10000))
    debug::assertfailed(static_cast<unsigned char>(sep) < 128, "((unsigned)sep) < 128", "ustring", __LINE__);
  // The copy keeps the body alive while head and tail are assigned, so s and at stay valid.
  // "a.b.c" cut at '.' gives "a" and "b.c", or "a.b" and "c" with from_end.
  ustring hold(*this);  // head or tail may be this very string
  const char* s = hold.c_str();
  const char* at = from_end ? strrchr(s, sep) : strchr(s, sep);
  cut_at(hold, at, sep, head, tail);
}

void ustring::split_at_unescaped(ustring& head, ustring& tail, char sep) const {
  bool ok = static_cast<unsigned char>(sep) < 128 && sep != '\\';
  debug::assertfailed(ok, "((unsigned)sep < 128) && (sep != '\\\\')", "ustring", __LINE__);
  ustring hold(*this);
  const char* s = hold.c_str();
  // A separator is passed over when the one byte before it is a backslash, which stays in the
  // result: a\.b.c cut at '.' gives a\.b and c.
  const char* at = strchr(s, sep);
  while (at && at > s && at[-1] == '\\') at = strchr(at + 1, sep);
  cut_at(hold, at, sep, head, tail);
}

stringlist ustring::split_char(char sep, bool keep) const {
  stringlist out;
  const char* s = c_str();
  // A separator in first place is not a cut: "/a/b" gives "/a" and "/b", the separator opening the
  // second piece, or "/a/" and "b" with keep.
  const char* from = (s[0] == sep && sep != 0) ? s + 1 : s;
  const char* at = sep ? strchr(from, sep) : nullptr;
  if (!at) {
    out.push_back(*this);
    out.push_back(ustring());
    return out;
  }
  int64_t k = at - s;
  QK_ASSERT(k + (keep ? 1 : 0) <= 2147483647, "ustring");
  out.push_back(piece(s, keep ? k + 1 : k));
  out.push_back(ustring(keep ? at + 1 : at));
  return out;
}

stringlist ustring::split_any(const ustring& set) const {
  stringlist out;
  int32_t n = bytelength();
  if (n == 0) return out;
  const char* s = c_str();
  const char* seps = set.c_str();
  int32_t start = 0;
  for (int32_t i = 0; i < n; ++i) {
    // strchr would match a 0 byte with the terminator of seps, hence the first test. Neighbouring
    // separators leave an empty piece: "a,;b" cut at ",;" gives "a", "" and "b".
    if (s[i] != 0 && strchr(seps, s[i])) {
      out.push_back(piece(s + start, i - start));
      start = i + 1;
    }
  }
  // The last piece; a separator at the end leaves an empty one.
  out.push_back(piece(s + start, n - start));
  return out;
}

// Returns the token's length, which may be 0, or -1 with token untouched once cursor is null or on
// the terminator. After a final separator the cursor rests on the terminator, so "a,b," yields no
// empty third token. Quote marks stay in the token, and an unclosed one makes it run to the end.
int32_t ustring::next_token(const char*& cursor, char sep, ustring& token, bool quotes) {
  if (!cursor || *cursor == 0) return -1;
  bool in_double = false, in_single = false;
  const char* p = cursor;
  for (; *p; ++p) {
    if (quotes) {
      if (*p == '"' && !in_single)
        in_double = !in_double;
      else if (*p == '\'' && !in_double)
        in_single = !in_single;
    }
    if (*p == sep && !in_double && !in_single) break;
  }
  int64_t length = p - cursor;
  QK_ASSERT(length <= 2147483647, "ustring");
  token = piece(cursor, length);
  cursor = *p ? p + 1 : nullptr;
  return static_cast<int32_t>(length);
}

stringlist ustring::tokenize(char sep, bool collapse, bool quotes) const {
  stringlist out;
  if (isempty()) return out;
  ustring copy(*this);  // bodies never change, so the tokens are cut from a shared handle
  const char* cursor = copy.c_str();
  std::vector<ustring> items;
  items.reserve(1);
  int32_t n = bytelength();
  // The double backslash stays with the first name: \\srv\share gives \\srv and share. Starts of
  // \\? and \\. take the common path, which drops leading separators.
  if (n > 2 && sep == '\\' && cursor[0] == '\\' && cursor[1] == '\\' && cursor[2] != '?' && cursor[2] != '.') {
    cursor += 2;
    ustring token;
    next_token(cursor, '\\', token, quotes);
    items.push_back(ustring("\\\\") + token);
    if (cursor && cursor[0] == '\\' && cursor[1] == 0) cursor = nullptr;
  }
  while (cursor && *cursor == sep) ++cursor;
  ustring token;
  while (cursor && next_token(cursor, sep, token, quotes) >= 0) {
    // "a,,b" gives "a" and "b" with collapse, otherwise an empty token between them.
    if (collapse)
      while (cursor && *cursor == sep) ++cursor;
    items.push_back(token);
  }
  out = stringlist::from_vector(items);
  return out;
}

stringlist ustring::split(char sep, bool collapse) const { return tokenize(sep, collapse, false); }

stringlist ustring::split_quoted(char sep, bool collapse) const { return tokenize(sep, collapse, true); }
