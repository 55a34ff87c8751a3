// Security identifiers, access lists, descriptors, account names and permission classes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/debug.h"
#include "capture.h"
#include "platform/dacl.h"
#include "platform/dacl_perms.h"
#include "platform/qkasid.h"
#include "standins/win/security_standin.h"

namespace {

namespace sec = security_standin;
using bytes = std::vector<uint8_t>;

// The length comes from qkaSID, not from the caller, so comparing the result with a constant
// checks the length as well as the bytes.
bytes sid_bytes(const void* sid) {
  qkaSID s(sid);
  return bytes(s.bytes(), s.bytes() + s.length());
}

// Builds S-1-22-1-uid: revision 1, two subauthorities, the authority 22 in six big-endian bytes,
// then 1 and the uid as little-endian words. For uid 1000 the last four bytes are 0xE8, 3, 0, 0.
bytes uid_sid(uint32_t uid) {
  return {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, uint8_t(uid), uint8_t(uid >> 8), uint8_t(uid >> 16), uint8_t(uid >> 24)};
}

// Put together byte by byte, so neither the alignment of the pointer nor the byte order of the
// host matters.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One list entry, copied out of the list, so it stays usable after the list is freed.
struct ace_view {
  uint8_t type, flags;
  uint16_t size;
  uint32_t mask;
  bytes sid;
};

// Walks a well-formed list by its own numbers: the entry count is at offset 4, the first entry
// follows the 8-byte header, and each entry's size leads to the next. An entry of size 24 at
// offset 8 holds a 16-byte identifier, and the next entry starts at 32.
std::vector<ace_view> entries(const void* acl) {
  const uint8_t* p = static_cast<const uint8_t*>(acl);
  std::vector<ace_view> out;
  uint32_t at = 8;
  for (int i = 0; i < le16(p + 4); ++i) {
    ace_view a{p[at], p[at + 1], le16(p + at + 2), le32(p + at + 4), {}};
    a.sid.assign(p + at + 8, p + at + a.size);
    out.push_back(a);
    at += a.size;
  }
  return out;
}

// The second byte counts the subauthorities, so an identifier takes 8 + 4 * count bytes: 12 here,
// 16 for kAdmins. Subauthorities are little-endian, so 0x20, 0x02 in kAdmins is 0x220, the 544 of
// S-1-5-32-544.
const bytes kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const bytes kAdmins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
const bytes kBackupOps = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x27, 0x02, 0, 0};
const bytes kEveryone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

// The security library settings, the data dacl has loaded and the name cache outlive a single
// test, so each test starts by resetting them and ends by undoing its own changes.
class security : public ::testing::Test {
 protected:
  void SetUp() override {
    sec::restore();
    // Drops what an earlier test loaded, so that the next QueryDllLoaded does a real load under
    // the settings of this test.
    dacl::static_cleanup();
    sid_name_cache::instance().clear();
  }
  void TearDown() override {
    debug::set_tracing(false);
    sec::restore();
    sidname_cleanup();
  }
};

TEST_F(security, WellKnownIdentifierBytesAndHashes) {
  EXPECT_EQ(sid_bytes(dacl::local_system_sid()), kSystem);
  EXPECT_EQ(sid_bytes(dacl::local_admins_sid()), kAdmins);
  EXPECT_EQ(sid_bytes(dacl::backup_operators_sid()), kBackupOps);
  EXPECT_EQ(sid_bytes(dacl::current_user_sid()), uid_sid(geteuid()));
  EXPECT_EQ(sid_bytes(dacl::default_owner_sid()), uid_sid(geteuid()));
  // The cache table has 32 buckets and CacheIsATableOfIdentifierKeys expects these same numbers as
  // bucket numbers, 27 for S-1-5-18 and 20 for S-1-5-32-544. A change to the hash therefore breaks
  // both tests.
  EXPECT_EQ(qkaSID(kEveryone.data()).hashvalue(), 13u);
  EXPECT_EQ(qkaSID(kSystem.data()).hashvalue(), 27u);
  EXPECT_EQ(qkaSID(kAdmins.data()).hashvalue(), 20u);
  EXPECT_EQ(qkaSID(kBackupOps.data()).hashvalue(), 19u);
  EXPECT_EQ(qkaSID().hashvalue(), 0u);
  EXPECT_STREQ(qkaSID(kAdmins.data()).image().c_str(), "S-1-5-32-544");
  EXPECT_STREQ(qkaSID(kEveryone.data()).image().c_str(), "S-1-1-0");
}

