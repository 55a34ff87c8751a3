// The storage-protocol message: one request or reply between the client library and the storage
// server. message is a one-pointer handle on a counted body msg, which holds the wire image exactly
// as it travels (16-byte header, 40-byte body, 38-byte extra block; packed, little-endian), the
// data block and the peer's address. The socket transport copies the three blocks verbatim into
// its frame and back (net/frame.h). Also here: the flag word, the one-line description of every
// log line about a message, the attribute getters over the command-type table
// (storage/messagetypes.h), and the process-wide limit on a message's data size with its change
// window.
//
// Thread safety: copies of a handle share the body through an atomic count; the body's fields
// take no lock, so one thread at a time fills or reads a message. The data-size limit and its
// window are atomics that any thread may read and change.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/countptr.h"
#include "base/hashcode.h"
#include "base/refcounter.h"
#include "file/fileref.h"
#include "net/ipaddr.h"
#include "storage/lebytes.h"
#include "storage/messagetypes.h"
#include "storage/msgerr.h"
#include "storage/tnodeid.h"
#include "storage/tstripeid.h"
#include "text/ustring.h"

// The flag word. The letters are those of the flag text; bits without a name here are carried
// unchanged and never interpreted.
enum : uint32_t {
  MSG_FLAG_NOREDIRECT = 0x2,     // N
  MSG_FLAG_COMPRESSED = 0x10,    // P: the data is compressed (the transport sets and clears it)
  MSG_FLAG_W = 0x20,             // W, see message::setwflag
  MSG_FLAG_RESPONSE = 0x40,      // R: a reply
  MSG_FLAG_ERROR = 0x100,        // E: with R, a failure reply the receiving side made up
  MSG_FLAG_EXTRA = 0x200,        // X: the extra block travels
  MSG_FLAG_PRIORITY = 0xC00,     // priority + 1; 0 (never set) reads as normal
  MSG_FLAG_CRC_NODATA = 0x1000,  // C: the frame's CRC leaves the data out
  MSG_FLAG_PAD = 0xC0000,        // the zero bytes (0-3) the sender appended to the data
  MSG_FLAG_THREAD = 0xFFF00000,  // thread number 0-4095
};

class msg : public countptr {
 public:
  QK_ALLOC_TAG("msg")

  static constexpr int HEADER_SIZE = 16, BODY_SIZE = 40, EXTRA_SIZE = 38;

  // Every field zero but localid (-1) and originnode (none).
  msg();

  uint64_t localvalue = 0;  // kept in memory only, never interpreted
  int32_t localid = -1;     // kept in memory only, never interpreted
  ipaddr peer;              // the sender of a received message; the destination of a datagram
  uint8_t header[HEADER_SIZE] = {};
  uint8_t body[BODY_SIZE] = {};
  uint8_t extra[EXTRA_SIZE] = {};
  fileref data;
};

// The clock of the data-size change window, in seconds since 1970; tests may replace it. Null
// restores the system clock; answers the clock replaced.
namespace message_clock {
using clock_fn = int64_t (*)();
clock_fn set(clock_fn clock);
int64_t now();
}  // namespace message_clock

struct lowpriority_t {};
struct highpriority_t {};
inline constexpr lowpriority_t lowpriority{};
inline constexpr highpriority_t highpriority{};

class message {
 public:
  // The fields' offsets inside their blocks.
  enum : int {
    H_CHECK = 0,  // written by the transport when it sends
    H_SERIAL = 4,
    H_SEQ = 8,  // binary64
    B_AUX1 = 0,
    B_FLAGS = 4,
    B_COMMAND = 8,  // 16 bits
    B_ERROR = 10,   // 8 bits, a result code of storage/msgerr.h
    B_KIND = 11,    // 8 bits
    B_HASH = 12,    // 20 bytes
    B_ERRNUM = 32,
    B_AUX2 = 36,
    X_STRIPEID = 0,  // 64 bits
    X_TARGETSTRIPEID = 8,
    X_ORIGINNODE = 16,
    X_ORIGINADDR = 20,  // an IPv4 address, the value of ipaddr4::address
    X_XAUX1 = 24,       // 16 bits
    X_XTHREAD = 26,     // shown in place of the thread number while X is set
    X_XAUX2 = 30,       // 8 bytes
  };
  static constexpr uint32_t BLOCKS_SIZE = msg::HEADER_SIZE + msg::BODY_SIZE + msg::EXTRA_SIZE;
  static constexpr uint32_t MAX_THREAD = (1 << 12) - 1;

