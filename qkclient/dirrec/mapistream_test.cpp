#include "dirrec/mapistream.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/memman_internal.h"
#include "base/memman_test_support.h"

namespace {

TEST(mapistream, answers_its_class_name) {
  std::unique_ptr<mapistream> stream(new mapistream);
  EXPECT_STREQ(stream->classname(), "mapistream");
}

void mapistream_tag_child() {
  memman_test_support::child_env env;
  memman::initialize(memman::MODE_STATS, "mapistream_test");
  delete new mapistream;
  const memman::detail::allocstats* r = memman::detail::find_record("mapistream", false);
  CHILD_CHECK(r != nullptr);
  CHILD_CHECK_EQ(r->newcall, 1.0);
  CHILD_CHECK_EQ(r->frecall, 1.0);
  env.pass();
}

TEST(mapistream, allocations_carry_the_class_tag) { IN_CHILD(mapistream_tag_child); }

}  // namespace
