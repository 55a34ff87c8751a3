// XML text from peers through the line parser (secure session tickets take this path), checked as
// the tree parser's input is (fuzz_xml.h).
#include "fuzz_xml.h"

int fuzz_xml_lines_initialize(int* argc, char*** argv) { return xml_fuzz::initialize(argc, argv); }

int fuzz_xml_lines(const uint8_t* data, size_t size) { return xml_fuzz::input(data, size, true); }