  message() = default;
  // A new body with the command (below 0x10000), its priority field left at 0 (normal).
  explicit message(int32_t command);
  // A new body at low or high priority, with a command or command 0.
  explicit message(lowpriority_t, int32_t command = 0);
  explicit message(highpriority_t, int32_t command = 0);
  // A handle on a body another handle holds already: adds a reference, and reports a count that
  // ends at 1 or less (the body had no holder) without refusing it.
  explicit message(msg* body);

  // A new body with this one's fields and the same data block (or none): an empty handle gives an
  // empty handle.
  message copy(bool keepdata) const;

  bool isnull() const { return body_.isnull(); }
  msg* body() const { return body_.get(); }
  // Gives an empty handle a fresh body; a body already there stays.
  void unshare();

  // Field access. Every getter and setter gives an empty handle a fresh body first.
  uint32_t check() { return load_le32(b().header + H_CHECK); }
  void setcheck(uint32_t v) { store_le32(b().header + H_CHECK, v); }
  uint32_t serial() { return load_le32(b().header + H_SERIAL); }
  void setserial(uint32_t v) { store_le32(b().header + H_SERIAL, v); }
  double seq();
  void setseq(double v);
  uint32_t flags() { return load_le32(b().body + B_FLAGS); }
  void setflagword(uint32_t v) { store_le32(b().body + B_FLAGS, v); }
  void setflags(uint32_t mask) { setflagword(flags() | mask); }
  void clearflags(uint32_t mask) { setflagword(flags() & ~mask); }
  // True when every bit of the mask is set.
  bool testflags(uint32_t mask) { return (flags() & mask) == mask; }
  uint16_t command() { return load_le16(b().body + B_COMMAND); }
  void setcommand(uint16_t v) { store_le16(b().body + B_COMMAND, v); }
  uint8_t error() { return b().body[B_ERROR]; }
  void seterror(uint8_t v) { b().body[B_ERROR] = v; }
  uint8_t kind() { return b().body[B_KIND]; }
  void setkind(uint8_t v) { b().body[B_KIND] = v; }
  hashcode hash();
  void sethash(const hashcode& h) { memcpy(b().body + B_HASH, h.data(), sizeof(hashcode)); }
  uint32_t errnum() { return load_le32(b().body + B_ERRNUM); }
  void seterrnum(uint32_t v) { store_le32(b().body + B_ERRNUM, v); }
  ipaddr& peer() { return b().peer; }
  fileref& data() { return b().data; }
  uint8_t* header() { return b().header; }
  uint8_t* bodyblock() { return b().body; }
  // The extra block; reaching it marks it present (flag X), as do the extra fields' accessors.
  uint8_t* extra() {
    setflags(MSG_FLAG_EXTRA);
    return b().extra;
  }
  tstripeid stripeid() { return tstripeid(load_le64(extra() + X_STRIPEID)); }
  void setstripeid(tstripeid id) { store_le64(extra() + X_STRIPEID, id.value); }
  tstripeid targetstripeid() { return tstripeid(load_le64(extra() + X_TARGETSTRIPEID)); }
  void settargetstripeid(tstripeid id) { store_le64(extra() + X_TARGETSTRIPEID, id.value); }
  tnodeid originnode() { return tnodeid(load_le32(extra() + X_ORIGINNODE)); }
  void setoriginnode(tnodeid node) { store_le32(extra() + X_ORIGINNODE, node.value); }
  uint32_t originaddr() { return load_le32(extra() + X_ORIGINADDR); }
  void setoriginaddr(uint32_t address) { store_le32(extra() + X_ORIGINADDR, address); }
  uint32_t xthread() { return load_le32(extra() + X_XTHREAD); }
  void setxthread(uint32_t v) { store_le32(extra() + X_XTHREAD, v); }
  // True when targetstripeid differs from stripeid.
  bool targetdiffers() { return targetstripeid() != stripeid(); }

  bool isrequest() { return !testflags(MSG_FLAG_RESPONSE); }
  bool isresponse() { return testflags(MSG_FLAG_RESPONSE); }
  void setresponse() { setflags(MSG_FLAG_RESPONSE); }
  // A reply whose receive failed: R and MSG_ERR_RECVFAILED.
  void setrecvfailed();
  // The reply the receiving side makes up for a failed receive: E, R, MSG_ERR_RECVFAILED and the
  // failure's kind (2 check word or short packet, 4 receive or format error, 5 closed).
  void setrecvfailed(uint8_t kind);
  // Sets or clears W; answers whether W was set before.
  bool setwflag(bool on);

