// The COM byte stream IStream, as the mail-store code hands streams to the MAPI TNEF encoder and
// decoder, and the system memory stream over a global memory block (CreateStreamOnHGlobal) with the
// block allocator it takes. Sizes and positions are 64-bit; a stream is used by one thread at a
// time, the global blocks by their owner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vdi/com_base.h"

inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
inline constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = static_cast<HRESULT>(0x80030008u);

// Seek origins.
inline constexpr uint32_t STREAM_SEEK_SET = 0;
inline constexpr uint32_t STREAM_SEEK_CUR = 1;
inline constexpr uint32_t STREAM_SEEK_END = 2;

struct STATSTG {
  uint64_t cbSize;
};

class IStream : public IUnknown {
 public:
  virtual HRESULT Read(void* destination, uint32_t length, uint32_t* count) = 0;
  virtual HRESULT Write(const void* source, uint32_t length, uint32_t* count) = 0;
  virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* new_position) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  virtual HRESULT CopyTo(IStream* target, uint64_t length, uint64_t* read, uint64_t* written) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(uint64_t offset, uint64_t length, uint32_t type) = 0;
  virtual HRESULT UnlockRegion(uint64_t offset, uint64_t length, uint32_t type) = 0;
  virtual HRESULT Stat(STATSTG* stat, uint32_t flags) = 0;
  virtual HRESULT Clone(IStream** copy) = 0;

 protected:
  ~IStream() = default;
};

// Global memory blocks: GlobalAlloc answers null when the bytes cannot be had.
using HGLOBAL = void*;
inline constexpr uint32_t GMEM_MOVEABLE = 0x2;
HGLOBAL GlobalAlloc(uint32_t flags, size_t bytes);
HGLOBAL GlobalFree(HGLOBAL block);

// A memory stream that starts empty and grows as it is written; it reserves the block's bytes when
// given one and, with release_block, frees the block with its last reference. Without a block it
// keeps its bytes in memory of its own. E_POINTER without an out pointer.
HRESULT CreateStreamOnHGlobal(HGLOBAL block, int release_block, IStream** stream);
