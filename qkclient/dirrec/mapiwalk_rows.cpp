// One table row of the mail-store walk into a directory element: the column sets the walk asks
// for, how a row's kind is told (no object type: a mailbox; MAPI_FOLDER: a folder; anything else a
// message), how each kind is named and placed, its size and time, and the per-row trace.
#include <cstdint>

#include "base/debug.h"
#include "base/output.h"
#include "dirrec/direlem.h"
#include "dirrec/mail_element.h"
#include "dirrec/mapi_bind.h"
#include "dirrec/mapiname.h"
#include "dirrec/mapiwalk.h"
#include "text/format.h"
#include "xml/xml_message.h"

const SizedSPropTagArray<9> mapi_folder_columns = {
    9,
    {PR_LONGTERM_ENTRYID_FROM_TABLE, PR_OBJECT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_MESSAGE_CLASS_W,
     PR_LAST_MODIFICATION_TIME, PR_CREATION_TIME, PR_SUBJECT_W, PR_MESSAGE_SIZE}};

const SizedSPropTagArray<9> mapi_mailbox_columns = {
    9,
    {PR_LONGTERM_ENTRYID_FROM_TABLE, PR_OBJECT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_MESSAGE_CLASS_W,
     PR_NT_USER_NAME_W, PR_CONTENT_COUNT, PR_SUBJECT_W, PR_MESSAGE_SIZE}};

namespace {

// Positions of the columns in both sets.
enum : int {
  WALK_COL_ENTRYID = 0,
  WALK_COL_OBJECT_TYPE = 1,
  WALK_COL_DISPLAY_NAME = 2,
  WALK_COL_MESSAGE_CLASS = 4,
  WALK_COL_MODIFIED = 5,
  WALK_COL_CREATED = 6,
  WALK_COL_SUBJECT = 7,
  WALK_COL_SIZE = 8,
  WALK_ROW_COLUMNS = 9,
};

// The most bytes a message name and its entry id's hex digits take together.
constexpr int64_t kItemNameBytes = 250;

// The columns of one row; a column the row lacks reads as absent.
class row_columns {
 public:
  explicit row_columns(const SRow& row) : row_(row) {}
  const SPropValue* at(int i) const { return i < static_cast<int>(row_.cValues) ? &row_.lpProps[i] : nullptr; }
  // Present: the column carries the tag asked for (a missing property carries the error type).
  bool has(int i, ULONG tag) const { return at(i) && at(i)->ulPropTag == tag; }
  // A UTF-16 column in the names encoding (or through code_page); "" without it.
  ustring text(int i, ULONG tag, int code_page = -2) const {
    return has(i, tag) && at(i)->Value.lpszW ? ustring(code_page, at(i)->Value.lpszW) : ustring();
  }
  bool is_mailbox() const {
    return has(WALK_COL_OBJECT_TYPE, CHANGE_PROP_TYPE(PR_OBJECT_TYPE, PT_ERROR)) &&
           at(WALK_COL_OBJECT_TYPE)->Value.err == MAPI_E_NOT_FOUND;
  }
  bool is_folder() const {
    return has(WALK_COL_OBJECT_TYPE, PR_OBJECT_TYPE) && at(WALK_COL_OBJECT_TYPE)->Value.l == MAPI_FOLDER;
  }
  bool has_entry_id() const {
    return has(WALK_COL_ENTRYID, PR_ENTRYID) || has(WALK_COL_ENTRYID, PR_LONGTERM_ENTRYID_FROM_TABLE);
  }
  const SBinary& entry_id() const { return at(WALK_COL_ENTRYID)->Value.bin; }

