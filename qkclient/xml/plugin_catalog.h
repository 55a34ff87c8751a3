// The catalog of directives a browse answer can carry: one "directives" element whose "flag"
// children describe the selection controls the plug-in offers, and the 24-word vocabulary that the
// catalog and the smart-filter flags of browse requests share.
//
// Thread safety: the vocabulary is made once by the start-up list (or on first use) and only read
// afterwards, by any thread. A catalog holder belongs to its owner's thread; its document may be
// shared by handle, which counts references atomically.
#pragma once

#include "base/startup_slot.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

namespace plugin_catalog {

// The vocabulary, in its three runs: attribute names, element names, control types.
struct vocabulary {
  vocabulary();

  // Attribute names.
  ustring attr_name, attr_desc, attr_tooltip, attr_pidnum, attr_type, attr_order, attr_id, attr_value, attr_min,
      attr_max;
  // Element names.
  ustring elem_flag, elem_controlgroup, elem_directives, elem_entry;
  // Control types.
  ustring type_password, type_pulldown, type_string, type_boolean, type_integer, type_double, type_datetime,
      type_logical, type_radio, type_checkwithpulldown;
};

// The 24 texts in the order above.
extern const char* const kVocabularyTexts[24];

extern startup_slot<vocabulary> vocabulary_slot;
inline const vocabulary& words() { return vocabulary_slot.get(); }

namespace impl_details {

// Holds the catalog document: a new "directives" element, no attributes, children or text.
class catalogxml {
 public:
  catalogxml();
  catalogxml(const catalogxml&) = delete;
  catalogxml& operator=(const catalogxml&) = delete;
  virtual ~catalogxml() = default;

  // The document; empty only when the element could not be allocated.
  const xml_messagep& document() const { return document_; }
  // True when the document has no child elements (also when there is no document).
  bool empty() const { return document_.isnull() || document_->children.empty(); }

 private:
  xml_messagep document_;
};

}  // namespace impl_details

// The catalog an owner declares (the browse answer holds one for its lifetime).
class directives : public impl_details::catalogxml {
 public:
  directives() = default;
  ~directives() override = default;
};

}  // namespace plugin_catalog
