// The local store: commits are whole or absent, qkstore check finds damage, sweep clears what
// crashed runs left, prune keeps every backup a live view reaches.
#include "peers/engine/store/local_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "peers/engine/engine_test_support.h"
#include "peers/common/standin_common.h"
#include "peers/engine/store/store_seed.h"

namespace {

const char* const fixture_text = R"(<seed>
  <backup ref="p1" account="ACME/sql" kind="partial" hidden="true" ctime="2026-11-01 10:00:00">
    <stream fullname="SQLSIM/sales/f-0" size="70000" fill="9"/>
  </backup>
  <backup ref="live" account="ACME/sql" kind="view" label="live" ctime="2026-11-01 10:00:00">
    <file ref="p1" fullname="SQLSIM/sales/f-0"/>
  </backup>
  <backup ref="p2" account="ACME/sql" kind="partial" hidden="true" ctime="2026-11-01 10:00:00">
    <stream fullname="SQLSIM/sales/i-1" size="10" fill="3"/>
  </backup>
  <backup ref="old" account="ACME/sql" kind="view" label="old" ctime="2026-11-01 10:00:00" expires="2026-11-08 10:00:00">
    <file ref="p1" fullname="SQLSIM/sales/f-0"/>
    <file ref="p2" fullname="SQLSIM/sales/i-1"/>
  </backup>
  <backup ref="stray" account="ACME/sql" kind="partial" hidden="true" ctime="2026-11-01 10:00:00">
    <stream fullname="SQLSIM/sales/i-2" size="10" fill="4"/>
  </backup>
  <backup ref="fresh" account="ACME/sql" kind="partial" hidden="true" ctime="2026-11-30 23:00:00">
    <stream fullname="SQLSIM/sales/i-3" size="10" fill="5"/>
  </backup>
  <backup ref="cum" account="ACME/sql" kind="cumulative" ctime="2026-11-01 10:00:00"/>
</seed>
)";

class standin_engine_plain_store : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f.init_result.exit_byte, 0) << f.init_result.err;
    child_result seeded = f.seed(fixture_text);
    ASSERT_EQ(seeded.exit_byte, 0) << seeded.err;
  }
  std::vector<uint64_t> labels() const {
    std::vector<uint64_t> out;
    for (const auto& b : local_store(f.store()).backups(engine_fixture::account)) out.push_back(b.labelnum);
    return out;
  }
  engine_fixture f;
};

TEST_F(standin_engine_plain_store, check_passes_on_a_seeded_store_and_names_a_corrupted_stream) {
  child_result c = f.qkstore({"check"});
  EXPECT_EQ(c.exit_byte, 0) << c.out;
  EXPECT_EQ(c.out, "store consistent\n");
  EXPECT_EQ(f.qkstore({"corrupt", "1", "SQLSIM/sales/f-0", "65537"}).exit_byte, 0);
  c = f.qkstore({"check"});
  EXPECT_EQ(c.exit_byte, 24);
  EXPECT_EQ(c.out,
            "problem: ACME/sql backup 1: stream SQLSIM/sales/f-0: segment 0 at offset 0 does not match its digest\n"
            "problem: ACME/sql backup 1 is damaged; visible backups that depend on it: 2, 4\n");
  // Past the end, or a stream the backup does not hold: refused, nothing written.
  EXPECT_NE(f.qkstore({"corrupt", "1", "SQLSIM/sales/f-0", "70000"}).exit_byte, 0);
  EXPECT_EQ(f.qkstore({"corrupt", "1", "SQLSIM/sales/f-9", "0"}).exit_byte, 27);
}

