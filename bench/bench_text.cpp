// The text paths every layer runs on: format_string against the C library's snprintf, and the
// built-in UTF-8 <-> UTF-16 converter against iconv, for short texts (names, log fields) and long
// ones (4 KiB). The converters are timed with the result string they produce, as callers use them.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <string>
#include <vector>

#include "text/codepage.h"
#include "text/format.h"
#include "text/ustring.h"
#include "text/uwstring.h"

namespace {

// Times formatting and UTF-8/UTF-16 conversion, each built-in routine next to its library rival on
// the same text. The conversion cases are thin wrappers that hand a short or a long text to one of
// four shared bodies. The bodies that build a uwstring first install the version probe below, and
// those converting to UTF-8 prepare their UTF-16 input before the timed loop. Throughput in the
// UTF-8 direction counts the bytes of the UTF-8 text, not of the UTF-16 input, so both converters
// are rated alike.
int vista() { return 25; }

const std::string& long_text() {
  static const std::string text = [] {
    std::string t;
    // Whole phrases of 50 bytes are added, so no UTF-8 sequence is cut: 82 of them give 4100
    // bytes. The literal is split after \xBC because the b and e of "ber" would otherwise be read
    // as more hex digits.
    while (t.size() < 4096)
      t += "Datenbank-Sicherung \xC3\xBC"
           "ber Nacht: r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC 42; ";
    return t;
  }();
  return text;
}
const char* short_text() { return "C:\\Daten\\R\xC3\xA9sum\xC3\xA9.txt"; }

void BM_format_string_short(benchmark::State& state) {
  for (auto _ : state) {
    ustring s = format_string("db=%s id=%d size=%I64u", "master", 17, uint64_t{123456789});
    benchmark::DoNotOptimize(s);
  }
}
void BM_snprintf_short(benchmark::State& state) {
  for (auto _ : state) {
    char buf[256];
    int n = snprintf(buf, sizeof buf, "db=%s id=%d size=%llu", "master", 17, 123456789ull);
    // The copy into a std::string makes this side also end with a string that owns its text.
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
void BM_format_string_long(benchmark::State& state) {
  const char* text = long_text().c_str();
  for (auto _ : state) {
    ustring s = format_string("text=%s n=%d", text, 5);
    benchmark::DoNotOptimize(s);
  }
}
void BM_snprintf_long(benchmark::State& state) {
  const char* text = long_text().c_str();
  for (auto _ : state) {
    // Has to hold the whole result, here 4100 + 9 bytes and the terminator. snprintf returns the
    // untruncated length, and the string below is built from that many bytes of buf.
    char buf[8192];
    int n = snprintf(buf, sizeof buf, "text=%s n=%d", text, 5);
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}

void to_utf16_builtin(benchmark::State& state, const ustring& text) {
  set_os_version_probe(vista);
  for (auto _ : state) {
    uwstring w(text);
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.bytelength());
}
void to_utf16_iconv(benchmark::State& state, const std::string& text) {
  // Naming the byte order keeps iconv from putting a byte order mark in front of the output.
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  for (auto _ : state) {
    // One unit per UTF-8 byte is enough, since even a 4-byte sequence becomes only 2 units.
    // Allocating and zero-filling the string is part of the time measured.
    std::u16string out(text.size() + 1, u'\0');
    char* src = const_cast<char*>(text.data());
    size_t left = text.size();
    char* dst = reinterpret_cast<char*>(out.data());
    size_t room = out.size() * 2;
    iconv(cd, &src, &left, &dst, &room);
    // room is what iconv left over, in bytes. The short text has 21 bytes, so 22 units (44 bytes)
    // are offered, 38 bytes are written and 6 remain: 22 - 3 = 19 units.
    out.resize(out.size() - room / 2);
    benchmark::DoNotOptimize(out);
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
void to_utf8_builtin(benchmark::State& state, const std::string& text) {
  set_os_version_probe(vista);
  // The braces matter: with parentheses this line would declare a function.
  uwstring w{ustring(text)};
  for (auto _ : state) {
    // 65001 is the Windows code page number of UTF-8.
    ustring s(65001, w.c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
void to_utf8_iconv(benchmark::State& state, const std::string& text) {
  set_os_version_probe(vista);
  uwstring w{ustring(text)};
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  for (auto _ : state) {
    // A unit needs at most 3 bytes, and a surrogate pair takes 4 for its 2 units, so the output
    // fits. The short text's 19 units get 57 bytes and are cut back to 21.
    std::string out(static_cast<size_t>(w.length()) * 3, '\0');
    char* src = const_cast<char*>(reinterpret_cast<const char*>(w.c_str()));
    size_t left = static_cast<size_t>(w.length()) * 2;
    char* dst = out.data();
    size_t room = out.size();
    iconv(cd, &src, &left, &dst, &room);
    out.resize(out.size() - room);
    benchmark::DoNotOptimize(out);
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_utf8_to_utf16_builtin_short(benchmark::State& s) { to_utf16_builtin(s, short_text()); }
void BM_utf8_to_utf16_iconv_short(benchmark::State& s) { to_utf16_iconv(s, short_text()); }
void BM_utf8_to_utf16_builtin_long(benchmark::State& s) { to_utf16_builtin(s, ustring(long_text())); }
void BM_utf8_to_utf16_iconv_long(benchmark::State& s) { to_utf16_iconv(s, long_text()); }
void BM_utf16_to_utf8_builtin_short(benchmark::State& s) { to_utf8_builtin(s, short_text()); }
void BM_utf16_to_utf8_iconv_short(benchmark::State& s) { to_utf8_iconv(s, short_text()); }
void BM_utf16_to_utf8_builtin_long(benchmark::State& s) { to_utf8_builtin(s, long_text()); }
void BM_utf16_to_utf8_iconv_long(benchmark::State& s) { to_utf8_iconv(s, long_text()); }

}  // namespace

BENCHMARK(BM_format_string_short);
BENCHMARK(BM_snprintf_short);
BENCHMARK(BM_format_string_long);
BENCHMARK(BM_snprintf_long);
BENCHMARK(BM_utf8_to_utf16_builtin_short);
BENCHMARK(BM_utf8_to_utf16_iconv_short);
BENCHMARK(BM_utf8_to_utf16_builtin_long);
BENCHMARK(BM_utf8_to_utf16_iconv_long);
BENCHMARK(BM_utf16_to_utf8_builtin_short);
BENCHMARK(BM_utf16_to_utf8_iconv_short);
BENCHMARK(BM_utf16_to_utf8_builtin_long);
BENCHMARK(BM_utf16_to_utf8_iconv_long);

BENCHMARK_MAIN();