TEST_F(security, IdentifierEquality) {
  qkaSID admins(kAdmins.data()), backup(kBackupOps.data()), system(kSystem.data());
  EXPECT_TRUE(admins.equals(qkaSID(kAdmins.data())));
  EXPECT_FALSE(admins.equals(backup));
  // A longer identifier that starts like a shorter one still differs from it.
  bytes longer = kSystem;
  // The count byte has to grow along with the four appended bytes. Together they make the valid
  // 16-byte identifier S-1-5-18-7, which differs from S-1-5-18 in the count and the tail.
  longer[1] = 2;
  longer.insert(longer.end(), {7, 0, 0, 0});
  EXPECT_FALSE(qkaSID(longer.data()).equals(system));
  EXPECT_FALSE(system.equals(admins));
  EXPECT_TRUE(qkaSID().equals(qkaSID()));
  EXPECT_FALSE(qkaSID().equals(system));
  // Equal identifiers share the table's index hash.
  EXPECT_EQ(tassoc_key<qkaSID>::index_hash(admins), tassoc_key<qkaSID>::index_hash(qkaSID(kAdmins.data())));
  EXPECT_NE(tassoc_key<qkaSID>::index_hash(qkaSID(longer.data())), tassoc_key<qkaSID>::index_hash(system));
  // This is S-1-5-18 with revision 2 in place of 1. Such input gives an empty identifier, just as
  // a null pointer does.
  const uint8_t invalid[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_TRUE(qkaSID(invalid).isempty());
  EXPECT_TRUE(qkaSID(nullptr).isempty());
}

TEST_F(security, PrivateListLayout) {
  dacl d;
  ASSERT_TRUE(dacl::InitializeAsPrivate(d));
  const uint8_t* p = static_cast<const uint8_t*>(d.acl());
  EXPECT_EQ(p[0], 2);           // revision
  // 236 is 8 for the header plus 3 * 76, where 76 is 8 bytes of entry head and 68 for an
  // identifier with 15 subauthorities. The four entries really take 24 + 20 + 24 + 24 = 92 bytes,
  // so they fit.
  EXPECT_EQ(le16(p + 2), 236);  // room for three entries of the largest identifier
  auto e = entries(d.acl());
  ASSERT_EQ(e.size(), 4u);
  const bytes order[4] = {kAdmins, kSystem, kBackupOps, uid_sid(geteuid())};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e[i].type, 0);
    EXPECT_EQ(e[i].flags, 0);
    EXPECT_EQ(e[i].mask, 0x1F01FFu);
    EXPECT_EQ(e[i].sid, order[i]);
    // The entry head is 8 bytes and the identifier follows without padding, so the Administrators
    // entry is 24 bytes and the SYSTEM entry 20.
    EXPECT_EQ(e[i].size, 8 + order[i].size());
  }
}

TEST_F(security, ReadOnlyAndPublicLists) {
  dacl ro;
  ASSERT_TRUE(dacl::InitializeAsReadOnly(ro, 0x3));
  auto e = entries(ro.acl());
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].sid, kAdmins);
  EXPECT_EQ(e[1].sid, kSystem);
  EXPECT_EQ(e[2].sid, kEveryone);
  // Generic read (0x80000000) plus generic execute (0x20000000). The public list below adds
  // generic write (0x40000000), which makes 0xE0000000.
  EXPECT_EQ(e[2].mask, 0xA0000000u);
  // The flags argument goes to all three entries, not just to the one for Everyone.
  for (const auto& a : e) EXPECT_EQ(a.flags, 0x3);

  dacl pub;
  ASSERT_TRUE(dacl::InitializeAsPublic(pub));
  e = entries(pub.acl());
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2].sid, kEveryone);
  EXPECT_EQ(e[2].mask, 0xE0000000u);
  EXPECT_EQ(e[2].flags, 0);
}