TEST_F(standin_engine_plain_store, a_run_killed_before_its_commit_leaves_only_tmp) {
  const std::vector<uint64_t> before = labels();
  pid_t pid = fork();
  if (pid == 0) {
    local_store s(f.store());
    uint64_t label = s.allocate_label();
    std::string staging = s.make_staging(label);
    s.stage_stream(staging, "SQLSIM/sales/f-0", fill_bytes(1, 1 << 20));
    kill(getpid(), SIGKILL);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(labels(), before);
  // Check passes and reports the leftover; sweep removes it, but not a staging folder whose
  // owner still runs.
  local_store mine(f.store());
  std::string live = mine.make_staging(mine.allocate_label());
  child_result c = f.qkstore({"check"});
  EXPECT_EQ(c.exit_byte, 0);
  EXPECT_NE(c.out.find("tmp leftover: tmp/8." + std::to_string(pid) + "."), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("store consistent"), std::string::npos);
  EXPECT_EQ(f.qkstore({"sweep"}).out, "swept 1 staging folders\n");
  EXPECT_TRUE(std::filesystem::exists(live));
  std::filesystem::remove_all(live);
  EXPECT_EQ(f.qkstore({"check"}).out, "store consistent\n");
}

TEST_F(standin_engine_plain_store, prune_keeps_what_a_live_view_reaches) {
  // live (2) reaches p1 (1); old (4) expired, so p2 (3) is unreached; stray (5) never was; fresh
  // (6) is inside its grace; the cumulative backup (7) is unreached.
  child_result c = f.qkstore({"prune", "--now=2026-12-01 00:00:00", "--partial-grace=2"});
  ASSERT_EQ(c.exit_byte, 0) << c.err;
  EXPECT_EQ(c.out, "pruned 3\npruned 4\npruned 5\npruned 7\n");
  EXPECT_EQ(labels(), (std::vector<uint64_t>{1, 2, 6}));
  EXPECT_EQ(f.qkstore({"check"}).out, "store consistent\n");
  // Nothing half-deleted: the removed folders went through tmp/.
  EXPECT_TRUE(std::filesystem::is_empty(f.store() + "/tmp"));
}

// Views stored before a merge stored its entries resolved name views, one level per backup of a
// chain: they resolve however deep, and two views that name each other do not resolve (nor hang).
TEST_F(standin_engine_plain_store, views_naming_views_resolve_at_any_depth_and_a_loop_does_not) {
  // v0 is label 8, v40 label 48; the loop's views 49 and 50 name each other.
  std::string chain = "<seed>\n<backup ref=\"v0\" account=\"ACME/sql\" kind=\"partial\"><stream fullname=\"S/d/f-0\" text=\"x\"/></backup>\n";
  for (int i = 1; i <= 40; ++i)
    chain += "<backup ref=\"v" + std::to_string(i) + "\" account=\"ACME/sql\" kind=\"view\"><file ref=\"v" +
             std::to_string(i - 1) + "\" fullname=\"S/d/f-0\"/></backup>\n";
  for (const char* other : {"50", "49"})
    chain += std::string("<backup account=\"ACME/sql\" kind=\"view\"><file labelnum=\"") + other +
             "\" fullname=\"S/d/f-0\"/></backup>\n";
  chain += "</seed>\n";
  child_result seeded = f.seed(chain);
  ASSERT_EQ(seeded.exit_byte, 0) << seeded.err;
  local_store s(f.store());
  auto deepest = s.backup(engine_fixture::account, 48);
  auto loop = s.backup(engine_fixture::account, 49);
  ASSERT_TRUE(deepest && loop);
  int unresolved = -1;
  const auto streams = s.presented(*deepest, &unresolved);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].holder, 8u);
  EXPECT_EQ(unresolved, 0);
  EXPECT_EQ(s.presented(*loop, &unresolved).size(), 0u);
  EXPECT_EQ(unresolved, 1);
  child_result c = f.qkstore({"check"});
  EXPECT_EQ(c.exit_byte, 24);
  EXPECT_EQ(c.out,
            "problem: ACME/sql backup 49: view entry ACME/sql/50/S/d/f-0 does not resolve\n"
            "problem: ACME/sql backup 49 is damaged; visible backups that depend on it: 49, 50\n"
            "problem: ACME/sql backup 50: view entry ACME/sql/49/S/d/f-0 does not resolve\n"
            "problem: ACME/sql backup 50 is damaged; visible backups that depend on it: 49, 50\n");
}

TEST_F(standin_engine_plain_store, names_no_folder_may_carry_are_refused) {
  for (const char* name : {"", ".", "..", "../"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(local_store::element_of(name), store_error);
  }
  EXPECT_EQ(local_store::element_of("SQLSIM\\INST1/sales/f-0"), "SQLSIM\\INST1_2Fsales_2Ff-0");
  // A seeded stream named ".." cannot leave its folder.
  child_result c = f.seed(R"(<seed><backup account="ACME/sql"><stream fullname=".." text="x"/></backup></seed>)");
  EXPECT_EQ(c.exit_byte, 12);
  EXPECT_EQ(labels(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(standin_engine_plain_store, init_takes_passwords_only_from_private_files_and_adds_each_account_once) {
  std::string loose = f.dir.write("loose.pw", "pw\n");
  chmod(loose.c_str(), 0644);
  child_result c = f.qkstore({"init", "--account=ACME/hr", "--id=a", "--password-file=" + loose});
  EXPECT_EQ(c.exit_byte, 4);
  EXPECT_NE(c.err.find("mode 0600 or 0400"), std::string::npos) << c.err;
  std::string pw = f.secret_file("hr.pw", "pw\n");
  EXPECT_EQ(f.qkstore({"init", "--account=ACME/hr", "--id=a", "--password-file=" + pw}).exit_byte, 0);
  c = f.qkstore({"init", "--account=ACME/hr", "--id=a", "--password-file=" + pw});
  EXPECT_EQ(c.exit_byte, 7);
  EXPECT_NE(c.err.find("account ACME/hr exists"), std::string::npos) << c.err;
  // The stored record holds a salted hash, never the password.
  auto record = standin::read_file(f.store() + "/accounts/ACME_2Fhr/account.xml");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("\"pw\""), std::string::npos) << *record;
  auto account = local_store(f.store()).account("ACME/hr");
  ASSERT_TRUE(account);
  EXPECT_TRUE(local_store::password_matches(*account, "pw"));
  EXPECT_FALSE(local_store::password_matches(*account, "pw\n"));
}

}  // namespace
