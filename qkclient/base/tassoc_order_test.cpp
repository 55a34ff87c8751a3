// The walk order of the hashed tables, fixed as golden values: bucket by bucket from bucket 0, newest
// first within a bucket, with the buckets chosen by each key kind's hash. This order decides the
// attribute order of every XML document and the order of written lists, so it must never change,
// whatever the tables do to find keys faster.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hashcode.h"
#include "base/strassoc.h"
#include "base/tassoc.h"
#include "capture.h"
#include "text/csustring.h"
#include "text/format.h"

// The data folder of a default SQL Server instance: file paths in it share their first 69 bytes.
#define DATA_DIR "C:\\Program Files\\Microsoft SQL Server\\MSSQL15.MSSQLSERVER\\MSSQL\\DATA\\"

namespace {

const char kDataDir[] = DATA_DIR;

template <class K, class V>
struct order_visitor : tassoc<K, V>::iterator {
  std::vector<std::string> seen;
  int visit(const K& key, V&) override {
    seen.push_back(text_of(key));
    return 0;
  }
  static std::string text_of(const ustring& k) { return k.to_std(); }
  static std::string text_of(const scalar<int>& k) { return std::to_string(k.get()); }
};

template <class K, class V>
std::vector<std::string> walk(tassoc<K, V>& t) {
  order_visitor<K, V> v;
  uint32_t visited = t.for_each(v);
  EXPECT_EQ(visited, v.seen.size());
  return v.seen;
}

template <class K, class V>
std::vector<std::string> key_texts(const tassoc<K, V>& t) {
  std::vector<std::string> out;
  for (const K& k : t.keys()) out.push_back(order_visitor<K, V>::text_of(k));
  return out;
}

// Every entry handed out by one next_unmarked walk, from wherever the cursor stands.
std::vector<std::string> unmarked_walk(strassoc& t, int32_t generation) {
  std::vector<std::string> out;
  ustring k, v;
  while (t.next_unmarked(k, v, generation)) out.push_back(k.to_std());
  return out;
}

std::vector<std::string> pop_some(strassoc& t, size_t n) {
  std::vector<std::string> out;
  ustring k, v;
  while (out.size() < n && t.pop(k, v)) out.push_back(k.to_std());
  return out;
}

std::vector<std::string> dump_lines(const strassoc& t) {
  line_capture cap;
  t.dump("");
  std::vector<std::string> out;
  for (const std::string& line : cap.lines()) {
    // "   %s => %s": the key is what stands before the arrow.
    size_t arrow = line.find(" => ");
    if (arrow != std::string::npos && line.compare(0, 3, "   ") == 0) out.push_back(line.substr(3, arrow - 3));
  }
  return out;
}

// Keys that hash alike: attribute names (which differ only in their last bytes, and so mostly share
// buckets), names in mixed case, file paths sharing a 69-byte prefix, keys sharing their first and
// last 12 bytes (the whole of what the hash reads), the empty key and UTF-8 names.
std::vector<std::string> mixed_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("attr-name-" + std::to_string(i));
  for (const char* k : {"ServerName", "DatabaseName", "InstanceName", "BackupType", "dbName", "x", "Y", ""})
    keys.push_back(k);
  for (const char* f : {"master.mdf", "mastlog.ldf", "model.mdf", "modellog.ldf", "MSDBData.mdf", "MSDBLog.ldf",
                        "tempdb.mdf", "templog.ldf", "Sales_2024.mdf", "Sales_2024_log.ldf"})
    keys.push_back(std::string(kDataDir) + f);
  for (const char* mid : {"A", "bb", "Ccc", "dddd", "E-e-E"})
    keys.push_back(std::string("0123456789ab") + mid + "cdefghijklmn");
  keys.push_back(
      "Gr\xC3\xB6\xC3\x9F"
      "e");
  keys.push_back("\xC3\x89t\xC3\xA9");
  return keys;
}

void fill(strassoc& t, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) t.set(ustring(keys[i]), format_string_std("v%zu", i));
}

// Replaces values under other letter cases, removes entries from the heads, middles and tails of
// chains and adds new ones.
void change(strassoc& t) {
  t.set("ATTR-NAME-3", "three");
  t.set("servername", "server");
  t.set(
      "GR\xC3\x96\xC3\x9F"
      "E",
      "size");
  t.set(std::string(kDataDir) + "MASTER.MDF", "master");
  for (const char* k : {"attr-name-7", "attr-name-11", "X", "dbname", "0123456789abCCCcdefghijklmn"})
    EXPECT_TRUE(t.remove(k)) << k;
  EXPECT_TRUE(t.remove(std::string(kDataDir) + "templog.ldf"));
  for (const char* k : {"attr-name-12", "Attr-Name-13", "ZZ", "0123456789abFFFFFFcdefghijklmn"}) t.set(k, "new");
}

