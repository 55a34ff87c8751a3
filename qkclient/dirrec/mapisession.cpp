/*
 * Keeps the process's mail session and the interfaces it owns, reads server and mailbox names
 * through it, and makes or deletes the profile it logs on with. The edition object opens the
 * user's entry or the mailbox table; server_dn_from and read_mailbox_table then turn them into the
 * session's names and its mailbox map. Interfaces are held as raw pointers with one reference
 * each, and release_slot gives that reference back and empties the pointer. The destructor undoes
 * an opened session in a fixed order: log off, release the interfaces, end the profile or MAPI,
 * then COM.
 */
#include "dirrec/mapisession.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "base/debug.h"
#include "base/output.h"
#include "dirrec/mapi_bind.h"
#include "dirrec/mapi_edition.h"
#include "dirrec/mapiprofile.h"
#include "dirrec/mapiwinerror.h"
#include "net/netsys.h"
#include "text/format.h"

namespace {

// Does not own the session: setting it neither keeps a session alive nor deletes the one it
// replaces.
std::atomic<MAPISESSION*> current_mapi_session{nullptr};

// Takes the pointer by reference and nulls it, so a second call on the same slot does nothing.
// That lets error paths release slots that were never filled.
template <class T>
void release_slot(T*& slot) {
  if (slot) slot->Release();
  slot = nullptr;
}

// The text of a UTF-16 column of a row, in the names encoding; "" when the column holds no text.
ustring session_row_text(const SPropValue& column, ULONG tag) {
  // The tag has to be checked before the pointer is used: for a property the row lacks, MAPI
  // returns the column with an error type, and the union then holds an error code instead of a
  // string.
  return column.ulPropTag == tag && column.Value.lpszW ? ustring(-2, column.Value.lpszW) : ustring();
}

// The DN's last component is a "cn=" one (its letters in any case).
bool dn_ends_in_cn(std::u16string_view dn) {
  // At least "/cn=" must fit from the last slash on, which keeps the three lookups below in range.
  // In "/o=Org/cn=DB" the slash is at 6 of 12, so 6 characters remain and it passes; "/o=Org/cn"
  // leaves 3 and fails.
  size_t slash = dn.rfind(u'/');
  if (slash == std::u16string_view::npos || dn.size() - slash < 4) return false;
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return lower(dn[slash + 1]) == u'c' && lower(dn[slash + 2]) == u'n' && dn[slash + 3] == u'=';
}

// Steps of the session's end, traced with bit 0x40 of the option word.
void session_end_trace(const char* line) {
  if (mapi_option(MAPI_TRACE_SESSION_END)) output::msg(output::INFO, "%s", line);
}

}  // namespace

ustring mapi_error_text(HRESULT code) { return mapiwinerror(code).describe(); }

// ---- mapibase

mapibase::~mapibase() {
  release_slot(table);
  release_slot(folder);
  release_slot(store);
}

HRESULT mapibase::OpenStoreAndFolder(ustring folder_path) {
  return mapi_current_edition().open_store_and_folder(std::move(folder_path), *this);
}

// The old interface is released before the new one is stored, and no reference is added. Passing
// the pointer already held is therefore only valid when the caller brings a further reference to
// it. The other two setters work the same way.
void mapibase::set_store(IMsgStore* s) {
  release_slot(store);
  store = s;
}

void mapibase::set_table(IMAPITable* t) {
  release_slot(table);
  table = t;
}

void mapibase::set_folder(IMAPIFolder* f) {
  release_slot(folder);
  folder = f;
}

// ---- MAPISESSION

MAPISESSION::MAPISESSION() = default;

