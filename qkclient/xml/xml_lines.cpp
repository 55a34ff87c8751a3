// The line parser: the second reader of the writer's text form. It cuts the text into a flat list
// of lines (markup tokens and text runs) and fills the message element by element from it,
// recursing for children. Made for the writer's layout: one element per markup token, attributes
// `name="value"` separated by blanks, empty elements closed by " />". Nothing is thrown to the
// caller; every failure is a false result, and what was filled before it stays.
#include <strings.h>

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "base/xflag.h"
#include "diag/debug.h"
#include "file/filemem.h"
#include "xml/xml_message.h"

int32_t xml_message::careful_tokenizer_limit = 1 << 20;

namespace xml_lines_detail {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool progress_trace() { return xflag_bit(1, 0x2000); }

// Appends the bytes without their trailing white space; nothing when no byte is left.
void add_trimmed_line(std::vector<ustring>& lines, const char* first, int32_t count) {
  int32_t n = xml_message::trimmed_length(first, count);
  if (n > 0) lines.emplace_back(first, n);
}

bool begins_nocase(const char* p, size_t n, const char* word) {
  size_t w = strlen(word);
  return n >= w && strncasecmp(p, word, w) == 0;
}

bool is_header(const char* p, size_t n) {
  return begins_nocase(p, n, "<!DOCTYPE") || begins_nocase(p, n, "<?xml") || begins_nocase(p, n, "<!--");
}

// Splits the last part in two when it holds an attribute and the closing ">" or "/>": behind its
// last double quote, or, without one, in front of the closing bytes.
void split_closing_bracket(std::vector<ustring>& parts) {
  if (parts.empty()) return;
  ustring last = parts.back();
  int32_t n = last.bytelength();
  const char* p = last.c_str();
  if (n <= 2 || !memchr(p, '=', static_cast<size_t>(n)) || p[n - 1] != '>') return;
  int32_t cut = -1;
  for (int32_t i = n - 1; i >= 1; --i) {
    if (p[i] == '"') {
      cut = i + 1;
      break;
    }
  }
  if (cut < 0) cut = (n >= 2 && p[n - 2] == '/') ? n - 2 : n - 1;
  if (cut <= 0 || cut >= n) return;
  parts.back() = ustring(p, cut);
  parts.emplace_back(p + cut, n - cut);
}

}  // namespace xml_lines_detail

using namespace xml_lines_detail;

stringlist split_xml_lines(const ustring& input, bool* unclosed) {
  if (unclosed) *unclosed = false;
  std::vector<ustring> lines;
  const char* s = input.c_str();
  const int32_t n = input.bytelength();
  int32_t i = 0;
  while (i < n) {
    while (i < n && is_blank(s[i])) ++i;
    if (i >= n) break;
    if (s[i] == '<') {
      const char* gt = static_cast<const char*>(memchr(s + i + 1, '>', static_cast<size_t>(n - i - 1)));
      if (!gt) {
        if (unclosed) *unclosed = true;
        break;
      }
      int32_t end = static_cast<int32_t>(gt - s) + 1;
      bool header = (s[i + 1] == '!' || s[i + 1] == '?') && is_header(s + i, static_cast<size_t>(n - i));
      if (!header) add_trimmed_line(lines, s + i, end - i);
      i = end;
      continue;
    }
    // A text run, up to the next "</"; a '<' not followed by '/' stays in it.
    int32_t j = i;
    for (;;) {
      const char* lt = static_cast<const char*>(memchr(s + j, '<', static_cast<size_t>(n - j)));
      if (!lt) {
        j = n;
        break;
      }
      j = static_cast<int32_t>(lt - s);
      if (j + 1 < n && s[j + 1] == '/') break;
      ++j;
    }
    add_trimmed_line(lines, s + i, j - i);
    i = j;
  }
  return stringlist::from_vector(lines);
}

