/*
 * Walks a folder or a server's mailboxes table by table and gives one directory element per
 * getnext, and also opens or creates the target folder of a restore. One of setup, begin_mailboxes
 * or begin_root comes first: it makes a fresh state whose tstate decides what getnext does. From
 * there next_row reads blocks of rows from the state's single table slot, hands each row to
 * PropsToDirelem, and on an empty block replaces the table and moves to the next state. The
 * openers empty the slot before they fill it, so a null table means that the last opening failed.
 */
#include "dirrec/mapiwalk.h"

#include <cstring>

#include "base/output.h"
#include "dirrec/direlem.h"
#include "dirrec/mapi_bind.h"
#include "dirrec/mapi_edition.h"
#include "dirrec/mapistream.h"
#include "text/entities.h"
#include "text/uwstring.h"

namespace {

constexpr int32_t kRowsPerRead = 10;

// Takes the pointer by reference and empties it, so a second call does nothing and no caller keeps
// a released table.
void walk_release(IMAPITable*& table) {
  if (table) table->Release();
  table = nullptr;
}

// A table just opened: at its beginning with the columns set; released (slot emptied) on failure.
HRESULT walk_prepare_table(IMAPITable*& slot, const SizedSPropTagArray<9>& columns) {
  HRESULT hr = slot->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
  // Anything but 0 counts as a failure here, warnings included, so a table is handed on only when
  // both calls succeeded fully.
  if (hr == 0) hr = slot->SetColumns(columns.get(), 0);
  if (hr != 0) walk_release(slot);
  return hr;
}

}  // namespace

// ---- treewalkimpl: the table openers and the folder path.

mapiwalk::treewalkimpl::~treewalkimpl() {
  // The two need different calls: a row set holds a separate allocation for each row, which
  // FreeProws releases along with the set, while the subtree id is one MAPI buffer and may be
  // null.
  if (rows) FreeProws(rows);
  MAPIFreeBuffer(subtree_id);
}

HRESULT mapiwalk::treewalkimpl::GetContentsTable(ULONG flags, IMAPITable** slot) {
  if (!slot) return MAPI_E_CALL_FAILED;
  walk_release(*slot);
  if (!folder) return MAPI_E_CALL_FAILED;
  HRESULT hr = folder->GetContentsTable(flags, slot);
  // A first failure is not final: the current edition sets the session up again and the call is
  // made once more. Only the second failure is returned, with the slot left empty.
  if (hr != 0) {
    output::msg(output::WARNING, "<6419>GetContentsTable() failed %X - %s", static_cast<uint32_t>(hr),
                mapi_error_text(hr).c_str());
    output::msg(output::WARNING, "<6420>reinit(); int open_folder_cnt = %d", mapi_open_folders());
    mapi_current_edition().reinit_session(MAPISESSION::current());
    hr = folder->GetContentsTable(flags, slot);
    if (hr != 0) {
      output::msg(output::WARNING, "<6419>GetContentsTable() failed %X - %s", static_cast<uint32_t>(hr),
                  mapi_error_text(hr).c_str());
      return hr;
    }
  }
  return walk_prepare_table(*slot, mapi_folder_columns);
}

HRESULT mapiwalk::treewalkimpl::GetHierarchyTable(IMAPITable** slot) {
  if (!slot) return MAPI_E_CALL_FAILED;
  walk_release(*slot);
  if (!folder) return MAPI_E_CALL_FAILED;
  HRESULT hr = folder->GetHierarchyTable(MAPI_UNICODE, slot);
  if (hr != 0) {
    output::msg(output::ERROR, "<6421>GetHierarchyTable() failed %X - %s", static_cast<uint32_t>(hr),
                mapi_error_text(hr).c_str());
    output::msg(output::ERROR, "<5872>Error in mapiwalk::treewalkimpl::GetHierarchyTable %X",
                static_cast<uint32_t>(hr));
    return hr;
  }
  // The preparation below seeks to the beginning as well. Seeking here first gives a failed seek
  // its own message; an error from the preparation is returned without one.
  hr = (*slot)->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
  if (hr != 0) {
    output::msg(output::ERROR, "<5873>Error in mapiwalk::treewalkimpl::SeekRow %X", static_cast<uint32_t>(hr));
    walk_release(*slot);
    return hr;
  }
  return walk_prepare_table(*slot, mapi_folder_columns);
}

