#include "dirrec/valid_filename.h"

#include <gtest/gtest.h>

#include <string>

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace valid_filename_tests {

TEST(valid_filename, reserved_and_control_bytes_and_dot_names_become_underscores) {
  const struct {
    std::string name;
    std::string expected;
  } rows[] = {
      {"a\\/:*?\"<>|", "a_________"},
      {"", ""},
      {"SQLPROD_Sales.bak", "SQLPROD_Sales.bak"},
      {"SRV\\INST_db", "SRV_INST_db"},
      {"..\\..\\etc", ".._.._etc"},
      {"tab\there\nnl\x01", "tab_here_nl_"},
      {"\x1f\x20\x7f", "_ \x7f"},
      {"Åsa_ünïcödé", "Åsa_ünïcödé"},  // other bytes as they are
      {"\xff\xfe", "\xff\xfe"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {".hidden", ".hidden"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const ustring out = make_valid_filename(ustring(r.name.data(), static_cast<int32_t>(r.name.size())));
    EXPECT_EQ(std::string(out.c_str(), static_cast<size_t>(out.bytelength())), r.expected);
    EXPECT_EQ(out.bytelength(), static_cast<int32_t>(r.name.size()));
  }
}

}  // namespace valid_filename_tests
