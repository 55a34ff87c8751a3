// element_shape: an XML element as the layers below the XML message describe it: a tag and its
// attributes in the order they were first set, with plain (unescaped) values. The layers that
// write XML (the user log's element writer today, the XML message later) render it; the build,
// host and encodings reports hand their elements over in this form.
// A plain value: built, read and dropped by one thread.
#pragma once

#include <utility>
#include <vector>

#include "text/ustring.h"

struct element_shape {
  explicit element_shape(const ustring& element_tag) : tag(element_tag) {}

  // Sets an attribute; a name already set keeps its place. Names compare as the XML message's
  // attribute table compares them (ustring equality, without regard to letter case).
  void set(const ustring& name, const ustring& value) {
    for (auto& a : attributes) {
      if (a.first == name) {
        a.second = value;
        return;
      }
    }
    attributes.emplace_back(name, value);
  }
  // The value, or null.
  const ustring* get(const ustring& name) const {
    for (const auto& a : attributes)
      if (a.first == name) return &a.second;
    return nullptr;
  }
  bool has(const ustring& name) const { return get(name) != nullptr; }

  ustring tag;
  std::vector<std::pair<ustring, ustring>> attributes;
};
