/*
 * Exercises the ids, their table keys, the plug-in filter and the numeric id against fixed inputs
 * and expected texts. New work-order ids depend on the clock and on a counter shared by the whole
 * process, so the tests that make them check prefix, order and distinctness rather than an exact
 * number. The table test also watches a reference count to see that tassoc holds and releases what
 * it stores. None of the tests reads the start-up constants.
 */
#include "xml/ids.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "base/refcounter.h"
#include "base/tassoc.h"

namespace {

TEST(ids, text_forms) {
  EXPECT_STREQ(widtype("job", 2).image().c_str(), "job#2");
  EXPECT_STREQ(widtype("job", 0).image().c_str(), "job#0");
  EXPECT_STREQ(widtype("job", -1).image().c_str(), "job");
  EXPECT_STREQ(widtype("job", 5).image(false).c_str(), "job");
  EXPECT_STREQ(pidtype("abc", 3).image_number_first().c_str(), "3-abc");
  // The unset number is printed here, while image leaves negative numbers out.
  EXPECT_STREQ(pidtype().image_number_first().c_str(), "-1-");
  EXPECT_TRUE(widtype("Job", 1) == widtype("JOB", 1));
  EXPECT_FALSE(widtype("job", 1) == widtype("job", 2));
  EXPECT_TRUE(pidtype("SQL", 3006) == pidtype("sql", 3006));
  EXPECT_FALSE(pidtype("sql", 3006) == pidtype("sql", 6));
}

TEST(ids, keys_hash_their_text_forms) {
  EXPECT_EQ(tassoc_key<widtype>::hash(widtype("job", 2)), ustring("job#2").hashvalue());
  EXPECT_EQ(tassoc_key<widtype>::hash(widtype("job", -1)), ustring("job").hashvalue());
  EXPECT_EQ(tassoc_key<pidtype>::hash(pidtype("abc", 3)), ustring("3-abc").hashvalue());
  // Ids differing only in letter case meet in one bucket and under one index hash.
  EXPECT_EQ(tassoc_key<widtype>::hash(widtype("JoB", 2)), tassoc_key<widtype>::hash(widtype("job", 2)));
  EXPECT_EQ(tassoc_key<widtype>::index_hash(widtype("JoB", 2)), tassoc_key<widtype>::index_hash(widtype("job", 2)));
  EXPECT_NE(tassoc_key<widtype>::index_hash(widtype("job", 2)), tassoc_key<widtype>::index_hash(widtype("job", 3)));
  EXPECT_EQ(tassoc_key<pidtype>::index_hash(pidtype("SQL", 3006)),
            tassoc_key<pidtype>::index_hash(pidtype("sql", 3006)));
  // The number goes into the index hash along with the name, so a Windows plug-in and its bare
  // kind stay apart.
  EXPECT_NE(tassoc_key<pidtype>::index_hash(pidtype("sql", 3006)), tassoc_key<pidtype>::index_hash(pidtype("sql", 6)));

  // Numbers -1 and -2 hash the name alone: one bucket, two keys.
  tassoc<widtype, int> t;
  t.set(widtype("job", -1), 1);
  t.set(widtype("job", -2), 2);
  EXPECT_EQ(t.bucket_of(widtype("job", -1)), t.bucket_of(widtype("job", -2)));
  EXPECT_EQ(t.size(), 2);
  // Finding 2 rather than 1 shows that equality compares the numbers inside the shared bucket,
  // while the letter case of the name is ignored.
  EXPECT_EQ(t.get(widtype("JOB", -2)), 2);
}

// A minimal counted object, so that the test below can follow how many references the tables hold.
class message : public countptr {
 public:
  QK_ALLOC_TAG("message")
};

// The sub-work-order progress record: every field 0 but the two ratios, which start at 1.0.
struct subwid_info {
  int32_t flag = 0;
  int32_t done = 0;
  double ratio_a = 1.0;
  double ratio_b = 1.0;
  int64_t bytes = 0;
};

TEST(ids, table_instances_keyed_by_ids) {
  tassoc<widtype, refcounter<message>> by_wid;
  refcounter<message> m(new message);
  by_wid.set(widtype("wo", 3), m);
  EXPECT_EQ(by_wid.get(widtype("WO", 3)).get(), m.get());
  EXPECT_TRUE(by_wid.get(widtype("wo", 4)).isnull());
  // One reference is m itself and the other is the copy stored under ("wo", 3); the lookups above
  // leave none behind.
  EXPECT_EQ(m->refcount(), 2);

  tassoc<widtype, subwid_info> progress;
  // A missing key yields a default-built value, not zeroed memory: the ratios of 1.0 show the
  // difference.
  subwid_info absent = progress.get(widtype("wo", 1));
  EXPECT_EQ(absent.flag, 0);
  EXPECT_EQ(absent.ratio_a, 1.0);
  EXPECT_EQ(absent.ratio_b, 1.0);
  subwid_info p;
  p.flag = 1;
  p.ratio_a = 0.5;
  progress.set(widtype("wo", 1), p);
  EXPECT_EQ(progress.get(widtype("wo", 1)).ratio_a, 0.5);

  tassoc<pidtype, refcounter<message>> by_pid;
  by_pid.set(pidtype("sql", 3006), m);
  EXPECT_TRUE(by_pid.exists(pidtype("SQL", 3006)));
  EXPECT_FALSE(by_pid.exists(pidtype("sql", 6)));
  // by_pid added a third reference; clearing both tables must release theirs and leave only m.
  by_pid.clear();
  by_wid.clear();
  EXPECT_EQ(m->refcount(), 1);
}

// Each row holds the input, then the expected name and sequence. "x#" and "x#-3" stay whole names
// because nothing, or a minus sign, follows the mark; "#5" is accepted with an empty name; the
// last row exceeds int32_t and stops at its limit.
TEST(ids, work_order_ids_parse_at_the_last_hash) {
  struct {
    const char* text;
    const char* name;
    int32_t seq;
  } rows[] = {{"x", "x", -1},       {"x#12", "x", 12},
              {"a#b#7", "a#b", 7},  {"x#y1", "x#y1", -1},
              {"x#", "x#", -1},     {"#5", "", 5},
              {"0", "0", -1},       {"Browse", "Browse", -1},
              {"x#-3", "x#-3", -1}, {"x#99999999999", "x", 2147483647}};
  for (const auto& r : rows) {
    widtype w = widtype::parse(ustring(r.text));
    EXPECT_STREQ(w.name.c_str(), r.name) << r.text;
    EXPECT_EQ(w.seq, r.seq) << r.text;
  }
}

TEST(ids, new_ids_have_the_fixed_text_and_never_repeat) {
  widtype nah = widtype::parse(ustring("NAH-12345"));
  EXPECT_STREQ(nah.image().c_str(), "NAH-12345");
  EXPECT_TRUE(nah.is_new());
  // Many ids within one millisecond are still distinct and rising, across both kinds.
  uint64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    // The two kinds alternate because they draw on one counter; with separate counters an NAH id
    // and a COD id could carry the same number.
    widtype w = i % 2 ? widtype::new_cod() : widtype::new_nah();
    const char* text = w.name.c_str();
    ASSERT_EQ(strncmp(text, i % 2 ? "COD-" : "NAH-", 4), 0) << text;
    EXPECT_EQ(w.seq, -1);
    uint64_t ms = strtoull(text + 4, nullptr, 10);
    EXPECT_GT(ms, last) << text;
    last = ms;
  }
  EXPECT_FALSE(widtype::new_cod().is_new());
  EXPECT_TRUE(widtype::new_nah().is_new());
}