// A list missing its Everyone entry must not be reported as made.
TEST_F(security, FailedEveryoneEntryFailsTheList) {
  debug::set_tracing(true);
  for (bool read_only : {true, false}) {
    // A fresh capture for each pass keeps the line of the read-only pass from satisfying the check
    // of the public pass.
    line_capture cap;
    dacl d;
    // Loading up front makes sure that the false expected below comes from the failed entry and
    // not from a failed load.
    ASSERT_TRUE(dacl::QueryDllLoaded());
    // Two adds succeed, Administrators and SYSTEM, and the third, Everyone, fails.
    sec::fail_ace_add_after(2);
    EXPECT_FALSE(read_only ? dacl::InitializeAsReadOnly(d, 0) : dacl::InitializeAsPublic(d));
    EXPECT_TRUE(cap.contains(std::string("dacl::getlasterror:") +
                             (read_only ? "dacl::AccReadOnlyAces" : "dacl::AccPublicAces") +
                             ", LastError=1344 (No more memory is available for security information updates.)"));
  }
}

TEST_F(security, FailedPrivateEntryStoresTheError) {
  debug::set_tracing(true);
  line_capture cap;
  dacl d;
  ASSERT_TRUE(dacl::QueryDllLoaded());
  // Only the Administrators entry gets in; the add for SYSTEM fails and ends the work.
  sec::fail_ace_add_after(1);
  EXPECT_FALSE(dacl::InitializeAsPrivate(d));
  EXPECT_EQ(d.error(), 1344u);
  EXPECT_TRUE(cap.contains("dacl::getlasterror:dacl::AddPrivateAces, LastError=1344"));
  // The unfinished list stays in the object, so callers have to go by the return value or error(),
  // not by whether acl() holds something.
  EXPECT_EQ(entries(d.acl()).size(), 1u);
}

TEST_F(security, FlagsReachTheHeaderWithoutExEntryPoints) {
  // The plain add functions of Windows take no flags argument, so without the Ex forms dacl has to
  // get the flags into the entry header itself.
  sec::set_ex_entry_points(false);
  dacl d;
  ASSERT_TRUE(dacl::InitializeAsReadOnly(d, 0x13));
  for (const auto& a : entries(d.acl())) EXPECT_EQ(a.flags, 0x13);
  void* acl = sec::local_alloc(100);
  const sec::advapi32* api = sec::load_advapi32();
  ASSERT_TRUE(api->InitializeAcl(acl, 100, 2));
  // The flags come before the mask here, while InsertAccessAllowedAce and InsertAccessDeniedAce
  // take the mask first. Swapping them would still compile.
  EXPECT_TRUE(dacl::AddAccessDeniedAce(acl, 0x2, 0x1, kEveryone.data()));
  auto e = entries(acl);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type, 1);
  EXPECT_EQ(e[0].flags, 0x2);
  sec::local_free(acl);
}

// A list of the given entries: (identifier, flags).
void* make_list(const std::vector<std::pair<bytes, uint8_t>>& list) {
  // Goes straight to the library functions rather than through dacl, so the input of the insert
  // tests does not depend on the code they test. The caller frees the list with sec::local_free.
  const sec::advapi32* api = sec::load_advapi32();
  void* acl = sec::local_alloc(512);
  api->InitializeAcl(acl, 512, 2);
  for (const auto& [sid, flags] : list) api->AddAccessAllowedAceEx(acl, 2, flags, 0x1, sid.data());
  return acl;
}

