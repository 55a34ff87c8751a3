/*
 * Implements a memory stream over a growable byte vector, and the allocator for the blocks it may
 * be given. A block serves only as a size hint and as something to free when the stream goes; the
 * stream neither reads nor writes its bytes. Reads, writes and seeks share one position, which may
 * stand past the end: a read there gives nothing, and a write fills the gap with zeros.
 */
#include "standins/win/com_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "standins/win/com_object.h"

namespace {

// The size each global block was made with sits in front of its bytes.
struct block_head {
  size_t bytes;
};

class hglobal_stream final : public com_object<IStream> {
 public:
  hglobal_stream(HGLOBAL block, bool release_block) : block_(block), release_block_(release_block) {
    // Index -1 steps back to the header GlobalAlloc put before the bytes, so the block must come
    // from there. Only capacity is reserved; the size stays 0.
    if (block) bytes_.reserve(static_cast<const block_head*>(block)[-1].bytes);
  }

  HRESULT Read(void* destination, uint32_t length, uint32_t* count) override {
    // The first test keeps the unsigned subtraction from wrapping at or past the end. With 10
    // bytes and position 8, a read of 5 gives 2 and still answers 0.
    uint64_t n = position_ >= bytes_.size() ? 0 : std::min<uint64_t>(length, bytes_.size() - position_);
    if (n) memcpy(destination, bytes_.data() + position_, n);
    position_ += n;
    if (count) *count = static_cast<uint32_t>(n);
    return 0;
  }
  HRESULT Write(const void* source, uint32_t length, uint32_t* count) override {
    if (position_ + length > bytes_.size()) bytes_.resize(position_ + length);
    if (length) memcpy(bytes_.data() + position_, source, length);
    position_ += length;
    if (count) *count = length;
    return 0;
  }
  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* new_position) override {
    int64_t base = origin == STREAM_SEEK_SET   ? 0
                   : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                   : origin == STREAM_SEEK_END ? static_cast<int64_t>(bytes_.size())
                                               : -1;
    // An unknown origin has base -1 and fails here like a move to before the start; the position
    // then stays as it was.
    if (base < 0 || base + move < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(base + move);
    if (new_position) *new_position = position_;
    return 0;
  }
  HRESULT SetSize(uint64_t size) override {
    bytes_.resize(size);
    return 0;
  }
  HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Commit(uint32_t) override { return 0; }
  HRESULT Revert() override { return 0; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, uint32_t) override {
    if (stat) stat->cbSize = bytes_.size();
    return 0;
  }
  HRESULT Clone(IStream** copy) override {
    if (copy) *copy = nullptr;
    return STG_E_INVALIDFUNCTION;
  }

 private:
  ~hglobal_stream() override {
    if (release_block_) GlobalFree(block_);
  }

  HGLOBAL block_;
  bool release_block_;
  std::vector<unsigned char> bytes_;
  uint64_t position_ = 0;
};

}  // namespace

HGLOBAL GlobalAlloc(uint32_t, size_t bytes) {
  auto* head = static_cast<block_head*>(std::malloc(sizeof(block_head) + bytes));
  if (!head) return nullptr;
  head->bytes = bytes;
  return head + 1;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (block) std::free(static_cast<block_head*>(block) - 1);
  return nullptr;
}

HRESULT CreateStreamOnHGlobal(HGLOBAL block, int release_block, IStream** stream) {
  if (!stream) return E_POINTER;
  *stream = new (std::nothrow) hglobal_stream(block, release_block != 0);
  return *stream ? 0 : STG_E_INSUFFICIENTMEMORY;
}
