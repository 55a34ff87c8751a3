// Help by operation: golden help of the general, backup and unknown operations, the level filter,
// the two groups of each section and the flag information records.
#include "options/uflags_ext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "options/plugin_flags_fixture.h"

namespace {

class help_by_operation : public plugin_flags_test {};

TEST_F(help_by_operation, general_help_lists_this_programs_flags_by_section) {
  EXPECT_EQ(help(true), EXIT_BAD_FLAGS);
  EXPECT_EQ(out(), golden("help_general.txt"));
  // Operation-specific help without an operation is the general help; off, the operation is not read.
  table_.exitafterhelp = false;
  ASSERT_EQ(run({"qksql", "--operation=backup"}), -1);
  EXPECT_EQ(help(false), -1);
  const std::string text = out();
  EXPECT_EQ(text.rfind("\nUsage: /opt/velmora/bin/qksql --operation=<browse|backup|restore> [Options]\n", 0), 0u);
  EXPECT_NE(text.find("Restore options"), std::string::npos);
}

TEST_F(help_by_operation, backup_help_shows_its_usage_and_its_sections_only) {
  table_.exitafterhelp = false;
  ASSERT_EQ(run({"qksql", "--operation=Backup"}), -1);
  EXPECT_EQ(help(true), -1);
  EXPECT_EQ(out(), golden("help_backup.txt"));
}

TEST_F(help_by_operation, unknown_operation_prints_the_general_help_after_a_notice) {
  table_.exitafterhelp = false;
  ASSERT_EQ(run({"qksql", "--operation=verify"}), -1);
  EXPECT_EQ(help(true), -1);
  EXPECT_EQ(out(), golden("help_unknown.txt"));
  table_.exitafterhelp = true;
  EXPECT_EQ(help(true), EXIT_BAD_FLAGS);
}

TEST_F(help_by_operation, help_level_filters_rows) {
  table_.exitafterhelp = false;
  struct row {
    int8_t level;
    bool checksum;  // level 13
    bool catalog;   // level 30
  };
  const row rows[] = {{9, false, false}, {19, true, false}, {29, true, false}, {0, true, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.level));
    table_.helplevel = r.level;
    help(false);
    const std::string text = out();
    EXPECT_EQ(text.find("--checksum ") != std::string::npos, r.checksum);
    EXPECT_EQ(text.find("--catalog-user=NAME") != std::string::npos, r.catalog);
    // acntver has no help record and the plug-in hooks none: never in these sections.
    EXPECT_EQ(text.find("--acntver"), std::string::npos);
    EXPECT_EQ(text.find("--run-"), std::string::npos);
    EXPECT_EQ(text.find("--downgrade-error-codes"), std::string::npos);
    // A flag of another program is never listed.
    EXPECT_EQ(text.find("--engine-only"), std::string::npos);
  }
}

TEST_F(help_by_operation, without_a_program_only_common_flags_are_listed) {
  app_.reset();
  probe_table t;
  t.set_streams(out_, out_);
  t.exitafterhelp = false;
  t.print_help(false);
  const std::string text = out();
  EXPECT_EQ(text.rfind("\nUsage:  --operation=<browse|backup|restore> [Options]\n", 0), 0u) << text;
  EXPECT_NE(text.find("--server=IPADDR"), std::string::npos);
  EXPECT_EQ(text.find("--max-parallel"), std::string::npos);
}

TEST_F(help_by_operation, flag_information_records) {
  baseflag* parallel = table_.find_flag("max-parallel");
  baseflag* server = table_.find_flag("server");
  baseflag* hook = table_.find_flag("run-at-start");
  EXPECT_EQ(table_.get_section_mask(parallel), 0x18);
  EXPECT_FALSE(table_.is_common_flag(parallel));
  EXPECT_TRUE(table_.is_common_flag(server));
  EXPECT_TRUE(table_.is_common_flag(table_.find_flag("flagfile")));
  EXPECT_EQ(table_.get_section_mask(hook), 0);
  EXPECT_FALSE(table_.is_common_flag(hook));
  EXPECT_FALSE(table_.add_tool(hook, 12));

  // A record that gains this program's type lists the flag in the program's group.
  baseflag* engine_only = table_.find_flag("engine-only");
  ASSERT_TRUE(table_.add_tool(engine_only, kPluginType));
  std::vector<std::string> names;
  for (const baseflagp& f : table_.tool_flags(kPluginType)) names.push_back(f->name.to_std());
  EXPECT_NE(std::find(names.begin(), names.end(), "engine-only"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  EXPECT_TRUE(table_.hide_flag("max-par"));
  EXPECT_FALSE(table_.hide_flag("run-at-e"));  // ambiguous
  EXPECT_TRUE(table_.remove_flag("checksum"));
  EXPECT_EQ(table_.find_flag("checksum"), nullptr);
  EXPECT_EQ(table_.get_section_mask(table_.find_flag("checksum")), 0);
  table_.exitafterhelp = false;
  table_.helplevel = 0;
  EXPECT_EQ(help(false), -1);
  EXPECT_EQ(out().find("--max-parallel"), std::string::npos);
}

}  // namespace