 private:
  const SRow& row_;
};

// The name with every XML special character, '/' and '\' as entities: no path separator is left.
ustring walk_escaped(const ustring& raw) { return xml_message::convert_toentity(raw, true); }

// The names of the tags the item trace shows, by property id.
const char* walk_tag_name(ULONG tag) {
  struct named {
    ULONG tag;
    const char* name;
  };
  static const named kNames[] = {
      {PR_MESSAGE_CLASS, "PR_MESSAGE_CLASS"}, {PR_SUBJECT, "PR_SUBJECT"},
      {PR_MESSAGE_SIZE, "PR_MESSAGE_SIZE"},   {PR_RECORD_KEY, "PR_RECORD_KEY"},
      {PR_OBJECT_TYPE, "PR_OBJECT_TYPE"},     {PR_ENTRYID, "PR_ENTRYID"},
      {PR_DISPLAY_NAME, "PR_DISPLAY_NAME"},   {PR_EMAIL_ADDRESS, "PR_EMAIL_ADDRESS"},
      {PR_CREATION_TIME, "PR_CREATION_TIME"}, {PR_LAST_MODIFICATION_TIME, "PR_LAST_MODIFICATION_TIME"},
      {PR_CONTENT_COUNT, "PR_CONTENT_COUNT"}, {PR_LONGTERM_ENTRYID_FROM_TABLE, "PR_LONGTERM_ENTRYID_FROM_TABLE"},
      {PR_NT_USER_NAME, "PR_NT_USER_NAME"},
  };
  for (const named& n : kNames)
    if (PROP_ID(n.tag) == PROP_ID(tag)) return n.name;
  return "unknown";
}

// The value text of the item trace: the count, the user name, or nothing.
ustring walk_value_text(const SPropValue& column) {
  if (column.ulPropTag == PR_CONTENT_COUNT) return format_string("%d", column.Value.l);
  if (column.ulPropTag == PR_NT_USER_NAME_W && column.Value.lpszW) return ustring(-2, column.Value.lpszW);
  return ustring();
}

}  // namespace

