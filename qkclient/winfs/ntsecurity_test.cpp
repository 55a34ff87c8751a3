// ntsecurity's accounts, dumps and the mapping of a descriptor to ids and a mode, against the fake
// security provider: accounts alice (S-1-22-1-1000), bob (S-1-22-1-2000), the groups staff
// (S-1-22-2-100) and wheel (S-1-22-2-10), Everyone and BUILTIN\Administrators.
#include "winfs/ntsecurity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/debug.h"
#include "capture.h"
#include "path/path_test_support.h"
#include "winfs/winfs_test_support.h"

namespace ntsecurity_tests {

namespace sd = security_descriptor;

const qkaSID kAlice = sd::unix_user_sid(1000);
const qkaSID kBob = sd::unix_user_sid(2000);
const qkaSID kStaff = sd::unix_group_sid(100);
const qkaSID kWheel = sd::unix_group_sid(10);
const qkaSID kAliceGroup = sd::unix_group_sid(1000);  // alice's own group
const qkaSID kNobody = sd::unix_user_sid(4242);       // no account answers for it

// The name cache, the look-up statistics and the deny count belong to the process and not to an
// ntsecurity object, so they are reset before each test. Otherwise the call counts and log lines
// checked here would depend on which tests ran earlier. Cleanup empties the cache and also writes
// the statistics line.
class ntsecurity_accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ntsecurity::cleanup();
    ntsecurity::reset_lookup_statistics();
    ntsecurity::reset_unapplied_deny_count();
    // The last number is the kind of account, numbered as in sid_use_name: 1 user, 2 group, 4
    // alias, 5 well-known group. Of the accounts added here, only alice and Administrators have a
    // domain, which the checks of short and full names turn on.
    fakes.security.add_account(kAlice, {ustring("alice"), ustring("HOST"), 1});
    fakes.security.add_account(kBob, {ustring("bob"), ustring(), 1});
    fakes.security.add_account(kStaff, {ustring("staff"), ustring(), 2});
    fakes.security.add_account(kAliceGroup, {ustring("alice"), ustring(), 2});
    fakes.security.add_account(kWheel, {ustring("wheel"), ustring(), 2});
    fakes.security.add_account(sd::everyone_sid(), {ustring("Everyone"), ustring(), 5});
    fakes.security.add_account(sd::administrators_sid(), {ustring("Administrators"), ustring("BUILTIN"), 4});
    debug::set_tracing(true);
  }
  // The deny count is the process's: a test that fills it would leave the next unlogged.
  void TearDown() override {
    debug::set_tracing(false);
    ntsecurity::cleanup();
    ntsecurity::reset_unapplied_deny_count();
  }
  winfs_fakes fakes;
  line_capture lines;
};

TEST_F(ntsecurity_accounts, names_come_from_the_cache_once_looked_up) {
  uint32_t use = 0;
  // A null SID is answered without asking the provider. Kind 6, a deleted account in the table of
  // kinds, is also what an unresolved SID reports further down.
  EXPECT_EQ(ntsecurity::getSIDname(nullptr, use, true).to_std(), "null-sid");
  EXPECT_EQ(use, 6u);
  EXPECT_EQ(fakes.security.calls("LookupAccountSid"), 0);

  EXPECT_EQ(ntsecurity::getSIDname(kAlice.bytes(), use, true).to_std(), "HOST\\alice");
  EXPECT_EQ(use, 1u);
  // The flag chooses between the name with its domain and the bare name. One cached entry serves
  // both: after two calls for alice, one for bob and one for Administrators, the provider has been
  // asked 3 times.
  EXPECT_EQ(ntsecurity::getSIDname(kAlice.bytes(), use, false).to_std(), "alice");
  EXPECT_EQ(ntsecurity::getSIDname(kBob.bytes(), use, false).to_std(), "bob");  // no domain: the whole name
  EXPECT_EQ(ntsecurity::getSIDname(sd::administrators_sid().bytes(), use, false).to_std(), "Administrators");
  EXPECT_EQ(fakes.security.calls("LookupAccountSid"), 3);

  // An account nobody knows is reported once and remembered as unknown.
  EXPECT_EQ(ntsecurity::getSIDname(kNobody.bytes(), use, true).to_std(), "unknown-sid");
  EXPECT_EQ(use, 6u);
  EXPECT_EQ(ntsecurity::getSIDname(kNobody.bytes(), use, true).to_std(), "unknown-sid");
  EXPECT_EQ(fakes.security.calls("LookupAccountSid"), 4);
  EXPECT_TRUE(lines.contains("ntsecurity error:getSIDname:LookupAccountSidW \"\", LastError=1332"));

  // A domain with an empty name after it keeps the whole name.
  const qkaSID odd = sd::unix_user_sid(77);
  fakes.security.add_account(odd, {ustring(), ustring("DOM"), 1});
  EXPECT_EQ(ntsecurity::getSIDname(odd.bytes(), use, false).to_std(), "DOM\\");
}

