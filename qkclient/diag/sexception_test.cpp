/*
 * Checks the code names, the two stack walks and the text of the frame lines, and that a
 * structured exception leaving a thread body is reported as such. The traces come from the real
 * stack of the test, while the fault objects are built by hand with a null context.
 */
#include "diag/sexception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/diag_fixture.h"
#include "platform/threadbase.h"

namespace exceptions_fixture {
// Kept out of line so that it has a frame of its own, and outside the unnamed namespace because
// the symbol lookup finds only names visible to the dynamic linker.
__attribute__((noinline)) std::vector<ustring> trace_from_here() { return win_sexception::ubacktraceme(); }
}  // namespace exceptions_fixture

namespace {

using exceptions_fixture::trace_from_here;

TEST(exceptions, structured_exception_names) {
  EXPECT_STREQ(exception_code_name(0xC0000005u), "ACCESS_VIOLATION");
  EXPECT_STREQ(exception_code_name(0xC00000FDu), "STACK_OVERFLOW");
  EXPECT_STREQ(exception_code_name(0x80000003u), "BREAKPOINT");
  EXPECT_STREQ(exception_code_name(VELMORA_TRACE), "VELMORA_TRACE");
  EXPECT_STREQ(exception_code_name(0x40000015u), "- unknown exception code -");
}

TEST(exceptions, ubacktraceme_starts_at_its_caller) {
  std::vector<ustring> frames = trace_from_here();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(std::string(frames[0].c_str()).find("exceptions_fixture::trace_from_here()+0x"), std::string::npos)
      << frames[0].c_str();
  EXPECT_LE(frames.size(), 101u);
  // Without a context the result is empty; the current stack is not used in its place.
  EXPECT_TRUE(win_sexception(0xC0000005u, nullptr, 1).ubacktrace().empty());
}

// A structured exception that escapes a thread body is reported with its own report, in the
// context of the thread procedure, not as an unknown exception.
TEST_F(diag_test, structured_exception_from_a_thread_body) {
  struct thrower : threadbase {
    thrower() : threadbase("sehthread") {}
    ~thrower() override { join(); }
    // The thread number 77 is made up, so finding it in the log shows that the report takes the
    // number from the exception and not from the running thread.
    void body() override { throw win_sexception(0xC0000005u, nullptr, 77); }
  };
  thrower t;
  t.start();
  // Waits for the thread to end, so its report is complete before the lines are read.
  t.join();
  bool reported = false, unknown = false;
  for (const std::string& line : lines()) {
    reported |= line.find("threadimpl::runthread() - Windows structured exception ACCESS_VIOLATION in threadID 77") !=
                std::string::npos;
    unknown |= line.find("Unknown exception") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  EXPECT_FALSE(unknown);
}

// 0x1234 belongs to no loaded module, so it is printed as a bare address padded to eight digits.
// The third address is never reached.
TEST(exceptions, frame_lines_stop_at_filler_addresses) {
  void* frames[] = {reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0xCCCCCCCCull),
                    reinterpret_cast<void*>(0x5678)};
  std::vector<ustring> lines = frame_lines(frames, 3);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_STREQ(lines[0].c_str(), "0x00001234");
}

}  // namespace