TEST_F(security, InsertAllowedEntryInCanonicalOrder) {
  const bytes me = uid_sid(geteuid());
  // The flag 0x10 marks an inherited entry. Explicit entries stand before inherited ones, so a new
  // allowed entry goes in right before the first inherited one, and its index equals the number of
  // explicit entries ahead of it.
  struct row {
    std::vector<std::pair<bytes, uint8_t>> old;
    size_t at;  // where the new entry lands
  } rows[] = {
      {{}, 0},
      {{{kAdmins, 0x10}, {kSystem, 0x10}}, 0},  // all inherited: first
      {{{kAdmins, 0}, {kSystem, 0}}, 2},        // none inherited: last
      {{{kAdmins, 0}, {kSystem, 0x10}, {kBackupOps, 0x10}}, 1},
  };
  for (const row& r : rows) {
    void* old = make_list(r.old);
    void* fresh = dacl::InsertAccessAllowedAce(old, 0x1F01FF, 0x1, me.data());
    ASSERT_NE(fresh, nullptr);
    auto e = entries(fresh);
    ASSERT_EQ(e.size(), r.old.size() + 1);
    EXPECT_EQ(e[r.at].sid, me);
    EXPECT_EQ(e[r.at].mask, 0x1F01FFu);
    EXPECT_EQ(e[r.at].flags, 0x1);
    // Here j runs over the old entries and stands still at the new one. With the new entry at 1 of
    // 4, i = 0, 2, 3 is compared with j = 0, 1, 2, which proves that the old order and flags are
    // kept.
    for (size_t i = 0, j = 0; i < e.size(); ++i) {
      if (i == r.at) continue;
      EXPECT_EQ(e[i].sid, r.old[j].first);
      EXPECT_EQ(e[i].flags, r.old[j].second);
      ++j;
    }
    const uint8_t* p = static_cast<const uint8_t*>(fresh);
    // The new list has room for the old bytes in use plus one entry of the largest size, 76,
    // whatever the real identifier needs. An empty old list gives 8 + 76 = 84.
    EXPECT_EQ(le16(p + 2), [&] {
      sec::acl_size_information info{};
      sec::load_advapi32()->GetAclInformation(old, &info);
      return info.bytes_in_use + 76;
    }());
    // The inserted list is a separate allocation that the caller owns; the old one is left as it
    // was and still has to be freed.
    dacl::free_acl(fresh);
    sec::local_free(old);
  }
}

// Windows checks entries in order, so a denied entry has to stand before the allowed ones to take
// effect. It goes first even when the list starts with explicit entries.
TEST_F(security, InsertDeniedEntryGoesFirst) {
  void* old = make_list({{kAdmins, 0}, {kSystem, 0x10}});
  void* fresh = dacl::InsertAccessDeniedAce(old, 0x2, 0, kEveryone.data());
  ASSERT_NE(fresh, nullptr);
  auto e = entries(fresh);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].type, 1);
  EXPECT_EQ(e[0].sid, kEveryone);
  EXPECT_EQ(e[1].sid, kAdmins);
  EXPECT_EQ(e[2].sid, kSystem);
  dacl::free_acl(fresh);
  sec::local_free(old);

  debug::set_tracing(true);
  line_capture cap;
  // A bare 8-byte header with revision 9, where the lists made here carry 2. The insert reports
  // 1336 (invalid ACL) and returns null, so there is nothing to free.
  const uint8_t garbage[8] = {9, 0, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(dacl::InsertAccessDeniedAce(garbage, 1, 0, kEveryone.data()), nullptr);
  EXPECT_TRUE(cap.contains("dacl::getlasterror:dacl::InsertAccessDeniedAce(1), LastError=1336"));
}

TEST_F(security, SecurityDescriptorHoldsTheList) {
  dacl none;
  // An object that has not been initialized has no list, and so no descriptor either.
  EXPECT_EQ(dacl::GetSecDesc(none), nullptr);
  dacl d;
  ASSERT_TRUE(dacl::InitializeAsPrivate(d));
  auto* sd = static_cast<sec::security_descriptor*>(dacl::GetSecDesc(d));
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->revision, 1);
  EXPECT_EQ(sd->control, sec::SE_DACL_PRESENT);
  // The descriptor points at the object's own list rather than at a copy, so it is good only as
  // long as the object keeps that list.
  EXPECT_EQ(sd->dacl, d.acl());
  EXPECT_EQ(dacl::GetSecDesc(d), sd);  // kept by the object
}

TEST_F(security, InitializingAgainRemakesTheDescriptor) {
  // Each form replaces the list: the descriptor made for the old list must not outlive it.
  dacl d;
  ASSERT_TRUE(dacl::InitializeAsPrivate(d));
  ASSERT_NE(dacl::GetSecDesc(d), nullptr);
  ASSERT_TRUE(dacl::InitializeAsReadOnly(d, 0));
  // The pointer has to be fetched again after every InitializeAs call, since the earlier
  // descriptor went with the earlier list.
  auto* sd = static_cast<sec::security_descriptor*>(dacl::GetSecDesc(d));
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->dacl, d.acl());
  ASSERT_TRUE(dacl::InitializeAsPublic(d));
  sd = static_cast<sec::security_descriptor*>(dacl::GetSecDesc(d));
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->dacl, d.acl());
}

