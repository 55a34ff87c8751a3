#include "xml/ids.h"

#include <gtest/gtest.h>

#include "base/refcounter.h"
#include "base/tassoc.h"

namespace {

TEST(ids, text_forms) {
  EXPECT_STREQ(widtype("job", 2).image().c_str(), "job#2");
  EXPECT_STREQ(widtype("job", 0).image().c_str(), "job#0");
  EXPECT_STREQ(widtype("job", -1).image().c_str(), "job");
  EXPECT_STREQ(widtype("job", 5).image(false).c_str(), "job");
  EXPECT_STREQ(pidtype("abc", 3).image_number_first().c_str(), "3-abc");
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
  EXPECT_NE(tassoc_key<pidtype>::index_hash(pidtype("sql", 3006)), tassoc_key<pidtype>::index_hash(pidtype("sql", 6)));

  // Numbers -1 and -2 hash the name alone: one bucket, two keys.
  tassoc<widtype, int> t;
  t.set(widtype("job", -1), 1);
  t.set(widtype("job", -2), 2);
  EXPECT_EQ(t.bucket_of(widtype("job", -1)), t.bucket_of(widtype("job", -2)));
  EXPECT_EQ(t.size(), 2);
  EXPECT_EQ(t.get(widtype("JOB", -2)), 2);
}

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
  EXPECT_EQ(m->refcount(), 2);

  tassoc<widtype, subwid_info> progress;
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
  by_pid.clear();
  by_wid.clear();
  EXPECT_EQ(m->refcount(), 1);
}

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

}  // namespace
