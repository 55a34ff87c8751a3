/*
 * Converts text between narrow code pages and UTF-16 and decides which converter serves a page.
 * Both directions check their arguments, build the whole result in a string, through the strict
 * UTF-8 routines for 65001 or one iconv pass for other known pages, and hand it to deliver, which
 * applies the counting rules and the buffer limit. The configured pages and the version probe are
 * plain globals read without a lock, so they have to be set before converting threads start.
 */
#include "text/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/debug.h"
#include "base/xflag.h"
#include "text/utfhelp.h"

int32_t fs_paths_codepage = CP_UTF8_PAGE;
int32_t names_codepage = CP_UTF8_PAGE;

namespace {

// Null means no version record yet; UseVelmoraConverter then answers false unless a flag word
// decides first.
int (*version_probe)() = nullptr;

struct page_name {
  int32_t page;
  const char* name;
};

// Windows code-page numbers the program may meet, with the iconv name of the same encoding. The
// identifiers 0 to 3 (ANSI, OEM, Macintosh, thread ANSI) stand for the pages of a Western system.
constexpr page_name kPages[] = {
    {0, "CP1252"},         {1, "CP437"},           {2, "MACINTOSH"},       {3, "CP1252"},
    {437, "CP437"},        {737, "CP737"},         {775, "CP775"},         {850, "CP850"},
    {852, "CP852"},        {855, "CP855"},         {857, "CP857"},         {860, "CP860"},
    {861, "CP861"},        {862, "CP862"},         {863, "CP863"},         {865, "CP865"},
    {866, "CP866"},        {869, "CP869"},         {874, "CP874"},         {932, "CP932"},
    {936, "CP936"},        {949, "CP949"},         {950, "BIG5"},          {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},    {1250, "CP1250"},       {1251, "CP1251"},       {1252, "CP1252"},
    {1253, "CP1253"},      {1254, "CP1254"},       {1255, "CP1255"},       {1256, "CP1256"},
    {1257, "CP1257"},      {1258, "CP1258"},       {10000, "MACINTOSH"},   {12000, "UTF-32LE"},
    {20127, "ASCII"},      {20866, "KOI8-R"},      {20932, "EUC-JP"},      {21866, "KOI8-U"},
    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {50220, "ISO-2022-JP"},
    {51932, "EUC-JP"},     {51936, "GB2312"},      {51949, "EUC-KR"},      {54936, "GB18030"},
    {65000, "UTF-7"},      {65001, "UTF-8"},
};

// Units a Windows page leaves undefined that the system's converter still carries: each becomes
// the C1 control of the same value and back, where iconv refuses it.
struct page_holes {
  const char* name;
  const char* units;
};
// The table is keyed by iconv name, so pages 0, 3 and 1252, which share "CP1252", share these
// units.
constexpr page_holes kHoles[] = {{"CP1252", "\x81\x8D\x8F\x90\x9D"}};

// A page without holes gets an empty string and not null, because iconv_all passes the result
// straight to strchr.
const char* holes_of(const char* iconv_name) {
  for (const page_holes& h : kHoles)
    if (strcmp(h.name, iconv_name) == 0) return h.units;
  return "";
}

// Strict UTF-8 decoding as the system does it: overlong forms, surrogates and values above
// 0x10FFFF are refused, and each maximal ill-formed part becomes one U+FFFD.
std::u16string decode_utf8_strict(const char* text) {
  std::u16string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    unsigned char b = *p;
    if (b < 0x80) {
      out.push_back(b);
      ++p;
      continue;
    }
    // The lead byte fixes the length. Zero covers stray continuation bytes, C0 and C1, which could
    // only start overlong forms, and F5 and above, which would pass 0x10FFFF.
    int n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0) {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    uint32_t v = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    int i = 1;
    // The terminating 0 byte lies below every lower bound, so a sequence cut off by the end of the
    // text stops here and p never passes the terminator.
    for (; i < n; ++i) {
      unsigned char c = p[i];
      unsigned char lo = 0x80, hi = 0xBF;
      // Only the second byte has a narrower range: after E0 and F0 the low part would be overlong,
      // after ED the high part would be a surrogate, and after F4 it would exceed 0x10FFFF.
      if (i == 1) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) break;
      v = (v << 6) | (c & 0x3F);
    }
    // Only the i bytes that fitted are skipped, and the byte that broke the sequence is read again
    // as a new start: E2 82 41 gives U+FFFD and then 'A'.
    if (i < n) {
      out.push_back(0xFFFD);
      p += i;
      continue;
    }
    p += n;
    // Values beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600 after the subtraction,
    // which gives D83D and DE00.
    if (v >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 | ((v - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | ((v - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(v));
    }
  }
  return out;
}

// UTF-16 to UTF-8 as the system does it: unpaired surrogates become U+FFFD.
std::string encode_utf8_strict(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; *p; ++p) {
    uint32_t v = *p;
    // Reading p[1] stays within the text because *p is not the terminator; at the last unit p[1]
    // is 0 and fails the range test.
    if (v >= 0xD800 && v <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      v = (((v & 0x3FF) << 10) | (p[1] & 0x3FF)) + 0x10000;
      ++p;
    } else if (v >= 0xD800 && v <= 0xDFFF) {
      v = 0xFFFD;
    }
    unsigned char bytes[4];
    int n = utfhelp::encode_utf8(v, nullptr, bytes);
    out.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(n));
  }
  return out;
}

