#include "base/strassoc.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "base/assoc.h"
#include "base/debug.h"
#include "capture.h"
#include "text/zone_guard_test.h"

namespace {

TEST(strassoc, setters_store_their_texts) {
  strassoc t;
  t.set_int("int", -7);
  t.set_short("short", -1);
  t.set_long("long", INT32_MIN);
  t.set_ushort("ushort", 65535);
  t.set_uint("uint", 4294967295u);
  t.set_ulong("ulong", 7u);
  t.set_uint64("u64", UINT64_MAX);
  t.set_double("double", 2.5, 3);
  // 2.5 lies exactly halfway between 2 and 3, and the formatting rounds such a tie to the even
  // digit, so the stored text is "2" and not "3".
  t.set_double("double0", 2.5, 0);
  const char* expect[][2] = {
      {"int", "-7"},          {"short", "-1"}, {"long", "-2147483648"},         {"ushort", "65535"},
      {"uint", "4294967295"}, {"ulong", "7"},  {"u64", "18446744073709551615"}, {"double", "2.500"},
      {"double0", "2"}};
  for (auto& e : expect) EXPECT_STREQ(t.get(e[0]).c_str(), e[1]) << e[0];
}

// The integer readers stop at the first character that is no digit, so "0x10" gives 0 and "1e3"
// gives 1 where the double reader takes the whole number. For unsigned reads a minus sign wraps:
// "\t-2.75" yields 2, then 4294967296 - 2 = 4294967294. A magnitude over the limit saturates
// before the sign is looked at, so "-99999999999" gives UINT32_MAX.
TEST(strassoc, getters_read_numbers_as_far_as_they_go) {
  const struct {
    const char* text;
    int32_t as_int;
    uint32_t as_uint;
    double as_double;
  } cases[] = {
      {"", 0, 0, 0.0},
      {"0x10", 0, 0, 16.0},  // "%lf" reads hexadecimal numbers ...
      {"0x1p4", 0, 0, 16.0},
      {"1e400", 1, 1, HUGE_VAL},  // ... and overflows to infinity
      {"-1e400", -1, 4294967295u, -HUGE_VAL},
      {" 42", 42, 42, 42.0},
      {"12abc", 12, 12, 12.0},
      {"abc", 0, 0, 0.0},
      {"-1", -1, 4294967295u, -1.0},
      {"+5", 5, 5, 5.0},
      {"1e3", 1, 1, 1000.0},
      {"\t-2.75", -2, 4294967294u, -2.75},
      {"99999999999", INT32_MAX, UINT32_MAX, 99999999999.0},
      {"-99999999999", INT32_MIN, UINT32_MAX, -99999999999.0},
  };
  strassoc t;
  for (const auto& c : cases) {
    t.set("v", c.text);
    EXPECT_EQ(t.get_int("v"), c.as_int) << c.text;
    EXPECT_EQ(t.get_uint("v"), c.as_uint) << c.text;
    EXPECT_DOUBLE_EQ(t.get_double("v"), c.as_double) << c.text;
  }
  EXPECT_EQ(t.get_int("absent"), 0);
  EXPECT_FALSE(t.get_flag(""));
  // With a nonzero value now stored under the empty key, the next check passes only through
  // get_flag's test of the key itself, not because the entry is absent.
  t.set("", "1");
  EXPECT_FALSE(t.get_flag(""));  // an empty key is never a flag
  t.set("on", "3");
  EXPECT_TRUE(t.get_flag("on"));
}

TEST(strassoc, integer_keys_use_their_decimal_text) {
  strassoc t;
  t.set_int(-5, 3);
  EXPECT_STREQ(t.get("-5").c_str(), "3");
  t.set(12, "-1");
  EXPECT_EQ(t.get_uint(12), 4294967295u);
  EXPECT_EQ(t.get_int(-5), 3);
  EXPECT_TRUE(t.get_flag(-5));
  // Key 99 was never set: the absent entry reads as empty text, then as 0, then as false.
  EXPECT_FALSE(t.get_flag(99));
  EXPECT_STREQ(t.get(12).c_str(), "-1");
}

TEST(strassoc, expand_stores_items_and_reports_bad_ones) {
  line_capture cap;
  strassoc t;
  t.expand("a=1;b=2", ';');
  EXPECT_EQ(t.get_int("a"), 1);
  EXPECT_EQ(t.get_int("b"), 2);
  EXPECT_TRUE(cap.lines().empty());

  strassoc u;
  // The middle item "b" splits at "=" into one field instead of two, so it is reported with its
  // index 1, and the items around it are still stored.
  u.expand("a=1;b;c=3", ';');
  EXPECT_TRUE(cap.contains("bad argument in expand [1]=b (size=3 sep=;=)"));
  EXPECT_EQ(u.size(), 2);
  cap.clear();
  u.expand("x=1=2", ';');
  strassoc z;
  z.expand(ustring("k=v"), '\0');  // a 0 separator: one item, never a walk past the end
  EXPECT_STREQ(z.get("k").c_str(), "v");
  EXPECT_TRUE(cap.contains("bad argument in expand [0]=x=1=2 (size=1 sep=;=)"));
  cap.clear();
  u.expand("", ';');
  // Leading separators are skipped before the first item, so a text of nothing but separators
  // gives no items and no report.
  u.expand(";;", ';');
  EXPECT_TRUE(cap.lines().empty());
  // Four items remain: "d=4", "", "=e" and "f=". The same splitting rule applies at "=", so "=e"
  // gives only the field "e" and "f=" only "f"; an item with an empty key or an empty value is
  // therefore reported, not stored.
  u.expand(";d=4;;=e;f=;", ';');  // leading and trailing separators make no items
  EXPECT_EQ(u.get_int("d"), 4);
  EXPECT_TRUE(cap.contains("bad argument in expand [1]= (size=4"));
  EXPECT_TRUE(cap.contains("bad argument in expand [2]==e (size=4"));
  EXPECT_TRUE(cap.contains("bad argument in expand [3]=f= (size=4"));
  u.expand("a=9", ';');  // a later item replaces
  EXPECT_EQ(u.get_int("a"), 9);
}

// The shapes the file layer's handle and growable memory file give expand_file and to_filelist.
struct fake_list {
  explicit fake_list(int32_t capacity) : capacity(capacity) {}
  int32_t capacity;
  std::string bytes;
};
struct fake_handle {
  explicit fake_handle(fake_list* list = nullptr) : list(list) {}
  bool isnull() const { return !list; }
  int32_t size() const { return list ? static_cast<int32_t>(list->bytes.size()) : 0; }
  void getdata(int32_t offset, int32_t count, void* out) const { memcpy(out, list->bytes.data() + offset, count); }
  // Only the pointer is kept and nothing here deletes it, so whoever receives the handle must free
  // the list.
  void attach(fake_list* fresh) { list = fresh; }
  void append_string(const ustring& text) { list->bytes.append(text.c_str(), text.bytelength()); }
  fake_list* list;
};

TEST(strassoc, to_filelist_and_expand_file_round_trip) {
  strassoc t;
  t.set("a", "1");
  t.set("b", "2");
  fake_handle file = t.to_filelist<fake_handle, fake_list>('\n');
  // Frees the list made inside to_filelist at the end of the test; file.list stays valid until
  // then.
  std::unique_ptr<fake_list> hold(file.list);
  EXPECT_EQ(file.list->capacity, 0);  // the default capacity
  EXPECT_EQ(file.list->bytes, "b=2\na=1\n");

  strassoc back;
  // Reads the 8 bytes back through size and getdata; the separator after the last item adds no
  // third entry.
  back.expand_file(file, '\n');
  EXPECT_EQ(back.size(), 2);
  EXPECT_STREQ(back.get("a").c_str(), "1");
  EXPECT_STREQ(back.get("b").c_str(), "2");
  back.expand_file(fake_handle(), '\n');  // an empty handle expands nothing
  EXPECT_EQ(back.size(), 2);
}

TEST(strassoc, filelist_text_round_trips_and_refuses_unreadable_entries) {
  strassoc t;
  t.set("a", "1");
  t.set("b", "2");
  std::string expect;
  // Built from keys() so that the list must follow the table's own walk order; the literal below
  // then fixes that order.
  for (const ustring& k : t.keys()) expect += k.to_std() + "=" + t.get(k).to_std() + "\n";
  EXPECT_EQ(t.filelist_text('\n').to_std(), expect);
  EXPECT_EQ(expect, "b=2\na=1\n");  // bucket order: "b" lies in bucket 11, "a" in 29

  line_capture cap;
  // The three entries cover "=" in a value, the separator in a value and "=" in a key. They stay
  // in the table and are missing only from the text.
  t.set("eq", "x=y");
  t.set("nl", "p\nq");
  t.set("k=ey", "v");
  ustring text = t.filelist_text('\n');
  EXPECT_EQ(text.to_std(), expect);
  EXPECT_TRUE(cap.contains("entry 'eq' left out"));
  EXPECT_TRUE(cap.contains("entry 'nl' left out"));
  EXPECT_TRUE(cap.contains("entry 'k=ey' left out"));

  strassoc back;
  back.expand(text, '\n');
  EXPECT_EQ(back.size(), 2);
  EXPECT_STREQ(back.get("a").c_str(), "1");
  EXPECT_STREQ(back.get("b").c_str(), "2");
}

TEST(assoc, booleans_and_unescaped_values) {
  assoc t;
  t.set_bool("t", true);
  t.set_bool("f", false);
  EXPECT_STREQ(t.get("t").c_str(), "true");
  EXPECT_STREQ(t.get("f").c_str(), "false");
  const struct {
    const char* value;  // null: absent
    bool fallback;
    bool expect;
  } cases[] = {{"TRUE", false, true},     {"on", false, false},    {"No", true, false}, {"maybe", true, true},
               {nullptr, true, true},     {nullptr, false, false}, {"", true, true},    {" yes", false, false},
               {"&#121;es", false, true}, {"1", false, true},      {"0", true, false},  {"true", true, true},
               {"false", false, false},   {"YES", false, true}};
  for (const auto& c : cases) {
    // Without this, a row with a null value would read the text left by the row before it.
    t.remove("b");
    if (c.value) t.set("b", c.value);
    EXPECT_EQ(t.get_bool("b", c.fallback), c.expect) << (c.value ? c.value : "(absent)") << " " << c.fallback;
  }
  EXPECT_TRUE(t.get_bool("t", false));
  EXPECT_FALSE(t.get_bool("f", true));
}

// An ampersand with no semicolon after it stays as it is, but "&b;" counts as an unknown entity
// and becomes "?". Numeric entities come out as UTF-8, so "&#x20AC;" gives three bytes.
TEST(assoc, unescape_entities) {
  line_capture cap;
  const char* cases[][2] = {{"a&amp;b", "a&b"},
                            {"a&b", "a&b"},
                            {"x&#65;y", "xAy"},
                            {"&bogus;", "?"},
                            {"a&b;c", "a?c"},
                            {"&lt;&gt;&apos;&quot;", "<>'\""},
                            {"&#x20AC;", "\xe2\x82\xac"},
                            {"&#xe9;", "\xc3\xa9"},
                            {"&#99999;", "?"},
                            {"&#;", "?"},
                            {"plain", "plain"},
                            {"", ""}};
  assoc t;
  for (auto& c : cases) {
    t.set("v", c[0]);
    EXPECT_STREQ(t.get_unescaped("v").c_str(), c[1]) << c[0];
  }
  EXPECT_TRUE(cap.contains("xml_message::convert_fromentity('&#99999;') invalid numeric entity"));
  EXPECT_STREQ(t.get_unescaped("absent").c_str(), "");
}

TEST(assoc, dates_and_spans_round_trip_as_text) {
  zone_guard tz("Europe/Berlin");
  assoc t;
  datetime winter(2015, 12, 13);  // local midnight, 23:00 the day before in UTC
  t.set_datetime("utc", winter, true);
  t.set_datetime("local", winter, false);
  EXPECT_STREQ(t.get("utc").c_str(), "2015-12-12 23:00:00");
  EXPECT_STREQ(t.get("local").c_str(), "2015-12-13 00:00:00");
  // The stored text names no zone and is read as UTC, so "2015-12-12 23:00:00" gives local
  // midnight again. The "local" text is compared only as text, since read the same way it would be
  // an hour off.
  EXPECT_EQ(t.get_datetime("utc"), winter);
  t.set("null", "NullValue");
  t.set("bad", "no date here");
  EXPECT_TRUE(t.get_datetime("null").isnull());
  EXPECT_TRUE(t.get_datetime("bad").isillegal());
  t.set("word", "IllegalValue");
  EXPECT_TRUE(t.get_datetime("word").isillegal());

  t.set_timespan("span", timespan_from_hms(1, 2, 3, 0));
  EXPECT_STREQ(t.get("span").c_str(), "01:02:03");
  EXPECT_EQ(t.get_timespan("span"), timespan_from_hms(1, 2, 3, 0));
  // All bits set marks the invalid span. It is stored as a word and read back as the same value,
  // and an absent key gives it too, unlike the integer getters, which give 0.
  t.set_timespan("illegal", ~timespan{0});
  EXPECT_STREQ(t.get("illegal").c_str(), "IllegalValue");
  EXPECT_EQ(t.get_timespan("illegal"), ~timespan{0});
  EXPECT_EQ(t.get_timespan("absent"), ~timespan{0});
}

// A subclass's own set is the one the typed setters store through.
TEST(assoc, typed_setters_store_through_the_virtual_set) {
  struct upper_values : assoc {
    int calls = 0;
    void set(const ustring& key, const ustring& value) override {
      ++calls;
      // Naming the base class is needed here: a plain set would call this override again without
      // end.
      assoc::set(key, value.to_std() + "!");
    }
  } t;
  t.set_int("n", 5);
  t.set_bool("b", true);
  EXPECT_EQ(t.calls, 2);
  EXPECT_STREQ(t.get("n").c_str(), "5!");
  // The count stays at 2 and "x" gets no "!", because a call qualified with the class name skips
  // virtual dispatch.
  t.expand("x=1", ';');  // expand stores with the table's own set
  EXPECT_EQ(t.calls, 2);
  EXPECT_STREQ(t.get("x").c_str(), "1");
}

}  // namespace
