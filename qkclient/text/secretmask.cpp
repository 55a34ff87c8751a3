#include "text/secretmask.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr char kMask[] = "****";

// ---- The key words ----

enum class match { suffix, words, anywhere };

struct key_word {
  const char* word;
  match how;
};

// The one table of words that make a key name a secret. Each counts where it covers whole words of
// the key ("db.password.enc", "api_key_file"); a suffix also at the end of the key's letters and
// digits run together ("sqlpassword", "X-Api-Key" reads "xapikey"); "pass" only as whole words, so
// that "bypass" and "compass" stay keys of plain values.
constexpr key_word kSecretWords[] = {
    {"password", match::suffix},  {"passwd", match::suffix},    {"passphrase", match::suffix},
    {"pwd", match::suffix},       {"secret", match::suffix},    {"token", match::suffix},
    {"apikey", match::suffix},    {"accesskey", match::suffix}, {"privatekey", match::suffix},
    {"secretkey", match::suffix}, {"cipherkey", match::suffix}, {"encryptionkey", match::suffix},
    {"sessionid", match::suffix}, {"pass", match::words},       {"ticket", match::anywhere},
};

// Texts that every line holding a secret key contains somewhere (in any case): a line without any
// of them is passed on untouched without further work.
constexpr const char* kStems[] = {"pass", "pwd", "secret", "token", "ticket", "key", "session"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool key_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::atomic<secret_flag_test> g_flag_test{nullptr};

// Whether the installed flag test takes name for a secret.
bool secret_flag(std::string_view name) {
  secret_flag_test test = g_flag_test.load(std::memory_order_acquire);
  return test && !name.empty() && test(name);
}

bool may_hold_secret(std::string_view text) {
  // With a flag test, any flag element or double-dash argument may name a secret flag.
  const bool flags_too = g_flag_test.load(std::memory_order_acquire) != nullptr;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = lower(text[i]);
    if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == 'P') return true;
    if (flags_too && text[i] == '-' && i + 1 < text.size() && text[i + 1] == '-') return true;
    if (flags_too && c == 'n' && text.substr(i, 5) == "name=") return true;
    if (c != 'p' && c != 's' && c != 't' && c != 'k') continue;
    for (const char* stem : kStems) {
      size_t n = strlen(stem);
      if (stem[0] != c || i + n > text.size()) continue;
      size_t k = 1;
      while (k < n && lower(text[i + k]) == stem[k]) ++k;
      if (k == n) return true;
    }
  }
  return false;
}

// ---- Finding values ----

using span = std::pair<size_t, size_t>;

class scanner {
 public:
  explicit scanner(std::string_view text) : t_(text), n_(text.size()) {}
  std::vector<span> run();

 private:
  bool separator_at(size_t i) const;
  bool key_before(size_t sep, size_t& begin, size_t& end, bool& quoted) const;
  bool value_after(size_t v, bool quoted_key, span& value, size_t& next) const;
  size_t quoted_end(size_t open) const;
  size_t field_end(size_t p, bool word_only) const;
  bool next_item_at(size_t p) const;
  bool element_at(size_t i, span& value, size_t& next) const;
  bool flag_at(size_t i, span& value, size_t& next) const;
  bool equals_word(size_t begin, size_t end, const char* word) const;

  std::string_view t_;
  size_t n_;
};

// "=" always; ":" unless it is part of "::".
bool scanner::separator_at(size_t i) const {
  if (t_[i] == '=') return true;
  if (t_[i] != ':') return false;
  return !(i + 1 < n_ && t_[i + 1] == ':') && !(i > 0 && t_[i - 1] == ':');
}

// The key in front of a separator: a run of key characters, or a quoted text, with blanks
// allowed between key and separator.
bool scanner::key_before(size_t sep, size_t& begin, size_t& end, bool& quoted) const {
  size_t e = sep;
  while (e > 0 && is_blank(t_[e - 1])) --e;
  if (e == 0) return false;
  quoted = is_quote(t_[e - 1]);
  if (quoted) {
    char q = t_[e - 1];
    size_t close = e - 1;
    size_t open = close;
    while (open > 0 && t_[open - 1] != q && t_[open - 1] != '\n') --open;
    if (open == 0 || t_[open - 1] != q) return false;
    begin = open;
    end = close;
    return end > begin;
  }
  size_t b = e;
  while (b > 0 && key_char(t_[b - 1])) --b;
  begin = b;
  end = e;
  return end > begin;
}

// The closing quote of the quoted text opened at open (a backslash escapes a quote), or the end.
size_t scanner::quoted_end(size_t open) const {
  char q = t_[open];
  for (size_t i = open + 1; i < n_; ++i) {
    if (t_[i] == '\\') {
      ++i;
      continue;
    }
    if (t_[i] == q) return i;
  }
  return n_;
}

