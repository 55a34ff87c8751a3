// User-script hooks: the environment a hook's scripts see (fixed vectors), and the hooks run
// against the fixture script testdata/sys/scripts/dump_env.sh, which appends its first word and
// the work order's variables to hooks.log in the var folder and exits with its second word.
#include "sqlplugin/shell/script_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "capture.h"
#include "ctl/ctl_names.h"
#include "scratch_folder.h"
#include "sqlplugin/shell/wrapup_test_support.h"

namespace script_hooks_tests {

namespace {

const std::string kSysdir = (std::filesystem::path(__FILE__).parent_path() / "testdata" / "sys").string();

upath_sql sql_target(const char* text) { return upath_sql(ustring(text), 3, ustring("/"), false); }

// The list a backup or restore expanded: a and b on host\i1, c on host\i2.
target_container three_targets() {
  return target_container(
      upath_sql_list{sql_target("HOST\\I1/a"), sql_target("HOST\\I1/b"), sql_target("HOST\\I2/c")});
}

std::string env_text(const qkspawn::vartable& env) {
  std::vector<std::string> lines;
  for (const ustring& key : env.keys()) {
    ustring value;
    env.lookup(key, value);
    lines.push_back(key.to_std() + "=" + value.to_std() + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

stringlist words(std::initializer_list<const char*> items) {
  stringlist out;
  for (const char* i : items) out.push_back(i);
  return out;
}

// The blocks hooks.log holds: each "== word" line with the lines after it.
std::vector<std::string> blocks(const std::string& log) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = log.find("== ", at)) != std::string::npos) {
    const size_t next = log.find("\n== ", at);
    out.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out;
}

}  // namespace

TEST(script_hooks, environment_of_a_work_order_and_a_target) {
  qksql_config_flags options;
  plugin_summary_accum summaries;
  const upath_sql no_redirect;
  const ctl_messagep order = sup_test::work_order(ctl_mtype::snapup);
  qksql_script_hooks hooks(options, ctl_mtype::snapup, no_redirect, summaries);

  qkspawn::vartable env;
  EXPECT_TRUE(hooks.add_database_script_env(order, sql_target("HOST\\I1/sales"), env));
  EXPECT_EQ(env_text(env),
            "VELMORA_CID=c0ffee\n"
            "VELMORA_DBTARGET=sales\n"
            "VELMORA_FSTARGET=HOST\\I1/sales\n"
            "VELMORA_INSTANCE=HOST\\I1\n"
            "VELMORA_PID=3006-SQL\n"
            "VELMORA_PIDNAME=SQL\n"
            "VELMORA_PIDNUM=3006\n"
            "VELMORA_TARGET=HOST\\I1/sales\n"
            "VELMORA_VDIINSTANCE=I1\n"
            "VELMORA_WID=AGT-1734170000123\n"
            "VELMORA_WORKORDERTYPE=snapup\n");

  // A default instance has no instance name; a backup key belongs to the target's text, not to
  // its file-system form.
  qkspawn::vartable plain;
  hooks.add_database_script_env(order, sql_target("HOST/hr/f-3"), plain);
  std::string text = env_text(plain);
  EXPECT_NE(text.find("VELMORA_DBTARGET=hr\nVELMORA_FSTARGET=HOST/hr\nVELMORA_INSTANCE=HOST\n"), std::string::npos);
  EXPECT_NE(text.find("VELMORA_TARGET=HOST/hr/f-3\nVELMORA_VDIINSTANCE=\n"), std::string::npos);

  // A restore to another instance tells the destination's; the target stays the stored one.
  const upath_sql redirect = sql_target("OTHER\\I9/sales");
  qksql_script_hooks restore(options, ctl_mtype::restore, redirect, summaries);
  qkspawn::vartable moved;
  EXPECT_TRUE(restore.add_database_script_env(sup_test::work_order(ctl_mtype::restore), sql_target("HOST\\I1/sales"),
                                              moved));
  text = env_text(moved);
  EXPECT_NE(text.find("VELMORA_WORKORDERTYPE=restore\n"), std::string::npos);
  EXPECT_NE(text.find("VELMORA_INSTANCE=OTHER\\I9\n"), std::string::npos);
  EXPECT_NE(text.find("VELMORA_TARGET=HOST\\I1/sales\nVELMORA_VDIINSTANCE=I9\n"), std::string::npos);

  // Without a target only the six variables of the work order; a type the scripts do not know is
  // told, and answered false.
  for (int32_t type : {static_cast<int32_t>(ctl_mtype::validate), static_cast<int32_t>(ctl_mtype::browse_contents)}) {
    qkspawn::vartable bare;
    qksql_script_hooks other(options, type, no_redirect, summaries);
    EXPECT_EQ(other.add_database_script_env(order, upath_sql(), bare), type == ctl_mtype::validate);
    EXPECT_EQ(bare.size(), 6);
    ustring told;
    bare.lookup("VELMORA_WORKORDERTYPE", told);
    EXPECT_EQ(told, ctl_message::type_image(type));
  }
}

TEST(script_hooks, positions_of_the_targets_handed_out) {
  qksql_config_flags options;
  plugin_summary_accum summaries;
  const upath_sql none;
  // A backup takes the targets from the last to the first, the others in order.
  EXPECT_EQ(qksql_script_hooks(options, ctl_mtype::snapup, none, summaries).position(3, 1), 2);
  EXPECT_EQ(qksql_script_hooks(options, ctl_mtype::snapup, none, summaries).position(3, 3), 0);
  EXPECT_EQ(qksql_script_hooks(options, ctl_mtype::restore, none, summaries).position(3, 1), 0);
  EXPECT_EQ(qksql_script_hooks(options, ctl_mtype::validate, none, summaries).position(3, 3), 2);
}

class script_hooks_run : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.sysdir = kSysdir;
    options_.vardir = vardir_.path();
  }
  std::string log() const { return read_test_file(vardir_ / "hooks.log"); }
  // The "== word" and VELMORA_TARGET lines of each block, in the order the scripts ran.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (const std::string& b : blocks(log())) {
      std::string line = b.substr(3, b.find('\n') - 3);
      const size_t t = b.find("VELMORA_TARGET=");
      if (t != std::string::npos) line += " " + b.substr(t + 15, b.find('\n', t) - t - 15);
      out.push_back(line);
    }
    return out;
  }
  // The driver's walk over the list: before-instance, then after-instance, per target.
  void walk(int32_t worktype, const target_container& list) {
    qksql_script_hooks hooks(options_, worktype, redirect_, summaries_);
    const ctl_messagep order = sup_test::work_order(worktype == ctl_mtype::validate ? ctl_mtype::restore : worktype);
    for (int32_t seqnum = 1; seqnum <= list.size(); ++seqnum) {
      hooks.run_before_instance_script(order, list, seqnum);
      hooks.run_after_instance_script(order, list, seqnum);
    }
  }

  scratch_folder vardir_;
  qksql_config_flags options_;
  plugin_summary_accum summaries_;
  upath_sql redirect_;
};