// One iconv pass over the whole input; an undecodable unit is carried over when it is one of the
// page's holes, else replaced, and skipped.
template <class In, class Out>
bool iconv_all(const char* to, const char* from, const In* in, size_t in_units, Out bad, const char* holes,
               std::basic_string<Out>& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
  size_t left = in_units * sizeof(In);
  std::vector<char> chunk(4096);
  while (left > 0) {
    char* dst = chunk.data();
    size_t room = chunk.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    // Output is kept before the error is looked at, since iconv may have converted a good part
    // before it stopped.
    out.append(reinterpret_cast<Out*>(chunk.data()), (chunk.size() - room) / sizeof(Out));
    if (r == static_cast<size_t>(-1)) {
      // The chunk was merely full. src and left have already moved on, so the next round continues
      // with an empty chunk.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a cut sequence at the end): one unit, then on.
      size_t step = left < sizeof(In) ? left : sizeof(In);
      In unit{};
      memcpy(&unit, src, step);
      // The unsigned step keeps a byte such as 0x81 from being sign-extended to 0xFFFFFF81, which
      // would never match a hole.
      auto value = static_cast<uint32_t>(static_cast<std::make_unsigned_t<In>>(unit));
      // Both limits are needed by strchr: it finds the terminator when asked for 0, and it narrows
      // its argument to a char, so 0x181 would pass for 0x81.
      bool hole = value != 0 && value < 0x100 && strchr(holes, static_cast<int>(value));
      out.push_back(hole ? static_cast<Out>(value) : bad);
      src += step;
      left -= step;
      // Puts the descriptor back in its initial state before conversion resumes after the skipped
      // unit.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return true;
}

// Applies the counting rules to a finished result. For "abc" need is 4: a buffer of 4 receives the
// text and its terminator and 4 is returned, while a buffer of 3 is filled with "abc", has no
// terminator, and the call returns 0 with ENOBUFS.
template <class T>
int64_t deliver(const std::basic_string<T>& text, T* out, int64_t outsize) {
  int64_t need = static_cast<int64_t>(text.size()) + 1;
  if (!out) return need;
  int64_t n = need <= outsize ? need - 1 : outsize;
  if (n > 0) memcpy(out, text.data(), static_cast<size_t>(n) * sizeof(T));
  if (need > outsize) {
    errno = ENOBUFS;
    return 0;
  }
  out[need - 1] = 0;
  return need;
}

}  // namespace

int32_t resolve_codepage(int32_t codepage) {
  if (codepage >= 0) return codepage;
  if (codepage == -1) return fs_paths_codepage;
  if (codepage == -2) return names_codepage;
  return CP_UTF8_PAGE;
}

void set_os_version_probe(int (*probe)()) { version_probe = probe; }

bool UseVelmoraConverter(int32_t codepage) {
  // Negative identifiers are not resolved here, so -1 answers false even when it is configured as
  // 65001; pass the result of resolve_codepage.
  if (codepage != CP_UTF8_PAGE) return false;
  bool on = xflag_bit(22, 0x2000000), off = xflag_bit(29, 0x40000);
  if (on && off) {
    debug::printf("UseVelmoraConverter() - conflicting flags. Using 'Enabled'");
    return true;
  }
  if (on) return true;
  if (off) return false;
  if (!version_probe) return false;
  return version_probe() >= 16;
}

const char* codepage_iconv_name(int32_t page) {
  for (const page_name& p : kPages)
    if (p.page == page) return p.name;
  return nullptr;
}

int64_t system_to_utf16(int32_t page, const char* text, char16_t* out, int64_t outsize) {
  if (!text || (out && outsize <= 0)) {
    errno = EINVAL;
    return 0;
  }
  std::u16string wide;
  if (page == CP_UTF8_PAGE) {
    wide = decode_utf8_strict(text);
  } else {
    const char* name = codepage_iconv_name(page);
    // The null test has to come first, as holes_of compares the name with strcmp. An iconv_open
    // failure is reported as EINVAL just like an unknown page.
    if (!name || !iconv_all<char, char16_t>("UTF-16LE", name, text, strlen(text), u'\xFFFD', holes_of(name), wide)) {
      errno = EINVAL;
      return 0;
    }
  }
  return deliver(wide, out, outsize);
}

// Mirrors system_to_utf16 with '?' as the replacement, but only for iconv pages; for 65001 an
// unpaired surrogate is written as the UTF-8 form of U+FFFD.
int64_t system_from_utf16(int32_t page, const char16_t* text, char* out, int64_t outsize) {
  if (!text || (out && outsize <= 0)) {
    errno = EINVAL;
    return 0;
  }
  std::string narrow;
  if (page == CP_UTF8_PAGE) {
    narrow = encode_utf8_strict(text);
  } else {
    const char* name = codepage_iconv_name(page);
    size_t units = 0;
    while (text[units]) ++units;
    if (!name || !iconv_all<char16_t, char>(name, "UTF-16LE", text, units, '?', holes_of(name), narrow)) {
      errno = EINVAL;
      return 0;
    }
  }
  return deliver(narrow, out, outsize);
}
