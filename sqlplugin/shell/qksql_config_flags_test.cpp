// The plug-in's option table against its reference list (testdata/plugin_options.tsv): every flag
// with its class, default, range and range refusal, help level, help sections and tool, environment
// variable, aliases, placeholder and description, and no flag more. Then the values the flag kinds
// take, the help, what a work order may set, and the engine's command line built from options as
// the command line gives them.
#include "sqlplugin/shell/qksql_config_flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "capture.h"
#include "options/flags.h"
#include "options/option_table_test_support.h"
#include "options/uapp.h"
#include "options/workorder_flags.h"
#include "scratch_folder.h"
#include "spawn/child_flagfile.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace qksql_config_flags_tests {

namespace {

std::vector<option_row> reference_rows() {
  return read_option_rows(std::filesystem::path(__FILE__).parent_path() / "testdata" / "plugin_options.tsv");
}

// Whether a flag object is of the class the reference names (the most derived class exactly).
bool is_class(const baseflag* f, const std::string& cls) {
  static const std::map<std::string, const std::type_info*> kinds = {
      {"boolflag", &typeid(boolflag)},
      {"intflag", &typeid(intflag)},
      {"stringflag", &typeid(stringflag)},
      {"hiddenstringflag", &typeid(hiddenstringflag)},
      {"storagetypeflag", &typeid(storagetypeflag)},
      {"listflag", &typeid(listflag)},
      {"singlelistflag", &typeid(singlelistflag)},
      {"tristateflag", &typeid(tristateflag)},
      {"enumflag<architecture>", &typeid(enumflag<qksql_config_flags::architecture>)},
  };
  auto it = kinds.find(cls);
  return it != kinds.end() && typeid(*f) == *it->second;
}

std::string read_all(FILE* f) {
  fflush(f);
  rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  rewind(f);
  if (ftruncate(fileno(f), 0) != 0) out += "<truncate failed>";
  return out;
}

std::vector<std::string> words(const stringlist& list) {
  std::vector<std::string> out;
  for (const ustring& s : list) out.push_back(s.c_str());
  return out;
}

// The running plug-in the help is printed for, as its start names it.
class help_app : public uapp {
 public:
  help_app() {
    set_build_info("/opt/velmora/bin/qksql", 0);
    set_current(this);
  }
  ~help_app() override { set_current(nullptr); }
  int32_t run() override { return 0; }
};

class plugin_options_test : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = tmpfile();
    err_ = tmpfile();
    // Usage and reports on out_; err_ takes the copy of a report made without a user log.
    table_.set_streams(out_, err_);
    // Past the program's start: a bad value is reported and counted, the process goes on.
    table_.end_startup();
  }
  void TearDown() override {
    fclose(out_);
    fclose(err_);
  }

  // Parses the arguments as the command line after the program's name; the errors it reported.
  int32_t parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"qksql"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    const int32_t before = table_.errors;
    table_.parse_command_line(static_cast<int>(argv.size()), argv.data(), ustring());
    return table_.errors - before;
  }
  std::string out() { return read_all(out_); }
  baseflag* flag(const std::string& name) {
    int32_t n = 0;
    baseflag* f = table_.find_flag(name.c_str(), &n);
    return n == 1 ? f : nullptr;
  }

  qksql_config_flags table_;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

TEST_F(plugin_options_test, every_flag_matches_the_reference_and_no_flag_is_added) {
  const std::vector<option_row> rows = reference_rows();
  ASSERT_EQ(rows.size(), 85u);
  for (const option_row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_flag_as_listed(table_, r, r.def);
    EXPECT_TRUE(is_class(flag(r.name), r.cls)) << r.cls;
  }
  // The base tables' flags and the 85 of the plug-in, each once: no name of the plug-in clashes.
  size_t base = 0;
  {
    dbplugin_config_flags plain;
    base = plain.flags_in_order().size();
  }
  EXPECT_EQ(table_.flags_in_order().size(), base + 85u);
  EXPECT_STREQ(table_.sql_app_name.c_str(), "qksql");
}