TEST_F(script_hooks_run, before_and_after_each_instance) {
  options_.run_before_instance = words({"dump_env.sh before"});
  options_.run_after_instance = words({"dump_env.sh after"});
  // A backup takes c, b, a: before the first of each server's run, after its last.
  walk(ctl_mtype::snapup, three_targets());
  EXPECT_EQ(runs(), (std::vector<std::string>{"before HOST\\I2/c", "after HOST\\I2/c", "before HOST\\I1/b",
                                              "after HOST\\I1/a"}));
  // A restore takes a, b, c.
  std::filesystem::remove(vardir_ / "hooks.log");
  walk(ctl_mtype::restore, three_targets());
  EXPECT_EQ(runs(), (std::vector<std::string>{"before HOST\\I1/a", "after HOST\\I1/b", "before HOST\\I2/c",
                                              "after HOST\\I2/c"}));
  // The server compares without regard to case.
  std::filesystem::remove(vardir_ / "hooks.log");
  walk(ctl_mtype::restore,
       target_container(upath_sql_list{sql_target("HOST\\I1/a"), sql_target("host\\i1/b")}));
  EXPECT_EQ(runs(), (std::vector<std::string>{"before HOST\\I1/a", "after host\\i1/b"}));
}

TEST_F(script_hooks_run, start_and_end_scripts_see_the_work_order_only) {
  options_.run_at_start = words({"dump_env.sh start"});
  options_.run_at_end = words({"dump_env.sh end"});
  const ctl_messagep restore = sup_test::work_order(ctl_mtype::restore);
  // The run-at-start scripts belong to a restore: a backup or a validation runs none.
  qksql_script_hooks(options_, ctl_mtype::snapup, redirect_, summaries_).run_at_start_script(restore);
  qksql_script_hooks(options_, ctl_mtype::validate, redirect_, summaries_).run_at_start_script(restore);
  EXPECT_EQ(log(), "");
  qksql_script_hooks hooks(options_, ctl_mtype::restore, redirect_, summaries_);
  hooks.run_at_start_script(restore);
  hooks.run_at_end_script(restore);
  const std::string work_order_only =
      "VELMORA_CID=c0ffee\n"
      "VELMORA_PID=3006-SQL\n"
      "VELMORA_PIDNAME=SQL\n"
      "VELMORA_PIDNUM=3006\n"
      "VELMORA_WID=AGT-1734170000123\n"
      "VELMORA_WORKORDERTYPE=restore\n";
  EXPECT_EQ(log(), "== start\n" + work_order_only + "== end\n" + work_order_only);
}