  // The priority 0 low, 1 normal, 2 high.
  uint32_t getpriority();
  // Only 0, 1 and 2 are valid.
  void setpriority(uint32_t priority);
  // The thread number, 0-4095; setting it leaves flag bits 0-19 as they are.
  uint32_t getthread();
  void setthread(uint32_t thread_);

  // The body holds MSG_ERR_NONE and E is clear; false, and still empty, for an empty handle.
  bool isok() const;
  // isok, or one of the replies that succeed with another code: HASH_IS_PRESENT with
  // MSG_ERR_MISC, ADD_HASH_DATA with MSG_ERR_UNNECESSARY, ADD_COMP_DATA with
  // MSG_ERR_ENTER_INCOMPLETE.
  bool issuccess();
  ustring errorname() { return msgerr_image(error()); }

  // The command's name from the type table; "UNKNOWN(n)" should that name be empty.
  ustring commandname() { return commandname(command()); }
  static ustring commandname(int32_t command) { return messagetype_name(command); }
  static const staticmessageinfo& getmessageinfo(int32_t command) { return ::getmessageinfo(command); }
  // Builds the type table unless it is built; the socket library's start calls it.
  static void initstaticmessageinfo();

  // The attributes of the command's entry in the type table.
  bool isclientmessage() { return has(staticmessageinfo::CLIENT); }
  bool ischunkmessage() { return has(staticmessageinfo::CHUNK); }
  bool ismanagemessage() { return has(staticmessageinfo::MANAGE); }
  // Also reports the attributes and flags a controller message should not have.
  bool iscontrollermessage();
  // Also reports an update message that is no controller message.
  bool isupdatemessage();
  bool isstripewritemessage() { return has(staticmessageinfo::STRIPEWRITE); }
  bool iswaitforstripetosyncmessage() { return has(staticmessageinfo::WAITFORSTRIPETOSYNC); }
  bool isstripestatemessage() { return has(staticmessageinfo::STRIPESTATE); }
  bool isadminmessage() { return has(staticmessageinfo::ADMIN); }
  bool isstripemessage() { return has(staticmessageinfo::STRIPE); }
  bool isreadmessage() { return has(staticmessageinfo::READ); }
  bool isstandardmessage() { return has(staticmessageinfo::STANDARD); }
  bool isurgentmessage() { return has(staticmessageinfo::URGENT); }
  bool isaccountingmessage() { return has(staticmessageinfo::ACCOUNTING); }
  bool isstatusmessage() { return has(staticmessageinfo::STATUS); }
  int32_t getcommandpriority() { return getmessageinfo(command()).priority; }
  // The commands only a client handles: 280, 346, 410 and 411, and unless strict, also 357, 373,
  // 407 and 412-416 (the CLIENTONLY_ rows).
  bool isclientonlymessage(bool strict);

  // "PR:H:7": the letters of the set flags, the priority, the thread number (xthread while X is set).
  ustring flagimage();
  // The one-line description of every log line about a message; "null message" without a body.
  ustring image() const;

  // The process-wide largest data size of one message (initially 65412 = 65536 - 124).
  static uint32_t getmaxmessagedatasize();
  static void setmaxmessagedatasize(uint32_t size);
  // Whether a data block of the size may be sent or received: up to the maximum, or, for 300
  // seconds after an announced change, up to the larger of the old and the announced maximum.
  static bool checkmaxmessagedatasize(uint32_t size);
  // The same for a whole message (header, body, extra block and data).
  static bool checkmaxmessagesize(uint32_t total);
  // Announces that the maximum is about to change to the size and opens the 300-second window;
  // false while an earlier window is open. The maximum itself changes through the setter.
  static bool changingmaxmessagedatasize(uint32_t size);
  // The larger of the size and the maximum (equal values give the maximum).
  static uint32_t atleastmaxmessagedatasize(uint32_t size);

 private:
  msg& b() {
    unshare();
    return *body_;
  }
  bool has(staticmessageinfo::attribute a) { return getmessageinfo(command()).has(a); }

  refcounter<msg> body_;
};
