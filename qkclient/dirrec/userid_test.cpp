#include "dirrec/userid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dirrec/dirrec_test_support.h"

namespace {

class identities : public dirrec_test {
 protected:
  // The simulator and the tables it registers into are the process's: each test starts from
  // empty ones and leaves them so.
  void SetUp() override {
    dirrec_test::SetUp();
    forget_identities();
    lines_.clear();
  }
  void TearDown() override {
    forget_identities();
    dirrec_test::TearDown();
  }
  static void forget_identities() {
    passwdsimulator::release();
    user_table().clear();
    group_table().clear();
  }
};

std::string text_of(const fileref& f) { return f.isnull() ? std::string() : std::string(f.to_ustring().c_str()); }

TEST_F(identities, tables_keep_the_first_name_of_an_id) {
  userid users;
  EXPECT_TRUE(users.registered_only());
  EXPECT_EQ(users.count(), 0);
  users.add(5, "alice");
  users.add(5, "bob");
  EXPECT_STREQ(users.name_of(5).c_str(), "alice");
  EXPECT_TRUE(users.name_of(6).isempty());
  users.ensure(5);
  EXPECT_STREQ(users.name_of(5).c_str(), "alice");
  // An id nothing registered: stored with the empty name, traced, never an assertion.
  users.ensure(7);
  EXPECT_EQ(users.count(), 2);
  EXPECT_TRUE(users.name_of(7).isempty());
  EXPECT_TRUE(lines_.contains("userid::name_for_id: no name registered for user id 7"));
  EXPECT_FALSE(lines_.contains("assert"));
  groupid groups;
  groups.ensure(-3);
  EXPECT_TRUE(lines_.contains("groupid::name_for_id: no name registered for group id -3"));
  users.clear();
  EXPECT_EQ(users.count(), 0);
  EXPECT_TRUE(lines_.contains("associd::clear: clearing all entries"));
}

TEST_F(identities, the_text_form_round_trips) {
  userid users;
  EXPECT_EQ(text_of(users.to_file()), "");
  users.add(0, "unknown");
  users.add(-1, "nobody:x");  // a colon is written as it is
  users.add(1000, "DOMAIN\\J\xC3\xBCrgen");
  const fileref text = users.to_file();
  EXPECT_TRUE(lines_.contains("associd::to_file: creating fileref for 3 elements"));
  const std::string lines = text_of(text);
  for (const char* line : {"0:unknown\n", "-1:nobody:x\n", "1000:DOMAIN\\J\xC3\xBCrgen\n"})
    EXPECT_NE(lines.find(line), std::string::npos) << line;
  EXPECT_EQ(lines.size(), std::string("0:unknown\n-1:nobody:x\n1000:DOMAIN\\J\xC3\xBCrgen\n").size());

  users.clear();
  EXPECT_TRUE(users.from_file(text));
  EXPECT_EQ(users.count(), 3);
  EXPECT_STREQ(users.name_of(1000).c_str(), "DOMAIN\\J\xC3\xBCrgen");
  EXPECT_STREQ(users.name_of(-1).c_str(), "nobody");  // cut at the unquoted colon
  EXPECT_TRUE(lines_.contains("associd::from_file: loaded 3 elements"));
}

TEST_F(identities, reading_text_never_fails) {
  const struct {
    const char* text;
    int32_t id;
    const char* name;
    int32_t count;
  } rows[] = {
      {"5:a:b\n", 5, "a", 1},
      {"abc\n", 0, "", 1},
      {"\n\n\n7:x\n\n8:y", 8, "y", 2},
      {"  -12:neg\n", -12, "neg", 1},
      {"9\n", 9, "", 1},
      {"3:\"q:r\"\n", 3, "\"q:r\"", 1},  // a quoted colon does not split
      {"", 0, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    userid users;
    fileref f;
    f.from_ustring(r.text);
    EXPECT_TRUE(users.from_file(f));
    EXPECT_EQ(users.count(), r.count);
    EXPECT_STREQ(users.name_of(r.id).c_str(), r.name);
  }
  // An id already there keeps its name.
  userid users;
  users.add(4, "first");
  fileref f;
  f.from_ustring("4:second\n");
  users.from_file(f);
  EXPECT_STREQ(users.name_of(4).c_str(), "first");
}

TEST_F(identities, the_simulator_hands_out_dense_ids) {
  passwdsimulator& sim = passwdsimulator::instance();
  EXPECT_EQ(&passwdsimulator::instance(), &sim);
  EXPECT_EQ(sim.user_id("unknown"), 0);
  EXPECT_EQ(sim.group_id("unknown"), 0);
  EXPECT_EQ(sim.user_id("BUILTIN\\Administrators"), 1);
  EXPECT_EQ(sim.group_id("Everyone"), 1);
  EXPECT_EQ(sim.user_id("builtin\\administrators"), 2);  // letter case counts
  EXPECT_EQ(sim.user_id("BUILTIN\\Administrators"), 1);
  EXPECT_STREQ(user_table().name_of(1).c_str(), "BUILTIN\\Administrators");
  EXPECT_STREQ(group_table().name_of(0).c_str(), "unknown");
  EXPECT_STREQ(group_table().name_of(1).c_str(), "Everyone");
  // The dumps list the mappers in byte order of the names.
  EXPECT_EQ(text_of(sim.dump_users()), "1:BUILTIN\\Administrators\n2:builtin\\administrators\n0:unknown\n");
  EXPECT_EQ(text_of(sim.dump_groups()), "1:Everyone\n0:unknown\n");

  // A later instance starts again from 0; the tables keep their first names.
  passwdsimulator::release();
  passwdsimulator& again = passwdsimulator::instance();
  EXPECT_EQ(again.user_id("someone"), 1);
  EXPECT_STREQ(user_table().name_of(1).c_str(), "BUILTIN\\Administrators");
}

// Threads asking for the same names at once: the simulator is made once, every name gets one id
// and the ids stay dense.
TEST(identities_threads, one_id_per_name_from_many_threads) {
  passwdsimulator::release();
  constexpr int kThreads = 8, kNames = 50;
  std::vector<std::vector<int32_t>> seen(kThreads, std::vector<int32_t>(kNames));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kNames; ++i) {
        const int n = (i * 7 + t) % kNames;
        seen[t][n] = passwdsimulator::instance().group_id(ustring(("group-" + std::to_string(n)).c_str()));
      }
    });
  for (std::thread& t : threads) t.join();
  std::vector<bool> used(kNames + 1, false);
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], seen[0][n]) << n;
    ASSERT_GE(seen[0][n], 1);  // 0 is "unknown"
    ASSERT_LE(seen[0][n], kNames);
    EXPECT_FALSE(used[seen[0][n]]);
    used[seen[0][n]] = true;
  }
  passwdsimulator::release();
  group_table().clear();
}

}  // namespace
