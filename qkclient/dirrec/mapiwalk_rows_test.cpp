#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dirrec/direlem.h"
#include "dirrec/mapi_test_support.h"
#include "dirrec/mapiname.h"
#include "dirrec/mapiwalk.h"

namespace {

using row = std::vector<std::pair<ULONG, std::string>>;

// The Unix epoch in 100-nanosecond ticks since 1601, the unit of Windows file times.
constexpr uint64_t kTicks1970 = 116444736000000000ULL;

// A second is 10000000 ticks: 1700000000 gives 116444736000000000 + 17000000000000000 =
// 133444736000000000, passed on as decimal text because row values are strings.
std::string ticks_of(int64_t seconds) { return std::to_string(kTicks1970 + static_cast<uint64_t>(seconds) * 10000000); }

class mapiwalk_rows : public mapi_test {
 protected:
  // One row through a table with the walk's columns, into an element.
  HRESULT convert(const row& values, DIRELEM& e, const char* folder_path = "\\Inbox", bool associated = false,
                  bool mailbox_columns = false) {
    // The columns are set before the query because they decide which properties the row carries
    // and in which order. The row set does not depend on the table, which can go before the
    // conversion; the rows themselves must live until PropsToDirelem has returned.
    IMAPITable* table = mapi_standin::new_table({values});
    table->SetColumns((mailbox_columns ? mapi_mailbox_columns : mapi_folder_columns).get(), 0);
    SRowSet* rows = nullptr;
    EXPECT_EQ(table->QueryRows(10, 0, &rows), 0);
    table->Release();
    HRESULT hr = state.PropsToDirelem(rows, e, upath(folder_path, 2), associated, 0);
    FreeProws(rows);
    return hr;
  }

  // The name part of an item element's name (before its entry id).
  static std::string item_name(const DIRELEM& e) {
    // Searching from the end cuts at the bracket that opens the entry id, so "One<0102>" gives
    // "One". Without a bracket rfind returns npos and the whole name comes back.
    std::string name = e.get_file_name().c_str();
    return name.substr(0, name.rfind('<'));
  }

  mapiwalk::treewalkimpl state;
};

// The first property present wins, in the order display name, subject, message class; with none of
// them the name is "UnNamed". Present but empty is not the same as absent: an empty subject is
// still chosen, and then becomes a single blank.
TEST_F(mapiwalk_rows, a_message_is_named_by_display_name_subject_class_or_nothing) {
  const std::string id("\x01\x02", 2);
  const struct {
    row values;
    const char* name;
    const char* trace;
  } cases[] = {
      {{{PR_OBJECT_TYPE, "5"},
        {PR_LONGTERM_ENTRYID_FROM_TABLE, id},
        {PR_DISPLAY_NAME_W, "Shown"},
        {PR_SUBJECT_W, "Subject"},
        {PR_MESSAGE_CLASS_W, "IPM.Note"}},
       "Shown",
       "<6740>using PR_DISPLAY_NAME_W"},
      {{{PR_OBJECT_TYPE, "5"},
        {PR_LONGTERM_ENTRYID_FROM_TABLE, id},
        {PR_SUBJECT_W, "Subject"},
        {PR_MESSAGE_CLASS_W, "IPM.Note"}},
       "Subject",
       "<6741>using PR_SUBJECT_W"},
      {{{PR_OBJECT_TYPE, "5"}, {PR_LONGTERM_ENTRYID_FROM_TABLE, id}, {PR_MESSAGE_CLASS_W, "IPM.Note"}},
       "IPM.Note",
       "<6018>using PR_MESSAGE_CLASS"},
      {{{PR_OBJECT_TYPE, "5"}, {PR_LONGTERM_ENTRYID_FROM_TABLE, id}}, "UnNamed", nullptr},
      {{{PR_OBJECT_TYPE, "5"}, {PR_LONGTERM_ENTRYID_FROM_TABLE, id}, {PR_SUBJECT_W, ""}},
       " ",
       "<6741>using PR_SUBJECT_W"},  // a name must exist
  };
  xflag[MAPI_OPTION_WORD] = MAPI_TRACE_WALK;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropped per case, or a trace line left by an earlier case could satisfy the checks of a
    // later one.
    lines_.clear();
    DIRELEM e;
    EXPECT_EQ(convert(c.values, e), 0);
    EXPECT_EQ(item_name(e), c.name);
    EXPECT_EQ(std::string(e.get_file_name().c_str()), std::string(c.name) + "<0102>");
    EXPECT_STREQ(e.get_path().image("\\").c_str(), (std::string("\\Inbox\\") + c.name + "<0102>").c_str());
    if (c.trace) EXPECT_TRUE(lines_.contains(c.trace));
    EXPECT_TRUE(lines_.contains(std::string("<6742>mapiwalk::treewalkimpl::PropsToDirelem Item=") + c.name));
    EXPECT_TRUE(e.is_mail_item());
    EXPECT_EQ(e.get_base_attr(), 0x80);
    fileref entry;
    e.get_entry_id(entry);
    EXPECT_EQ(hex_of(entry), "01 02");
  }
}

