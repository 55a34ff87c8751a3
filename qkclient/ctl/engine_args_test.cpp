// The engine child's command line as the engine pipe controller builds it: fixed texts of the line
// (as run and as logged), the words the child receives, and the secret moved into the flag file.
#include "ctl/engine_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "options/dbplugin_flags.h"
#include "platform/proccntl.h"
#include "scratch_folder.h"
#include "spawn/child_flagfile.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace engine_args_tests {

namespace {

std::vector<std::string> words(const stringlist& list) {
  std::vector<std::string> out;
  for (const ustring& s : list) out.push_back(s.c_str());
  return out;
}

// The two base arguments every engine run starts with, then the control and engine arguments.
arglist engine_line(const flags_account& options, const ustring& prefix) {
  arglist args;
  args.add(ustring("case_sensitive"), ustring("false"));
  args.add_int(ustring("max-streams"), 1);
  add_ctl_args(args, ustring("3006-AGT-1734170000123#3"), 40123, pidtype("SQL", 3006),
               widtype("AGT-1734170000123", 3), ustring("qktar"), options, prefix);
  add_engine_args(args, ustring("qktar"), options);
  return args;
}

class engine_args_test : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.vardir = "/var/qk";
    options_.bindir = "/opt/qk/bin";
    options_.sysdir = "/etc/qk";
    options_.account = "ACME/sql";
    options_.id = "agent1";
    options_.password = "pw\"x\\";
    options_.server = "backup.example";
  }
  dbplugin_config_flags options_;
};

TEST_F(engine_args_test, full_line_as_run_and_as_logged) {
  ASSERT_TRUE(options_.set_flag_by_name(ustring("informationals"), ustring("2"), ustring()));
  options_.quiet = true;
  options_.nowarnings = true;
  arglist args = engine_line(options_, ustring("sql_"));
  const std::string head =
      "qktar --case_sensitive=\"false\" --max-streams=\"1\" --ctlcallport=\"40123\" "
      "--ctlinterface=\"3006-AGT-1734170000123#3\" --check-stdin-path=\"false\" "
      "--logfile=\"/var/qk/sql_AGT-1734170000123#3-3006-SQL.qktar.log\" --vardir=\"/var/qk\" "
      "--bindir=\"/opt/qk/bin\" --sysdir=\"/etc/qk\" --acnt=\"ACME/sql\" --id=\"agent1\" ";
  const std::string tail = " --server=\"backup.example\" --informationals=\"2\" --nowarnings --quiet";
  EXPECT_EQ(args.image(false).c_str(), head + "--ap=\"pw\\\"x\\\\\"" + tail);
  EXPECT_EQ(args.image(true).c_str(), head + "--ap=\"****************\"" + tail);
  const std::vector<std::string> argv = words(args.argv());
  ASSERT_EQ(argv.size(), 17u);
  EXPECT_EQ(argv[11], "--id=agent1");
  EXPECT_EQ(argv[12], "--ap=pw\"x\\");  // the child reads the value back whole
}