// The order matters: interfaces have to be released while MAPI is still initialised, and MAPI has
// to end before COM. A session whose session_open is false skips all of this and only withdraws
// itself as the current session.
MAPISESSION::~MAPISESSION() {
  session_end_trace("<6217>++MAPISESSION::~MAPISESSION()");
  if (session_open) {
    session_end_trace("<6218>MAPISESSION::~MAPISESSION() poSession->Release();");
    if (session) {
      // Logoff needs the live interface, so it comes before the release.
      session->Logoff(0, 0, 0);
      release_slot(session);
    }
    session_end_trace("<6219>MAPISESSION::~MAPISESSION() last_poFolder->Release();");
    release_slot(last_folder);
    if (last_store) {
      session_end_trace("<6220>MAPISESSION::~MAPISESSION() last_poStore->Release();");
      release_slot(last_store);
      session_end_trace("<6221>MAPISESSION::~MAPISESSION() last_poStore=NULL;");
    }
    session_end_trace("<6222>MAPISESSION::~MAPISESSION() poXMS->Release();");
    release_slot(manage_store);
    // The two stores tried when the session cannot open an entry go with it.
    release_slot(store_1);
    release_slot(store_2);
    // With both a server and a mailbox name the session was made on a temporary profile, and the
    // creator's cleanup deletes or releases that profile and uninitialises MAPI itself. Calling
    // MAPIUninitialize here as well would end MAPI twice for one start, hence the two branches.
    if (!profile_server.isempty() && !profile_mailbox.isempty()) {
      if (profile_creator) profile_creator->cleanup();
      profile_creator.reset();
    } else {
      MAPIUninitialize();
    }
    // COM is ended per thread, so an opened session must be destroyed on the thread that opened
    // it.
    CoUninitialize();
    session_end_trace("<6223>--MAPISESSION::~MAPISESSION()");
  }
  // A session that is current no longer is.
  MAPISESSION* self = this;
  // Clears the pointer only if it still names this session; one made current in the meantime
  // stays. The exchange writes the value it found into its first argument, which is why a local
  // copy of this is passed.
  current_mapi_session.compare_exchange_strong(self, nullptr);
}

// Pairs with the release store in set_current: a thread that sees the pointer also sees what was
// written to the session before it was published. It gives no hold on the session's lifetime.
MAPISESSION* MAPISESSION::current() { return current_mapi_session.load(std::memory_order_acquire); }

void MAPISESSION::set_current(MAPISESSION* s) { current_mapi_session.store(s, std::memory_order_release); }

bool MAPISESSION::set_name(const ustring& text) {
  if (text.bytelength() > 2 && text.c_str()[0] == '\\')
    server_name = text;
  else
    other_name = text;
  return true;
}

// Walks the store table for the row marked as default and opens its entry. Each step runs only
// while hr is 0, so the first failure falls through to the one report and the shared release at
// the end. On entry *out must be null or an interface the caller owns, since it is released first.
HRESULT MAPISESSION::OpenDefaultStore(IMAPISession* s, IMsgStore** out) {
  if (!s) return MAPI_E_CALL_FAILED;
  release_slot(*out);
  // The order fixes the column numbers used below: 2 is the default flag and 3 the entry id.
  static const SizedSPropTagArray<4> kColumns = {4, {PR_INSTANCE_KEY, PR_DISPLAY_NAME_W, PR_DEFAULT_STORE, PR_ENTRYID}};
  IMAPITable* stores = nullptr;
  SRowSet* rows = nullptr;
  HRESULT hr = s->GetMsgStoresTable(0, &stores);
  if (hr == 0) hr = stores->SetColumns(kColumns.get(), 0);
  ULONG count = 0;
  if (hr == 0) hr = stores->GetRowCount(0, &count);
  if (hr == 0 && count == 0) hr = -2;
  if (hr == 0) hr = stores->QueryRows(static_cast<int32_t>(count), 0, &rows);
  if (hr == 0) {
    // Stands as the answer unless a row gets as far as OpenMsgStore, whose result then replaces
    // it.
    hr = -1;
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      const SPropValue* columns = rows->aRow[i].lpProps;
      // A store without the flag returns this column with an error tag, so the tag is compared
      // before the flag is read. A default row without an entry id is passed over in the same way.
      if (rows->aRow[i].cValues < 4 || columns[2].ulPropTag != PR_DEFAULT_STORE || !columns[2].Value.b) continue;
      if (columns[3].ulPropTag != PR_ENTRYID) continue;
      hr = s->OpenMsgStore(0, columns[3].Value.bin.cb, reinterpret_cast<const ENTRYID*>(columns[3].Value.bin.lpb),
                           nullptr, MAPI_NO_MAIL | MDB_WRITE | 0x1, out);
      // The first default row decides, even if opening it failed.
      break;
    }
  }
  // The local codes are printed as unsigned hex: -1 shows as FFFFFFFF and -2 as FFFFFFFE.
  if (hr != 0) output::msg(output::ERROR, "<5842>Error in MAPISESSION::OpenDefaultStore %X", static_cast<uint32_t>(hr));
  if (rows) FreeProws(rows);
  release_slot(stores);
  return hr;
}

