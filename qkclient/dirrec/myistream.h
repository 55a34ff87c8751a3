// myIStream: the program's own COM stream over one growable block of memory, which the message
// streams hand to the TNEF encoder and decoder (a whole message is written into it or read out of
// it). Sequential reads and writes, seeking and a logical size; the optional operations only say
// that they were called. The block starts with 128000 bytes of slack beyond the size hint and
// doubles when a write needs more.
//
// Its count is COM-style but the object outlives it: the last Release frees the block (reads and
// writes are refused from then on, further releases are reported), and the object itself belongs
// to whoever made it, who deletes it once every reference is released.
//
// Thread safety: none; a stream belongs to the one thread that drives the encoder or decoder.
#pragma once

#include <cstdint>

#include "base/memman.h"
#include "standins/win/com_stream.h"

class myIStream final : public IStream {
 public:
  QK_ALLOC_TAG("myIStream")

  static constexpr int64_t SLACK = 128000;

  // Capacity hint + 128000 (a negative hint counts as 0), all zeros; count 1.
  explicit myIStream(int32_t size_hint);
  // Asserts that every reference was released.
  ~myIStream();
  myIStream(const myIStream&) = delete;
  myIStream& operator=(const myIStream&) = delete;

  // The stream itself for any interface, without a reference.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  // 0.
  uint32_t AddRef() override;
  // 0, or STG_E_ACCESSDENIED (and line 6726) once the count is below 0.
  uint32_t Release() override;
  // Up to length bytes from the position, fewer (or none) at the end of the stream: 0 either way.
  HRESULT Read(void* destination, uint32_t length, uint32_t* count) override;
  // 0, or STG_E_MEDIUMFULL when the block cannot grow (nothing written).
  HRESULT Write(const void* source, uint32_t length, uint32_t* count) override;
  // The new position is clamped to 0 and to the capacity; STG_E_INVALIDFUNCTION for an origin past 2.
  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* new_position) override;
  // The logical size only; the block and the position stay.
  HRESULT SetSize(uint64_t size) override;
  HRESULT CopyTo(IStream* target, uint64_t length, uint64_t* read, uint64_t* written) override;
  HRESULT Commit(uint32_t flags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(uint64_t offset, uint64_t length, uint32_t type) override;
  HRESULT UnlockRegion(uint64_t offset, uint64_t length, uint32_t type) override;
  HRESULT Stat(STATSTG* stat, uint32_t flags) override;
  HRESULT Clone(IStream** copy) override;

  int64_t size() const { return size_; }
  int64_t position() const { return position_; }
  int64_t capacity() const { return capacity_; }
  int64_t initial_capacity() const { return initial_capacity_; }
  int32_t ref_count() const { return ref_count_; }
  bool has_buffer() const { return buffer_ != nullptr; }

 private:
  // A block of at least `needed` bytes by doubling; false (the block as it was) when it cannot grow.
  bool grow(int64_t needed);

  unsigned char* buffer_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t capacity_ = 0;
  int32_t ref_count_ = 1;
  int64_t initial_capacity_ = 0;
};
