#include "base/assoc.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/debug.h"

namespace {

void append_utf8(std::string& out, uint32_t unit) {
  if (unit < 0x80) {
    out += static_cast<char>(unit);
  } else if (unit < 0x800) {
    out += static_cast<char>(0xc0 | (unit >> 6));
    out += static_cast<char>(0x80 | (unit & 0x3f));
  } else {
    // One UTF-16 unit, a lone surrogate included, takes three bytes.
    out += static_cast<char>(0xe0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (unit & 0x3f));
  }
}

// One entity from "&" to ";" inclusive.
void append_entity(std::string& out, const std::string& entity) {
  static const struct {
    const char* name;
    char ch;
  } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  for (const auto& n : kNamed) {
    if (entity == n.name) {
      out += n.ch;
      return;
    }
  }
  if (entity.size() > 3 && entity[1] == '#') {
    bool hex = entity[2] == 'x' || entity[2] == 'X';
    std::string digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (!digits.empty() && digits.size() <= 8 && digits.find_first_not_of(allowed) == std::string::npos) {
      unsigned long v = strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
      if (v <= 0xffff) {
        append_utf8(out, static_cast<uint32_t>(v));
        return;
      }
    }
    debug::error("xml_message::convert_fromentity('%s') invalid numeric entity", entity.c_str());
  }
  out += '?';
}

}  // namespace

void assoc::set(const ustring& key, const ustring& value) { table::set(key, value); }

bool assoc::lookup(const ustring& key, ustring& out) const { return table::lookup(key, out); }

ustring assoc::get(const ustring& key) const { return table::get(key); }

void assoc::set_bool(const ustring& key, bool value) { set(key, ustring(value ? "true" : "false")); }

ustring assoc::unescape(const ustring& text) {
  const char* p = text.c_str();
  const size_t n = static_cast<size_t>(text.bytelength());
  if (!memchr(p, '&', n)) return text;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != '&') {
      out += p[i];
      continue;
    }
    const void* semi = memchr(p + i, ';', n - i);
    if (!semi) {
      out += '&';
      continue;
    }
    size_t j = static_cast<size_t>(static_cast<const char*>(semi) - p);
    append_entity(out, std::string(p + i, j - i + 1));
    i = j;
  }
  return ustring(out);
}

ustring assoc::get_unescaped(const ustring& key) const { return unescape(get(key)); }

bool assoc::get_bool(const ustring& key, bool fallback) const {
  ustring v = get_unescaped(key);
  if (v.isempty()) return fallback;
  static const char* const kYes[] = {"yes", "true", "1"};
  static const char* const kNo[] = {"no", "false", "0"};
  for (const char* word : fallback ? kNo : kYes)
    if (v.equals_nocase(ustring(word))) return !fallback;
  return fallback;
}
