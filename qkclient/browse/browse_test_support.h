// What the browse tests share: a message's content in a canonical form (attributes sorted by name
// with their stored, escaped values; children in order), since the writer lays attributes out in
// its own table order, which peers do not depend on; and the golden answers of testdata/.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ctl/ctl_message.h"
#include "xml/xml_message.h"

namespace browse_test_support {

inline std::string canonical(const xml_message& e) {
  std::vector<std::string> names;
  for (const ustring& k : e.keys()) names.push_back(k.to_std());
  std::sort(names.begin(), names.end());
  std::string out = "<" + e.tag.to_std();
  for (const std::string& n : names) out += " " + n + "=\"" + e.get(ustring(n.c_str())).to_std() + "\"";
  if (e.children.empty()) return out + "/>\n";
  out += ">\n";
  for (const xml_messagep& c : e.children)
    if (c) out += canonical(*c);
  return out + "</" + e.tag.to_std() + ">\n";
}
inline std::string canonical(const xml_messagep& e) { return e ? canonical(*e) : std::string("(none)"); }
inline std::string canonical(const ctl_messagep& m) { return m ? canonical(*m->xml) : std::string("(none)"); }
// The text parsed first.
inline std::string canonical(const std::string& text) { return canonical(xml_message(ustring(text), true, false)); }

inline std::string read_testdata(const std::string& name) {
  std::ifstream in((std::filesystem::path(__FILE__).parent_path() / "testdata" / name).string(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A control message parsed from text, as a peer's request arrives.
inline ctl_messagep message_of(const std::string& text) { return ctl_messagep(new ctl_message(ustring(text))); }

}  // namespace browse_test_support
