/*
 * Exercises the in-memory registry through its handle-based calls: one test loads keys and values
 * from a text file, the other builds them by calls. Both then open keys, read through the handles,
 * and compare result codes as well as data. The registry is shared by the whole process, so the
 * first test clears it before and after its work, and the second deletes its own subtree at the
 * end.
 */
#include "standins/win/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

// Opens, queries and closes in one go. The code left in rc is that of the failed open or of the
// last query; the result of close_key is not reported.
std::string read_string(const char* root, const char* key, const char* name, long* rc) {
  win_registry::hkey h = 0;
  *rc = win_registry::open_key(root, key, win_registry::KEY_QUERY_VALUE, &h);
  if (*rc != win_registry::ERROR_SUCCESS) return "";
  // Four bytes hold "def" even with a terminator but are too few for "a longer value", so the
  // lookups below reach both branches.
  char buf[4];
  uint32_t size = sizeof buf, type = 0;
  *rc = win_registry::query_value(h, name, &type, buf, &size);
  std::string out;
  if (*rc == win_registry::ERROR_MORE_DATA) {
    // The query that ran short has left the needed byte count in size, so the retry gets a buffer
    // of that length.
    std::string big(size, '\0');
    *rc = win_registry::query_value(h, name, &type, big.data(), &size);
    // Going through c_str() cuts the text at its first NUL, so a terminator counted in size stays
    // out of the result.
    out = big.c_str();
  } else if (*rc == win_registry::ERROR_SUCCESS) {
    // buf need not end in a NUL, so the copy is bounded by size before c_str() cuts it.
    out = std::string(buf, size).c_str();
  }
  win_registry::close_key(h);
  return out;
}