// The careful tokenizer reads the remainder after each line afresh: both of its ends are stripped
// of blanks, carriage returns, line feeds and blanks again. It keeps the remainder as a range over
// the text instead of copying it, which gives the same lines.
stringlist split_xml_lines_careful(const ustring& input, bool* unclosed) {
  if (unclosed) *unclosed = false;
  std::vector<ustring> lines;
  const char* s = input.c_str();
  int32_t begin = 0, end = input.bytelength();
  static const char strip_order[] = {' ', '\r', '\n', ' '};
  while (begin < end) {
    for (char c : strip_order) {
      while (begin < end && s[begin] == c) ++begin;
      while (end > begin && s[end - 1] == c) --end;
    }
    if (begin >= end) break;
    if (s[begin] == '<') {
      const char* gt = static_cast<const char*>(memchr(s + begin, '>', static_cast<size_t>(end - begin)));
      int32_t stop = gt ? static_cast<int32_t>(gt - s) + 1 : end;
      if (!gt && unclosed) *unclosed = true;
      const char* line = s + begin;
      size_t len = static_cast<size_t>(stop - begin);
      bool dropped = false;
      if (len > 1 && (line[1] == '!' || line[1] == '?')) {
        debug::printf("xml_message::parse possible header found------\n   %.*s\n\n***\n", static_cast<int>(len), line);
        dropped = is_header(line, len);
      }
      if (!dropped) lines.emplace_back(line, static_cast<int>(len));
      begin = stop;
      continue;
    }
    int32_t run = begin;
    while (begin < end) {
      if (s[begin] == '<' && begin + 1 < end && s[begin + 1] == '/') break;
      int32_t from = s[begin] == '<' ? begin + 1 : begin;
      const char* lt = static_cast<const char*>(memchr(s + from, '<', static_cast<size_t>(end - from)));
      begin = lt ? static_cast<int32_t>(lt - s) : end;
    }
    lines.emplace_back(s + run, begin - run);
  }
  return stringlist::from_vector(lines);
}

bool xml_message::parse_text_lines(const ustring& input) {
  if (input.isempty()) return true;
  if (input.bytelength() <= 2) {
    expand(input, '\n');
    return false;
  }
  if (look_for_ticket) ticket = extract_ticket(input);
  bool careful_fits = input.bytelength() <= careful_tokenizer_limit;
  stringlist lines;
  bool unclosed = false;
  if (xflag_bit(27, 0x40) && careful_fits) {
    lines = split_xml_lines_careful(input, &unclosed);
  } else {
    try {
      lines = split_xml_lines(input, &unclosed);
    } catch (const std::exception&) {
      // The careful tokenizer copies its remainder per line: above the limit it is not tried.
      if (!careful_fits) {
        debug::printf("xml_message::parse not valid");
        valid = false;
        return false;
      }
      lines = split_xml_lines_careful(input, &unclosed);
    }
  }
  // Text that ends inside markup (an attribute value never closed, say) was cut short.
  if (unclosed) {
    debug::printf("xml_message::parse not valid: the text ends inside markup");
    valid = false;
    return false;
  }
  int32_t index = 0;
  valid = parse(lines, index);
  if (index != lines.size()) debug::printf("xml_message::parse - %d != %d", index, lines.size());
  if (!valid) debug::printf("xml_message::parse not valid");
  return valid;
}

bool xml_message::parse_file_lines(fileref file) {
  ustring input;
  if (file.isset() && file.size() > 0) file.read_into_ustring(0, file.size(), input);
  file.release();
  return parse_text(input);
}

namespace xml_lines_detail {

// Nesting past the limit ends the whole parse, not only the element that is too deep.
struct too_deep {};

}  // namespace xml_lines_detail

bool xml_message::parse(const stringlist& lines, int32_t& index) {
  try {
    return parse_lines_at(lines, index, 1);
  } catch (const too_deep&) {
    debug::printf("xml_message::parse nesting deeper than %d levels", MAX_DEPTH);
    return false;
  }
}

