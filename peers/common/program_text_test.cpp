// What the stand-ins say of themselves, and the stored names they show as the user wrote them.
#include "peers/common/program_text.h"

#include <gtest/gtest.h>

#include <string>

namespace program_text_tests {

TEST(standin_engine_plain_program_text, names_are_shown_as_they_are) {
  const struct {
    const char* stored;
    const char* shown;
  } rows[] = {
      {"SQLDEMO&#x5c;REPORTING/master/f-0.stream0", "SQLDEMO\\REPORTING/master/f-0.stream0"},
      {"SQLDEMO/a&#x2f;b/f-0.stream0", "SQLDEMO/a/b/f-0.stream0"},
      {"SQLDEMO/R&amp;D/i-3", "SQLDEMO/R&D/i-3"},
      {"SQLDEMO/&#x2E;&#x2e;/f-0", "SQLDEMO/../f-0"},
      // Each reference is read once: what it makes is not read again.
      {"SQLDEMO/&amp;#x2f;", "SQLDEMO/&#x2f;"},
      // Anything else stays as it stands, a cut reference and a lone "&" included.
      {"SQLDEMO/Sales/f-0.stream0", "SQLDEMO/Sales/f-0.stream0"},
      {"a&#x5c", "a&#x5c"},
      {"a&b&#x41;", "a&b&#x41;"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(standin::shown_name(r.stored), r.shown) << r.stored;
}

TEST(standin_engine_plain_program_text, the_version_names_the_program_and_the_build) {
  const std::string v = standin::version_text("qkstore", "the store tool of the engine stand-in");
  EXPECT_EQ(v.rfind("qkstore 7.2.101-32, the store tool of the engine stand-in; built ", 0), 0u) << v;
  char name[] = "qkstore", other[] = "list";
  char* argv[] = {name, other};
  EXPECT_FALSE(standin::answered_help_or_version(2, argv, "usage", "qkstore", "x"));
}

}  // namespace program_text_tests