// Reads the folder's entry id from a property of the store, then opens that entry through the same
// store. As in OpenDefaultStore, the interface in *out is released first, and on success the new
// reference belongs to the caller.
HRESULT MAPISESSION::OpenIPMFolder(IMsgStore* s, IMAPIFolder** out, bool public_folders) {
  release_slot(*out);
  SPropValue* id = nullptr;
  HRESULT hr = HrGetOneProp(s, public_folders ? PR_IPM_PUBLIC_FOLDERS_ENTRYID : PR_IPM_SUBTREE_ENTRYID, &id);
  if (hr != 0) {
    output::msg(output::WARNING, "<5841>mapibase::OpenIPMFolder=%X %s\n", static_cast<uint32_t>(hr),
                mapi_error_text(hr).c_str());
    return hr;
  }
  ULONG type = 0;
  IUnknown* object = nullptr;
  hr = s->OpenEntry(id->Value.bin.cb, reinterpret_cast<const ENTRYID*>(id->Value.bin.lpb), nullptr, MAPI_MODIFY, &type,
                    &object);
  // The entry id passed to OpenEntry points into this buffer, so it can be freed only after the
  // call; doing it before the result is checked covers both outcomes.
  MAPIFreeBuffer(id);
  if (hr != 0) return hr;
  // OpenEntry was given no interface id and reports the kind of object in type; the cast below is
  // valid only for a folder.
  if (type == MAPI_FOLDER) {
    *out = static_cast<IMAPIFolder*>(object);
    return 0;
  }
  // The entry is not a folder: no folder, and the caller is told so.
  object->Release();
  return MAPI_E_NOT_FOUND;
}

HRESULT MAPISESSION::myGetServerDN(ustring& dn) {
  IMAPIProp* entry = nullptr;
  HRESULT hr = mapi_current_edition().open_user_entry(*this, &entry);
  if (hr == 0 && !entry) hr = MAPI_E_NOT_FOUND;  // the stub produced no entry: nothing to read
  if (hr != 0) {
    output::msg(output::ERROR, "<5853>Error in MAPISESSION::myGetServerDN %X", static_cast<uint32_t>(hr));
    return hr;
  }
  hr = server_dn_from(entry, dn);
  entry->Release();
  return hr;
}

