// The mail library binding: the mail-store code never links the system mail library "mapi32.dll";
// mapi_bind looks its fifteen entry points up by name in the library the process loaded at start
// (platform/mail_library.h) and the forwarders below call them. Beside it: the option word that
// steers the mail-store code, the time conversion of FILETIME values and the mailbox-role probe.
//
// Thread safety: binding runs under the mail library's lock; the table is written only there and
// read after a successful binding, which lasts for the life of the process. The forwarders, the
// conversion and the probe keep no state.
#pragma once

#include <cstdint>

#include "standins/win/mapi.h"

// ---- The mail-store option word, xflag word 3, and the preload switch of word 15.
enum : uint32_t {
  MAPI_TRACE_WALK = 0x1,            // tree-walk trace lines
  MAPI_TRACE_ITEMS = 0x2,           // every column of every walked item
  MAPI_TRACE_MAILBOXES = 0x4,       // the mailbox table as it is read
  MAPI_TRACE_STREAMS = 0x8,         // message-stream sizes, found and already-restored items
  MAPI_SKIP_PUBLIC_FOLDERS = 0x10,  // the walk ends after the mailboxes
  MAPI_PREALLOCATE_STREAM = 0x20,   // the system memory stream gets its whole size at once
  MAPI_TRACE_SESSION_END = 0x40,    // each step of the session's destructor
  MAPI_SYSTEM_STREAM = 0x80,        // message streams on the system memory stream
  MAPI_ALWAYS_CHECK_RESTORED = 0x100,
  MAPI_KEEP_LARGE_ATTACHMENTS = 0x400,  // messages over 100 MB keep their attachments
};
constexpr int MAPI_OPTION_WORD = 3;
constexpr int MAPI_PRELOAD_WORD = 15;
constexpr uint32_t MAPI_PRELOAD_EMSMDB = 0x80000;

// True when the bit of the mail-store option word is set.
bool mapi_option(uint32_t bit);

// The system error of a failed library initialisation: the binding's status until it succeeds.
constexpr uint32_t MAPI_BIND_FAILED = 1114;

// 0 once every entry point is bound (at once on later calls); otherwise the thread's last error of
// the failed lookup, or 1114 (also while the library is not loaded, when no lookup is made). A
// failed binding is tried again by the next call.
uint32_t mapi_bind();

// How an entry point is found in the loaded library: dlsym by default (the thread's last error 127
// when the name is missing); tests put the mail-library stand-in's lookup in place. Null restores
// the default.
using mapi_symbol_lookup = void* (*)(void* module, const char* name);
void mapi_set_symbol_lookup(mapi_symbol_lookup lookup);

// ---- Forwarders of the bound entry points. Before a successful binding each answers
// MAPI_E_NOT_INITIALIZED (or nothing, for those without a result) instead of calling through an
// empty slot.
HRESULT MAPILogonEx(uintptr_t ui, const char* profile, const char* password, ULONG flags, IMAPISession** session);
HRESULT MAPIInitialize(void* init);
void MAPIUninitialize();
SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
SCODE MAPIAllocateMore(ULONG size, void* link, void** buffer);
ULONG MAPIFreeBuffer(void* buffer);
HRESULT OpenStreamOnFile(LPMAPIALLOCATEBUFFER allocate, LPMAPIFREEBUFFER release, ULONG flags, const char* file_name,
                         const char* prefix, IStream** stream);
// Without a support object, with the key 1.
HRESULT OpenTnefStreamEx(IStream* stream, const char16_t* stream_name, ULONG flags, IMessage* message, IAddrBook* book,
                         ITnef** tnef);
ULONG UlRelease(void* object);
void FreeProws(SRowSet* rows);
// Every row (no sort order, no row limit).
HRESULT HrQueryAllRows(IMAPITable* table, const SPropTagArray* columns, const SRestriction* restriction,
                       SRowSet** rows);
void FreePadrlist(ADRLIST* list);
HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value);
HRESULT HrSetOneProp(IMAPIProp* object, const SPropValue* value);
// With the flags 0.
HRESULT MAPIAdminProfiles(IProfAdmin** admin);

// ---- Small helpers of the mail-store code.
// True when HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Exchange\v8.0\MailboxRole" holds a
// "ConfiguredVersion" that fits 38 bytes.
bool is_exchange2007_mailbox_role();

// Seconds since 1970 of a FILETIME (100-ns ticks since 1601, read as a signed number), the division
// truncating toward zero.
int64_t filetime_to_unix(int64_t ticks);
int64_t filetime_to_unix(const FILETIME& time);

// Two signed words; `decrement_into_second` stores the first less one into the second and answers
// it.
struct mapi_word_pair {
  int32_t first = 0;
  int32_t second = 0;
  int32_t decrement_into_second() { return second = static_cast<int32_t>(static_cast<uint32_t>(first) - 1u); }
};
