/*
 * Tests the statistics list through its public calls: storing wide values as 32-bit words, making
 * companion records, carrying between words, merging a child list, committing changes, marking
 * months and printing. A statistic lives in several 12-byte records whose four-character ids
 * differ in class, month or word number, so most tests compare the whole table in slot order
 * through records(), or a single value through value_of(). Refusals are checked twice, by the
 * return value and by the debug line that a line_capture collects. A capture therefore has to be
 * in scope before the call whose message it should see.
 */
#include "storage/statlist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "capture.h"
#include "file/fileref.h"
#include "storage/lebytes.h"

namespace {

// The records in use in table order, as "id=value" texts.
std::vector<std::string> records(const statlist& list) {
  // Free slots are skipped, so a gap in the table does not show in the result, but the order of
  // the used slots does. Tests rely on that order.
  std::vector<std::string> out;
  for (uint32_t i = 0; i < list.recMax(); ++i) {
    const statrec r = statrec::load(list.record(i));
    if (r.inuse()) out.push_back(std::string(r.id, 4) + "=" + std::to_string(r.value));
  }
  return out;
}

uint32_t value_of(const statlist& list, const char* id) {
  // The value is the last four bytes of the 12-byte record, at offset 8. A missing id gives 0xDEAD
  // instead of 0, so a record that was not made cannot pass for one with the value 0.
  uint8_t* r = nullptr;
  return list.search(id, &r) == statlist::NOT_FOUND ? 0xDEADu : load_le32(r + 8);
}

// Collects the output of dump() in memory. open_memstream sets text and size when the stream is
// flushed or closed, so fclose has to come before they are read, and the buffer must then be freed
// here.
std::string dumped(const statlist& list, int32_t format) {
  char* text = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&text, &size);
  list.dump(file, format);
  fclose(file);
  std::string out(text, size);
  free(text);
  return out;
}

// Gives the month letter used as the third character of monthly ids, in local time: tm_mon runs
// from 0 to 11, so March (2) gives 'c'.
char month_now() {
  const time_t now = time(nullptr);
  struct tm fields {};
  localtime_r(&now, &fields);
  return static_cast<char>('a' + fields.tm_mon);
}

TEST(statlist, a_default_list) {
  const statlist list;
  EXPECT_EQ(list.recMax(), 20u);
  EXPECT_EQ(list.recSize(), 12u);
  EXPECT_EQ(list.version(), 2u);
  EXPECT_EQ(list.type(), 4u);
  // A list made for zero records is undefined, not merely empty; other tests use statlist(0) as
  // the undefined case.
  EXPECT_FALSE(statlist(0).isdefined());
  line_capture cap;
  EXPECT_EQ(statlist(0).search("atb1"), statlist::NOT_FOUND);
  EXPECT_TRUE(cap.contains("statlist::search  empty statlist"));
}