HRESULT mapiwalk::treewalkimpl::GetPublicFoldersTable(IMAPITable** slot) {
  output::msg(output::INFO, "<6738>GetPublicFoldersTable");
  if (!slot) return MAPI_E_CALL_FAILED;
  walk_release(*slot);
  MAPISESSION* session = MAPISESSION::current();
  // Starts as a failure, so a missing session or manage_store ends in the same 6739 report as a
  // failed call.
  HRESULT hr = MAPI_E_CALL_FAILED;
  if (session && session->manage_store) {
    uwstring server(-2, session->server_dn);
    hr = session->manage_store->GetPublicFolderTable(server.c_str(), slot, MAPI_UNICODE | 0x20);
    if (hr != 0)
      output::msg(output::ERROR, "<6423>Error GetPublicFolderTable() failed %X - %s", static_cast<uint32_t>(hr),
                  mapi_error_text(hr).c_str());
  }
  if (hr == 0) hr = walk_prepare_table(*slot, mapi_folder_columns);
  if (hr != 0)
    output::msg(output::ERROR, "<6739>Error in mapiwalk::treewalkimpl::GetPublicFoldersTable %X",
                static_cast<uint32_t>(hr));
  return hr;
}

HRESULT mapiwalk::treewalkimpl::GetMailboxTable(IMAPITable** slot) {
  if (!slot) return MAPI_E_CALL_FAILED;
  walk_release(*slot);
  MAPISESSION* session = MAPISESSION::current();
  HRESULT hr = MAPI_E_CALL_FAILED;
  if (session) {
    hr = mapi_current_edition().open_mailbox_table(*session, slot);
    if (hr == 0 && !*slot) hr = MAPI_E_NOT_FOUND;  // the stub produced no table
  }
  // A table that cannot be had is logged twice, here with the error text and again below. One that
  // opens but cannot be prepared gets only the second line.
  if (hr != 0)
    output::msg(output::ERROR, "<6422>Error GetMailboxTable() failed %X - %s", static_cast<uint32_t>(hr),
                mapi_error_text(hr).c_str());
  else
    hr = walk_prepare_table(*slot, mapi_mailbox_columns);
  if (hr != 0)
    output::msg(output::ERROR, "<5872>Error in mapiwalk::treewalkimpl::GetHierarchyTable %X",
                static_cast<uint32_t>(hr));
  return hr;
}

HRESULT mapiwalk::treewalkimpl::BuildFolderPath(ULONG id_length, const ENTRYID* id) {
  HRESULT hr = 0;
  IUnknown* object = nullptr;
  SPropValue* values = nullptr;
  // The subtree id is fetched on the first call and kept in the state for later ones; the
  // destructor frees it. Each following step runs only while hr is 0, so whichever step fails
  // first decides the error returned.
  if (!subtree_id) hr = store ? HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &subtree_id) : MAPI_E_CALL_FAILED;
  if (hr == 0 && subtree_id->ulPropTag != PR_IPM_SUBTREE_ENTRYID) hr = MAPI_E_CALL_FAILED;
  ULONG type = 0;
  if (hr == 0) hr = store->OpenEntry(id_length, id, nullptr, 0, &type, &object);
  // OpenEntry opens whatever the id names, so the type has to be checked before the object is cast
  // to a folder below.
  if (hr == 0 && type != MAPI_FOLDER) hr = MAPI_E_CALL_FAILED;
  if (hr == 0) {
    static const SizedSPropTagArray<3> kColumns = {
        3, {PR_LONGTERM_ENTRYID_FROM_TABLE, PR_PARENT_ENTRYID, PR_DISPLAY_NAME_W}};
    ULONG count = 0;
    hr = static_cast<IMAPIFolder*>(object)->GetProps(kColumns.get(), 0, &count, &values);
    // The path is not put together in this edition: the folder's facts are read and the answer is a
    // failure all the same.
    if (hr >= 0) hr = MAPI_E_CALL_FAILED;
  }
  // No step returns early, so the object and the property buffer are released here on every path.
  if (object) object->Release();
  if (hr != 0)
    output::msg(output::ERROR, "<5881>Error in mapiwalk::treewalkimpl::BuildFolderPath %X", static_cast<uint32_t>(hr));
  MAPIFreeBuffer(values);
  return hr;
}

// ---- mapiwalk

mapiwalk::mapiwalk(const ELEMID& position) : position_(position) {}

mapiwalk::~mapiwalk() = default;

upath mapiwalk::root() const { return upath(); }

// Replacing the state drops the tables and rows of an earlier walk and puts tstate back to
// TS_START. Clearing the error text matters too, since getnext refuses to go on while there is
// one.
mapiwalk::treewalkimpl& mapiwalk::new_state() {
  state_ = std::make_unique<treewalkimpl>();
  error_text_ = ustring();
  return *state_;
}

