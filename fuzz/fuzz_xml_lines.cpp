// XML text from peers through the line parser (secure session tickets take this path): as the
// tree parser's target, with the line parser selected.
#define XML_FUZZ_LINES true
#include "fuzz_xml_parse.cpp"
