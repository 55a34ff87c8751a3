// The answer to a browse of the plug-in's own listing, against golden answers: message versions 5
// and 4, a listing that failed, and the in-progress and popup answers.
#include "browse/browse_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browse/smartbrowse.h"
#include "browse_test_support.h"

namespace browse_answer_tests {

namespace {

using browse_test_support::canonical;
using browse_test_support::message_of;
using browse_test_support::read_testdata;

// One element of the plug-in's query, as the SQL access layer makes them.
xml_messagep database(const char* name, const char* date, const char* size, const char* user) {
  xml_messagep e(new xml_message(ustring("dir")));
  e->set("fstype", "db");
  e->set("name", name);
  e->set("user", user);
  e->set("size", size);
  e->set("date", date);
  e->set("system", "0");
  return e;
}
xml_messagep instance(const char* name) {
  xml_messagep e(new xml_message(ustring("dir")));
  e->set("fstype", "instance");
  e->set("name", name);
  return e;
}
std::vector<xml_messagep> instances() { return {instance("SQLDEMO"), instance("SQLDEMO\\INST1")}; }

TEST(browse_answer, databases_through_the_request_filters) {
  const std::vector<xml_messagep> databases = {
      database("master", "2003-04-08 09:13:36", "6", "sa"),
      database("Sales", "2024-03-01 12:00:00", "250", "ACME\\sql"),
      database("Sales & \"Marketing\"", "2024-05-31 23:59:59", "100", "sa"),
      database("Staging", "2024-01-01 00:00:00", "50", "sa"),
      database("Summer", "2024-07-01 00:00:00", "500", "sa"),
      database("Shadow", "IllegalValue", "300", "sa"),
  };
  ctl_messagep request = message_of(read_testdata("request_databases_msgver5.xml"));
  ctl_messagep answer = browse_listing_answer(request, databases, 6);
  EXPECT_EQ(canonical(answer), canonical(read_testdata("answer_databases_msgver5.xml")));
  // The request itself is left as it came.
  EXPECT_EQ(canonical(request), canonical(read_testdata("request_databases_msgver5.xml")));
  // What a peer reads back of it.
  pidtype pid;
  ustring path;
  int32_t maxelems = 0;
  std::vector<xml_messagep> items;
  ctl_messagep received(new ctl_message(answer->xml->write_to_string()));
  ASSERT_TRUE(received->get_res_browse_contents(pid, path, maxelems, items));
  EXPECT_EQ(maxelems, 2);
  EXPECT_EQ(items.size(), 2u);
}

TEST(browse_answer, instances_in_both_message_versions) {
  EXPECT_EQ(
      canonical(browse_listing_answer(message_of(read_testdata("request_instances_msgver5.xml")), instances(), 2)),
      canonical(read_testdata("answer_instances_msgver5.xml")));
  EXPECT_EQ(
      canonical(browse_listing_answer(message_of(read_testdata("request_instances_msgver4.xml")), instances(), 2)),
      canonical(read_testdata("answer_instances_msgver4.xml")));
  // An older request without a message version is answered the older way too.
  ctl_messagep unversioned = message_of(read_testdata("request_instances_msgver4.xml"));
  unversioned->xml->remove("msgver");
  EXPECT_STREQ(browse_listing_answer(unversioned, instances(), 2)->get_attr(ctl_message::attr::msgver).c_str(), "3");
}

TEST(browse_answer, a_listing_that_failed_never_reads_as_complete) {
  // Three elements name something below a database: nothing is listed (count -1), and the answer
  // carries what the instance detection found with maxelems -1.
  EXPECT_EQ(canonical(browse_listing_answer(message_of(read_testdata("request_backup_msgver5.xml")), instances(), -1)),
            canonical(read_testdata("answer_backup_msgver5.xml")));
  const struct {
    const char* request;
    int32_t count;
    std::vector<xml_messagep> elements;
    const char* maxelems;
  } rows[] = {
      {"request_instances_msgver4.xml", -1, {}, "-1"},
      {"request_instances_msgver4.xml", -1, instances(), "-1"},
      {"request_instances_msgver5.xml", -1, {}, "-1"},
      {"request_instances_msgver5.xml", 0, {}, "0"},  // an instance without databases: an empty listing
      {"request_instances_msgver4.xml", 0, {}, "0"},
      // maxelems follows the elements a query returned, whatever count it reported.
      {"request_instances_msgver4.xml", 5, instances(), "2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.request) + " " + std::to_string(r.count));
    ctl_messagep answer = browse_listing_answer(message_of(read_testdata(r.request)), r.elements, r.count);
    EXPECT_STREQ(answer->get_attr(ctl_message::attr::maxelems).c_str(), r.maxelems);
    EXPECT_FALSE(answer->has_attr(ctl_message::attr::errno_));
  }
  EXPECT_TRUE(browse_listing_answer(ctl_messagep(), instances(), 2).isnull());
}

// A path that is not there: whatever was gathered for its check, the answer lists nothing and
// carries the reason as errdesc with its error number, in both message versions.
TEST(browse_answer, a_refused_path_lists_nothing_and_says_why) {
  const ustring why = "\"SQLDEMX\" is not a SQL Server instance of this host (SQLDEMO)";
  for (const char* request : {"request_instances_msgver5.xml", "request_instances_msgver4.xml"}) {
    SCOPED_TRACE(request);
    const ctl_messagep answer = browse_listing_answer(message_of(read_testdata(request)), instances(), -1, why);
    EXPECT_STREQ(answer->get_attr(ctl_message::attr::maxelems).c_str(), "-1");
    EXPECT_EQ(answer->get_int(ctl_message::attr::errno_), kBrowsePathNotThere);
    EXPECT_EQ(answer->get_attr(ctl_message::attr::errdesc), why);
    for (const xml_messagep& child : answer->element()->children) EXPECT_EQ(child->tag.to_std(), "header");
  }
}

TEST(browse_answer, in_progress_and_popup_answers) {
  smartbrowse progress(message_of(read_testdata("request_instances_msgver5.xml")));
  progress.answer_in_progress(30, "Listing the instances of SQLDEMO");
  EXPECT_EQ(canonical(progress.computeanswer()), canonical(read_testdata("answer_inprogress.xml")));

  smartbrowse popup(message_of(read_testdata("request_instances_msgver5.xml")));
  popup.answer_popup("Log on to SQL Server <SQLDEMO> first");
  // Marked computed: a listing that follows does not overwrite it.
  popup.set_format(listing_format::sql);
  EXPECT_EQ(canonical(popup.computeanswer()), canonical(read_testdata("answer_popup.xml")));
}

}  // namespace

}  // namespace browse_answer_tests
