// The wrap-up summaries of a work order's engine runs: the error-code map, the sums, one run's
// summary, the view of the merged backup (entries of the runs without error, entified full names)
// and the final wrap-up's exit code and times. The final wrap-up of the three runs of
// three_wrapups is compared with its golden document by the supervisor's test, which builds it.
#include "sqlplugin/shell/plugin_summary_accum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "browse/browse_test_support.h"
#include "capture.h"
#include "sqlplugin/shell/qksql_ctl_sup_test_support.h"
#include "sqlplugin/shell/wrapup_test_support.h"

namespace plugin_summary_accum_tests {

namespace {

using sup_test::at;
using sup_test::three_wrapups;
using sup_test::work_order;
using sup_test::wrapup;

// An element in the canonical form of the browse tests (attributes in name order: the writer's own
// order is its table's, which nobody reads by position), and an expected text in the same form.
std::string text(const xml_messagep& e) { return browse_test_support::canonical(e); }
std::string form(const std::string& xml) { return browse_test_support::canonical(xml); }

xml_messagep element(const std::string& xml) { return xml_messagep(new xml_message(ustring(xml), false, false)); }

TEST(plugin_summary_accum, engine_error_codes_map_to_run_statuses) {
  struct row {
    int32_t errorcode;
    int32_t status;
  } rows[] = {{0, EXIT_OK},       {10000, EXIT_OK}, {10001, 0x20000001}, {10005, 0x20000005}, {10064, 0x20000040},
              {10065, EXIT_MISC}, {12, EXIT_MISC},  {9999, EXIT_MISC},   {-10005, EXIT_MISC}};
  for (const row& r : rows)
    EXPECT_EQ(plugin_summary_accum::run_status_of_errorcode(r.errorcode), r.status) << r.errorcode;

  EXPECT_STREQ(plugin_summary_accum::sumelem_image(plugin_summary_accum::dirstats).c_str(), "dirstats");
  EXPECT_STREQ(plugin_summary_accum::sumelem_image(8).c_str(), "unassigned");
  EXPECT_EQ(plugin_summary_accum::sumelem_of_name("errorsummary"), plugin_summary_accum::errorsummary);
  EXPECT_EQ(plugin_summary_accum::sumelem_of_name("summary"), plugin_summary_accum::SUMMARY);
  EXPECT_EQ(plugin_summary_accum::sumelem_of_name("elsewhere"), plugin_summary_accum::none);
}

TEST(plugin_summary_accum, sums_of_attributes) {
  line_capture lines;
  assoc sums;
  xml_attr_add(sums, element(R"(<SUMMARY bytes="10" half="1.5" level="full" odd="12abc" nan="x" />)"), false);
  EXPECT_FALSE(lines.contains("not previously defined"));
  xml_attr_add(sums, element(R"(<SUMMARY bytes="5" half="1.5" level="full" odd="1" nan="nan" new="7" />)"), true);
  xml_attr_add(sums, xml_messagep(), true);
  EXPECT_STREQ(sums.get("bytes").c_str(), "15");
  EXPECT_STREQ(sums.get("half").c_str(), "3");
  EXPECT_STREQ(sums.get("level").c_str(), "0");  // a text seen twice
  EXPECT_STREQ(sums.get("odd").c_str(), "13");   // read as far as it is a number
  EXPECT_STREQ(sums.get("nan").c_str(), "0");    // neither text nor NaN counts
  EXPECT_STREQ(sums.get("new").c_str(), "7");
  EXPECT_TRUE(lines.contains("xml_attr_add(): xml attribute new not previously defined"));
  // Values move unescaped and are written escaped again.
  assoc texts;
  xml_attr_add(texts, element(R"(<s root="a &amp; b" />)"), false);
  EXPECT_EQ(text(plugin_summary_accum::make_element(plugin_summary_accum::session, texts)),
            form(R"(<session root="a &amp; b" />)"));
}

TEST(plugin_summary_accum, one_runs_summary_and_exit_code) {
  plugin_summary_accum accum;
  for (const ctl_messagep& m : three_wrapups()) accum.store(m);
  accum.store(ctl_messagep());
  EXPECT_EQ(accum.count(), 3);
  const widtype order = widtype::parse(sup_test::kWorkOrder);

  int32_t code = -1;
  EXPECT_EQ(plugin_summary_accum::sumelem_of_name(accum.get_summary(subwid(order, 2), code)->tag),
            plugin_summary_accum::SUMMARY);
  EXPECT_EQ(code, EXIT_OK);  // 10000: the engine's exit 0
  code = -1;
  ASSERT_TRUE(accum.get_summary(subwid(order, 1), code));
  EXPECT_EQ(code, 0x20000005);
  code = -1;
  line_capture lines;
  EXPECT_FALSE(accum.get_summary(subwid(order, 3), code));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(lines.contains("plugin_summary_accum::get_summary() Can't find wrapup for wid 'AGT-1734170000123#3'"));

  // A later wrap-up of an id replaces the earlier; one without a code or summary leaves the code.
  accum.store(wrapup(1, 0, "", at(0, 0, 0), at(0, 1, 0), "<SUMMARY/>"));
  EXPECT_EQ(accum.count(), 3);
  ASSERT_TRUE(accum.get_summary(subwid(order, 1), code));
  EXPECT_EQ(code, -1);
  ctl_messagep bare = wrapup(4, 10003, "", at(0, 0, 0), at(0, 1, 0), "<SUMMARY/>");
  bare->element()->children.clear();
  accum.store(bare);
  EXPECT_FALSE(accum.get_summary(subwid(order, 4), code));
  EXPECT_EQ(code, 0x20000003);
  EXPECT_TRUE(lines.contains("plugin_summary_accum::get_summary() Can't find summary for wid 'AGT-1734170000123#4'"));
}

TEST(plugin_summary_accum, the_view_lists_the_runs_that_ended_well) {
  // A file-system plug-in (kind 3) entifies a root that is a path; the SQL plug-in's roots stay.
  struct row {
    pidtype pid;
    const char* view;
  } rows[] = {
      {pidtype("FS", 1003),
       R"(<view><file acnt="ACME/sql" labelnum="41" fullname="_2Fa_5Fb_2Fc" internal="false" /></view>)"},
      {pidtype("NDMP", 2043),
       R"(<view><file acnt="ACME/sql" labelnum="41" fullname="_2Fa_5Fb_2Fc" internal="false" /></view>)"},
      {pidtype("SQL", 3006),
       R"(<view><file acnt="ACME/sql" labelnum="41" fullname="/a_b/c/" internal="false" /></view>)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.pid.image_number_first().c_str());
    plugin_summary_accum accum;
    for (const ctl_messagep& m : three_wrapups(r.pid)) accum.store(m);
    line_capture lines;
    EXPECT_EQ(text(accum.create_snapview(work_order(ctl_message::type::snapup, r.pid))), form(r.view));
    EXPECT_TRUE(lines.contains("Not placing wid 'AGT-1734170000123#0' in snapview, errorcode 536870919 (0x20000007)"));
    EXPECT_TRUE(lines.contains("Not placing wid 'AGT-1734170000123#1' in snapview, errorcode 536870917 (0x20000005)"));
  }

  // A run without a session, or without an account or label number, still gives what it has.
  plugin_summary_accum accum;
  accum.store(wrapup(1, 0, "", at(0, 0, 0), at(0, 1, 0), R"(<SUMMARY><session root="R" labelnum="x"/></SUMMARY>)"));
  accum.store(wrapup(2, 0, "", at(0, 0, 0), at(0, 1, 0), R"(<SUMMARY><session root="Q" labelnum="-1"/></SUMMARY>)"));
  accum.store(wrapup(3, 0, "", at(0, 0, 0), at(0, 1, 0), R"(<SUMMARY files="1"/>)"));
  EXPECT_EQ(text(accum.create_snapview(work_order(ctl_message::type::snapup))),
            form(R"(<view><file labelnum="0" fullname="R" internal="false" />)"
                 R"(<file fullname="Q" internal="false" /></view>)"));
  EXPECT_EQ(text(plugin_summary_accum().create_snapview(work_order(ctl_message::type::snapup))), form("<view />"));
}

TEST(plugin_summary_accum, final_wrapup_exit_code_and_times) {
  const ctl_messagep order = work_order(ctl_message::type::snapup);
  const widtype view = subwid(order->get_wid(), 0);

  // Nothing stored: no session, the plug-in's own error summary, success.
  int32_t decided = -1;
  ctl_messagep final_summary = plugin_summary_accum().add_summaries(order, view, "4711", 0, {}, &decided);
  EXPECT_EQ(decided, EXIT_OK);
  EXPECT_EQ(text(final_summary->get_res_status_wrapup_summary()),
            form(R"(<SUMMARY><errorsummary warnings="0" errors="0" fatals="0" /></SUMMARY>)"));
  EXPECT_FALSE(plugin_summary_accum().add_summaries(ctl_messagep(), view, "", 0, {}));

  // A stream that ended well after one that failed does not hide the failure; the realm is the
  // failure's. A given exit code wins over both.
  plugin_summary_accum accum;
  accum.store(wrapup(1, 10005, "Tool qktar", at(0, 0, 10), at(0, 5, 0), "<SUMMARY/>"));
  accum.store(wrapup(2, 10000, "Tool qktar late", at(0, 0, 0), datetime::from_ticks(datetime::ILLEGAL), "<SUMMARY/>"));
  final_summary = accum.add_summaries(order, view, "", 0, {element("<extra/>")}, &decided);
  EXPECT_EQ(decided, 0x20000005);
  EXPECT_EQ(final_summary->get_int(ctl_message::attr::errorcode), 10005);
  EXPECT_STREQ(final_summary->get_attr(ctl_message::attr::errorrealm).c_str(), "Tool qktar");
  // The times span the runs'; a run without a finish time does not unset the finish.
  EXPECT_EQ(final_summary->get_datetime_attr(ctl_message::attr::startUTC).ticks(), at(0, 0, 0).ticks());
  EXPECT_EQ(final_summary->get_datetime_attr(ctl_message::attr::finishUTC).ticks(), at(0, 5, 0).ticks());
  EXPECT_STREQ(final_summary->get_res_status_wrapup_summary()->children.back()->tag.c_str(), "extra");
  accum.add_summaries(order, view, "", EXIT_OK_WITH_ERRORS, {}, &decided);
  EXPECT_EQ(decided, EXIT_OK_WITH_ERRORS);

  // Errors counted in a run's error summary fail a work order no run's code failed.
  plugin_summary_accum counted;
  counted.store(wrapup(1, 0, "", at(0, 0, 0), at(0, 1, 0), R"(<SUMMARY><errorsummary errors="2"/></SUMMARY>)"));
  counted.add_summaries(order, view, "", 0, {}, &decided);
  EXPECT_EQ(decided, EXIT_MISC);
}

// A failed backup's final summary names a label only when a view merge that ended well stored it
// (a partial run's label is hidden in the store), while a restore's names the backup it read, or
// none when its only runs were its tail-log backup's (a hidden partial, or a merge that failed); and
// its error counts are the runs' and the work order's own Error lines, those the user log took
// since the accumulator was made with the work order, not the process's earlier ones.
TEST(plugin_summary_accum, a_failed_backup_names_no_hidden_label_and_counts_its_own_errors) {
  sup_test::user_log log;
  output::msg(output::MSG_ERROR, "<0042>a browse before the work order failed");
  const auto partial = [](int32_t errorcode) {
    return wrapup(1, errorcode, "Tool qktar", at(0, 0, 0), at(0, 1, 0),
                  R"(<SUMMARY errors="1"><session type="qktarbackup" labelnum="7"/></SUMMARY>)");
  };
  const ctl_messagep stored_view = wrapup(0, 10000, "Tool qktar", at(0, 1, 0), at(0, 2, 0),
                                          R"(<SUMMARY snapview_stat="true"><session labelnum="8"/></SUMMARY>)");
  const ctl_messagep failed_view = wrapup(0, 10007, "Tool qktar", at(0, 1, 0), at(0, 2, 0),
                                          R"(<SUMMARY snapview_stat="true"><session labelnum="9"/></SUMMARY>)");
  const ctl_messagep restore_stream = wrapup(2, 10026, "Tool qktar", at(0, 1, 0), at(0, 2, 0),
                                             R"(<SUMMARY errors="1"><session type="qktarrestore" labelnum="5"/></SUMMARY>)");
  struct row {
    const char* name;
    int32_t type;
    std::vector<ctl_messagep> runs;
    int32_t exit_code;
    const char* labelnum;  // null: none named
  } rows[] = {
      {"crashed stream, no view", ctl_message::type::snapup, {partial(10026)}, EXIT_MISC, nullptr},
      {"stored view, run failed", ctl_message::type::snapup, {partial(10026), stored_view}, EXIT_MISC, "8"},
      {"backup with errors", ctl_message::type::snapup, {partial(10000)}, EXIT_OK_WITH_ERRORS, "7"},
      {"restore failed", ctl_message::type::restore, {restore_stream}, EXIT_MISC, "5"},
      {"restore whose tail-log backup failed", ctl_message::type::restore, {partial(10026)}, EXIT_MISC, nullptr},
      {"restore whose tail's merge failed", ctl_message::type::restore, {partial(10000), failed_view}, EXIT_MISC,
       nullptr},
      {"restore after its tail's view", ctl_message::type::restore, {partial(10000), stored_view}, EXIT_MISC, "8"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const ctl_messagep order = work_order(r.type);
    plugin_summary_accum accum;
    output::msg(output::MSG_ERROR, "<0042>a stream of the work order failed");
    output::msg(output::MSG_ERROR, "<0042>the merge found nothing to merge");
    for (const ctl_messagep& run : r.runs) accum.store(run);
    EXPECT_EQ(accum.own_counts().errors, 2);
    const ctl_messagep final_summary =
        accum.add_summaries(order, subwid(order->get_wid(), 0), "", r.exit_code, {});
    const xml_messagep summary = final_summary->get_res_status_wrapup_summary();
    ASSERT_TRUE(summary);
    const xml_messagep session = summary->find_child("session");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->exists("labelnum"), r.labelnum != nullptr);
    if (r.labelnum) {
      EXPECT_STREQ(session->get_unescaped("labelnum").c_str(), r.labelnum);
    }
    // The partial run's own error and the work order's two.
    EXPECT_STREQ(summary->get_unescaped("errors").c_str(), "3");
    EXPECT_STREQ(summary->find_child("errorsummary")->get_unescaped("errors").c_str(), "2");
  }
}

}  // namespace

}  // namespace plugin_summary_accum_tests
