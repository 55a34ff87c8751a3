// Progress reports: reading and writing the progress element, and the sum the plug-in reports for
// its whole work order. The sums are compared with fixed texts of the element.
#include "ctl/ctl_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_progress_tests {

namespace {

using t = ctl_message::type;
using a = ctl_message::attr;

std::string text(const xml_messagep& e) { return e ? e->write_to_string("", false).c_str() : std::string("(none)"); }

xml_messagep parse(const std::string& xml) {
  return xml_messagep(new xml_message(ustring(xml.c_str()), false, false));
}

// A report as an engine sends it: the three parts, numbers as the engine writes them.
std::string report(const char* head, const char* processed, const char* sent) {
  std::string s = std::string("<sessionprogress ") + head + ">";
  if (processed) s += std::string("<dataprocessed ") + processed + "/>";
  if (sent) s += std::string("<datasent ") + sent + "/>";
  return s + "</sessionprogress>";
}

const std::string first_report =
    report(R"(time="17" files="10" bytes="4096" elapsed="3" modfiles="2" modfilebytes="0" terminated="1" snapupid="9" vmsize="5" cputime="7" filename="db1.bak")",
           R"(kbytes="4" percentreduced="25" percentinfcache="10" percentinhcache="20" percentispresent="5" percentnew="40")",
           R"(kbytes="2" percentctrl="50" percentatomic="25" percentcomposite="12.5" percentdir="12.5")");
const std::string second_report =
    report(R"(time="20" files="5" bytes="8192" elapsed="4" modfiles="1" modfilebytes="0" vmsize="6" cputime="8" filename="db2.bak")",
           R"(kbytes="4" percentreduced="0" percentinfcache="30" percentinhcache="0" percentispresent="0" percentnew="100")",
           R"(kbytes="2" percentctrl="0" percentatomic="100" percentcomposite="0" percentdir="0")");

// Attributes stand in the order the XML writer gives them.
//
// The sum of the first report alone: each cache share under its own name, percentages over the
// 4,096 bytes reported (no byte added), no terminated or snapupid, vmsize and cputime 0.
const std::string first_sum =
    R"(<sessionprogress time="17" filename="db1.bak" files="10" modfilebytes="2150" cputime="0" modfiles="2" bytes="4096" elapsed="3" vmsize="0">)"
    R"(<dataprocessed percentnew="40.0000" percentinhcache="20.0000" percentinfcache="10.0000" percentispresent="5.0000" percentreduced="25.0000" kbytes="4" />)"
    R"(<datasent percentdir="12.50" percentatomic="25.00" percentctrl="50.00" percentcomposite="12.50" kbytes="2" />)"
    R"(</sessionprogress>)";

// Both reports: byte shares added and taken over 8,192 processed and 4,096 sent bytes; time, bytes
// and file name from the report stored last.
const std::string both_sum =
    R"(<sessionprogress time="20" filename="db2.bak" files="15" modfilebytes="5427" cputime="0" modfiles="3" bytes="8192" elapsed="7" vmsize="0">)"
    R"(<dataprocessed percentnew="70.0000" percentinhcache="10.0000" percentinfcache="20.0000" percentispresent="2.5000" percentreduced="12.5000" kbytes="8" />)"
    R"(<datasent percentdir="6.25" percentatomic="62.50" percentctrl="25.00" percentcomposite="6.25" kbytes="4" />)"
    R"(</sessionprogress>)";

// A workorder_status reply of an engine run carrying its report, as the work-order manager passes it up.
ctl_messagep engine_status(const widtype& wid, const std::string& progress_xml, double bytes) {
  ctl_messagep progress(new ctl_message(t::sessionprogress));
  progress->set_sessionprogress(parse(progress_xml), bytes, "db.bak", 1e6, "SQLSIM", datetime::from_unix_seconds(1734170000),
                                false);
  ctl_messagep status(new ctl_message(t::workorder_status));
  status->set_req_workorder_status(pidtype("SQL", 3006), wid);
  status->set_res_workorder_status(id_record(ustring("c1")), pidtype("SQL", 3006), wid, datetime::now(), 0, progress,
                                   ustring(), false, datetime(), 0, ustring());
  return status;
}

TEST(ctl_progress, attribute_names_both_ways) {
  EXPECT_STREQ(sessionprogress::pattr_image(0).c_str(), "none");
  EXPECT_STREQ(sessionprogress::pattr_image(14).c_str(), "percentinfcache");
  EXPECT_STREQ(sessionprogress::pattr_image(15).c_str(), "percentinhcache");
  EXPECT_STREQ(sessionprogress::pattr_image(29).c_str(), "end_of_enum");
  EXPECT_STREQ(sessionprogress::pattr_image(30).c_str(), "unassigned");
  EXPECT_STREQ(sessionprogress::pattr_image(-1).c_str(), "unassigned");
  for (int32_t n = 0; n <= sessionprogress::end_of_enum; ++n)
    EXPECT_EQ(sessionprogress::pattr_of_name(sessionprogress::pattr_image(n)), n);
  EXPECT_EQ(sessionprogress::pattr_of_name("percentcache"), 0);
}

TEST(ctl_progress, sums_match_the_fixed_elements) {
  plugin_progress_accum accum;
  double processed = -1;
  EXPECT_FALSE(accum.progress_xml(processed));
  EXPECT_EQ(processed, -1);  // untouched while there is nothing to sum

  accum.store_progressinfo(widtype("SNAP", 1), parse(first_report));
  EXPECT_EQ(text(accum.progress_xml(processed)), first_sum);
  EXPECT_EQ(processed, 4096);

  accum.store_progressinfo(widtype("SNAP", 2), parse(second_report));
  EXPECT_EQ(text(accum.progress_xml(processed)), both_sum);
  EXPECT_EQ(processed, 8192);
  EXPECT_EQ(accum.get_bytes(), 8192);

  // Reading the sum back gives the same sum again (the element is its own fixed point).
  int32_t time = 0;
  double bytes = 0;
  ustring filename;
  sessionprogress again(parse(both_sum), time, bytes, filename);
  EXPECT_EQ(text(again.to_xml(time, bytes, filename)), both_sum);
}

TEST(ctl_progress, reports_replace_drop_and_degrade_as_expected) {
  struct row {
    const char* what;
    std::vector<std::pair<widtype, std::string>> reports;
    std::string expected;  // the sum
  };
  const std::string zero =
      report(R"(time="1" files="0" bytes="0" elapsed="0" modfiles="0" vmsize="0" cputime="0")",
             R"(kbytes="0" percentreduced="0" percentinfcache="0" percentinhcache="0" percentispresent="0" percentnew="0")",
             R"(kbytes="0" percentctrl="0" percentatomic="0" percentcomposite="0" percentdir="0")");
  const std::string zero_sum =
      R"(<sessionprogress time="1" files="0" modfilebytes="0" cputime="0" modfiles="0" bytes="0" elapsed="0" vmsize="0">)"
      R"(<dataprocessed percentnew="0.0000" percentinhcache="0.0000" percentinfcache="0.0000" percentispresent="0.0000" percentreduced="0.0000" kbytes="0" />)"
      R"(<datasent percentdir="0.00" percentatomic="0.00" percentctrl="0.00" percentcomposite="0.00" kbytes="0" />)"
      R"(</sessionprogress>)";
  const std::string no_sent = report(R"(time="99" files="1000" bytes="1" elapsed="1" modfiles="1")",
                                     R"(kbytes="999" percentnew="100")", nullptr);
  const std::string odd_name =
      report(R"(time="2" files="1" bytes="1024" elapsed="1" modfiles="0" vmsize="0" cputime="0" filename="a&#x9;b")",
             R"(kbytes="1" percentreduced="0" percentinfcache="0" percentinhcache="0" percentispresent="0" percentnew="0")",
             R"(kbytes="1" percentctrl="0" percentatomic="0" percentcomposite="0" percentdir="0")");
  const std::vector<row> rows = {
      {"zero bytes give 0 %, not a division by zero or an extra byte", {{widtype("S", 1), zero}}, zero_sum},
      {"a second report of one sub-work order replaces the first (case of the id ignored)",
       {{widtype("SNAP", 1), second_report}, {widtype("snap", 1), first_report}},
       first_sum},
      {"the id 0 and the empty id are dropped",
       {{widtype("SNAP", 1), first_report}, {widtype("0", -1), second_report}, {widtype("", 3), second_report}},
       // time, bytes and file name follow the latest readable report even when its id is refused
       R"(<sessionprogress time="20" filename="db2.bak" files="10" modfilebytes="2150" cputime="0" modfiles="2" bytes="8192" elapsed="3" vmsize="0">)"
       R"(<dataprocessed percentnew="40.0000" percentinhcache="20.0000" percentinfcache="10.0000" percentispresent="5.0000" percentreduced="25.0000" kbytes="4" />)"
       R"(<datasent percentdir="12.50" percentatomic="25.00" percentctrl="50.00" percentcomposite="12.50" kbytes="2" />)"
       R"(</sessionprogress>)"},
      {"a report without datasent counts as nothing and keeps time and bytes",
       {{widtype("SNAP", 1), first_report}, {widtype("SNAP", 2), no_sent}},
       first_sum},
      {"a file name with a control character is not passed on",
       {{widtype("S", 1), odd_name}},
       R"(<sessionprogress time="2" filename="&lt;UNPRINTABLE&gt;" files="1" modfilebytes="0" cputime="0" modfiles="0" bytes="1024" elapsed="1" vmsize="0">)"
       R"(<dataprocessed percentnew="0.0000" percentinhcache="0.0000" percentinfcache="0.0000" percentispresent="0.0000" percentreduced="0.0000" kbytes="1" />)"
       R"(<datasent percentdir="0.00" percentatomic="0.00" percentctrl="0.00" percentcomposite="0.00" kbytes="1" />)"
       R"(</sessionprogress>)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    plugin_progress_accum accum;
    for (const auto& [wid, xml] : r.reports) accum.store_progressinfo(wid, parse(xml));
    double processed = 0;
    EXPECT_EQ(text(accum.progress_xml(processed)), r.expected);
  }

  // Only a progress element is stored at all.
  plugin_progress_accum accum;
  accum.store_progressinfo(widtype("S", 1), parse("<dataprocessed kbytes=\"4\"/>"));
  accum.store_progressinfo(widtype("S", 1), xml_messagep());
  EXPECT_EQ(accum.subwid_count(), 0u);
}

TEST(ctl_progress, value_arithmetic) {
  int32_t time = 0;
  double bytes = 0;
  ustring filename;
  sessionprogress one(parse(first_report), time, bytes, filename);
  sessionprogress two(parse(second_report), time, bytes, filename);
  EXPECT_TRUE(one.valid());
  EXPECT_EQ(one.processed_bytes(), 4096);
  EXPECT_EQ(one.sent_bytes(), 2048);
  EXPECT_EQ(text((one + two - two).to_xml(17, 4096, "db1.bak")), first_sum);
  sessionprogress sum;
  EXPECT_FALSE(sum.valid());
  sum += one;
  EXPECT_TRUE(sum.valid());
  EXPECT_EQ(sum.processed_bytes(), 4096);

  // An element without its parts leaves the value reset and the outputs untouched.
  time = 5;
  sessionprogress none(parse("<sessionprogress time=\"9\"/>"), time, bytes, filename);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(time, 5);
  EXPECT_EQ(none.processed_bytes(), 0);

  // Missing attributes count as 0; unreadable text as 0.
  xml_messagep e = parse(R"(<x a="12.5" b="abc"/>)");
  EXPECT_EQ(sessionprogress::getd(*e, "a"), 12.5);
  EXPECT_EQ(sessionprogress::getd(*e, "a", 200), 25);
  EXPECT_EQ(sessionprogress::getd(*e, "b"), 0);
  EXPECT_EQ(sessionprogress::getd(*e, "c"), 0);
}

TEST(ctl_progress, status_messages_carry_the_sum) {
  plugin_progress_accum accum;
  ctl_messagep work_order(new ctl_message(t::snapup));
  work_order->set_req_snapup(pidtype("SQL", 3006), widtype("AGT-17", -1));
  work_order->set_cid(id_record(ustring("client7")));

  // Before any report: no progress message, and a status without one.
  EXPECT_FALSE(accum.progress_ctl());
  ctl_messagep early = accum.workorder_status_progress(work_order);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->get_type(), t::workorder_status);
  EXPECT_TRUE(early->xml->children.empty());

  // Anything but a workorder_status is ignored.
  accum.store_workorder_status(ctl_messagep(new ctl_message(t::sessionprogress)));
  EXPECT_EQ(accum.subwid_count(), 0u);

  // The engine says 100 bytes; the sum says 4,096 processed bytes: the larger wins.
  accum.store_workorder_status(engine_status(widtype("AGT-17", 1), first_report, 100));
  ctl_messagep progress = accum.progress_ctl();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->get_type(), t::sessionprogress);
  EXPECT_STREQ(progress->get_attr(a::bytes).c_str(), "4096");
  EXPECT_STREQ(progress->get_attr(a::server_name).c_str(), "SQLSIM");
  EXPECT_STREQ(progress->get_attr(a::estimatedbytes).c_str(), "1000000");
  EXPECT_EQ(progress->get_datetime_attr(a::timestamp).ticks(), datetime::from_unix_seconds(1734170000).ticks());

  // A larger engine figure is passed on as it is.
  accum.store_workorder_status(engine_status(widtype("AGT-17", 2), second_report, 1e9));
  EXPECT_STREQ(accum.progress_ctl()->get_attr(a::bytes).c_str(), "1000000000");

  ctl_messagep status = accum.workorder_status_progress(work_order);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get_type(), t::workorder_status);
  EXPECT_FALSE(status->get_ack());
  EXPECT_EQ(status->get_wid(), widtype("AGT-17", -1));
  EXPECT_EQ(status->get_pid(), pidtype("SQL", 3006));
  EXPECT_STREQ(status->get_cid().client_id.c_str(), "client7");
  EXPECT_FALSE(status->has_attr(a::finishUTC));
  ASSERT_EQ(status->xml->children.size(), 1u);
  xml_messagep child = status->xml->children[0];
  EXPECT_EQ(child->tag, ustring("sessionprogress"));
  EXPECT_EQ(child->children.size(), 2u);
  double processed = 0;
  accum.progress_xml(processed);
  EXPECT_EQ(processed, 8192);
}

}  // namespace

}  // namespace ctl_progress_tests
