// The storage-protocol message as the transport carries it: a counted body msg holding the three
// wire blocks (16-byte header, 40-byte body, 38-byte extension) exactly as they travel, the data
// block and the peer's address, and the handle message on it. Also here: the process-wide limit on
// a message's data size, the message-type table's storage (built at socket library start, released
// at its end) and lockeddouble, the locked counter of the socket statistics.
//
// Only what the transport and its neighbours use is here; the storage-protocol layer adds the
// command vocabulary and the record types on top of it.
//
// Thread safety: a body is shared through counted handles (atomic count); its fields take no lock,
// so one thread at a time fills or reads a message. The type table is built and released at library
// start and end, before and after other threads use it; lookups read it without a lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/countptr.h"
#include "base/hashcode.h"
#include "base/refcounter.h"
#include "file/fileref.h"
#include "net/ipaddr.h"
#include "text/ustring.h"

// Error codes of the message layer that the transport sets or tests.
enum : uint8_t { MSG_ERR_MISC = 0, MSG_ERR_NONE = 1, MSG_ERR_RECVFAILED = 89 };

// Flag-word bits.
enum : uint32_t {
  MSG_FLAG_COMPRESSED = 0x10,
  MSG_FLAG_RESPONSE = 0x40,
  MSG_FLAG_ERROR = 0x100,
  MSG_FLAG_EXTRA = 0x200,
  MSG_FLAG_PRIORITY = 0xC00,
  MSG_FLAG_CRC_NODATA = 0x1000,
  MSG_FLAG_PAD = 0xC0000,
};

class msg : public countptr {
 public:
  QK_ALLOC_TAG("msg")

  static constexpr int HEADER_SIZE = 16, BODY_SIZE = 40, EXTRA_SIZE = 38;

  msg();

  uint64_t localvalue = 0;
  int32_t localid = -1;
  ipaddr peer;
  uint8_t header[HEADER_SIZE] = {};
  uint8_t body[BODY_SIZE] = {};
  uint8_t extra[EXTRA_SIZE] = {};
  fileref data;
};

// Little-endian field access inside the wire blocks.
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

class message {
 public:
  // Offsets of the fields inside their blocks.
  enum : int {
    H_CHECK = 0,
    H_SERIAL = 4,
    H_SEQ = 8,
    B_FLAGS = 4,
    B_COMMAND = 8,
    B_ERROR = 10,
    B_KIND = 11,
    B_HASH = 12,
    B_ERRNUM = 32,
    X_STRIPEID = 0,
    X_TARGETSTRIPEID = 8,
    X_ORIGINNODE = 16,
    X_ORIGINADDR = 20,
    X_XTHREAD = 26,
  };

  message() = default;
  // A new body with the command (below 0x10000).
  explicit message(int32_t command);
  explicit message(msg* body) : body_(body) {}

  bool isnull() const { return body_.isnull(); }
  msg* body() const { return body_.get(); }
  // A handle without a body gets a fresh one; a body already there stays as it is.
  void unshare();

  // Field access; a getter or setter on an empty handle first gives it a fresh body.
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
  bool testflags(uint32_t mask) { return (flags() & mask) == mask; }
  uint16_t command() { return uint16_t(b().body[B_COMMAND] | b().body[B_COMMAND + 1] << 8); }
  void setcommand(uint16_t v);
  uint8_t error() { return b().body[B_ERROR]; }
  void seterror(uint8_t v) { b().body[B_ERROR] = v; }
  uint8_t kind() { return b().body[B_KIND]; }
  void setkind(uint8_t v) { b().body[B_KIND] = v; }
  hashcode hash();
  void sethash(const hashcode& h) { memcpy(b().body + B_HASH, h.data(), 20); }
  uint32_t errnum() { return load_le32(b().body + B_ERRNUM); }
  void seterrnum(uint32_t v) { store_le32(b().body + B_ERRNUM, v); }
  ipaddr& peer() { return b().peer; }
  fileref& data() { return b().data; }
  uint8_t* header() { return b().header; }
  uint8_t* bodyblock() { return b().body; }
  // The extension block; reaching it marks it present (flag 0x200).
  uint8_t* extra() {
    setflags(MSG_FLAG_EXTRA);
    return b().extra;
  }

  // Marks a reply made up by the receiving side: error and response flags, MSG_ERR_RECVFAILED.
  void setrecvfailed(uint8_t kind);

  // True when the handle has a body whose error is MSG_ERR_NONE and whose error flag is clear.
  bool isok() const;
  // The priority 0 low, 1 normal, 2 high from bits 10-11 (0 there: never set, reads as normal).
  uint32_t getpriority();
  // Writes priority + 1 into bits 10-11; only 0, 1 and 2 are valid.
  void setpriority(uint32_t priority);

  // "PR:H:7": the letters of the set flags, the priority, the thread number.
  ustring flagimage();
  // The one-line description of every log line about a message; "null message" without a body.
  ustring image() const;
  ustring commandname() { return commandname(command()); }
  static ustring commandname(int32_t command);

  // The process-wide largest data size of one message.
  static uint32_t getmaxmessagedatasize();
  static void setmaxmessagedatasize(uint32_t size);
  static bool checkmaxmessagedatasize(uint32_t size);
  // The larger of the size and the maximum (equal values give the maximum).
  static uint32_t atleastmaxmessagedatasize(uint32_t size);

  static void initstaticmessageinfo();

 private:
  msg& b() {
    unshare();
    return *body_;
  }
  refcounter<msg> body_;
};

// One entry of the message-type table.
struct staticmessageinfo {
  QK_ALLOC_TAG("staticmessageinfo")

  static constexpr int COMMANDS = 479;
  static constexpr int FLAGS = 15;
  static constexpr int STANDARD = 11;  // the twelfth flag, on in a default entry

  ustring name;
  int32_t value = 0;
  uint8_t flags[FLAGS] = {};

  // The entry made for a command number: "UNKNOWN(n)", value 0, only the twelfth flag set.
  static staticmessageinfo made_for(int32_t command);
  // The table: 479 default entries (each the entry made for 0) in one array allocation.
  static staticmessageinfo* create_table();
  // Destroys every entry and frees the array; null does nothing.
  static void release_table(staticmessageinfo* table);
};

// The process-wide table, null until the socket library start builds it and after its end.
extern staticmessageinfo* messageinfo;

// A 64-bit floating-point counter with its own lock.
class lockeddouble {
 public:
  void add(double v) {
    std::lock_guard<std::mutex> hold(lock_);
    value_ += v;
  }
  void increment() { add(1); }
  double get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  double value_ = 0;
};
