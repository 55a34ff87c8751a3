/*
 * Keeps an element's records in a lazily made vector and converts its two Unix blocks to and from
 * packed little-endian bytes. Additions go through add, which places dependency hashes in front;
 * removal rebuilds the list through the same method. Lookup scans from the front, so placement
 * decides which of several equal kinds is found.
 */
#include "dirrec/direlemimpl.h"

#include <algorithm>

#include "file/filecheck.h"

// ---- The Unix blocks

void unixreg_block::to_bytes(unsigned char* out) const {
  dirrec_le::put16(out, st_mode);
  dirrec_le::put16(out + 2, mode2);
  dirrec_le::put32(out + 4, st_uid);
  dirrec_le::put32(out + 8, st_gid);
}

unixreg_block unixreg_block::from_bytes(const unsigned char* in) {
  unixreg_block b;
  b.st_mode = dirrec_le::get16(in);
  b.mode2 = dirrec_le::get16(in + 2);
  b.st_uid = dirrec_le::get32(in + 4);
  b.st_gid = dirrec_le::get32(in + 8);
  return b;
}

void unixsp_block::to_bytes(unsigned char* out) const {
  dirrec_le::put32(out, dev);
  dirrec_le::put32(out + 4, ino);
  dirrec_le::put32(out + 8, nlink);
  dirrec_le::put32(out + 12, rdev);
}

unixsp_block unixsp_block::from_bytes(const unsigned char* in) {
  unixsp_block b;
  b.dev = dirrec_le::get32(in);
  b.ino = dirrec_le::get32(in + 4);
  b.nlink = dirrec_le::get32(in + 8);
  b.rdev = dirrec_le::get32(in + 12);
  return b;
}

// ---- direlemimpl

direlemimpl::direlemimpl(const direlemimpl& other) { *this = other; }

direlemimpl& direlemimpl::operator=(const direlemimpl& other) {
  if (this == &other) return *this;
  assign_records(other);
  unixreg = other.unixreg;
  unixsp = other.unixsp;
  winattr = other.winattr;
  security = other.security;
  entry_id = other.entry_id;
  return *this;
}

direlemimpl::~direlemimpl() {
  // Left to the compiler, the members would go in reverse order of declaration, records first.
  // Here the records go last.
  entry_id.release();
  security.release();
  reclist_.reset();
}

dirrecref direlemimpl::record_at(uint64_t i) const {
  FILE_REFUSE(reclist_ != nullptr, "v != 0", "direlemimpl");
  FILE_REFUSE(i < reclist_->size(), "i < v->size()", "direlemimpl");
  return (*reclist_)[i];
}

dirrecref direlemimpl::find(int32_t kind) const {
  if (!reclist_) return dirrecref();
  const std::vector<dirrecref>& v = *reclist_;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i]->kind() != kind) continue;
    // Only the match about to be returned is checked; later entries of the same kind are not
    // looked at.
    FILE_ASSERT(kind != DIRREC_DEPHASH || i == 0, "kind!=5 || i==0", "direlemimpl");
    return v[i];
  }
  return dirrecref();
}

void direlemimpl::add(const dirrecref& record) {
  if (!record) return;
  if (!reclist_) reclist_ = std::make_unique<std::vector<dirrecref>>();
  // Adding kinds 1, 5 and 25 in turn gives 5, 1, 25. A second kind-5 record goes ahead of the
  // first, so find then returns the newer one.
  if (record->kind() == DIRREC_DEPHASH)
    reclist_->insert(reclist_->begin(), record);
  else
    reclist_->push_back(record);
}

void direlemimpl::add_and_release(dirrecref& record) {
  add(record);
  record.clear();
}

bool direlemimpl::remove_kind(int32_t kind) {
  if (!reclist_ ||
      std::none_of(reclist_->begin(), reclist_->end(), [kind](const dirrecref& r) { return r->kind() == kind; }))
    return false;
  // Moving the list out leaves reclist_ null, and add makes a new vector only for the first
  // survivor. With no survivors it stays null, the same state as an element that never had
  // records.
  std::unique_ptr<std::vector<dirrecref>> old = std::move(reclist_);
  for (const dirrecref& r : *old)
    if (r->kind() != kind) add(r);
  return true;
}

void direlemimpl::assign_records(const direlemimpl& other) {
  if (this == &other) return;
  if (!other.reclist_) {
    reclist_.reset();
    return;
  }
  // Adding or removing entries later affects one list only, but a change made to a record itself
  // is seen through both.
  reclist_ = std::make_unique<std::vector<dirrecref>>(*other.reclist_);
}