TEST_F(ntsecurity_accounts, cleanup_warns_of_the_domain_controller_at_100_failures_or_two_minutes) {
  struct row {
    const char* what;
    int bad;
    double seconds_each;
    bool warned;
  } rows[] = {
      {"99 fast failures", 99, 0.01, false},
      {"100 fast failures", 100, 0.01, true},
      {"one look-up of two minutes", 0, 120.0, true},
  };
  // Each limit is reached alone. 100 failures at 0.01 seconds take about one second, far below two
  // minutes, so the count triggers the warning. One successful look-up of 120 seconds triggers it
  // by time, with no failure at all.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The second row uses SIDs the first already looked up. Were the cache not emptied here, 99 of
    // them would be answered from it and only one failure counted.
    ntsecurity::cleanup();
    ntsecurity::reset_lookup_statistics();
    lines.clear();
    fakes.security.lookup_seconds = r.seconds_each;
    uint32_t use = 0;
    for (int i = 0; i < r.bad; ++i) ntsecurity::getSIDname(sd::unix_user_sid(50000 + i).bytes(), use, true);
    if (r.bad == 0) ntsecurity::getSIDname(kAlice.bytes(), use, true);
    ntsecurity::cleanup();
    EXPECT_TRUE(lines.contains("Windows Security ID lookups: Good: "));
    EXPECT_EQ(lines.contains("Warning: <5887>Possible Windows Domain Controller issue: Windows Security ID lookups"),
              r.warned);
  }
  // The exact statistics line.
  ntsecurity::cleanup();
  ntsecurity::reset_lookup_statistics();
  lines.clear();
  // Half a second each: two found accounts give 1.00 seconds and one unknown gives 0.50, both
  // 500.0ms on average. The line appears when cleanup runs.
  fakes.security.lookup_seconds = 0.5;
  uint32_t use = 0;
  ntsecurity::getSIDname(kAlice.bytes(), use, true);
  ntsecurity::getSIDname(kBob.bytes(), use, true);
  ntsecurity::getSIDname(kNobody.bytes(), use, true);
  ntsecurity::cleanup();
  EXPECT_TRUE(
      lines.contains("Windows Security ID lookups: Good: 2 in 1.00 secs = 500.0ms avg, Bad: 1 in 0.50 = 500.0ms avg"));
}

TEST_F(ntsecurity_accounts, translate_name_outcomes) {
  fakes.security.add_domain(ustring("CORP"), {ustring("corp.example.com")});
  fakes.security.add_domain(ustring("BAD"), {ustring(), 1212});
  fakes.security.add_domain(ustring("DOWN"), {ustring(), 1722});
  ustring out;
  // A name needs exactly one backslash. None and two are both refused before the domain is looked
  // up, hence the zero calls.
  EXPECT_FALSE(ntsecurity::translateName(ustring("alice"), out));
  EXPECT_TRUE(lines.contains("Warning: Unexpected user name format alice"));
  EXPECT_FALSE(ntsecurity::translateName(ustring("A\\B\\c"), out));
  EXPECT_EQ(fakes.security.calls("GetDnsDomainName"), 0);

  EXPECT_TRUE(ntsecurity::translateName(ustring("CORP\\alice"), out));
  EXPECT_EQ(out.to_std(), "corp.example.com\\alice");
  EXPECT_TRUE(ntsecurity::translateName(ustring("CORP\\bob"), out));
  EXPECT_EQ(out.to_std(), "corp.example.com\\bob");
  EXPECT_EQ(fakes.security.calls("GetDnsDomainName"), 1);

  // No such domain (1355): true with an empty name.
  EXPECT_TRUE(ntsecurity::translateName(ustring("LOCAL\\alice"), out));
  EXPECT_TRUE(out.isempty());
  EXPECT_TRUE(
      lines.contains("ntsecurity::translateName ignoring domain name lookup failure for domain LOCAL; error 1355"));

  // An invalid domain name (1212) fails, and fails again without asking.
  EXPECT_FALSE(ntsecurity::translateName(ustring("BAD\\alice"), out));
  EXPECT_FALSE(ntsecurity::translateName(ustring("BAD\\bob"), out));
  EXPECT_TRUE(out.isempty());
  // One call each for CORP, LOCAL and BAD. The second BAD name adds none, because the failure with
  // 1212 is remembered, just as the second CORP name reused the DNS name found for the first.
  EXPECT_EQ(fakes.security.calls("GetDnsDomainName"), 3);

  EXPECT_FALSE(ntsecurity::translateName(ustring("DOWN\\alice"), out));
  EXPECT_TRUE(lines.contains("Warning: <18052>Could not get DNS domain name for domain DOWN; error 1722"));
}

