// Narrow text from UTF-16 through a code page, and the UTF-16 form of a ustring.
#include <cerrno>
#include <cstring>

#include "base/debug.h"
#include "text/codepage.h"
#include "text/ustring.h"
#include "text/utfhelp.h"
#include "text/uwstring.h"

ustring::ustring(int codepage, const char16_t* w, int n) {
  if (!w) return;
  int32_t page = resolve_codepage(codepage);
  bool builtin = UseVelmoraConverter(page);
  int64_t cb;
  if (n >= 0)
    cb = static_cast<int64_t>(n) + 1;
  else if (builtin)
    cb = utfhelp::utf8_length_of_utf16(w) + 1;
  else
    cb = system_from_utf16(page, w, nullptr, 0);
  if (cb <= 1) return;
  QK_ASSERT(cb <= 2147483647, "ustring");
  if (cb > 2147483647) return;
  // The body is zero-filled, so bytes past the converted text of a caller-given length are 0.
  char* d = getbuffer(static_cast<int32_t>(cb - 1));
  if (!d || bytelength() != cb - 1) return;
  memset(d, 0, static_cast<size_t>(cb - 1));
  if (builtin) {
    int64_t r = utfhelp::utf16_to_utf8(w, d, cb - 1);
    if (r > 0 && r < cb - 1) d[r] = 0;
    d[cb - 1] = 0;
    if (r <= 0 || r > cb - 1) debug::error("Failure to construct encoded (%d) ustring.", page);
    return;
  }
  if (system_from_utf16(page, w, d, cb) == 0) {
    int err = errno;
    d[cb - 1] = 0;
    debug::error("Failure to construct encoded (%d) ustring - %s.", page, strerror(err));
  }
}

uwstring ustring::wide() const { return uwstring(CP_UTF8_PAGE, *this); }
