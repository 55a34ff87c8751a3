// The mail-store operations that this 64-bit edition holds only as stubs: each reports the user-log
// error "<7008>Exchange Message plugin (MAPI) is not supported on x64 edition" once per call and
// answers a fixed result, and the code around it fails where it needed what the stub did not
// produce. They are the virtual operations of mapi_edition; the process uses this edition's stubs,
// and a test (or a build with the full mail library) puts an edition of its own in place to run the
// paths behind them.
//
// Thread safety: the current edition is an atomic pointer, set before mail-store work starts; the
// stubs keep no state.
#pragma once

#include "standins/win/mapi.h"
#include "text/ustring.h"

class MAPISESSION;
class mapibase;

class mapi_edition {
 public:
  virtual ~mapi_edition();

  // Opens the message store and folder of a folder path into the position's store and folder;
  // MAPI_E_NOT_FOUND here. (The path is the caller's copy, released before the answer.)
  virtual HRESULT open_store_and_folder(ustring folder, mapibase& position);
  // The server's mailbox table; 0 and no table here.
  virtual HRESULT open_mailbox_table(MAPISESSION& session, IMAPITable** table);
  // The directory entry of the session's user; 0 and no entry here.
  virtual HRESULT open_user_entry(MAPISESSION& session, IMAPIProp** entry);
  // Logs the session on again after a contents table failed to open; false here.
  virtual bool reinit_session(MAPISESSION* session);
  // The end of the walk's mailbox state; 0 here.
  virtual HRESULT skip_public_folders(mapibase& walk);
  // Run before each mailbox row becomes an element; 0 here.
  virtual HRESULT before_mailbox_row(mapibase& walk, const SRow& row);
  // The two session operations nothing calls in this edition: a mailbox's own store (0, none) and
  // the logon (false).
  virtual HRESULT open_mailbox_store(MAPISESSION& session, const ustring& mailbox, IMsgStore** store);
  virtual bool logon(MAPISESSION& session);
};

// The edition in use; mapi_set_edition(nullptr) puts this edition's stubs back.
mapi_edition& mapi_current_edition();
void mapi_set_edition(mapi_edition* edition);

// The report of every stub.
void mapi_report_unsupported();