TEST_F(ntsecurity_accounts, administrator_tests) {
  fakes.security.admin_member = true;
  EXPECT_TRUE(ntsecurity::QueryIsAdmin());
  fakes.security.membership_error = 5;
  EXPECT_FALSE(ntsecurity::QueryIsAdmin());  // a check that cannot be made says no
  EXPECT_TRUE(lines.contains("ntsecurity::QueryIsAdmin() failed with error 0x5"));

  bool is_admin = false;
  fakes.security.set_groups(kAlice, {sd::everyone_sid(), kStaff, sd::administrators_sid()});
  fakes.security.set_groups(kBob, {sd::everyone_sid(), kWheel});
  // Two answers come back: the return value says whether the check could be made, is_admin what it
  // found. bob is no administrator, yet the call returns true; kNobody has no groups set, and the
  // call returns false.
  EXPECT_TRUE(ntsecurity::isUserAdmin(kAlice, is_admin));
  EXPECT_TRUE(is_admin);
  EXPECT_TRUE(ntsecurity::isUserAdmin(kBob, is_admin));
  EXPECT_FALSE(is_admin);
  EXPECT_FALSE(ntsecurity::isUserAdmin(kNobody, is_admin));
  EXPECT_TRUE(lines.contains("Warning: AuthzInitializeContextFromSid failed: 1332"));

  is_admin = false;
  // The overload for names works from local groups and matches the group name without regard to
  // case. carol has no groups registered, so that check fails instead of answering no.
  fakes.security.set_local_groups(ustring("alice"), stringlist_of({"users", "ADMINISTRATORS"}));
  fakes.security.set_local_groups(ustring("bob"), stringlist_of({"users"}));
  EXPECT_TRUE(ntsecurity::isUserAdmin(ustring("alice"), is_admin));
  EXPECT_TRUE(is_admin);
  EXPECT_TRUE(lines.contains("ntsecurity::isUserAdmin user alice belongs to admin group ADMINISTRATORS"));
  is_admin = false;
  EXPECT_TRUE(ntsecurity::isUserAdmin(ustring("bob"), is_admin));
  EXPECT_FALSE(is_admin);
  EXPECT_FALSE(ntsecurity::isUserAdmin(ustring("carol"), is_admin));

  // The process's own account.
  const qkaSID me = sd::unix_user_sid(geteuid());
  // An undetermined result is answered as no, and it is not kept: after the groups are set, the
  // same call answers yes.
  EXPECT_FALSE(ntsecurity::current_user_is_admin());
  EXPECT_TRUE(lines.contains("Error: Could not determine user privileges"));
  fakes.security.set_groups(me, {sd::administrators_sid()});
  EXPECT_TRUE(ntsecurity::current_user_is_admin());
  EXPECT_FALSE(ntsecurity::running_as_local_system());
}

TEST_F(ntsecurity_accounts, the_hosts_dns_name) {
  EXPECT_EQ(getcanonicaldnsname().to_std(), "host.example.test");
  fakes.security.computer_error = 1722;
  EXPECT_TRUE(getcanonicaldnsname().isempty());
  EXPECT_TRUE(lines.contains("WARN: ntsecurity error:getcanonicaldnsname \"\", LastError=1722"));
}