TEST(ids_threads, new_ids_are_distinct_across_threads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before the threads start, so the outer vector does not move and each thread appends to
  // its own list without a lock.
  std::vector<std::vector<uint64_t>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      // The temporary id lives until the end of the full expression, so its text stays valid while
      // strtoull reads it.
      for (int i = 0; i < kEach; ++i) made[t].push_back(strtoull(widtype::new_nah().name.c_str() + 4, nullptr, 10));
    });
  // The lists may be read only after these joins. The set then drops duplicates, so a repeated
  // number would leave fewer than 4 * 500 = 2000 elements.
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ids, sub_work_orders_and_empty_ids) {
  EXPECT_STREQ(subwid(widtype::parse(ustring("MOD-7")), 3).image().c_str(), "MOD-7#3");
  // A parent whose name is itself "x#5" gives the name x.
  EXPECT_STREQ(subwid(widtype(ustring("x#5"), -1), 8).image().c_str(), "x#8");
  // A negative sequence number becomes -1, the one value that stands for no sub work order.
  EXPECT_EQ(subwid(widtype(ustring("p"), -1), -4).seq, -1);
  EXPECT_TRUE(widtype::parse(ustring("0")).is_empty());
  EXPECT_TRUE(widtype().is_empty());
  EXPECT_FALSE(widtype::parse(ustring("Browse")).is_empty());
}

TEST(ids, plugin_ids_numbers_names_and_images) {
  pidtype sql(3006);
  EXPECT_EQ(sql.family(), 3000);
  EXPECT_EQ(sql.kind(), 6);
  EXPECT_STREQ(sql.get_name().c_str(), "SQL");
  EXPECT_TRUE(pidtype(3000, 6) == sql);
  EXPECT_TRUE(pidtype(-5).get_name().isempty());
  EXPECT_STREQ(pidtype(101).get_name().c_str(), "scc");
  EXPECT_STREQ(plugin_kind_name(999).c_str(), "kind_max");
  EXPECT_STREQ(plugin_kind_name(-1).c_str(), "none");
  EXPECT_TRUE(plugin_kind_name(45).isempty());
  EXPECT_STREQ(pidtype::family_name(3000).c_str(), "Windows");
  EXPECT_TRUE(pidtype::family_name(3006).isempty());
  EXPECT_STREQ(sql.image(true).c_str(), "SQL#3006");
  EXPECT_STREQ(sql.image(false).c_str(), "SQL");
  EXPECT_STREQ(pidtype().image(true).c_str(), "");
  EXPECT_EQ(sql.hash(), ustring("SQL#3006").hashvalue());
  pidtype bare(6);
  bare.normalise();
  EXPECT_EQ(bare.number, 3006);
}

