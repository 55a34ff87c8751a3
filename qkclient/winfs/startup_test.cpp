/*
 * Checks the start-up list end to end: the values its objects hold after initialize, the order of
 * making and taking down, and what a repeated or second run does. The fixture feeds the list's
 * hook into one shared event log, so the order is read from texts such as "+dacl lock" and "-dacl
 * lock". The objects are process-wide, so the fixture tears the list down before and after a test
 * to keep state from passing to the next. The mail-library tests swap in fake load and release
 * functions.
 */
#include "base/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "diag/debug.h"
#include "diag/debug_aids.h"
#include "file/filestats_table.h"
#include "platform/dacl.h"
#include "platform/mail_library.h"
#include "platform/mutex.h"
#include "platform/privileges.h"
#include "platform/qkasid.h"
#include "standins/win/privileges_standin.h"
#include "winfs/volinfo.h"
#include "xml/ids.h"

namespace {

std::vector<std::string> events;

void record(const char* object, bool making) { events.push_back(std::string(making ? "+" : "-") + object); }

// The names in making order; the tear-down order is checked by reading the same list backwards.
// The texts must equal the ones handed to the hook.
const std::vector<std::string> kOrder = {"default id record",      "unset plug-in id",
                                         "console plug-in id",     "administrator-server plug-in id",
                                         "agent plug-in id",       "no-work-order id",
                                         "browse work-order id",   "cancel event",
                                         "diagnostics number set", "file statistics table",
                                         "SID-name cache",         "volume-information cache",
                                         "privilege lock",         "dacl lock",
                                         "mail-library lock",      "mail library"};

class startup : public ::testing::Test {
 protected:
  // The hook is set last, after the tear-down and the clearing, so the first event a test sees
  // comes from its own initialize.
  void SetUp() override {
    startup_objects::teardown();
    events.clear();
    startup_objects::set_hook(record);
  }
  // The list goes down before the loader is restored, so a module obtained from a test's fake
  // loader is given up while the fakes are still in place.
  void TearDown() override {
    startup_objects::teardown();
    startup_objects::set_hook(nullptr);
    mail_library::restore_loader();
    debug::set_tracing(false);
  }
};

TEST_F(startup, ObjectsHoldTheirValuesAtEntry) {
  startup_objects::initialize();
  EXPECT_TRUE(startup_objects::initialized());

  EXPECT_FALSE(cancel_event().is_set());
  EXPECT_EQ(sid_name_cache::instance().size(), 0u);
  EXPECT_EQ(sid_name_cache::instance().entries().bucket_count(), 32u);
  EXPECT_EQ(volinfo_cache.get().size(), 0);
  EXPECT_EQ(debug::diagnostics_numbers.get().size(), 0);
  EXPECT_EQ(debug::diagnostics_numbers.get().bucket_count(), 32u);
  EXPECT_EQ(file_statistics.get().size(), 0);
  EXPECT_EQ(file_statistics.get().bucket_count(), 32u);
  EXPECT_TRUE(file_statistics.get().is_locked());
  EXPECT_EQ(volinfo_cache.get().bucket_count(), 32u);
  EXPECT_TRUE(volinfo_cache.get().is_locked());
  for (int32_t kind = 1; kind <= 4; ++kind) EXPECT_EQ(privilegeholder::use_count(kind), 0) << kind;

  const id_record& cid = default_id_record.get();
  EXPECT_STREQ(cid.client_id.c_str(), "0");
  EXPECT_TRUE(cid.target_client_id.isempty() && cid.vc_client_id.isempty() && cid.target_uuid.isempty());

  struct {
    // A reference, so the checks read the process-wide object itself and not a copy.
    const pidtype& pid;
    int32_t number;
    const char* name;
  } pids[] = {{unset_pid.get(), -1, ""},
              {console_pid.get(), 101, "scc"},
              {admin_server_pid.get(), 102, "mcs"},
              {agent_pid.get(), 0, "agent"}};
  for (const auto& p : pids) {
    EXPECT_EQ(p.pid.number, p.number);
    EXPECT_STREQ(p.pid.name.c_str(), p.name);
  }
  // Number -1: the text forms carry no "#".
  EXPECT_EQ(no_wid.get().seq, -1);
  EXPECT_STREQ(no_wid.get().image().c_str(), "0");
  EXPECT_EQ(browse_wid.get().seq, -1);
  EXPECT_STREQ(browse_wid.get().image().c_str(), "Browse");

  // No mail library here: the start-up goes on and the status holds "module not found".
  EXPECT_EQ(mail_library_module.get().status(), 126u);
  EXPECT_EQ(mail_library_module.get().handle(), nullptr);
  EXPECT_FALSE(mail_library_module.get().available());
  EXPECT_TRUE(mail_library_lock.made());
}

TEST_F(startup, TearDownRunsInReverseOrder) {
  startup_objects::initialize();
  startup_objects::teardown();
  // Fatal on a mismatch, because the loop below indexes the log up to 2n - 1. With 16 names, event
  // 16 must be "-mail library" and event 31 "-default id record".
  ASSERT_EQ(events.size(), 2 * kOrder.size());
  for (size_t i = 0; i < kOrder.size(); ++i) {
    EXPECT_EQ(events[i], "+" + kOrder[i]);
    EXPECT_EQ(events[kOrder.size() + i], "-" + kOrder[kOrder.size() - 1 - i]);
  }
  // The mail library goes before any lock; nothing is left made.
  EXPECT_EQ(events[kOrder.size()], "-mail library");
  EXPECT_FALSE(startup_objects::initialized());
  EXPECT_FALSE(mail_library_module.made());
  EXPECT_FALSE(sid_name_cache::made());
  EXPECT_FALSE(cancel_event_made());
  EXPECT_FALSE(volinfo_cache.made());
}

TEST_F(startup, InitializeAndTeardownAreIdempotent) {
  startup_objects::initialize();
  // The address is kept to show that the second initialize leaves the object in place instead of
  // making it again.
  const pidtype* console = &console_pid.get();
  startup_objects::initialize();
  EXPECT_EQ(events.size(), kOrder.size());
  EXPECT_EQ(&console_pid.get(), console);

  startup_objects::teardown();
  // Nothing is registered any more at the second call, so it adds no event.
  startup_objects::teardown();
  EXPECT_EQ(events.size(), 2 * kOrder.size());
}

// Changes three objects between two runs; if the tear-down left any of them made, the old event
// state or cache entries would show in the second run.
TEST_F(startup, ASecondRunStartsAfresh) {
  startup_objects::initialize();
  cancel_event().set();
  sid_name_cache::instance().store(qkaSID(), ID_NAME_USE_PAIR{6, ustring("x")});
  volinfo_cache.get().set(ustring("C:\\"), volinfo());
  startup_objects::teardown();

  startup_objects::initialize();
  EXPECT_FALSE(cancel_event().is_set());
  EXPECT_EQ(sid_name_cache::instance().size(), 0u);
  EXPECT_EQ(volinfo_cache.get().size(), 0);
}

// The first use makes the event before the list runs. The equal address proves that references
// handed out early stay valid.
TEST_F(startup, ObjectsMadeOnFirstUseAreKept) {
  uevent& early = cancel_event();
  startup_objects::initialize();
  EXPECT_EQ(&cancel_event(), &early);
}

TEST_F(startup, DaclTearDownReleasesTheBoundState) {
  startup_objects::initialize();
  ASSERT_TRUE(dacl::QueryDllLoaded());
  // Turned on after initialize, so the captured trace line can only come from the tear-down.
  debug::set_tracing(true);
  line_capture cap;
  startup_objects::teardown();
  EXPECT_TRUE(cap.contains("dacl::static_cleanup"));
}

// The first holder outlives the tear-down, so its release runs when the shared counts are already
// gone. That release must not carry over into the second run: the count has to start at 0, and the
// next holder must again enable the privilege and disable it on release.
TEST_F(startup, HolderReleasedAfterTearDownLeavesTheCountsAlone) {
  privileges_standin::reset();
  privileges_standin::set_held("SeBackupPrivilege", true);
  startup_objects::initialize();
  {
    privilegeholder late(privilegeholder::BACKUP);
    ASSERT_TRUE(late.held());
    startup_objects::teardown();
  }
  startup_objects::initialize();
  EXPECT_EQ(privilegeholder::use_count(privilegeholder::BACKUP), 0);
  {
    privilegeholder next(privilegeholder::BACKUP);
    EXPECT_TRUE(privileges_standin::is_enabled("SeBackupPrivilege"));
  }
  EXPECT_FALSE(privileges_standin::is_enabled("SeBackupPrivilege"));
  privileges_standin::reset();
}

// The address of a static gives a non-null handle without a real module; fake_release ignores it.
// A name other than "mapi32.dll" gets null.
void* fake_load(const char* name, uint32_t& error) {
  static int module;
  error = 0;
  return std::string(name) == "mapi32.dll" ? &module : nullptr;
}
int releases = 0;
void fake_release(void*) { ++releases; }
// Error 5 differs from the 126 of an absent library, so a status of 5 must have come from here.
void* failing_load(const char*, uint32_t& error) {
  error = 5;
  return nullptr;
}

TEST_F(startup, MailLibraryLoadAndExit) {
  releases = 0;
  mail_library::set_loader(fake_load, fake_release);
  {
    mail_library m;
    m.load();
    EXPECT_EQ(m.status(), 0u);
    EXPECT_TRUE(m.available());
    m.unload();
    EXPECT_EQ(m.handle(), nullptr);
    EXPECT_EQ(m.status(), 1114u);
    EXPECT_FALSE(m.available());
    EXPECT_EQ(releases, 1);
    m.unload();  // nothing held: nothing freed twice
    EXPECT_EQ(releases, 1);
  }
  // The local object is already destroyed here, so the total of 2 below is one release by hand and
  // one by the list's tear-down; its destructor added none.
  startup_objects::initialize();
  EXPECT_TRUE(mail_library_module.get().available());
  startup_objects::teardown();
  EXPECT_EQ(releases, 2);

  mail_library::set_loader(failing_load, fake_release);
  mail_library m;
  m.load();
  EXPECT_EQ(m.status(), 5u);
  EXPECT_FALSE(m.available());
}

}  // namespace
