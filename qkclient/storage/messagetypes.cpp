/*
 * Builds and reads the table of facts about message commands, indexed by command number. Rows come
 * from an included list expanded by a macro; build_table gives every number a generated entry
 * first and then lays the rows over it. Lookups go through messageinfo, which starts null and must
 * point to a table before the first one.
 */
#include "storage/messagetypes.h"

#include "base/debug.h"
#include "text/format.h"

staticmessageinfo* messageinfo = nullptr;

namespace message_rows {

// The attributes as bits, so a row names its set in one expression.
enum : uint32_t {
  CLIENT = 1u << staticmessageinfo::CLIENT,
  CHUNK = 1u << staticmessageinfo::CHUNK,
  MANAGE = 1u << staticmessageinfo::MANAGE,
  CONTROLLER = 1u << staticmessageinfo::CONTROLLER,
  UPDATE = 1u << staticmessageinfo::UPDATE,
  STRIPEWRITE = 1u << staticmessageinfo::STRIPEWRITE,
  WAITFORSTRIPETOSYNC = 1u << staticmessageinfo::WAITFORSTRIPETOSYNC,
  STRIPESTATE = 1u << staticmessageinfo::STRIPESTATE,
  ADMIN = 1u << staticmessageinfo::ADMIN,
  STRIPE = 1u << staticmessageinfo::STRIPE,
  READ = 1u << staticmessageinfo::READ,
  STANDARD = 1u << staticmessageinfo::STANDARD,
  URGENT = 1u << staticmessageinfo::URGENT,
  ACCOUNTING = 1u << staticmessageinfo::ACCOUNTING,
  STATUS = 1u << staticmessageinfo::STATUS,
};

struct row {
  int32_t number;
  const char* name;
  int32_t priority;
  uint32_t attributes;
};

constexpr row kRows[] = {
#define QK_MESSAGE_TYPE(number, name, priority, attributes) {number, #name, priority, attributes},
#include "storage/messagetypes.inc"
#undef QK_MESSAGE_TYPE
};

}  // namespace message_rows

staticmessageinfo staticmessageinfo::made_for(int32_t command) {
  staticmessageinfo entry;
  entry.name = format_string_std("UNKNOWN(%d)", command);
  entry.flags[STANDARD] = 1;
  return entry;
}

// Every entry is a copy of the one for command 0, so all are named UNKNOWN(0) until build_table
// numbers them.
staticmessageinfo* staticmessageinfo::create_table() {
  staticmessageinfo* table = new staticmessageinfo[COMMANDS];
  const staticmessageinfo first = made_for(0);
  for (int32_t n = 0; n < COMMANDS; ++n) table[n] = first;
  return table;
}

staticmessageinfo* staticmessageinfo::build_table() {
  staticmessageinfo* table = create_table();
  for (int32_t n = 0; n < COMMANDS; ++n) table[n] = made_for(n);
  for (const message_rows::row& r : message_rows::kRows) {
    // The row's number is used as an index unchecked, so it must lie from 0 to COMMANDS - 1.
    staticmessageinfo& entry = table[r.number];
    entry.name = r.name;
    entry.priority = r.priority;
    // All flags are written, so the STANDARD set by made_for survives only if the row names it.
    for (int32_t a = 0; a < FLAGS; ++a) entry.flags[a] = (r.attributes >> a) & 1;
  }
  return table;
}

void staticmessageinfo::release_table(staticmessageinfo* table) { delete[] table; }

const staticmessageinfo& getmessageinfo(int32_t command) {
  QK_ASSERT(messageinfo != 0, "message");
  // Numbers outside the table, such as -1, share the entry of LAST, so a caller gets that entry's
  // name and flags.
  if (command < 0 || command > staticmessageinfo::LAST) command = staticmessageinfo::LAST;
  return messageinfo[command];
}

ustring messagetype_name(int32_t command) {
  const ustring& name = getmessageinfo(command).name;
  return name.isempty() ? format_string_std("UNKNOWN(%d)", command) : name;
}
