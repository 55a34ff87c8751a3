// The XML layer's reader for the option set: flag lists and small documents (session tickets) read
// through xml_message into the option set's records. The program installs it once at start-up,
// before any XML flag file or ticket is read (install_xml_flag_reader).
//
// Thread safety: stateless; any thread.
#pragma once

#include "options/flag_xml.h"

class xml_flag_reader : public flag_xml_parser {
 public:
  bool parse_children(const ustring& document, std::vector<flag_element>& children) override;
  bool parse_root(const ustring& document, xml_root_element& root) override;
};

// Installs the one reader as the option set's XML parser.
void install_xml_flag_reader();
