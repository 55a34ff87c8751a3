// Work-order flag elements applied to the common option table: the plug-in number, how a name
// becomes an argument, list order, and the allow-list that keeps paths, security, debug words,
// memory modes and flag files out of a work order's reach.
#include "options/workorder_flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/xflag.h"
#include "options/client_config_flags.h"
#include "options/dbplugin_flags.h"

namespace {

// A null argument leaves that optional empty, which is not the same as an empty string: without
// pidnum the element applies to this plug-in, without name it only prints an error line, and
// without value the argument gets no "=".
workorder_flag_element el(const char* pid, const char* name, const char* value) {
  workorder_flag_element e;
  e.tag = "flag";
  if (pid) e.pidnum = ustring(pid);
  if (name) e.name = ustring(name);
  if (value) e.value = ustring(value);
  e.text = "<flag/>";
  return e;
}

// One case: the elements are applied in order to a fresh table, and check then looks at what the
// table holds.
struct wo_row {
  const char* name;
  std::vector<workorder_flag_element> elements;
  std::function<bool(const client_config_flags&)> check;
};

TEST(workorder_flags, elements_become_arguments_behind_the_allow_list) {
  // The debug words are global and not part of the table, so a fresh table does not reset them.
  // The value is kept here for the refusal row to compare with and for the restore at the end.
  const uint32_t x10 = xflag[10];
  // Names of more than one byte get "--" in front unless they start with "-", so "v" stays a plain
  // argument while "-v" is read as a letter flag. In the refusal rows "[qksql]x10" loses its
  // selector and "x10:0" its last two bytes, so both are looked up as x10 and cannot pass the list
  // by their spelling.
  const std::vector<wo_row> rows = {
      {"own_plugin_number", {el("3006", "max-streams", "4")}, [](auto& t) { return t.max_streams == 4; }},
      {"other_plugin_number", {el("1001", "max-streams", "4")}, [](auto& t) { return t.max_streams == 1; }},
      {"no_plugin_number_applies", {el(nullptr, "max-streams", "6")}, [](auto& t) { return t.max_streams == 6; }},
      {"name_without_value", {el("3006", "debug", nullptr)}, [](auto& t) { return t.debug; }},
      {"name_with_its_dashes", {el("3006", "--debug", nullptr)}, [](auto& t) { return t.debug; }},
      {"one_character_is_a_plain_argument",
       {el("3006", "v", nullptr)},
       [](auto& t) { return t.verbose == 0 && t.args.size() == 1 && t.args[0].equals("v"); }},
      {"last_element_wins",
       {el("3006", "max-streams", "2"), el("3006", "parallel-pool", "3")},
       [](auto& t) { return t.max_streams == 3; }},
      {"alias_of_an_allowed_flag",
       {el("3006", "restore-option", "single")},
       [](auto& t) { return t.restore_destination == 2; }},
      {"paths_refused",
       {el("3006", "vardir", "/tmp/x"), el("3006", "cachedir", "/tmp/y"), el("3006", "vard", "/tmp/z"),
        el("3006", "logfile", "/tmp/l"), el("3006", "bindir", "/tmp/b")},
       [](auto& t) { return t.vardir.isempty() && t.logfile.isempty() && t.bindir.isempty(); }},
      {"security_refused",
       {el("3006", "encrypt", "tcp"), el("3006", "encrypt-strength", "cleartext"), el("3006", "ctlusessl", "false"),
        el("3006", "fipsenable", "false")},
       [](auto& t) { return t.encrypt.equals("proprietary") && t.encrypt_strength.equals("medium") && t.fipsenable; }},
      {"debug_words_memory_and_flag_files_refused",
       {el("3006", "x10", "0x1000"), el("3006", "memman", "PAGE"), el("3006", "flagfile", "/etc/passwd"),
        el("3006", "[qksql]x10", "1"), el("3006", "x10:0", "1")},
       [x10](auto& t) { return xflag[10] == x10 && t.memman.isempty() && t.args.size() == 0; }},
      {"letter_of_an_allowed_flag", {el("3006", "-v", nullptr)}, [](auto& t) { return t.verbose == 1; }},
  };
  for (const wo_row& r : rows) {
    SCOPED_TRACE(r.name);
    // The function under test takes no table but asks process_options() for it, so the table must
    // exist before the call, and each row needs its own to start from the defaults.
    client_config_flags table;
    table.end_startup();
    table.set_streams(tmpfile(), tmpfile());
    // True is expected for the refusal rows too: a refused flag never reaches parse_arg and leaves
    // the error count alone, as does an element for another plug-in.
    EXPECT_TRUE(flags_from_workorder_xml(r.elements, "<section/>"));
    EXPECT_TRUE(r.check(table));
  }
  // Puts the global word back, so that a failed refusal row does not leak its value into later
  // tests.
  xflag[10] = x10;
}

// A work order's command section: blank-separated arguments, each behind the same list.
TEST(workorder_flags, command_text_behind_the_same_list) {
  client_config_flags table;
  table.end_startup();
  table.set_streams(tmpfile(), tmpfile());
  // Four pieces take three ways: the "--" names are looked up whole, "-v" is checked letter by
  // letter, and "plain" passes because no letter flag is waiting for a value. The refused vardir
  // does not stop the pieces after it.
  EXPECT_TRUE(args_from_workorder_text("--max-streams=3 --vardir=/tmp/x -v plain"));
  EXPECT_EQ(table.max_streams, 3);
  EXPECT_TRUE(table.vardir.isempty());
  EXPECT_EQ(table.verbose, 1);
  ASSERT_EQ(table.args.size(), 1);
  EXPECT_STREQ(table.args[0].c_str(), "plain");
  EXPECT_TRUE(args_from_workorder_text(""));
}

// The database plug-in's table: its script hooks, their clauses and the downgraded error codes are
// work-order flags.
TEST(workorder_flags, the_plugin_hooks_and_downgraded_codes_may_be_set) {
  dbplugin_config_flags table;
  table.end_startup();
  table.set_streams(tmpfile(), tmpfile());
  // The second name is written with underscores although the list holds it with hyphens; the check
  // uses the name of the flag that was found, not the spelling in the element.
  EXPECT_TRUE(flags_from_workorder_xml(
      {el("3006", "run-at-start", "/opt/hooks/start.sh"), el("3006", "run_before_database", "/opt/hooks/db.sh"),
       el("3006", "run-at-end-clauses", "skip-on-error"), el("3006", "downgrade-error-codes", "5916,6030")},
      "<section/>"));
  EXPECT_STREQ(table.run_at_start.join(',').c_str(), "/opt/hooks/start.sh");
  EXPECT_STREQ(table.run_before_database.join(',').c_str(), "/opt/hooks/db.sh");
  // The element brings only "skip-on-error". The work-order code passes a value on unchanged, so
  // the "desc=run-at-end" in front comes from the option table.
  EXPECT_STREQ(table.run_at_end_clauses.join(',').c_str(), "desc=run-at-end,skip-on-error");
  EXPECT_STREQ(table.downgrade_error_codes.join(',').c_str(), "5916,6030");
  EXPECT_EQ(table.errors, 0);
}

// A flag the option set refuses is an error the caller sees; one off the list is only ignored.
TEST(workorder_flags, a_refused_flag_is_answered_to_the_caller) {
  client_config_flags table;
  table.end_startup();
  table.set_streams(tmpfile(), tmpfile());
  // A name that no flag has passes the allow-list check on purpose, so that parse_arg can report
  // it and raise the error count.
  EXPECT_FALSE(flags_from_workorder_xml({el("3006", "no-such-flag", "1")}, "<section/>"));
  // Here the name is allowed and it is the value that the option set turns down.
  EXPECT_FALSE(flags_from_workorder_xml({el("3006", "max-streams", "1000")}, "<section/>"));
  // The table still carries the errors of the two calls above. The answer is true because each
  // call compares the count only with the one it found on entry.
  EXPECT_TRUE(flags_from_workorder_xml({el("3006", "vardir", "/tmp")}, "<section/>"));
  // Nothing is rolled back: the good argument before the bad one stays in force, so max_streams is
  // 2 although the call fails.
  EXPECT_FALSE(args_from_workorder_text("--max-streams=2 --no-such-flag"));
  EXPECT_EQ(table.max_streams, 2);
  EXPECT_TRUE(args_from_workorder_text("--max-streams=3"));
}

TEST(workorder_flags, a_setting_widens_the_list) {
  client_config_flags table;
  table.end_startup();
  // The allow-list is one static set for the whole process and has no removal. This check must
  // therefore come before the insertion, and sysdir stays allowed for whatever runs later in the
  // same process.
  EXPECT_FALSE(workorder_flag_allowed("sysdir"));
  allow_workorder_flag("sysdir");
  EXPECT_TRUE(flags_from_workorder_xml({el("3006", "sysdir", "/opt/etc")}, ""));
  EXPECT_STREQ(table.sysdir.c_str(), "/opt/etc");
}

TEST(workorder_flags, forwarded_secrets_are_masked_unless_the_channel_is_encrypted) {
  client_config_flags table;
  table.end_startup();
  table.set_streams(tmpfile(), tmpfile());
  // Flags with the selector of another program are not applied to this table but kept for
  // forwarding, and they come back without their leading "--".
  const char* argv[] = {"qksql", "--[qktar]sqlpassword=s3cret", "--[qktar]level=2"};
  table.parse_command_line(3, argv, "");
  stringlist plain = table.forward_ignored_flags("qktar");
  ASSERT_EQ(plain.size(), 2);
  // The mask is longer than the six-byte value, so it does not give away the length of the secret.
  EXPECT_STREQ(plain[0].c_str(), "[qktar]sqlpassword=****************");
  EXPECT_STREQ(plain[1].c_str(), "[qktar]level=2");
  EXPECT_STREQ(table.forward_ignored_flags("qktar", true)[0].c_str(), "[qktar]sqlpassword=s3cret");
}

}  // namespace
