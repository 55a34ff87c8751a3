// The secure session ticket: the signed XML document with which the administrator server
// authorises one session of a client. The record reads the document, checks that every required
// element and attribute is there (complete), reads the values and judges the ticket by fixed
// rules (valid). The signature block is carried as text, never verified here: the ticket is an
// opaque credential that only the server judges, and callers take nothing from it but the session
// id and the ticket version. Bad tickets never throw; failures are trace lines in the debug log,
// which names a ticket only by its length and digest.
//
// A record is built and read by one thread; the name constants are immutable.
#pragma once

#include <cstdint>

#include "storage/blkpath.h"
#include "net/sessionticket.h"
#include "storage/tnodeid.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

// The element and attribute names of the document, shared by every reader of tickets.
namespace ticket_names {
inline constexpr const char* secure_st_connection = "secure_st_connection";
inline constexpr const char* version = "version";
inline constexpr const char* session_ticket = "session_ticket";
inline constexpr const char* serial_number = "serial_number";
inline constexpr const char* client_id = "client_id";
inline constexpr const char* client_ip = "client_ip";
inline constexpr const char* server_ip = "server_ip";
inline constexpr const char* valid_time_start = "valid_time_start";
inline constexpr const char* valid_time_end = "valid_time_end";
inline constexpr const char* payload = "payload";
inline constexpr const char* velmora_payload = "velmora_payload";
inline constexpr const char* id = "id";
inline constexpr const char* zel_id = "zel_id";
inline constexpr const char* path = "path";
inline constexpr const char* permissions = "permissions";
inline constexpr const char* overtime = "overtime";
inline constexpr const char* signatures = "signatures";
inline constexpr const char* signature_metadata = "signature_metadata";
inline constexpr const char* signer_id = "signer_id";
inline constexpr const char* signature = "signature";
inline constexpr const char* auth_key_id = "auth_key_id";
inline constexpr const char* auth_algorithm = "auth_algorithm";
inline constexpr const char* auth_key_size = "auth_key_size";
inline constexpr const char* hash_algorithm = "hash_algorithm";
}  // namespace ticket_names

// The XML layer reads secure tickets (the format check of a message's ticket, the work order's
// session id and ticket version) through hooks that this file installs when the program is
// started; answers whether it did. The socket library's start calls it so that every program
// that takes work orders links the readers.
bool secure_ticket_readers_installed();

// True when the text opens with the root tag of a secure ticket ("<secure_st_connection" at its
// first occurrence); other texts are older tickets.
bool is_secure_ticket_text(const ustring& text);

class securesessionticket {
 public:
  // The signature block's six texts, carried as written.
  struct signature_block {
    ustring signer_id, signature, auth_key_id, auth_algorithm, auth_key_size, hash_algorithm;
  };

  // Reads the ticket text (with the line-oriented reader).
  explicit securesessionticket(const ustring& text);
  // Every field given (permissions as right names); both flags are the validity check's result.
  securesessionticket(uint32_t version, uint32_t serial_number, const id_record& client, const ustring& client_ip,
                      const ustring& server_ip, int64_t valid_from, int64_t valid_until, uint32_t payload_version,
                      uint64_t sessionid, uint64_t systemid, const ustring& path, const ustring& permission_names,
                      bool overtime, const signature_block& signatures);

  // The rules in order (version 2, payload version 1, a session id, a client id, a valid path,
  // some permissions, started, not ending before it starts); the first that fails is logged.
  bool isvalid() const;
  // False, logged, when the system's creation time is not the ticket's system id; else the valid
  // flag.
  bool isvalid(const tzelid& system) const;
  // True when the element carries all six attributes; else the first missing one is logged.
  static bool element_complete(const xml_message& element, const char* const names[6]);

  // The older record: this ticket's session, client, system, overtime, path and permissions (with
  // "enabled" added) and a window of the same length starting now.
  sessionticket to_sessionticket() const;

  bool valid() const { return valid_; }
  bool complete() const { return complete_; }
  uint32_t version() const { return version_; }
  uint32_t serial_number() const { return serial_number_; }
  const id_record& client() const { return client_; }
  const ustring& client_ip() const { return client_ip_; }
  const ustring& server_ip() const { return server_ip_; }
  int64_t valid_from() const { return valid_from_; }
  int64_t valid_until() const { return valid_until_; }
  uint32_t payload_version() const { return payload_version_; }
  uint64_t sessionid() const { return sessionid_; }
  uint64_t systemid() const { return systemid_; }
  const blkpath& path() const { return path_; }
  uint32_t permissions() const { return permissions_; }
  bool overtime() const { return overtime_; }
  const signature_block& signatures() const { return signatures_; }

 private:
  bool parse(const ustring& text);

  bool valid_ = false;
  bool complete_ = false;
  uint32_t version_ = 0;
  uint32_t serial_number_ = 0;
  id_record client_;
  ustring client_ip_;
  ustring server_ip_;
  int64_t valid_from_ = 0;
  int64_t valid_until_ = 0;
  uint32_t payload_version_ = 0;
  uint64_t sessionid_ = 0;
  uint64_t systemid_ = 0;
  blkpath path_;
  uint32_t permissions_ = 0;
  bool overtime_ = false;
  signature_block signatures_;
};
