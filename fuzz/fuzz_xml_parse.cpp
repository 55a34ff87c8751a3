// XML text from peers through the tree parser: no crash at any depth or size, and a parsed tree
// written, parsed and written again gives the same text (elements that hold both text and children
// are left out: their text gains the line end the writer puts after the last child). The line
// parser keeps an element whose own parse failed once it has consumed its lines, and marks only
// that element not valid, and an empty list of lines reads as an empty element: such trees are
// left out too.
#include <cstdint>

#include "fuzz_support.h"
#include "xml/xml_message.h"

#ifndef XML_FUZZ_LINES
#define XML_FUZZ_LINES false
#endif
namespace {

bool mixed(const xml_message& m) {
  if (!m.children.empty() && m.text.isset() && m.text.size() > 0) return true;
  for (const xml_messagep& c : m.children)
    if (c.get() && mixed(*c)) return true;
  return false;
}

bool all_valid(const xml_message& m) {
  if (!m.valid || m.tag.isempty()) return false;
  for (const xml_messagep& c : m.children)
    if (c.get() && !all_valid(*c)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  const bool lines = XML_FUZZ_LINES;
  xml_messagep m(new xml_message(fuzz_text(data, size), true, lines));
  if (!all_valid(*m) || mixed(*m)) return 0;
  ustring first = m->write_to_string();
  xml_messagep again(new xml_message(first, false, lines));
  FUZZ_CHECK(again->valid);
  ustring second = again->write_to_string();
  FUZZ_CHECK(first.bytelength() == second.bytelength() &&
             memcmp(first.c_str(), second.c_str(), first.bytelength()) == 0);
  return 0;
}