// The limit counts the name and the hex digits but not the two angle brackets. An id of 46 bytes
// makes 92 digits, which leaves 250 - 92 = 158 bytes for the name.
TEST_F(mapiwalk_rows, a_name_and_the_entry_ids_digits_stay_within_250_bytes) {
  const std::string id(46, 'i');
  DIRELEM e;
  EXPECT_EQ(
      convert({{PR_OBJECT_TYPE, "5"}, {PR_LONGTERM_ENTRYID_FROM_TABLE, id}, {PR_SUBJECT_W, std::string(300, 's')}}, e),
      0);
  EXPECT_EQ(item_name(e), std::string(158, 's'));
  EXPECT_TRUE(lines_.contains("subject name (truncated) : " + std::string(158, 's') + " length: 158"));
  // The cut never splits a character.
  DIRELEM wide;
  // The two-byte character would fill bytes 158 and 159, one past the room of 158, so the whole
  // character is dropped and 157 bytes remain.
  EXPECT_EQ(convert({{PR_OBJECT_TYPE, "5"},
                     {PR_LONGTERM_ENTRYID_FROM_TABLE, id},
                     {PR_SUBJECT_W, std::string(157, 's') + "\xc3\xa9" + "tail"}},
                    wide),
            0);
  EXPECT_EQ(item_name(wide), std::string(157, 's'));
  // An entry id that leaves no room still leaves the name's first character, and the item its path.
  for (size_t bytes : {125, 200}) {
    SCOPED_TRACE(bytes);
    DIRELEM huge;
    lines_.clear();
    const std::string id(bytes, 'i');
    EXPECT_EQ(convert({{PR_OBJECT_TYPE, "5"}, {PR_LONGTERM_ENTRYID_FROM_TABLE, id}, {PR_SUBJECT_W, "Hi"}}, huge), 0);
    ustring hex;
    mapiname::to_hex(id.data(), static_cast<int32_t>(id.size()), hex);
    const std::string tagged = std::string("H<") + hex.c_str() + ">";
    EXPECT_EQ(std::string(huge.get_file_name().c_str()), tagged);
    EXPECT_EQ(std::string(huge.get_path().image("\\").c_str()), "\\Inbox\\" + tagged);
    EXPECT_FALSE(lines_.contains("<6743>Empty name"));
  }
}