TEST_F(script_hooks_run, error_code_at_the_end_of_each_database) {
  options_.run_at_end_for_each_database = words({"dump_env.sh each"});
  // The wrap-ups as the engines send them, under the sub-work orders the scheduler numbers per
  // stream: 1 and 2 ended well (error code 0, or the engine's 10000), 3 failed (its exit 5), 4
  // failed (its exit 9), 5 sent none.
  const int32_t codes_sent[] = {0, 10000, 10005, 10009};
  for (int32_t seq = 1; seq <= 4; ++seq)
    summaries_.store(sup_test::wrapup(seq, codes_sent[seq - 1], "Tool qktar", sup_test::at(0, 0, 0),
                                      sup_test::at(0, 1, 0), "<SUMMARY files=\"1\"/>"));
  qksql_script_hooks hooks(options_, ctl_mtype::snapup, redirect_, summaries_);
  const ctl_messagep order = sup_test::work_order(ctl_mtype::snapup);
  const widtype wid = widtype::parse(sup_test::kWorkOrder);
  const struct {
    std::vector<int32_t> streams;
    const char* code;
  } databases[] = {
      {{1, 2}, "0"},      // every stream succeeded
      {{2, 3}, "10005"},  // one stream of two failed: the database failed
      {{4, 3}, "10009"},  // the first failed stream's code
      {{1, 5}, "-1"},     // a stream sent no wrap-up
      {{5, 3}, "10005"},  // a failure outweighs a missing wrap-up
  };
  for (const auto& db : databases) {
    std::vector<widtype> ids;
    for (int32_t seq : db.streams) ids.push_back(subwid(wid, seq));
    hooks.run_at_end_for_each_database_script(order, ids, sql_target("H/db"));
  }
  std::vector<std::string> codes;
  for (const std::string& b : blocks(log())) {
    const size_t at = b.find("VELMORA_ERRORCODE=");
    ASSERT_NE(at, std::string::npos) << b;
    codes.push_back(b.substr(at + 18, b.find('\n', at) - at - 18));
  }
  std::vector<std::string> expected;
  for (const auto& db : databases) expected.push_back(db.code);
  EXPECT_EQ(codes, expected);
}