HRESULT mapiwalk::treewalkimpl::PropsToDirelem(const SRowSet* row_set, DIRELEM& element, const upath& folder_path,
                                               bool associated, int32_t index) {
  if (!row_set) {
    output::msg(output::WARNING, "<5874>mapiwalk::treewalkimpl::PropsToDirelem Invalid arg pRows == NULL");
    return MAPI_E_INVALID_PARAMETER;
  }
  const row_columns row(row_set->aRow[index]);
  const bool trace = mapi_option(MAPI_TRACE_WALK);
  mail_item_initialize(element);
  element.mark_mail_item();
  if (row.has_entry_id()) element.set_entry_id(row.entry_id().lpb, static_cast<int32_t>(row.entry_id().cb));

  const ustring folder_text = folder_path.image("\\");
  if (row.is_mailbox() || row.is_folder()) {
    const bool mailbox = row.is_mailbox();
    ustring raw = row.text(WALK_COL_DISPLAY_NAME, PR_DISPLAY_NAME_W);
    if (raw.isempty()) raw = " ";
    if (trace) {
      if (mailbox)
        output::msg(output::INFO, "<6013>Mailbox=%s", raw.c_str());
      else
        output::msg(output::INFO, "<6015>mapiwalk::treewalkimpl::PropsToDirelem Folder=%s", raw.c_str());
    }
    const ustring escaped = walk_escaped(raw);
    if (mailbox && raw.find_char(0, '\\') >= 0)
      output::msg(output::WARNING, "<6014>mapiwalk::treewalkimpl::PropsToDirelem embedded \\ in strName=%s",
                  raw.c_str());
    ustring path;
    if (mailbox)
      path = !folder_text.isempty() && folder_text != "\\@all" && folder_text != "\\" ? folder_text + "\\" + escaped
                                                                                      : ustring("\\") + escaped;
    else
      path = folder_text.isempty() ? escaped : folder_text + "\\" + escaped;
    element.set_file_name(escaped);
    element.set_path(upath(path, 2));
    element.mark_directory();
  } else {
    ustring raw;
    if (row.has(WALK_COL_DISPLAY_NAME, PR_DISPLAY_NAME_W)) {
      raw = row.text(WALK_COL_DISPLAY_NAME, PR_DISPLAY_NAME_W);
      if (trace) output::msg(output::INFO, "<6740>using PR_DISPLAY_NAME_W");
    } else if (row.has(WALK_COL_SUBJECT, PR_SUBJECT_W)) {
      raw = row.text(WALK_COL_SUBJECT, PR_SUBJECT_W);
      if (trace) output::msg(output::INFO, "<6741>using PR_SUBJECT_W");
    } else if (row.has(WALK_COL_MESSAGE_CLASS, PR_MESSAGE_CLASS_W)) {
      raw = row.text(WALK_COL_MESSAGE_CLASS, PR_MESSAGE_CLASS_W, 65001);
      if (trace) output::msg(output::INFO, "<6018>using PR_MESSAGE_CLASS");
    } else {
      raw = "UnNamed";
    }
    if (raw.isempty()) raw = " ";  // a name must exist
    if (row.has_entry_id()) {
      ustring escaped = walk_escaped(raw);
      if (trace) output::msg(output::INFO, "<6742>mapiwalk::treewalkimpl::PropsToDirelem Item=%s", escaped.c_str());
      // The name and the entry id's hex digits stay within 250 bytes together; an entry id that
      // leaves no room (125 bytes or more) still leaves the name's first character, since an item
      // without a name gets no path and could not be found again.
      const int64_t room = kItemNameBytes - 2 * static_cast<int64_t>(row.entry_id().cb);
      if (escaped.bytelength() > room) {
        ustring cut = room > 0 ? escaped.truncate_utf8(static_cast<uint64_t>(room)) : ustring();
        for (uint64_t n = 1; cut.isempty() && n <= 4; ++n) cut = escaped.truncate_utf8(n);
        escaped = cut;
        debug::printf("subject name (truncated) : %s length: %d", escaped.c_str(), escaped.bytelength());
      }
      mapiname item;
      item.build(folder_text, escaped, static_cast<int32_t>(row.entry_id().cb), row.entry_id().lpb);
      element.set_path(upath(item.path, 2));
      element.set_file_name(item.tagged_name);
      mail_item_initialize(element);
    }
  }

  if (row.has(WALK_COL_SIZE, PR_MESSAGE_SIZE)) element.set_sizes(row.at(WALK_COL_SIZE)->Value.l);
  if (row.has(WALK_COL_MODIFIED, PR_LAST_MODIFICATION_TIME))
    element.set_base_mtime(filetime_to_unix(row.at(WALK_COL_MODIFIED)->Value.ft));
  else if (row.has(WALK_COL_CREATED, PR_CREATION_TIME))
    element.set_base_mtime(filetime_to_unix(row.at(WALK_COL_CREATED)->Value.ft));
  else
    element.set_base_mtime(0);

  const bool items = mapi_option(MAPI_TRACE_ITEMS);
  if (associated) {
    if (items)
      output::msg(output::INFO, "<6019>mapiwalk::treewalkimpl::PropsToDirelem Associated Contents Table %s",
                  element.get_file_name().c_str());
    element.hide_mail_item();
  }
  if (items) {
    output::msg(output::INFO, "<6020>mapiwalk::treewalkimpl::PropsToDirelem %s %d", element.get_file_name().c_str(),
                static_cast<int32_t>(element.get_base_mtime()));
    for (int i = 0; i < WALK_ROW_COLUMNS && row.at(i); ++i) {
      const SPropValue& column = *row.at(i);
      output::msg(output::INFO, "<6424>tag[%d]=%X %s=%s", i, column.ulPropTag, walk_tag_name(column.ulPropTag),
                  walk_value_text(column).c_str());
    }
  }
  if (element.get_file_name().isempty()) {
    output::msg(output::INFO, "<6743>Empty name in mapiwalk::getnext path=%s", folder_text.c_str());
    element.set_file_name(" ");
  }
  return 0;
}