// Another key, a flag or a bracket after blanks: the unquoted value before it has ended.
bool scanner::next_item_at(size_t p) const {
  char c = t_[p];
  if (is_quote(c) || c == '(' || c == '[' || c == '{' || c == '<') return true;
  if (c == '-') {
    size_t q = p;
    while (q < n_ && q < p + 2 && t_[q] == '-') ++q;
    return q < n_ && (is_lower(t_[q]) || is_upper(t_[q]));
  }
  size_t q = p;
  while (q < n_ && key_char(t_[q])) ++q;
  if (q == p) return false;
  while (q < n_ && is_blank(t_[q])) ++q;
  return q < n_ && separator_at(q);
}

// An unquoted value is its whole field: it runs over blanks (a value may hold them, "my secret
// pass") up to the blanks before the next item of the line, and ends at a line end. A value after a
// separator also ends at a ";" (connection strings), a quote or an angle bracket; a flag's value
// (word_only) only at blanks.
size_t scanner::field_end(size_t p, bool word_only) const {
  auto ends_field = [&](char c) {
    return c == '\n' || c == '\r' || (!word_only && (c == ';' || is_quote(c) || c == '<' || c == '>'));
  };
  size_t e = p;
  while (e < n_ && !ends_field(t_[e])) {
    if (is_blank(t_[e])) {
      size_t after = e;
      while (after < n_ && is_blank(t_[after])) ++after;
      if (after >= n_ || ends_field(t_[after]) || next_item_at(after)) break;
      e = after;
    }
    ++e;
  }
  return e;
}

// The value after a separator at v. A value right after the separator is the value even when it
// looks like a key; after blanks, another key means the value was empty.
bool scanner::value_after(size_t v, bool quoted_key, span& value, size_t& next) const {
  size_t p = v;
  while (p < n_ && is_blank(t_[p])) ++p;
  if (p >= n_) return false;
  if (is_quote(t_[p])) {
    size_t close = quoted_end(p);
    value = {p + 1, close};
    next = close < n_ ? close + 1 : n_;
    return close > p + 1;
  }
  size_t e;
  if (quoted_key) {  // JSON: a number or a word, up to the next member
    e = p;
    while (e < n_ && !is_space(t_[e]) && t_[e] != ',' && t_[e] != '}' && t_[e] != ']') ++e;
  } else {
    if (p > v && next_item_at(p)) return false;
    e = field_end(p, false);
  }
  value = {p, e};
  next = e;
  return e > p;
}

bool scanner::equals_word(size_t begin, size_t end, const char* word) const {
  size_t n = strlen(word);
  if (end - begin != n) return false;
  for (size_t k = 0; k < n; ++k)
    if (lower(t_[begin + k]) != word[k]) return false;
  return true;
}

// "<name ...>text<": the text of an element whose name is a secret key.
bool scanner::element_at(size_t i, span& value, size_t& next) const {
  size_t b = i + 1;
  size_t e = b;
  while (e < n_ && (key_char(t_[e]) || t_[e] == ':')) ++e;
  if (e == b || !is_secret_key(t_.substr(b, e - b))) return false;
  size_t gt = e;
  while (gt < n_ && t_[gt] != '>' && t_[gt] != '<' && t_[gt] != '\n') ++gt;
  if (gt >= n_ || t_[gt] != '>' || t_[gt - 1] == '/') return false;
  size_t end = gt + 1;
  while (end < n_ && t_[end] != '<') ++end;
  value = {gt + 1, end};
  next = end;
  return end > gt + 1;
}

// "--name value" or "-name value" with a secret name, and "-P value"; the flag starts a word.
bool scanner::flag_at(size_t i, span& value, size_t& next) const {
  if (i > 0 && !is_space(t_[i - 1]) && !is_quote(t_[i - 1]) && t_[i - 1] != '(') return false;
  size_t b = i;
  while (b < n_ && b < i + 2 && t_[b] == '-') ++b;
  if (b >= n_ || !(is_lower(t_[b]) || is_upper(t_[b]))) return false;
  size_t e = b;
  while (e < n_ && key_char(t_[e])) ++e;
  if (e >= n_ || !is_blank(t_[e])) return false;  // "--name=value" is a key=value
  bool dashes2 = b - i == 2;
  const std::string_view name = t_.substr(b, e - b);
  bool secret = dashes2 ? is_secret_key(name) || secret_flag(name)
                        : (e - b == 1 && t_[b] == 'P') || (e - b > 1 && is_secret_key(name));
  if (!secret) return false;
  size_t p = e;
  while (p < n_ && is_blank(t_[p])) ++p;
  if (p >= n_ || t_[p] == '-' || is_space(t_[p])) return false;
  if (is_quote(t_[p])) {
    size_t close = quoted_end(p);
    value = {p + 1, close};
    next = close < n_ ? close + 1 : n_;
    return close > p + 1;
  }
  size_t end = field_end(p, true);
  value = {p, end};
  next = end;
  return true;
}