TEST_F(script_hooks_run, database_scripts_and_a_skip_request) {
  const ctl_messagep order = sup_test::work_order(ctl_mtype::snapup);
  const upath_sql target = sql_target("HOST\\I1/sales");
  options_.run_after_database = words({"dump_env.sh after-db"});
  qksql_script_hooks hooks(options_, ctl_mtype::snapup, redirect_, summaries_);
  hooks.run_after_database_script(order, target, true);
  hooks.run_after_database_script(order, target, false);
  const std::string text = log();
  EXPECT_NE(text.find("VELMORA_TRANSFER_SUCCESS=1\n"), std::string::npos);
  EXPECT_NE(text.find("VELMORA_TRANSFER_SUCCESS=0\n"), std::string::npos);

  ustring reason;
  options_.run_before_database = words({"dump_env.sh before-db 3"});
  EXPECT_TRUE(hooks.run_before_database_script(order, target, reason));  // a failure the clauses ignore
  options_.run_before_database_clauses.push_back("skip-on-error");
  EXPECT_FALSE(hooks.run_before_database_script(order, target, reason));
  EXPECT_EQ(reason, ustring("run-before-database script requested target 'HOST\\I1/sales' be skipped"));
  // A skip request of an instance script skips nothing: it is not asked.
  options_.run_before_instance = words({"dump_env.sh before 3"});
  options_.run_before_instance_clauses.push_back("skip-on-error");
  walk(ctl_mtype::snapup, three_targets());

  qksql_script_hooks browse(options_, ctl_mtype::browse_contents, redirect_, summaries_);
  const size_t before = blocks(log()).size();
  EXPECT_FALSE(browse.run_before_database_script(order, target, reason));
  EXPECT_EQ(reason, ustring("Message not of valid workorder message type (browse_contents) for target "
                            "'HOST\\I1/sales'."));
  EXPECT_EQ(blocks(log()).size(), before);
}

TEST_F(script_hooks_run, names_reach_the_script_as_values_only) {
  // A database name made to look like shell syntax runs nothing: it is a value of the
  // environment, and the script's command line is the option's.
  options_.run_before_instance = words({"dump_env.sh named"});
  const std::string marker = vardir_ / "INJECTED";
  const std::string name = "x$(cd \"$VELMORA_VARDIR\";touch INJECTED)`cd $VELMORA_VARDIR;touch INJECTED`;touch INJECTED";
  target_container list(upath_sql_list{sql_target(("HOST/" + name).c_str())});
  walk(ctl_mtype::restore, list);
  EXPECT_NE(log().find("VELMORA_DBTARGET=" + name + "\n"), std::string::npos) << log();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(script_hooks_run, no_script_named_runs_nothing) {
  line_capture lines;
  walk(ctl_mtype::snapup, three_targets());
  qksql_script_hooks hooks(options_, ctl_mtype::restore, redirect_, summaries_);
  hooks.run_at_start_script(sup_test::work_order(ctl_mtype::restore));
  hooks.run_at_end_script(sup_test::work_order(ctl_mtype::restore));
  EXPECT_FALSE(std::filesystem::exists(vardir_ / "hooks.log"));
  EXPECT_FALSE(lines.contains("<5916>Executing"));
}

// Without a scratch folder: the child of the death test would leave its own behind.
TEST(script_hooks_run_death, exit_on_error_ends_the_process_with_the_scripts_code) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qksql_config_flags options;
  options.sysdir = kSysdir;
  options.vardir = "/dev/null";  // the script's log goes nowhere
  options.run_after_instance = words({"dump_env.sh after 7"});
  options.run_after_instance_clauses.push_back("exit-on-error");
  plugin_summary_accum summaries;
  const upath_sql none;
  qksql_script_hooks hooks(options, ctl_mtype::snapup, none, summaries);
  EXPECT_EXIT(hooks.run_after_instance_script(sup_test::work_order(ctl_mtype::snapup), three_targets(), 1),
              ::testing::ExitedWithCode(7), "");
}

}  // namespace script_hooks_tests
