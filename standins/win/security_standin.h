// Stand-in for the Windows security entry points the client library binds at run time: security
// identifiers, access lists and entries, security descriptors, the process token's user and owner,
// and account names. Identifiers, lists and descriptors are the Windows byte layouts (little-endian
// fields), built in memory; the account behind the token is this process's effective user
// (S-1-22-1-<uid>), and names come from a table of well-known identifiers and the passwd and group
// databases (S-1-22-2-<gid> for groups).
//
// Thread safety: every entry point may run on any thread; the last error is per thread. The test
// hooks are meant for single-threaded test set-up.
#pragma once

#include <cstdint>
#include <string>

namespace security_standin {

enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_ACCESS_DENIED = 5,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_NONE_MAPPED = 1332,
  ERROR_INVALID_SID = 1337,
  ERROR_INVALID_ACL = 1336,
  ERROR_ALLOTTED_SPACE_EXCEEDED = 1344,
};

constexpr uint32_t ACL_REVISION = 2;
constexpr uint32_t MAXDWORD = 0xFFFFFFFFu;
constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 1;
constexpr uint8_t INHERITED_ACE = 0x10;
constexpr uint16_t SE_DACL_PRESENT = 0x0004;
constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
constexpr uint32_t SECURITY_DESCRIPTOR_REVISION = 1;
constexpr int SID_MAX_SUB_AUTHORITIES = 15;

enum token_information_class : int { TokenUser = 1, TokenOwner = 4 };
// SID_NAME_USE values.
enum : uint32_t { SidTypeUser = 1, SidTypeGroup = 2, SidTypeAlias = 4, SidTypeWellKnownGroup = 5 };

struct acl_size_information {
  uint32_t ace_count;
  uint32_t bytes_in_use;
  uint32_t bytes_free;
};

// The absolute security descriptor of a 64-bit process: 40 bytes.
struct security_descriptor {
  uint8_t revision;
  uint8_t sbz1;
  uint16_t control;
  void* owner;
  void* group;
  void* sacl;
  void* dacl;
};

static_assert(sizeof(security_descriptor) == 40, "the descriptor of a 64-bit process");

// TOKEN_USER / TOKEN_OWNER: a pointer to the identifier, which follows in the same buffer.
struct token_sid {
  void* sid;
  uint32_t attributes;
};

// The bound entry points of the library; an "Ex" pointer is null when the library lacks it.
struct advapi32 {
  bool (*AllocateAndInitializeSid)(const uint8_t authority[6], uint8_t count, uint32_t s0, uint32_t s1, void** sid);
  void (*FreeSid)(void* sid);
  bool (*IsValidSid)(const void* sid);
  uint32_t (*GetLengthSid)(const void* sid);
  bool (*CopySid)(uint32_t length, void* dest, const void* src);
  bool (*InitializeAcl)(void* acl, uint32_t size, uint32_t revision);
  bool (*AddAccessAllowedAce)(void* acl, uint32_t revision, uint32_t mask, const void* sid);
  bool (*AddAccessDeniedAce)(void* acl, uint32_t revision, uint32_t mask, const void* sid);
  bool (*AddAccessAllowedAceEx)(void* acl, uint32_t revision, uint32_t flags, uint32_t mask, const void* sid);
  bool (*AddAccessDeniedAceEx)(void* acl, uint32_t revision, uint32_t flags, uint32_t mask, const void* sid);
  bool (*GetAclInformation)(const void* acl, acl_size_information* info);
  bool (*GetAce)(const void* acl, uint32_t index, void** ace);
  bool (*AddAce)(void* acl, uint32_t revision, uint32_t start, const void* list, uint32_t length);
  bool (*InitializeSecurityDescriptor)(security_descriptor* sd, uint32_t revision);
  bool (*SetSecurityDescriptorDacl)(security_descriptor* sd, bool present, void* acl, bool defaulted);
  bool (*GetSecurityDescriptorDacl)(const security_descriptor* sd, bool* present, void** acl, bool* defaulted);
  bool (*OpenProcessToken)(int* token);
  bool (*GetTokenInformation)(int token, int info_class, void* buffer, uint32_t size, uint32_t* needed);
  void (*CloseHandle)(int token);
};

// The library's entry points, or null when it "does not load" (a test hook). Missing "Ex" entry
// points are null in the table.
const advapi32* load_advapi32();
void free_advapi32(const advapi32* library);

// Zero-filled memory of the library's own heap; free with local_free.
void* local_alloc(uint32_t size);
void local_free(void* p);

// The account name of an identifier: domain and name apart, and its SID_NAME_USE kind.
bool lookup_account_sid(const void* sid, std::string& name, std::string& domain, uint32_t& use);

uint32_t last_error();
void set_last_error(uint32_t error);
// A short text for an error of this table ("" for others).
const char* error_text(uint32_t error);

// Test hooks; restore() puts everything back.
void set_library_available(bool available);
void set_ex_entry_points(bool present);
void set_token_readable(bool readable);
// The next `skip` entry additions succeed, the one after fails with ERROR_ALLOTTED_SPACE_EXCEEDED.
void fail_ace_add_after(int skip);
void restore();

}  // namespace security_standin
