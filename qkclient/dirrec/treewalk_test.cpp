#include "dirrec/treewalk.h"

#include <gtest/gtest.h>

#include <memory>

#include "dirrec/direlem.h"

namespace {

// A walk over a fixed number of items that records its own destruction.
class counting_walk : public treewalk {
 public:
  counting_walk(int items, bool* destroyed) : items_(items), destroyed_(destroyed) {}
  ~counting_walk() override { *destroyed_ = true; }

  bool getnext(DIRELEM&) override {
    if (!error_text_.isempty() || given_ == items_) return false;
    if (++given_ == 2) error_text_ = "walk broke";
    return true;
  }
  int count() override { return items_; }
  upath root() const override { return upath("/srv/mail", 1); }

 private:
  int items_;
  int given_ = 0;
  bool* destroyed_;
};

TEST(treewalk, through_the_base_a_failed_walk_stops_and_is_destroyed) {
  bool destroyed = false;
  std::unique_ptr<treewalk> walk(new counting_walk(5, &destroyed));
  EXPECT_EQ(walk->count(), 5);
  EXPECT_EQ(walk->root().kind(), 1);
  EXPECT_TRUE(walk->errortext().isempty());

  int given = 0;
  DIRELEM element;
  while (walk->getnext(element)) ++given;
  EXPECT_EQ(given, 2);  // the second item set the error text: nothing after it
  ustring text = walk->errortext();
  EXPECT_STREQ(text.c_str(), "walk broke");
  text = "changed";  // a copy: the walk keeps its own
  EXPECT_STREQ(walk->errortext().c_str(), "walk broke");

  walk.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
