/*
 * Escapes attribute values for XML and renders elements with their children as text. A value is
 * escaped once, on its way through set() into attrs_, and write() copies the stored form
 * unchanged, so whatever goes in through set_escaped() must be escaped already. The position of an
 * attribute in attrs_ is its age, which table_order() uses to work out the written order; children
 * are written in the order they were added.
 */
#include "diag/log_element.h"

#include <algorithm>
#include <cstdio>

#include "base/tablekeys.h"
#include "base/xflag.h"
#include "text/utfhelp.h"

namespace {

// Padding matters only below 0x10: a tab gives "&#x09;" with two_digits and would give "&#x9;"
// without. The buffer holds even a 16-digit value: 3 + 16 + 1 characters and the terminator.
void numeric(std::string& out, unsigned long c, bool two_digits) {
  char buf[24];
  snprintf(buf, sizeof buf, two_digits ? "&#x%02lx;" : "&#x%lx;", c);
  out += buf;
}

// Answers false and leaves out untouched for a character that isn't markup, so the caller still
// has to write it.
bool markup(std::string& out, unsigned long c) {
  switch (c) {
    case '"':
      out += "&quot;";
      return true;
    case '&':
      out += "&amp;";
      return true;
    case '\'':
      out += "&apos;";
      return true;
    case '<':
      out += "&lt;";
      return true;
    case '>':
      out += "&gt;";
      return true;
    default:
      return false;
  }
}

void utf8(std::string& out, uint32_t c) {
  unsigned char bytes[4];
  int n = utfhelp::encode_utf8(c, nullptr, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

}  // namespace

// Looks bytes up in a table built once, on the first call, and steps four at a time while four
// remain; the second loop finishes the tail or finds the exact stop within a group. Bytes from
// 0x7F up stay false in both tables, so the scan stops at the first non-ASCII byte.
size_t xml_escape_kept_prefix(std::string_view value, bool slashes) {
  // Printable ASCII but the markup characters (and the slashes when they are escaped).
  static const auto kept = [] {
    struct table {
      bool plain[256] = {}, no_slashes[256] = {};
    } t;
    for (int c = 0x20; c < 0x7F; ++c) t.plain[c] = t.no_slashes[c] = true;
    for (unsigned char c : {'"', '&', '\'', '<', '>'}) t.plain[c] = t.no_slashes[c] = false;
    t.no_slashes[static_cast<unsigned char>('/')] = t.no_slashes[static_cast<unsigned char>('\\')] = false;
    return t;
  }();
  const bool* keep = slashes ? kept.no_slashes : kept.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  size_t i = 0;
  while (i + 4 <= n && keep[p[i]] && keep[p[i + 1]] && keep[p[i + 2]] && keep[p[i + 3]]) i += 4;
  while (i < n && keep[p[i]]) ++i;
  return i;
}

std::string xml_escape_value(std::string_view value, bool slashes) {
  std::string out;
  const size_t head = xml_escape_kept_prefix(value, slashes);
  // A value kept whole is plain ASCII, so it needs neither the UTF-8 check nor the loops below.
  if (head == value.size()) return std::string(value);
  out.reserve(value.size() + 16);
  out.append(value.data(), head);
  // Runs of bytes every form keeps go over whole; the rest is escaped byte by byte (text that is
  // not UTF-8) or character by character.
  auto kept_run = [&](size_t at) {
    const size_t n = xml_escape_kept_prefix(value.substr(at), slashes);
    out.append(value.data() + at, n);
    return n;
  };
  std::string text(value);  // the decoder reads up to a terminator
  if (utfhelp::check_flags(text.c_str(), static_cast<int64_t>(text.size())) == utfhelp::flags_not_utf8) {
    for (size_t i = head; i < text.size();) {
      if (const size_t n = kept_run(i)) {
        i += n;
        continue;
      }
      // In this branch only markup and, on request, slashes change; control bytes and bytes above
      // 0x7E go out as they came, since they can't be read as characters.
      const auto c = static_cast<unsigned char>(text[i++]);
      if (markup(out, c)) continue;
      if (slashes && (c == '/' || c == '\\'))
        numeric(out, c, true);
      else
        out += static_cast<char>(c);
    }
    return out;
  }
  bool high_entities = xflag_bit(10, 0x400);
  const char* const begin = text.c_str();
  const char* const end = begin + text.size();
  for (const char* p = begin + head; p < end;) {
    if (const size_t n = kept_run(static_cast<size_t>(p - begin))) {
      p += n;
      continue;
    }
    bool error = false;
    uint32_t c = utfhelp::decode_char(p, &error);
    int n = utfhelp::char_bytes(p);
    // Moves on by at least one byte, so the loop ends even if the length comes back as zero or
    // less.
    p += n > 0 ? n : 1;
    // Ranges are tested from the top down, so debug bit 0x400 makes a difference only for U+00A0
    // to U+00FF: U+00E9 becomes "&#xe9;" with the bit and stays two UTF-8 bytes without it.
    if ((c >= 0xFDD0 && c <= 0xFDDF) || c > 0xFFFF) {
      numeric(out, c, false);
    } else if (c >= 0x100) {
      utf8(out, c);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c > 0x7E && high_entities) ||
               (slashes && (c == '/' || c == '\\'))) {
      numeric(out, c, true);
    } else if (markup(out, c)) {
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      utf8(out, c);
    }
  }
  return out;
}

log_element::log_element(const element_shape& shape) : name_(shape.tag.to_std()) {
  for (const auto& [attr, value] : shape.attributes) set(attr.to_std(), value.to_std());
}

void log_element::set(const std::string& attr, std::string_view value) { set_escaped(attr, xml_escape_value(value)); }

// Replacing a value in place keeps the attribute's index, and with it the written order. Names are
// compared exactly, although the hash that places them ignores case.
void log_element::set_escaped(const std::string& attr, std::string escaped) {
  for (auto& a : attrs_) {
    if (a.first == attr) {
      a.second = std::move(escaped);
      return;
    }
  }
  attrs_.emplace_back(attr, std::move(escaped));
}

// The pointer refers into attrs_, so adding another attribute may invalidate it.
const std::string* log_element::get(const std::string& attr) const {
  for (const auto& a : attrs_)
    if (a.first == attr) return &a.second;
  return nullptr;
}

log_element& log_element::add_child(std::string name) {
  children_.emplace_back(std::move(name));
  return children_.back();
}

std::vector<const std::pair<std::string, std::string>*> log_element::table_order() const {
  // The XML message keeps its attributes in a table of 32 buckets placed by the case-blind hash
  // of the name, each bucket a chain with the newest name at its head; it writes them walking the
  // buckets in turn. A name set again keeps its place.
  constexpr uint32_t kBuckets = 32;
  std::vector<std::pair<uint32_t, size_t>> keys;
  keys.reserve(attrs_.size());
  for (size_t i = 0; i < attrs_.size(); ++i)
    keys.emplace_back(nocase_text_hash(ustring(attrs_[i].first.c_str())) % kBuckets, i);
  // Indexes are unique, so no two keys tie and the result is fixed. With attributes 0 and 2 in
  // bucket 5 and attribute 1 in bucket 3, the order is 1, 2, 0.
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
  std::vector<const std::pair<std::string, std::string>*> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(&attrs_[k.second]);
  return out;
}

std::string log_element::write_to_string(const char* suffix, bool indent) const {
  std::string out;
  write(out, std::string(), suffix ? suffix : "", indent);
  return out;
}

// Recurses with a margin two blanks longer per level. With indent off the inner margin is empty,
// so an empty suffix then puts the whole element on one line.
void log_element::write(std::string& out, const std::string& margin, const char* suffix, bool indent) const {
  out += margin;
  out += '<';
  out += name_;
  for (const auto* a : table_order()) {
    out += ' ';
    out += a->first;
    out += "=\"";
    out += a->second;
    out += '"';
  }
  if (children_.empty()) {
    out += " />";
    out += suffix;
    return;
  }
  out += '>';
  out += suffix;
  std::string inner = indent ? margin + "  " : std::string();
  for (const log_element& child : children_) child.write(out, inner, suffix, indent);
  out += margin;
  out += "</";
  out += name_;
  out += '>';
  out += suffix;
}
