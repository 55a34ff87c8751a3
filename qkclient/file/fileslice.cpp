#include "file/fileslice.h"

#include "file/filecheck.h"
#include "text/format.h"

fileslice::fileslice(fileref parent, int64_t start, int32_t n) : parent_(std::move(parent)), start_(start) {
  FILE_REFUSE(parent_.isset(), "parent != 0", "fileslice");
  FILE_REFUSE(n >= 0, "size >= 0", "fileslice");
  size_ = n;
}

fileslice::~fileslice() = default;

fileoffset fileslice::absoffset64() const { return parent_->absoffset64() + start_; }

const char* fileslice::constdata() const {
  const char* p = parent_->constdata();
  return p ? p + offset() : nullptr;
}

char* fileslice::data() {
  char* p = parent_->data();
  return p ? p + offset() : nullptr;
}

void fileslice::hashdata(lowhashimpl* hash) {
  if (!parent_->hasdirectdata()) {
    hash_range(parent_.get(), hash, start_, size64());
    return;
  }
  hash->add(parent_->data() + offset(), size());
}

void fileslice::getall(void* dst) { parent_->getdata64(start_, size(), dst); }

void fileslice::setall(const void* src) { parent_->setdata64(start_, size(), src); }

void fileslice::zeroall() { parent_->zerodata(offset(), size()); }

void fileslice::zerodata(int32_t offset, int32_t n) { parent_->zerodata(this->offset() + offset, n); }

void fileslice::getdata64(fileoffset offset, int32_t n, void* dst) { parent_->getdata64(start_ + offset, n, dst); }

void fileslice::setfile64(fileoffset offset, const fileref& src) { parent_->setfile64(start_ + offset, src); }

void fileslice::setdata64(fileoffset offset, int32_t n, const void* src) {
  parent_->setdata64(start_ + offset, n, src);
}

void fileslice::signalNtfsSourceToNonNtfsTarget(bool on) { parent_->signalNtfsSourceToNonNtfsTarget(on); }

void fileslice::signalMacOSXSourceToNonMacOSXTarget(bool on) { parent_->signalMacOSXSourceToNonMacOSXTarget(on); }

char* fileslice::dataat(int32_t offset) { return parent_->dataat(offset + this->offset()); }

bool fileslice::iszero() {
  if (!parent_->hasdirectdata()) return parent_->iszero();
  return allzero(parent_->data() + offset(), size());
}

fileref fileslice::getslice(int32_t offset, int32_t n) { return parent_->getslice(this->offset() + offset, n); }

fileref fileslice::getslice64(fileoffset offset, fileoffset n) { return parent_->getslice64(start_ + offset, n); }

void fileslice::graphlabel(ustring& out) const {
  out = format_string_std("slice %d %s", size(), fileoffset(start_).image().c_str());
}

void fileslice::graphcolor(ustring& out) const { out = "yellow"; }

// ---- the three kinds ----

ustring fileslice32::describe() const {
  return format_string_std("fileslice32[offset=%d,size=%d, data=%s]", offset(), size_, parent_.describe().c_str());
}

bool fileslice32::getsource(fileref& parent, int32_t& offset) {
  parent = parent_;
  offset = this->offset();
  return true;
}

ustring fileslice64::describe() const {
  return format_string_std("fileslice64[%s,%0.0f,%d]", parent_.describe().c_str(), static_cast<double>(start_), size_);
}

int32_t fileslice64::offset() const { return fileoffset(start_).to_int32(); }

fileslice6464::fileslice6464(fileref parent, fileoffset offset, fileoffset n)
    : fileslice(std::move(parent), offset, 0), size64_(n) {
  FILE_REFUSE(n >= 0, "size >= 0", "fileslice");
}

ustring fileslice6464::describe() const {
  return format_string_std("fileslice6464[%s,%0.0f,%0.0f]", parent_.describe().c_str(), static_cast<double>(start_),
                           static_cast<double>(size64_));
}

int32_t fileslice6464::size() const { return static_cast<int32_t>(fileoffset(size64_).to32()); }

int32_t fileslice6464::offset() const { return fileoffset(start_).to_int32(); }
