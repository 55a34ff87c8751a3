// View paths: the header a format announces, entries and their columns, and the answer a viewpath
// fills once.
#include "browse/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "browse_test_support.h"
#include "capture.h"

namespace views_tests {

namespace {

using browse_test_support::canonical;
using c = listing_column;
using f = listing_format;

// The number of captured lines that contain the text.
int count_lines(const line_capture& lines, const std::string& text) {
  // Adds 1 for each line with a match, however often the text occurs in it, because the comparison
  // yields 0 or 1.
  int n = 0;
  for (const std::string& line : lines.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// Registers the views assertions to throw while in scope.
struct throwing_views_asserts {
  // Once registered, a failed views assertion surfaces as a server_exception, which EXPECT_THROW
  // can observe.
  throwing_views_asserts() { debug::addsrcfileexception("views", MSG_ERR_INVALID_PARAMETERS); }
  // Takes back the registration under the same name; being a destructor, it also runs when a test
  // leaves its scope early.
  ~throwing_views_asserts() { debug::removesrcfileexception("views"); }
};

// Covers the path from a format number to its header, then the header built straight from a column
// array, then the check that recognises a header.
TEST(views, header_of_a_format) {
  EXPECT_EQ(canonical(view_header_for_format(f::sql)),
            canonical("<header numcolumns=\"5\">\n"
                      "  <column order=\"1\" name=\"Name\" xmltag=\"name\" type=\"string\" />\n"
                      "  <column order=\"2\" name=\"Date\" xmltag=\"date\" type=\"string\" />\n"
                      "  <column order=\"3\" name=\"Size\" xmltag=\"size\" type=\"int\" />\n"
                      "  <column order=\"4\" name=\"Type\" xmltag=\"type\" type=\"string\" />\n"
                      "  <column order=\"5\" name=\"User\" xmltag=\"user\" type=\"string\" />\n"
                      "</header>\n"));
  // Hidden rows are not announced: seven of linuxfilesystem's eight, two of partition_info's four.
  xml_messagep linux_header = view_header_for_format(f::linuxfilesystem);
  // Seven columns whose last order is 7 place the hidden row at the end of the table: hidden rows
  // use up a number, so one hidden earlier would push the last order to 8.
  EXPECT_STREQ(linux_header->get("numcolumns").c_str(), "7");
  ASSERT_EQ(linux_header->children.size(), 7u);
  EXPECT_STREQ(linux_header->children.back()->get("order").c_str(), "7");
  xml_messagep partition = view_header_for_format(f::partition_info);
  EXPECT_STREQ(partition->get("numcolumns").c_str(), "2");
  EXPECT_STREQ(partition->children[1]->get("xmltag").c_str(), "volume");

  // A hidden row keeps its place in the numbering.
  const view_column gap[] = {{c::name, "name", false, "name", true},
                             {c::guid, "guid", false, "guid", false},
                             {c::size, "size", true, "size", true}};
  // The count leaves out hidden rows while the order does not, so a header with numcolumns 2 can
  // hold order 3. That column sits at children[1], which is why order cannot serve as an index
  // into the children.
  EXPECT_EQ(canonical(view_build_header(gap)),
            canonical("<header numcolumns=\"2\">\n"
                      "  <column order=\"1\" name=\"Name\" xmltag=\"name\" type=\"string\" />\n"
                      "  <column order=\"3\" name=\"Size\" xmltag=\"size\" type=\"int\" />\n"
                      "</header>\n"));

  // A format without a table gives a null handle, not a header with zero columns, so callers have
  // to test for null before reading it.
  for (int32_t none : {int32_t{f::fnone}, 34, -2}) EXPECT_TRUE(view_header_for_format(none).isnull()) << none;
  EXPECT_TRUE(view_is_header(view_header_for_format(f::sql)));
  // The tag is compared without regard to case, and an element with no columns still counts as a
  // header. The null message below answers false.
  EXPECT_TRUE(view_is_header(xml_messagep(new xml_message(ustring("HEADER")))));
  EXPECT_FALSE(view_is_header(xml_messagep(new xml_message(ustring("dir")))));
  EXPECT_FALSE(view_is_header(xml_messagep()));
}

// The selection type decides the selectable attribute: 0 gives "true", 1 gives "false", 2 gives
// "radio", and values outside these, here 3 and -1, leave the attribute out. An empty saveas is
// still written, as saveas="".
TEST(views, entries_carry_selection_name_and_saveas) {
  const struct {
    int32_t format;
    bool isdir;
    int32_t seltype;
    const char* name;
    const char* saveas;
    const char* text;
  } rows[] = {
      {f::sql, true, 0, "Sales", "", "<dir selectable=\"true\" name=\"Sales\" saveas=\"\" />\n"},
      {f::sql, false, 1, "a&b", "copy", "<file selectable=\"false\" name=\"a&amp;b\" saveas=\"copy\" />\n"},
      {f::sql, true, 2, "x", "", "<dir selectable=\"radio\" name=\"x\" saveas=\"\" />\n"},
      {f::sql, true, 3, "x", "", "<dir name=\"x\" saveas=\"\" />\n"},
      {f::sql, true, -1, "x", "", "<dir name=\"x\" saveas=\"\" />\n"},
      // sqlitem names its entries by the Logical Name column: make_entry writes no name.
      {f::sqlitem, false, 0, "data", "", "<file selectable=\"true\" saveas=\"\" />\n"},
      {f::fnone, true, 0, "x", "s", "<dir selectable=\"true\" saveas=\"s\" />\n"},
  };
  for (const auto& r : rows) {
    // The element takes its tag from isdir, dir or file, and the format travels beside it in the
    // pathelem, even for fnone, which has no table.
    pathelem e = view::make_entry(r.format, r.isdir, r.seltype, r.name, r.saveas);
    EXPECT_EQ(e.format, r.format);
    EXPECT_EQ(canonical(e.element), canonical(r.text)) << r.name << "/" << r.seltype;
  }
}

// The views_add_item functions fill an empty pathelem given by the caller, format included, and
// put further columns on top of what make_entry writes.
TEST(views, the_entries_of_the_backup_views) {
  pathelem file;
  // The name appears although make_entry writes none for sqlitem, so it has to be set as a column
  // of its own. The empty filegroup stays in the element as an empty attribute.
  views_add_item_6(file, false, "Sales_log", "log", "", "C:\\Data\\Sales_log.ldf", "Sales_log.ldf");
  EXPECT_EQ(file.format, f::sqlitem);
  EXPECT_EQ(canonical(file.element),
            canonical("<file selectable=\"true\" saveas=\"\" type=\"log\" name=\"Sales_log\" filegroup=\"\" "
                      "path=\"C:\\Data\\Sales_log.ldf\" filename=\"Sales_log.ldf\" />\n"));
  pathelem database;
  views_add_item_4(database, "Sales", "db", "2024-03-01 12:00:00", "42");
  EXPECT_EQ(canonical(database.element),
            canonical("<dir selectable=\"true\" name=\"Sales\" saveas=\"\" type=\"db\" date=\"2024-03-01 12:00:00\" "
                      "size=\"42\" />\n"));
  pathelem sized;
  // 5000000000 does not fit in 32 bits, so this row fails if the size is narrowed anywhere on its
  // way into the attribute.
  views_add_item_int(sized, ".system_info", 5000000000);
  EXPECT_EQ(canonical(sized.element),
            canonical("<dir selectable=\"false\" name=\".system_info\" saveas=\"\" size=\"5000000000\" />"));
  EXPECT_EQ(sized.image().to_std(), sized.element->write_to_string("\n").to_std());
}

// Columns are addressed by listing_column and the format of the entry finds the attribute, so the
// same call can succeed for one format and fail for another.
TEST(views, column_values_through_the_format) {
  pathelem e = view::make_entry(f::sql, true, 0, "Sales", "");
  ustring text;
  int32_t number = -1;
  EXPECT_TRUE(nsViews::viewpath::set_column_value(e, c::size, 42));
  // The number starts at -1, so 42 can only come from this read.
  EXPECT_TRUE(nsViews::viewpath::get_column_value(e, c::size, number));
  EXPECT_EQ(number, 42);
  // Backslash and angle brackets come back unchanged, so callers pass and receive plain text and
  // do no escaping of their own.
  EXPECT_TRUE(nsViews::viewpath::set_column_value(e, c::user, "dom\\<me>"));
  EXPECT_TRUE(nsViews::viewpath::get_column_value(e, c::user, text));
  EXPECT_STREQ(text.c_str(), "dom\\<me>");
  // A column the format has no attribute for: nothing written, nothing read.
  EXPECT_FALSE(nsViews::viewpath::set_column_value(e, c::guid, "g"));
  // A refused write must leave the element as it was, without a stray attribute.
  EXPECT_FALSE(e.element->exists("guid"));
  text = "stale";
  // A failed read empties the output instead of leaving it alone, so a caller cannot preload a
  // default and expect to keep it.
  EXPECT_FALSE(nsViews::viewpath::get_column_value(e, c::guid, text));
  EXPECT_TRUE(text.isempty());
  // A column of the format the entry lacks; an empty value reads as 0.
  EXPECT_FALSE(nsViews::viewpath::get_column_value(e, c::date, text));
  // The date is a sql column, yet reading it failed above because the entry had no such attribute.
  // Once set, even to empty text, it reads successfully and turns the number from 42 into 0.
  EXPECT_TRUE(nsViews::viewpath::set_column_value(e, c::date, ""));
  EXPECT_TRUE(nsViews::viewpath::get_column_value(e, c::date, number));
  EXPECT_EQ(number, 0);
}

// Follows one viewpath from construction through its single answer. The header goes in first and
// the entry after it, and computeanswer then puts both into the reply.
TEST(views, the_answer_of_a_viewpath) {
  // The path holds a character reference as literal text. get_path returns it untouched, while the
  // written answer escapes its ampersand once more.
  nsViews::viewpath vp(f::sized_item, "srv&#x5c;inst/Sales");
  vp.reply()->set_mid("1/1/32");
  pathelem e;
  views_add_item_int(e, ".system_info", 0);
  EXPECT_TRUE(vp.add_entry(e));
  // One entry makes two children because the header is a child too; maxelems in the answer below
  // is 1, the children less the header.
  ASSERT_EQ(vp.children().size(), 2u);
  EXPECT_TRUE(view_is_header(vp.children()[0]));
  EXPECT_STREQ(vp.get_path().c_str(), "srv&#x5c;inst/Sales");

  // Capturing starts before the first computeanswer, so the count of 0 below shows that this call
  // did not take the already-done branch.
  line_capture lines;
  vp.computeanswer();
  const std::string answer = canonical(vp.reply());
  EXPECT_EQ(
      answer,
      canonical("<browse_contents mid=\"1/1/32\" ack=\"false\" pid=\"\" pidnum=\"-1\" wid=\"Browse\" "
                "path=\"srv&amp;#x5c;inst/Sales\" maxelems=\"1\" incomplete=\"0\" inprogress=\"false\" msgver=\"5\" "
                "supports-filters=\"false\">\n"
                "  <header numcolumns=\"2\">\n"
                "    <column order=\"1\" name=\"Name\" xmltag=\"name\" type=\"string\" />\n"
                "    <column order=\"2\" name=\"Size\" xmltag=\"size\" type=\"int\" />\n"
                "  </header>\n"
                "  <dir selectable=\"false\" name=\".system_info\" saveas=\"\" size=\"0\" />\n"
                "</browse_contents>\n"));
  // Answered once: later calls only trace and leave the reply as it is.
  EXPECT_EQ(count_lines(lines, "viewpath::computeanswer null message or done"), 0);
  vp.computeanswer();
  EXPECT_EQ(canonical(vp.answer_image().to_std()), answer);
  // One line comes from the repeated computeanswer and one from answer_image, which runs into the
  // same already-done check.
  EXPECT_EQ(count_lines(lines, "viewpath::computeanswer null message or done"), 2);

  // The answer is a browse message of the browse work order: its path reads back, split at "/".
  upath request_path;
  // Elements count from 0, so element(1) is the part after the slash. The assertion stops the test
  // here if no path was read.
  ASSERT_TRUE(vp.get_request_path(request_path));
  EXPECT_EQ(request_path.numelems(), 2);
  EXPECT_STREQ(request_path.element(1).c_str(), "Sales");
  nsViews::viewpath unanswered(f::sql, "x");
  // Before computeanswer has run there is no path in the reply to read back.
  EXPECT_FALSE(unanswered.get_request_path(request_path));
}

// maxelems is the number of children less one and never below 0, whether or not a header is among
// them: 0 and 1 entries both give "0", 3 entries give "2".
TEST(views, without_a_table_the_entries_alone_and_maxelems_one_less) {
  const struct {
    int entries;
    const char* maxelems;
  } rows[] = {{0, "0"}, {1, "0"}, {3, "2"}};
  for (const auto& r : rows) {
    nsViews::viewpath vp(f::fnone, "p");
    // The entries are identical and all of them are kept, so add_entry does not filter duplicates;
    // callers who need that ask has_entry first.
    for (int i = 0; i < r.entries; ++i) vp.add_entry(view::make_entry(f::fnone, false, 0, "x", ""));
    vp.computeanswer();
    EXPECT_EQ(vp.reply()->xml->children.size(), static_cast<size_t>(r.entries));
    EXPECT_STREQ(vp.reply()->xml->get("maxelems").c_str(), r.maxelems) << r.entries;
  }
}

TEST(views, has_entry_by_name_with_case) {
  nsViews::viewpath vp(f::sql, "");
  vp.add_entry(view::make_entry(f::sql, true, 0, "Sales", ""));
  const struct {
    const char* name;
    bool found;
  } rows[] = {{"Sales", true}, {"sales", false}, {"Other", false}};
  // Each lookup builds a fresh element, so a match rests on the name and not on being the same
  // object.
  for (const auto& r : rows)
    EXPECT_EQ(vp.has_entry(view::make_entry(f::sql, true, 0, r.name, "").element), r.found) << r.name;
  // The header never matches, and an element without a name is reported and matches nothing.
  EXPECT_FALSE(vp.has_entry(view_header_for_format(f::sql)));
  // Capturing starts only now, so the message must come from the nameless element and not from the
  // lookups before.
  line_capture lines;
  EXPECT_FALSE(vp.has_entry(xml_messagep(new xml_message(ustring("dir")))));
  EXPECT_TRUE(lines.contains("Internal Error: missing name attribute for backup view element"));
}

TEST(views, a_second_format_or_an_entry_of_another_format_is_refused) {
  throwing_views_asserts asserts;
  nsViews::viewpath vp(f::sql, "p");
  EXPECT_THROW(vp.set_format(f::sqlitem), server_exception);
  EXPECT_THROW(vp.add_entry(view::make_entry(f::sqlitem, true, 0, "x", "")), server_exception);
  // The refused entry was not appended: the check comes before the change, and the constructor's
  // header is still the only child.
  EXPECT_EQ(vp.children().size(), 1u);  // the header alone
}

}  // namespace

}  // namespace views_tests
