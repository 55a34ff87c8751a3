#include "platform/osversion.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "standins/win/registry.h"
#include "standins/win/winversion.h"
#include "text/codepage.h"

namespace {

// Each test describes the machine it wants; the record is detected afresh from it.
class osversion : public ::testing::Test {
 protected:
  // Without the discard the next test could still read a record detected from this test's machine,
  // whatever identity it sets.
  void TearDown() override {
    win_version::reset();
    win_registry::clear();
    win_os_version_info::discard();
  }
  // Sets the identity before dropping the old record, so that the get() that follows detects from
  // id. Treat the returned pointer as good only until the next detect() or discard().
  win_os_version_info* detect(const win_version::identity& id) {
    win_version::set(id);
    win_os_version_info::discard();
    return win_os_version_info::get();
  }
};

TEST_F(osversion, default_identity_is_a_64bit_server_of_the_newest_kind) {
  win_os_version_info::discard();
  EXPECT_FALSE(win_os_version_info::exists());
  win_os_version_info* r = win_os_version_info::get();
  EXPECT_TRUE(win_os_version_info::exists());
  EXPECT_EQ(r, win_os_version_info::get());
  EXPECT_EQ(r->kind(), 25);
  EXPECT_STREQ(r->osname().c_str(), "Windows Server 2015");
  EXPECT_STREQ(r->describe().c_str(), "Windows Server 2015 Standard Server Edition (No Service Pack) 64-bit");
  EXPECT_STREQ(r->bitness().c_str(), "64 bit");
  EXPECT_TRUE(win_os_version_info::is_server_os());
  EXPECT_TRUE(win_os_version_info::is_windows_Vista_or_newer());
  EXPECT_TRUE(win_os_version_info::is_windows_Server_2015());
  EXPECT_FALSE(win_os_version_info::is_winpe());
  EXPECT_GT(r->processors(), 0u);
  EXPECT_EQ(osplatform::kind(), osplatform::NT);
}

// The UTF-8 converter choice follows the version record only once someone has made it.
TEST_F(osversion, converter_choice_waits_for_the_record) {
  win_os_version_info::discard();
  // With no record made yet the answer is false, even though the default machine would qualify.
  // Once the record exists, code page 65001 gets true and 1252 still gets false.
  EXPECT_FALSE(UseVelmoraConverter(65001));
  win_os_version_info::get();  // kind 25: Vista or newer
  EXPECT_TRUE(UseVelmoraConverter(65001));
  EXPECT_FALSE(UseVelmoraConverter(1252));
  win_version::identity xp;
  xp.major = 5;
  xp.minor = 1;
  xp.actual_major = 5;
  xp.actual_minor = 1;
  xp.product_type = 1;
  EXPECT_FALSE(detect(xp)->is_windows_Vista_or_newer());
  // A record exists here too, but it describes version 5.1, so having a record is not enough: its
  // version decides.
  EXPECT_FALSE(UseVelmoraConverter(65001));
}

TEST_F(osversion, kinds_by_version) {
  struct row {
    uint32_t platform, major, minor;
    const char* csd;
    uint8_t product_type;
    uint32_t actual_major, actual_minor;
    uint16_t suite;
    uint16_t arch;
    int r2;
    int32_t kind;
  };
  // Columns follow the order of row's fields. Neighbouring rows often differ in one input to show
  // what decides: 5.2 with product type 3 gives 13 with suite 0x8000, 15 with the r2 flag and 14
  // with neither, while product type 1 on architecture 9 gives 12.
  const row rows[] = {
      {0, 3, 1, "", 1, 3, 1, 0, 0, 0, 1},   {1, 4, 0, "B", 1, 4, 0, 0, 0, 0, 3},    // Windows 95 SR2
      {1, 4, 0, "", 1, 4, 0, 0, 0, 0, 2},   {1, 4, 10, "A", 1, 4, 10, 0, 0, 0, 5},  // Windows 98 SE
      {1, 4, 90, "", 1, 4, 90, 0, 0, 0, 6}, {2, 4, 0, "", 1, 4, 0, 0, 0, 0, 8},
      {2, 4, 0, "", 3, 4, 0, 0, 0, 0, 9},   {2, 5, 2, "", 3, 5, 2, 0x8000, 0, 0, 13},
      {2, 5, 2, "", 1, 5, 2, 0, 9, 0, 12},  {2, 5, 2, "", 3, 5, 2, 0, 0, 1, 15},
      {2, 5, 2, "", 3, 5, 2, 0, 0, 0, 14},  {2, 6, 1, "", 1, 6, 1, 0, 9, 0, 18},
      {2, 6, 2, "", 1, 6, 2, 0, 9, 0, 20},  {2, 6, 3, "", 1, 6, 3, 0, 9, 0, 22},   // 8.1
      {2, 6, 3, "", 3, 6, 3, 0, 9, 0, 23},  {2, 6, 2, "", 1, 10, 0, 0, 9, 0, 24},  // 10 reported as 6.2
      {2, 10, 0, "", 1, 10, 0, 0, 9, 0, 0},                                        // reported directly: not recognised
  };
  for (const row& r : rows) {
    win_version::identity id;
    id.platform_id = r.platform;
    id.major = r.major;
    id.minor = r.minor;
    id.service_pack = r.csd;
    id.product_type = r.product_type;
    id.actual_major = r.actual_major;
    id.actual_minor = r.actual_minor;
    id.suite_mask = r.suite;
    id.processor_architecture = r.arch;
    id.server_r2 = r.r2;
    // Each pass discards the record of the row before, so rows do not depend on their order.
    win_os_version_info* v = detect(id);
    EXPECT_EQ(v->kind(), r.kind) << r.platform << " " << r.major << "." << r.minor;
    EXPECT_STREQ(v->osname().c_str(), win_os_version_info::kind_name(r.kind));
  }
  // 26 is one past the highest kind, 25, and so has no name in the table.
  EXPECT_STREQ(win_os_version_info::kind_name(26), "UNKNOWN VERSION!");
  EXPECT_EQ(detect({})->kind(), 25);
  EXPECT_STREQ(win_os_version_info::get()->editionname().c_str(), "Standard Server Edition");
}

TEST_F(osversion, windows7_professional_and_winpe_editions) {
  win_version::identity id;
  id.major = 6;
  id.minor = 1;
  id.actual_major = 6;
  id.actual_minor = 1;
  id.product_type = 1;
  id.product_info = 48;
  // Product type 1 makes 6.1 a client: the Windows 7 test below holds while the Server 2008 R2
  // test, for the same version number, does not.
  id.suite_mask = 0x100;
  EXPECT_STREQ(detect(id)->describe().c_str(), "Windows 7 Professional Edition (No Service Pack) 64-bit");
  EXPECT_TRUE(win_os_version_info::is_windows_7_or_newer());
  EXPECT_FALSE(win_os_version_info::is_windows_Server_2008_R2_or_newer());

  // Windows PE on Server 2008 with a service pack.
  win_registry::create_key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\MiniNT");
  // Only the changed fields are set again. The actual version stays 6.1, yet the reported 6.0 with
  // product type 3 is expected to give kind 17, and the MiniNT key makes the edition a WinPE one
  // in place of the name for product_info 48.
  id.minor = 0;
  id.product_type = 3;
  id.sp_major = 1;
  id.service_pack = "Service Pack 1";
  win_os_version_info* v = detect(id);
  EXPECT_TRUE(v->winpe());
  EXPECT_EQ(v->kind(), 17);
  EXPECT_STREQ(v->editionname().c_str(), "WinPE 2.2");
  EXPECT_STREQ(v->servicepack().c_str(), "Service Pack 1");
  // The two texts differ in the exclamation mark: code 0 has its own entry in the names, while 58
  // has none and gets the fallback.
  EXPECT_STREQ(win_os_version_info::edition_name(58), "UNKNOWN EDITION!");
  EXPECT_STREQ(win_os_version_info::edition_name(0), "UNKNOWN EDITION");
}

TEST_F(osversion, older_editions_and_service_pack_6a) {
  win_version::identity id;
  id.major = 5;
  id.minor = 1;
  id.product_type = 1;
  id.suite_mask = 0x0200;
  // Architecture 0 gives "32 bit", and describe() then ends after the service pack without "
  // 64-bit".
  id.processor_architecture = 0;
  win_os_version_info* v = detect(id);
  EXPECT_TRUE(win_os_version_info::is_windows_XP_Home());
  EXPECT_STREQ(v->bitness().c_str(), "32 bit");
  EXPECT_STREQ(v->describe().c_str(), "Windows XP Home Edition (No Service Pack)");

  id.major = 4;
  id.minor = 0;
  id.product_type = 3;
  id.suite_mask = 0x0002;
  // The lower-case text tells the two sources apart. Without the hotfix key it comes back
  // unchanged; with the key the result is the capitalised "Service Pack 6a", so the comparison
  // with the machine's text cannot depend on case.
  id.service_pack = "service pack 6";
  EXPECT_STREQ(detect(id)->servicepack().c_str(), "service pack 6");
  EXPECT_EQ(win_os_version_info::get()->edition(), 10);
  win_registry::create_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009");
  EXPECT_STREQ(detect(id)->servicepack().c_str(), "Service Pack 6a");
}

TEST_F(osversion, registry_fallback_without_the_extended_record) {
  win_version::identity id;
  // With only the basic record left, the ProductType string in the registry has to supply the
  // edition. "ServerNT" gives edition 10, the same as product type 3 with suite 0x0002 on 4.0
  // above, while the kind is expected to be 8.
  id.extended_record = false;
  id.major = 4;
  id.minor = 0;
  const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
  win_registry::set_string(key, "ProductType", "ServerNT");
  win_os_version_info* v = detect(id);
  EXPECT_EQ(v->kind(), 8);
  EXPECT_EQ(v->edition(), 10);

  // A value that can be read but is not recognised ends in the "determine" message; the
  // 90-character value further down ends in the "query" message instead. Both raise E_FAIL.
  win_registry::set_string(key, "ProductType", "Other");
  line_capture lines;
  win_version::set(id);
  win_os_version_info::discard();
  EXPECT_THROW(win_os_version_info::get(), HRESULT);
  EXPECT_FALSE(win_os_version_info::exists());
  EXPECT_TRUE(lines.contains(
      "Error: Unable to determine version information for Windows NT 4.0 SP5 and earlier from registry"));

  win_registry::set_string(key, "ProductType", std::string(90, 'x'));
  try {
    // No discard is needed before this call: the failed get() above kept nothing, so detection
    // runs again and sees the longer value.
    win_os_version_info::get();
    FAIL();
  } catch (HRESULT hr) {
    EXPECT_EQ(hr, E_FAIL);
  }
  EXPECT_TRUE(lines.contains("Unable to query registry for Windows NT 4.0 SP5 and earlier version information"));
}

TEST_F(osversion, missing_services_raise_e_fail_and_keep_nothing) {
  line_capture lines;
  win_version::identity id;
  id.extended_record = false;
  id.basic_record = false;
  win_version::set(id);
  win_os_version_info::discard();
  EXPECT_THROW(win_os_version_info::get(), HRESULT);
  EXPECT_TRUE(lines.contains("Unable to obtain Windows version information."));
  EXPECT_EQ(osplatform::kind(), osplatform::NONE);

  // Starts again from the defaults, which brings both version records back, so that the
  // product-info entry is the one thing absent.
  id = {};
  id.product_info_entry = false;
  win_version::set(id);
  EXPECT_THROW(win_os_version_info::get(), HRESULT);
  EXPECT_TRUE(lines.contains("Unable to obtain interface to GetProductInfo function."));
  // Once the services are back, a plain get() succeeds, which shows that an earlier failure is not
  // remembered.
  win_version::reset();
  EXPECT_EQ(win_os_version_info::get()->kind(), 25);
}

}  // namespace