// A row without PR_OBJECT_TYPE is taken as a mailbox. Its path starts with a backslash even under
// an empty folder path, and "\@all" is not kept as a parent, while "\Server" is. A folder under an
// empty path gets its bare name. Escaping the slash keeps "A/B" one level of the path.
TEST_F(mapiwalk_rows, folders_and_mailboxes_are_named_by_their_escaped_display_names) {
  const std::string folder_type = "3";
  const struct {
    row values;
    const char* folder_path;
    const char* name;
    const char* path;
  } cases[] = {
      {{{PR_OBJECT_TYPE, folder_type}, {PR_DISPLAY_NAME_W, "A/B"}}, "\\Inbox", "A&#x2f;B", "\\Inbox\\A&#x2f;B"},
      {{{PR_OBJECT_TYPE, folder_type}, {PR_DISPLAY_NAME_W, "A/B"}}, "", "A&#x2f;B", "A&#x2f;B"},
      {{{PR_OBJECT_TYPE, folder_type}}, "\\Inbox", " ", "\\Inbox\\ "},
      {{{PR_DISPLAY_NAME_W, "Ann"}}, "", "Ann", "\\Ann"},
      {{{PR_DISPLAY_NAME_W, "Ann"}}, "\\@all", "Ann", "\\Ann"},
      {{{PR_DISPLAY_NAME_W, "Ann"}}, "\\", "Ann", "\\Ann"},
      {{{PR_DISPLAY_NAME_W, "Ann"}}, "\\Server", "Ann", "\\Server\\Ann"},
      {{{PR_DISPLAY_NAME_W, "R&D <team>"}}, "", "R&amp;D &lt;team&gt;", "\\R&amp;D &lt;team&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DIRELEM e;
    EXPECT_EQ(convert(c.values, e, c.folder_path), 0);
    EXPECT_STREQ(e.get_file_name().c_str(), c.name);
    EXPECT_STREQ(e.get_path().image("\\").c_str(), c.path);
    EXPECT_EQ(e.get_base_attr(), 0x90);
    EXPECT_EQ(e.get_kind(), DIRELEM::KIND_MAIL);
  }
  // The element carries the escaped backslash, while the warning quotes the display name as it was
  // read.
  DIRELEM backslash;
  EXPECT_EQ(convert({{PR_DISPLAY_NAME_W, "Domain\\ann"}}, backslash, ""), 0);
  EXPECT_STREQ(backslash.get_file_name().c_str(), "Domain&#x5c;ann");
  EXPECT_TRUE(
      lines_.contains("Warning: <6014>mapiwalk::treewalkimpl::PropsToDirelem embedded \\ in strName=Domain\\ann"));
}

// The modification time wins when both times are present, and the creation time fills in when it
// is missing. The hidden flag comes from the associated argument, not from a column of the row.
TEST_F(mapiwalk_rows, sizes_times_and_the_associated_flag) {
  const std::string id("\x01", 1);
  DIRELEM e;
  EXPECT_EQ(convert({{PR_OBJECT_TYPE, "5"},
                     {PR_LONGTERM_ENTRYID_FROM_TABLE, id},
                     {PR_SUBJECT_W, "S"},
                     {PR_MESSAGE_SIZE, "4096"},
                     {PR_LAST_MODIFICATION_TIME, ticks_of(1700000000)},
                     {PR_CREATION_TIME, ticks_of(1600000000)}},
                    e, "\\Inbox", true),
            0);
  EXPECT_EQ(e.get_size(), 4096);
  EXPECT_EQ(e.get_nominalsize(), 4096);
  EXPECT_EQ(e.get_base_mtime(), 1700000000);
  EXPECT_TRUE(e.is_hidden());
  DIRELEM created;
  EXPECT_EQ(
      convert({{PR_OBJECT_TYPE, "5"}, {PR_LONGTERM_ENTRYID_FROM_TABLE, id}, {PR_CREATION_TIME, ticks_of(1600000000)}},
              created),
      0);
  EXPECT_EQ(created.get_base_mtime(), 1600000000);
  EXPECT_FALSE(created.is_hidden());
  DIRELEM neither;
  // A non-zero start value shows that the conversion writes 0 when the row has neither time,
  // instead of leaving the old one.
  neither.set_base_mtime(5);
  EXPECT_EQ(convert({{PR_OBJECT_TYPE, "5"}, {PR_LONGTERM_ENTRYID_FROM_TABLE, id}}, neither), 0);
  EXPECT_EQ(neither.get_base_mtime(), 0);
  EXPECT_FALSE(lines_.contains("assert"));
}

TEST_F(mapiwalk_rows, the_item_trace_shows_every_column) {
  xflag[MAPI_OPTION_WORD] = MAPI_TRACE_ITEMS;
  DIRELEM e;
  EXPECT_EQ(convert({{PR_LONGTERM_ENTRYID_FROM_TABLE, "id"},
                     {PR_DISPLAY_NAME_W, "Ann"},
                     {PR_NT_USER_NAME_W, "CORP\\ann"},
                     {PR_CONTENT_COUNT, "12"}},
                    e, "", true, true),
            0);
  EXPECT_TRUE(lines_.contains("<6019>mapiwalk::treewalkimpl::PropsToDirelem Associated Contents Table Ann"));
  EXPECT_TRUE(lines_.contains("<6020>mapiwalk::treewalkimpl::PropsToDirelem Ann 0"));
  // Four values were supplied, yet nine lines appear: a column without a value keeps its slot, so
  // the positions stay fixed.
  EXPECT_EQ(count_lines(lines_, "<6424>tag["), 9);
  EXPECT_TRUE(lines_.contains("<6424>tag[0]=66700102 PR_LONGTERM_ENTRYID_FROM_TABLE="));
  // A missing value comes back with the error type 000A in the low half of its tag, which is why
  // PR_OBJECT_TYPE does not show its usual type here. The tag is printed without its leading zero.
  EXPECT_TRUE(lines_.contains("<6424>tag[1]=FFE000A PR_OBJECT_TYPE="));  // missing: a mailbox
  EXPECT_TRUE(lines_.contains("<6424>tag[5]=66A0001F PR_NT_USER_NAME=CORP\\ann"));
  EXPECT_TRUE(lines_.contains("<6424>tag[6]=36020003 PR_CONTENT_COUNT=12"));
  EXPECT_TRUE(lines_.contains("<6424>tag[8]=E08000A PR_MESSAGE_SIZE="));
}

TEST_F(mapiwalk_rows, no_rows_is_an_invalid_argument) {
  DIRELEM e;
  EXPECT_EQ(state.PropsToDirelem(nullptr, e, upath("\\Inbox", 2), false, 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_TRUE(lines_.contains("Warning: <5874>mapiwalk::treewalkimpl::PropsToDirelem Invalid arg pRows == NULL"));
  // A message without an entry id gets no name of its own.
  DIRELEM nameless;
  // The result is still 0, so a caller cannot tell this case by the return code; the blank name
  // and the log line are the signs of it.
  EXPECT_EQ(convert({{PR_OBJECT_TYPE, "5"}, {PR_SUBJECT_W, "Lost"}}, nameless), 0);
  EXPECT_STREQ(nameless.get_file_name().c_str(), " ");
  EXPECT_TRUE(lines_.contains("<6743>Empty name in mapiwalk::getnext path=\\Inbox"));
}

}  // namespace