// Each row gives a value and the words expected for it, in slot order with the highest word first.
// 4294967298 is 2^32 + 2 and so becomes xyz2=1, xyz1=2; 18446744073709555712 is 2^64 + 4096 and
// needs three words. Zero still makes one record.
TEST(statlist, values_wider_than_a_word) {
  struct row {
    double value;
    std::vector<std::string> stored;
  } rows[] = {
      {2.5, {"xyz1=2"}},
      {4294967298.0, {"xyz2=1", "xyz1=2"}},
      {4294967296.0, {"xyz2=1", "xyz1=0"}},
      // A zero middle word is stored too, so the value reads back whole.
      {18446744073709555712.0, {"xyz3=1", "xyz2=0", "xyz1=4096"}},
      {0, {"xyz1=0"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    statlist list;
    // The last character of the id does not matter to addDouble or getDouble: 'q' here and '7'
    // below both reach the words that start at xyz1.
    ASSERT_TRUE(list.addDouble("xyzq", r.value, 1));
    EXPECT_EQ(records(list), r.stored);
    double back = -1;
    EXPECT_TRUE(list.getDouble("xyz7", back));
    EXPECT_EQ(back, std::floor(r.value));
  }
  line_capture cap;
  statlist list;
  // Negative, NaN and infinite values have no form as unsigned words. They are refused before a
  // record is made, which the count of 0 confirms.
  for (double bad : {-1.0, std::nan(""), double(INFINITY)}) EXPECT_FALSE(list.addDouble("xyz1", bad, 1)) << bad;
  EXPECT_TRUE(cap.contains("statlist::addDouble  refused value"));
  EXPECT_EQ(list.recCount(), 0u);
  // The 5 shows that getDouble sets its result to 0 even when it fails, so a caller does not keep
  // an old value.
  double none = 5;
  EXPECT_FALSE(list.getDouble("abc1", none));
  EXPECT_EQ(none, 0);
}

// Every statistics operation reads 12 bytes a record: a list of 4-byte records must not become a
// statlist by any road, whatever the image says.
TEST(statlist, lists_of_other_record_sizes_are_refused_every_way) {
  // 76 bytes: the header and three 4-byte records in use (recSize 4, recMax 3, recCnt 3, type 4).
  std::vector<uint8_t> image(76, 0);
  store_le32(image.data(), listbase::SOL);
  store_le32(image.data() + listbase::H_VERSION, 2);
  store_le32(image.data() + listbase::H_HDRSIZE, 64);
  store_le32(image.data() + listbase::H_RECSIZE, 4);
  store_le32(image.data() + listbase::H_RECMAX, 3);
  store_le32(image.data() + listbase::H_RECCNT, 3);
  store_le32(image.data() + listbase::H_TYPE, statlist::TYPE);
  for (int i = 0; i < 3; ++i) store_le32(image.data() + 64 + 4 * i, 1);
  // The general list type accepts this image, so the refusals below come from the record size and
  // not from a damaged header.
  listbase narrow;
  ASSERT_TRUE(narrow.cpyfrom(image.data(), image.size()));
  fileref block;
  block.from_bytes(image.data(), static_cast<int32_t>(image.size()));

  const char* roads[] = {"cpyfrom",
                         "cpyfrom of a block",
                         "map",
                         "assignment",
                         "export_to",
                         "append to an empty statlist",
                         "append to a statlist"};
  // Each road starts with a fresh statlist and a fresh capture, so neither a message nor a state
  // from the road before can satisfy the checks.
  for (const char* name : roads) {
    SCOPED_TRACE(name);
    const std::string road(name);
    line_capture cap;
    statlist s;
    bool took = false;
    if (road == "cpyfrom") {
      took = s.cpyfrom(image.data(), image.size());
    } else if (road == "cpyfrom of a block") {
      took = s.cpyfrom(block);
    } else if (road == "map") {
      took = s.map(image.data(), image.size());
    } else if (road == "assignment") {
      // The cast selects the assignment of the base class, so the refusal has to work even when
      // the caller sees only a listbase. That assignment gives no result to check here; a refusal
      // shows as a list left undefined.
      static_cast<listbase&>(s) = narrow;
      took = s.isdefined();
    } else if (road == "export_to") {
      took = narrow.export_to(s);
    } else if (road == "append to an empty statlist") {
      // An undefined target has no record size of its own to compare with, so this road needs the
      // refusal as much as the next one.
      s = statlist(0);
      took = s.append(narrow, nullptr);
    } else {
      took = s.append(narrow, nullptr);
    }
    EXPECT_FALSE(took);
    // After a refusal the list may be undefined or may still be the 12-byte list it was, but it
    // must not have taken over the size 4.
    EXPECT_TRUE(!s.isdefined() || s.recSize() == statrec::SIZE);
    EXPECT_TRUE(cap.contains("records of 4 bytes"));
    double v = -1;
    EXPECT_FALSE(s.getDouble("abc1", v));  // would read 12 bytes a record past the 76
    EXPECT_EQ(v, 0);
    // The result is not checked, since an undefined list and an intact one may answer differently.
    // The call is here to run a write after the refusal.
    s.addDouble("abc1", 5, 1);
  }
}

// Adding a change record also makes its total: ctb1 with 5 gives atb1=0 in front of ctb1=5, while
// the local ltr1 stands alone. An id with month 'x' makes a total and a change for each of twelve
// months, 24 records, so the count goes from 3 to 27.
TEST(statlist, statistics_with_their_companions) {
  statlist list(40);
  ASSERT_TRUE(list.addStat("ctb1", 5));
  ASSERT_TRUE(list.addStat("ltr1", 60));
  EXPECT_EQ(records(list), (std::vector<std::string>{"atb1=0", "ctb1=5", "ltr1=60"}));
  ASSERT_TRUE(list.addStat("ntx1", 9));  // the months at 0: the value is not a month's
  const std::vector<std::string> all = records(list);
  // The count is asserted before the indexing, because all[26] needs all 27 entries.
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all[3], "mta1=0");
  EXPECT_EQ(all[4], "nta1=0");
  EXPECT_EQ(all[26], "ntl1=0");

  line_capture cap;
  // One slot cannot hold a total and its change, let alone the 24 monthly records, so both calls
  // have to fail.
  statlist small(1);
  EXPECT_FALSE(small.addStat("ctb1", 1));
  EXPECT_TRUE(cap.contains("statlist::addStat  unable to create new accumulative or change statistic"));
  EXPECT_FALSE(small.addStat("mtx1", 1));
  EXPECT_TRUE(cap.contains("statlist::addStat  unable to create new monthly statistic"));

  // The defaults fill these 83 slots exactly; a list of the default 20 slots is too small for
  // them.
  statlist defaults(83);
  ASSERT_TRUE(defaults.addDefaults(2));
  EXPECT_EQ(defaults.recCount(), 83u);
  EXPECT_EQ(value_of(defaults, "cac1"), 1u);
  EXPECT_EQ(value_of(defaults, "cma1"), 0u);
  statlist too_small;
  EXPECT_FALSE(too_small.addDefaults(1));
  EXPECT_TRUE(cap.contains("statlist::addDefaults  error adding default stat"));
}

TEST(statlist, modify_and_its_carries) {
  statlist list(60);
  list.addStat("ctb1", 0);
  // This index is used throughout the first part. The records made by carries are placed after
  // ctb1, so it goes on naming the same slot.
  uint32_t index = list.search("ctb1");
  // 0xFFFFFFFF plus the 1 of the next call is 2^32: the word wraps to 0 and 1 is carried into
  // ctb2.
  list.modify(index, 0xFFFFFFFF);
  ASSERT_TRUE(list.modify(index, 1));
  // The carry of a change word made the next word: the total at 0, the change at 1.
  EXPECT_EQ(records(list), (std::vector<std::string>{"atb1=0", "ctb1=0", "atb2=0", "ctb2=1"}));
  ASSERT_TRUE(list.modify(index, 0xFFFFFFFF));
  ASSERT_TRUE(list.modify(index, 1));
  EXPECT_EQ(value_of(list, "ctb2"), 2u);  // an existing next word takes the carry

  // Committing: the change moves into the total; a carry of the total stays in the total.
  list.modify(list.search("atb1"), 0xFFFFFFFF);
  list.modify(index, 3);
  // Modifying a total with 0 still adds its pending change: 0xFFFFFFFF + 3 is 2^32 + 2, so atb1
  // becomes 2, atb2 receives the carry of 1 and ctb1 is cleared. ctb2 keeps its 2, because only
  // this word was committed.
  ASSERT_TRUE(list.modify(list.search("atb1"), 0));
  EXPECT_EQ(value_of(list, "atb1"), 2u);
  EXPECT_EQ(value_of(list, "ctb1"), 0u);
  EXPECT_EQ(value_of(list, "atb2"), 1u);
  EXPECT_EQ(value_of(list, "ctb2"), 2u);
  list.addStat("aac1", 0);
  ASSERT_TRUE(list.modify(list.search("aac1"), 0xFFFFFFFF));
  list.modify(list.search("cac1"), 1);
  // The same commit with no second word present: 0xFFFFFFFF + 1 wraps, so aac2 and cac2 have to be
  // made during the call.
  ASSERT_TRUE(list.modify(list.search("aac1"), 0));
  EXPECT_EQ(value_of(list, "aac2"), 1u);  // made by the carry, and given it
  EXPECT_EQ(value_of(list, "cac2"), 0u);

  // A month's carry goes into the same month's next word.
  statlist months(60);
  months.addStat("ntx1", 0);
  months.modify(months.search("mtc1"), 0xFFFFFFFF);
  months.modify(months.search("ntc1"), 2);
  // 0xFFFFFFFF + 2 leaves 1 and carries 1. The next word is made for all twelve months, total and
  // change, so the 24 records become 48; the 60 slots leave room for that.
  ASSERT_TRUE(months.modify(months.search("mtc1"), 0));
  EXPECT_EQ(value_of(months, "mtc1"), 1u);
  EXPECT_EQ(value_of(months, "mtc2"), 1u);
  EXPECT_EQ(months.recCount(), 48u);

  line_capture cap;
  list.addStat("ltr1", 5);
  EXPECT_FALSE(list.modify(list.search("ltr1"), 0));
  EXPECT_TRUE(cap.contains("statlist::modify  was not designed for this operation"));
  // NOT_FOUND is refused as an index, so the result of a failed search can be passed straight to
  // modify.
  EXPECT_FALSE(list.modify(statlist::NOT_FOUND, 1));
  EXPECT_TRUE(cap.contains("statlist::modify  empty statlist or invalid parameter"));
  // addRecord makes this one record without its companion, unlike addStat, so the total has no
  // change record to commit.
  list.addRecord("afd1", 0, 0);
  EXPECT_FALSE(list.modify(list.search("afd1"), 0));
  EXPECT_TRUE(cap.contains("statlist::modify   unable to find -chg- stat"));
  // Two slots hold just atb1 and ctb1. The carry out of ctb1 then finds no room for the next word,
  // and modify has to report it.
  statlist full(2);
  full.addStat("ctb1", 0);
  full.modify(full.search("ctb1"), 0xFFFFFFFF);
  EXPECT_FALSE(full.modify(full.search("ctb1"), 1));
  EXPECT_TRUE(cap.contains("statlist::modify   failed to expand statistic"));

  // A class the table does not name has no companions: its carry makes the next word alone.
  statlist unnamed(20);
  ASSERT_TRUE(unnamed.addValue("xyz1", 0xFFFFFFFF));
  ASSERT_TRUE(unnamed.addValue("xyz1", 1));
  EXPECT_EQ(records(unnamed), (std::vector<std::string>{"xyz1=0", "xyz2=1"}));
  double wide = 0;
  ASSERT_TRUE(unnamed.getDouble("xyz1", wide));
  EXPECT_EQ(wide, 4294967296.0);

  statlist values;
  // addValue makes the statistic if it is missing and adds to it otherwise, so 0 + 4 + 4 gives 8.
  // addToStat only adds to one that exists, which is why adr1 is refused.
  EXPECT_TRUE(values.addValue("afd1", 0));
  EXPECT_TRUE(values.addValue("afd1", 4));
  EXPECT_TRUE(values.addValue("afd1", 4));
  EXPECT_EQ(value_of(values, "afd1"), 8u);
  EXPECT_FALSE(values.addToStat("adr1", 1));
  EXPECT_TRUE(values.addToStat("afd1", 1));
  EXPECT_EQ(value_of(values, "afd1"), 9u);
}

TEST(statlist, merges_and_commits) {
  statlist parent(80);
  parent.addStat("ctb1", 0);
  parent.addStat("ltr1", 30);
  parent.addStat("lcr1", 4);
  parent.addStat("lcu1", 0);
  // The field works as a countdown here: merging the child takes it from 3 to 2, and the later
  // commit sets it to 4, the value of lcr1.
  parent.setField64(listbase::H_TIMEEND, 3);
  statlist child;
  child.addStat("ctb1", 7);
  child.addStat("cfd1", 2);
  child.addRecord("ntx1", 6, 1);  // a monthly change without its month yet
  // Merging adds the child's changes to the parent's changes and makes the statistics the parent
  // lacks. The totals stay as they were, so afd1 is still 0 until the commit.
  ASSERT_TRUE(parent.update(child, 0));
  EXPECT_EQ(value_of(parent, "ctb1"), 7u);
  EXPECT_EQ(value_of(parent, "cfd1"), 2u);
  EXPECT_EQ(value_of(parent, "afd1"), 0u);
  const char month = month_now();
  // Four characters without a terminator are enough, because an id is read by its fixed length.
  const char this_month[4] = {'n', 't', month, '1'};
  EXPECT_EQ(value_of(parent, this_month), 6u);  // the statistic was made and still took the change
  EXPECT_EQ(parent.timeEnd(), 2u);

  // Taken before the commit so that the new start time can be bounded from both sides: it is the
  // time of the commit plus the 30 seconds of ltr1.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  // Without a child, update() commits the list itself: the pending 7 moves from ctb1 to atb1, the
  // month's 6 moves into its total, and lcu1 counts one more update.
  ASSERT_TRUE(parent.update());
  EXPECT_EQ(value_of(parent, "atb1"), 7u);
  EXPECT_EQ(value_of(parent, "ctb1"), 0u);
  const char month_total[4] = {'m', 't', month, '1'};
  EXPECT_EQ(value_of(parent, month_total), 6u);
  EXPECT_EQ(value_of(parent, "lcu1"), 1u);
  EXPECT_GE(static_cast<int64_t>(parent.timeStart()), before + 30);
  EXPECT_LE(static_cast<int64_t>(parent.timeStart()), static_cast<int64_t>(time(nullptr)) + 30);
  EXPECT_EQ(parent.timeEnd(), 4u);

  line_capture cap;
  EXPECT_FALSE(statlist(0).update());
  EXPECT_FALSE(parent.update(statlist(0), 0));
  EXPECT_TRUE(cap.contains("statlist::update  empty statlist"));
}

TEST(statlist, set_month_marks_the_current_month) {
  statlist list(30);
  list.addStat("mtx1", 0);
  const char month = month_now();
  // Any month but the current one will do; choosing between 'a' and 'b' makes sure that they
  // differ.
  const char other = month == 'a' ? 'b' : 'a';
  const char current[4] = {'m', 't', month, '1'}, past[4] = {'m', 't', other, '1'};
  list.modify(list.search(current), 5);
  list.modify(list.search(past), 5);
  list.setField64(listbase::H_TIMESTART, static_cast<uint64_t>(time(nullptr)));
  list.setMonth();  // a month not marked before starts again
  uint8_t* r = nullptr;
  // search hands back the address of the record, so the flags can be read as well as the value.
  list.search(current, &r);
  EXPECT_EQ(statrec::load(r).value, 0u);
  EXPECT_TRUE(statrec::load(r).currentmonth());
  list.modify(list.search(current), 5);
  list.setMonth();  // marked already, and the list is recent: kept
  EXPECT_EQ(value_of(list, current), 5u);
  list.setField64(listbase::H_TIMESTART, 1000);
  list.setMonth();  // a year old: starts again
  EXPECT_EQ(value_of(list, current), 0u);
  // A month that is not the current one keeps its 5 and stays unmarked, whatever happens to the
  // current month.
  list.search(past, &r);
  EXPECT_FALSE(statrec::load(r).currentmonth());
  EXPECT_EQ(statrec::load(r).value, 5u);
}

TEST(statlist, changes_for_a_parent) {
  statlist list(30);
  list.addStat("cac1", 3);
  list.addStat("csp1", 1);
  // Before the call the slots hold aac1=0, cac1=3, asp1=0, csp1=1. Afterwards the first slot of
  // each pair has the change id and the amount, and the second has the total id and 0.
  ASSERT_TRUE(list.toCreateChanges());
  EXPECT_EQ(records(list), (std::vector<std::string>{"cac1=3", "aac1=0", "csp1=1", "asp1=0"}));
  statlist gone(30);
  gone.addStat("cac1", 3);
  gone.addStat("chs1", 2);
  // The slots start as aac1=0, cac1=3, ahs1=0, chs1=2. The first of each pair ends as a deletion
  // change holding the amount, cda1=3 and chd1=2.
  ASSERT_TRUE(gone.toDeleteChanges());
  // Only the totals move: their change records (cac1, chs1) stay as they were.
  EXPECT_EQ(records(gone), (std::vector<std::string>{"cda1=3", "cac1=0", "chd1=2", "chs1=0"}));
}

// The rows cover a second word with a pending change, the first and last month, a local id and an
// id without a description, which must give an empty text.
TEST(statlist, descriptions) {
  struct row {
    const char* id;
    const char* text;
  } rows[] = {
      {"ctb2", "Bytes backed up x(2^32)^1  (pending changes)"},
      {"nta1", "Monthly- Bytes backed up  - Jan"},
      {"mpl1", "Monthly- Bytes already on server  - Dec"},
      {"abp2", "Bytes already present on server x(2^32)^1"},
      {"lcu1", "Local- Number of statlist updates performed"},
      {"zzz1", ""},
      {"mtA1", "Monthly- Bytes backed up  - May"},  // a month letter below 'a' still names a month
  };
  for (const row& r : rows) EXPECT_STREQ(statlist::describe(statrec(1, r.id, 0)).c_str(), r.text) << r.id;
}

TEST(statlist, dump_formats) {
  statlist list(4);
  // This fills slots 0 and 1 with atr1 and ctr1. The third record goes to slot 3, so slot 2 stays
  // free and the dumps must print index 3 after index 1.
  list.addStat("ctr1", 7);  // atr1: its description holds a '"'
  uint8_t bytes[12];
  // 0x21 sets another flag besides the in-use bit, to show that the flags are printed whole.
  statrec(0x21, "afd1", 0x1F).store(bytes);
  list.set(bytes, 3);
  const char* desc = "Bytes removed (subtract from \"Bytes backed up\"";
  struct row {
    int32_t format;
    std::string text;
  } rows[] = {
      {0, "  atr   0   " + std::string(desc) + "\n  afd   31   Total files backed up\n"},
      {5, "    [0] (0x1) id: atr1 value: 0x0   desc: " + std::string(desc) + "\n" +
              "    [1] (0x1) id: ctr1 value: 0x7   desc: " + desc + "  (pending changes)\n" +
              "    [3] (0x21) id: afd1 value: 0x1f   desc: Total files backed up\n"},
      {7, "atr1  0\nctr1  0x7\nafd1  0x1f\n"},
      {9, "Unsupported Format (9)\nUnsupported Format (9)\nUnsupported Format (9)\n"},
      {2,
       "<statlist  version=\"2.0\">\n"
       "<statlistrec  flags=\"0x1\" id=\"atr1\" value=\"0\" description=\"Bytes removed (subtract from "
       "&quot;Bytes backed up&quot;\" />\n"
       "<statlistrec  flags=\"0x1\" id=\"ctr1\" value=\"0x7\" description=\"Bytes removed (subtract from "
       "&quot;Bytes backed up&quot;  (pending changes)\" />\n"
       "<statlistrec  flags=\"0x21\" id=\"afd1\" value=\"0x1f\" description=\"Total files backed up\" />\n"
       "</statlist>\n"},
      {6,
       "--index=\"0\" --flags=\"0x1\" --id=\"atr1\" --value=\"0x0\"  --desc=\"Bytes removed (subtract from "
       "\\\"Bytes backed up\\\"\"\n"
       "--index=\"1\" --flags=\"0x1\" --id=\"ctr1\" --value=\"0x7\"  --desc=\"Bytes removed (subtract from "
       "\\\"Bytes backed up\\\"  (pending changes)\"\n"
       "--index=\"3\" --flags=\"0x21\" --id=\"afd1\" --value=\"0x1f\"  --desc=\"Total files backed up\"\n"},
  };
  // Format 0 leaves out the pending ctr1, while the others print all three records. Format 9 is
  // unknown and reports itself once for each record.
  for (const row& r : rows) EXPECT_EQ(dumped(list, r.format), r.text) << r.format;

  const std::string header =
      "statlist Header:\n    sol       0xa1b2c3d4\n    version   2\n    hdrSize   64\n    recSize   12\n"
      "    recMax    4\n    recCnt    3\n    type      4\n    depth     0\n    timeStart 0\n    timeEnd   0\n"
      "    masterLabelnum   0\nstatlist Records:\n";
  const std::string lines8 = "    [0] (0x1) id: atr1  value: 0x0   desc: " + std::string(desc) + "\n";
  // Only the header and the first record are compared, which is enough to fix the order of the two
  // parts.
  EXPECT_EQ(dumped(list, 8).substr(0, header.size() + lines8.size()), header + lines8);
  const std::string html = dumped(list, 1);
  // The 6 and the 7 are the lengths of the opening and closing PRE lines, each with its newline.
  EXPECT_EQ(html.substr(0, 6 + header.size() + 7), "<PRE>\n" + header + "</PRE>\n");
  EXPECT_NE(html.find("desc: Total files backed up  <BR>"), std::string::npos);
  const std::string xml = dumped(list, 3);
  const std::string prolog = "<?xml version=\"1.0\" ?>\n\n<statlist  version=\"2.0\">\n";
  EXPECT_EQ(xml.substr(0, prolog.size()), prolog);
  EXPECT_EQ(dumped(statlist(0), 8), "statlist Empty\n");

  line_capture cap;
  list.print();
  EXPECT_TRUE(cap.contains("Statlist Header:"));
  EXPECT_TRUE(cap.contains("    [3] (0x21) id: afd1  value: 0x1f   desc: Total files backed up"));
  // Clearing leaves only the lines of the next print to be searched.
  cap.clear();
  statlist(0).print();
  EXPECT_TRUE(cap.contains("Statlist Empty"));
}

TEST(statlist, the_self_check_passes) {
  line_capture cap;
  EXPECT_TRUE(statlist::statlistModuleTest());
  EXPECT_TRUE(cap.contains("statlistModuleTest   end"));
  // The self-check can log an error and go on to return false, so the log is searched as well as
  // the result.
  EXPECT_FALSE(cap.contains("failed"));
}

}  // namespace