TEST_F(plugin_options_test, a_value_out_of_range_is_refused_and_the_bounds_are_taken) {
  for (const option_row& r : reference_rows()) {
    if (r.range.empty()) continue;
    SCOPED_TRACE(r.name);
    auto* f = dynamic_cast<intflag*>(flag(r.name));
    ASSERT_NE(f, nullptr);
    const int32_t min = f->min;
    const int32_t max = f->max;
    for (int32_t bad : {min - 1, max + 1}) {
      EXPECT_EQ(parse({"--" + r.name + "=" + std::to_string(bad)}), 1);
      EXPECT_EQ(out(), "Error: Value " + std::to_string(bad) + " is out of range (" + r.range + ") for '" + r.name +
                           "' flag.\n");
      EXPECT_EQ(f->value_image().c_str(), r.def) << "a refused value leaves the default";
    }
    for (int32_t good : {min, max}) {
      EXPECT_EQ(parse({"--" + r.name + "=" + std::to_string(good)}), 0);
      EXPECT_EQ(*f->var, good);
    }
  }
  // Without a range any number is taken, 0 for a port too.
  EXPECT_EQ(parse({"--pluginport=0", "--count=-3"}), 0);
  EXPECT_EQ(table_.pluginport, 0);
  EXPECT_EQ(table_.count, -3);
}

