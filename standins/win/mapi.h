// The MAPI shapes the mail-store code speaks: property values, tag arrays, rows and restrictions;
// the result codes and property tags it uses; the interfaces of sessions, stores, folders,
// messages, tables, profiles, message services, the Exchange store management and the TNEF
// encoder; and the types of the fifteen entry points of the mail library "mapi32.dll", which the
// mail-store code binds by name at run time (standins/win/mapi_standin.h serves them in tests).
// Only the operations the mail-store code calls are declared. Names of profiles and message
// services are narrow (UTF-8) text, display names and subjects UTF-16.
//
// Memory: what an operation hands out in a MAPI buffer (tag arrays, property values, row sets) is
// freed with MAPIFreeBuffer, row sets with FreeProws. Objects are reference counted; each is used
// by one thread at a time.
#pragma once

#include <cstdint>

#include "standins/win/com_stream.h"
#include "vdi/com_base.h"

using ULONG = uint32_t;
using SCODE = int32_t;

// COM's thread set-up (declared with the WMI stand-in, standins/win/wmi.h; com_init.cpp).
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// ---- Result codes.
constexpr HRESULT mapi_error(uint32_t n) { return static_cast<HRESULT>(0x80040000u | n); }
inline constexpr HRESULT MAPI_E_CALL_FAILED = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT MAPI_E_NO_ACCESS = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT MAPI_E_NO_SUPPORT = mapi_error(0x102);
inline constexpr HRESULT MAPI_E_INVALID_ENTRYID = mapi_error(0x107);
inline constexpr HRESULT MAPI_E_NOT_FOUND = mapi_error(0x10F);
inline constexpr HRESULT MAPI_E_VERSION = mapi_error(0x110);
inline constexpr HRESULT MAPI_E_NETWORK_ERROR = mapi_error(0x115);
inline constexpr HRESULT MAPI_E_CORRUPT_DATA = mapi_error(0x11B);
inline constexpr HRESULT MAPI_E_BAD_VALUE = mapi_error(0x301);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = mapi_error(0x605);
inline constexpr HRESULT MAPI_E_COLLISION = mapi_error(0x604);
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = 0x00040380;
inline constexpr HRESULT MAPI_W_APPROX_COUNT = 0x00040482;

// ---- Property tags: the type in the low 16 bits, the id in the high 16.
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_OBJECT = 0x000D;
inline constexpr ULONG PT_I8 = 0x0014;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_SYSTIME = 0x0040;
inline constexpr ULONG PT_BINARY = 0x0102;
constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return (id << 16) | type; }
constexpr ULONG PROP_TYPE(ULONG tag) { return tag & 0xFFFF; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }

inline constexpr ULONG PR_MESSAGE_CLASS = PROP_TAG(PT_STRING8, 0x001A);
inline constexpr ULONG PR_MESSAGE_CLASS_W = PROP_TAG(PT_UNICODE, 0x001A);
inline constexpr ULONG PR_SUBJECT = PROP_TAG(PT_STRING8, 0x0037);
inline constexpr ULONG PR_SUBJECT_W = PROP_TAG(PT_UNICODE, 0x0037);
inline constexpr ULONG PR_RECIPIENT_TYPE = PROP_TAG(PT_LONG, 0x0C15);
inline constexpr ULONG PR_MESSAGE_SIZE = PROP_TAG(PT_LONG, 0x0E08);
inline constexpr ULONG PR_PARENT_ENTRYID = PROP_TAG(PT_BINARY, 0x0E09);
inline constexpr ULONG PR_INSTANCE_KEY = PROP_TAG(PT_BINARY, 0x0FF6);
inline constexpr ULONG PR_RECORD_KEY = PROP_TAG(PT_BINARY, 0x0FF9);
inline constexpr ULONG PR_OBJECT_TYPE = PROP_TAG(PT_LONG, 0x0FFE);
inline constexpr ULONG PR_ENTRYID = PROP_TAG(PT_BINARY, 0x0FFF);
inline constexpr ULONG PR_DISPLAY_NAME = PROP_TAG(PT_STRING8, 0x3001);
inline constexpr ULONG PR_DISPLAY_NAME_W = PROP_TAG(PT_UNICODE, 0x3001);
inline constexpr ULONG PR_ADDRTYPE_W = PROP_TAG(PT_UNICODE, 0x3002);
inline constexpr ULONG PR_EMAIL_ADDRESS = PROP_TAG(PT_STRING8, 0x3003);
inline constexpr ULONG PR_EMAIL_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x3003);
inline constexpr ULONG PR_CREATION_TIME = PROP_TAG(PT_SYSTIME, 0x3007);
inline constexpr ULONG PR_LAST_MODIFICATION_TIME = PROP_TAG(PT_SYSTIME, 0x3008);
inline constexpr ULONG PR_DEFAULT_STORE = PROP_TAG(PT_BOOLEAN, 0x3400);
inline constexpr ULONG PR_IPM_SUBTREE_ENTRYID = PROP_TAG(PT_BINARY, 0x35E0);
inline constexpr ULONG PR_CONTENT_COUNT = PROP_TAG(PT_LONG, 0x3602);
inline constexpr ULONG PR_SERVICE_NAME = PROP_TAG(PT_STRING8, 0x3D09);
inline constexpr ULONG PR_SERVICE_NAME_W = PROP_TAG(PT_UNICODE, 0x3D09);
inline constexpr ULONG PR_SERVICE_UID = PROP_TAG(PT_BINARY, 0x3D0C);
inline constexpr ULONG PR_PROFILE_CONNECT_FLAGS = PROP_TAG(PT_LONG, 0x6604);
inline constexpr ULONG PR_PROFILE_UI_STATE = PROP_TAG(PT_LONG, 0x6606);
inline constexpr ULONG PR_PROFILE_UNRESOLVED_NAME = PROP_TAG(PT_STRING8, 0x6607);
inline constexpr ULONG PR_PROFILE_UNRESOLVED_SERVER = PROP_TAG(PT_STRING8, 0x6608);
inline constexpr ULONG PR_IPM_PUBLIC_FOLDERS_ENTRYID = PROP_TAG(PT_BINARY, 0x6631);
inline constexpr ULONG PR_LONGTERM_ENTRYID_FROM_TABLE = PROP_TAG(PT_BINARY, 0x6670);
inline constexpr ULONG PR_NT_USER_NAME = PROP_TAG(PT_STRING8, 0x66A0);
inline constexpr ULONG PR_NT_USER_NAME_W = PROP_TAG(PT_UNICODE, 0x66A0);
inline constexpr ULONG PR_EMS_AB_HOME_MDB_W = PROP_TAG(PT_UNICODE, 0x8006);

// ---- Flags and values.
inline constexpr ULONG MAPI_UNICODE = 0x80000000u;
inline constexpr ULONG MAPI_ASSOCIATED = 0x00000040u;
inline constexpr ULONG MAPI_MODIFY = 0x00000001u;
inline constexpr ULONG MAPI_CREATE = 0x00000002u;
inline constexpr ULONG OPEN_IF_EXISTS = 0x00000008u;  // CreateFolder: open a folder of that name
inline constexpr ULONG FORCE_SAVE = 0x00000004u;
inline constexpr ULONG MAPI_NO_MAIL = 0x00000080u;
inline constexpr ULONG MDB_WRITE = 0x00000004u;
inline constexpr ULONG MAPI_NT_SERVICE = 0x00010000u;
inline constexpr ULONG FOLDER_GENERIC = 1;
// Object types (PR_OBJECT_TYPE).
inline constexpr ULONG MAPI_STORE = 1;
inline constexpr ULONG MAPI_FOLDER = 3;
inline constexpr ULONG MAPI_MESSAGE = 5;
inline constexpr ULONG MAPI_MAILUSER = 6;
// Table positions.
inline constexpr ULONG BOOKMARK_BEGINNING = 0;
// TNEF: encode or decode; pure TNEF; properties to exclude; the message part only.
inline constexpr ULONG TNEF_ENCODE = 0x00000002u;
inline constexpr ULONG TNEF_DECODE = 0x00000000u;
inline constexpr ULONG TNEF_PURE = 0x00010000u;
inline constexpr ULONG TNEF_PROP_EXCLUDE = 0x00000002u;
inline constexpr ULONG TNEF_PROP_MESSAGE_ONLY = 0x00000008u;
// Restrictions.
inline constexpr ULONG RES_CONTENT = 3;
inline constexpr ULONG RES_PROPERTY = 4;
inline constexpr ULONG FL_FULLSTRING = 0;
inline constexpr ULONG RELOP_EQ = 4;
// Named properties.
inline constexpr ULONG MNID_ID = 0;
// {00020328-0000-0000-C000-000000000046}
inline constexpr GUID PS_MAPI = {0x00020328, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// ---- Values.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

struct SBinary {
  ULONG cb;
  uint8_t* lpb;
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  union {
    int32_t l;
    uint16_t b;
    int64_t li;
    char* lpszA;
    char16_t* lpszW;
    FILETIME ft;
    SBinary bin;
    SCODE err;
    int32_t x;
  } Value;
};

struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};
// Bytes of a tag array of n tags.
constexpr ULONG CbNewSPropTagArray(ULONG n) { return static_cast<ULONG>(sizeof(ULONG) * (n + 1)); }

