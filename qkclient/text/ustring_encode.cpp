// Base64, hex text, percent escapes, path-name escapes and text lines.
#include <cstring>
#include <string>

#include "base/debug.h"
#include "text/escapes.h"
#include "text/ustring.h"
#include "text/widechar.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int alphabet_index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes valid Base64 into out; the bytes exactly, 0 bytes and padding included in the count.
std::string decode_all(const ustring& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  int32_t n = text.bytelength();
  std::string out;
  out.reserve(static_cast<size_t>(n / 4 * 3));
  for (int32_t i = 0; i < n; i += 4) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int idx = p[i + k] == '=' ? 0 : alphabet_index(p[i + k]);
      v = (v << 6) | static_cast<uint32_t>(idx);
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  return out;
}

ustring from_bytes(const char* p, size_t n) {
  ustring s;
  if (n == 0 || n >= 2147483647) return s;
  char* d = s.getbuffer(static_cast<int32_t>(n));
  if (d) memcpy(d, p, n);
  return s;
}

}  // namespace

bool ustring::isbase64() const {
  int32_t n = bytelength();
  if (n % 4 != 0) return false;
  // Every byte of the counted length is checked, 0 bytes included: the decoder reads them all.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c_str());
  bool padded = false;
  for (int32_t i = 0; i < n; ++i) {
    if (p[i] == '=') {
      padded = true;
    } else if (alphabet_index(p[i]) < 0 || padded) {
      return false;
    }
  }
  return true;
}

ustring ustring::base64_encode() const {
  int32_t n = bytelength();
  if (n == 0) return ustring();
  int64_t outlen = 4 * ((static_cast<int64_t>(n) + 2) / 3);
  QK_ASSERT(outlen < 2147483647, "ustring");
  if (outlen >= 2147483647) return ustring();
  ustring out;
  char* d = out.getbuffer(static_cast<int32_t>(outlen));
  if (!d) return ustring();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c_str());
  for (int32_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    *d++ = kAlphabet[(v >> 18) & 63];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *d++ = i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

ustring ustring::base64_decode() const {
  if (!isbase64()) return ustring();
  std::string bytes = decode_all(*this);
  return from_bytes(bytes.data(), strnlen(bytes.data(), bytes.size()));
}

ustring ustring::base64_decode_bytes() const {
  if (!isbase64()) return ustring();
  std::string bytes = decode_all(*this);
  // Padding stands for bytes that are not there.
  int32_t n = bytelength();
  size_t pad = 0;
  if (n > 0 && c_str()[n - 1] == '=') ++pad;
  if (n > 1 && c_str()[n - 2] == '=') ++pad;
  if (n > 2 && c_str()[n - 3] == '=') ++pad;
  bytes.resize(bytes.size() > pad ? bytes.size() - pad : 0);
  return from_bytes(bytes.data(), bytes.size());
}

ustring ustring::to_hex() const {
  int32_t n = bytelength();
  if (n == 0) return ustring();
  QK_ASSERT(n < 1073741823, "ustring");
  if (n >= 1073741823) return ustring();
  ustring out;
  char* d = out.getbuffer(2 * n);
  if (!d) return ustring();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c_str());
  for (int32_t i = 0; i < n; ++i) {
    *d++ = "0123456789abcdef"[p[i] >> 4];
    *d++ = "0123456789abcdef"[p[i] & 15];
  }
  return out;
}

ustring ustring::escape_nonprintable() const {
  int32_t len = bytelength();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c_str());
  int32_t count = 0;
  for (int32_t i = 0; i < len; ++i)
    if (!isprint7(p[i])) ++count;
  if (count == 0) return *this;
  int64_t newlen = static_cast<int64_t>(len) + 2 * static_cast<int64_t>(count);
  QK_ASSERT(newlen < 2147483647, "ustring");
  if (newlen >= 2147483647) return ustring();
  ustring out;
  char* d = out.getbuffer(static_cast<int32_t>(newlen));
  if (!d) return ustring();
  int32_t i = 0, j = 0;
  for (; i < len; ++i) {
    if (isprint7(p[i])) {
      d[j++] = static_cast<char>(p[i]);
    } else {
      d[j++] = '%';
      d[j++] = "0123456789ABCDEF"[p[i] >> 4];
      d[j++] = "0123456789ABCDEF"[p[i] & 15];
    }
  }
  QK_ASSERT(i == len && j == newlen, "ustring");
  return out;
}

