// A string size the body refuses must fail the construction. The check is an assertion, which with
// a debug object reports and returns; so this test lives with the object, where the code after a
// returning assertion runs as it does in the program.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "base/exceptions.h"
#include "diag/diag_fixture.h"
#include "text/ustring.h"

namespace {

using string_limits = diag_test;

TEST_F(string_limits, refused_sizes_fail_the_construction) {
  EXPECT_THROW(ustring('x', INT_MAX), server_exception);
  EXPECT_THROW(ustring("x", INT_MAX), server_exception);
  ustring s("keep");
  EXPECT_THROW(s.getbuffer(INT_MAX), server_exception);
  EXPECT_TRUE(last().find("INTERNAL ERROR: <0001> assert error (i < 2147483647), stringbase line") != std::string::npos)
      << last();
}

TEST_F(string_limits, refused_data_block_lengths_read_nothing) {
  // Announces the length and would deliver any number of bytes: a length that is no string's
  // (0x7fffffff, or negative) is refused before any byte is asked for.
  struct endless_reader {
    uint32_t length;
    bool length_read = false;
    int64_t asked = 0;
    int32_t read(void* p, int32_t n) {
      auto* b = static_cast<unsigned char*>(p);
      if (!length_read) {
        for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(length >> (8 * i));
        length_read = true;
        return n;
      }
      asked += n;
      memset(p, 'a', static_cast<size_t>(n));
      return n;
    }
  };
  for (uint32_t length : {0x7fffffffu, 0xffffffffu, 0x80000000u}) {
    SCOPED_TRACE(length);
    endless_reader r{length};
    EXPECT_THROW(ustring s(r), server_exception);
    EXPECT_EQ(r.asked, 0);
    EXPECT_NE(last().find("INTERNAL ERROR: <0001> assert error (len >= 0 && len < 2147483647), ustring line"),
              std::string::npos)
        << last();
  }
}

}  // namespace
