/*
 * Maps access-list entries to Unix permission bits: each entry goes to the first class that
 * accepts it, and complete then fills group and owner where no entry reached them.
 */
#include "platform/dacl_perms.h"

// The mask 0x1F01FF gives 7 for a file and 5 for a folder.
int perm_class::bits_of_mask(uint32_t mask) const {
  int b = 0;
  if (mask & 0x1) b |= 4;
  if ((mask & 0x2) && !folder) b |= 2;
  if (mask & 0x20) b |= 1;
  return b;
}

perm_triple::perm_triple(const ustring& owner_name, const ustring& group_name, bool folder)
    : owner(owner_name, folder), group(group_name, folder), other(ustring("Everyone"), folder) {}

perm_class* perm_triple::accepting(const matcher& accepts) {
  for (perm_class* c : {&other, &group, &owner})
    if (accepts(*c)) return c;
  return nullptr;
}

bool perm_triple::apply_allowed(uint32_t mask, const matcher& accepts) {
  perm_class* c = accepting(accepts);
  if (!c) return false;
  c->set = true;
  c->bits |= c->bits_of_mask(mask);
  return true;
}

bool perm_triple::apply_denied(uint32_t mask, const matcher& accepts) {
  perm_class* c = accepting(accepts);
  if (!c) return false;
  c->set = true;
  c->bits &= ~c->bits_of_mask(mask);
  return true;
}

void perm_triple::complete() {
  // Group goes first because the owner copies it: other alone at 5 gives mode 0555.
  if (!group.set) group.set_bits(other.bits);
  if (!owner.set) owner.set_bits(group.bits);
}
