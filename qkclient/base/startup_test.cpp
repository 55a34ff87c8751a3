#include "base/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The core library has no owners of rows: the test registers rows of its own at free places.
std::vector<std::string> events;

void make_a() { events.push_back("make a"); }
void make_b() { events.push_back("make b"); }
void make_c() { events.push_back("make c"); }
void destroy_a() { events.push_back("destroy a"); }
void destroy_c() { events.push_back("destroy c"); }
void record(const char* object, bool making) { events.push_back(std::string(making ? "+" : "-") + object); }

TEST(startup_objects, rows_are_made_in_place_order_and_taken_down_in_reverse) {
  // Registered out of order, as static initialisers of several files would.
  EXPECT_TRUE(startup_objects::register_row(startup_place::mail_library, "c", make_c, destroy_c));
  EXPECT_TRUE(startup_objects::register_row(startup_place::default_id_record, "a", make_a, destroy_a));
  EXPECT_TRUE(startup_objects::register_row(startup_place::cancel_event, "b", make_b, nullptr));
  // A place holds one row; a row needs a maker.
  EXPECT_FALSE(startup_objects::register_row(startup_place::cancel_event, "b2", make_a, nullptr));
  EXPECT_FALSE(startup_objects::register_row(startup_place::dacl_lock, "none", nullptr, destroy_a));
  EXPECT_FALSE(startup_objects::register_row(startup_place::count, "past the end", make_a, nullptr));

  startup_objects::set_hook(record);
  startup_objects::initialize();
  startup_objects::initialize();
  EXPECT_TRUE(startup_objects::initialized());
  startup_objects::teardown();
  startup_objects::teardown();
  EXPECT_FALSE(startup_objects::initialized());
  startup_objects::set_hook(nullptr);

  // b has nothing to take down; the second initialize and teardown do nothing.
  const std::vector<std::string> expected = {"make a", "+a", "make b",    "+b", "make c",
                                             "+c",     "-c", "destroy c", "-a", "destroy a"};
  EXPECT_EQ(events, expected);

  events.clear();
  startup_objects::initialize();
  startup_objects::teardown();
  EXPECT_EQ(events, (std::vector<std::string>{"make a", "make b", "make c", "destroy c", "destroy a"}));
}

}  // namespace
