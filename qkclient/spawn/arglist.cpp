/*
 * Builds a child's command line as a list of finished arguments, each already quoted if it needs
 * to be, and joins them with blanks on demand. Beside each argument stands the byte offset of its
 * secret part, or -1, which drives masking and take_secrets. windows_quote and
 * command_line_to_argv are counterparts: what the first writes, the second reads back as one word,
 * and argv and take_secrets rely on that.
 */
#include "spawn/arglist.h"

#include <string>

#include "base/debug.h"
#include "text/format.h"

arglist::arglist(const stringlist& list) { add_list(list); }

void arglist::clear() {
  args_.clear();
  secret_offsets_.clear();
  has_name_ = false;
  has_secret_ = false;
}

// Adds to both lists at once, because an argument and its offset are found by the same index.
// insert_list and exename, which put arguments elsewhere, must insert into both as well.
void arglist::append(const ustring& text, int32_t secret_offset) {
  args_.push_back(text);
  secret_offsets_.push_back(secret_offset);
  if (secret_offset >= 0) has_secret_ = true;
}

// For the name ap the offset is 2 + 3 = 5, the length of --ap= in bytes. It is counted in bytes
// because arg_image cuts the text there by bytes.
bool arglist::add(const ustring& name, const ustring& value, bool secret) {
  if (value.isempty()) return false;
  // The secret begins at the opening quote: after "--", the name and "=".
  append(ustring("--") + name + "=" + windows_quote(value), secret ? name.bytelength() + 3 : -1);
  return true;
}

bool arglist::add_int(const ustring& name, int32_t n) {
  append(format_string_std("--%s=\"%d\"", name.c_str(), n), -1);
  return true;
}

bool arglist::add_flag(const ustring& name) {
  append(ustring("--") + name, -1);
  return true;
}

bool arglist::add_value(const ustring& value, bool quote) {
  if (value.isempty()) return false;
  append(quote ? windows_quote(value) : value, -1);
  return true;
}

bool arglist::add_text(const ustring& text) {
  if (text.isempty()) return false;
  append(text, -1);
  return true;
}

void arglist::add_list(const stringlist& list) {
  for (const ustring& s : list) append(s, -1);
}

// Position 1 is used whenever the list has an element, whether or not exename set it. Adding n to
// the position keeps the strings in their given order.
int32_t arglist::insert_list(const stringlist& list) {
  int32_t at = args_.size() > 0 ? 1 : 0;
  int32_t n = 0;
  for (const ustring& s : list) {
    args_.insert(at + n, s);
    secret_offsets_.insert(secret_offsets_.begin() + at + n, -1);
    ++n;
  }
  return n;
}

bool arglist::exename(const ustring& name) {
  bool ok = true;
  if (has_name_) {
    if (args_[0] == name) return true;
    debug::printf("arglist::exename multiple non-matching exenames %s vs %s", args_[0].c_str(), name.c_str());
    ok = false;
  }
  // Inserted, not appended, so the name may be set after options were added; they and their
  // offsets all move up by one.
  args_.insert(0, name);
  secret_offsets_.insert(secret_offsets_.begin(), -1);
  has_name_ = true;
  return ok;
}

// The bounds are tested before the offset is read, so an index outside the list gives false.
bool arglist::is_secret(int32_t index) const {
  return index >= 0 && index < size() && secret_offsets_[static_cast<size_t>(index)] >= 0;
}

// Splits the list in two passes' worth of results: arguments without a secret go to kept, the
// others are unquoted into words. The program name has offset -1 and therefore stays in front, so
// has_name_ remains right.
stringlist arglist::take_secrets() {
  stringlist secrets;
  if (!has_secret_) return secrets;
  stringlist kept;
  std::vector<int32_t> kept_offsets;
  for (int32_t i = 0; i < size(); ++i) {
    if (!is_secret(i)) {
      kept.push_back(args_[static_cast<uint64_t>(i)]);
      kept_offsets.push_back(-1);
      continue;
    }
    // One argument read as the child reads it; a leading word stands in for the program name,
    // which is read by other rules.
    stringlist words = command_line_to_argv(ustring("x ") + args_[static_cast<uint64_t>(i)]);
    // Starts at 1 to skip the x put in front. The argument --ap="p w" gives the one word --ap=p w.
    for (int32_t w = 1; w < words.size(); ++w) secrets.push_back(words[static_cast<uint64_t>(w)]);
  }
  args_ = std::move(kept);
  secret_offsets_ = std::move(kept_offsets);
  has_secret_ = false;
  return secrets;
}

