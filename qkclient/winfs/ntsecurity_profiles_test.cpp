// Local user profiles from the registry's profile list (fake accounts and domains) and, where the
// registry keeps none, from this machine's user database; string SIDs.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "standins/win/registry.h"
#include "winfs/ntsecurity.h"
#include "winfs/winfs_test_support.h"

namespace ntsecurity_profiles_tests {

constexpr const char* kList = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// A text that does not parse marks the test as failed but lets it run on, with the SID left as it
// was constructed.
qkaSID sid_of(const char* text) {
  qkaSID sid;
  EXPECT_TRUE(ntsecurity::ConvertStringSidToSid(text, sid)) << text;
  return sid;
}

// The string is given its full size first because getdata writes straight into its storage.
std::string text_of(const fileref& f) {
  std::string out(static_cast<size_t>(f.size()), '\0');
  f.getdata(0, f.size(), out.data());
  return out;
}

class local_profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ntsecurity::cleanup();
    const struct {
      const char* sid;
      const char* name;
      const char* domain;
      uint32_t use;
      const char* folder;
    } rows[] = {
        {"S-1-5-18", "SYSTEM", "NT AUTHORITY", 5, "%systemroot%\\system32\\config\\systemprofile"},
        {"S-1-5-21-7-8-9-1001", "alice", "CORP", 1, "C:\\Users\\alice"},
        {"S-1-5-21-7-8-9-1002", "bob", "LOCAL", 1, "C:\\Users\\bob"},
        {"S-1-5-21-7-8-9-1003", "carol", "DOWN", 1, "C:\\Users\\carol"},
    };
    for (const auto& r : rows) {
      fakes.security.add_account(sid_of(r.sid), {ustring(r.name), ustring(r.domain), r.use});
      win_registry::set_string(std::string(kList) + "\\" + r.sid, "ProfileImagePath", r.folder);
    }
    // A key name that is no SID exercises the conversion failure. It has no account and no folder.
    win_registry::create_key(std::string(kList) + "\\not-a-sid");
    fakes.security.add_domain("CORP", {ustring("corp.example.com")});
    // The error code makes name translation fail for this domain, unlike LOCAL, which is not
    // registered at all.
    fakes.security.add_domain("DOWN", {ustring(), 1722});
    // Only alice is in the administrators group, which is why one is-admin="true" is expected. No
    // groups are set for carol, since she is skipped before the privilege check.
    fakes.security.set_groups(sid_of("S-1-5-21-7-8-9-1001"), {security_descriptor::administrators_sid()});
    fakes.security.set_groups(sid_of("S-1-5-21-7-8-9-1002"), {security_descriptor::everyone_sid()});
  }
  void TearDown() override {
    win_registry::delete_key(kList);
    ntsecurity::cleanup();
  }
  winfs_fakes fakes;
  line_capture lines;
};

TEST_F(local_profiles, the_user_list_document) {
  const std::string doc = text_of(ntsecurity::get_local_profiles());
  // Users only; bob's domain has no DNS name (1355): listed with an empty fqname; carol's domain
  // controller cannot be reached: skipped.
  EXPECT_NE(doc.find("<UserList>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("winsid=\"S-1-5-21-7-8-9-1001\""), std::string::npos);
  EXPECT_NE(doc.find("name=\"CORP\\alice\""), std::string::npos);
  EXPECT_NE(doc.find("fqname=\"corp.example.com\\alice\""), std::string::npos);
  EXPECT_NE(doc.find("fqname=\"\""), std::string::npos);
  EXPECT_NE(doc.find("name=\"LOCAL\\bob\""), std::string::npos);
  EXPECT_EQ(doc.find("carol"), std::string::npos);
  EXPECT_EQ(doc.find("SYSTEM"), std::string::npos);
  size_t entries = 0, admins = 0;
  for (size_t at = doc.find("<userentry"); at != std::string::npos; at = doc.find("<userentry", at + 1)) ++entries;
  for (size_t at = doc.find("is-admin=\"true\""); at != std::string::npos; at = doc.find("is-admin=\"true\"", at + 1))
    ++admins;
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(admins, 1u);
  // Five is the four accounts plus the invalid key, counted before any filtering.
  EXPECT_TRUE(lines.contains("Info: <11035>Reading 5 user profiles"));
  EXPECT_TRUE(lines.contains("ntsecurity::get_local_profiles could not translate DOWN\\carol; skipping"));
  EXPECT_TRUE(lines.contains("ntsecurity error:ntsecurity::getlocalprofiles Failed converting Sid"));
  EXPECT_TRUE(lines.contains("Info: <11036>Done reading user profiles"));

  // The folders, unexpanded; users only, or every account.
  EXPECT_EQ(ntsecurity::profile_image_paths(true).join('|').to_std(),
            "C:\\Users\\alice|C:\\Users\\bob|C:\\Users\\carol");
  // Four, because SYSTEM now counts and only the invalid key drops out. Carol is included, as no
  // name translation takes place.
  EXPECT_EQ(ntsecurity::profile_image_paths(false).size(), 4);
  EXPECT_TRUE(ntsecurity::profile_image_paths(false).contains("%systemroot%\\system32\\config\\systemprofile"));
}

TEST_F(local_profiles, without_a_registry_list_the_user_database_answers) {
  win_registry::delete_key(kList);
  const std::string doc = text_of(ntsecurity::get_local_profiles());
  EXPECT_NE(doc.find("UserList"), std::string::npos);
  EXPECT_FALSE(lines.contains("<11039>"));  // no registry error: the user database stands in
  // The attribute prefix is 8 characters long, so the comparison starts at the SID itself and
  // covers the 9 characters of "S-1-22-1-". On a machine without login accounts the loop does not
  // run and the test still passes.
  for (size_t at = doc.find("winsid=\""); at != std::string::npos; at = doc.find("winsid=\"", at + 1))
    EXPECT_EQ(doc.compare(at + 8, 9, "S-1-22-1-"), 0);
}

TEST(string_sids, parsed_within_their_limits) {
  qkaSID sid;
  ASSERT_TRUE(ntsecurity::ConvertStringSidToSid("S-1-5-32-544", sid));
  EXPECT_STREQ(sid.image().c_str(), "S-1-5-32-544");
  EXPECT_TRUE(sid == security_descriptor::administrators_sid());
  // The limits are passed by the smallest step: 4294967296 is one more than 32 bits hold, the long
  // entry has 16 sub-authorities instead of 15, and 281474976710656 is 2 to the power 48.
  for (const char* bad : {"", "S-1", "S-2-5-32", "X-1-5", "S-1-5-", "S-1-5-x", "S-1-5-4294967296",
                          "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-281474976710656-1"})
    EXPECT_FALSE(ntsecurity::ConvertStringSidToSid(bad, sid)) << bad;
}

}  // namespace ntsecurity_profiles_tests
