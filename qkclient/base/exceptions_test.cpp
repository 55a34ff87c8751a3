/*
 * Checks the texts of the exception classes and of platerror, and how platerror takes over the
 * last error. Run-time texts are compared with strerror, so no C library wording is fixed here.
 * Each case sets errno directly before the call that reads it.
 */
#include "base/exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/exitcodes.h"

namespace {

TEST(exceptions, texts) {
  EXPECT_STREQ(server_exception(MSG_ERR_INVALID_PARAMETERS).what(), "server_exception(MSG_ERR_INVALID_PARAMETERS)");
  unix_exception e(ENOENT);
  EXPECT_EQ(e.error(), ENOENT);
  EXPECT_EQ(e.describe(), std::string("Unix exception ") + strerror(ENOENT) + "\n");
  EXPECT_STREQ(e.text().c_str(), e.what());
  errno = EACCES;
  EXPECT_EQ(unix_exception().error(), EACCES);
  struct plain : uexception {};
  EXPECT_STREQ(plain().what(), "");
}

TEST(exceptions, platerror_describe) {
  struct row {
    int32_t code;
    int32_t source;
    std::string expected;
  };
  // The exit-code range is tested before the source, so the plug-in row gets its exit text
  // although its source is the run time. 0x80070005 is negative as int32_t, so it prints in hex,
  // and its low word 5 leads to EACCES.
  const row rows[] = {
      {0, platerror::SOURCE_SYSTEM, "code 0: success"},
      {EXIT_CANCELED, platerror::SOURCE_SYSTEM, "code 536870925: externally cancelled"},
      {EXIT_PLUGIN_ERROR_14, platerror::SOURCE_RUNTIME, "code 536870976: plugin error 14"},
      {5, platerror::SOURCE_SYSTEM, std::string("code 5: ") + strerror(EACCES)},
      {static_cast<int32_t>(0x80070005u), platerror::SOURCE_SYSTEM,
       std::string("code 0x80070005: ") + strerror(EACCES)},
      {12345, platerror::SOURCE_SYSTEM, "code 12345: No error description string"},
      {ENOENT, platerror::SOURCE_RUNTIME, std::string("code 2: ") + strerror(ENOENT)},
      {ECONNREFUSED, platerror::SOURCE_SOCKETS, std::string("code 111: ") + strerror(ECONNREFUSED)},
  };
  for (const row& r : rows) EXPECT_STREQ(platerror(r.code, r.source).describe().c_str(), r.expected.c_str());
}

TEST(exceptions, platerror_capture_takes_the_sources_last_error) {
  platerror system(0, platerror::SOURCE_SYSTEM);
  errno = EACCES;
  system.capture();
  EXPECT_EQ(system.code, 5);
  platerror runtime(0, platerror::SOURCE_RUNTIME);
  // The run-time source keeps the errno value itself; the system source would turn ENOSPC into
  // 112.
  errno = ENOSPC;
  runtime.capture();
  EXPECT_EQ(runtime.code, ENOSPC);
}

}  // namespace
