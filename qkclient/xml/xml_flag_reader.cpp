/*
 * Turns the text of one XML element into plain records for the option set: the root's tag and
 * attributes, or one record per direct child. Both readers go through parse_document and leave
 * their output untouched when it gives null.
 */
#include "xml/xml_flag_reader.h"

#include "options/uflags.h"
#include "xml/xml_message.h"

namespace {

// A parsed document, or null when the text is not a well-formed element.
xml_messagep parse_document(const ustring& document) {
  xml_messagep m(new xml_message(document, false, false));
  return m->is_valid() ? m : xml_messagep();
}

}  // namespace

bool xml_flag_reader::parse_children(const ustring& document, std::vector<flag_element>& children) {
  xml_messagep m = parse_document(document);
  if (!m) return false;
  for (const xml_messagep& c : m->children) {
    flag_element e;
    e.tag = c->tag;
    // Presence is kept apart from the value, so an empty attribute differs from a missing one.
    e.has_name = c->exists("name");
    if (e.has_name) e.name = c->get_unescaped("name");
    e.has_value = c->exists("value");
    if (e.has_value) e.value = c->get_unescaped("value");
    // The element's text has secrets replaced by "****", while e.value keeps the real value.
    e.text = c->masked_text();
    children.push_back(e);
  }
  return true;
}

bool xml_flag_reader::parse_root(const ustring& document, xml_root_element& root) {
  xml_messagep m = parse_document(document);
  if (!m) return false;
  root.tag = m->tag;
  for (const ustring& key : m->keys()) root.attributes.emplace_back(key, m->get_unescaped(key));
  return true;
}

void install_xml_flag_reader() {
  static xml_flag_reader reader;
  uflags::set_xml_parser(&reader);
}
