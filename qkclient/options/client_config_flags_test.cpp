// The common option table against its reference list (testdata/common_options.tsv): every flag with
// its class, default, range, help level, help registration, environment variable, aliases,
// placeholder and description, and no flag more. Then the debug words and the table's operations.
#include "options/client_config_flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/xflag.h"
#include "diag/output.h"
#include "diag/userlog_fixture.h"
#include "options/enum_tables.h"
#include "options/flags.h"
#include "options/option_table_test_support.h"

namespace {

// The list is found beside this source file through __FILE__, so the source tree must still be at
// its build-time path when the test runs.
std::vector<option_row> reference_rows() {
  return read_option_rows(std::filesystem::path(__FILE__).parent_path() / "testdata" / "common_options.tsv");
}

// Whether a flag object is of the class the reference names (the most derived class exactly).
bool is_class(const baseflag* f, const std::string& cls) {
  using namespace client_config_enums;
  using namespace utar_flags_enums;
  // typeid compares the dynamic type, so an object of a class derived from the named one fails
  // where a dynamic_cast would pass. The flag must not be null, because typeid of a dereferenced
  // null pointer throws std::bad_typeid.
  static const std::map<std::string, std::function<bool(const baseflag*)>> kinds = {
      {"stringflag", [](const baseflag* p) { return typeid(*p) == typeid(stringflag); }},
      {"intflag", [](const baseflag* p) { return typeid(*p) == typeid(intflag); }},
      {"boolflag", [](const baseflag* p) { return typeid(*p) == typeid(boolflag); }},
      {"outmodflag", [](const baseflag* p) { return typeid(*p) == typeid(outmodflag); }},
      {"verbflag", [](const baseflag* p) { return typeid(*p) == typeid(verbflag); }},
      {"logflag", [](const baseflag* p) { return typeid(*p) == typeid(logflag); }},
      {"pathflag", [](const baseflag* p) { return typeid(*p) == typeid(pathflag); }},
      {"encryptflag", [](const baseflag* p) { return typeid(*p) == typeid(encryptflag); }},
      {"singlelistflag", [](const baseflag* p) { return typeid(*p) == typeid(singlelistflag); }},
      {"listflag", [](const baseflag* p) { return typeid(*p) == typeid(listflag); }},
      {"longlongflag", [](const baseflag* p) { return typeid(*p) == typeid(longlongflag); }},
      {"paralleltypeflag", [](const baseflag* p) { return typeid(*p) == typeid(paralleltypeflag); }},
      {"enumflag<restore_options_type>",
       [](const baseflag* p) { return typeid(*p) == typeid(enumflag<restore_options_type>); }},
      {"enumflag<logformat_type>", [](const baseflag* p) { return typeid(*p) == typeid(enumflag<logformat_type>); }},
      {"enumflag<logzone_type>", [](const baseflag* p) { return typeid(*p) == typeid(enumflag<logzone_type>); }},
      {"enumflag<view_type>", [](const baseflag* p) { return typeid(*p) == typeid(enumflag<view_type>); }},
      {"enumflag<replicate_dst_option>",
       [](const baseflag* p) { return typeid(*p) == typeid(enumflag<replicate_dst_option>); }},
  };
  auto it = kinds.find(cls);
  // A class name that is not in the map gives false, so a new flag class in the reference list
  // fails the test until it is entered above.
  return it != kinds.end() && it->second(f);
}

// The image the reference's default has once written into the variable.
std::string default_image(const option_row& r) {
  // The view table names only 0 to 3, so the image of 4 finds no entry and comes back empty.
  if (r.cls == "enumflag<view_type>") return "";  // 4: no view chosen, no name
  return r.def;
}

TEST(client_config_flags, every_flag_matches_the_reference_and_no_flag_is_added) {
  client_config_flags table;
  const std::vector<option_row> rows = reference_rows();
  // Pinning the count stops a shortened or empty list from passing simply because the loop has
  // fewer rows to check.
  ASSERT_EQ(rows.size(), 78u);
  for (const option_row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_flag_as_listed(table, r, default_image(r));
    EXPECT_TRUE(is_class(table.find_flag(r.name.c_str()), r.cls)) << r.cls;
  }
  // The option set's own eight, the table's 78 and the 32 debug words, each once.
  EXPECT_EQ(table.flags_in_order().size(), 8u + 78u + 32u);
  const flaginfo* ff = table.info("flagfile");
  ASSERT_NE(ff, nullptr);
  EXPECT_EQ(ff->sections, 1);
  EXPECT_EQ(ff->tool_types.front(), 1);
}

TEST(client_config_flags, environment_values_override_defaults_and_ranges_still_hold) {
  const std::vector<option_row> rows = reference_rows();
  // Each variable with a value its flag accepts, and a value out of range for a port.
  for (const option_row& r : rows) {
    if (r.env.empty()) continue;
    SCOPED_TRACE(r.env);
    // The value has to come back unchanged from value_image, so an integer flag gets a number and
    // every other class gets free text. An enum flag with a variable would fail here, as
    // "envvalue" is none of its names.
    const std::string value = r.cls == "intflag" ? "4242" : "envvalue";
    // Set before the table is built, because the value is expected straight after construction,
    // with no parsing step between.
    setenv(r.env.c_str(), value.c_str(), 1);
    {
      client_config_flags table;
      EXPECT_EQ(table.find_flag(r.name.c_str())->value_image().c_str(), value);
    }
    // Removed again so that tables built later in this process see the declared defaults.
    unsetenv(r.env.c_str());
  }
  // 65536 is one more than the largest port number, 65535; the value is refused and the member
  // keeps its default 28002.
  setenv("ACPORT", "65536", 1);
  {
    client_config_flags table;
    EXPECT_EQ(table.acport, 28002);
  }
  unsetenv("ACPORT");
}

TEST(client_config_flags, debug_words_keep_their_values_and_take_new_ones) {
  // The debug words are global to the process and not members of the table, so the word is saved
  // here and put back at the end for the other tests.
  const uint32_t saved5 = xflag[5];
  // A non-zero start value shows whether declaring the flag resets the word; with 0 a reset would
  // go unnoticed.
  xflag[5] = 0x30;
  {
    client_config_flags table;
    EXPECT_EQ(xflag[5], 0x30u) << "declaring the flags changes no word";
    for (int i = 0; i < 32; ++i) {
      char name[8];
      // Names have two digits, so 5 becomes "x05"; "x5" is therefore neither a flag name nor a
      // prefix of one.
      snprintf(name, sizeof name, "x%02d", i);
      baseflag* f = table.find_flag(name);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(f->helplevel, 30);
      EXPECT_STREQ(f->placeholder.c_str(), "N");
      EXPECT_STREQ(f->desc.c_str(), "Internal Debug flag.");
      EXPECT_EQ(table.info(name), nullptr);
    }
    // The look-up also accepts prefixes and counts its matches in n, so a result stands for one
    // flag only when n is 1. Null or any other count passes as not found.
    for (const char* none : {"x5", "x32", "x99"}) {
      int32_t n = 0;
      EXPECT_TRUE(table.find_flag(none, &n) == nullptr || n != 1) << none;
    }
    table.end_startup();
    const char* argv[] = {"qksql", "--x05=7"};
    table.parse_command_line(2, argv, "");
    EXPECT_EQ(xflag[5], 7u);
  }
  xflag[5] = saved5;
}

TEST(client_config_flags, ranges_and_final_assignments) {
  client_config_flags table;
  table.end_startup();
  // The table's two streams are pointed at temporary files, which keeps what it writes to them out
  // of the test's own output.
  table.set_streams(tmpfile(), tmpfile());
  struct row {
    const char* arg;
    // A pointer to member lets one loop check different settings, provided that they are all
    // int32_t.
    int32_t client_config_flags::*member;
    int32_t expect;
  };
  // The rows run in turn on one table, so an accepted value stays for the rows after it. 0 and 129
  // leave max_streams at 1 while 128 is taken, so the range is 1 to 128; both refusals stand
  // before 128 so that they are checked against 1. The parallel-pool spelling writes the same
  // member, and "single" is stored as its number, 2.
  const row rows[] = {
      {"--max-streams=0", &client_config_flags::max_streams, 1},
      {"--max-streams=129", &client_config_flags::max_streams, 1},
      {"--max-streams=128", &client_config_flags::max_streams, 128},
      {"--parallel-pool=3", &client_config_flags::max_streams, 3},
      {"--ctl-reconnect-interval=0", &client_config_flags::ctl_reconnect_interval, 20},
      {"--conntimeout=0", &client_config_flags::conntimeout, 0},
      {"--kln-max-files=-5", &client_config_flags::kln_max_files, -5},
      {"--kln-index=255", &client_config_flags::kln_index, 0},
      {"--restore-option=single", &client_config_flags::restore_destination, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.arg);
    const char* argv[] = {"qksql", r.arg};
    table.parse_command_line(2, argv, "");
    EXPECT_EQ(table.*r.member, r.expect);
  }
  // The last row left 2 in the member, so the 0 expected next can only come from this call.
  table.reset_restore_destination();
  EXPECT_EQ(table.restore_destination, 0);
  EXPECT_EQ(table.view, 4);
  EXPECT_EQ(table.helplevel, 9);
  EXPECT_FALSE(table.velmoraonly);
  EXPECT_EQ(config_flags() == &table || config_flags() != nullptr, true);
}

TEST(client_config_flags, resolve_count_cases) {
  struct row {
    int32_t setting, total, minimum, cap, expect;
  };
  // With total 100, -4 gives 100/4 = 25, which a cap of 10 lowers to 10, and -200 gives 0, which
  // the minimum raises to 1. The lowest int32_t is written as a subtraction because 2147483648
  // does not fit an int; its negation needs the 64-bit arithmetic.
  const row rows[] = {
      {5, 100, 1, 0, 5},
      {0, 100, 1, 0, 1},
      {-4, 100, 1, 0, 25},
      {-4, 100, 1, 10, 10},
      {-200, 100, 1, 0, 1},
      {-2147483647 - 1, 100, 1, 0, 1},
      {-1, 2147483647, 1, 0, 2147483647},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.setting);
    EXPECT_EQ(client_config_flags::resolve_count(r.setting, r.total, r.minimum, r.cap), r.expect);
  }
}

class streams_warning : public userlog_test {};

TEST_F(streams_warning, above_the_recommended_maximum_only) {
  client_config_flags table;
  // Exactly the recommended number must stay silent; the warning begins above it.
  table.max_streams = 10;
  table.check_max_streams();
  EXPECT_EQ((console_out() + console_err()).find("concurrent streams"), std::string::npos);
  table.max_streams = 12;
  table.check_max_streams();
  // Both streams are joined before the search, so the test does not fix which of them carries the
  // warning.
  EXPECT_NE((console_out() + console_err())
                .find("You requested 12 concurrent streams. The recommended maximum number of concurrent "
                      "streams is 10."),
            std::string::npos);
}

}  // namespace