// The golden walk orders below were taken from the chained table before it had any other way to
// find its entries; they must stay exactly as they are.
const std::vector<std::string> kMixedOrder = {
    "Gr\xC3\xB6\xC3\x9F"
    "e",
    "",
    DATA_DIR "modellog.ldf",
    DATA_DIR "templog.ldf",
    DATA_DIR "master.mdf",
    DATA_DIR "MSDBLog.ldf",
    DATA_DIR "MSDBData.mdf",
    "Y",
    "attr-name-11",
    "attr-name-10",
    "BackupType",
    DATA_DIR "Sales_2024.mdf",
    "dbName",
    "DatabaseName",
    DATA_DIR "mastlog.ldf",
    "InstanceName",
    "0123456789abE-e-Ecdefghijklmn",
    "0123456789abddddcdefghijklmn",
    "0123456789abCcccdefghijklmn",
    "0123456789abbbcdefghijklmn",
    "0123456789abAcdefghijklmn",
    DATA_DIR "Sales_2024_log.ldf",
    DATA_DIR "tempdb.mdf",
    "\xC3\x89t\xC3\xA9",
    "ServerName",
    "attr-name-9",
    "attr-name-8",
    "attr-name-7",
    "attr-name-6",
    "attr-name-5",
    "attr-name-4",
    "attr-name-3",
    "attr-name-2",
    "attr-name-1",
    "attr-name-0",
    DATA_DIR "model.mdf",
    "x",
};

const std::vector<std::string> kChangedOrder = {
    "Gr\xC3\xB6\xC3\x9F"
    "e",
    "",
    DATA_DIR "modellog.ldf",
    "ZZ",
    DATA_DIR "master.mdf",
    "Attr-Name-13",
    "attr-name-12",
    DATA_DIR "MSDBLog.ldf",
    DATA_DIR "MSDBData.mdf",
    "Y",
    "attr-name-10",
    "BackupType",
    DATA_DIR "Sales_2024.mdf",
    "DatabaseName",
    DATA_DIR "mastlog.ldf",
    "InstanceName",
    "0123456789abFFFFFFcdefghijklmn",
    "0123456789abE-e-Ecdefghijklmn",
    "0123456789abddddcdefghijklmn",
    "0123456789abbbcdefghijklmn",
    "0123456789abAcdefghijklmn",
    DATA_DIR "Sales_2024_log.ldf",
    DATA_DIR "tempdb.mdf",
    "\xC3\x89t\xC3\xA9",
    "ServerName",
    "attr-name-9",
    "attr-name-8",
    "attr-name-6",
    "attr-name-5",
    "attr-name-4",
    "attr-name-3",
    "attr-name-2",
    "attr-name-1",
    "attr-name-0",
    DATA_DIR "model.mdf",
};

const size_t kPopped = 7;
const std::vector<std::string> kAfterPopOrder = {
    DATA_DIR "MSDBLog.ldf",
    DATA_DIR "MSDBData.mdf",
    "Y",
    "attr-name-10",
    "BackupType",
    "LATE-3",
    "Late-2",
    "late-1",
    DATA_DIR "Sales_2024.mdf",
    "DatabaseName",
    DATA_DIR "mastlog.ldf",
    "InstanceName",
    "0123456789abFFFFFFcdefghijklmn",
    "0123456789abE-e-Ecdefghijklmn",
    "0123456789abddddcdefghijklmn",
    "0123456789abbbcdefghijklmn",
    "0123456789abAcdefghijklmn",
    DATA_DIR "Sales_2024_log.ldf",
    DATA_DIR "tempdb.mdf",
    "\xC3\x89t\xC3\xA9",
    "ServerName",
    "attr-name-7",
    "attr-name-9",
    "attr-name-8",
    "attr-name-6",
    "attr-name-5",
    "attr-name-4",
    "attr-name-3",
    "attr-name-2",
    "attr-name-1",
    "attr-name-0",
    DATA_DIR "model.mdf",
};

TEST(tassoc_order, mixed_text_keys_keep_their_walk_order) {
  strassoc t;
  fill(t, mixed_keys());
  EXPECT_EQ(walk(t), kMixedOrder);
  EXPECT_EQ(key_texts(t), kMixedOrder);
  EXPECT_EQ(dump_lines(t), kMixedOrder);

  change(t);
  EXPECT_EQ(walk(t), kChangedOrder);
  EXPECT_EQ(key_texts(t), kChangedOrder);
  EXPECT_EQ(dump_lines(t), kChangedOrder);
  EXPECT_EQ(t.get("attr-name-3").to_std(), "three");
  EXPECT_EQ(t.get(std::string(kDataDir) + "master.mdf").to_std(), "master");

  // next_unmarked and pop start at the cursor (bucket 0 in a new table) and go round the buckets.
  EXPECT_EQ(unmarked_walk(t, 1), kChangedOrder);
  for (bool drain_by_pop : {false, true}) {
    SCOPED_TRACE(drain_by_pop ? "pop" : "next_unmarked");
    strassoc u;
    fill(u, mixed_keys());
    change(u);
    std::vector<std::string> first(kChangedOrder.begin(), kChangedOrder.begin() + kPopped);
    EXPECT_EQ(pop_some(u, kPopped), first);
    for (const char* k : {"late-1", "Late-2", "LATE-3", "attr-name-7"}) u.set(k, "late");
    // From the bucket where the pops stopped round to the bucket before it.
    EXPECT_EQ(drain_by_pop ? pop_some(u, 1000) : unmarked_walk(u, 2), kAfterPopOrder);
  }
}

