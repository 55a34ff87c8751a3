/*
 * Translates between names and numbers for retention classes, account rights and backup types by
 * scanning constant tables. Parsing and printing read the same rows, so a name is spelled in one
 * place, except that rights are printed in the order of a second list. Failures are not thrown:
 * retention_set and backup_type keep an error text beside their value, while the rights parse
 * falls back to 0.
 */
#include "options/name_tables.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// "none" has no row: the constructor handles it apart, and image() writes it when no row matches.
// Row order is also the order of printing.
struct retention_row {
  const char* name;
  int32_t bit;
};
constexpr retention_row kRetention[] = {
    {"daily", retention_set::DAILY},
    {"weekly", retention_set::WEEKLY},
    {"monthly", retention_set::MONTHLY},
    {"yearly", retention_set::YEARLY},
};

// The two masks differ where a name stands for several bits. "superuser" sets all 32 bits but
// prints from one, and a preset never prints: 0x11F9 comes out as its single rights, not as
// "admin".
struct right_row {
  const char* name;
  uint32_t parsed;   // what the name sets or clears
  uint32_t printed;  // the bit that prints it; 0 for the presets
};
// In the order the parse compares them.
constexpr right_row kRights[] = {
    {"admin", 0x000011F9, 0},
    {"backuponly", 0x00001021, 0},
    {"readonly", 0x00001011, 0},
    {"enabled", RIGHT_ENABLED, RIGHT_ENABLED},
    {"create", RIGHT_CREATE, RIGHT_CREATE},
    {"read", RIGHT_READ, RIGHT_READ},
    {"backup", RIGHT_BACKUP, RIGHT_BACKUP},
    {"access", RIGHT_ACCESS, RIGHT_ACCESS},
    {"move", RIGHT_MOVE, RIGHT_MOVE},
    {"delete", RIGHT_DELETE, RIGHT_DELETE},
    {"maint", RIGHT_MAINT, RIGHT_MAINT},
    {"manage", RIGHT_MANAGE, RIGHT_MANAGE},
    {"fullmanage", RIGHT_FULLMANAGE, RIGHT_FULLMANAGE},
    {"noticketrequired", RIGHT_NOTICKETREQUIRED, RIGHT_NOTICKETREQUIRED},
    {"superuser", 0xFFFFFFFF, RIGHT_SUPERUSER},
    {"ignoreacls", RIGHT_IGNOREACLS, RIGHT_IGNOREACLS},
    {"readdir", RIGHT_READDIR, RIGHT_READDIR},
    {"mclogin", RIGHT_MCLOGIN, RIGHT_MCLOGIN},
    {"opt1", RIGHT_OPT1, RIGHT_OPT1},
    {"opt2", RIGHT_OPT2, RIGHT_OPT2},
};
// The order the image writes them.
constexpr const char* kRightsImageOrder[] = {
    "enabled",    "create",           "read",      "backup",     "access",  "move",    "delete", "maint", "manage",
    "fullmanage", "noticketrequired", "superuser", "ignoreacls", "readdir", "mclogin", "opt1",   "opt2",
};

// The value is what gets parsed and written by image(). The display text is not unique, since two
// rows show "Full", so it cannot be turned back into a number.
struct backup_row {
  const char* value;
  const char* display;
};
// The row index is the backup type number, so the rows must stay in the order of the enum in
// backup_type.
constexpr backup_row kBackupTypes[] = {
    {"unknown", "Unknown"},
    {"incremental", "Incremental"},
    {"differential", "Differential"},
    {"generic", "Generic"},
    {"level0_full", "Full"},
    {"incremental_full", "Incremental+Full"},
    {"differential_full", "Differential+Full"},
    {"synthetic_full", "Full"},
    {"metadata", "Metadata"},
};
// Bounds the lookups in kBackupTypes, so it must equal the number of rows and change with them.
constexpr int32_t kBackupTypeCount = 9;

void append_name(std::string& text, const char* name) {
  if (!text.empty()) text += ',';
  text += name;
}

}  // namespace

// ---- Retention ----