TEST(win_registry, values_from_a_file_with_the_more_data_retry) {
  const char* file = "/tmp/qk_registry_test.reg";
  {
    std::ofstream out(file);
    // The dword is hexadecimal: 2a is 2 * 16 + 10 = 42, the number expected further down.
    out << "# test registry\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk]\nName=a longer value\n@=def\n"
           "Count=dword:0000002a\n[HKEY_CURRENT_USER\\Empty]\n";
  }
  win_registry::clear();
  std::string error;
  ASSERT_TRUE(win_registry::load_file(file, &error)) << error;
  long rc = 0;
  // Key and value name differ in case from the file, so this passes only if lookups ignore case.
  EXPECT_EQ(read_string("HKEY_LOCAL_MACHINE", "software\\qk", "NAME", &rc), "a longer value");
  EXPECT_EQ(rc, win_registry::ERROR_SUCCESS);
  // An empty name reads the key's default value, which the file writes as "@".
  EXPECT_EQ(read_string("HKEY_LOCAL_MACHINE", "SOFTWARE\\Qk", "", &rc), "def");
  read_string("HKEY_LOCAL_MACHINE", "SOFTWARE\\Qk", "Missing", &rc);
  EXPECT_EQ(rc, win_registry::ERROR_FILE_NOT_FOUND);
  read_string("HKEY_LOCAL_MACHINE", "SOFTWARE\\Nothing", "x", &rc);
  EXPECT_EQ(rc, win_registry::ERROR_FILE_NOT_FOUND);
  read_string("HKEY_NOWHERE", "x", "x", &rc);
  EXPECT_EQ(rc, win_registry::ERROR_INVALID_HANDLE);

  win_registry::hkey h = 0;
  ASSERT_EQ(win_registry::open_key("HKEY_LOCAL_MACHINE", "SOFTWARE\\Qk", 1, &h), win_registry::ERROR_SUCCESS);
  uint32_t v = 0, size = 4, type = 0;
  EXPECT_EQ(win_registry::query_value(h, "Count", &type, &v, &size), win_registry::ERROR_SUCCESS);
  EXPECT_EQ(type, win_registry::REG_DWORD);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(win_registry::close_key(h), win_registry::ERROR_SUCCESS);
  // A key header with no values beneath it must still create a key that opens.
  EXPECT_EQ(win_registry::open_key("HKEY_CURRENT_USER", "Empty", 1, &h), win_registry::ERROR_SUCCESS);
  win_registry::close_key(h);

  // Deletes the parent of Qk, so the next lookup shows that sub-keys go with it.
  win_registry::delete_key("HKEY_LOCAL_MACHINE\\SOFTWARE");
  read_string("HKEY_LOCAL_MACHINE", "SOFTWARE\\Qk", "Name", &rc);
  EXPECT_EQ(rc, win_registry::ERROR_FILE_NOT_FOUND);

  {
    std::ofstream out(file);
    out << "[HKEY_LOCAL_MACHINE\\A]\nok=1\nnot a line\n";
  }
  EXPECT_FALSE(win_registry::load_file(file, &error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
  read_string("HKEY_LOCAL_MACHINE", "A", "ok", &rc);
  EXPECT_EQ(rc, win_registry::ERROR_FILE_NOT_FOUND);  // nothing of a bad file is taken
  std::remove(file);
  win_registry::clear();
}

}  // namespace

namespace {

TEST(win_registry, sub_keys_keep_their_case_and_values_can_be_written) {
  // The two direct children are created in the reverse of the order expected from enum_key, and
  // "deeper" sits one level further down, so it must not be counted.
  win_registry::create_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\QkEnum\\S-1-5-21-9");
  win_registry::set_multi_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\QkEnum\\S-1-5-18", "Suite", {"A", "Bc"});
  win_registry::create_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\QkEnum\\S-1-5-21-9\\deeper");
  win_registry::hkey h = 0;
  ASSERT_EQ(win_registry::open_key("HKEY_LOCAL_MACHINE", "software\\qkenum", win_registry::KEY_ENUMERATE_SUB_KEYS, &h),
            win_registry::ERROR_SUCCESS);
  uint32_t count = 0, longest = 0;
  ASSERT_EQ(win_registry::query_info(h, &count, &longest), win_registry::ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  // The length of "S-1-5-21-9" without a terminator.
  EXPECT_EQ(longest, 10u);
  std::string name;
  ASSERT_EQ(win_registry::enum_key(h, 0, &name), win_registry::ERROR_SUCCESS);
  EXPECT_EQ(name, "S-1-5-18");
  ASSERT_EQ(win_registry::enum_key(h, 1, &name), win_registry::ERROR_SUCCESS);
  EXPECT_EQ(name, "S-1-5-21-9");
  // An index equal to the count ends the enumeration.
  EXPECT_EQ(win_registry::enum_key(h, 2, &name), win_registry::ERROR_NO_MORE_ITEMS);
  const uint32_t one = 1;
  ASSERT_EQ(win_registry::set_value(h, "Flag", win_registry::REG_DWORD, &one, 4), win_registry::ERROR_SUCCESS);
  uint32_t type = 0, value = 0, size = 4;
  ASSERT_EQ(win_registry::query_value(h, "flag", &type, &value, &size), win_registry::ERROR_SUCCESS);
  EXPECT_EQ(type, win_registry::REG_DWORD);
  EXPECT_EQ(value, 1u);
  win_registry::close_key(h);

  ASSERT_EQ(
      win_registry::open_key("HKEY_LOCAL_MACHINE", "SOFTWARE\\QkEnum\\S-1-5-18", win_registry::KEY_QUERY_VALUE, &h),
      win_registry::ERROR_SUCCESS);
  char multi[16] = {};
  size = sizeof multi;
  ASSERT_EQ(win_registry::query_value(h, "Suite", &type, multi, &size), win_registry::ERROR_SUCCESS);
  EXPECT_EQ(type, win_registry::REG_MULTI_SZ);
  // The six bytes are A, NUL, B, c, NUL and the NUL that closes the list. The explicit length
  // keeps the string from stopping at the first NUL.
  EXPECT_EQ(std::string(multi, size), std::string("A\0Bc\0\0", 6));
  win_registry::close_key(h);
  win_registry::delete_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\QkEnum");
}

}  // namespace
