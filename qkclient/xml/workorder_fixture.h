// Test fixture of the work-order tests: the option set of the process with the few flags a work
// order reads or sets, a capture of the lines written, and readers of the work orders and golden
// outputs in testdata/.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/xflag.h"
#include "capture.h"
#include "options/client_config_flags.h"
#include "options/flags.h"
#include "options/workorder_flags.h"
#include "xml/workorder.h"

struct workorder_exit {
  int32_t code;
};

// The common option table as the process's option set, with one script-hook flag of the plug-in's
// table (which work orders may set).
class workorder_options : public client_config_flags {
 public:
  workorder_options() { add_flag(new singlelistflag(&run_at_start, "run-at-start", "Script at start.", 2, ""), ""); }
  stringlist run_at_start;
};

inline std::string testdata_path(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / name).string();
}

inline std::string read_testdata(const std::string& name) {
  std::ifstream in(testdata_path(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline xml_messagep parse_message(const std::string& text) { return xml_messagep(new xml_message(text, true, false)); }

inline workorderp workorder_from(const std::string& text) { return workorderp(new workorder(parse_message(text))); }

// Compares with a golden file; QK_WRITE_GOLDEN=1 in the environment rewrites it instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  if (getenv("QK_WRITE_GOLDEN")) {
    std::ofstream(testdata_path(name), std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_testdata(name)) << "golden file " << name;
}

class workorder_test : public ::testing::Test {
 protected:
  static void throwing_exit(int32_t code) { throw workorder_exit{code}; }
  void SetUp() override {
    old_exit_ = uflags::set_exit_hook(&throwing_exit);
    out_ = tmpfile();
    options_.set_streams(out_, out_);
    saved_xflag15_ = xflag[15];
    saved_xflag20_ = xflag[20];
  }
  void TearDown() override {
    uflags::set_exit_hook(old_exit_);
    xflag[15] = saved_xflag15_;
    xflag[20] = saved_xflag20_;
    fclose(out_);
  }

  workorder_options options_;
  line_capture lines_;
  FILE* out_ = nullptr;
  uflags::exit_fn old_exit_ = nullptr;
  uint32_t saved_xflag15_ = 0;
  uint32_t saved_xflag20_ = 0;
};