TEST(ntsecurity_names, tables_of_kinds_masks_control_and_information_words) {
  const char* const kinds[] = {"Xunknown",       "User",           "Group",   "Domain",  "Alias",
                               "WellKnownGroup", "DeletedAccount", "Invalid", "Unknown", "Xunknown"};
  for (int use = 0; use <= 9; ++use) EXPECT_STREQ(sid_use_name(use), kinds[use]) << use;
  // Words are compared exactly, commas included. In 0x120089 the low 16 bits give
  // UnkSpecificRights, 0x20000 StandardRead and 0x100000 StandardSync. In 0x1F01FF the five
  // standard bits are all set, so one word stands for them. StandardRightsAll and
  // AccessSystemSecurity bring no comma of their own.
  struct row {
    uint32_t word;
    const char* masks;
  } masks[] = {
      {0x1F01FF, "UnkSpecificRights,StandardRightsAll"},
      {0x120089, "UnkSpecificRights,StandardRead,StandardSync,"},
      {0, ""},
      {0xF1000000, "AccessSystemSecurityGenericAll,GenericRead,GenericWrite,GenericExe,"},
  };
  for (const row& r : masks) EXPECT_EQ(ntsecurity::access_mask_names(r.word).to_std(), r.masks);
  EXPECT_EQ(ntsecurity::control_bit_names(0x8004).to_std(), "SE_DACL_PRESENT,SE_SELF_RELATIVE,");
  // 0x1041 is 0x1000, 0x40 and 0x1. No name answers for 0x40, so the catch-all text reports it,
  // last and without a comma.
  EXPECT_EQ(ntsecurity::control_bit_names(0x1041).to_std(), "SE_OWNER_DEFAULTED,SE_DACL_PROTECTED,Somthing Else??");
  EXPECT_EQ(ntsecurity::security_information_names(0x80000007).to_std(),
            "OWNER_SECURITY_INFORMATION,GROUP_SECURITY_INFORMATION,DACL_SECURITY_INFORMATION,"
            "PROTECTED_DACL_SECURITY_INFORMATION,");
  EXPECT_EQ(ntsecurity::security_information_names(0x100).to_std(), "Somthing Else??");
  char rwx[3];
  unix_mode_rwx(5, rwx);
  EXPECT_EQ(std::string(rwx, 3), "r-x");
  // 0x22 is 0x20, execute, plus 0x2, write. Together with 0x1 for read, these bits decide the
  // modes tested below.
  access_mask_rwx(0x22, rwx);
  EXPECT_EQ(std::string(rwx, 3), "-wx");
}

TEST_F(ntsecurity_accounts, dumps_print_the_descriptor_entry_by_entry) {
  // The sizes follow from the layout: an Everyone entry takes 20 bytes and one with a unix SID 24,
  // so the ACL is 8 + 20 + 24 + 24 = 76. With a 20-byte header and two 16-byte SIDs the descriptor
  // comes to 128.
  const std::vector<uint8_t> bytes = sd::build(0, kAlice, kStaff, true,
                                               sd::build_acl({{sd::ACCESS_ALLOWED, 0x13, 0x120089, sd::everyone_sid()},
                                                              {sd::ACCESS_DENIED, 0, 0x2, kNobody},
                                                              {9, 0, 0x1F01FF, kBob}}));
  const upath path("T:\\x");
  ntsecurity::dumpsecdesc(path, bytes.data(), static_cast<uint32_t>(bytes.size()));
  // Flags 0x13 are 0x10 inherited, 0x2 subfolders and 0x1 subfiles. The denied SID has no account
  // and prints as its numbers. Type 9 is not understood, so its name stays blank and its perm
  // reads 0, although the entry was built with 0x1F01FF.
  for (const char* line : {
           "---- Security Descriptor for T:\\x. Size:128",
           "Control Bits: SE_DACL_PRESENT,SE_SELF_RELATIVE,",
           "Owner: alice",
           "Group: staff",
           "dumpACL: DACL T:\\x: 3 entries, bytesUsed: 76, bytesFree: 0",
           "   ACE #0: ALLOW Everyone flags=0x13(APPLY,Inherited,Subfolders,Subfiles), "
           "perm=0x120089(UnkSpecificRights,StandardRead,StandardSync,)",
           "   ACE #1: DENY S-1-22-1-4242 flags=0(APPLY,Explicit,ThisFolderOnly), perm=0x2(UnkSpecificRights,)",
           "   ACE #2: UNKNOWN(9)  flags=0(APPLY,Explicit,ThisFolderOnly), perm=0()",
           "NO SACL",
       })
    EXPECT_TRUE(lines.contains(line)) << line;

  lines.clear();
  ntsecurity::dumpsecdesc(path, nullptr, 0);
  EXPECT_TRUE(
      lines.contains("---- Security Descriptor for T:\\x is NULL (which also indicates 'Use Process Default')"));
  // DACL present but null: no DACL line at all.
  lines.clear();
  const std::vector<uint8_t> null_dacl = sd::build(0, qkaSID(), qkaSID(), true, {});
  ntsecurity::dumpsecdesc(path, null_dacl.data(), static_cast<uint32_t>(null_dacl.size()));
  EXPECT_TRUE(lines.contains("Control Bits: SE_DACL_PRESENT,SE_SELF_RELATIVE,"));
  EXPECT_FALSE(lines.contains("dumpACL:"));
  EXPECT_FALSE(lines.contains("NO DACL"));
  // Called directly with an empty view, dumpACL logs the NULL ACL and returns false, whereas
  // dumpsecdesc above passed over a null DACL in silence.
  EXPECT_FALSE(ntsecurity::dumpACL(ustring("X"), path, sd::acl_view()));
  EXPECT_TRUE(lines.contains("dumpACL: X T:\\x: NULL ACL"));
}

