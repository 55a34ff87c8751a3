#include "base/tablekeys.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/tassoc.h"
#include "base/xflag.h"
#include "text/text_test_support.h"

namespace {

TEST(tablekeys, scalar_and_univint_buckets) {
  // The bucket of v in 32 buckets is 31 - (v mod 32) on the low 32 bits.
  const struct {
    int64_t value;
    uint32_t bucket;
  } cases[] = {{0, 31}, {1, 30}, {5, 26}, {31, 0}, {32, 31}, {-1, 0}, {0x100000003LL, 28}};
  tassoc<scalar<int>, int> ints;
  tassoc<scalar<int64_t>, int> wide;
  tassoc<univint, bool> numbers;
  for (const auto& c : cases) {
    if (c.value == static_cast<int32_t>(c.value)) {
      EXPECT_EQ(ints.bucket_of(static_cast<int>(c.value)), c.bucket) << c.value;
      EXPECT_EQ(numbers.bucket_of(static_cast<int32_t>(c.value)), c.bucket) << c.value;
    }
    EXPECT_EQ(wide.bucket_of(c.value), c.bucket) << c.value;
  }
  EXPECT_EQ(tassoc_key<scalar<int>>::hash(0), 0xffffffffu);
  EXPECT_EQ(tassoc_key<univint>::hash(5), ~5u);
  // Whole values compare, though only the low bits hash.
  EXPECT_FALSE(tassoc_key<scalar<int64_t>>::equal(3, 0x100000003LL));
}

TEST(tablekeys, addresses_as_keys) {
  tassoc<scalar<const graphable*>, bool> seen;
  graphable a, b;
  seen.set(&a, true);
  EXPECT_TRUE(seen.get(&a));
  EXPECT_FALSE(seen.exists(&b));
  EXPECT_EQ(seen.bucket_of(&a), (~static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&a))) % 32);
}

TEST(tablekeys, text_keys_hash_their_folded_text) {
  // Text without capitals keeps the string's own hash values.
  const struct {
    const char* text;
    uint32_t hash;
  } exact[] = {{"", 0}, {"a", 1469}, {"ab", 1581}};
  for (const auto& c : exact) {
    EXPECT_EQ(nocase_text_hash(c.text), c.hash) << c.text;
    EXPECT_EQ(ustring(c.text).hashvalue(), c.hash) << c.text;
  }
  // Every length the hash reads differently (up to 5, up to 16, beyond), 7-bit text folded in
  // place, UTF-8 and 8-bit text folded by lower().
  const char* texts[] = {"ABC",
                         "ABCDE",
                         "ABCDEFGHIJKLMNOP",
                         "ABCDEFGHIJKLMNOPQ",
                         "Server\\Instance",
                         "MixedCaseKeyLongerThanSixteenBytes",
                         "E:\\MSSQL15.MSSQLSERVER\\MSSQL\\DATA\\SalesDB_7_Data.mdf",
                         "\xc3\x89t\xc3\xa9",
                         ("\xe9"
                          "ABC"),
                         "x"};
  for (const char* s : texts) {
    ustring u(s);
    EXPECT_EQ(nocase_text_hash(u), u.lower().hashvalue()) << s;
    EXPECT_EQ(nocase_text_hash(u), nocase_text_hash(u.lower())) << s;
  }
  // An empty key and a key without a body are one key, in bucket 0.
  tassoc<ustring, int> t;
  EXPECT_EQ(t.bucket_of(ustring()), 0u);
  t.set(ustring(), 1);
  EXPECT_EQ(t.get(ustring("")), 1);
}

// Text that is not UTF-8 hashes by its byte-folded text in every mode. In UTF-aware mode such keys
// are refused only when two of them are compared, never by the hash alone: an empty table, or
// a bucket without such a key, answers quietly.
TEST(tablekeys, eight_bit_keys_hash_without_the_refusal) {
  texttest::scope scope;  // the assertions of the string code throw
  const ustring latin1 = texttest::bytes({'A', 0xC9, 't'});
  const ustring folded = texttest::bytes({'a', 0xC9, 't'});
  EXPECT_EQ(nocase_text_hash(latin1), folded.hashvalue());
  xflag[18] = 0x10000;
  EXPECT_EQ(nocase_text_hash(latin1), folded.hashvalue());
  tassoc<ustring, int> t;
  EXPECT_FALSE(t.exists(latin1));
  t.set("plain", 1);
  EXPECT_EQ(t.get(latin1), 0);
  t.set(latin1, 2);
  EXPECT_THROW(t.get(latin1), server_exception);  // two such keys compared: refused
  xflag[18] = 0x18000;
  EXPECT_EQ(t.get(latin1), 0);  // refused quietly: such a key never equals anything
}

TEST(tablekeys, security_identifier_rules) {
  const unsigned char system[] = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};                 // S-1-5-18
  const unsigned char admins[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};  // S-1-5-32-544
  EXPECT_EQ(sid_key_hash(system, sizeof system), 27u);
  EXPECT_EQ(sid_key_hash(admins, sizeof admins), 20u);
  EXPECT_EQ(sid_key_hash(nullptr, 12), 0u);
  EXPECT_TRUE(sid_key_equal(system, sizeof system, system, sizeof system));
  EXPECT_FALSE(sid_key_equal(system, 8, system, sizeof system));  // a prefix is another key
  EXPECT_FALSE(sid_key_equal(system, sizeof system, admins, sizeof admins));
  EXPECT_TRUE(sid_key_equal(nullptr, 0, system, 0));
  EXPECT_TRUE(sid_key_equal(nullptr, 5, nullptr, 0));
}

}  // namespace
