// The smart browse answer: reading the request, the listing and its other answers, the entry
// builders of every format, and the search for a browse message of a path.
#include "browse/smartbrowse.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "browse_test_support.h"
#include "capture.h"
#include "xml/workorder.h"

namespace smartbrowse_tests {

namespace {

using browse_test_support::canonical;
using browse_test_support::message_of;
using c = listing_column;
using f = listing_format;

// Each row pairs a request with the value every getter must give back. Rows three and four fill in
// attributes that must be ignored, so a false, 0 or empty expectation there proves that a value
// present in the message was skipped, not that it was missing.
TEST(smartbrowse, reading_the_request) {
  const struct {
    const char* label;
    const char* request;
    // True when the constructor must write its "Invalid browse message" line. Both a wrong wid and
    // a wrong message type are reported, though the first still has its plug-in id, path and
    // time-out read.
    bool reported;
    const char* pid;
    // A plug-in number that was not read stays at -1, not 0, as the last row shows: its message
    // says 3006, but its type is cancel.
    int32_t pidnum;
    const char* path;
    int32_t timeout;
    // Flags accept more than one spelling: the first row gives "yes", "1" and "true", and all
    // count as set. The value for current follows mcs_version: 7.2.0-1 counts as current and
    // 7.0.9-0 does not, nor does a message whose version is not read.
    bool cancel, confirm, current, use_filters;
    // How many sections are taken from the request. The loop compares it with zero through the
    // catalog lookup, so a row above zero needs a catalog. The wrong work order carries one and
    // still expects 0, because its sections are not gathered.
    size_t sections;
  } rows[] = {
      {"a full request",
       "<browse_contents mid=\"1/1/40\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" path=\"SQLDEMO\" "
       "browsetimeout=\"45\" "
       "cancel=\"yes\" confirm=\"1\" mcs_version=\"7.2.0-1\" use-filters=\"true\"><catalog/><directives/>"
       "</browse_contents>",
       false, "SQL", 3006, "SQLDEMO", 45, true, true, true, true, 2},
      {"defaults",
       "<browse_contents mid=\"1/1/40\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" path=\"\" "
       "mcs_version=\"7.0.9-0\"/>",
       false, "SQL", 3006, "", 0, false, false, false, false, 0},
      // Another work order: the plug-in id, path and time-out are read, nothing else.
      {"wrong work order",
       "<browse_contents mid=\"1/1/40\" pid=\"SQL\" pidnum=\"3006\" wid=\"W1#2\" path=\"p\" browsetimeout=\"9\" "
       "cancel=\"true\" use-filters=\"true\"><catalog/></browse_contents>",
       true, "SQL", 3006, "p", 9, false, false, false, false, 0},
      // Another type: nothing is read.
      {"wrong type",
       "<cancel mid=\"1/1/40\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" path=\"p\" browsetimeout=\"9\"/>", true, "",
       -1, "", 0, false, false, false, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The capture has to exist before the smartbrowse is built, since the line it looks for is
    // written while the request is being read. One capture per row keeps a line from an earlier
    // row out of the check.
    line_capture lines;
    ctl_messagep request = message_of(r.request);
    smartbrowse sb(request);
    EXPECT_EQ(lines.contains("Invalid browse message: <"), r.reported);
    EXPECT_STREQ(sb.get_pid().name.c_str(), r.pid);
    EXPECT_EQ(sb.get_pid().number, r.pidnum);
    EXPECT_STREQ(sb.get_path().c_str(), r.path);
    EXPECT_EQ(sb.get_browse_timeout(), r.timeout);
    EXPECT_EQ(sb.get_cancel(), r.cancel);
    EXPECT_EQ(sb.get_confirm(), r.confirm);
    EXPECT_EQ(sb.get_server_is_current(), r.current);
    EXPECT_EQ(sb.get_use_filters(), r.use_filters);
    // The answer works on a copy: the request is never changed.
    EXPECT_NE(sb.reply().get(), request.get());
    // Compares content after the pointers were found to differ: building the object alone must
    // leave the reply equal to the request, even for the two rejected messages.
    EXPECT_EQ(canonical(sb.reply()), canonical(request));
    xml_messagep section;
    EXPECT_EQ(sb.get_flags(workorder::section_type::catalog, section), r.sections > 0);
  }

  // No request: nothing read, a new browse_contents message.
  line_capture lines;
  // The braces matter: with parentheses this line would declare a function taking a function that
  // returns a ctl_messagep, and no object would be built. A null request is accepted quietly, so
  // no invalid-message line is expected for it.
  smartbrowse empty{ctl_messagep()};
  EXPECT_FALSE(lines.contains("Invalid browse message"));
  EXPECT_EQ(empty.get_pid().number, -1);
  EXPECT_EQ(empty.reply()->get_type(), ctl_message::type::browse_contents);
  smartbrowse none;
  EXPECT_EQ(none.format(), f::fnone);
  EXPECT_EQ(none.reply()->get_type(), ctl_message::type::browse_contents);
}

TEST(smartbrowse, sections_flags_and_session) {
  // The directives hold the same flag name twice in different case, 3 before 4, to show which one
  // a lookup picks. The message also has both sessionid and ticketid, to show which of the two
  // becomes the session.
  ctl_messagep request = message_of(
      "<browse_contents mid=\"1/1/40\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" path=\"\" sessionid=\"S1\" "
      "ticketid=\"T1\" ticket=\"tk\"><directives><flag name=\"Retries\" value=\"3\"/>"
      "<flag name=\"retries\" value=\"4\"/></directives><catalog/></browse_contents>");
  smartbrowse sb(request);
  xml_messagep section;
  line_capture lines;
  EXPECT_TRUE(sb.get_flags(workorder::section_type::directives, section));
  EXPECT_STREQ(section->tag.c_str(), "directives");
  // Out of range: false without a line; in range and absent: the line names the type.
  EXPECT_FALSE(sb.get_flags(0, section));
  // Section numbers 0 and 13 lie outside the accepted range. The check that nothing was traced
  // must stay ahead of the targetlist lookup below, because that lookup writes the very text being
  // searched for.
  EXPECT_FALSE(sb.get_flags(13, section));
  EXPECT_FALSE(lines.contains("get_flags section"));
  EXPECT_FALSE(sb.get_flags(workorder::section_type::targetlist, section));
  EXPECT_TRUE(lines.contains("smartbrowse::get_flags section 7 not found"));

  // Names are compared without regard to case and the first match wins: "RETRIES" matches both
  // "Retries" and "retries", and gives 3 rather than 4. An unknown name, an empty name and an
  // absent section all give an empty string instead of an error.
  EXPECT_STREQ(sb.get_flag_value("RETRIES", workorder::section_type::directives).c_str(), "3");
  EXPECT_STREQ(sb.get_flag_value("other", workorder::section_type::directives).c_str(), "");
  EXPECT_STREQ(sb.get_flag_value("", workorder::section_type::directives).c_str(), "");
  EXPECT_STREQ(sb.get_flag_value("Retries", workorder::section_type::targetlist).c_str(), "");

  ustring session, ticket;
  // The sessionid is preferred: S1 is returned although ticketid T1 is there too. When sessionid
  // is absent, ticketid takes its place, and with neither of them the call returns false.
  EXPECT_TRUE(sb.get_session(session, ticket));
  EXPECT_STREQ(session.c_str(), "S1");
  EXPECT_STREQ(ticket.c_str(), "tk");
  smartbrowse by_ticketid(message_of("<browse_contents wid=\"Browse\" ticketid=\"T1\"/>"));
  EXPECT_TRUE(by_ticketid.get_session(session, ticket));
  EXPECT_STREQ(session.c_str(), "T1");
  smartbrowse neither(message_of("<browse_contents wid=\"Browse\"/>"));
  EXPECT_FALSE(neither.get_session(session, ticket));
}

// A request for the answers of the listing tests: a filter on the size.
ctl_messagep sized_request() {
  // The flag name carries the column and the comparison. "sb-Size-2" with value 10 becomes the
  // label "Size greater than 10", so an entry of size 20 passes and one of size 5 is refused. The
  // tests below rely on this filter.
  return message_of(
      "<browse_contents mid=\"1/1/40\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" msgver=\"5\" path=\"SQLDEMO\">"
      "<catalog><flag name=\"sb-Size-2\" type=\"integer\" value=\"10\"/></catalog></browse_contents>");
}

TEST(smartbrowse, listing_counts_only_what_passed) {
  const struct {
    std::vector<int> sizes;
    // The child count is one more than maxelems, because the header is a child of the answer too.
    // For sizes 20, 5 and 40 the 5 is refused, leaving the header and two entries: 3 children,
    // maxelems "2". With no entries the header remains and maxelems is "0".
    size_t children;
    const char* maxelems;
  } rows[] = {{{20, 30, 40}, 4, "3"}, {{}, 1, "0"}, {{1, 2}, 1, "0"}, {{20, 5, 40}, 3, "2"}};
  for (const auto& r : rows) {
    smartbrowse sb(sized_request());
    // The format has to be set before entries are added, since an entry of another format than the
    // answer's is an error. Setting it also puts the header in place.
    sb.set_format(f::sql);
    for (int size : r.sizes) {
      pathelem e = smartbrowse::make_entry(f::sql, true, 0);
      nsViews::viewpath::set_column_value(e, c::size, size);
      // The result is ignored on purpose: a refusal by the filter is an expected outcome here, and
      // the counts checked below show which entries got in.
      sb.add_entry_and_release(e);
    }
    ctl_messagep answer = sb.computeanswer();
    EXPECT_EQ(answer->xml->children.size(), r.children);
    EXPECT_STREQ(answer->get_attr(ctl_message::attr::maxelems).c_str(), r.maxelems);
    EXPECT_STREQ(answer->get_attr(ctl_message::attr::supports_filters).c_str(), "true");
    EXPECT_STREQ(answer->get_attr(ctl_message::attr::filter_label).c_str(), "Size greater than 10");
  }

  // A refused entry is traced by the releasing form; computing again hands out the same answer.
  smartbrowse sb(sized_request());
  sb.set_format(f::sql);
  line_capture lines;
  // This entry is added without a size, so it cannot pass the filter on Size. The call returns
  // false and leaves its trace line.
  EXPECT_FALSE(sb.add_entry_and_release(smartbrowse::make_entry(f::sql, true, 0)));
  EXPECT_TRUE(lines.contains("smartbrowse::add_entry skipped redundant pathelem"));
  ctl_messagep first = sb.computeanswer();
  // The text is saved before the second computeanswer because both calls return the same message.
  // Comparing the two pointers' contents afterwards would compare the message with itself and hide
  // a change made by the second call.
  const std::string text = canonical(first);
  EXPECT_EQ(sb.computeanswer().get(), first.get());
  EXPECT_EQ(canonical(sb.answer_image().to_std()), text);
  EXPECT_TRUE(lines.contains("viewpath::computeanswer null message or done"));
}

TEST(smartbrowse, error_and_catalog_answers) {
  smartbrowse failed(sized_request());
  failed.set_format(f::sql);
  // An error changes the answer's shape: ack becomes "false", maxelems is "-1" instead of a count,
  // and errno and errdesc carry the two arguments. The header and the filter label are still sent.
  failed.set_error(5, "Access is denied");
  EXPECT_EQ(canonical(failed.computeanswer()),
            canonical("<browse_contents mid=\"1/1/40\" ack=\"false\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" "
                      "msgver=\"5\" path=\"SQLDEMO\" maxelems=\"-1\" incomplete=\"0\" errno=\"5\" "
                      "errdesc=\"Access is denied\" inprogress=\"false\" supports-filters=\"true\" "
                      "filter_label=\"Size greater than 10\"><header numcolumns=\"5\">"
                      "<column order=\"1\" name=\"Name\" xmltag=\"name\" type=\"string\"/>"
                      "<column order=\"2\" name=\"Date\" xmltag=\"date\" type=\"string\"/>"
                      "<column order=\"3\" name=\"Size\" xmltag=\"size\" type=\"int\"/>"
                      "<column order=\"4\" name=\"Type\" xmltag=\"type\" type=\"string\"/>"
                      "<column order=\"5\" name=\"User\" xmltag=\"user\" type=\"string\"/>"
                      "</header></browse_contents>"));

  // Directives to forward turn the answer into a request that carries them.
  smartbrowse forward(sized_request());
  // No format is set on this object, so the expected answer has no header. Adding one flag to the
  // catalog's document is enough to switch the answer: it gains catalogdirectives="true" and a
  // directives section holding the flag, and the filter attributes are left out.
  xml_messagep directive(new xml_message(ustring("flag")));
  directive->set("name", "retries");
  forward.catalog().document()->add_child(directive);
  EXPECT_EQ(canonical(forward.computeanswer()),
            canonical("<browse_contents mid=\"1/1/40\" ack=\"false\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" "
                      "msgver=\"5\" path=\"SQLDEMO\" maxelems=\"-1\" incomplete=\"0\" catalogdirectives=\"true\" "
                      "inprogress=\"false\"><directives><flag name=\"retries\"/></directives></browse_contents>"));
}

TEST(smartbrowse, entry_builders_of_every_format) {
  using builder = std::function<bool(smartbrowse&)>;
  // In the builders that take a leading bool, true gives a dir element and false a file. The
  // number after it sets selectable: 0 is "true", 1 is "false", 2 is "radio", and 3 leaves the
  // attribute out, as the first four rows show.
  const struct {
    int32_t format;
    builder build;
    // The expected element also pins values that a builder rewrites. An item class "ipm.task"
    // becomes "Task" whatever its case, "IPM.Note" becomes "Message", and a directory is "Folder"
    // even for "IPM.Contact". The server name fs1 gains two leading backslashes. Size 5000000000
    // must survive although it does not fit in 32 bits.
    const char* entry;
  } rows[] = {
      {f::linuxfilesystem,
       [](smartbrowse& s) { return s.add_linuxfs(false, 0, "a", "d", 5000000000, "t", "u", "g", "rw"); },
       "<file selectable=\"true\" name=\"a\" date=\"d\" size=\"5000000000\" type=\"t\" user=\"u\" group=\"g\" "
       "perm=\"rw\"/>"},
      {f::windowsfilesystem, [](smartbrowse& s) { return s.add_windowsfs(true, 1, "a", "d", 1, "t", "u", "g", "rw"); },
       "<dir selectable=\"false\" name=\"a\" date=\"d\" size=\"1\" type=\"t\" user=\"u\" group=\"g\" perm=\"rw\"/>"},
      {f::database, [](smartbrowse& s) { return s.add_db(true, 2, "a", "d", 7); },
       "<dir selectable=\"radio\" name=\"a\" date=\"d\" count=\"7\"/>"},
      {f::mossvss, [](smartbrowse& s) { return s.add_mossvss(true, 3, "a", "t", "d", 2, "c"); },
       "<dir name=\"a\" type=\"t\" date=\"d\" size=\"2\" component_name=\"c\"/>"},
      {f::exchvssfed, [](smartbrowse& s) { return s.add_exchvssfed(true, 0, "a", "t", "u"); },
       "<dir selectable=\"true\" name=\"a\" type=\"t\" user=\"u\"/>"},
      {f::exchdb, [](smartbrowse& s) { return s.add_exchdb(true, 0, "a"); }, "<dir selectable=\"true\" name=\"a\"/>"},
      {f::exchmbx, [](smartbrowse& s) { return s.add_exchmbx(true, 0, "a", "3", "4"); },
       "<dir selectable=\"true\" name=\"a\" size=\"3\" count=\"4\"/>"},
      {f::exchitem,
       [](smartbrowse& s) { return s.add_exchitem(false, 0, "ipm.task", "s", "fr", "to", "d", "9", "1", "r"); },
       "<file selectable=\"true\" type=\"Task\" name=\"s\" from=\"fr\" to=\"to\" date=\"d\" size=\"9\" count=\"1\" "
       "recordid=\"r\"/>"},
      {f::exchitem, [](smartbrowse& s) { return s.add_exchitem(false, 0, "IPM.Note", "s", "", "", "", "", "", ""); },
       "<file selectable=\"true\" type=\"Message\" name=\"s\" from=\"\" to=\"\" date=\"\" size=\"\" count=\"\" "
       "recordid=\"\"/>"},
      {f::exchitem, [](smartbrowse& s) { return s.add_exchitem(true, 0, "IPM.Contact", "s", "", "", "", "", "", ""); },
       "<dir selectable=\"true\" type=\"Folder\" name=\"s\" from=\"\" to=\"\" date=\"\" size=\"\" count=\"\" "
       "recordid=\"\"/>"},
      {f::sql, [](smartbrowse& s) { return s.add_sql(true, 0, "a", "d", 3, "db", "sa"); },
       "<dir selectable=\"true\" name=\"a\" date=\"d\" size=\"3\" type=\"db\" user=\"sa\"/>"},
      {f::ndmpitem, [](smartbrowse& s) { return s.add_ndmpitem(true, 0, "a", 3, "t"); },
       "<dir selectable=\"true\" name=\"a\" size=\"3\" fstype=\"t\"/>"},
      {f::exchdbinfo, [](smartbrowse& s) { return s.add_exchdbinfo(true, 0, "a", 3); },
       "<dir selectable=\"true\" name=\"a\" size=\"3\"/>"},
      {f::hyperv_vm_backup, [](smartbrowse& s) { return s.add_hyperv_vm_backup(true, 0, "a", "g", ""); },
       "<dir selectable=\"true\" name=\"a\" guid=\"g\" recordid=\"\"/>"},
      {f::hyperv_vm_restore, [](smartbrowse& s) { return s.add_hyperv_vm_restore(true, 0, "a", "g", "r", "os", "fq"); },
       "<dir selectable=\"true\" name=\"a\" guid=\"g\" recordid=\"r\" os=\"os\" fqdn=\"fq\"/>"},
      {f::csv_vm_backup, [](smartbrowse& s) { return s.add_csv_vm_backup(true, 0, "a", "g", "r", "res", "o"); },
       "<dir selectable=\"true\" name=\"a\" guid=\"g\" recordid=\"r\" resource_name=\"res\" owner=\"o\"/>"},
      {f::csv_vm_restore,
       [](smartbrowse& s) { return s.add_csv_vm_restore(true, 0, "a", "g", "r", "res", "vm", "os", "fq", "o"); },
       "<dir selectable=\"true\" name=\"a\" guid=\"g\" recordid=\"r\" resource_name=\"res\" vm_name=\"vm\" os=\"os\" "
       "fqdn=\"fq\" owner=\"o\"/>"},
      {f::hyperv_vhd, [](smartbrowse& s) { return s.add_hyperv_vhd(false, 0, "a", "5", "r"); },
       "<file selectable=\"true\" name=\"a\" size=\"5\" recordid=\"r\"/>"},
      {f::vhd_info, [](smartbrowse& s) { return s.add_vhd_info(false, 0, "a", "v", "ok", "ide", "vm"); },
       "<file selectable=\"true\" name=\"a\" vhd=\"v\" Status=\"ok\" Controller=\"ide\" vmname=\"vm\"/>"},
      {f::partition_info, [](smartbrowse& s) { return s.add_partition_info(false, 0, "a", "C:", "g", "vm"); },
       "<file selectable=\"true\" name=\"a\" volume=\"C:\" guid=\"g\" vmname=\"vm\"/>"},
      {f::dir_info, [](smartbrowse& s) { return s.add_dir_info(true, 0, "a", "d", 4, "g", "vm"); },
       "<dir selectable=\"true\" name=\"a\" date=\"d\" size=\"4\" guid=\"g\" vmname=\"vm\"/>"},
      {f::sqlitem, [](smartbrowse& s) { return s.add_sqlitem(false, 0, "Sales", "data", "PRIMARY", "C:\\d", "s.mdf"); },
       "<file selectable=\"true\" name=\"Sales\" type=\"data\" filegroup=\"PRIMARY\" path=\"C:\\d\" "
       "filename=\"s.mdf\"/>"},
      {f::sap_database, [](smartbrowse& s) { return s.add_sap_database(0, "a", "v", "r", "y", "rw"); },
       "<dir selectable=\"true\" name=\"a\" version=\"v\" role=\"r\" active=\"y\" openmode=\"rw\"/>"},
      {f::sap_tablespace, [](smartbrowse& s) { return s.add_sap_tablespace(0, "1", "a", "c", "ok"); },
       "<dir selectable=\"true\" tsid=\"1\" name=\"a\" contents=\"c\" status=\"ok\"/>"},
      {f::sap_datafile, [](smartbrowse& s) { return s.add_sap_datafile(0, "2", "a", "9", "ok", "y", "c", "h"); },
       "<file selectable=\"true\" dfid=\"2\" name=\"a\" size=\"9\" status=\"ok\" enabled=\"y\" crdate=\"c\" "
       "chdate=\"h\"/>"},
      {f::hyperv_cli_vm_backup, [](smartbrowse& s) { return s.add_hyperv_cli_vm_backup(true, 0, "a"); },
       "<dir selectable=\"true\" name=\"a\"/>"},
      {f::csv_cli_vm_backup, [](smartbrowse& s) { return s.add_csv_cli_vm_backup(true, 0, "a", "res", "o"); },
       "<dir selectable=\"true\" name=\"a\" resource_name=\"res\" owner=\"o\"/>"},
      {f::win_file_server, [](smartbrowse& s) { return s.add_win_file_server(true, 0, "fs1", "server", "o"); },
       "<dir selectable=\"true\" name=\"\\\\fs1\" type=\"server\" owner=\"o\"/>"},
      {f::win_file_share, [](smartbrowse& s) { return s.add_win_file_share(true, 0, "a", "C:\\s", "d"); },
       "<dir selectable=\"true\" name=\"a\" path=\"C:\\s\" description=\"d\"/>"},
      {f::win_file_or_folder, [](smartbrowse& s) { return s.add_win_file_or_folder(false, 0, "a", "file", "5"); },
       "<file selectable=\"true\" name=\"a\" type=\"file\" size=\"5\"/>"},
      {f::qkvss_writerlist, [](smartbrowse& s) { return s.add_writer(true, 0, "a"); },
       "<dir selectable=\"true\" name=\"a\"/>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.entry);
    smartbrowse sb;
    sb.set_format(r.format);
    ASSERT_TRUE(r.build(sb));
    // Child 0 is the header that set_format made and child 1 is the new entry. These are
    // assertions that stop the test, because the next line would read past the end if the entry
    // were missing.
    ASSERT_EQ(sb.children().size(), 2u);
    EXPECT_EQ(canonical(sb.children()[1]), canonical(std::string(r.entry)));
  }

  // A builder of another format than the answer's is a programming error.
  debug::addsrcfileexception("smartbrowse", MSG_ERR_INVALID_PARAMETERS);
  smartbrowse sb;
  sb.set_format(f::sql);
  // The answer is in sql format, while add_writer builds a qkvss_writerlist entry and the next
  // line offers a sqlitem one. Both must throw while the exception registered above is in force,
  // and the later count of 1 shows that neither left anything beside the header.
  EXPECT_THROW(sb.add_writer(true, 0, "a"), server_exception);
  EXPECT_THROW(sb.add_entry(smartbrowse::make_entry(f::sqlitem, true, 0)), server_exception);
  debug::removesrcfileexception("smartbrowse");
  EXPECT_EQ(sb.children().size(), 1u);

  pathelem e = smartbrowse::make_entry(f::sql, true, 0);
  EXPECT_FALSE(smartbrowse::set_entry_attribute(e, "", "x"));
  // An attribute need not be a column of the entry's format: "custom" is not among the sql columns
  // and is still stored. An empty name is refused with false.
  EXPECT_TRUE(smartbrowse::set_entry_attribute(e, "custom", "x"));
  EXPECT_STREQ(e.element->get("custom").c_str(), "x");
}

TEST(smartbrowse, the_browse_message_of_a_path) {
  auto request = [](const char* path, const char* wid = "Browse", const char* type = "browse_contents") {
    return message_of(std::string("<") + type + " wid=\"" + wid + "\" path=\"" + path + "\"/>");
  };
  // The position in this list is what the rows below expect. Entries 3 and 4 are decoys with a
  // wrong wid and a wrong type, and entries 2 and 5 name the same path in different case and
  // slashes.
  const std::vector<ctl_messagep> messages = {request(""),
                                              request("c:/data/a"),
                                              request("C:\\Data\\B"),
                                              request("c:/data/b", "W1"),
                                              request("c:/data/c", "Browse", "cancel"),
                                              request("c:/data/b")};
  // Position 6 is the end iterator, meaning no match. "C:\DATA\b" gives 2, not 5, because the
  // first match wins with case and slash direction ignored. "c:\data\c" gives 6 because its one
  // candidate is a cancel message. An empty path matches the request with the empty path, but a
  // lone backslash does not.
  const struct {
    const char* path;
    long position;
  } rows[] = {{"C:\\DATA\\b", 2}, {"c:\\data\\a", 1}, {"", 0}, {"\\", 6}, {"c:\\data\\c", 6}, {"d:\\x", 6}};
  for (const auto& r : rows) {
    auto found = find_browse_request_for_path(messages.begin(), messages.end(), upath(r.path));
    EXPECT_EQ(found - messages.begin(), r.position) << r.path;
  }
}

TEST(smartbrowse, an_answer_read_back_from_a_file) {
  const std::string text =
      "<browse_contents mid=\"1/1/41\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" path=\"SQLDEMO\">"
      "<catalog><flag name=\"sb-Name-1\" type=\"string\" value=\"Sales\"/></catalog>"
      "<dir name=\"Sales\"/></browse_contents>";
  fileref file;
  file.from_ustring(ustring(text));
  smartbrowse sb(file);
  EXPECT_STREQ(sb.get_path().c_str(), "SQLDEMO");
  EXPECT_EQ(sb.children().size(), 2u);
  // The filter is rebuilt from the catalog of the file's text, with no call to set it. The 1 at
  // the end of "sb-Name-1" reads as "equal to", where the 2 in the sized request reads as "greater
  // than".
  EXPECT_STREQ(sb.get_filter_label().c_str(), "Name equal to Sales");

  line_capture lines;
  fileref other_file;
  other_file.from_ustring("<cancel wid=\"Browse\"/>");
  smartbrowse other(other_file);
  // The "(2)" sets the line for a file apart from the one written for a request message, so this
  // check cannot be met by the other constructor's text.
  EXPECT_TRUE(lines.contains("Invalid browse message (2): <cancel"));
}

}  // namespace

}  // namespace smartbrowse_tests
