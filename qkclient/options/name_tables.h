// The product's small vocabularies with their fixed names: the retention classes of a backup
// (retention_set), the account rights a session ticket grants (a 32-bit mask with the presets
// "admin", "backuponly" and "readonly") and the level of a backup (backup_type). Plain values
// and pure functions over constant tables; any thread.
#pragma once

#include <cstdint>

#include "text/stringlist.h"
#include "text/ustring.h"

// The retention classes a backup belongs to. Names are compared byte for byte ("Daily" is not a
// name); names that are not valid are collected in the error text and the valid ones kept.
class retention_set {
 public:
  enum : int32_t { DAILY = 0x01, WEEKLY = 0x02, MONTHLY = 0x04, YEARLY = 0x08, NONE = 0x10 };

  retention_set() = default;
  explicit retention_set(int32_t mask) : mask(mask) {}
  explicit retention_set(const stringlist& names);

  // The names of the set classes joined by ","; "none" when none of the four is set.
  ustring image() const;
  // "none", "daily", "weekly", "monthly", "yearly".
  static stringlist all_names();

  int32_t mask = 0;
  ustring error;  // empty when every name was valid
};

// Account rights. "superuser" parses to every bit and prints from bit 0x4.
enum : uint32_t {
  RIGHT_ENABLED = 0x00000001,
  RIGHT_SUPERUSER = 0x00000004,
  RIGHT_CREATE = 0x00000008,
  RIGHT_READ = 0x00000010,
  RIGHT_BACKUP = 0x00000020,
  RIGHT_ACCESS = 0x00000040,
  RIGHT_MOVE = 0x00000080,
  RIGHT_DELETE = 0x00000100,
  RIGHT_MAINT = 0x00000200,
  RIGHT_MANAGE = 0x00000400,
  RIGHT_FULLMANAGE = 0x00000800,
  RIGHT_NOTICKETREQUIRED = 0x00001000,
  RIGHT_IGNOREACLS = 0x00002000,
  RIGHT_READDIR = 0x00004000,
  RIGHT_MCLOGIN = 0x00008000,
  RIGHT_OPT1 = 0x00010000,
  RIGHT_OPT2 = 0x00020000,
};

// Comma-separated right and preset names (any case), each optionally after "+" (set) or "-"
// (clear), applied in order; 0 when any piece is no name.
uint32_t account_rights_names(const ustring& text);
// The names of the set rights joined by ","; empty when none is set.
ustring account_rights_text(uint32_t mask);

// The level of a backup, 0 ("unknown") to 8 ("metadata").
class backup_type {
 public:
  enum : int32_t {
    UNKNOWN = 0,
    INCREMENTAL = 1,
    DIFFERENTIAL = 2,
    GENERIC = 3,
    LEVEL0_FULL = 4,
    INCREMENTAL_FULL = 5,
    DIFFERENTIAL_FULL = 6,
    SYNTHETIC_FULL = 7,
    METADATA = 8,
  };

  backup_type() = default;
  // Only the low 8 bits count; a number beyond 8 is 0 with an error.
  explicit backup_type(uint32_t number);
  // A value name, any case; an unknown name is 0 with an error.
  explicit backup_type(const ustring& name);

  // The value name; "undefined(%u)" outside 0 to 8.
  ustring image() const;
  // "Full", "Incremental" ...; "Unknown" outside 1 to 8.
  ustring display_name() const;

  int32_t number = UNKNOWN;
  ustring error;  // empty when valid

  // The value name of a number, "unknown" to "metadata"; null outside 0 to 8. The one table of
  // backup-type names, which the backup-type flag reads too.
  static const char* value_name(int32_t number);
};
