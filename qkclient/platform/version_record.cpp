/*
 * Turns version texts such as "7.1.100-2_B5_HF12_abc" into records and back, and compares them.
 * The four numbers are required; build number, hotfix and tag are optional but must keep that
 * order. Zero or an empty tag stands for an absent part: text leaves it out, and parse refuses a
 * written "B0" or "HF0". The tag sits in a fixed field of TAG_SIZE bytes that has no terminator
 * when full, so it has to be read and written through the two field32 helpers or with a bounded
 * compare.
 */
#include "platform/version_record.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Built from numbers, so they exist before any code runs; a test checks that they equal the
// records parsed from "7.0.0-0", "7.1.0-0", "7.0.100-0" and "7.1.100-0".
constinit const version_record version_7_0_0(7, 0, 0, 0);
constinit const version_record version_7_1_0(7, 1, 0, 0);
constinit const version_record version_7_0_100(7, 0, 100, 0);
constinit const version_record version_7_1_100(7, 1, 100, 0);

namespace {

// Every piece between separators, empty pieces included.
std::vector<std::string> split_all(const std::string& text, char sep) {
  // There is one piece more than there are separators, so the result is never empty: "7.0.0-0_"
  // gives "7.0.0-0" and "", and the empty piece later fails as a tag.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool is_decimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits only, not empty, at most max.
bool parse_decimal(const std::string& s, uint64_t max, uint64_t& out) {
  if (!is_decimal(s)) return false;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v is at most max before it is multiplied again. With the 32-bit
    // limit used here the 64-bit value cannot overflow, however long the text is.
    if (v > max) return false;
  }
  out = v;
  return true;
}

bool parse_u16(const std::string& s, uint16_t& out) {
  uint64_t v;
  if (!parse_decimal(s, 0xFFFF, v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// The text after the prefix when that rest is a decimal number.
bool strip_numeric_prefix(const std::string& part, size_t prefix_length, std::string& rest) {
  std::string tail = part.substr(prefix_length);
  if (!is_decimal(tail)) return false;
  rest = tail;
  return true;
}

// A tag is up to 32 letters and digits. Only ASCII ones count: every other character, whatever
// its class in some locale, is refused, which also keeps the tag printable on every peer.
bool valid_tag(const std::string& s) {
  if (s.empty() || s.size() > static_cast<size_t>(version_record::TAG_SIZE)) return false;
  for (unsigned char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

version_record::version_record(const ustring& text) { parse(text); }

bool version_record::parse(const ustring& text) {
  if (text.isempty()) return false;
  std::vector<std::string> parts = split_all(text.to_std(), '_');
  // The numbers plus at most three optional parts.
  if (parts.size() < 1 || parts.size() > 4) return false;

  std::vector<std::string> main = split_all(parts[0], '-');
  if (main.size() != 2) return false;
  std::vector<std::string> dotted = split_all(main[0], '.');
  if (dotted.size() != 3) return false;
  uint16_t ma, mi, re, bu;
  if (!parse_u16(dotted[0], ma) || !parse_u16(dotted[1], mi) || !parse_u16(dotted[2], re) || !parse_u16(main[1], bu))
    return false;

  uint16_t new_bnum = 0;
  uint32_t new_hotfix = 0;
  std::string new_tag;
  bool seen_build = false, seen_hotfix = false, seen_tag = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    std::string number;
    uint64_t v;
    // The prefix counts only when nothing but digits follows. "B5" is a build number, while "B5x"
    // falls through and is read as a tag.
    if (part.compare(0, 1, "B") == 0 && strip_numeric_prefix(part, 1, number)) {
      // A build number may only come first among the optional parts, so "_HF12_B5" is refused, and
      // so is a second build number.
      if (seen_build || seen_hotfix || seen_tag) return false;
      // Out of range is an error and not a tag: "B70000" makes the whole text fail.
      if (!parse_decimal(number, 0xFFFF, v) || v == 0) return false;
      new_bnum = static_cast<uint16_t>(v);
      seen_build = true;
    } else if (part.compare(0, 2, "HF") == 0 && strip_numeric_prefix(part, 2, number)) {
      if (seen_hotfix || seen_tag) return false;
      if (!parse_decimal(number, 0xFFFFFFFFu, v) || v == 0) return false;
      new_hotfix = static_cast<uint32_t>(v);
      seen_hotfix = true;
    } else {
      // Once a tag is seen, whatever follows is refused, so the tag is always the last part.
      if (seen_tag || !valid_tag(part)) return false;
      new_tag = part;
      seen_tag = true;
    }
  }

  // Fields are written only from here on, after every check has passed; a refused text leaves the
  // record as it was.
  major = ma;
  minor = mi;
  release = re;
  build = bu;
  bnum = new_bnum;
  hotfix = new_hotfix;
  copy_ustring_to_field32(ustring(new_tag), tag);
  return true;
}

ustring version_record::image() const {
  char buf[64];
  // Four numbers of at most five digits and three separators make 23 characters, well within the
  // buffer.
  snprintf(buf, sizeof buf, "%hu.%hu.%hu-%hu", major, minor, release, build);
  return ustring(buf);
}

ustring version_record::text() const {
  std::string out = image().to_std();
  char buf[32];
  if (bnum != 0) {
    snprintf(buf, sizeof buf, "_B%hu", bnum);
    out += buf;
  }
  if (hotfix != 0) {
    snprintf(buf, sizeof buf, "_HF%u", hotfix);
    out += buf;
  }
  if (tag[0] != 0) {
    out += "_";
    out += ustring_from_field32(tag).to_std();
  }
  return ustring(out);
}

bool version_record::equals(const version_record& other) const {
  // strncmp stops at the first zero byte or after TAG_SIZE bytes, so a full tag without a
  // terminator compares correctly.
  return major == other.major && minor == other.minor && release == other.release && build == other.build &&
         bnum == other.bnum && hotfix == other.hotfix && strncmp(tag, other.tag, TAG_SIZE) == 0;
}

bool version_record::is_older_than_7_1() const {
  const version_record& c = version_7_1_0;
  const uint16_t mine[5] = {major, minor, release, build, bnum};
  const uint16_t theirs[5] = {c.major, c.minor, c.release, c.build, c.bnum};
  // The first number that differs decides. 7.0.100-0 is older because its minor 0 is below 1,
  // whatever its release says; 7.1.0-0 itself is not older. Hotfix and tag play no part.
  for (int i = 0; i < 5; ++i)
    if (mine[i] != theirs[i]) return mine[i] < theirs[i];
  return false;
}

// A build of 0 is enough to refuse, so 7.1.0-0 is not writable while 7.1.0-1 is.
bool version_record::is_mcs_version_writable() const { return (major != 0 || minor != 0) && build != 0; }

ustring ustring_from_field32(const char* field) {
  size_t n = 0;
  while (n < static_cast<size_t>(version_record::TAG_SIZE) && field[n] != 0) ++n;
  return ustring(std::string(field, n));
}

void copy_ustring_to_field32(const ustring& text, char* field) {
  size_t n = static_cast<size_t>(text.bytelength());
  // Longer text is cut by bytes. Text of exactly TAG_SIZE bytes fills the field and leaves no
  // terminator.
  if (n > static_cast<size_t>(version_record::TAG_SIZE)) n = version_record::TAG_SIZE;
  // Clearing the whole field first ends a shorter text with a zero byte and leaves nothing of an
  // earlier, longer tag behind.
  memset(field, 0, version_record::TAG_SIZE);
  if (n) memcpy(field, text.c_str(), n);
}
