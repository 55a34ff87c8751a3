// mapiname: the name of a mail item (a message) in a backup, which carries what a person recognises
// and what MAPI needs to find the item again. Text form: the folder path (folders separated by
// backslashes), a backslash, the item name (its subject or display name in the entity-escaped form
// that holds no '\', '<' or '>'), '<', the entry id in lower-case hex (two digits a byte) and '>':
//   Inbox\Status report<00000000a1b2>
// build makes the text form, parse reads it back (hex digits of either case).
//
// Thread safety: a value owned by one thread.
#pragma once

#include <cstdint>

#include "base/memman.h"
#include "file/fileref.h"
#include "text/ustring.h"

class mapiname {
 public:
  QK_ALLOC_TAG("mapiname")

  // The longest entry id a name carries.
  static constexpr int32_t MAX_ENTRY_ID = 256;

  mapiname() = default;
  mapiname(const mapiname&) = delete;
  mapiname& operator=(const mapiname&) = delete;
  ~mapiname();

  // False, nothing changed, when the folder or the name is empty.
  bool build(const ustring& folder_text, const ustring& item_name, int32_t id_length, const void* id_bytes);
  // True when the text has a folder, a name and an entry id. A text with an entry id but no folder
  // keeps the id and answers false; a hex part longer than 512 digits is refused whole.
  bool parse(const ustring& text);

  // Appends two lower-case hex digits per byte.
  static void to_hex(const void* bytes, int32_t length, ustring& text);
  // Pairs of digits into bytes (anything but a hex digit reads as 0, a last unpaired digit is
  // dropped); bytes must hold text length / 2. count is the number of bytes stored.
  static void from_hex(const ustring& text, unsigned char* bytes, int32_t& count);

  fileref entry_id;
  ustring name;
  ustring folder;
  ustring tagged_name;  // name<hex>
  ustring path;         // folder\name<hex>
};
