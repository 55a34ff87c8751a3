/*
 * Fills a table of function pointers from the loaded mail library and routes the MAPI calls of the
 * program through it. Binding collects its results in a local table, copies them to the shared one
 * only when no lookup failed, and then raises an atomic flag. The forwarders test that flag
 * without taking a lock, so mapi_bind must have answered 0 before they do any work. Two helpers
 * that need no binding follow: a registry probe and a time conversion.
 */
#include "dirrec/mapi_bind.h"

#include <dlfcn.h>

#include <atomic>

#include "base/xflag.h"
#include "platform/mail_library.h"
#include "platform/optional_libraries.h"
#include "standins/win/registry.h"
#include "standins/win/winapi.h"

namespace {

// Set by the dlsym lookup alone; a lookup put in its place has to leave its own last error.
constexpr DWORD kBindProcNotFound = 127;

// The entry points, in the order they are looked up.
struct mapi_entry_points {
  LPMAPILOGONEX logon_ex;
  LPMAPIINITIALIZE initialize;
  LPMAPIUNINITIALIZE uninitialize;
  LPMAPIALLOCATEBUFFER allocate_buffer;
  LPMAPIALLOCATEMORE allocate_more;
  LPMAPIFREEBUFFER free_buffer;
  LPOPENSTREAMONFILE open_stream_on_file;
  LPOPENTNEFSTREAMEX open_tnef_stream_ex;
  LPULRELEASE ul_release;
  LPFREEPROWS free_prows;
  LPHRQUERYALLROWS query_all_rows;
  LPFREEPADRLIST free_padrlist;
  LPHRGETONEPROP get_one_prop;
  LPHRSETONEPROP set_one_prop;
  LPMAPIADMINPROFILES admin_profiles;
};

mapi_entry_points bound_entries;  // written under the mail library's lock, read once bound
// Raised after the table is complete and cleared nowhere, which is why readers can go without the
// lock.
std::atomic<bool> entries_bound{false};
uint32_t mapi_bind_status = MAPI_BIND_FAILED;  // under the mail library's lock

// dlsym reports through dlerror and leaves the emulated last error as it was, so a missing name is
// recorded here for the catch block of the binding to read.
void* mapi_lookup_by_dlsym(void* module, const char* name) {
  void* p = dlsym(module, name);
  if (!p) SetLastError(kBindProcNotFound);
  return p;
}

std::atomic<mapi_symbol_lookup> mapi_lookup_in_use{mapi_lookup_by_dlsym};

// The failed lookup of one name: its error is the thread's last error, or 1114.
struct mapi_lookup_failed {};

// F is deduced from the slot, so the untyped address takes that slot's function type and no
// signature is checked. On failure the slot is not written, and the exception ends the whole run
// of lookups.
template <class F>
void mapi_look_up(const mail_library& library, const char* name, F& slot) {
  void* p = library.available() ? mapi_lookup_in_use.load()(library.handle(), name) : nullptr;
  if (!p) throw mapi_lookup_failed{};
  slot = reinterpret_cast<F>(p);
}

// The caller must hold mail_library_lock, because the status and the table are plain variables.
uint32_t mapi_bind_under_lock() {
  const mail_library& library = mail_library_module.get();
  // The second test serves a thread that waited for the lock while another one completed the
  // binding: it gets 0 without a new lookup. With a library that has a non-zero status, the stored
  // status is handed back unchanged, 1114 if no lookup has failed yet.
  if (library.status() != 0 || mapi_bind_status == 0) return mapi_bind_status;
  // The Exchange transport goes in first when asked; whether it loads does not matter here.
  if (xflag_bit(MAPI_PRELOAD_WORD, MAPI_PRELOAD_EMSMDB)) load_optional_library("emsmdb32.dll");
  // Filled apart from bound_entries, so a name missing halfway through leaves no half-written
  // shared table.
  mapi_entry_points found{};
  try {
    mapi_look_up(library, "MAPILogonEx", found.logon_ex);
    mapi_look_up(library, "MAPIInitialize", found.initialize);
    mapi_look_up(library, "MAPIUninitialize", found.uninitialize);
    mapi_look_up(library, "MAPIAllocateBuffer", found.allocate_buffer);
    mapi_look_up(library, "MAPIAllocateMore", found.allocate_more);
    mapi_look_up(library, "MAPIFreeBuffer", found.free_buffer);
    mapi_look_up(library, "OpenStreamOnFile", found.open_stream_on_file);
    mapi_look_up(library, "OpenTnefStreamEx", found.open_tnef_stream_ex);
    // The suffix belongs to the exported name: the 32-bit stdcall decoration gives the bytes of
    // the arguments. HrQueryAllRows takes six arguments of 4 bytes, hence @24; without the suffix
    // the lookup would ask for another name.
    mapi_look_up(library, "UlRelease@4", found.ul_release);
    mapi_look_up(library, "FreeProws@4", found.free_prows);
    mapi_look_up(library, "HrQueryAllRows@24", found.query_all_rows);
    mapi_look_up(library, "FreePadrlist@4", found.free_padrlist);
    mapi_look_up(library, "HrGetOneProp@12", found.get_one_prop);
    mapi_look_up(library, "HrSetOneProp@8", found.set_one_prop);
    mapi_look_up(library, "MAPIAdminProfiles@8", found.admin_profiles);
  } catch (const mapi_lookup_failed&) {
    // Read first, before another call can replace the thread's last error. A zero must not be
    // stored as the status, since 0 means bound, so it becomes 1114.
    DWORD error = GetLastError();
    mapi_bind_status = error != 0 ? error : MAPI_BIND_FAILED;
    return mapi_bind_status;
  }
  bound_entries = found;
  mapi_bind_status = 0;
  // Has to come after the copy of the table: the release store pairs with the acquire load in
  // mapi_entries_bound, so a thread that sees true also sees all the pointers.
  entries_bound.store(true, std::memory_order_release);
  return 0;
}

bool mapi_entries_bound() { return entries_bound.load(std::memory_order_acquire); }

}  // namespace

