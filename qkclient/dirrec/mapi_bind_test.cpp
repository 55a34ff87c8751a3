#include "dirrec/mapi_bind.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/memman_test_support.h"
#include "dirrec/mapi_test_support.h"
#include "standins/win/registry.h"
#include "standins/win/winapi.h"

namespace {

// The binding lasts for the process: each binding case runs in a fresh child process.

void binds_nothing_without_the_library() {
  // As at start-up: the system folder holds no mail library.
  CHILD_CHECK_EQ(mail_library_module.get().status(), 126u);
  // Put in place even though there is no library, so that a lookup made by mistake would show in
  // the count below.
  mapi_set_symbol_lookup(mapi_standin::get_proc_address);
  CHILD_CHECK_EQ(mapi_bind(), 1114u);
  // The same answer twice: the library's status stops each call before the first name, and the
  // initial 1114 stays stored.
  CHILD_CHECK_EQ(mapi_bind(), 1114u);
  CHILD_CHECK_EQ(mapi_standin::counts().lookups, 0);
  // The forwarders never call through an empty slot.
  IProfAdmin* admin = reinterpret_cast<IProfAdmin*>(1);
  CHILD_CHECK_EQ(MAPIAdminProfiles(&admin), MAPI_E_NOT_INITIALIZED);
  void* buffer = nullptr;
  CHILD_CHECK_EQ(MAPIAllocateBuffer(8, &buffer), MAPI_E_NOT_INITIALIZED);
  // These two have no result to compare; getting past them to _exit is the check.
  FreeProws(nullptr);
  MAPIUninitialize();
  // Ends the child at once, without static destructors or exit handlers.
  _exit(0);
}

TEST(mapi_bind, without_the_library_answers_1114_and_looks_nothing_up) { IN_CHILD(binds_nothing_without_the_library); }

void binds_again_after_a_missing_entry_point() {
  // Next to last in the lookup order, so the binding gets far before it fails and a partial table
  // would be noticed.
  mapi_standin::hide_export("HrSetOneProp@8");
  // The loader must be set before load(), which is what uses it.
  mail_library::set_loader(mapi_standin::load, mapi_standin::release);
  mail_library_module.get().load();
  mapi_set_symbol_lookup(mapi_standin::get_proc_address);
  // The fourteenth name is missing: the system's code for a missing procedure.
  CHILD_CHECK_EQ(mapi_bind(), 127u);
  // The first failure ends the attempt: the fifteenth name is not asked for.
  CHILD_CHECK_EQ(mapi_standin::counts().lookups, 14);
  CHILD_CHECK_EQ(mapi_bind(), 127u);  // tried again, from the first name
  CHILD_CHECK_EQ(mapi_standin::counts().lookups, 28);
  // The count starts over as well: the next full binding shows 15 lookups, not 28 + 15 = 43. The
  // library stays loaded, so no second load() is needed.
  mapi_standin::reset();  // every name exported again
  CHILD_CHECK_EQ(mapi_bind(), 0u);
  CHILD_CHECK_EQ(mapi_standin::counts().lookups, 15);
  CHILD_CHECK_EQ(mapi_bind(), 0u);  // bound for good: no lookup
  CHILD_CHECK_EQ(mapi_standin::counts().lookups, 15);
  void* buffer = nullptr;
  CHILD_CHECK_EQ(MAPIAllocateBuffer(8, &buffer), 0);
  CHILD_CHECK(buffer != nullptr);
  MAPIFreeBuffer(buffer);
  _exit(0);
}

TEST(mapi_bind, a_missing_entry_point_fails_until_a_later_call_finds_them_all) {
  IN_CHILD(binds_again_after_a_missing_entry_point);
}

// Clears the last error on purpose, leaving the binding nothing but its fallback status.
void* lookup_without_an_error(void*, const char*) {
  SetLastError(0);
  return nullptr;
}

void a_failed_lookup_without_an_error_is_1114() {
  mail_library::set_loader(mapi_standin::load, mapi_standin::release);
  mail_library_module.get().load();
  mapi_set_symbol_lookup(lookup_without_an_error);
  CHILD_CHECK_EQ(mapi_bind(), 1114u);
  _exit(0);
}

TEST(mapi_bind, a_failed_lookup_without_a_last_error_is_1114) { IN_CHILD(a_failed_lookup_without_an_error_is_1114); }

TEST(mapi_bind, filetime_to_unix_truncates_toward_zero) {
  // 11644473600 seconds between 1601 and 1970, times 10000000 ticks.
  constexpr int64_t kEpoch = 116444736000000000LL;
  // The rows sit on both sides of each rounding edge: one tick before the epoch is still 0, and
  // one tick beyond a full second before it is still -1. Both ends of the range divide to
  // 922337203685 in magnitude, so the last row can negate the quotient of INT64_MAX; the results
  // are 910692730085 and -933981677285.
  const struct {
    int64_t ticks;
    int64_t seconds;
  } cases[] = {
      {kEpoch, 0},
      {kEpoch + 10000000, 1},
      {kEpoch + 19999999, 1},
      {kEpoch - 1, 0},
      {kEpoch - 10000000, -1},
      {kEpoch - 10000001, -1},
      {0, -11644473600LL},
      {INT64_MAX, INT64_MAX / 10000000 - 11644473600LL},
      {INT64_MIN, -(INT64_MAX / 10000000) - 11644473600LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(filetime_to_unix(c.ticks), c.seconds);
  }
  // Low word first, as FILETIME declares its members.
  FILETIME one_second{static_cast<uint32_t>((kEpoch + 10000000) & 0xFFFFFFFF),
                      static_cast<uint32_t>((kEpoch + 10000000) >> 32)};
  EXPECT_EQ(filetime_to_unix(one_second), 1);
}

TEST(mapi_bind, the_mailbox_role_needs_a_version_that_fits_38_bytes) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Exchange\\v8.0\\MailboxRole";
  // Removes what an earlier run or test may have left, so the first check sees no key at all; the
  // second sees a key without the value.
  win_registry::delete_key(key);
  EXPECT_FALSE(is_exchange2007_mailbox_role());
  win_registry::create_key(key);
  EXPECT_FALSE(is_exchange2007_mailbox_role());
  win_registry::set_string(key, "ConfiguredVersion", "8.1.240.6");
  EXPECT_TRUE(is_exchange2007_mailbox_role());
  win_registry::set_string(key, "ConfiguredVersion", std::string(38, '8'));  // 39 bytes with its end
  EXPECT_FALSE(is_exchange2007_mailbox_role());
  win_registry::delete_key(key);
}

TEST(mapi_bind, the_word_pair_stores_the_first_less_one) {
  mapi_word_pair pair{7, 0};
  EXPECT_EQ(pair.decrement_into_second(), 6);
  EXPECT_EQ(pair.second, 6);
  EXPECT_EQ(pair.first, 7);
  // The subtraction is done unsigned, so the smallest value wraps to the largest instead of
  // overflowing a signed number.
  pair.first = INT32_MIN;
  EXPECT_EQ(pair.decrement_into_second(), INT32_MAX);
}

class mapi_edition_stubs : public mapi_test {};

TEST_F(mapi_edition_stubs, each_stub_reports_once_and_answers_its_fixed_result) {
  mapi_edition& edition = mapi_current_edition();
  mapibase position;
  SRow row{};
  // Pointers that are not null but lead nowhere: they make it visible that a stub stored null, and
  // must not be followed.
  IMAPITable* table = reinterpret_cast<IMAPITable*>(1);
  IMAPIProp* entry = reinterpret_cast<IMAPIProp*>(1);
  IMsgStore* mailbox_store = reinterpret_cast<IMsgStore*>(1);
  const std::string line = "Error: <7008>Exchange Message plugin (MAPI) is not supported on x64 edition";
  int expected = 0;
  // Expects the total to grow by exactly one per call, which catches a stub that stays silent and
  // one that reports twice.
  auto reported_once = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(count_lines(lines_, line), ++expected);
  };
  EXPECT_EQ(edition.open_store_and_folder(ustring("\\Inbox"), position), MAPI_E_NOT_FOUND);
  reported_once("open_store_and_folder");
  EXPECT_EQ(position.store, nullptr);
  EXPECT_EQ(position.folder, nullptr);
  EXPECT_EQ(edition.open_mailbox_table(session, &table), 0);
  reported_once("open_mailbox_table");
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(edition.open_user_entry(session, &entry), 0);
  reported_once("open_user_entry");
  EXPECT_EQ(entry, nullptr);
  EXPECT_FALSE(edition.reinit_session(&session));
  reported_once("reinit_session");
  EXPECT_EQ(edition.skip_public_folders(position), 0);
  reported_once("skip_public_folders");
  EXPECT_EQ(edition.before_mailbox_row(position, row), 0);
  reported_once("before_mailbox_row");
  EXPECT_EQ(edition.open_mailbox_store(session, "Ann", &mailbox_store), 0);
  reported_once("open_mailbox_store");
  EXPECT_EQ(mailbox_store, nullptr);
  EXPECT_FALSE(edition.logon(session));
  reported_once("logon");
}

}  // namespace
