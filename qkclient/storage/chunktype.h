// chunktype: the one-byte kind of a stored chunk. Bits 0-2 hold the kind (0 encrypted, 1 atomic,
// 2 rwheader, 3 recipe8, 4 extatomic, 5 empty, 6 recipe2, 7 recipe4), bit 3 marks a chunk of a
// directory; a value is stored AND 0x0F. Plain value; any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

class chunktype {
 public:
  static constexpr uint8_t DIRECTORY = 8;

  chunktype() = default;
  explicit chunktype(int32_t value) : k_(static_cast<uint8_t>(value & 0x0F)) {}

  uint8_t value() const { return k_; }
  void clear() { k_ = 0; }
  bool operator==(const chunktype& other) const { return k_ == other.k_; }

  // "encrypted", "atomic", "rwheader", "recipe8", "extatomic", "empty", "recipe2", "recipe4",
  // with "(dir)" after a directory chunk's name ("atomic(dir)"); "unknown" for 10, 12 and 13.
  ustring image() const;
  // Adds the directory flag; the kinds that cannot belong to a directory (encrypted, rwheader,
  // extatomic, empty) are an assertion and stay as they are.
  void setDir();

  bool isencrypted() const { return k_ == 0; }
  bool isatomic() const { return (k_ & 7) == 1; }
  bool isplainatomic() const { return k_ == 1; }
  bool isatomicdir() const { return k_ == 9; }
  bool isrwheader() const { return k_ == 2; }
  bool isextatomic() const { return k_ == 4; }
  bool isempty() const { return k_ == 5; }
  bool isrecipe() const { return isrecipe8() || isrecipe2() || isrecipe4(); }
  bool isrecipe8() const { return (k_ & 7) == 3; }
  bool isrecipe2() const { return (k_ & 7) == 6; }
  bool isrecipe4() const { return (k_ & 7) == 7; }
  bool isdir() const { return k_ == 9 || k_ == 11 || k_ == 14 || k_ == 15; }
  // Encrypted, atomic, extatomic or an atomic directory chunk.
  bool isatomlike() const { return k_ == 0 || k_ == 1 || k_ == 4 || k_ == 9; }
  // The bytes of one recipe entry: 28 recipe8, 22 recipe2, 24 recipe4; 0xFFFFFFFF otherwise.
  uint32_t recipeEntrySize() const;

 private:
  uint8_t k_ = 0;
};