TEST_F(security, LoadFailuresLeaveNoState) {
  debug::set_tracing(true);
  line_capture cap;
  sec::set_token_readable(false);
  EXPECT_FALSE(dacl::QueryDllLoaded());
  // Loading is all or nothing: only the current user's token could not be read, yet the SYSTEM
  // identifier is not offered either.
  EXPECT_EQ(dacl::local_system_sid(), nullptr);
  EXPECT_EQ(dacl::current_user_sid(), nullptr);
  dacl d;
  EXPECT_FALSE(dacl::InitializeAsPrivate(d));
  EXPECT_TRUE(cap.contains("dacl::CreateCurrentUserSid GetTokenInformation(2), LastError=5"));
  EXPECT_TRUE(cap.contains("dacl::QueryDllLoaded FAILED, Windows ACL information not available"));
  sec::set_token_readable(true);
  EXPECT_TRUE(dacl::QueryDllLoaded());  // tried again afresh

  // The load just succeeded, so it is dropped here for the missing library to be noticed.
  dacl::static_cleanup();
  sec::set_library_available(false);
  cap.clear();
  EXPECT_FALSE(dacl::QueryDllLoaded());
  EXPECT_TRUE(cap.contains("dacl::QueryDllLoaded could not locate 'advapi32' DLL"));
}