bool mapiwalk::setup() {
  treewalkimpl& s = new_state();
  const ustring folder_text = position_.getpath().image("\\");
  if (mapi_option(MAPI_TRACE_WALK)) output::msg(output::INFO, "<6736>mapiwalk::mkfldf %s", folder_text.c_str());
  MAPISESSION* session = MAPISESSION::current();
  if (position_.getkind() != ELEMID::KIND_PATH || !session || !session->session || position_.isempty() ||
      folder_text.isempty())
    return false;
  // The root is accepted without opening anything.
  if (folder_text == "\\") return true;
  if (s.OpenStoreAndFolder(folder_text) == 0) return true;

  // The folder is missing: made under its parent, then opened.
  const int32_t cut = folder_text.rfind_char('\\');
  const ustring parent(folder_text.c_str(), cut > 0 ? cut : 0);
  const ustring leaf = folder_text.substr(static_cast<uint64_t>(cut) + 1);
  HRESULT hr = s.OpenStoreAndFolder(parent);
  if (hr != 0) {
    error_text_ = "OpenStoreAndFolder failed";
  } else {
    // Path parts carry XML entities in place of special characters and separators, so the leaf is
    // turned back into the real name before the store sees it.
    uwstring wide_leaf(-2, xml_unescape(leaf));
    IMAPIFolder* made = nullptr;
    // OPEN_IF_EXISTS makes a folder that is already there count as success instead of a name
    // collision.
    hr = s.folder->CreateFolder(FOLDER_GENERIC, wide_leaf.c_str(), nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS,
                                &made);
    if (mapi_option(MAPI_TRACE_WALK))
      output::msg(output::INFO, "<6737>mapiwalk::mkfldr CreateFolder %s=%d", leaf.c_str(), static_cast<int32_t>(hr));
    if (made) made->Release();
    if (hr != 0) {
      error_text_ = "CreateFolder failed";
    } else if ((hr = s.OpenStoreAndFolder(folder_text)) != 0) {
      error_text_ = "OpenStoreAndFolder failed";
    } else {
      return true;
    }
  }
  output::msg(output::ERROR, "<5869>Error in mapiwalk::mapiwalk %s %X %s", error_text_.c_str(),
              static_cast<uint32_t>(hr), mapi_error_text(hr).c_str());
  return false;
}

bool mapiwalk::begin_mailboxes() {
  treewalkimpl& s = new_state();
  // The table is opened here because getnext opens one only in TS_START. If that fails, TS_DONE
  // makes the next getnext end at once.
  if (s.GetMailboxTable(&s.table) != 0) {
    s.tstate = TS_DONE;
    return false;
  }
  s.tstate = TS_MAILBOX;
  return true;
}

bool mapiwalk::begin_root() {
  new_state().tstate = TS_ROOT;
  return true;
}

bool mapiwalk::getnext(DIRELEM& element) {
  if (!error_text_.isempty() || !state_ || state_->tstate == TS_DONE) return false;
  element.clear();
  treewalkimpl& s = *state_;
  if (s.tstate == TS_ROOT) {
    // A root walk has no table to read: the root is all it gives.
    element.set_file_name("\\");
    element.set_path(upath("\\", 2));
    element.mark_directory();
    s.tstate = TS_DONE;
    return true;
  }
  if (s.tstate == TS_START) {
    // The messages table is opened on the first getnext and not in setup, so preparing a restore
    // target does not read its contents. A failure ends the walk before any subfolder is listed.
    if (!s.table && s.GetContentsTable(MAPI_UNICODE, &s.table) != 0) {
      output::msg(output::ERROR, "<10701>Unable to open folder \"%s\", contents will not be backed up.",
                  position_.getpath().image("\\").c_str());
      return false;
    }
    s.tstate = TS_MESSAGES;
  }
  return next_row(element);
}