// Sets dn, server_name and organisation from the home MDB name, and leaves all three alone on
// failure. "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SERVER/cn=Database" gives dn without
// "/cn=Database", server_name "SERVER" and organisation "Org". The local codes are -1 for no text,
// -2 for a wrong count, and -3 or -4 for a last component that is not a cn= one.
HRESULT MAPISESSION::server_dn_from(IMAPIProp* entry, ustring& dn) {
  static const SizedSPropTagArray<1> kHomeMdb = {1, {PR_EMS_AB_HOME_MDB_W}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  HRESULT hr = entry->GetProps(kHomeMdb.get(), 0, &count, &values);
  // A warning, not an error: the call returned a buffer but could not read the property. It is not
  // 0, so the caller still gets it as a failure, and the buffer is freed at the end like any
  // other.
  if (hr == MAPI_W_ERRORS_RETURNED) {
    output::msg(output::ERROR,
                "<8529>Get MAPI Session property PR_EMS_AB_HOME_MDB_W failed (MAPI profile user: homeMDB)");
    ustring host = netsys::resolve_currhostname();
    if (host.isempty()) host = netsys::currhostname();
    output::msg(output::INFO,
                "<8530>DNS settings are or may have been incorrect at the time of MS Exchange Setup on system: %s",
                host.truncate_utf8(259).c_str());
    output::msg(output::INFO, "%s",
                "Try to resolve the problem by adding entry in the %windir%/drivers/etc/hosts file");
  } else if (hr == 0) {
    // Null unless the single value really is the string property, so a value of another type ends
    // in the -1 case below and its union is never read as text.
    const char16_t* home = count == 1 && values[0].ulPropTag == PR_EMS_AB_HOME_MDB_W ? values[0].Value.lpszW : nullptr;
    if (count != 1) {
      output::msg(output::ERROR, "<5851>error in myGetServerDN, cProps != 1");
      hr = -2;
    } else if (!home || home[0] == 0) {
      output::msg(output::ERROR, "<5852>error in myGetServerDN, lpHomeMTA != NULL");
      hr = -1;
    } else {
      // /o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SERVER/cn=Database: the last component must be
      // a cn= one; it is the database and is dropped.
      ustring text(65001, home);
      // Checked on the UTF-16 original; the next condition checks the converted text again,
      // because the cut is made at a position in that text.
      if (!dn_ends_in_cn(std::u16string_view(home))) {
        debug::printf("error in myGetServerDN, missing slash in DN");
        hr = -3;
      } else if (int32_t slash = text.rfind_char('/');
                 slash < 0 || strncmp(text.substr(static_cast<uint64_t>(slash)).lower().c_str(), "/cn=", 4) != 0) {
        debug::printf("error in myGetServerDN, missing slash in DN");
        hr = -4;
      } else {
        // The slash found in the condition above is still in scope here; cutting before it drops
        // the database component.
        dn = ustring(text.c_str(), slash);
        // Taken after the cut, so the last equals sign is the one in "cn=SERVER". Without any
        // equals sign the whole remaining text becomes the server name.
        int32_t last_equals = dn.rfind_char('=');
        server_name = last_equals >= 0 ? dn.substr(static_cast<uint64_t>(last_equals) + 1) : dn;
        // In "/o=Org/ou=Site" the first equals sign is at 2 and the next slash at 6, so 6 - 2 - 1
        // = 3 characters, "Org", are taken. If no slash follows, organisation keeps its earlier
        // value.
        int32_t first_equals = dn.find_char(0, '=');
        int32_t next_slash = first_equals >= 0 ? dn.find_char(first_equals + 1, '/') : -1;
        if (next_slash >= 0) organisation = ustring(dn.c_str() + first_equals + 1, next_slash - first_equals - 1);
      }
    }
  }
  if (hr != 0) output::msg(output::ERROR, "<5853>Error in MAPISESSION::myGetServerDN %X", static_cast<uint32_t>(hr));
  MAPIFreeBuffer(values);
  return hr;
}

HRESULT MAPISESSION::setup_mailbox_table() {
  if (mailbox_table_ready) return 0;
  // Set before the attempt, so a failed one is not repeated: later calls answer 0 with whatever
  // mailboxes holds.
  mailbox_table_ready = true;
  output::msg(output::INFO, "<5855>mapibase::setup_mailbox_table()");
  IMAPITable* mailbox_table = nullptr;
  HRESULT hr = mapi_current_edition().open_mailbox_table(*this, &mailbox_table);
  if (hr != 0) return hr;
  if (!mailbox_table) return MAPI_E_NOT_FOUND;  // the stub produced no table
  hr = read_mailbox_table(mailbox_table);
  mailbox_table->Release();
  return hr;
}

// Goes through the table one row at a time and keeps the name and address of the rows that have no
// object type. It first moves to the beginning, because the table may come with its cursor
// anywhere.
HRESULT MAPISESSION::read_mailbox_table(IMAPITable* mailbox_table) {
  static const SizedSPropTagArray<4> kColumns = {4,
                                                 {PR_ENTRYID, PR_OBJECT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W}};
  HRESULT hr = mailbox_table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
  if (hr != 0) {
    output::msg(output::ERROR, "<5859>Unable to poTable->SeekRow(BOOKMARK_BEGINNING Exchange Server %X",
                static_cast<uint32_t>(hr));
    return hr;
  }
  hr = mailbox_table->SetColumns(kColumns.get(), 0);
  if (hr != 0) {
    output::msg(output::ERROR, "<5860>Unable to poTable->SetColumns Exchange Server %X", static_cast<uint32_t>(hr));
    return hr;
  }
  // The tag MAPI gives the object type column when the property is missing: the same property id
  // with the error type.
  const ULONG not_found_type = CHANGE_PROP_TYPE(PR_OBJECT_TYPE, PT_ERROR);
  SRowSet* rows = nullptr;
  // A failed query ends the loop just as the end of the table does; the result is then 0 and the
  // rows read so far stay in mailboxes.
  while (mailbox_table->QueryRows(1, 0, &rows) == 0 && rows && rows->cRows > 0) {
    const SRow& row = rows->aRow[0];
    if (row.cValues >= 4 && row.lpProps[1].ulPropTag == not_found_type &&
        row.lpProps[1].Value.err == MAPI_E_NOT_FOUND) {
      ustring name = session_row_text(row.lpProps[2], PR_DISPLAY_NAME_W);
      ustring address = session_row_text(row.lpProps[3], PR_EMAIL_ADDRESS_W);
      mailboxes.set(name, address);
      if (mapi_option(MAPI_TRACE_MAILBOXES))
        output::msg(output::INFO, "<5861>init %s = %s", name.c_str(), address.c_str());
    }
    FreeProws(rows);
    // Keeps the release after the loop from freeing the same rows a second time.
    rows = nullptr;
  }
  // The query that ends the loop can still have returned an empty row set, which has to be freed
  // too.
  if (rows) FreeProws(rows);
  return 0;
}

// Creates the profile, adds the Exchange service, finds that service's id and configures it with
// the server and mailbox. Each step hangs on the success of the one before, and ok becomes true
// only after the last. The configuration is tried once, without the retry loop of
// createuserprofile. MAPI must already be initialised.
bool MAPISESSION::createprofile() {
  IProfAdmin* admin = nullptr;
  IMsgServiceAdmin* services = nullptr;
  IMAPITable* service_table = nullptr;
  SRowSet* rows = nullptr;
  bool ok = false;
  HRESULT hr = MAPIAdminProfiles(&admin);
  if (hr != 0) {
    output::msg(output::ERROR, "<6175>Error getting IProfAdmin interface.");
  } else {
    hr = admin->CreateProfile(profile_name.c_str(), nullptr, 0, 0);
    // CreateProfile answers this when the name is taken. The old profile is deleted and the
    // creation tried once more; that second result decides, whatever the deletion returned.
    if (hr == MAPI_E_NO_ACCESS) {
      output::msg(output::ERROR, "<6177>Profile already exists, deleting");
      HRESULT deleted = admin->DeleteProfile(profile_name.c_str(), 0);
      if (deleted != 0)
        output::msg(output::ERROR, "<6178>Error deleting profile() failed %X - %s", static_cast<uint32_t>(deleted),
                    mapi_error_text(deleted).c_str());
      hr = admin->CreateProfile(profile_name.c_str(), nullptr, 0, 0);
    }
    // The conditions of this chain assign hr as they go, so it holds the code of the step that
    // failed when the closing line prints it.
    if (hr != 0) {
      output::msg(output::ERROR, "<6176>Error creating profile() failed %X - %s", static_cast<uint32_t>(hr),
                  mapi_error_text(hr).c_str());
    } else if ((hr = admin->AdminServices(profile_name.c_str(), nullptr, 0, 0, &services)) != 0) {
      output::msg(output::ERROR, "<6179>Error getting IMsgServiceAdmin interface failed %X - %s",
                  static_cast<uint32_t>(hr), mapi_error_text(hr).c_str());
    } else if ((hr = services->CreateMsgService("MSEMS", nullptr, 0, 0)) != 0) {
      output::msg(output::ERROR, "<6180>Error creating Exchange message service. %X - %s", static_cast<uint32_t>(hr),
                  mapi_error_text(hr).c_str());
    } else if ((hr = services->GetMsgServiceTable(0, &service_table)) != 0) {
      output::msg(output::ERROR, "<6181>Error getting Message Service Table.");
    } else {
      static const SizedSPropTagArray<2> kColumns = {2, {PR_SERVICE_NAME_W, PR_SERVICE_UID}};
      SPropValue wanted{};
      wanted.ulPropTag = PR_SERVICE_NAME_W;
      wanted.Value.lpszW = const_cast<char16_t*>(u"MSEMS");
      SRestriction restriction{};
      restriction.rt = RES_CONTENT;
      // Matches the full service name only. The restriction points at wanted, which has to live
      // until the query is done.
      restriction.res.resContent = {FL_FULLSTRING, PR_SERVICE_NAME_W, &wanted};
      hr = HrQueryAllRows(service_table, kColumns.get(), &restriction, &rows);
      // No service row is as good as a failed query: there is nothing to configure.
      if (hr == 0 && (!rows || rows->cRows == 0)) hr = MAPI_E_NOT_FOUND;
      if (hr != 0) {
        output::msg(output::ERROR, "<6407>Error querying table for new message service.");
      } else {
        // Column 1 is the service id, by the order of kColumns.
        const SPropValue& uid_column = rows->aRow[0].lpProps[1];
        MAPIUID uid{};
        // The length must equal the size of the id before the copy, so memcpy cannot run past
        // either buffer.
        if (uid_column.ulPropTag == PR_SERVICE_UID && uid_column.Value.bin.cb == sizeof uid.ab)
          memcpy(uid.ab, uid_column.Value.bin.lpb, sizeof uid.ab);
        SPropValue settings[2] = {};
        settings[0].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
        // Points straight into the session's own string, as the mailbox setting does, so neither
        // member may change before ConfigureMsgService returns.
        settings[0].Value.lpszA = const_cast<char*>(profile_server.c_str());
        settings[1].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
        settings[1].Value.lpszA = const_cast<char*>(profile_mailbox.c_str());
        hr = services->ConfigureMsgService(&uid, 0, 0, 2, settings);
        if (hr != 0)
          output::msg(output::ERROR, "<6174>Error configuring message service.");
        else
          ok = true;
      }
    }
  }
  if (!ok) output::msg(output::INFO, "<6182> hRes = 0x%X", static_cast<uint32_t>(hr));
  // Runs on success and failure alike, in the reverse of the order the objects were obtained;
  // slots that were never reached are null and are skipped.
  if (rows) FreeProws(rows);
  release_slot(service_table);
  release_slot(services);
  release_slot(admin);
  return ok;
}

// Opens its own profile administration, so it does not depend on createprofile having run on this
// object, only on profile_name and an initialised MAPI. True means that the deletion itself
// succeeded.
bool MAPISESSION::deleteprofile() {
  output::msg(output::INFO, "<6408>deleteprofile %s", profile_name.c_str());
  IProfAdmin* admin = nullptr;
  if (MAPIAdminProfiles(&admin) != 0) {
    output::msg(output::ERROR, "<6175>Error getting IProfAdmin interface.");
    return false;
  }
  HRESULT hr = admin->DeleteProfile(profile_name.c_str(), 0);
  if (hr != 0)
    output::msg(output::ERROR, "<6178>Error deleting profile() failed %X - %s", static_cast<uint32_t>(hr),
                mapi_error_text(hr).c_str());
  admin->Release();
  return hr == 0;
}