// ---- The mapping of a descriptor to ids and a mode.

std::vector<uint8_t> with_dacl(const std::vector<sd::entry>& entries) {
  return sd::build(0, kAlice, kStaff, true, sd::build_acl(entries));
}

// read_only is set before the read because it shapes the mode that read_ownership computes. A new
// object for each call keeps one row's state out of the next.
int32_t mode_of(const std::vector<uint8_t>& bytes, bool read_only = false) {
  ntsecurity object;
  object.read_only = read_only;
  EXPECT_TRUE(object.read_ownership(bytes.data(), bytes.size()));
  return object.mode;
}

TEST_F(ntsecurity_accounts, the_dacl_maps_to_owner_group_and_other_bits) {
  // kFull holds 0x1, 0x2 and 0x20 and makes a 7; kRead holds just 0x1 of these and makes a 4.
  const uint32_t kFull = 0x1F01FF, kRead = 0x120089;
  // Everyone's entry gives owner, group and other the same bits, and an owner entry adds to the
  // owner's: read for Everyone and full for alice make 0744, and read-only takes the write bit
  // off, 0544. A null DACL grants read and write to all, 0666, while a descriptor without a DACL
  // gives 0.
  struct row {
    const char* what;
    std::vector<uint8_t> descriptor;
    bool read_only;
    int32_t mode;
  } rows[] = {
      {"null DACL", sd::build(0, kAlice, kStaff, true, {}), false, 0666},
      {"no DACL", sd::build(0, kAlice, kStaff, false, {}), false, 0},
      {"Everyone read, owner full", with_dacl({{0, 0, kRead, sd::everyone_sid()}, {0, 0, kFull, kAlice}}), false, 0744},
      {"the same, read-only", with_dacl({{0, 0, kRead, sd::everyone_sid()}, {0, 0, kFull, kAlice}}), true, 0544},
      {"an unrelated user denied read", with_dacl({{0, 0, kFull, sd::everyone_sid()}, {1, 0, 0x1, kBob}}), false, 0733},
      {"an unrelated group denied read", with_dacl({{0, 0, kFull, sd::everyone_sid()}, {1, 0, 0x1, kWheel}}), false,
       0333},
      {"Everyone denied write after the rows are complete",
       with_dacl({{0, 0, kFull, sd::everyone_sid()}, {1, 0, 0x2, sd::everyone_sid()}}), false, 0775},
      {"an inherit-only entry counts for nothing", with_dacl({{0, 0x8, kFull, sd::everyone_sid()}}), false, 0},
      {"generic rights count for nothing", with_dacl({{0, 0, 0xF0000000, sd::everyone_sid()}}), false, 0},
      {"the group's own entry", with_dacl({{0, 0, kRead, kStaff}, {0, 0, 0x20, kAlice}}), false, 0140},
      {"an owner and a group of one name",
       sd::build(0, kAlice, kAliceGroup, true,
                 sd::build_acl({{0, 0, kFull, kAlice}, {0, 0, kRead, kAliceGroup}, {0, 0, 0, sd::everyone_sid()}})),
       false, 0740},
  };
  // Denies against SIDs other than owner and group still narrow the mode. After a full allow for
  // Everyone, denying bob read leaves 0733 and denying wheel read leaves 0333, while denying
  // Everyone write leaves 0775, which touches the other bits alone.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(mode_of(r.descriptor, r.read_only), r.mode);
  }
  EXPECT_TRUE(lines.contains("ACLDENY: Couldn't apply Deny  bob(User) perm r-- "));
}

