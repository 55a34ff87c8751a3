// The storage protocol's command types: for every command number 0 to 478 a name, a command
// priority and fifteen attribute flags. Numbers without a row of their own keep the default entry
// ("UNKNOWN(n)", priority 0, only `standard`); entry 478 also answers every number outside 0-478.
// The named rows live in messagetypes.inc.
//
// The socket library's start builds the table once (message::initstaticmessageinfo) and its end
// releases it; in between it is read-only and read without a lock.
#pragma once

#include <cstdint>

#include "base/memman.h"
#include "text/ustring.h"

struct staticmessageinfo {
  QK_ALLOC_TAG("staticmessageinfo")

  static constexpr int32_t COMMANDS = 479;
  static constexpr int32_t LAST = COMMANDS - 1;
  static constexpr int32_t FLAGS = 15;

  // The attribute flags, as indexes of flags[].
  enum attribute : int32_t {
    CLIENT,
    CHUNK,
    MANAGE,
    CONTROLLER,
    UPDATE,
    STRIPEWRITE,
    WAITFORSTRIPETOSYNC,
    STRIPESTATE,
    ADMIN,
    STRIPE,
    READ,
    STANDARD,
    URGENT,
    ACCOUNTING,
    STATUS,
  };

  ustring name;
  int32_t priority = 0;
  uint8_t flags[FLAGS] = {};

  bool has(attribute a) const { return flags[a] != 0; }

  // The entry made for a command number: "UNKNOWN(n)", priority 0, only `standard` set.
  static staticmessageinfo made_for(int32_t command);
  // COMMANDS default entries (each the entry made for 0) in one array allocation.
  static staticmessageinfo* create_table();
  // The whole table: every number's own default entry, then the named rows over theirs.
  static staticmessageinfo* build_table();
  // Destroys every entry and frees the array; null does nothing.
  static void release_table(staticmessageinfo* table);
};

// The process-wide table; null until the socket library's start builds it and after its end.
extern staticmessageinfo* messageinfo;

// The entry of a command number, entry 478 for a number outside 0-478. The table must be built
// (assertion "messageinfo != 0").
const staticmessageinfo& getmessageinfo(int32_t command);
// The entry's name; "UNKNOWN(n)" with the number itself should the name be empty.
ustring messagetype_name(int32_t command);