std::vector<span> scanner::run() {
  std::vector<span> spans;
  // Within one element: a name="<secret key>" waits for its value="...", and a value="..." for a
  // name="..." after it (writers put the attributes in either order).
  bool secret_name = false;
  bool value_seen = false;
  span seen_value;
  size_t i = 0;
  while (i < n_) {
    char c = t_[i];
    span value;
    size_t next = i + 1;
    bool found = false;
    if (c == '\n' || c == '>') {
      secret_name = false;
      value_seen = false;
    } else if (separator_at(i)) {
      size_t kb, ke;
      bool quoted;
      if (key_before(i, kb, ke, quoted)) {
        std::string_view key = t_.substr(kb, ke - kb);
        if (c == '=' && equals_word(kb, ke, "name")) {
          span named;
          size_t after;
          if (value_after(i + 1, false, named, after) && named.first > i + 1 && is_quote(t_[named.first - 1])) {
            const std::string_view name = t_.substr(named.first, named.second - named.first);
            secret_name = is_secret_key(name) || secret_flag(name);
            if (secret_name && value_seen) {
              spans.push_back(seen_value);
              secret_name = value_seen = false;
            }
          }
        } else if (is_secret_key(key) || (secret_name && c == '=' && equals_word(kb, ke, "value")) ||
                   (c == '=' && key.starts_with("--") && secret_flag(key.substr(2)))) {
          secret_name = false;
          found = value_after(i + 1, quoted, value, next);
        } else if (c == '=' && equals_word(kb, ke, "value")) {
          size_t after;
          value_seen = value_after(i + 1, quoted, seen_value, after);
        }
      }
    } else if (c == '<') {
      found = element_at(i, value, next);
    } else if (c == '-') {
      found = flag_at(i, value, next);
    }
    if (found) {
      spans.push_back(value);
      i = next > i ? next : i + 1;
    } else {
      ++i;
    }
  }
  // A value met before its name went in late.
  std::sort(spans.begin(), spans.end());
  return spans;
}

}  // namespace

void set_secret_flag_test(secret_flag_test test) { g_flag_test.store(test, std::memory_order_release); }

bool is_secret_key(std::string_view key) {
  std::string compact;            // letters (lower case) and digits
  std::vector<bool> starts_word;  // per byte of compact: a word of the key starts there
  bool word_break = true;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (!is_alnum(c)) {
      word_break = true;
      continue;
    }
    // A word starts after a separator and at an upper-case letter after a lower-case one.
    starts_word.push_back(word_break || (is_upper(c) && i > 0 && is_lower(key[i - 1])));
    word_break = false;
    compact += lower(c);
  }
  // Whether the key word w covers whole words from byte at on (a word's trailing number aside).
  auto whole_words_at = [&](size_t at, const char* w) {
    size_t n = strlen(w);
    if (!starts_word[at] || compact.compare(at, n, w) != 0) return false;
    size_t e = at + n;
    while (e < compact.size() && !starts_word[e] && is_digit(compact[e])) ++e;
    return e == compact.size() || starts_word[e];
  };
  std::string run = compact;
  while (!run.empty() && is_digit(run.back())) run.pop_back();
  // A public key token (of an assembly's strong name) is a hash of a public key, no secret.
  if (ends_with(run, "publickeytoken")) return false;
  for (const key_word& w : kSecretWords) {
    if (w.how == match::anywhere) {
      if (compact.find(w.word) != std::string::npos) return true;
      continue;
    }
    if (w.how == match::suffix && ends_with(run, w.word)) return true;
    for (size_t at = compact.find(w.word); at != std::string::npos; at = compact.find(w.word, at + 1))
      if (whole_words_at(at, w.word)) return true;
  }
  return false;
}

std::vector<std::pair<size_t, size_t>> secret_spans(std::string_view text) {
  if (!may_hold_secret(text)) return {};
  return scanner(text).run();
}

std::string mask_piece(std::string_view text, const std::vector<std::pair<size_t, size_t>>& spans, size_t begin,
                       size_t end) {
  if (end > text.size()) end = text.size();
  std::string out;
  size_t at = begin;
  for (const auto& [b, e] : spans) {
    if (e <= at || b >= end) continue;
    size_t from = b > at ? b : at;
    out.append(text.substr(at, from - at));
    out.append(kMask);
    at = e < end ? e : end;
  }
  if (at < end) out.append(text.substr(at, end - at));
  return out;
}

void mask_secrets_of_line(const char*& text, size_t& length, std::string& storage) {
  std::vector<std::pair<size_t, size_t>> spans = secret_spans(std::string_view(text, length));
  if (spans.empty()) return;
  storage = mask_piece(std::string_view(text, length), spans, 0, length);
  text = storage.c_str();
  length = storage.size();
}

std::string mask_secrets(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans = secret_spans(text);
  if (spans.empty()) return std::string(text);
  return mask_piece(text, spans, 0, text.size());
}
