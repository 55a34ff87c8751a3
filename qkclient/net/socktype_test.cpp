/*
 * Checks how tsocktype reads an encryption text, including which texts are logged as invalid, and
 * which name it gives each number, in range or not.
 */
#include "net/socktype.h"

#include <gtest/gtest.h>

#include "capture.h"

namespace {

TEST(socktype, from_encryption_values) {
  struct row {
    const char* text;
    int32_t type;
  } rows[] = {
      {"", tsocktype::tcp},        {"tcp", tsocktype::tcp},
      {"TCP", tsocktype::tcp},     {"Proprietary", tsocktype::tcp},
      {"ssl", tsocktype::ssl},     {"sslverify", tsocktype::ssl},
      {"tls", tsocktype::ssl},     {"tls-sa", tsocktype::ssl},
      {"SSL", tsocktype::unknown}, {"udp", tsocktype::unknown},
      {"tc", tsocktype::unknown},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    line_capture lines;
    EXPECT_EQ(tsocktype(ustring(r.text)).value, r.type);
    // Comparing two booleans tests both directions: "udp" must log "tsocktype invalid socktype
    // <udp>", while an accepted text such as "tls-sa" must not log its line.
    EXPECT_EQ(lines.contains(std::string("tsocktype invalid socktype <") + r.text + ">"), r.type == tsocktype::unknown);
  }
}

TEST(socktype, images) {
  EXPECT_STREQ(tsocktype().image().c_str(), "sock_unknown");
  EXPECT_STREQ(tsocktype(1).image().c_str(), "sock_udp");
  EXPECT_STREQ(tsocktype(2).image().c_str(), "sock_tcp");
  EXPECT_STREQ(tsocktype(3).image().c_str(), "sock_ssl");
  // Numbers on both sides of the range, 7 and -1, must fall back to the unknown name.
  EXPECT_STREQ(tsocktype(7).image().c_str(), "sock_unknown");
  EXPECT_STREQ(tsocktype(-1).image().c_str(), "sock_unknown");
}

}  // namespace