// In the third row the first dash joins the plug-in part, the second is the sign of -1 and the
// third precedes the name. The fourth row has an empty second, so "#0" follows the plug-in part
// directly, and the fifth has nothing to write.
TEST(ids, make_key_vectors) {
  struct {
    pidtype pid;
    widtype second;
    int32_t n;
    const char* key;
  } rows[] = {
      {pidtype(), widtype(ustring("MOD 1"), 2), -1, "2-MOD_1"},
      {pidtype(3006), widtype(ustring("MOD 1"), 2), -1, "SQL#3006-2-MOD_1"},
      {pidtype(3006), widtype(ustring("a\\b"), -1), 4, "SQL#3006--1-a_b#4"},
      {pidtype(3006), widtype(ustring(""), -1), 0, "SQL#3006#0"},
      {pidtype(), widtype(ustring(""), -1), -1, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_STREQ(r.pid.make_key(r.second, r.n).c_str(), r.key);
  }
  id_record target(ustring("c1"), ustring("t 2"));
  EXPECT_STREQ(pidtype(3006).make_key(widtype(ustring("w"), 1), -1, target).c_str(), "SQL#3006-t_2-1-w");
  EXPECT_STREQ(pidtype().make_key(widtype(ustring("w"), 1), -1, target).c_str(), "t_2-1-w");
  // A target of "0" counts as unset, so the key equals that of the two-argument form.
  EXPECT_STREQ(pidtype(3006).make_key(widtype(ustring("w"), 1), -1, id_record(ustring("c1"), ustring("0"))).c_str(),
               "SQL#3006-1-w");
}

TEST(ids, client_id_records) {
  id_record r(ustring("c"), ustring(""), ustring("v"), ustring("0"));
  EXPECT_STREQ(r.image(1).c_str(), "c");
  EXPECT_STREQ(r.image(3).c_str(), "v");
  EXPECT_STREQ(r.image(0).c_str(), "0");
  EXPECT_STREQ(r.image(5).c_str(), "0");
  EXPECT_TRUE(r.is_set(0));
  EXPECT_TRUE(r.is_set(1));
  EXPECT_FALSE(r.is_set(2));
  EXPECT_FALSE(r.is_set(4));
  EXPECT_FALSE(r.is_set(7));
  EXPECT_FALSE(r.client_id_missing());
  // Index 9 lies outside 1 to 4, so the text "x" is ignored and all four texts become "0".
  r.set(9, ustring("x"));
  EXPECT_STREQ(r.image(2).c_str(), "0");
  EXPECT_TRUE(r.client_id_missing());
  EXPECT_TRUE(r.client_id_is_zero());
}

TEST(ids, plugin_lists_take_or_leave_out_by_number_family_or_kind) {
  stringlist codes;
  codes.push_back(ustring("3006"));
  codes.push_back(ustring("abc"));
  codes.push_back(ustring("1000"));
  pluginidlist list(codes, pluginidlist::LEAVE_OUT);
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(list.entries()[0].number, 3006);
  EXPECT_EQ(list.entries()[1].number, 1000);
  EXPECT_STREQ(list.errors().c_str(), "\"abc\" ");
  for (int p : {1000, 1006, 1999, 3006}) EXPECT_TRUE(list.excludes(p)) << p;
  // 3001 shares only its family with the entry 3006, and 6 only its kind; an entry that has both
  // parts matches the whole number alone.
  for (int p : {2000, 3001, 6}) EXPECT_FALSE(list.excludes(p)) << p;

  stringlist kind;
  kind.push_back(ustring("6"));
  pluginidlist take(kind, pluginidlist::TAKE);
  // The entry 6 is a bare kind and matches that kind in other families too; 3001 and 1000 have the
  // kinds 1 and 0, so the take list excludes them.
  for (int p : {6, 1006, 3006}) EXPECT_FALSE(take.excludes(p)) << p;
  for (int p : {3001, 1000}) EXPECT_TRUE(take.excludes(p)) << p;
  EXPECT_FALSE(pluginidlist().excludes(3006));
}

TEST(ids, numeric_ids) {
  EXPECT_EQ(numid(ustring("42")).value, 42u);
  EXPECT_EQ(numid(ustring("")).value, 0u);
  EXPECT_EQ(numid(ustring("x")).value, 0u);
  // The largest 64-bit value checks that image prints unsigned; a signed conversion would give -1.
  EXPECT_STREQ(numid(18446744073709551615ull).image().c_str(), "18446744073709551615");
}

}  // namespace
