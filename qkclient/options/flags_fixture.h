// Test fixture of the flag engine: a small option table over the option set, its output and error
// streams on scratch files, and an end of the process that throws flags_exit instead of exiting.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "diag/userlog_fixture.h"
#include "options/enum_tables.h"
#include "options/flags.h"
#include "options/uflags.h"

struct flags_exit {
  int32_t code;
};

inline void throwing_exit(int32_t code) { throw flags_exit{code}; }

// What was written to a scratch stream since the last drain.
inline std::string drain(FILE* f) {
  std::string out = read_stream(f);
  rewind(f);
  if (ftruncate(fileno(f), 0) != 0) out += "<truncate failed>";
  return out;
}

// Parses a command line (program name first) on a table; the exit code, or -1 when the process
// would go on.
inline int32_t parse_args(uflags& table, const std::vector<std::string>& argv, const char* lookfor = "") {
  std::vector<const char*> p;
  for (const auto& a : argv) p.push_back(a.c_str());
  try {
    table.parse_command_line(static_cast<int>(p.size()), p.data(), lookfor);
  } catch (const flags_exit& e) {
    return e.code;
  }
  return -1;
}

// A golden file of testdata/ beside this header.
inline std::string golden(const char* name) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A table with one flag of most kinds, aliases that make abbreviations and letters interesting.
class test_table : public uflags {
 public:
  test_table() {
    add_flag(new boolflag(&force, "force", "Overwrite existing files.", 2, false), "");
    add_alias(find_flag("force"), "f");
    add_flag(new intflag(&count, "count", "How many.", 2, 5, 0, 100), "");
    add_alias(find_flag("count"), "c");
    add_flag(new intflag(&cancel, "cancel-timeout", "Seconds to wait.", 13, 0, 0, 0), "");
    add_flag(new stringflag(&label, "label", "Backup label.", 2, ""), "");
    add_flag(new hiddenstringflag(&password, "password", "The password.", 2, ""), "");
    add_alias(find_flag("password"), "P");
    add_flag(new stringflag(&ticket, "worktickethash", "Ticket hash.", 13, ""), "");
    add_flag(new listflag(&include, "include", "Include pattern.", true, 2, ""), "");
    add_flag(new encryptflag(&encrypt, "encrypt", "Transport encryption.", "tls"), "");
    add_flag(new enumflag<utar_flags_enums::logzone_type>(&zone, "logtimezone", "Log time zone."), "");
    add_flag(new levelflag(&verbose, "verbose", "More output.", 2), "");
    add_alias(find_flag("verbose"), "v");
    add_flag(new debugflag(&x00, "x00", "Debug word 0.", 0), "");
  }
  bool force = false;
  int32_t count = 0;
  int32_t cancel = 0;
  ustring label;
  ustring password;
  ustring ticket;
  stringlist include;
  ustring encrypt;
  int32_t zone = 0;
  int32_t verbose = 0;
  int32_t x00 = 0;
};

class flags_test : public ::testing::Test {
 protected:
  void SetUp() override {
    old_exit_ = uflags::set_exit_hook(&throwing_exit);
    out_ = tmpfile();
    err_ = tmpfile();
    table_.set_streams(out_, err_);
    dir_ = std::filesystem::temp_directory_path() / ("qkflags_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    uflags::set_exit_hook(old_exit_);
    fclose(out_);
    fclose(err_);
    std::filesystem::remove_all(dir_);
  }
  // Parses a command line (program name first); the exit code, or -1 when the process would go on.
  int32_t run(const std::vector<std::string>& argv, const char* lookfor = "") {
    return parse_args(table_, argv, lookfor);
  }
  // Writes a file (mode 0600) in the scratch folder and answers its path.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), 0600);
    return path;
  }
  std::string out() { return drain(out_); }
  std::string err() { return drain(err_); }

  test_table table_;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  std::filesystem::path dir_;
  uflags::exit_fn old_exit_ = nullptr;
};