bool mapi_option(uint32_t bit) { return xflag_bit(MAPI_OPTION_WORD, bit); }

uint32_t mapi_bind() {
  // Once bound, callers leave here and never contend for the library's lock.
  if (mapi_entries_bound()) return 0;
  mutex_scope hold(mail_library_lock.get());
  return mapi_bind_under_lock();
}

// Affects lookups still to be made; entries that are already bound keep their addresses.
void mapi_set_symbol_lookup(mapi_symbol_lookup lookup) {
  mapi_lookup_in_use.store(lookup ? lookup : mapi_lookup_by_dlsym);
}

// ---- Forwarders.

HRESULT MAPILogonEx(uintptr_t ui, const char* profile, const char* password, ULONG flags, IMAPISession** session) {
  if (!mapi_entries_bound()) return MAPI_E_NOT_INITIALIZED;
  return bound_entries.logon_ex(ui, profile, password, flags, session);
}

HRESULT MAPIInitialize(void* init) {
  return mapi_entries_bound() ? bound_entries.initialize(init) : MAPI_E_NOT_INITIALIZED;
}

void MAPIUninitialize() {
  if (mapi_entries_bound()) bound_entries.uninitialize();
}

SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
  return mapi_entries_bound() ? bound_entries.allocate_buffer(size, buffer) : MAPI_E_NOT_INITIALIZED;
}

SCODE MAPIAllocateMore(ULONG size, void* link, void** buffer) {
  return mapi_entries_bound() ? bound_entries.allocate_more(size, link, buffer) : MAPI_E_NOT_INITIALIZED;
}

// Unbound, the answer is 0 and the buffer is left as it is, so cleanup code need not ask about the
// binding first.
ULONG MAPIFreeBuffer(void* buffer) { return mapi_entries_bound() ? bound_entries.free_buffer(buffer) : 0; }