// A tag array of n tags held by value (the column sets the code declares).
template <ULONG N>
struct SizedSPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[N];
  const SPropTagArray* get() const { return reinterpret_cast<const SPropTagArray*>(this); }
};

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;
};

struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
// The address list has the row set's shape.
using ADRLIST = SRowSet;

struct SRestriction;
struct SContentRestriction {
  ULONG ulFuzzyLevel;
  ULONG ulPropTag;
  SPropValue* lpProp;
};
struct SPropertyRestriction {
  ULONG relop;
  ULONG ulPropTag;
  SPropValue* lpProp;
};
struct SRestriction {
  ULONG rt;
  union {
    SContentRestriction resContent;
    SPropertyRestriction resProperty;
  } res;
};

struct MAPINAMEID {
  const GUID* lpguid;
  ULONG ulKind;
  union {
    int32_t lID;
    char16_t* lpwstrName;
  } Kind;
};

struct MAPIUID {
  uint8_t ab[16];
};

struct ENTRYID {
  uint8_t abFlags[4];
  uint8_t ab[1];
};

struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};

// ---- Interfaces.
class IMAPITable;

class IMAPIProp : public IUnknown {
 public:
  // The values of the tags asked for, in their order (a missing one as a PT_ERROR value) and
  // MAPI_W_ERRORS_RETURNED when one is missing; all properties when tags is null.
  virtual HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values) = 0;
  virtual HRESULT GetPropList(ULONG flags, SPropTagArray** tags) = 0;
  virtual HRESULT SetProps(ULONG count, const SPropValue* values, void** problems) = 0;
  virtual HRESULT SaveChanges(ULONG flags) = 0;
  // The tags of named properties; with MAPI_CREATE a missing name gets an id.
  virtual HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags, SPropTagArray** tags) = 0;

 protected:
  ~IMAPIProp() = default;
};

class IMAPITable : public IUnknown {
 public:
  virtual HRESULT SetColumns(const SPropTagArray* columns, ULONG flags) = 0;
  virtual HRESULT SeekRow(ULONG bookmark, int32_t rows, int32_t* sought) = 0;
  // Up to count rows from the cursor on; no rows at the end.
  virtual HRESULT QueryRows(int32_t count, ULONG flags, SRowSet** rows) = 0;
  virtual HRESULT GetRowCount(ULONG flags, ULONG* count) = 0;
  virtual HRESULT Restrict(const SRestriction* restriction, ULONG flags) = 0;

 protected:
  ~IMAPITable() = default;
};

class IMAPIFolder;
class IMessage;

class IMAPIContainer : public IMAPIProp {
 public:
  virtual HRESULT GetContentsTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) = 0;

 protected:
  ~IMAPIContainer() = default;
};

class IMAPIFolder : public IMAPIContainer {
 public:
  virtual HRESULT CreateMessage(const IID* iid, ULONG flags, IMessage** message) = 0;
  virtual HRESULT CreateFolder(ULONG type, const char16_t* name, const char16_t* comment, const IID* iid, ULONG flags,
                               IMAPIFolder** folder) = 0;

 protected:
  ~IMAPIFolder() = default;
};

class IMessage : public IMAPIProp {
 public:
  virtual HRESULT GetRecipientTable(ULONG flags, IMAPITable** table) = 0;

 protected:
  ~IMessage() = default;
};

class IMsgStore : public IMAPIProp {
 public:
  virtual HRESULT OpenEntry(ULONG size, const ENTRYID* id, const IID* iid, ULONG flags, ULONG* type,
                            IUnknown** object) = 0;
  // *result 1 when both ids name the same object.
  virtual HRESULT CompareEntryIDs(ULONG size1, const ENTRYID* id1, ULONG size2, const ENTRYID* id2, ULONG flags,
                                  ULONG* result) = 0;

 protected:
  ~IMsgStore() = default;
};

class IAddrBook : public IMAPIProp {
 protected:
  ~IAddrBook() = default;
};

