// Test fixture of the user-log tests: a debug object "qktest" and a user log "qksql" with the
// clock fixed at 2015-12-13 09:46:40.25 UTC, console streams on scratch files, the machine the
// build record names fixed, and a private scratch folder for log files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/runstage.h"
#include "diag/debug.h"
#include "diag/output.h"
#include "diag/output_xml.h"
#include "platform/buildinfo.h"

inline double userlog_now = 1450000000.25;
// The machine the log headers name: an x86-64 processor, "AMD64" as Windows calls it.
inline bool userlog_machine(std::string& machine) {
  machine = "x86_64";
  return true;
}
// The operating system they name: the system the tests run on, as uname names it.
inline const char kUserlogOs[] = "Linux";
inline double userlog_clock() { return userlog_now; }

inline std::string read_stream(FILE* f) {
  fflush(f);
  std::string out;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fseek(f, 0, SEEK_END);  // later writes append
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class userlog_test : public ::testing::Test {
 protected:
  void SetUp() override {
    userlog_now = 1450000000.25;
    debug::create("qktest");
    debug::set_clock(&userlog_clock);
    scratch_ = tmpfile();
    debug::redirect(scratch_);
    output::create("qksql");
    out_ = tmpfile();
    err_ = tmpfile();
    output::set_console(out_, err_);
    buildinfo::set_machine_probe(&userlog_machine);
    char tmpl[] = "/tmp/qkuserlogXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    output::destroy();
    debug::destroy();
    buildinfo::set_machine_probe(nullptr);
    debug::set_clock(nullptr);
    runstage::reset();
    fclose(scratch_);
    fclose(out_);
    fclose(err_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string console_err() { return read_stream(err_); }
  std::string console_out() { return read_stream(out_); }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  FILE* scratch_ = nullptr;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  std::string dir_;
};