const std::vector<std::string> kCaseSensitiveOrder = {
    "c:\\program files\\microsoft sql server\\mssql15.mssqlserver\\mssql\\data\\MASTER.MDF",
    "c:\\program files\\microsoft sql server\\mssql15.mssqlserver\\mssql\\data\\master.mdf",
    DATA_DIR "MASTER.MDF",
    DATA_DIR "master.mdf",
    "KEY",
    "key",
    "Key",
    "0123456789abxcdefghijklmn",
    "0123456789abXcdefghijklmn",
    "c:\\program files\\microsoft sql server\\mssql15.mssqlserver\\mssql\\data\\tempdb.mdf",
    DATA_DIR "tempdb.mdf",
    "ATTR-NAME-1",
    "Attr-Name-1",
    "attr-name-1",
    "SERVER",
    "server",
    "Server",
};

TEST(tassoc_order, case_sensitive_keys_keep_their_walk_order) {
  tassoc<csustring, int> t;
  int i = 0;
  for (const char* k : {"Key", "key", "KEY", "kEy", "Server", "server", "SERVER", "attr-name-1", "Attr-Name-1",
                        "ATTR-NAME-1", "0123456789abXcdefghijklmn", "0123456789abxcdefghijklmn"})
    t.set(k, i++);
  for (const char* prefix : {kDataDir, "c:\\program files\\microsoft sql server\\mssql15.mssqlserver\\mssql\\data\\"})
    for (const char* f : {"master.mdf", "MASTER.MDF", "tempdb.mdf"}) t.set(csustring(std::string(prefix) + f), i++);
  EXPECT_EQ(t.size(), 18);
  EXPECT_TRUE(t.remove("kEy"));
  EXPECT_EQ(walk(t), kCaseSensitiveOrder);
  EXPECT_EQ(key_texts(t), kCaseSensitiveOrder);
}

const std::vector<std::string> kScalarOrder = {
    "-33", "-1", "31", "48", "16", "1000", "71", "39", "7", "5", "100", "1", "96", "64", "32", "0",
};

TEST(tassoc_order, scalar_keys_keep_their_walk_order) {
  tassoc<scalar<int>, int> t;
  for (int v : {0, 1, 5, 31, 32, 33, 64, 96, 100, 1000, -1, -33, 7, 39, 71, 16, 48}) t.set(v, v);
  EXPECT_TRUE(t.remove(33));
  EXPECT_EQ(walk(t), kScalarOrder);
}

// A large table, where the chains run to hundreds of entries: the whole order is fixed by its
// SHA-1 digest (each key, then a line feed).
std::string order_digest(const std::vector<std::string>& order) {
  std::string all;
  for (const std::string& k : order) all += k + "\n";
  hashcode h;
  lowhash::hash_buffer(h, all.data(), static_cast<int32_t>(all.size()));
  return h.to_hex().to_std();
}

void fill_large(strassoc& t) {
  for (int i = 0; i < 3000; ++i) {
    t.set(ustring(std::string(kDataDir) + "db_" + std::to_string(i) + (i % 2 ? ".mdf" : "_log.ldf")), "f");
    t.set(ustring((i % 3 ? "attr-name-" : "Attr-Name-") + std::to_string(i)), "a");
  }
  for (int i = 0; i < 3000; i += 5) EXPECT_TRUE(t.remove(ustring("ATTR-NAME-" + std::to_string(i))));
  for (int i = 0; i < 3000; i += 7) t.set(ustring("attr-NAME-" + std::to_string(i)), "b");
}

TEST(tassoc_order, large_tables_keep_their_walk_order) {
  strassoc t;
  fill_large(t);
  EXPECT_EQ(t.size(), 5486);
  std::vector<std::string> order = walk(t);
  EXPECT_EQ(order_digest(order), "667d90442ec26700438fd92ac2a220f6c2d711c4");
  EXPECT_EQ(key_texts(t), order);
  EXPECT_EQ(unmarked_walk(t, 1), order);
  strassoc u;
  fill_large(u);
  EXPECT_EQ(pop_some(u, 6000), order);
}

}  // namespace
