#include "dirrec/mapistream.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(mapistream, answers_its_class_name) {
  std::unique_ptr<mapistream> stream(new mapistream);
  EXPECT_STREQ(stream->classname(), "mapistream");
}

}  // namespace
