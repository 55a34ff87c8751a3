/*
 * Pins the vocabulary word by word and checks that a new catalog is a bare element whose content
 * can be changed through any handle to it.
 */
#include "xml/plugin_catalog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(plugin_catalog, vocabulary_in_its_three_runs) {
  const plugin_catalog::vocabulary& w = plugin_catalog::words();
  // Listed in declaration order, so index i pairs a member with table entry i; index 12 is
  // elem_directives.
  const std::vector<const ustring*> in_order = {
      &w.attr_name,       &w.attr_desc,    &w.attr_tooltip,  &w.attr_pidnum,
      &w.attr_type,       &w.attr_order,   &w.attr_id,       &w.attr_value,
      &w.attr_min,        &w.attr_max,     &w.elem_flag,     &w.elem_controlgroup,
      &w.elem_directives, &w.elem_entry,   &w.type_password, &w.type_pulldown,
      &w.type_string,     &w.type_boolean, &w.type_integer,  &w.type_double,
      &w.type_datetime,   &w.type_logical, &w.type_radio,    &w.type_checkwithpulldown};
  // Written out again instead of using kVocabularyTexts, because comparing the table with its own
  // copies would not notice a changed word.
  const char* const expected[24] = {"name",       "desc",   "tooltip",  "pidnum",   "type",   "order",
                                    "id",         "value",  "min",      "max",      "flag",   "controlgroup",
                                    "directives", "entry",  "password", "pulldown", "string", "boolean",
                                    "integer",    "double", "datetime", "logical",  "radio",  "checkwithpulldown"};
  // Ends the test before the loop could index past a shorter list.
  ASSERT_EQ(in_order.size(), 24u);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_STREQ(in_order[i]->c_str(), expected[i]) << i;
    EXPECT_STREQ(plugin_catalog::kVocabularyTexts[i], expected[i]) << i;
  }
}

TEST(plugin_catalog, a_new_catalog_is_an_empty_directives_element) {
  plugin_catalog::directives catalog;
  // A reference, not a second handle, so it adds nothing to the count checked at the end.
  const xml_messagep& doc = catalog.document();
  ASSERT_FALSE(doc.isnull());
  EXPECT_TRUE(doc->is_valid());
  EXPECT_STREQ(doc->tag.c_str(), "directives");
  EXPECT_TRUE(doc->keys().empty());
  EXPECT_TRUE(doc->get_text().isempty());
  EXPECT_TRUE(catalog.empty());
  EXPECT_STREQ(doc->write_to_string().c_str(), "<directives />\n");

  // The document is shared by handle: a flag added through a copy is the catalog's.
  xml_messagep shared = doc;
  xml_messagep flag(new xml_message(plugin_catalog::words().elem_flag));
  flag->set(plugin_catalog::words().attr_name, "sb-level");
  flag->set(plugin_catalog::words().attr_type, plugin_catalog::words().type_pulldown);
  shared->add_child(flag);
  EXPECT_FALSE(catalog.empty());
  // The two handles are the catalog's own and shared.
  EXPECT_EQ(doc->refcount(), 2);
}

}  // namespace
