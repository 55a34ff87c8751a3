#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork; "threadsafe" re-executes the binary so threads of earlier tests do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed assertion must not end the whole test binary: tests register the sources they
  // exercise to throw, or check the fatal path in a death test.
  return RUN_ALL_TESTS();
}
