/*
 * Supplies the shared word list and creates the empty catalog document. The vocabulary copies its
 * strings from one table by fixed index, a single slot holds it behind words(), and catalogxml
 * takes its root tag from there.
 */
#include "xml/plugin_catalog.h"

#include <new>

#include "base/startup.h"

namespace plugin_catalog {

// The constructor picks entries by number, so a word inserted in the middle would shift the later
// members: 0 to 9 are attributes, 10 to 13 elements, 14 to 23 control types.
const char* const kVocabularyTexts[24] = {
    "name",   "desc",    "tooltip", "pidnum",       "type",       "order",   "id",       "value",
    "min",    "max",     "flag",    "controlgroup", "directives", "entry",   "password", "pulldown",
    "string", "boolean", "integer", "double",       "datetime",   "logical", "radio",    "checkwithpulldown"};

// Built one after the other in the order of the table.
vocabulary::vocabulary()
    : attr_name(kVocabularyTexts[0]),
      attr_desc(kVocabularyTexts[1]),
      attr_tooltip(kVocabularyTexts[2]),
      attr_pidnum(kVocabularyTexts[3]),
      attr_type(kVocabularyTexts[4]),
      attr_order(kVocabularyTexts[5]),
      attr_id(kVocabularyTexts[6]),
      attr_value(kVocabularyTexts[7]),
      attr_min(kVocabularyTexts[8]),
      attr_max(kVocabularyTexts[9]),
      elem_flag(kVocabularyTexts[10]),
      elem_controlgroup(kVocabularyTexts[11]),
      elem_directives(kVocabularyTexts[12]),
      elem_entry(kVocabularyTexts[13]),
      type_password(kVocabularyTexts[14]),
      type_pulldown(kVocabularyTexts[15]),
      type_string(kVocabularyTexts[16]),
      type_boolean(kVocabularyTexts[17]),
      type_integer(kVocabularyTexts[18]),
      type_double(kVocabularyTexts[19]),
      type_datetime(kVocabularyTexts[20]),
      type_logical(kVocabularyTexts[21]),
      type_radio(kVocabularyTexts[22]),
      type_checkwithpulldown(kVocabularyTexts[23]) {}

// constinit rules out dynamic initialisation, so the slot is ready before static objects of other
// files, in whatever order those are built.
constinit startup_slot<vocabulary> vocabulary_slot;

namespace {
const startup_slot_row<vocabulary_slot> kVocabularyRow(startup_place::catalog_vocabulary, "catalog vocabulary");
}  // namespace

namespace impl_details {

catalogxml::catalogxml() {
  try {
    document_ = xml_messagep(new xml_message(words().elem_directives));
  } catch (const std::bad_alloc&) {
    // The holder keeps an empty handle; the owner sees an empty catalog.
  }
}

}  // namespace impl_details

}  // namespace plugin_catalog
