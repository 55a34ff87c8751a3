#include "storage/msgerr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Every byte value's name and user text, one line each: code, name, text, tab-separated.
TEST(msgerr, names_and_texts_of_every_code) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / "result_codes.txt");
  int32_t code = 0;
  for (std::string line; std::getline(in, line); ++code) {
    SCOPED_TRACE(line);
    const size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos);
    ASSERT_EQ(std::stoi(line.substr(0, tab1)), code);
    EXPECT_EQ(msgerr_image(code).c_str(), line.substr(tab1 + 1, tab2 - tab1 - 1));
    EXPECT_EQ(msgerr_text(code).c_str(), line.substr(tab2 + 1));
    // The exception a reply's code raises names the code as the reply's description does.
    EXPECT_EQ(server_exception(code).describe(), "server_exception(" + line.substr(tab1 + 1, tab2 - tab1 - 1) + ")");
  }
  EXPECT_EQ(code, 256);
  EXPECT_STREQ(msgerr_image(-1).c_str(), "error (-1)");
  EXPECT_STREQ(msgerr_image(256).c_str(), "error (256)");
  EXPECT_STREQ(server_exception(-1).what(), "server_exception(error (-1))");
}

TEST(msgerr, the_code_base_raises_keeps_its_name) {
  EXPECT_STREQ(msgerr_image(MSG_ERR_INVALID_PARAMETERS).c_str(), "MSG_ERR_INVALID_PARAMETERS");
  EXPECT_EQ(MSG_ERR_RECVFAILED, 89);
  EXPECT_EQ(MSG_ERR_LOCKED, 118);
}

}  // namespace
