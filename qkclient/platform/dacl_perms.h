// Permission classes: turn the entries of a Windows access list into owner, group and other
// read-write-execute bits and a Unix mode. The other class is always the account "Everyone".
//
// Thread safety: plain values; one object belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>

#include "text/ustring.h"

struct perm_class {
  perm_class(const ustring& account_, bool folder_) : account(account_), folder(folder_) {}

  // Sets the bits directly and marks the class set.
  void set_bits(int b) {
    bits = b;
    set = true;
  }
  // The bits an access mask gives: read 0x1, execute 0x20, and write 0x2 for files only.
  int bits_of_mask(uint32_t mask) const;

  ustring account;
  bool set = false;
  int bits = 0;  // 4 read, 2 write, 1 execute
  bool folder = false;
};

struct perm_triple {
  perm_triple(const ustring& owner_name, const ustring& group_name, bool folder);

  // Offers an entry to the other, the group and the owner class in that order; the first class the
  // matcher accepts is marked set and gains (allowed) or loses (denied) the entry's bits. False
  // when no class accepted it.
  using matcher = std::function<bool(const perm_class&)>;
  bool apply_allowed(uint32_t mask, const matcher& accepts);
  bool apply_denied(uint32_t mask, const matcher& accepts);
  // An unset group takes the other class's bits, then an unset owner the group's.
  void complete();
  int unix_mode() const { return owner.bits * 64 + group.bits * 8 + other.bits; }

  perm_class owner;
  perm_class group;
  perm_class other;

 private:
  perm_class* accepting(const matcher& accepts);
};