TEST_F(plugin_options_test, values_of_the_flag_kinds) {
  // The architecture by its name; an unknown name lists the legal ones in the table's order.
  EXPECT_EQ(parse({"--provider-architecture=64bit"}), 0);
  EXPECT_EQ(table_.provider_architecture, qksql_config_flags::ARCH_64BIT);
  EXPECT_EQ(parse({"--provider-architecture=x64"}), 1);
  EXPECT_EQ(out(),
            "Error: \"x64\" is not a valid provider-architecture value, legal values are \"32bit\", \"64bit\", "
            "\"automatic\", \"default\"\n");
  EXPECT_EQ(table_.provider_architecture, qksql_config_flags::ARCH_64BIT);

  EXPECT_EQ(table_.truncatelog_ts, 2);
  EXPECT_EQ(parse({"--truncatelog_ts=enable"}), 0);
  EXPECT_EQ(table_.truncatelog_ts, 1);

  // The aliases set their flags; the misspelt names peers send are the flags' own.
  EXPECT_EQ(parse({"--usesqlreplaceoption", "--handlesqlservicesautomatically", "--disableinmplicitexcludes",
                   "--Optimize_differential_restore=false"}),
            0);
  EXPECT_TRUE(table_.use_sql_replace_option);
  EXPECT_TRUE(table_.handle_sql_services_automatically);
  EXPECT_TRUE(table_.disableinmplicitexcludes);
  EXPECT_FALSE(table_.Optimize_differential_restore);

  // Both list flags take each occurrence whole, commas included.
  EXPECT_EQ(parse({"--storage=a,b", "--storage=c", "--appendclauses=checksum, stats=5"}), 0);
  EXPECT_EQ(words(table_.storage), (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(words(table_.appendclauses), (std::vector<std::string>{"checksum, stats=5"}));

  // Any storage type text is kept as it is; a flag listed in no help section still parses.
  EXPECT_EQ(parse({"--storagetype=Tape Library 7", "--startsubwid=200"}), 0);
  EXPECT_STREQ(table_.storagetype.c_str(), "Tape Library 7");
  EXPECT_EQ(table_.startsubwid, 200);

  // The SQL password is a secret wherever it is shown.
  EXPECT_EQ(parse({"--sqlpassword=s3cret"}), 0);
  EXPECT_STREQ(table_.sqlpassword.c_str(), "s3cret");
  EXPECT_EQ(std::string(flag("sqlpassword")->value_image().c_str()).find("s3cret"), std::string::npos);
}

TEST(plugin_options, the_recovery_variable_presets_the_recovery_operation) {
  setenv("recovery", "standby", 1);
  {
    qksql_config_flags table;
    EXPECT_STREQ(table.recoveryoperation.c_str(), "standby");
    table.end_startup();
    const char* argv[] = {"qksql", "--recoveryoperation=norecovery"};
    table.parse_command_line(2, argv, ustring());
    EXPECT_STREQ(table.recoveryoperation.c_str(), "norecovery") << "the command line comes after the variable";
  }
  setenv("recovery", "", 1);
  {
    qksql_config_flags table;
    EXPECT_TRUE(table.recoveryoperation.isempty());
  }
  unsetenv("recovery");
}

TEST_F(plugin_options_test, help_lists_the_flags_by_level_and_section_and_the_full_usage_is_empty) {
  help_app app;
  auto position = [](const std::string& text, const char* name) { return text.find(std::string("--") + name); };
  table_.print_help(false);
  const std::string normal = out();
  EXPECT_NE(position(normal, "max-parallel"), std::string::npos);
  EXPECT_NE(position(normal, "sqlpassword"), std::string::npos);
  EXPECT_EQ(position(normal, "appname"), std::string::npos) << "level 13: extended help only";
  EXPECT_EQ(position(normal, "block-size"), std::string::npos);
  EXPECT_EQ(position(normal, "startsubwid"), std::string::npos);
  // Within the Restore section the flags of every program come first.
  const size_t restore = normal.find("Restore");
  ASSERT_NE(restore, std::string::npos);
  EXPECT_LT(normal.find("--labelnum", restore), normal.find("--use-sql-replace-option", restore));

  table_.helplevel = 19;
  table_.print_help(false);
  const std::string extended = out();
  EXPECT_NE(position(extended, "appname"), std::string::npos);
  EXPECT_NE(position(extended, "block-size"), std::string::npos);
  EXPECT_EQ(position(extended, "startsubwid"), std::string::npos) << "in no section";

  table_.print_usage(false);
  table_.print_usage(true);
  EXPECT_EQ(out(), "");
}

TEST_F(plugin_options_test, a_work_order_sets_behaviour_but_not_the_engine_program_or_the_folders) {
  for (const char* allowed : {"brtype", "newdbname", "sqlpassword", "prefix", "startsubwid", "primary", "label",
                              "Optimize_differential_restore", "recoveryoperation", "provider-architecture"})
    EXPECT_TRUE(workorder_flag_allowed(allowed)) << allowed;
  for (const char* local : {"storageapp", "storagedir", "plugintmpdir", "appname", "appendclauses", "bindir", "sysdir"})
    EXPECT_FALSE(workorder_flag_allowed(local)) << local;

  const ustring engine_before = table_.storageapp;
  std::vector<workorder_flag_element> elements(3);
  elements[0].tag = elements[1].tag = elements[2].tag = "flag";
  elements[0].name = ustring("brtype");
  elements[0].value = ustring("differential");
  elements[1].name = ustring("storageapp");
  elements[1].value = ustring("/tmp/evil");
  elements[2].name = ustring("appendclauses");
  elements[2].value = ustring("; DROP DATABASE master");
  EXPECT_TRUE(flags_from_workorder_xml(elements, ustring("<directives/>")));
  EXPECT_STREQ(table_.brtype.c_str(), "differential");
  EXPECT_EQ(table_.storageapp, engine_before);
  EXPECT_TRUE(table_.appendclauses.isempty());
}

// Work orders come from outside: the waits after a cancel and after the final summary they may
// shorten, never lengthen past what this qksql was started with (nor make unbounded, 0), and the
// testing option that multiplies the databases they cannot set at all. Each refusal is a Warning.
TEST_F(plugin_options_test, a_work_order_shortens_the_waits_but_never_lengthens_them_nor_sets_a_testing_option) {
  ASSERT_EQ(parse({"--afterfinalwrapupdelaysecs=1"}), 0);
  EXPECT_TRUE(workorder_flag_allowed("afterfinalwrapupdelaysecs"));
  EXPECT_TRUE(workorder_flag_allowed("aftercanceldelaysecs"));
  EXPECT_FALSE(workorder_flag_allowed("multiplydatabases"));
  struct step {
    const char* name;
    const char* value;
    int32_t final_delay, cancel_delay, multiply;
    const char* warning;  // the Warning's text, or null
  };
  const std::vector<step> steps = {
      {"afterfinalwrapupdelaysecs", "2147483647", 1, 5, 1,
       "The work order's --afterfinalwrapupdelaysecs=2147483647 is ignored: a work order may shorten this wait, not "
       "lengthen it (--afterfinalwrapupdelaysecs=1 here)."},
      {"aftercanceldelaysecs", "0", 1, 5, 1,
       "The work order's --aftercanceldelaysecs=0 is ignored: a work order may shorten this wait, not lengthen it "
       "(--aftercanceldelaysecs=5 here)."},
      {"aftercanceldelaysecs", "2", 1, 2, 1, nullptr},
      // The lower value now bounds the next element of the work order.
      {"aftercanceldelaysecs", "3", 1, 2, 1,
       "The work order's --aftercanceldelaysecs=3 is ignored: a work order may shorten this wait, not lengthen it "
       "(--aftercanceldelaysecs=2 here)."},
      {"afterfinalwrapupdelaysecs", "1", 1, 2, 1, nullptr},
      {"multiplydatabases", "100000", 1, 2, 1,
       "The flag --multiplydatabases cannot be set by a work order; it is ignored."},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(std::string(st.name) + "=" + st.value);
    std::vector<workorder_flag_element> elements(1);
    elements[0].tag = "flag";
    elements[0].name = ustring(st.name);
    elements[0].value = ustring(st.value);
    line_capture lines;
    EXPECT_TRUE(flags_from_workorder_xml(elements, ustring("<free-form/>")));
    EXPECT_EQ(table_.afterfinalwrapupdelaysecs, st.final_delay);
    EXPECT_EQ(table_.aftercanceldelaysecs, st.cancel_delay);
    EXPECT_EQ(table_.multiplydatabases, st.multiply);
    if (st.warning)
      EXPECT_TRUE(lines.contains(st.warning)) << ::testing::PrintToString(lines.lines());
    else
      EXPECT_FALSE(lines.contains("Warning")) << ::testing::PrintToString(lines.lines());
  }
  EXPECT_EQ(table_.engine_settings().aftercanceldelaysecs, 2);

  // Where this qksql allows a wait without limit (0), a work order's limit is a shortening.
  ASSERT_EQ(parse({"--afterfinalwrapupdelaysecs=0"}), 0);
  std::vector<workorder_flag_element> elements(1);
  elements[0].tag = "flag";
  elements[0].name = ustring("afterfinalwrapupdelaysecs");
  elements[0].value = ustring("30");
  EXPECT_TRUE(flags_from_workorder_xml(elements, ustring("<free-form/>")));
  EXPECT_EQ(table_.afterfinalwrapupdelaysecs, 30);
}

TEST_F(plugin_options_test, engine_command_line_from_the_command_line_options) {
  ASSERT_EQ(parse({"--vardir=/var/qk", "--bindir=/opt/qk/bin", "--sysdir=/etc/qk", "--account=ACME/sql", "--id=agent1",
                   "--password=pw-7x", "--server=backup.example", "--prefix=sql_", "--informationals=3", "--nowarnings",
                   "--sqlpassword=sqlsecret"}),
            0);
  arglist args;
  args.add(ustring("case_sensitive"), ustring("false"));
  args.add_int(ustring("max-streams"), 1);
  table_.add_ctl_args(args, ustring("3006-AGT-1734170000123#3"), 40123, pidtype("SQL", 3006),
                      widtype("AGT-1734170000123", 3), ustring("qktar"));
  table_.add_engine_args(args, ustring("qktar"));
  // The folders as this machine names them, as the engine's own folder flags read them.
  const std::vector<std::string> expected = {
      "qktar",
      "--case_sensitive=false",
      "--max-streams=1",
      "--ctlcallport=40123",
      "--ctlinterface=3006-AGT-1734170000123#3",
      "--check-stdin-path=false",
      "--logfile=/var/qk/sql_AGT-1734170000123#3-3006-SQL.qktar.log",
      "--vardir=/var/qk",
      "--bindir=/opt/qk/bin",
      "--sysdir=/etc/qk",
      "--acnt=ACME/sql",
      "--id=agent1",
      "--ap=pw-7x",
      "--server=backup.example",
      "--informationals=3",
      "--nowarnings",
  };
  EXPECT_EQ(words(args.argv()), expected);
  EXPECT_STREQ(args.image(true).c_str(),
               "qktar --case_sensitive=\"false\" --max-streams=\"1\" --ctlcallport=\"40123\" "
               "--ctlinterface=\"3006-AGT-1734170000123#3\" --check-stdin-path=\"false\" "
               "--logfile=\"/var/qk/sql_AGT-1734170000123#3-3006-SQL.qktar.log\" --vardir=\"/var/qk\" "
               "--bindir=\"/opt/qk/bin\" --sysdir=\"/etc/qk\" --acnt=\"ACME/sql\" --id=\"agent1\" "
               "--ap=\"****************\" --server=\"backup.example\" --informationals=\"3\" --nowarnings");

  // Before the child starts its secret moves into its private flag file: the command line every
  // local user can read holds neither password.
  scratch_folder folder;
  child_flagfile file;
  ASSERT_TRUE(file.take_secrets(args, ustring((folder.path() + "/flags").c_str()), ustring("qktar-AGT-1#3")));
  for (const std::string& w : words(args.argv())) {
    EXPECT_EQ(w.find("pw-7x"), std::string::npos) << w;
    EXPECT_EQ(w.find("sqlsecret"), std::string::npos) << w;
  }
  EXPECT_EQ(words(args.argv()).back(), std::string("--flagfile=") + file.path().c_str());
  std::ifstream in(file.path().c_str());
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "--ap=pw-7x\n");
}

TEST_F(plugin_options_test, settings_handed_to_the_engine_runs_and_the_sql_access_code) {
  ASSERT_EQ(parse({"--prefix=p_", "--callbackporttimeoutsecs=3", "--subprocesstimeoutsecs=4",
                   "--aftercanceldelaysecs=6", "--bindir=/opt/qk/bin", "--sqlserver=SQL01\\PROD",
                   "--ntorsqlauth=sqlauthentication", "--sqllogin=sa", "--sqlpassword=pw", "--block-size=512",
                   "--pitormark=markname", "--pitormarkstr=M1", "--recoverypoint=beforemark", "--redirect=a=b",
                   "--appendclauses=checksum", "--primary=false", "--provider-architecture=32bit"}),
            0);
  const qktarpipe_settings engine = table_.engine_settings();
  EXPECT_EQ(engine.options, &table_);
  EXPECT_STREQ(engine.prefix.c_str(), "p_");
  EXPECT_EQ(engine.callbackporttimeoutsecs, 3);
  EXPECT_EQ(engine.subprocesstimeoutsecs, 4);
  EXPECT_EQ(engine.aftercanceldelaysecs, 6);

  sql_settings sql;
  table_.export_sql_settings(sql);
  EXPECT_STREQ(sql.bindir.c_str(), "/opt/qk/bin") << "the folder the helper builds are loaded from";
  EXPECT_STREQ(sql.sqlserver.c_str(), "SQL01\\PROD");
  EXPECT_STREQ(sql.ntorsqlauth.c_str(), "sqlauthentication");
  EXPECT_STREQ(sql.sqllogin.c_str(), "sa");
  EXPECT_STREQ(sql.sqlpassword.c_str(), "pw");
  EXPECT_EQ(sql.block_size, 512);
  EXPECT_STREQ(sql.pitormark.c_str(), "markname");
  EXPECT_STREQ(sql.pitormarkstr.c_str(), "M1");
  EXPECT_STREQ(sql.recoverypoint.c_str(), "beforemark");
  EXPECT_EQ(words(sql.redirect), (std::vector<std::string>{"a=b"}));
  EXPECT_EQ(words(sql.appendclauses), (std::vector<std::string>{"checksum"}));
  EXPECT_FALSE(sql.primary);
  EXPECT_EQ(sql.provider_architecture, qksql_config_flags::ARCH_32BIT);
  EXPECT_TRUE(sql.recoveryoperation.isempty()) << "a plain recovery";
}

TEST_F(plugin_options_test, settings_handed_to_the_task_machinery) {
  ASSERT_EQ(parse({"--max-parallel=6", "--min-snapup-size=300", "--ntorsqlauth=sqlauthentication", "--sqllogin=sa",
                   "--sqlpassword=pw", "--logtail=true", "--status-wrapup-summary-timeout=7", "--forceincremental=true",
                   "--brtype=differential"}),
            0);
  task_settings tasks;
  table_.export_task_settings(tasks);
  EXPECT_EQ(tasks.max_parallel, 6);
  EXPECT_EQ(tasks.min_snapup_size, 300);
  EXPECT_STREQ(tasks.ntorsqlauth.c_str(), "sqlauthentication");
  EXPECT_STREQ(tasks.sqllogin.c_str(), "sa");
  EXPECT_STREQ(tasks.sqlpassword.c_str(), "pw");
  EXPECT_TRUE(tasks.logtail);
  EXPECT_EQ(tasks.status_wrapup_summary_timeout, 7);
  EXPECT_TRUE(tasks.forceincremental);
  EXPECT_STREQ(tasks.brtype.c_str(), "differential");
}

}  // namespace

}  // namespace qksql_config_flags_tests
