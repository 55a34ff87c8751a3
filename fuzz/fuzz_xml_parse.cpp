// XML text from peers through the tree parser (fuzz_xml.h says what is checked).
#include "fuzz_xml.h"

int fuzz_xml_parse_initialize(int* argc, char*** argv) { return xml_fuzz::initialize(argc, argv); }

int fuzz_xml_parse(const uint8_t* data, size_t size) { return xml_fuzz::input(data, size, false); }
