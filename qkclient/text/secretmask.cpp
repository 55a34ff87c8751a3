#include "text/secretmask.h"

#include <cctype>
#include <cstring>

namespace {

constexpr char kMask[] = "****";

bool key_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool value_end(char c) {
  return isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

bool is_secret_key(std::string_view key) {
  std::string k;
  for (char c : key) k += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ends_with(k, "password") || ends_with(k, "passwd") || ends_with(k, "pwd") ||
         k.find("ticket") != std::string::npos;
}

std::string mask_secrets(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this index is in out
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq < done) continue;
    size_t key_end = eq;
    while (key_end > done && (text[key_end - 1] == ' ' || text[key_end - 1] == '\t')) --key_end;
    size_t key_start = key_end;
    while (key_start > done && key_char(text[key_start - 1])) --key_start;
    if (key_start == key_end || !is_secret_key(text.substr(key_start, key_end - key_start))) continue;
    // Blanks after "=" belong to the value's quoting only ("password = \"x\"").
    size_t v = eq + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    if (v < text.size() && text[v] != '"' && text[v] != '\'') v = eq + 1;
    size_t end;
    if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
      ++v;  // the quotes stay
      end = text.find(text[v - 1], v);
      if (end == std::string_view::npos) end = text.size();
    } else {
      end = v;
      while (end < text.size() && !value_end(text[end])) ++end;
    }
    if (end == v) continue;
    out.append(text.substr(done, v - done));
    out.append(kMask);
    done = end;
    eq = end - 1;  // the next search starts at the end of the value
  }
  out.append(text.substr(done));
  return out;
}
