// agent_message: one message of the protocol between a client of the product and its administrator
// server, an XML element whose tag is the message's command and whose attributes carry its fields.
// Every message made here (from a tag, empty, or from a kind with client ids) carries "msgver"="1";
// a message read from text or a file carries what the text carried. The typed setters and getters
// write and read the identifiers most messages carry; the report builders (workorder_report.h)
// fill whole messages, and the transport frames, sends and answers them.
//
// Thread safety: as xml_message. A message is filled by one thread and handed on through counted
// handles; each attribute operation takes the attribute table's lock. The tables of kind and result
// names are constant.
#pragma once

#include <cstdint>

#include "base/refcounter.h"
#include "file/fileref.h"
#include "net/ipaddr.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

QK_HANDLE(agent_message);

// The message kinds; xam_kind_image gives each one's tag.
enum xam_kind : int32_t {
  XAM_NO_MESSAGE = 0,
  XAM_CLIENT,
  XAM_PLUGIN,
  XAM_WORKORDER,
  XAM_ADHOC,
  XAM_BROWSE,
  XAM_WUB,
  XAM_STATUS,
  XAM_LOGDIR,
  XAM_HELLO,
  XAM_MESSAGE,
  XAM_LAST_VALUE,
};

// The result of an exchange (agent_message::result). 0 the exchange succeeded; 1 no answer, a
// failed send or a cancel; 33 no connection; 34 an answer that did not parse; 35 an answer kept as
// raw bytes (and a message sent as its raw bytes); 36 a message sent with a binary payload.
enum cr_code : int32_t {
  CR_SUCCESS = 0,
  CR_ERROR = 1,
  CR_ALREADY_REGISTERED = 2,
  CR_CID_NOT_FOUND = 4,
  CR_SAID_NOT_FOUND = 8,
  CR_INCOMPATIBLE_VERSION = 16,
  CR_NO_CONNECTION = 33,
  CR_INVALID_MESSAGE = 34,
  CR_RAW_MESSAGE = 35,
  CR_BINARY_MESSAGE = 36,
  CR_LAST_MESSAGE = 37,
};

// The tag of a kind: "client" ... "message"; the two bounds carry their enumerator's name with one
// trailing blank; "UNKNOWN" for any other value.
ustring xam_kind_image(int32_t kind);
// The result's name padded with blanks to 23 characters; "UNKNOWN" for 34 to 36 and any value
// outside the table.
ustring cr_image(int32_t code);

class agent_message : public xml_message {
 public:
  static void* operator new(std::size_t n) { return arena::heap_counted(n, "agent_message"); }

  // Selects the constructor that reads a message from its text.
  struct from_text_t {};
  static constexpr from_text_t from_text{};

  // An element with the tag (or an empty tag), then "msgver"="1".
  explicit agent_message(const ustring& tag);
  agent_message();
  // The kind's tag, the client ids (set_cid), then "msgver"="1".
  agent_message(xam_kind kind, const id_record& ids);
  // Parsed from text with the tree parser; a text that does not parse leaves the message invalid.
  agent_message(from_text_t, const ustring& text);
  // Parsed from a file's whole content; the file is not kept as the message's source.
  explicit agent_message(fileref file);
  ~agent_message() override;

  // ---- Setters (a repeated name replaces the value).
  // "wid": the work-order id with its sequence number.
  void set_wid(const widtype& wid);
  // "pid" and "pidnum"; nothing for the unset plug-in id.
  void set_pid(const pidtype& pid);
  // "cid" always (also empty); "targetCid", "vcCid" and "targetUUID" each when neither empty nor "0".
  void set_cid(const id_record& ids);
  // set_cid, set_pid, set_wid, in this order.
  void set_ids(const id_record& ids, const pidtype& pid, const widtype& wid);
  void set_ack();
  // "ipaddr": the address without its port; nothing for the empty address.
  void set_ipaddr(const ipaddr& address);

  // ---- Getters (values with their entities replaced; absent attributes read as empty or 0).
  id_record get_cid() const;
  // The unset plug-in id when neither "pid" nor "pidnum" is there.
  pidtype get_pid() const;
  void get_ids(id_record& ids, pidtype& pid, widtype& wid) const;
  // -1 for an invalid message, 0 without "errno", else its number (0 when unreadable).
  int32_t get_errno() const;
  // "ack" read as a boolean (default false); false for an invalid message.
  bool needs_ack() const;
  // Whether the sender awaits the server's greeting first: not for "browse" and "logdir" (letter
  // case counts).
  bool listenfirst() const;
  const ustring& getcommand() const { return tag; }

  // The transport's own members.
  int32_t result = CR_SUCCESS;  // the exchange's result (cr_code); marks a raw or binary message to send
  int32_t timeout = -1;         // seconds for a connection this message opens; below 0 the process default
  ipaddr local_address;         // the local address of the connection that carried the message
};
