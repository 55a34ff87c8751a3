/*
 * Compares escaped values and rendered elements with fixed strings, first for elements built by
 * hand, then for the build, host and encodings reports that other layers describe. Those reports
 * pass through the element_shape constructor, so they also test its escaping and the attribute
 * order. Some tests change global settings and have to put them back for the tests that follow.
 */
#include "diag/log_element.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/xflag.h"
#include "platform/buildinfo.h"
#include "platform/encodings_settings.h"
#include "platform/hostinfo.h"
#include "platform/osversion.h"
#include "scratch_folder.h"
#include "text/encodings.h"

namespace {

TEST(log_element, escaping_table) {
  struct row {
    const char* in;
    const char* out;
  };
  // The rows cover each path of the escape: U+1F600 and U+FDD0 become numeric entities, while
  // U+20AC stays as UTF-8. The lone byte 0xE9 makes its text invalid UTF-8, so that row is handled
  // byte by byte: the byte stays and only the markup changes.
  const row rows[] = {
      {"plain text 123", "plain text 123"},
      {"<a & \"b\" 'c'>", "&lt;a &amp; &quot;b&quot; &apos;c&apos;&gt;"},
      {"tab\there\nnl\r", "tab&#x09;here&#x0a;nl&#x0d;"},
      {"del\x7f", "del&#x7f;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "&#x1f600;"},
      {"\xef\xb7\x90", "&#xfdd0;"},
      {"c:\\a/b", "c:\\a/b"},
      {"bad \xe9 byte & <", "bad \xe9 byte &amp; &lt;"},
      {"x\xc3\xa9y<z\x01", "x\xc3\xa9y&lt;z&#x01;"},
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(xml_escape_value(r.in), r.out) << r.in;
  EXPECT_EQ(xml_escape_value("c:\\a/b", true), "c:&#x5c;a&#x2f;b");
  // What the escape keeps as it stands: all of a plain value, none past the first special byte.
  EXPECT_EQ(xml_escape_kept_prefix("plain text 123"), 14u);
  // The scan stops at the ampersand after two bytes. In the path below, the backslash is kept by
  // default, giving all 6 bytes, but ends the prefix after "c:" when slashes are escaped.
  EXPECT_EQ(xml_escape_kept_prefix("ab&cd"), 2u);
  EXPECT_EQ(xml_escape_kept_prefix("c:\\a/b"), 6u);
  EXPECT_EQ(xml_escape_kept_prefix("c:\\a/b", true), 2u);
  EXPECT_EQ(xml_escape_kept_prefix("caf\xc3\xa9"), 3u);
  // The flag word is global, so the bit is cleared again below. The tilde is 0x7E, just under the
  // range the bit affects, and stays as it is.
  xflag[10] |= 0x400;
  EXPECT_EQ(xml_escape_value("caf\xc3\xa9 ~"), "caf&#xe9; ~");
  xflag[10] &= ~0x400u;
}

TEST(log_element, element_forms) {
  log_element empty("a");
  EXPECT_EQ(empty.write_to_string(), "<a />\n");

  log_element e("errorsummary");
  e.set("warnings", "1");
  e.set("errors", "2");
  // The new value replaces "1", yet errors is still written first: the bucket order decides, not
  // the order of the set() calls.
  e.set("warnings", "3");  // keeps its place
  EXPECT_EQ(*e.get("warnings"), "3");
  EXPECT_FALSE(e.has("fatals"));
  log_element& child = e.add_child("error");
  child.set("code", "7");
  // This grows the child's own list, not that of e, so the reference child stays valid. An empty
  // value is still written, as x="".
  child.add_child("deeper").set("x", "");
  EXPECT_EQ(e.write_to_string(),
            "<errorsummary errors=\"2\" warnings=\"3\">\n"
            "  <error code=\"7\">\n"
            "    <deeper x=\"\" />\n"
            "  </error>\n"
            "</errorsummary>\n");
  EXPECT_EQ(e.write_to_string("", false),
            "<errorsummary errors=\"2\" warnings=\"3\"><error code=\"7\"><deeper x=\"\" />"
            "</error></errorsummary>");
}

}  // namespace

namespace {

// The elements the lower layers describe, as the log's writer renders them.
TEST(log_element, build_element_fixed_vector) {
  // Each field is a line with its length followed by the text, as in 5 and "qksql". The system
  // text appears twice because it fills both osname and osversion, and its angle brackets show
  // that values are escaped on the way.
  std::istringstream in(
      "5\nqksql\n11\nDec 20 2015\n8\n19:07:44\n10\n7.2.101-32\n14\nWindows <Test>\n14\nWindows <Test>\n5\nAMD64\n"
      "5\n13-10\n24\nTLSv1   OpenSSL 3.0.11 x\n6\n1.2.13\n16\n2.10 Mar 01 2017\n");
  buildinfo b(in);
  EXPECT_EQ(log_element(b.element()).write_to_string(),
            "<build msgversion=\"13-10\" time=\"19:07:44\" appname=\"qksql\" zlibversion=\"1.2.13\" "
            "lzoversion=\"2.10 Mar 01 2017\" date=\"Dec 20 2015\" appversion=\"7.2.101-32\" processortype=\"AMD64\" "
            "osversion=\"Windows &lt;Test&gt;\" sslversion=\"TLSv1   OpenSSL 3.0.11 x\" osname=\"Windows &lt;Test&gt;\" />\n");
  // A default buildinfo still writes its eleven attributes, with empty values.
  EXPECT_EQ(log_element(buildinfo().element()).write_to_string(),
            "<build msgversion=\"\" time=\"\" appname=\"\" zlibversion=\"\" lzoversion=\"\" date=\"\" appversion=\"\" "
            "processortype=\"\" osversion=\"\" sslversion=\"\" osname=\"\" />\n");
}

TEST(log_element, host_element_fixed_vector) {
  hostinfo h;
  h.speed = 200;
  h.memory = 8192;
  h.numprocs = 4;
  h.name = "sqlhost";
  // The quotes become entities, but the backslash stays, because set() doesn't ask for slashes to
  // be escaped.
  h.osuser = "DOMAIN\\backup \"op\"";
  EXPECT_EQ(log_element(h.xml()).write_to_string(),
            "<host numprocs=\"4\" speed=\"200\" osuser=\"DOMAIN\\backup &quot;op&quot;\" name=\"sqlhost\" "
            "memory=\"8192\" />\n");
}

// The report as its writer renders it is a setting that gives the two pages back.
TEST(log_element, encodings_report_fixed_vector_and_round_trip) {
  win_os_version_info::get();  // names come from the extended page information of a recent system
  // Two different pages, so that a mix-up of the two settings would show in the report and after
  // reading it back.
  fs_paths_codepage = 1252;
  names_codepage = 850;
  std::string report = log_element(encodings_report()).write_to_string();
  EXPECT_EQ(report,
            "<encodings codepage-thread-name=\"1252 (ANSI - Latin I)\" fs-paths=\"1252\" codepage-oem=\"1\" "
            "codepage-mac=\"2\" codepage-ansi-name=\"1252 (ANSI - Latin I)\" names=\"850\" codepage-thread=\"3\" "
            "codepage-mac-name=\"10000 (MAC - Roman)\" codepage-oem-name=\"437 (OEM - United States)\" "
            "codepage-ansi=\"0\" />\n");
  scratch_folder scratch;
  std::string path = scratch.write("encodings.xml", report);
  // Overwrites both pages first, so the 1252 and 850 checked next can only come from the file.
  fs_paths_codepage = names_codepage = CP_UTF8_PAGE;
  EXPECT_EQ(apply_encodings_settings(ustring(path)), 850);
  EXPECT_EQ(fs_paths_codepage, 1252);
  fs_paths_codepage = names_codepage = CP_UTF8_PAGE;
}

}  // namespace
