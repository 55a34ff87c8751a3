#include "dirrec/myistream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/debug.h"
#include "base/output.h"

namespace {

// The assertions name the source of the message streams.
constexpr const char* kMyIStreamSource = "mapistream";

}  // namespace

myIStream::myIStream(int32_t size_hint) {
  capacity_ = std::max<int64_t>(size_hint, 0) + SLACK;
  initial_capacity_ = capacity_;
  // The block is as large as the message it will hold (100 MB and more) and must read as zeros:
  // calloc has the system hand out zeroed pages instead of writing every byte.
  buffer_ = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(capacity_), 1));
  debug::assertfailed(buffer_ != nullptr, "buf != 0", kMyIStreamSource, __LINE__);
  if (!buffer_) capacity_ = 0;  // every write then tries to grow the block from nothing
}

myIStream::~myIStream() {
  debug::assertfailed(ref_count_ == 0, "ref_count == 0", kMyIStreamSource, __LINE__);
  std::free(buffer_);
}

HRESULT myIStream::QueryInterface(REFIID, void** object) {
  if (object) *object = this;
  return 0;
}

uint32_t myIStream::AddRef() {
  ++ref_count_;
  return 0;
}

uint32_t myIStream::Release() {
  --ref_count_;
  if (ref_count_ < 0) {
    output::msg(output::INFO, "<6726>myIStream::Release() ref_count = %d", ref_count_);
    return static_cast<uint32_t>(STG_E_ACCESSDENIED);
  }
  if (ref_count_ == 0) {
    std::free(buffer_);
    buffer_ = nullptr;
  }
  return 0;
}

HRESULT myIStream::Read(void* destination, uint32_t length, uint32_t* count) {
  if (ref_count_ <= 0) return STG_E_ACCESSDENIED;
  if (position_ > size_) size_ = position_;
  // A size set beyond the block reads no further than the block.
  const int64_t end = std::min(size_, capacity_);
  int64_t n = length;
  if (position_ + n > end) {
    debug::assertfailed(end - position_ <= 0xffffffffLL, "(current_size-offset) <= 0xffffffffUL", kMyIStreamSource,
                        __LINE__);
    n = std::max<int64_t>(end - position_, 0);
  }
  if (n > 0) memcpy(destination, buffer_ + position_, static_cast<size_t>(n));
  position_ += n;
  if (count) *count = static_cast<uint32_t>(n);
  if (position_ > size_) size_ = position_;
  return 0;
}

bool myIStream::grow(int64_t needed) {
  int64_t capacity = capacity_;
  while (needed > capacity) {
    if (capacity > std::numeric_limits<int64_t>::max() / 2) return false;
    capacity = capacity > 0 ? capacity * 2 : SLACK;
  }
  // realloc keeps the old block when it fails, and moves a large block's pages instead of
  // copying its bytes.
  auto* bigger = static_cast<unsigned char*>(std::realloc(buffer_, static_cast<size_t>(capacity)));
  if (!bigger) return false;
  buffer_ = bigger;
  capacity_ = capacity;
  return true;
}

HRESULT myIStream::Write(const void* source, uint32_t length, uint32_t* count) {
  if (ref_count_ <= 0) return STG_E_ACCESSDENIED;
  if (position_ + length > capacity_ && !grow(position_ + length)) return STG_E_MEDIUMFULL;
  if (length > 0) memcpy(buffer_ + position_, source, length);
  position_ += length;
  if (count) *count = length;
  if (position_ > size_) size_ = position_;
  return 0;
}

HRESULT myIStream::Seek(int64_t move, uint32_t origin, uint64_t* new_position) {
  int64_t base = 0;
  switch (origin) {
    case STREAM_SEEK_SET:
      break;
    case STREAM_SEEK_CUR:
      base = position_;
      break;
    case STREAM_SEEK_END:
      base = size_;
      break;
    default:
      output::msg(output::INFO, "<6727>myIStream::Seek(%d>2)", static_cast<int32_t>(origin));
      return STG_E_INVALIDFUNCTION;
  }
  // Clamped before it is added, so no move overflows.
  int64_t target = move > capacity_ - base ? capacity_ : base + std::max(move, -base);
  position_ = std::clamp<int64_t>(target, 0, capacity_);
  if (new_position) *new_position = static_cast<uint64_t>(position_);
  return 0;
}

HRESULT myIStream::SetSize(uint64_t size) {
  size_ = static_cast<int64_t>(std::min<uint64_t>(size, std::numeric_limits<int64_t>::max()));
  return 0;
}

HRESULT myIStream::CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) {
  output::msg(output::INFO, "<6728>myIStream::CopyTo()");
  return 0;
}

HRESULT myIStream::Commit(uint32_t) {
  output::msg(output::INFO, "<6729>myIStream::Commit()");
  return 0;
}

HRESULT myIStream::Revert() {
  output::msg(output::INFO, "<6730>myIStream::Revert()");
  return 0;
}

HRESULT myIStream::LockRegion(uint64_t, uint64_t, uint32_t) {
  output::msg(output::INFO, "<6731>myIStream::LockRegion()");
  return 0;
}

HRESULT myIStream::UnlockRegion(uint64_t, uint64_t, uint32_t) {
  output::msg(output::INFO, "<6732>myIStream::UnlockRegion()");
  return 0;
}

HRESULT myIStream::Stat(STATSTG*, uint32_t) {
  output::msg(output::INFO, "<6733>myIStream::Stat()");
  return 0;
}

HRESULT myIStream::Clone(IStream**) {
  output::msg(output::INFO, "<6734>myIStream::Clone()");
  return 0;
}
