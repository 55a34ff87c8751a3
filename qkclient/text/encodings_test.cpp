/*
 * Checks page names, the resolving of encoding numbers and the attributes of the report. The code
 * under test keeps its pages and the version probe in global state, so the fixture installs a
 * probe before each test and puts the defaults back afterwards. Tests may therefore change pages
 * freely without affecting the next one.
 */
#include "text/encodings.h"

#include <gtest/gtest.h>

#include "text/codepage.h"

namespace {

// Any value of 7 or more selects the long "NNNN (Description)" form in codepage_name.
int kind_of_server() { return 25; }

// The version record answers a recent system; the catalogue and the two pages are the defaults.
class encodings_test : public ::testing::Test {
 protected:
  void SetUp() override { set_os_version_probe(&kind_of_server); }
  void TearDown() override {
    set_os_version_probe(nullptr);
    // Spelling out std::pair in the first entry fixes the element type; the bare braces after it
    // could not be deduced alone.
    for (auto [id, page] : {std::pair{0, 1252}, {1, 437}, {2, 10000}, {3, 1252}}) set_system_codepage(id, page);
    fs_paths_codepage = names_codepage = CP_UTF8_PAGE;
  }
};

TEST_F(encodings_test, catalogue_and_names) {
  EXPECT_EQ(system_codepage(CP_ANSI_ID), 1252);
  EXPECT_EQ(system_codepage(CP_OEM_ID), 437);
  EXPECT_EQ(system_codepage(CP_MAC_ID), 10000);
  EXPECT_EQ(system_codepage(CP_THREAD_ID), 1252);
  EXPECT_EQ(system_codepage(850), 850);
  const struct {
    int32_t page;
    const char* name;  // null: no name
  } rows[] = {{65001, "65001 (UTF-8)"},
              {0, "1252 (ANSI - Latin I)"},
              {1, "437 (OEM - United States)"},
              {2, "10000 (MAC - Roman)"},
              {28605, "28605 (ISO 8859-15 Latin 9)"},
              {12345, nullptr},
              {-7, nullptr}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.page);
    // The preset text shows that a failed lookup leaves the caller's string alone.
    ustring name("unchanged");
    EXPECT_EQ(codepage_name(r.page, name), r.name != nullptr);
    EXPECT_STREQ(name.c_str(), r.name ? r.name : "unchanged");
  }
  // The identifiers follow the catalogue, also in the converter.
  set_system_codepage(CP_ANSI_ID, 1251);
  ustring name;
  EXPECT_TRUE(codepage_name(0, name));
  EXPECT_STREQ(name.c_str(), "1251 (ANSI - Cyrillic)");
  EXPECT_STREQ(codepage_iconv_name(0), "CP1251");
  // Older systems name a page by its number only.
  set_os_version_probe(nullptr);
  // Identifier 0 still stands for 1251 here, yet the short form prints the number that was passed.
  EXPECT_TRUE(codepage_name(0, name));
  EXPECT_STREQ(name.c_str(), "codepage-0");
}

// Guards against a page added to the converter without a description. It also needs an iconv that
// can open each of these pages. EXPECT keeps the loop going, so one run reports every missing
// page.
TEST_F(encodings_test, every_page_of_the_converter_has_a_name) {
  // Starts at 4 because 0 to 3 are identifiers, not pages.
  for (int32_t page = 4; page <= 65001; ++page) {
    if (!codepage_iconv_name(page)) continue;
    SCOPED_TRACE(page);
    ustring name;
    EXPECT_TRUE(codepage_name(page, name));
  }
}

TEST_F(encodings_test, encoding_numbers) {
  fs_paths_codepage = 1252;
  names_codepage = 850;
  EXPECT_EQ(encoding_codepage(-1), 1252);
  EXPECT_EQ(encoding_codepage(-2), 850);
  EXPECT_EQ(encoding_codepage(-3), CP_UTF8_PAGE);
  // A positive page number is not taken as a page here: 1252 gives 65001.
  EXPECT_EQ(encoding_codepage(1252), CP_UTF8_PAGE);
  ustring name;
  EXPECT_TRUE(encoding_name(-2, name));
  EXPECT_STREQ(name.c_str(), "850 (OEM - Multilingual Latin I)");
  EXPECT_TRUE(encoding_name(-9, name));
  EXPECT_STREQ(name.c_str(), "65001 (UTF-8)");
}

TEST_F(encodings_test, report_attributes) {
  fs_paths_codepage = 1252;
  // Leaves nine attributes instead of ten, as "codepage-mac-name" is dropped.
  set_system_codepage(CP_MAC_ID, 12345);  // a page the machine cannot name: only its number
  element_shape e = encodings_report();
  EXPECT_STREQ(e.tag.c_str(), "encodings");
  const std::pair<const char*, const char*> expected[] = {
      {"codepage-ansi", "0"},
      {"codepage-ansi-name", "1252 (ANSI - Latin I)"},
      {"codepage-mac", "2"},
      {"codepage-oem", "1"},
      {"codepage-oem-name", "437 (OEM - United States)"},
      {"codepage-thread", "3"},
      {"codepage-thread-name", "1252 (ANSI - Latin I)"},
      {"fs-paths", "1252"},
      {"names", "65001"},
  };
  // Must stop the test on a mismatch: the loop below runs to the size of the report and would read
  // past the end of expected if that were larger.
  ASSERT_EQ(e.attributes.size(), std::size(expected));
  for (size_t k = 0; k < e.attributes.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_STREQ(e.attributes[k].first.c_str(), expected[k].first);
    EXPECT_STREQ(e.attributes[k].second.c_str(), expected[k].second);
  }
}

}  // namespace
