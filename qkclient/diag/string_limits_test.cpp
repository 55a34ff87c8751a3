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

TEST_F(string_limits, refused_data_block_length_reads_nothing) {
  // Announces 0x7fffffff bytes and would deliver them all: the length is refused before any byte
  // is asked for.
  struct endless_reader {
    bool length_read = false;
    int64_t asked = 0;
    void read(void* p, int32_t n) {
      auto* b = static_cast<unsigned char*>(p);
      if (!length_read) {
        b[0] = 0xff, b[1] = 0xff, b[2] = 0xff, b[3] = 0x7f;
        length_read = true;
        return;
      }
      asked += n;
      memset(p, 'a', static_cast<size_t>(n));
    }
  };
  endless_reader r;
  EXPECT_THROW(ustring s(r), server_exception);
  EXPECT_EQ(r.asked, 0);
}

}  // namespace
