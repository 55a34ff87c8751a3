#include "dirrec/mapiwinerror.h"

#include <gtest/gtest.h>

#include "standins/win/mapi.h"

namespace {

TEST(mapiwinerror, names_the_codes_it_knows_with_a_full_stop) {
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {MAPI_E_NOT_FOUND, "MAPI_E_NOT_FOUND."},
      {MAPI_E_CALL_FAILED, "MAPI_E_CALL_FAILED"},  // the one name without a full stop
      {1002, "ecJetError."},
      {2435, "ecConditionViolation."},
      {MAPI_W_ERRORS_RETURNED, "MAPI_W_ERRORS_RETURNED."},  // a warning is named like an error
      {MAPI_E_NO_ACCESS, "MAPI_E_NO_ACCESS."},
      {MAPI_E_INVALID_PARAMETER, "MAPI_E_INVALID_PARAMETER."},
      {static_cast<int32_t>(0x80040700u), "MAPI_E_AMBIGUOUS_RECIPT."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(mapiwinerror(c.code).describe().c_str(), c.text);
    ustring text;
    EXPECT_TRUE(mapi_error_name(c.code, text));
    EXPECT_STREQ(text.c_str(), c.text);
  }
  EXPECT_EQ(mapiwinerror(MAPI_E_NOT_FOUND).source, platerror::SOURCE_SYSTEM);
}

TEST(mapiwinerror, a_code_the_table_lacks_reads_as_the_platform_error) {
  for (int32_t code : {0, 1004, static_cast<int32_t>(0x80040101u)}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(mapiwinerror(code).describe().c_str(), platerror(code, platerror::SOURCE_SYSTEM).describe().c_str());
    ustring text("kept");
    EXPECT_FALSE(mapi_error_name(code, text));
    EXPECT_STREQ(text.c_str(), "kept");
  }
}

TEST(mapiwinerror, the_table_holds_258_distinct_codes) {
  EXPECT_EQ(mapi_error_names(), 258);
  // Found one code at a time, the codes of the three groups and the five shared with COM add up to
  // the table: no code is named twice. Every text but one ends in its full stop.
  int found = 0;
  auto look = [&](int32_t code) {
    ustring text;
    if (!mapi_error_name(code, text)) return;
    ++found;
    if (code != MAPI_E_CALL_FAILED) EXPECT_EQ(text.c_str()[text.bytelength() - 1], '.') << code;
  };
  for (int32_t code = 1000; code < 2500; ++code) look(code);
  for (uint32_t n = 0; n < 0x1000; ++n) {
    look(static_cast<int32_t>(0x80040000u | n));
    look(static_cast<int32_t>(0x00040000u | n));
  }
  for (uint32_t com : {0x80004002u, 0x80004005u, 0x80070005u, 0x8007000Eu, 0x80070057u})
    look(static_cast<int32_t>(com));
  EXPECT_EQ(found, 258);
}

}  // namespace
