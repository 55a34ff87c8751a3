#include "standins/win/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

std::string read_string(const char* root, const char* key, const char* name, long* rc) {
  win_registry::hkey h = 0;
  *rc = win_registry::open_key(root, key, win_registry::KEY_QUERY_VALUE, &h);
  if (*rc != win_registry::ERROR_SUCCESS) return "";
  char buf[4];
  uint32_t size = sizeof buf, type = 0;
  *rc = win_registry::query_value(h, name, &type, buf, &size);
  std::string out;
  if (*rc == win_registry::ERROR_MORE_DATA) {
    std::string big(size, '\0');
    *rc = win_registry::query_value(h, name, &type, big.data(), &size);
    out = big.c_str();
  } else if (*rc == win_registry::ERROR_SUCCESS) {
    out = std::string(buf, size).c_str();
  }
  win_registry::close_key(h);
  return out;
}

TEST(win_registry, values_from_a_file_with_the_more_data_retry) {
  const char* file = "/tmp/qk_registry_test.reg";
  {
    std::ofstream out(file);
    out << "# test registry\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qk]\nName=a longer value\n@=def\n"
           "Count=dword:0000002a\n[HKEY_CURRENT_USER\\Empty]\n";
  }
  win_registry::clear();
  std::string error;
  ASSERT_TRUE(win_registry::load_file(file, &error)) << error;
  long rc = 0;
  EXPECT_EQ(read_string("HKEY_LOCAL_MACHINE", "software\\qk", "NAME", &rc), "a longer value");
  EXPECT_EQ(rc, win_registry::ERROR_SUCCESS);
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
  EXPECT_EQ(win_registry::open_key("HKEY_CURRENT_USER", "Empty", 1, &h), win_registry::ERROR_SUCCESS);
  win_registry::close_key(h);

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