retention_set::retention_set(const stringlist& names) {
  // A bad name does not stop the loop; later names still count. An empty list leaves mask 0 and no
  // error.
  std::string errors;
  for (int32_t i = 0; i < names.size(); ++i) {
    const std::string name = names[i].c_str();
    if (name == "none") {
      mask |= NONE;
      continue;
    }
    bool found = false;
    for (const auto& row : kRetention) {
      if (name == row.name) {
        mask |= row.bit;
        found = true;
      }
    }
    if (found) continue;
    // The heading is added with the first bad name only, so the text stays empty when every name
    // is valid.
    if (errors.empty()) errors = "Invalid retention type(s) specified: ";
    errors += "\"" + name + "\" ";
  }
  error = ustring(errors);
}

ustring retention_set::image() const {
  std::string text;
  for (const auto& row : kRetention)
    if (mask & row.bit) append_name(text, row.name);
  return ustring(text.empty() ? "none" : text);
}

stringlist retention_set::all_names() { return ustring("none,daily,weekly,monthly,yearly").split(','); }

// ---- Account rights ----

uint32_t account_rights_names(const ustring& text) {
  // Pieces act from left to right on one mask: "admin,-delete" gives 0x11F9, then clears 0x100 to
  // leave 0x10F9. A result of 0 can also come from valid text such as "admin,-admin".
  uint32_t mask = 0;
  stringlist pieces = text.split(',');
  for (int32_t i = 0; i < pieces.size(); ++i) {
    const char* piece = pieces[i].c_str();
    bool clear = false;
    // Only one sign is taken off, so "--read" leaves "-read", which matches no name.
    if (*piece == '-' || *piece == '+') {
      clear = *piece == '-';
      ++piece;
    }
    const right_row* match = nullptr;
    for (const auto& row : kRights) {
      if (strcasecmp(piece, row.name) == 0) {
        match = &row;
        break;
      }
    }
    // One unknown piece discards the rights gathered before it: "read,bogus" gives 0, not 0x10.
    if (!match) return 0;
    if (clear)
      mask &= ~match->parsed;
    else
      mask |= match->parsed;
  }
  return mask;
}

// The outer loop sets the order and the inner one finds the row. Bits without a name, such as 0x2,
// are dropped. A mask holding 0x4 prints "superuser", so parsing the text again yields every bit.
ustring account_rights_text(uint32_t mask) {
  std::string text;
  for (const char* name : kRightsImageOrder)
    for (const auto& row : kRights)
      if (row.printed && strcmp(row.name, name) == 0 && (mask & row.printed)) append_name(text, name);
  return ustring(text);
}

// ---- Backup types ----

backup_type::backup_type(uint32_t value) {
  // 0x105 is taken as 5, while 265 (0x109) becomes 9 and is refused; the message then shows 9, not
  // 265.
  uint32_t low = value & 0xFF;
  if (low < static_cast<uint32_t>(kBackupTypeCount)) {
    number = static_cast<int32_t>(low);
  } else {
    char text[64];
    snprintf(text, sizeof text, "Invalid backup type: %u", low);
    error = ustring(text);
  }
}

// On failure number keeps its default UNKNOWN, so only error tells a bad name from the valid name
// "unknown".
backup_type::backup_type(const ustring& name) {
  for (int32_t i = 0; i < kBackupTypeCount; ++i) {
    if (strcasecmp(name.c_str(), kBackupTypes[i].value) == 0) {
      number = i;
      return;
    }
  }
  error = ustring(std::string("Invalid backup type: ") + name.c_str());
}

const char* backup_type::value_name(int32_t number) {
  return number >= 0 && number < kBackupTypeCount ? kBackupTypes[number].value : nullptr;
}

// number is a public field and may hold anything, so the range is checked again here. A negative
// value prints as unsigned: -1 gives "undefined(4294967295)".
ustring backup_type::image() const {
  if (number >= 0 && number < kBackupTypeCount) return ustring(kBackupTypes[number].value);
  char text[32];
  snprintf(text, sizeof text, "undefined(%u)", static_cast<unsigned>(number));
  return ustring(text);
}

ustring backup_type::display_name() const {
  if (number >= 1 && number < kBackupTypeCount) return ustring(kBackupTypes[number].display);
  return ustring("Unknown");
}