bool mapiwalk::next_row(DIRELEM& element) {
  treewalkimpl& s = *state_;
  for (;;) {
    // Reached when an opener left the slot empty, for example when the table of associated
    // messages could not be opened, as its result is not checked below.
    if (!s.table) {
      output::msg(output::WARNING, "<7233>impl->poTable == NULL, disconnected Mailbox %s, skipping...",
                  position_.getpath().image("\\").c_str());
      s.tstate = TS_DONE;
      return false;
    }
    HRESULT hr = 0;
    // Reads the next block once the current one is used up. A table of 23 rows takes four reads:
    // 10, 10, 3 and an empty one, and only the empty one ends it, since a short block may have
    // more behind it.
    if (!s.rows || s.row_index >= static_cast<int32_t>(s.rows->cRows)) {
      if (s.rows) FreeProws(s.rows);
      s.rows = nullptr;
      s.row_index = 0;
      hr = s.table->QueryRows(kRowsPerRead, 0, &s.rows);
      if (hr != 0) {
        output::msg(output::WARNING, "<5870>mapiwalk::getnext pRows=%d %X %s",
                    s.rows ? static_cast<int32_t>(s.rows->cRows) : 0, static_cast<uint32_t>(hr),
                    mapi_error_text(hr).c_str());
        // A failed read may still have left a row set. It is dropped, so the error is handled
        // below like the end of the table.
        if (s.rows) FreeProws(s.rows);
        s.rows = nullptr;
      }
    }
    if (!s.rows || s.rows->cRows == 0) {
      // This table is used up (or failed): on to the next one.
      if (hr != 0 || mapi_option(MAPI_TRACE_WALK))
        output::msg(output::WARNING, "<5871>mapiwalk::getnext tstate=%d hr=%X", s.tstate, static_cast<uint32_t>(hr));
      switch (s.tstate) {
        case TS_MESSAGES:
          // The state moves on before the table is replaced. On success the loop goes round and
          // reads the subfolders from the same slot; on failure the fall through goes straight to
          // the associated messages.
          s.tstate = TS_FOLDERS;
          // A folder whose subfolders cannot be listed (reported by the opener) still lists its
          // hidden messages.
          if (!s.folder || s.GetHierarchyTable(&s.table) == 0) continue;
          [[fallthrough]];
        case TS_FOLDERS:
          s.GetContentsTable(MAPI_UNICODE | MAPI_ASSOCIATED, &s.table);
          s.tstate = TS_ASSOCIATED;
          continue;
        case TS_ASSOCIATED:
          s.tstate = TS_DONE;
          return false;
        case TS_MAILBOX:
          output::msg(output::INFO, "<7870>TS_MAILBOX...");
          // With this option the walk ends after the last mailbox and the @public element is not
          // given.
          if (mapi_option(MAPI_SKIP_PUBLIC_FOLDERS)) {
            s.tstate = TS_DONE;
            return false;
          }
          output::msg(output::INFO, "<7871>Starting the SkipPublicFolders procedure...");
          mapi_current_edition().skip_public_folders(s);
          s.tstate = TS_PUBLIC;
          [[fallthrough]];
        case TS_PUBLIC:
          // Set before the element is returned, so the public root is given once and the next
          // getnext ends the walk.
          s.tstate = TS_DONE;
          element.set_file_name("@public");
          element.set_path(upath("/@public", 2));
          element.mark_mail_item();
          element.mark_directory();
          return true;
        default:
          return false;
      }
    }

    const SRow& row = s.rows->aRow[s.row_index];
    // The edition sees the row before it is converted, and only in a mailbox walk.
    if (s.tstate == TS_MAILBOX) mapi_current_edition().before_mailbox_row(s, row);
    const bool result =
        s.PropsToDirelem(s.rows, element, position_.getpath(), s.tstate == TS_ASSOCIATED, s.row_index) == 0;
    // Moved on before the checks below, so a skipped mailbox is not read again when the loop goes
    // round.
    ++s.row_index;
    if (s.tstate != TS_MAILBOX) return result;

    const ustring name = element.get_file_name();
    // Compares the first four bytes exactly: a name starting with SMTP is skipped, one starting
    // with smtp is not. The element is cleared, so nothing of the skipped row reaches the next
    // one.
    if (name.bytelength() >= 4 && memcmp(name.c_str(), "SMTP", 4) == 0) {
      output::msg(output::INFO, "<6418>Skipping %s", name.c_str());
      element.clear();
      continue;
    }
    if (!seen_) seen_ = std::make_unique<stringlist>();
    bool repeated = false;
    // The first mailbox of a name is kept and later ones are skipped. The list is searched from
    // the start for each row, so the cost grows with the number of mailboxes already listed.
    for (int32_t i = 0; i < seen_->size() && !repeated; ++i) repeated = (*seen_)[static_cast<uint64_t>(i)].equals(name);
    if (repeated) {
      output::msg(output::INFO, "<7873>Identical name to previous entry found - Skipping %s", name.c_str());
      element.clear();
      continue;
    }
    seen_->push_back(name);
    return result;
  }
}

int mapiwalk::count() {
  if (!state_) return 0;
  treewalkimpl& s = *state_;
  // A table of its own keeps the count from disturbing the walk's cursor. Each opener releases the
  // table before it, so the one variable serves all three.
  IMAPITable* table = nullptr;
  ULONG rows = 0;
  int total = 0;
  // An approximate count counts too.
  auto add_rows = [&]() {
    HRESULT hr = table->GetRowCount(0, &rows);
    if (hr == 0 || hr == MAPI_W_APPROX_COUNT) total += static_cast<int>(rows);
  };
  if (s.GetContentsTable(MAPI_UNICODE, &table) != 0) return 0;
  add_rows();
  // A count is all or nothing: when one table cannot be opened the answer is 0, even if rows were
  // already added.
  if (!s.folder || s.GetHierarchyTable(&table) != 0) {
    walk_release(table);
    return 0;
  }
  add_rows();
  // Nothing is left to release when this fails, because the opener has already emptied the
  // variable.
  if (s.GetContentsTable(MAPI_UNICODE | MAPI_ASSOCIATED, &table) != 0) return 0;
  add_rows();
  walk_release(table);
  return total;
}