ustring arglist::arg_image(int32_t index, bool masked) const {
  if (index < 0 || index >= args_.size()) return ustring();
  const ustring& arg = args_[static_cast<uint64_t>(index)];
  int32_t offset = secret_offsets_[static_cast<size_t>(index)];
  if (!masked || offset < 0) return arg;
  // Keeps the part before the secret, such as --ap=, and puts the mask in quotes after it. The
  // mask has a fixed length, so it does not show how long the value is.
  ustring kept = arg.truncate_utf8(static_cast<uint64_t>(offset));
  if (!kept.isempty() && kept[0] == '-') return kept + "\"" + MASK + "\"";
  ustring out = kept + MASK;
  if (!kept.isempty() && (kept[0] == '"' || kept[0] == '\'')) out = out + kept[0];
  return out;
}

ustring arglist::image(bool masked) const {
  if (!masked || !has_secret_) return args_.join(' ');
  std::string out;
  for (int32_t i = 0; i < args_.size(); ++i) {
    ustring piece = arg_image(i, true);
    if (!out.empty()) out += ' ';
    out.append(piece.c_str(), static_cast<size_t>(piece.bytelength()));
  }
  return ustring(out);
}

// Built from the unmasked line, so the words contain the secrets in clear and are not for display.
stringlist arglist::argv() const { return command_line_to_argv(image(false)); }

// Backslashes are counted first and written once the next character is known, since only a
// following quote changes their meaning. For a\"b the run is 1 before a quote, so 2 * 1 + 1 = 3
// backslashes are written and then the quote.
ustring windows_quote(const ustring& value) {
  std::string out = "\"";
  const char* p = value.c_str();
  const int32_t n = value.bytelength();
  for (int32_t i = 0; i < n;) {
    int32_t slashes = 0;
    while (i < n && p[i] == '\\') ++slashes, ++i;
    if (i == n) {
      // Before the closing quote: doubled, so that the quote still closes.
      out.append(static_cast<size_t>(slashes) * 2, '\\');
    } else if (p[i] == '"') {
      out.append(static_cast<size_t>(slashes) * 2 + 1, '\\');
      out += '"';
      ++i;
    } else {
      out.append(static_cast<size_t>(slashes), '\\');
      out += p[i++];
    }
  }
  out += '"';
  return ustring(out);
}

stringlist command_line_to_argv(const ustring& line) {
  stringlist words;
  const char* p = line.c_str();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };

  // The program: quotes only switch quoting on and off, backslashes are taken as they stand.
  while (blank(*p)) ++p;
  if (!*p) return words;
  {
    // The word is stored even when it is empty, as for a line that starts with an empty pair of
    // quotes.
    std::string word;
    bool quoted = false;
    for (; *p && (quoted || !blank(*p)); ++p) {
      if (*p == '"')
        quoted = !quoted;
      else
        word += *p;
    }
    words.push_back(ustring(word));
  }

  for (;;) {
    while (blank(*p)) ++p;
    if (!*p) break;
    std::string word;
    bool quoted = false;
    while (*p && (quoted || !blank(*p))) {
      if (*p == '\\') {
        size_t slashes = 0;
        while (*p == '\\') ++slashes, ++p;
        if (*p == '"') {
          word.append(slashes / 2, '\\');
          // With an odd count the quote is literal and is consumed here. With an even count it is
          // left in place, and the next turn of the loop treats it as one that opens or closes
          // quoting.
          if (slashes % 2) {
            word += '"';
            ++p;
          }
        } else {
          word.append(slashes, '\\');
        }
      } else if (*p == '"') {
        // Quoting stays on after a doubled quote, so "a""b" is read as the single word a"b.
        if (quoted && p[1] == '"') {
          word += '"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        word += *p++;
      }
    }
    words.push_back(ustring(word));
  }
  return words;
}

bool xmlarglist::add(const ustring& name, const ustring& value) {
  // A null owner is answered like an empty value, with false.
  if (value.isempty() || !owner_) return false;
  xml_messagep flag(new xml_message(ustring("flag")));
  flag->set("name", name);
  flag->set("value", value);
  owner_->add_child(flag);
  return true;
}
