// Stand-in for the mail library "mapi32.dll" and the mail store behind it, for the tests of the
// mail-store code: a module whose fifteen entry points are found by name (the mail library's loader
// and the binding's lookup take load, release and get_proc_address), MAPI buffers, and an
// in-memory Exchange server of sessions, message stores, folder trees, messages with recipients
// and attachments, contents, hierarchy, mailbox and public-folder tables, profiles with message
// services, and a TNEF encoder and decoder that write a message's properties, recipients and
// attachments into a stream and read them back (in a format of its own).
//
// Tests build the server through the calls below; each object they are handed carries one
// reference for the caller. Faults: set_fault makes an operation, named as its interface method
// or entry point ("GetContentsTable", "SaveChanges", "HrQueryAllRows" ...), answer a code.
//
// Thread safety: one lock guards the module state, the counters, the faults and the profiles; the
// objects themselves are used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standins/win/mapi.h"

namespace mapi_standin {

// ---- The module.
// The loader of the mail library: a module for "mapi32.dll" (error 0), none for any other name
// (error 126).
void* load(const char* name, uint32_t& error);
void release(void* module);
// The entry point of that name; null with the thread's last error 127 for a name the module does not
// export or a handle that is not the module.
void* get_proc_address(void* module, const char* name);
// Leaves one name out of the exports until reset.
void hide_export(const char* name);

// ---- Counts of calls, for the tests.
struct call_counts {
  int lookups = 0;
  int initialize = 0;
  int uninitialize = 0;
  int logoff = 0;
  int configure = 0;
  int create_profile = 0;
  int delete_profile = 0;
  ULONG last_initialize_flags = 0;  // of the last MAPIInitialize with a block; 0 without one
  bool last_initialize_had_block = false;
  ULONG last_open_store_flags = 0;  // of the last store the session opened
  // The objects and MAPI buffers handed out and not yet released or freed (not reset by reset()).
  int live_objects = 0;
  int live_buffers = 0;
};
call_counts counts();

// ---- Faults: the next `times` calls of the operation (-1: every call) answer the code. The fault
// "HrQueryAllRows without rows" (any code) makes HrQueryAllRows answer success without a row set.
void set_fault(const char* operation, HRESULT code, int times = -1);

// Everything back to its start: exports, counts, faults, profiles. Objects still held keep working.
void reset();

// ---- The server.
struct message_spec {
  std::string subject;                   // PR_SUBJECT_W unless empty
  std::string display_name;              // PR_DISPLAY_NAME_W unless empty
  std::string message_class;             // PR_MESSAGE_CLASS_W unless empty
  int32_t size = 0;                      // PR_MESSAGE_SIZE
  uint64_t modified = 0;                 // PR_LAST_MODIFICATION_TIME in FILETIME ticks, unless 0
  uint64_t created = 0;                  // PR_CREATION_TIME, unless 0
  std::string entry_id;                  // the entry id bytes; made up when empty
  std::vector<std::string> recipients;   // e-mail addresses
  std::vector<std::string> attachments;  // attachment contents
};

// A session without stores; its address book always opens.
IMAPISession* new_session();
// A store of the session, with its IPM subtree root folder; the session's message-store table lists
// it (PR_DEFAULT_STORE as given).
IMsgStore* add_store(IMAPISession* session, const std::string& display_name, bool default_store);
// The store's IPM subtree root, and its public-folder root (made on first use; the store's
// PR_IPM_PUBLIC_FOLDERS_ENTRYID names it from then on).
IMAPIFolder* subtree(IMsgStore* store);
IMAPIFolder* public_root(IMsgStore* store);
IMAPIFolder* add_folder(IMAPIFolder* parent, const std::string& name);
IMessage* add_message(IMAPIFolder* folder, const message_spec& spec, bool associated = false);
// A property object that is neither folder nor message (an entry the stores hand out as such).
IMAPIProp* new_prop_object(ULONG tag, const std::u16string& text);
// The entry id of an object of the fake server ("" for anything else).
std::string entry_id(IUnknown* object);

// The Exchange store management: mailboxes (display name and address) and the public folders.
IExchangeManageStore* new_manage_store();
void add_mailbox(IExchangeManageStore* manage, const std::string& display_name, const std::string& address);
void add_public_folder(IExchangeManageStore* manage, const std::string& name);
// The server name last asked for a public-folder table.
std::u16string last_public_server(IExchangeManageStore* manage);

// A table of rows given as (tag, text) pairs: PT_UNICODE and PT_STRING8 tags take the text,
// PT_BINARY its bytes, PT_LONG its decimal value; a tag of type PT_ERROR is a missing column.
IMAPITable* new_table(const std::vector<std::vector<std::pair<ULONG, std::string>>>& rows);

// ---- What the server holds now.
int folder_count(IMAPIFolder* parent);
IMAPIFolder* folder_at(IMAPIFolder* parent, int index);
int message_count(IMAPIFolder* folder, bool associated = false);
IMessage* message_at(IMAPIFolder* folder, int index, bool associated = false);
// A property's value: UTF-8 of a text, the bytes of a binary, the decimal form of a number; "" when
// the object does not have it.
std::string prop_text(IMAPIProp* object, ULONG tag);
std::vector<std::string> recipients_of(IMessage* message);
std::vector<std::string> attachments_of(IMessage* message);
int save_count(IMessage* message);

// ---- Profiles.
bool profile_exists(const std::string& name);
// The properties the profile's MSEMS service was last configured with ("" for none).
std::vector<std::pair<ULONG, std::string>> service_config(const std::string& profile);
void add_profile(const std::string& name);

// ---- The TNEF encoder and decoder.
struct tnef_call {
  std::u16string stream_name;
  ULONG open_flags = 0;
  uint16_t key = 0;
  ULONG prop_flags = 0;
  bool address_book = false;
};
// The last OpenTnefStreamEx and AddProps (or ExtractProps) seen.
tnef_call last_tnef();

}  // namespace mapi_standin