TEST_F(ntsecurity_accounts, ids_come_from_the_installed_account_tables) {
  // The defaults 9 and 8 differ from the expected ids and from 0, so each check below shows where
  // its id came from. Names arrive without their domain: alice is matched though the account is
  // HOST\alice.
  static const ntsecurity::account_ids ids = {
      [](const ustring& name) { return name.equals(ustring("alice")) ? 501 : 9; },
      [](const ustring& name) { return name.equals(ustring("staff")) ? 20 : 8; }};
  ntsecurity object;
  const std::vector<uint8_t> bytes = with_dacl({});
  ASSERT_TRUE(object.read_ownership(bytes.data(), bytes.size()));
  EXPECT_EQ(object.uid, 0);  // no tables: every id is 0
  ntsecurity::install_account_ids(&ids);
  ASSERT_TRUE(object.read_ownership(bytes.data(), bytes.size()));
  EXPECT_EQ(object.uid, 501);
  EXPECT_EQ(object.gid, 20);
  // A group as owner is no user: its id stays 0.
  const std::vector<uint8_t> group_owned = sd::build(0, kWheel, kAlice, true, sd::build_acl({}));
  // The object still holds 501 and 20 here, so the zeros show that both ids are set anew. wheel is
  // no user and alice is no group, and neither gets the table's default, 9 or 8.
  ASSERT_TRUE(object.read_ownership(group_owned.data(), group_owned.size()));
  EXPECT_EQ(object.uid, 0);
  EXPECT_EQ(object.gid, 0);
  // The installed pointer would outlive this test, so it is taken back.
  ntsecurity::install_account_ids(nullptr);
  EXPECT_FALSE(object.read_ownership(nullptr, 0));
}

TEST_F(ntsecurity_accounts, the_101st_unapplied_deny_is_counted_but_not_logged) {
  ntsecurity object;
  object.path = upath("T:\\fill");
  // bob is neither owner nor group, so each protection call on this descriptor adds one to the
  // count. The loop below depends on that to end.
  const std::vector<uint8_t> deny = with_dacl({{1, 0, 0x1, kBob}});
  sd::view v;
  ASSERT_TRUE(sd::parse(deny.data(), deny.size(), v));
  while (ntsecurity::unapplied_deny_count() < 100) object.protection(v, acl_entry(), acl_entry());
  lines.clear();
  // A path not used while filling, so a line naming it could come only from deny 101.
  object.path = upath("T:\\deny101");
  object.protection(v, acl_entry(), acl_entry());
  EXPECT_EQ(ntsecurity::unapplied_deny_count(), 101);
  EXPECT_FALSE(lines.contains("deny101"));
}

TEST_F(ntsecurity_accounts, init_reads_the_descriptor_or_warns) {
  fakes.security.set_descriptor(ustring("T:\\mapped"),
                                with_dacl({{0, 0, 0x120089, sd::everyone_sid()}, {0, 0, 0x1F01FF, kAlice}}));
  ntsecurity object;
  EXPECT_TRUE(object.init(upath("T:\\mapped"), false));
  EXPECT_TRUE(object.valid);
  EXPECT_EQ(object.mode, 0744);
  // 20 for the header, 32 for two SIDs and 52 for the ACL, which is 8 + 20 for Everyone + 24 for
  // alice.
  EXPECT_EQ(object.descriptor.size(), 104);

  fakes.security.set_descriptor(ustring("T:\\locked"), {}, 5);
  ntsecurity locked;
  EXPECT_FALSE(locked.init(upath("T:\\locked"), false));
  EXPECT_FALSE(locked.valid);
  // One call was for the mapped file and two for the locked one, whose second try is refused as
  // well.
  EXPECT_EQ(fakes.security.calls("GetFileSecurity"), 3);  // once more under the backup privilege
  EXPECT_TRUE(lines.contains("Warning: <7312>Cannot get Security Descriptor for file \"T:\\locked\".  Error=5 ("));
}

}  // namespace ntsecurity_tests
