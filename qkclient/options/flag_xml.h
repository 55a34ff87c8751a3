// The narrow XML seam of the option set: the XML layer, which sits above options, reads flag
// elements out of its messages and XML flag files into flag_element records and installs a
// flag_xml_parser; the option set applies the records and writes its own XML as log_element trees
// (diag/log_element.h), which the XML layer turns into its messages.
#pragma once

#include <utility>
#include <vector>

#include "text/ustring.h"

// One child of a flag list, as the option set reads it. Values are unescaped.
struct flag_element {
  ustring tag;  // "flag" for a flag element
  bool has_name = false;
  ustring name;
  bool has_value = false;
  ustring value;
  // The element written as XML text, for the "Error in flags %s" line.
  ustring text;
};

// The top element of a small document (a session ticket): its tag and attributes, unescaped.
struct xml_root_element {
  ustring tag;
  std::vector<std::pair<ustring, ustring>> attributes;
  // The attribute's value; false when the element has no such attribute.
  bool get(const ustring& name, ustring& value) const {
    for (const auto& a : attributes)
      if (a.first.equals(name)) {
        value = a.second;
        return true;
      }
    return false;
  }
};

class flag_xml_parser {
 public:
  virtual ~flag_xml_parser() = default;
  // The children of the top element of an XML document; false when the text is not well formed.
  virtual bool parse_children(const ustring& document, std::vector<flag_element>& children) = 0;
  // The top element of a document; false when the text is not well formed.
  virtual bool parse_root(const ustring& /*document*/, xml_root_element& /*root*/) { return false; }
};