HRESULT OpenStreamOnFile(LPMAPIALLOCATEBUFFER allocate, LPMAPIFREEBUFFER release, ULONG flags, const char* file_name,
                         const char* prefix, IStream** stream) {
  if (!mapi_entries_bound()) return MAPI_E_NOT_INITIALIZED;
  return bound_entries.open_stream_on_file(allocate, release, flags, file_name, prefix, stream);
}

HRESULT OpenTnefStreamEx(IStream* stream, const char16_t* stream_name, ULONG flags, IMessage* message, IAddrBook* book,
                         ITnef** tnef) {
  if (!mapi_entries_bound()) return MAPI_E_NOT_INITIALIZED;
  // The argument order differs from the forwarder's: the support object leads, and the key stands
  // between the message and the address book.
  return bound_entries.open_tnef_stream_ex(nullptr, stream, stream_name, flags, message, 1, book, tnef);
}

ULONG UlRelease(void* object) { return mapi_entries_bound() ? bound_entries.ul_release(object) : 0; }

void FreeProws(SRowSet* rows) {
  if (mapi_entries_bound()) bound_entries.free_prows(rows);
}

HRESULT HrQueryAllRows(IMAPITable* table, const SPropTagArray* columns, const SRestriction* restriction,
                       SRowSet** rows) {
  if (!mapi_entries_bound()) return MAPI_E_NOT_INITIALIZED;
  return bound_entries.query_all_rows(table, columns, restriction, nullptr, 0, rows);
}

void FreePadrlist(ADRLIST* list) {
  if (mapi_entries_bound()) bound_entries.free_padrlist(list);
}

HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value) {
  return mapi_entries_bound() ? bound_entries.get_one_prop(object, tag, value) : MAPI_E_NOT_INITIALIZED;
}

HRESULT HrSetOneProp(IMAPIProp* object, const SPropValue* value) {
  return mapi_entries_bound() ? bound_entries.set_one_prop(object, value) : MAPI_E_NOT_INITIALIZED;
}

HRESULT MAPIAdminProfiles(IProfAdmin** admin) {
  return mapi_entries_bound() ? bound_entries.admin_profiles(0, admin) : MAPI_E_NOT_INITIALIZED;
}

// ---- Helpers.

bool is_exchange2007_mailbox_role() {
  win_registry::hkey key = 0;
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", "SOFTWARE\\Microsoft\\Exchange\\v8.0\\MailboxRole",
                             win_registry::KEY_QUERY_VALUE, &key) != win_registry::ERROR_SUCCESS)
    return false;
  char version[38];
  uint32_t type = 0;
  uint32_t size = sizeof version;
  bool found =
      win_registry::query_value(key, "ConfiguredVersion", &type, version, &size) == win_registry::ERROR_SUCCESS;
  // Closed before the answer, so the key is released whether or not the value was found.
  win_registry::close_key(key);
  return found;
}

int64_t filetime_to_unix(int64_t ticks) {
  // (ticks - 11644473600 * 10^7) / 10^7 truncated toward zero, without the subtraction that would
  // overflow for times near the ends of the range.
  constexpr int64_t kTicks = 10000000;
  constexpr int64_t kEpochSeconds = 11644473600;
  // Dividing first keeps the numbers small, but it rounds before the epoch is taken off, so the
  // remainder has to correct the result. One tick before 1970 gives 11644473599 - 11644473600 = -1
  // with the rest 9999999; the true value is a tiny fraction below zero, and the step up by one
  // makes it 0.
  const int64_t whole = ticks / kTicks - kEpochSeconds;
  const int64_t rest = ticks % kTicks;
  if (whole > 0 && rest < 0) return whole - 1;
  if (whole < 0 && rest > 0) return whole + 1;
  return whole;
}

int64_t filetime_to_unix(const FILETIME& time) {
  // The high word is widened before the shift, which would otherwise push its bits out of 32. A
  // high word with its top bit set yields negative ticks.
  return filetime_to_unix(
      static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime));
}
