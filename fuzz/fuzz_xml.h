// XML text from peers through the tree parser or the line parser: no crash at any depth or size, no
// tree deeper than the parsers' limit, and a parsed tree written, parsed and written again gives the
// same text (elements that hold both text and children are left out: their text gains the line end
// the writer puts after the last child). The line parser keeps an element whose own parse failed
// once it has consumed its lines, and marks only that element not valid, and an empty list of lines
// reads as an empty element: such trees are left out too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "xml/xml_message.h"

namespace xml_fuzz {

inline bool mixed(const xml_message& m) {
  if (!m.children.empty() && m.text.isset() && m.text.size() > 0) return true;
  for (const xml_messagep& c : m.children)
    if (c.get() && mixed(*c)) return true;
  return false;
}

inline int32_t depth(const xml_message& m) {
  int32_t deepest = 0;
  for (const xml_messagep& c : m.children)
    if (c.get()) deepest = std::max(deepest, depth(*c));
  return deepest + 1;
}

inline bool all_valid(const xml_message& m) {
  if (!m.valid || m.tag.isempty()) return false;
  for (const xml_messagep& c : m.children)
    if (c.get() && !all_valid(*c)) return false;
  return true;
}

// Inputs may grow to a megabyte, unless the run sets its own length: deep enough to pass the
// nesting limit many times over and to overflow the stack of a parser that recursed past it.
inline int initialize(int* argc, char*** argv) {
  static char max_len[] = "-max_len=1048576";
  static std::vector<char*> args;
  for (int i = 0; i < *argc; ++i)
    if (strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, max_len);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

inline int input(const uint8_t* data, size_t size, bool lines) {
  fuzz_setup();
  xml_messagep m(new xml_message(fuzz_text(data, size), true, lines));
  FUZZ_CHECK(depth(*m) <= xml_message::MAX_DEPTH);
  if (!all_valid(*m) || mixed(*m)) return 0;
  ustring first = m->write_to_string();
  xml_messagep again(new xml_message(first, false, lines));
  FUZZ_CHECK(again->valid);
  ustring second = again->write_to_string();
  FUZZ_CHECK(first.bytelength() == second.bytelength() &&
             memcmp(first.c_str(), second.c_str(), first.bytelength()) == 0);
  return 0;
}

}  // namespace xml_fuzz
