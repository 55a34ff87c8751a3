// MAPISESSION: the mail-store code's connection to one Exchange server: the MAPI session, the
// Exchange store management, the message stores and the folder opened last, the names taken from
// the server's distinguished name, the server's mailboxes and the temporary profile the session was
// made with. The process has one current session, which the message streams, the file stream and
// the tree walk use; this edition holds no logon, so only the code that logs on (or a test) sets
// it, and every operation that needs it fails while there is none.
//
// mapibase: the place in the store that each of those objects keeps for itself (a store, a table
// and a folder), with the opener of a folder path's store and folder.
//
// Thread safety: a session and a position belong to the thread that made them; the current session
// is an atomic pointer.
#pragma once

#include <memory>

#include "base/tassoc.h"
#include "standins/win/mapi.h"
#include "text/csustring.h"
#include "text/ustring.h"

class createuserprofile;

// The base of the mail-store positions; it carries nothing.
class EDKlet {};

class mapibase : public EDKlet {
 public:
  mapibase() = default;
  mapibase(const mapibase&) = delete;
  mapibase& operator=(const mapibase&) = delete;
  // Releases the table, the folder and the store, in that order.
  virtual ~mapibase();

  // The store and folder of a folder path, into this position's store and folder (the edition's
  // operation; in this edition a stub that fails).
  HRESULT OpenStoreAndFolder(ustring folder);

  // Each setter releases what the slot held and keeps the new interface as given (its reference
  // passes to the position).
  void set_store(IMsgStore* store);
  void set_table(IMAPITable* table);
  void set_folder(IMAPIFolder* folder);

  ustring name1;
  ustring name2;
  ustring name3;
  IMsgStore* store = nullptr;
  IMAPITable* table = nullptr;
  IMAPIFolder* folder = nullptr;
};

class MAPISESSION {
 public:
  MAPISESSION();
  MAPISESSION(const MAPISESSION&) = delete;
  MAPISESSION& operator=(const MAPISESSION&) = delete;
  // An opened session logs off and releases its interfaces, ends its profile (or MAPI) and COM for
  // the thread; each step traced with bit 0x40 of the option word. One never opened frees its
  // texts and mailboxes only.
  ~MAPISESSION();

  // The process's current session; none at start.
  static MAPISESSION* current();
  static void set_current(MAPISESSION* session);

  // A text longer than two bytes that begins with a backslash becomes server_name, any other
  // other_name. True.
  bool set_name(const ustring& text);
  // The default store of the session's store table, opened for writing without mail; -1 when no
  // row is the default, -2 for an empty table (each reported as line 5842).
  HRESULT OpenDefaultStore(IMAPISession* session, IMsgStore** store);
  // The IPM subtree (or, public, the public folders) of a store.
  HRESULT OpenIPMFolder(IMsgStore* store, IMAPIFolder** folder, bool public_folders);
  // The server's distinguished name without its last component, from the home MDB of the session's
  // user; sets server_name and organisation. The user's entry comes from the edition.
  HRESULT myGetServerDN(ustring& dn);
  // The same from an entry already open.
  HRESULT server_dn_from(IMAPIProp* entry, ustring& dn);
  // Once per session: the server's mailbox table into mailboxes.
  HRESULT setup_mailbox_table();
  // The mailbox rows of a table into mailboxes (the table stays the caller's).
  HRESULT read_mailbox_table(IMAPITable* table);
  // The profile profile_name with an Exchange service for profile_server and profile_mailbox; an
  // existing profile of that name is replaced.
  bool createprofile();
  bool deleteprofile();

  ustring server_dn;
  ustring server_name;
  ustring other_name;
  ustring organisation;
  IExchangeManageStore* manage_store = nullptr;
  IMAPISession* session = nullptr;
  IMsgStore* store_1 = nullptr;
  IMsgStore* store_2 = nullptr;
  ustring text_1;
  ustring text_2;
  IMsgStore* last_store = nullptr;
  IMAPIFolder* last_folder = nullptr;
  // Mailbox display name -> e-mail address, names compared with their case.
  tassoc<csustring, csustring> mailboxes;
  bool mailbox_table_ready = false;
  bool session_open = false;
  ustring text_3;
  ustring profile_name;
  ustring profile_server;
  ustring profile_mailbox;
  std::unique_ptr<createuserprofile> profile_creator;
};

// The report of a failed mail-store call ends with the code in hex and its name: "%X - %s".
ustring mapi_error_text(HRESULT code);
