// The account options and the database plug-in options: the declared tables, the backup-type
// flag, the account check, passwords from the environment and flag files with the command-line
// copies wiped, and the hook flags with their defaults.
#include "options/flags_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/exitcodes.h"
#include "options/dbplugin_flags.h"
#include "options/plugin_flags_fixture.h"

namespace {

std::string str(const ustring& u) { return u.to_std(); }

// The empty subclass only gives these tests a suite name of their own.
class account_options : public plugin_flags_test {};

// Pins what users and the help output see of each declaration, so a changed name, level, section
// or alias shows up here.
TEST_F(account_options, declared_flags_match_the_table) {
  struct row {
    const char* name;
    const char* placeholder;
    int level;
    int32_t sections;
    const char* aliases;
    const char* type;
  };
  // Aliases appear in the order they were added, each preceded by ", --". The section value 0x48
  // is the kBackupCarried mask, and acntver has 0 because it is registered without a section.
  // "NAME", "STRING" and "N" are placeholders the flags_account constructor does not set itself.
  const row rows[] = {
      {"id", "USER@DOMAIN/HOMEACNT", 2, 0x02, "", "textbox"},
      {"password", "PSWD", 2, 0x02, ", --ap, --pswd", "password"},
      {"account", "PATH", 2, 0x02, ", --path, --acnt", "textbox"},
      {"catalog-user", "NAME", 30, 0x02, "", "textbox"},
      {"catalog-password", "PSWD", 30, 0x02, "", "password"},
      {"catalog-path", "PATH", 30, 0x02, "", "textbox"},
      {"expires", "DAYS or TIMESTAMP or STRING", 2, 0x48, "", "integer64"},
      {"retention-type", "TYPE", 2, 0x48, ", --retentiontype", "stringlist"},
      {"pluginid-list", "STRING", 2, 0x01, ", --pluginids", "stringlist"},
      {"exclude-pluginid-list", "STRING", 2, 0x01, ", --excludepluginids", "stringlist"},
      {"acntver", "N", 24, 0, "", "integer"},
      {"backup-type", "TYPE", 2, 0x01, "", "integer"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int32_t n = 0;
    // The second argument receives the number of matching flags; a full name has to match exactly
    // one.
    baseflag* f = table_.find_flag(r.name, &n);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(str(f->placeholder), r.placeholder);
    EXPECT_EQ(f->helplevel, r.level);
    EXPECT_EQ(table_.get_section_mask(f), r.sections);
    EXPECT_EQ(table_.is_common_flag(f), r.sections != 0);
    EXPECT_EQ(str(f->altnames), r.aliases);
    EXPECT_EQ(str(f->xml_type()), r.type);
    // For the two password rows this holds only if their environment variables were unset when the
    // table was built.
    EXPECT_FALSE(f->wasset);
  }
  // Aliases lead to the same flag object. "acnt" is also the beginning of "acntver", so the second
  // check shows that an exact alias wins over an abbreviation.
  EXPECT_EQ(table_.find_flag("pswd"), table_.find_flag("password"));
  EXPECT_EQ(table_.find_flag("acnt"), table_.find_flag("account"));
  EXPECT_EQ(table_.expires, 0u);
  EXPECT_EQ(table_.backup_type, 0);
  EXPECT_TRUE(table_.retention_type.isempty());
}

TEST_F(account_options, backup_type_names_are_exact) {
  // With exitonerror off, a rejected value is reported and the run still returns -1, which lets
  // the test look at the variable and the message afterwards.
  table_.exitonerror = false;
  ASSERT_EQ(run({"qksql", "--backup-type=metadata"}), -1);
  EXPECT_EQ(table_.backup_type, 8);
  ASSERT_EQ(run({"qksql", "--backup-type=Incremental"}), -1);
  EXPECT_EQ(table_.backup_type, 8);  // unchanged
  EXPECT_NE(out().find("\"Incremental\" is not a valid backuptype flag.  Choices are \"incremental, differential, "
                       "level0_full, incremental_full, differential_full, synthetic_full\"."),
            std::string::npos);
  for (const char* accepted : {"generic", "unknown"}) {
    SCOPED_TRACE(accepted);
    EXPECT_EQ(run({"qksql", std::string("--backup-type=") + accepted}), -1);
    EXPECT_EQ(table_.errors, 1);
  }
  baseflag* f = table_.find_flag("backup-type");
  // Writing the variable directly reaches numbers that no name produces; 12 lies beyond the last
  // type, 8.
  table_.backup_type = 12;
  EXPECT_EQ(str(f->value_image()), "unknown");
  table_.backup_type = 0x104;  // only the low byte names the type
  // The low byte of 0x104 is 4, the number of "level0_full".
  EXPECT_EQ(str(f->value_image()), "level0_full");
  // Once exitonerror is on, a bad value ends the run with an exit code. "full" is refused although
  // several type names end in it.
  table_.exitonerror = true;
  EXPECT_EQ(run({"qksql", "--backup-type=full"}), EXIT_BAD_FLAGS);
}

TEST_F(account_options, account_check_composes_the_account_from_the_id) {
  struct row {
    const char* id;
    const char* password;
    const char* account;
    bool ok;
    const char* result;
  };
  // The rows cover a domain with a home, either one alone, the dropped "default" and "/", and an
  // ID with neither. The last two show that a given account stays untouched when the password or
  // the ID is missing.
  const row rows[] = {
      {"u@D/H", "p", "", true, "D/H"},    {"u@/H", "p", "", true, "/H"},          {"u@default/H", "p", "", true, "/H"},
      {"u@D", "p", "", true, "D"},        {"u@D/", "p", "", true, "D"},           {"u", "p", "", false, ""},
      {"u", "p", "given", true, "given"}, {"u@D/H", "", "given", false, "given"}, {"", "p", "given", false, "given"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.id);
    // Each row needs a fresh table, since a successful check marks the account flag and that mark
    // would carry over.
    probe_table t;
    // Direct assignment bypasses the parser and sets no mark, so a mark found later can only come
    // from the check itself.
    t.id = r.id;
    t.password = r.password;
    t.account = r.account;
    EXPECT_EQ(t.verify_required_acnt_flags(), r.ok);
    EXPECT_EQ(str(t.account), r.result);
    EXPECT_EQ(str(t.id), r.id);
    // A composed account counts as given, so it goes into the work order.
    EXPECT_EQ(t.flag_was_set("account"), r.ok && *r.account == 0);
  }
}

TEST_F(account_options, passwords_come_from_the_environment_and_private_flag_files) {
  // The variables must be set before the table is constructed, because the constructor is what
  // reads them.
  setenv(kPasswordEnv, "from-env", 1);
  setenv(kCatalogPasswordEnv, "catalog-env", 1);
  probe_table t;
  // The table holds its own copies by now, and clearing the variables at once keeps them from
  // reaching tables built later in this process.
  unsetenv(kPasswordEnv);
  unsetenv(kCatalogPasswordEnv);
  EXPECT_EQ(str(t.password), "from-env");
  EXPECT_EQ(str(t.catalog_password), "catalog-env");
  // The mask is longer than the eight characters of "from-env", so it does not give away the
  // password's length.
  EXPECT_EQ(str(t.find_flag("password")->value_image()), "****************");
  EXPECT_TRUE(t.flag_was_set("password"));
  EXPECT_TRUE(t.flag_was_set("catalog-password"));
  // The fixture built table_ before the variables were set, so it saw no password.
  EXPECT_FALSE(table_.flag_was_set("password"));

  const std::string dir = ::testing::TempDir() + "qkacnt_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/secrets.cmd";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // mode changes and the file is read.
  std::ofstream(file) << "--password=from-file\n--id=alice@corp\n";
  chmod(file.c_str(), 0600);
  ASSERT_EQ(run({"qksql", "--flagfile=" + file}), -1);
  EXPECT_EQ(str(table_.password), "from-file");
  EXPECT_EQ(str(table_.id), "alice@corp");
  std::filesystem::remove_all(dir);
}

TEST_F(account_options, command_line_passwords_are_wiped_after_parsing_and_never_echoed) {
  // Covers a full name, an alias with a quoted value, an abbreviated name, a flag that is not
  // secret, a flag without a value and a flag this table does not declare.
  std::vector<std::string> given = {"qksql",      "--password=hunter2", "--pswd=\"quoted pw\"", "--catalog-pass=zz",
                                    "--id=alice", "--account",          "--worktickethash=abc"};
  // Scrubbing writes into the arguments, so they are copied into writable buffers, each ended by a
  // zero byte.
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (const std::string& a : given) {
    storage.emplace_back(a.begin(), a.end());
    storage.back().push_back(0);
  }
  for (auto& b : storage) argv.push_back(b.data());
  table_.exitonerror = false;  // this table has no work-ticket flag; its value is wiped all the same
  table_.parse_command_line(static_cast<int>(argv.size()), argv.data(), "");
  // Parsing strips the quotes, whereas the wipe further down covers them as well.
  EXPECT_EQ(str(table_.password), "quoted pw");
  EXPECT_EQ(str(table_.catalog_password), "zz");
  // find answers -1 when the text is absent, so the recorded command line must hold neither
  // password.
  EXPECT_EQ(table_.cmdline.find("hunter2"), -1);
  EXPECT_EQ(table_.cmdline.find("quoted"), -1);

  scrub_secret_args(table_, static_cast<int>(argv.size()), argv.data());
  // There is one asterisk for each byte of the value: seven for "hunter2", and eleven for "quoted
  // pw" because its two quotes count.
  const std::vector<std::string> expected = {
      "qksql",      "--password=*******", "--pswd=***********",  "--catalog-pass=**",
      "--id=alice", "--account",          "--worktickethash=***"};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_STREQ(argv[i], expected[i].c_str());
}

class plugin_options : public plugin_flags_test {};

// A clause list keeps its "desc=" default in front, and each later run replaces only what the
// previous one added.
TEST_F(plugin_options, hook_and_clause_flags_keep_their_defaults_first) {
  EXPECT_TRUE(table_.run_at_start.isempty());
  EXPECT_EQ(str(table_.run_at_start_clauses.join(',')), "desc=run-at-start");
  EXPECT_EQ(str(table_.run_at_end_for_each_database_clauses.join(',')), "desc=run-at-end-for-each-database");
  ASSERT_EQ(run({"qksql", "--run-at-start-clauses=skip-on-error"}), -1);
  EXPECT_EQ(str(table_.run_at_start_clauses.join('|')), "desc=run-at-start|skip-on-error");
  // The comma separates two pieces; the blank after it and the quotes around the second are
  // removed. "skip-on-error" from the run before is gone.
  ASSERT_EQ(run({"qksql", "--run-at-start-clauses=timeout-seconds=5, 'exit-on-error'"}), -1);
  EXPECT_EQ(str(table_.run_at_start_clauses.join('|')), "desc=run-at-start|timeout-seconds=5|exit-on-error");
  // The underscore spelling reaches the same flag, and of two values for one hook the last stays.
  ASSERT_EQ(run({"qksql", "--run_before_database=/opt/hooks/a.sh", "--run-at-start=x", "--run-at-start=y"}), -1);
  EXPECT_EQ(str(table_.run_before_database.join('|')), "/opt/hooks/a.sh");
  EXPECT_EQ(str(table_.run_at_start.join('|')), "y");
  // The usage text shows the current list, not just the built-in default; the run above gave no
  // clauses, so the earlier ones remain.
  EXPECT_EQ(str(table_.find_flag("run-at-start-clauses")->usage_default()),
            "[desc=run-at-start,timeout-seconds=5,exit-on-error]");
}

TEST_F(plugin_options, declared_hooks_and_levels) {
  const char* hooks[] = {"run-at-start",       "run-before-instance", "run-before-database",
                         "run-after-database", "run-after-instance",  "run-at-end-for-each-database",
                         "run-at-end"};
  for (const char* hook : hooks) {
    // Each hook is declared twice, as itself and with "-clauses", and both names also answer to a
    // spelling with underscores.
    for (const std::string& name : {std::string(hook), std::string(hook) + "-clauses"}) {
      SCOPED_TRACE(name);
      std::string alias = name;
      std::replace(alias.begin(), alias.end(), '-', '_');
      baseflag* f = table_.find_flag(name.c_str());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(table_.find_flag(alias.c_str()), f);
      EXPECT_EQ(f->helplevel, 2);
      EXPECT_EQ(str(f->placeholder), "STRING");
      EXPECT_EQ(table_.get_section_mask(f), 0);
    }
  }
  EXPECT_EQ(table_.find_flag("downgrade-error-codes")->helplevel, 13);
  int32_t n = 0;
  // The four matches are "run-at-end", "run-at-end-for-each-database" and the "-clauses" flag of
  // each.
  table_.find_flag("run-at-e", &n);
  EXPECT_EQ(n, 4);
  table_.exitonerror = false;
  ASSERT_EQ(run({"qksql", "--run-at-e=x"}), -1);
  EXPECT_NE(out().find("Flag is ambiguous: \"--run-at-e\""), std::string::npos);
}

TEST_F(plugin_options, downgrade_codes_reach_the_debug_log) {
  // "abc" is no number, yet it stays in the list and does not stop the code after it from being
  // demoted.
  ASSERT_EQ(run({"qksql", "--downgrade-error-codes=5916,abc,6030"}), -1);
  EXPECT_EQ(str(table_.downgrade_error_codes.join(',')), "5916,abc,6030");
  EXPECT_TRUE(debug::is_demoted(5916));
  EXPECT_TRUE(debug::is_demoted(6030));
  EXPECT_NE(read_stream(debug_).find("<7792>"), std::string::npos);
}

TEST_F(plugin_options, encryption_defaults_to_tls_high_until_given) {
  EXPECT_EQ(str(table_.encrypt), "tls");
  EXPECT_EQ(str(table_.encrypt_strength), "high");
  // Giving the method alone leaves the strength at its default.
  ASSERT_EQ(run({"qksql", "--encrypt=tcp"}), -1);
  EXPECT_EQ(str(table_.encrypt), "tcp");
  EXPECT_EQ(str(table_.encrypt_strength), "high");
  // The operation of its own sets the two again.
  table_.set_encryption_defaults();
  // Setting the defaults again overwrites even a value given on the command line, here "tcp".
  EXPECT_EQ(str(table_.encrypt), "tls");
}

}  // namespace
