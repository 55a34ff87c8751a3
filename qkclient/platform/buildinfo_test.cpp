/*
 * Checks the version record against fixed texts and against the libraries and kernel of the
 * machine the tests run on. A record read from a fixed stream supplies exact values for the stream
 * form, the build element and both reports, while freshly filled records are compared with what
 * uname, OpenSSL, zlib and LZO answer when asked directly. The machine probe is process-wide
 * state, so the test that replaces it puts uname back before it ends.
 */
#include "platform/buildinfo.h"

#include <gtest/gtest.h>
#include <lzo/lzoconf.h>
#include <openssl/crypto.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <sstream>
#include <string>

namespace {

// A record with known texts, read from its stream form (a fixed vector).
const char kStream[] =
    "5\nqksql\n"
    "11\nDec 20 2015\n"
    "8\n19:07:44\n"
    "10\n7.2.101-32\n"
    "12\nWindows 10 x\n"
    "12\nWindows 10 x\n"
    "5\nAMD64\n"
    "5\n13-10\n"
    "13\nTLSv1   SSL 3\n"
    "6\n1.2.13\n"
    "16\n2.10 Mar 01 2017\n";

// Each field in the stream is a line with its byte length followed by the text, so 11 stands
// before "Dec 20 2015"; whoever changes a text must change its length too.
buildinfo known() {
  std::istringstream in(kStream);
  buildinfo b(in);
  return b;
}

TEST(buildinfo, build_kinds_give_application_versions) {
  const struct {
    int32_t kind;
    const char* version;
  } rows[] = {{0, "NO_VERSION"}, {1, "7.2.1-32"}, {2, "7.2.101-32"}, {5, "VERSION_NOT_SET"}, {-1, "VERSION_NOT_SET"}};
  // Kinds 5 and -1 lie on either side of the known range 0 to 2, and both must give the fallback
  // text.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    buildinfo b(r.kind);
    EXPECT_STREQ(b.appversion().c_str(), r.version);
    EXPECT_TRUE(b.appname().isempty());
  }
  EXPECT_STREQ(buildinfo(ustring("qksql")).appversion().c_str(), "7.2.101-32");
  EXPECT_STREQ(buildinfo_version_text().c_str(), "7.2.101-32");
}

TEST(buildinfo, fields_name_this_build_and_its_libraries) {
  buildinfo b(ustring("qksql"));
  EXPECT_STREQ(b.appname().c_str(), "qksql");
  EXPECT_STREQ(b.msgversion().c_str(), "13-10");
  // The expected texts are asked from the libraries at run time, so a library update does not
  // break the test; only the TLSv1 prefix with its three blanks is fixed.
  EXPECT_EQ(b.sslversion().to_std(), std::string("TLSv1   ") + OpenSSL_version(OPENSSL_VERSION));
  EXPECT_STREQ(b.zlibversion().c_str(), zlibVersion());
  EXPECT_EQ(b.lzoversion().to_std(), std::string(lzo_version_string()) + " " + lzo_version_date());
  // The system it runs on, not the Windows identity of the version stand-in.
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_STREQ(b.osname().c_str(), "Linux");
  EXPECT_EQ(b.osversion().to_std(), std::string("Linux ") + u.release);
  EXPECT_EQ(b.osname().to_std().find("Windows"), std::string::npos);
  EXPECT_EQ(b.date().bytelength(), 20);  // "Mmm dd yyyy hh:mm:ss"
  buildinfo empty;
  EXPECT_TRUE(empty.appname().isempty());
  EXPECT_TRUE(empty.osname().isempty());
  // date() puts its blank in even when both parts are empty, so an empty record gives one blank
  // and not an empty text.
  EXPECT_STREQ(empty.date().c_str(), " ");
}

bool no_machine(std::string&) { return false; }
bool arm_machine(std::string& m) {
  m = "aarch64";
  return true;
}

TEST(buildinfo, processor_type_from_the_machine_name) {
  const struct {
    const char* machine;
    const char* type;
  } rows[] = {{"x86_64", "AMD64"}, {"i686", "x86"}, {"aarch64", "ARM64"}, {"riscv64", "riscv64"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.machine);
    EXPECT_STREQ(buildinfo::processor_type_of(r.machine).c_str(), r.type);
  }
  // The probe is asked while a record is being filled, so each change shows in the next record
  // built.
  buildinfo::set_machine_probe(&arm_machine);
  EXPECT_STREQ(buildinfo(ustring("x")).processortype().c_str(), "ARM64");
  buildinfo::set_machine_probe(&no_machine);
  EXPECT_STREQ(buildinfo(ustring("x")).processortype().c_str(), "Unknown");
  buildinfo::set_machine_probe(nullptr);  // uname again
  // The machine name differs from host to host, so the test can expect no more than a non-empty
  // text.
  EXPECT_FALSE(buildinfo(ustring("x")).processortype().isempty());
}

TEST(buildinfo, stream_form_round_trip_and_short_streams) {
  buildinfo b = known();
  EXPECT_STREQ(b.appname().c_str(), "qksql");
  EXPECT_STREQ(b.date().c_str(), "Dec 20 2015 19:07:44");
  std::ostringstream out;
  b.write(out);
  EXPECT_EQ(out.str(), kStream);

  // A stream cut short keeps what it held; a length the stream cannot back reads nothing more.
  std::istringstream cut("5\nqksql\n11\nDec 20");
  buildinfo c;
  // The date announces 11 bytes but only 6 follow, so it is dropped whole and date() gives just
  // its blank.
  EXPECT_FALSE(c.read(cut));
  EXPECT_STREQ(c.appname().c_str(), "qksql");
  EXPECT_STREQ(c.date().c_str(), " ");
  std::istringstream huge("2000000000\nabc");
  EXPECT_FALSE(buildinfo().read(huge));
}

TEST(buildinfo, build_element_has_eleven_attributes_in_order) {
  element_shape e = known().element();
  EXPECT_STREQ(e.tag.c_str(), "build");
  const char* names[] = {"appname",       "date",       "time",       "appversion",  "osname",    "osversion",
                         "processortype", "msgversion", "sslversion", "zlibversion", "lzoversion"};
  // ASSERT leaves the test on a wrong count, before the loop indexes up to 10.
  ASSERT_EQ(e.attributes.size(), 11u);
  for (size_t k = 0; k < 11; ++k) EXPECT_STREQ(e.attributes[k].first.c_str(), names[k]);
  EXPECT_STREQ(e.get("time")->c_str(), "19:07:44");
  // Also with empty texts.
  EXPECT_EQ(buildinfo().element().attributes.size(), 11u);
}

TEST(buildinfo, version_reports) {
  buildinfo b = known();
  EXPECT_STREQ(version_report_line(b).c_str(),
               "version=7.2.101-32 date=Dec 20 2015 19:07:44 msg=13-10 SSL=TLSv1   SSL 3 Zlib=1.2.13 "
               "LZO=2.10 Mar 01 2017 platform=Windows 10 x OS=Windows 10 x Processor=AMD64");
  // Two blanks, the 8 characters of "version:" and 5 blanks make 15, so the value starts in column
  // 16.
  EXPECT_STREQ(version_report_text(b).c_str(),
               "  version:     7.2.101-32\n"
               "  build date:  Dec 20 2015 19:07:44\n"
               "  msg format:  13-10\n"
               "  SSL:         TLSv1   SSL 3\n"
               "  Zlib:        1.2.13\n"
               "  LZO:         2.10 Mar 01 2017\n"
               "  platform:    Windows 10 x\n"
               "  OS version:  Windows 10 x\n"
               "  Processor:   AMD64\n");
}

}  // namespace