TEST_F(engine_args_test, options_left_out_and_their_order) {
  struct row {
    const char* what;
    void (*change)(dbplugin_config_flags&);
    std::string prefix;
    std::string suffix;
    std::string expected;  // the masked line after the two base arguments
  };
  const std::string control =
      "--ctlcallport=\"40123\" --ctlinterface=\"3006-AGT-1734170000123#3\" --check-stdin-path=\"false\" ";
  const std::vector<row> rows = {
      {"no account, no informationals given: the rest keep their order",
       [](dbplugin_config_flags& o) { o.account = ustring(); },
       "",
       "qktar",
       control +
           "--logfile=\"/var/qk/AGT-1734170000123#3-3006-SQL.qktar.log\" --vardir=\"/var/qk\" --bindir=\"/opt/qk/bin\" "
           "--sysdir=\"/etc/qk\" --id=\"agent1\" --ap=\"****************\" --server=\"backup.example\""},
      {"empty suffix and no password",
       [](dbplugin_config_flags& o) { o.password = ustring(); },
       "p-",
       "",
       control +
           "--logfile=\"/var/qk/p-AGT-1734170000123#3-3006-SQL.log\" --vardir=\"/var/qk\" --bindir=\"/opt/qk/bin\" "
           "--sysdir=\"/etc/qk\" --acnt=\"ACME/sql\" --id=\"agent1\" --server=\"backup.example\""},
      {"no folders: the log file is named alone, every switch set",
       [](dbplugin_config_flags& o) {
         o.vardir = o.bindir = o.sysdir = o.account = o.id = o.password = o.server = ustring();
         o.noinformationals = o.nowarnings = o.nostdout = o.quiet = true;
       },
       "",
       "qktar",
       control +
           "--logfile=\"AGT-1734170000123#3-3006-SQL.qktar.log\" --noinformationals --nowarnings --nostdout --quiet"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    dbplugin_config_flags options;
    options.vardir = options_.vardir;
    options.bindir = options_.bindir;
    options.sysdir = options_.sysdir;
    options.account = options_.account;
    options.id = options_.id;
    options.password = options_.password;
    options.server = options_.server;
    r.change(options);
    arglist args;
    add_ctl_args(args, ustring("3006-AGT-1734170000123#3"), 40123, pidtype("SQL", 3006),
                 widtype("AGT-1734170000123", 3), ustring(r.suffix.c_str()), options, ustring(r.prefix.c_str()));
    add_engine_args(args, ustring("qktar"), options);
    EXPECT_EQ(args.image(true).c_str(), "qktar " + r.expected);
  }
}

TEST(engine_args, log_key_stays_one_file_name_element) {
  EXPECT_STREQ(engine_log_key(widtype("AGT-1", 3), pidtype("SQL", 3006)).c_str(), "AGT-1#3-3006-SQL");
  EXPECT_STREQ(engine_log_key(widtype("COD-9", -1), pidtype()).c_str(), "COD-9");
  // A work-order id from a peer cannot lead the log file out of the var folder.
  EXPECT_STREQ(engine_log_key(widtype("../../etc/x y\\z", -1), pidtype("SQL", 3006)).c_str(),
               ".._.._etc_x_y_z-3006-SQL");
  // Only [A-Za-z0-9#._-] is kept, byte by byte (a two-byte letter gives two "_").
  EXPECT_STREQ(engine_log_key(widtype("a:b*c\"d\te|f\xc3\xa9", 2), pidtype()).c_str(), "a_b_c_d_e_f__#2");
}

TEST(engine_args, log_file_stays_in_the_var_folder_as_the_system_opens_it) {
  dbplugin_config_flags options;
  options.vardir = "\\var\\qk";  // the flag's form of --vardir=/var/qk
  arglist args;
  add_ctl_args(args, ustring("k"), 1, pidtype("SQL", 3006), widtype("AGT-1", 3), ustring("qktar"), options,
               ustring("../../tmp/x "));
  EXPECT_EQ(words(args.argv()).back(), "--logfile=/var/qk/.._.._tmp_x_AGT-1#3-3006-SQL.qktar.log");
}

TEST_F(engine_args_test, the_secret_travels_in_a_private_flag_file) {
  char tmpl[] = "/tmp/engine_args_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string folder = std::string(tmpl) + "/private";
  arglist args = engine_line(options_, ustring());
  std::string path;
  {
    child_flagfile file;
    ASSERT_TRUE(file.take_secrets(args, ustring(folder.c_str()), ustring("qktar-AGT/1#3")));
    path = file.path().c_str();
    EXPECT_EQ(path.rfind(folder + "/qktar-AGT_1#3-", 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "--ap=pw\"x\\\n");
    // Nothing on the command line carries the secret any more; it names the file last.
    EXPECT_EQ(std::string(args.image(false).c_str()).find("pw"), std::string::npos);
    EXPECT_FALSE(args.has_secret());
    EXPECT_EQ(words(args.argv()).back(), "--flagfile=" + path);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // gone with its owner

  // A folder open to others is refused, and the line is left as it was; so is a "folder" that is
  // a file, and a file the system cannot make in a sound folder (here its path is too long, which
  // stops root too). Each Error names the run, the folder and why.
  const std::string open_folder = std::string(tmpl) + "/open";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0755), 0);
  const std::string file_folder = std::string(tmpl) + "/file";
  std::ofstream(file_folder) << "";
  std::string deep = tmpl;
  while (deep.size() < PATH_MAX - 20) {
    deep += "/" + std::string(std::min<size_t>(200, PATH_MAX - 20 - deep.size()), 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
  }
  const struct {
    std::string folder, why;
  } refusals[] = {
      {open_folder, "it is open to other accounts (it must belong to this account, mode 0700)"},
      {file_folder, "it is not a folder (Not a directory)"},
      {deep, "File name too long"},
  };
  for (const auto& r : refusals) {
    line_capture lines;
    arglist again = engine_line(options_, ustring());
    const std::string before = again.image(false).c_str();
    child_flagfile refused;
    EXPECT_FALSE(refused.take_secrets(again, ustring(r.folder.c_str()), ustring("qktar-AGT-1#3")));
    EXPECT_EQ(again.image(false).c_str(), before);
    EXPECT_TRUE(refused.path().isempty());
    EXPECT_TRUE(
        lines.contains("Unable to write the flag file of qktar-AGT-1#3 in the folder " + r.folder + ": " + r.why))
        << r.why;
  }
  for (std::string d = deep; d.size() > std::string(tmpl).size(); d = d.substr(0, d.rfind('/'))) rmdir(d.c_str());
  unlink(file_folder.c_str());

  // A line without secrets needs no file.
  options_.password = ustring();
  arglist plain = engine_line(options_, ustring());
  child_flagfile none;
  EXPECT_TRUE(none.take_secrets(plain, ustring(folder.c_str()), ustring("qktar")));
  EXPECT_TRUE(none.path().isempty());
  EXPECT_EQ(std::string(plain.image(false).c_str()).find("flagfile"), std::string::npos);

  // A secret with a line end cannot be written in the file's form.
  options_.password = ustring("a\nb");
  arglist broken = engine_line(options_, ustring());
  child_flagfile bad;
  EXPECT_FALSE(bad.take_secrets(broken, ustring(folder.c_str()), ustring("qktar")));
  EXPECT_TRUE(broken.has_secret());

  rmdir(open_folder.c_str());
  rmdir(folder.c_str());
  rmdir(tmpl);
}

// A run killed before its engine read the flag file leaves the secret behind: the next run's
// file removes the files whose writers are proven gone, and only those.
TEST_F(engine_args_test, a_new_flag_file_sweeps_the_files_of_ended_runs) {
  scratch_folder scratch;
  const std::string folder = scratch.path() + "/flags";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const uint32_t self = proccntl::current_process_id();
  const std::string live_mark = "-p" + std::to_string(self) + "." + std::to_string(proccntl::running_since(self));
  const struct {
    std::string name;
    bool stays;
  } files[] = {
      {"qktar-a-p" + std::to_string(gone) + ".133800000000000000-Ab12Cd.flags", false},  // its writer has ended
      {"qktar-b" + live_mark + "-Ab12Cd.flags", true},                                   // this run's own
      {"qktar-c-p" + std::to_string(self) + ".1-Ab12Cd.flags", false},  // the id used again by another process
      {"qktar-d-Ab12Cd.flags", true},                                   // no writer's mark: not proven gone
      {"notes-p" + std::to_string(gone) + ".1-Ab12Cd.txt", true},       // not a flag file
  };
  for (const auto& f : files) {
    const std::string path = folder + "/" + f.name;
    std::ofstream(path) << "--ap=secret\n";
    chmod(path.c_str(), 0600);
  }
  arglist args = engine_line(options_, ustring());
  child_flagfile file;
  ASSERT_TRUE(file.take_secrets(args, ustring(folder.c_str()), ustring("qktar-new")));
  EXPECT_NE(std::string(file.path().c_str()).find(live_mark + "-"), std::string::npos) << file.path().c_str();
  for (const auto& f : files) EXPECT_EQ(access((folder + "/" + f.name).c_str(), F_OK) == 0, f.stays) << f.name;
  file.remove();
  for (const auto& f : files) unlink((folder + "/" + f.name).c_str());
}

}  // namespace

}  // namespace engine_args_tests
