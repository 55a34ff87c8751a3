// The plug-in's engine command line as the engine reads it: the control and engine arguments built
// by the client library, with the secret moved into the flag file, pass the engine's command-line
// table for a managed backup run, and so does the line as the child receives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ctl/ctl_message.h"
#include "ctl/engine_args.h"
#include "options/dbplugin_flags.h"
#include "spawn/child_flagfile.h"
#include "peers/engine/qktar_args_table.h"
#include "peers/engine/qktar_flagfile.h"

namespace {

TEST(standin_engine_builders, the_plugin_line_is_accepted_for_a_managed_backup) {
  char tmpl[] = "/tmp/qktar_builders_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string folder = std::string(tmpl) + "/private";

  dbplugin_config_flags options;
  options.vardir = "/var/qk";
  options.bindir = "/opt/qk/bin";
  options.sysdir = "/etc/qk";
  options.account = "ACME/sql";
  options.id = "agent1";
  options.password = "s3cret \"pw\"\\";
  options.server = "backup.example";
  options.quiet = true;
  ASSERT_TRUE(options.set_flag_by_name(ustring("informationals"), ustring("2"), ustring()));

  // The line the engine pipe controller builds for a backup stream of a sub-work order.
  const pidtype pid("SQL", 3006);
  const widtype wid("AGT-1734170000123-9f3a", 3);
  arglist args;
  args.add(ustring("case_sensitive"), ustring("false"));
  args.add_int(ustring("max-streams"), 1);
  args.add(ustring("backup-type"), ustring("level0_full"));
  args.add(ustring("cacheprefix"), ustring("qksql_t1"));
  add_ctl_args(args, ctl_message::make_key(pid, wid, ustring()), 40123, pid, wid, ustring("qktar"), options,
               ustring());
  add_engine_args(args, ustring("qktar"), options);

  child_flagfile file;
  ASSERT_TRUE(file.take_secrets(args, ustring(folder.c_str()), ustring("qktar")));
  std::vector<parsed_arg> argv;
  const stringlist words = args.argv();
  for (int32_t i = 1; i < words.size(); ++i) argv.push_back(split_arg(words[static_cast<uint64_t>(i)].c_str()));
  flagfile_contents from_file = read_flagfile(file.path().c_str());
  ASSERT_EQ(from_file.run_status, 0) << from_file.message;
  ASSERT_EQ(from_file.args.size(), 1u);
  EXPECT_EQ(from_file.args[0].value, "s3cret \"pw\"\\");

  args_verdict family = check_managed_family(argv, from_file.args, true);
  EXPECT_TRUE(family.ok()) << family.message;
  args_verdict backup = check_args(run_kind::A, argv, from_file.args, true);
  EXPECT_TRUE(backup.ok()) << backup.message;
  EXPECT_EQ(arg_value(argv, "ctlinterface"), "3006-AGT-1734170000123-9f3a#3");
  EXPECT_EQ(arg_value(argv, "logfile"), "/var/qk/AGT-1734170000123-9f3a#3-3006-SQL.qktar.log");

  // The same line with the password left on it is refused: the engine takes secrets only from the file.
  arglist leaky;
  add_engine_args(leaky, ustring("qktar"), options);
  std::vector<parsed_arg> leaked;
  const stringlist leaky_words = leaky.argv();
  for (int32_t i = 1; i < leaky_words.size(); ++i)
    leaked.push_back(split_arg(leaky_words[static_cast<uint64_t>(i)].c_str()));
  EXPECT_FALSE(check_managed_family(leaked, {}, true).ok());

  file.remove();
  rmdir(folder.c_str());
  rmdir(tmpl);
}

}  // namespace