bool isprint7(int c) { return c >= 0 && c < 0x80 && bytechar::isprint(static_cast<unsigned char>(c)); }

// ---- path-name escapes

namespace {

// The escape tokens: each stands for the text after it, and each begins with the opener "((".
struct escape_token {
  const char* token;
  const char* text;
};
constexpr escape_token kTokens[] = {{"((slash))", "/"}, {"((backslash))", "\\"}, {"((open))", "(("}};

bool is_word(const ustring& name, const char* word) { return name.equals_nocase(word); }

// "((root))" and "((curr))" (any case): the real names "root" and "curr", which alone stand for
// "/" and "."; the word between the brackets, or empty.
ustring wrapped_word(const ustring& name) {
  const std::string s = name.to_std();
  if (s.size() != 8 || s.compare(0, 2, "((") != 0 || s.compare(6, 2, "))") != 0) return ustring();
  ustring word(s.substr(2, 4));
  return is_word(word, "root") || is_word(word, "curr") ? word : ustring();
}

// Replaces each token, read from the front without overlaps; any other "(" stays as it is.
ustring replace_tokens(const ustring& name) {
  const char* p = name.c_str();
  std::string out;
  while (*p) {
    bool replaced = false;
    if (p[0] == '(' && p[1] == '(') {
      for (const escape_token& t : kTokens) {
        size_t n = strlen(t.token);
        if (strncmp(p, t.token, n) == 0) {
          out += t.text;
          p += n;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += *p++;
  }
  return ustring(out);
}

bool same_bytes(const ustring& a, const ustring& b) {
  return a.bytelength() == b.bytelength() && memcmp(a.c_str(), b.c_str(), static_cast<size_t>(a.bytelength())) == 0;
}

}  // namespace

bool escape_path_name(const ustring& name, ustring& out) {
  if (name.equals_nocase("/")) {
    out = "root";
    return true;
  }
  if (name.equals_nocase(".")) {
    out = "curr";
    return true;
  }
  if (!name.has_path_separator()) {
    // A name that reads back as itself is stored as it is, as it always was.
    ustring back;
    if (!unescape_path_name(name, back) || same_bytes(back, name)) {
      out = name;
      return false;
    }
    // The real names "root" and "curr" in brackets.
    if (is_word(name, "root") || is_word(name, "curr")) {
      out = "((" + name.to_std() + "))";
      return true;
    }
  }
  // Every "((" of the name is escaped first, so the only openers left start the tokens.
  out = name.replace_all("((", "((open))")
            .replace_char_with_string('/', "((slash))")
            .replace_char_with_string('\\', "((backslash))");
  return true;
}

bool unescape_path_name(const ustring& name, ustring& out) {
  if (name.equals_nocase("root")) {
    out = "/";
    return true;
  }
  if (name.equals_nocase("curr")) {
    out = ".";
    return true;
  }
  if (!name.contains("((")) {
    out = name;
    return false;
  }
  ustring word = wrapped_word(name);
  out = word.isempty() ? replace_tokens(name) : word;
  return true;
}

bool unescape_path_element(const ustring& name, ustring& out) {
  ustring plain;
  unescape_path_name(name, plain);
  // A 0 byte would end the name early in every system call: refused like a separator.
  bool inner_zero = static_cast<int32_t>(strlen(plain.c_str())) != plain.bytelength();
  if (plain.isempty() || plain.is_dot_or_dotdot() || plain.has_path_separator() || inner_zero) {
    debug::error("The stored name '%s' does not name a single path element; it is not used.",
                 name.escape_nonprintable().c_str());
    out = ustring();
    return false;
  }
  out = plain;
  return true;
}

// ---- text lines

ustring read_text_line(FILE* stream, bool strip_comments) {
  char buf[2048];
  while (stream && fgets(buf, sizeof buf, stream)) {
    if (strip_comments) {
      char* hash = strchr(buf, '#');
      if (hash) *hash = 0;
    }
    size_t n = strlen(buf);
    while (n > 0 && (buf[n - 1] == ' ' || buf[n - 1] == '\t' || buf[n - 1] == '\r' || buf[n - 1] == '\n')) buf[--n] = 0;
    const char* p = buf;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return ustring(p);
  }
  return ustring();
}
