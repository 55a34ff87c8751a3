// Test fixture of the option tables of a plug-in: the chain of the common, account and database
// plug-in options, with stand-ins for a few flags of the plug-in's own table (application type
// 11), help for /opt/velmora/bin/qksql, its output on a scratch file and an end of the process
// that throws flags_exit.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "diag/debug.h"
#include "options/dbplugin_flags.h"
#include "options/flags.h"
#include "options/flags_fixture.h"
#include "options/uapp.h"

constexpr int32_t kPluginType = 11;

// The running application the help is printed for, as the program's start-up makes it: the name
// as invoked is its build name.
class help_app : public uapp {
 public:
  explicit help_app(const char* invoked_as) {
    set_build_info(invoked_as, 0);
    set_current(this);
  }
  ~help_app() override { set_current(nullptr); }
  int32_t run() override { return 0; }
};

class probe_table : public dbplugin_config_flags {
 public:
  probe_table() {
    add_flag(new intflag(&parallel, "max-parallel", "Databases worked on at once.", 2, 4, 1, 64), "",
             SECTION_BACKUP | SECTION_RESTORE, kPluginType);
    add_flag(new boolflag(&checksum, "checksum", "Verify page checksums.", 13, false), "", SECTION_BACKUP, kPluginType);
    add_flag(new boolflag(&engine_only, "engine-only", "A flag of another program.", 2, false), "", SECTION_BACKUP, 2);
  }
  int32_t parallel = 0;
  bool checksum = false;
  bool engine_only = false;
};

class plugin_flags_test : public ::testing::Test {
 protected:
  void SetUp() override {
    old_exit_ = uflags::set_exit_hook(&throwing_exit);
    out_ = tmpfile();
    debug_ = tmpfile();
    debug::create("qktest");
    debug::redirect(debug_);
    table_.set_streams(out_, out_);
  }
  void TearDown() override {
    uflags::set_exit_hook(old_exit_);
    debug::redirect(nullptr);
    debug::destroy();
    fclose(out_);
    fclose(debug_);
  }
  // Parses a command line (program name first); the exit code, or -1 when the process would go on.
  int32_t run(const std::vector<std::string>& argv) { return parse_args(table_, argv); }
  // The help by operation; the exit code, or -1.
  int32_t help(bool operation_specific) {
    try {
      table_.print_help(operation_specific);
    } catch (const flags_exit& e) {
      return e.code;
    }
    return -1;
  }
  std::string out() { return drain(out_); }

  std::optional<help_app> app_{std::in_place, "/opt/velmora/bin/qksql"};
  probe_table table_;
  FILE* out_ = nullptr;
  FILE* debug_ = nullptr;
  uflags::exit_fn old_exit_ = nullptr;
};