class IMAPISession : public IUnknown {
 public:
  virtual HRESULT GetMsgStoresTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT OpenMsgStore(uintptr_t ui, ULONG size, const ENTRYID* id, const IID* iid, ULONG flags,
                               IMsgStore** store) = 0;
  virtual HRESULT OpenEntry(ULONG size, const ENTRYID* id, const IID* iid, ULONG flags, ULONG* type,
                            IUnknown** object) = 0;
  virtual HRESULT OpenAddressBook(uintptr_t ui, const IID* iid, ULONG flags, IAddrBook** book) = 0;
  virtual HRESULT Logoff(uintptr_t ui, ULONG flags, ULONG reserved) = 0;

 protected:
  ~IMAPISession() = default;
};

class IExchangeManageStore : public IUnknown {
 public:
  virtual HRESULT GetMailboxTable(const char16_t* server, IMAPITable** table, ULONG flags) = 0;
  virtual HRESULT GetPublicFolderTable(const char16_t* server_dn, IMAPITable** table, ULONG flags) = 0;

 protected:
  ~IExchangeManageStore() = default;
};

class IMsgServiceAdmin : public IUnknown {
 public:
  virtual HRESULT CreateMsgService(const char* service, const char* display_name, uintptr_t ui, ULONG flags) = 0;
  virtual HRESULT GetMsgServiceTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT ConfigureMsgService(const MAPIUID* uid, uintptr_t ui, ULONG flags, ULONG count,
                                      const SPropValue* values) = 0;

 protected:
  ~IMsgServiceAdmin() = default;
};

class IProfAdmin : public IUnknown {
 public:
  virtual HRESULT CreateProfile(const char* name, const char* password, uintptr_t ui, ULONG flags) = 0;
  virtual HRESULT DeleteProfile(const char* name, ULONG flags) = 0;
  virtual HRESULT AdminServices(const char* name, const char* password, uintptr_t ui, ULONG flags,
                                IMsgServiceAdmin** admin) = 0;

 protected:
  ~IProfAdmin() = default;
};

class ITnef : public IUnknown {
 public:
  // Encoding: the message's properties (less the listed ones with TNEF_PROP_EXCLUDE; with
  // TNEF_PROP_MESSAGE_ONLY without the attachments), its recipients, then Finish writes them.
  virtual HRESULT AddProps(ULONG flags, ULONG element, void* data, const SPropTagArray* list) = 0;
  virtual HRESULT EncodeRecips(ULONG flags, IMAPITable* recipients) = 0;
  virtual HRESULT Finish(ULONG flags, uint16_t* key, void* problems) = 0;
  // Decoding: the stream's properties into the message.
  virtual HRESULT ExtractProps(ULONG flags, const SPropTagArray* excluded, void* problems) = 0;

 protected:
  ~ITnef() = default;
};

// ---- The entry points of the mail library, by the names the code looks up.
using LPMAPILOGONEX = HRESULT (*)(uintptr_t ui, const char* profile, const char* password, ULONG flags,
                                  IMAPISession** session);
using LPMAPIINITIALIZE = HRESULT (*)(void* init);
using LPMAPIUNINITIALIZE = void (*)();
using LPMAPIALLOCATEBUFFER = SCODE (*)(ULONG size, void** buffer);
using LPMAPIALLOCATEMORE = SCODE (*)(ULONG size, void* link, void** buffer);
using LPMAPIFREEBUFFER = ULONG (*)(void* buffer);
using LPOPENSTREAMONFILE = HRESULT (*)(LPMAPIALLOCATEBUFFER allocate, LPMAPIFREEBUFFER release, ULONG flags,
                                       const char* file_name, const char* prefix, IStream** stream);
using LPOPENTNEFSTREAMEX = HRESULT (*)(void* support, IStream* stream, const char16_t* stream_name, ULONG flags,
                                       IMessage* message, uint16_t key, IAddrBook* book, ITnef** tnef);
using LPULRELEASE = ULONG (*)(void* object);
using LPFREEPROWS = void (*)(SRowSet* rows);
using LPHRQUERYALLROWS = HRESULT (*)(IMAPITable* table, const SPropTagArray* columns, const SRestriction* restriction,
                                     const void* sort_order, int32_t row_limit, SRowSet** rows);
using LPFREEPADRLIST = void (*)(ADRLIST* list);
using LPHRGETONEPROP = HRESULT (*)(IMAPIProp* object, ULONG tag, SPropValue** value);
using LPHRSETONEPROP = HRESULT (*)(IMAPIProp* object, const SPropValue* value);
using LPMAPIADMINPROFILES = HRESULT (*)(ULONG flags, IProfAdmin** admin);
