// log_element: one XML element of the user log's records and of the error summary: a name,
// attributes and child elements, written as XML text in the product's element form, byte for byte
// as the XML message layer writes the same element: attributes in the order of the message's
// attribute table (its 32 buckets in turn, the newest name first within a bucket), values escaped
// when they are set and written as stored.
// Not locked: built, written and dropped by one thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/element_shape.h"

class log_element {
 public:
  explicit log_element(std::string name = std::string()) : name_(std::move(name)) {}
  // The element a lower layer describes (the build, host and encodings reports), its values escaped.
  explicit log_element(const element_shape& shape);

  const std::string& name() const { return name_; }
  // Sets an attribute to the escaped value; a name already set keeps its place.
  void set(const std::string& attr, std::string_view value);
  // The same with a value that is escaped already (read back from XML text).
  void set_escaped(const std::string& attr, std::string escaped);
  bool has(const std::string& attr) const { return get(attr) != nullptr; }
  // The stored (escaped) value, or null.
  const std::string* get(const std::string& attr) const;
  // Appends a child element and answers it (valid until the next child is added).
  log_element& add_child(std::string name);

  // In the order they were first set.
  const std::vector<std::pair<std::string, std::string>>& attributes() const { return attrs_; }
  // In the order they are written: the attribute table's order.
  std::vector<const std::pair<std::string, std::string>*> table_order() const;
  const std::vector<log_element>& children() const { return children_; }

  // `<name a="v" />` plus suffix without children; with children, the start tag and suffix, every
  // child indented by two blanks per level (when indent is on), then the end tag and suffix.
  std::string write_to_string(const char* suffix = "\n", bool indent = true) const;

 private:
  void write(std::string& out, const std::string& margin, const char* suffix, bool indent) const;

  std::string name_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::vector<log_element> children_;
};

// The escaped form of an attribute value: the five markup characters as named entities, control
// characters, code points above 0xFFFF and U+FDD0..U+FDDF as numeric entities ("&#x09;"),
// other text unchanged; slashes escapes "/" and "\" too. Bit 0x400 of debug word 10 escapes every
// character above 0x7E. Text that is not UTF-8 is escaped byte by byte.
std::string xml_escape_value(std::string_view value, bool slashes = false);
// How many leading bytes of the value the escape keeps as they stand (printable ASCII other than
// the markup characters and, with slashes, "/" and "\"): all of them for a value it leaves alone.
size_t xml_escape_kept_prefix(std::string_view value, bool slashes = false);