TEST_F(security, AccountNamesThroughTheCache) {
  uint32_t use = 0;
  EXPECT_STREQ(getSIDname(nullptr, use, false).c_str(), "null-sid");
  EXPECT_EQ(use, 6u);
  // The null identifier is answered without adding a cache entry.
  EXPECT_EQ(sid_name_cache::instance().size(), 0u);

  struct row {
    bytes sid;
    const char* name;
    const char* short_name;
    uint32_t use;
  } rows[] = {
      {kSystem, "NT AUTHORITY\\SYSTEM", "SYSTEM", 5},
      {kAdmins, "BUILTIN\\Administrators", "Administrators", 4},
      {kBackupOps, "BUILTIN\\Backup Operators", "Backup Operators", 4},
      {kEveryone, "Everyone", "Everyone", 5},
      {{1, 4, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, "unknown-sid", "unknown-sid", 6},
  };
  for (const row& r : rows) {
    EXPECT_STREQ(getSIDname(r.sid.data(), use, false).c_str(), r.name);
    EXPECT_EQ(use, r.use);
    // The short form leaves out the domain and its backslash; a name without a domain, such as
    // Everyone, stays whole.
    EXPECT_STREQ(getSIDname(r.sid.data(), use, true).c_str(), r.short_name);
  }
  // Ten calls left five entries, so the full and the short form share one entry, and the answer
  // for an unknown identifier is cached too.
  EXPECT_EQ(sid_name_cache::instance().size(), 5u);

  passwd* me = getpwuid(geteuid());
  // The user running the test needs a passwd entry, as the expected name is read from there.
  ASSERT_NE(me, nullptr);
  bytes mine = uid_sid(geteuid());
  EXPECT_STREQ(getSIDname(mine.data(), use, false).c_str(), me->pw_name);
  EXPECT_EQ(use, 1u);
  EXPECT_STREQ(current_user_name().c_str(), me->pw_name);

  // An entry without a name is no answer: it is looked up again and replaced.
  sid_name_cache::instance().store(qkaSID(kSystem.data()), ID_NAME_USE_PAIR{});
  EXPECT_STREQ(getSIDname(kSystem.data(), use, false).c_str(), "NT AUTHORITY\\SYSTEM");
  ID_NAME_USE_PAIR cached;
  ASSERT_TRUE(sid_name_cache::instance().lookup(qkaSID(kSystem.data()), cached));
  EXPECT_STREQ(cached.name.c_str(), "NT AUTHORITY\\SYSTEM");
  sidname_cleanup();
  EXPECT_EQ(sid_name_cache::instance().size(), 0u);
}

TEST_F(security, CacheIsATableOfIdentifierKeys) {
  sid_name_cache::table& t = sid_name_cache::instance().entries();
  EXPECT_EQ(t.bucket_count(), 32u);
  EXPECT_TRUE(t.is_locked());
  EXPECT_EQ(t.bucket_of(qkaSID(kSystem.data())), 27u);
  EXPECT_EQ(t.bucket_of(qkaSID(kAdmins.data())), 20u);
  EXPECT_EQ(t.bucket_of(qkaSID()), 0u);

  sid_name_cache::instance().store(qkaSID(kSystem.data()), ID_NAME_USE_PAIR{5, ustring("NT AUTHORITY\\SYSTEM")});
  sid_name_cache::instance().store(qkaSID(kAdmins.data()), ID_NAME_USE_PAIR{4, ustring("BUILTIN\\Administrators")});
  // A longer identifier that starts with the bytes of S-1-5-18 is another key.
  bytes longer = kSystem;
  longer[1] = 2;
  longer.insert(longer.end(), {7, 0, 0, 0});
  ID_NAME_USE_PAIR found;
  EXPECT_FALSE(sid_name_cache::instance().lookup(qkaSID(longer.data()), found));
  // Storing under a key that is already there replaces the value, so the count stays at 2 and the
  // later pop returns the name SYSTEM.
  sid_name_cache::instance().store(qkaSID(kSystem.data()), ID_NAME_USE_PAIR{5, ustring("SYSTEM")});
  EXPECT_EQ(sid_name_cache::instance().size(), 2u);

  // Draining walks the buckets upwards from 0, so the entries come out in bucket order.
  qkaSID key;
  ID_NAME_USE_PAIR value;
  ASSERT_TRUE(t.pop(key, value));
  EXPECT_EQ(t.cursor(), 20);
  EXPECT_STREQ(key.image().c_str(), "S-1-5-32-544");
  EXPECT_STREQ(value.name.c_str(), "BUILTIN\\Administrators");
  ASSERT_TRUE(t.pop(key, value));
  EXPECT_EQ(t.cursor(), 27);
  EXPECT_STREQ(key.image().c_str(), "S-1-5-18");
  EXPECT_STREQ(value.name.c_str(), "SYSTEM");
  EXPECT_EQ(value.use, 5u);
  EXPECT_FALSE(t.pop(key, value));
}

TEST_F(security, CacheIsRemadeAfterItsTearDown) {
  sid_name_cache::instance().store(qkaSID(kSystem.data()), ID_NAME_USE_PAIR{5, ustring("SYSTEM")});
  sid_name_cache::destroy();
  // This must be asked before instance() is called, because instance() makes the cache again.
  EXPECT_FALSE(sid_name_cache::made());
  // Code that runs without the start-up list still finds a cache, empty.
  EXPECT_EQ(sid_name_cache::instance().size(), 0u);
  EXPECT_TRUE(sid_name_cache::made());
}

TEST(perm_triple, OtherOnlyFillsGroupAndOwner) {
  perm_triple t(ustring("alice"), ustring("staff"), false);
  // Makes a matcher that picks the class whose account has the given name; apply_allowed returns
  // false when no class matches.
  auto is = [](const char* who) { return [who](const perm_class& c) { return strcmp(c.account.c_str(), who) == 0; }; };
  // 0x21 is read data (0x1) plus execute (0x20), so the class of the others gets 5. complete()
  // then gives the group and the owner the same, hence 0555.
  EXPECT_TRUE(t.apply_allowed(0x21, is("Everyone")));
  t.complete();
  EXPECT_EQ(t.unix_mode(), 0555);
  EXPECT_FALSE(t.apply_allowed(0x1, is("nobody")));
}

TEST(perm_triple, EntriesPerClassAndFolders) {
  perm_triple file(ustring("alice"), ustring("staff"), false);
  auto is = [](const char* who) { return [who](const perm_class& c) { return strcmp(c.account.c_str(), who) == 0; }; };
  // The owner gets read, write and execute from 0x23, which is 7, and the denied 0x2 takes write
  // away and leaves 5. The group gets 4 from 0x1 and the others get nothing, hence 0540.
  file.apply_allowed(0x23, is("alice"));
  file.apply_allowed(0x1, is("staff"));
  file.apply_denied(0x2, is("alice"));
  file.complete();
  EXPECT_EQ(file.unix_mode(), 0540);

  perm_triple folder(ustring("alice"), ustring("staff"), true);
  folder.apply_allowed(0x3, is("alice"));  // the write-data bit gives a folder no write bit
  folder.complete();
  EXPECT_EQ(folder.owner.bits, 4);
  EXPECT_EQ(folder.unix_mode(), 0400);
}

}  // namespace