bool xml_message::parse_lines_at(const stringlist& lines, int32_t& index, int32_t depth) {
  const bool trace = progress_trace();
  if (trace) debug::printf("xml_message::parse stringlist len:%d index:%d", lines.size(), index);
  if (lines.isempty()) return true;
  if (index < 0 || index >= lines.size()) return false;
  const ustring& line = lines[static_cast<uint64_t>(index)];
  if (line.c_str()[0] != '<') return false;
  if (depth > MAX_DEPTH) throw too_deep();
  stringlist tokens = ustring(line.c_str() + 1).tokenize(' ', true, true);
  std::vector<ustring> parts;
  parts.reserve(static_cast<size_t>(tokens.size()) + 1);
  for (int32_t i = 0; i < tokens.size(); ++i) parts.push_back(tokens[static_cast<uint64_t>(i)]);
  split_closing_bracket(parts);
  if (parts.empty() || parts[0].isempty() || parts[0].c_str()[0] == '/') {
    debug::printf("unexpected xml syntax: %s", line.c_str());
    return false;
  }
  int32_t tag_length = parts[0].bytelength();
  while (tag_length > 0 && parts[0].c_str()[tag_length - 1] == '>') --tag_length;
  tag = ustring(parts[0].c_str(), tag_length);
  head_size += tag.bytelength() + 6;
  if (trace) debug::printf("xml_message::parse Starting command \"%s\"", tag.c_str());
  // Names pass the check names set by code pass.
  bool result = validname(tag);
  // Stored last to first, as the tree parser does, so the text is written back in the order read.
  std::vector<std::pair<ustring, ustring>> attributes;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    const ustring& part = parts[i];
    if (!part.contains_char('=')) {
      if (validname(part)) attributes.emplace_back(part, "1");
      continue;
    }
    stringlist pieces = part.tokenize('=', false, true);
    if (pieces.size() != 2) {
      debug::error("bad argument in expand [%d]=%s (size=%d)", static_cast<int32_t>(i), part.c_str(), pieces.size());
      result = false;
      continue;
    }
    const ustring& name = pieces[0];
    const char* v = pieces[1].c_str();
    int32_t n = pieces[1].bytelength();
    if (n >= 2 && v[0] == '"') {
      while (n > 0 && v[0] == '"') ++v, --n;
      while (n > 0 && v[n - 1] == '"') --n;
    }
    if (validname(name)) attributes.emplace_back(name, canonical_attribute_value(v, n));
  }
  for (auto a = attributes.rbegin(); a != attributes.rend(); ++a)
    if (!exists(a->first)) set_escaped(a->first, a->second);
  ++index;
  ustring closing = ustring("/") + tag;
  const ustring& last = parts.back();
  if (parts.size() >= 2 &&
      (strcmp(last.c_str(), "/>") == 0 ||
       strncasecmp(last.c_str(), closing.c_str(), static_cast<size_t>(closing.bytelength())) == 0)) {
    if (trace) debug::printf("xml_message::parse Done with \"%s\"", tag.c_str());
    return result;
  }
  if (trace) debug::printf("xml_message::parse command \"%s\" has children", tag.c_str());
  int32_t progress = index;
  while (index < lines.size()) {
    while (lines[static_cast<uint64_t>(index)].c_str()[0] != '<') {
      const ustring& run = lines[static_cast<uint64_t>(index)];
      if (text.isnull()) text.attach(new filelist(run.bytelength() > 0 ? run.bytelength() : 1));
      text.appendbuf(run.c_str(), run.bytelength());
      if (trace) debug::printf("xml_message::parse lines[index] %d:%s", index, run.c_str());
      if (++index >= lines.size()) return false;
    }
    const ustring& next = lines[static_cast<uint64_t>(index)];
    if (next.bytelength() >= closing.bytelength() &&
        strncasecmp(next.c_str() + 1, closing.c_str(), static_cast<size_t>(closing.bytelength())) == 0) {
      ++index;
      return result;
    }
    if (trace) debug::printf("Parsing children - %s != %s", closing.c_str(), next.c_str());
    xml_messagep child(new xml_message());
    child->valid = child->parse_lines_at(lines, index, depth + 1);
    children.push_back(child);
    if (index == progress) return false;
    progress = index;
  }
  return false;
}
