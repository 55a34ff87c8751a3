// assoc_index: the lookup index a hashed table keeps beside its chains, so that a key is reached in
// constant expected time however long the chains grow. It maps a 32-bit hash of the key to the
// table's element pointers by open addressing: one control byte per slot (empty, deleted, or the
// low 7 bits of the hash of the element it holds), read 8 at a time, and one pointer per slot. The
// hash scaled to the number of slots chooses where the search starts. The table supplies the
// hashes and judges candidates itself; the index reads an element only through the reader it is
// given.
//
// Memory: 9 bytes per slot. The index grows by half when 7/8 of its slots are taken, so between
// 7/12 and 7/8 of them hold elements: 10.3 to 15.4 bytes per element, plus 8 bytes per index. The
// deleted slots of removed elements are reclaimed when the index is rebuilt.
//
// Thread safety: none of its own; the owning table calls it under its table lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

class assoc_index {
 public:
  // Reads the hash an element was indexed under.
  using hash_reader = uint32_t (*)(const void* element);

  explicit assoc_index(hash_reader read) : read_(read) {}
  ~assoc_index() { release(); }
  assoc_index(const assoc_index&) = delete;
  assoc_index& operator=(const assoc_index&) = delete;

  bool active() const { return slots_ != nullptr; }
  uint32_t size() const { return used_; }
  uint32_t capacity() const { return capacity_; }
  // The bytes it holds.
  size_t bytes() const { return active() ? block_bytes(capacity_) : 0; }

  // Makes an empty index with room for n elements. False when the memory cannot be had (the
  // memory manager reports it); the index is then inactive.
  bool start(uint32_t n);
  // Drops the index and its memory.
  void release() {
    if (slots_) drop();
  }

  // Makes room for one more element, growing (or clearing out deleted slots) when needed. False
  // when the memory for that cannot be had: the index is then released.
  bool reserve_one();
  // Adds an element that is not yet indexed. Needs the room of reserve_one or start.
  void insert(uint32_t hash, void* element);
  // Removes an indexed element; shrinks the index when few slots remain in use.
  void erase(uint32_t hash, const void* element);

  // The first element indexed under the hash for which accept(element) is true; null when none.
  template <class Accept>
  void* find(uint32_t hash, Accept&& accept) const {
    if (!slots_) return nullptr;
    const uint64_t tag = hash & 0x7F;
    uint32_t pos = start_of(hash);
    __builtin_prefetch(slots_ + pos);  // in a large index, fetched while the control bytes are
    for (uint32_t seen = 0; seen < capacity_; seen += kGroup) {
      const uint64_t group = group_at(pos);
      for (uint64_t m = matching(group, tag); m; m &= m - 1) {
        void* e = slot(slot_at(pos, m));
        if (accept(e)) return e;
      }
      if (empties(group)) return nullptr;
      pos = slot_after(pos, kGroup);
    }
    return nullptr;
  }

 private:
  static constexpr uint32_t kGroup = 8;
  static constexpr uint32_t kMinCapacity = 10;
  static constexpr uint32_t kMaxCapacity = 1u << 31;
  static constexpr unsigned char kEmpty = 0x80;
  static constexpr unsigned char kDeleted = 0xFE;
  static constexpr uint64_t kOnes = 0x0101010101010101ull;
  static constexpr uint64_t kHighs = 0x8080808080808080ull;

  // Where the search for a hash starts: the hash scaled to the capacity.
  uint32_t start_of(uint32_t hash) const {
    return static_cast<uint32_t>((static_cast<uint64_t>(hash) * capacity_) >> 32);
  }
  uint32_t slot_after(uint32_t pos, uint32_t n) const {
    pos += n;
    return pos >= capacity_ ? pos - capacity_ : pos;
  }
  // The slot of the lowest byte flagged in a group mask of the group at pos.
  uint32_t slot_at(uint32_t pos, uint64_t mask) const {
    return slot_after(pos, static_cast<uint32_t>(std::countr_zero(mask)) >> 3);
  }
  // The control bytes of slots pos .. pos+7 (past the end they continue from slot 0), one per byte
  // of the word with slot pos in the lowest byte.
  uint64_t group_at(uint32_t pos) const {
    uint64_t g;
    memcpy(&g, ctrl_ + pos, 8);
    if constexpr (std::endian::native == std::endian::big) g = __builtin_bswap64(g);
    return g;
  }
  // The high bit of each byte that holds the tag (rarely also of a full byte next to one that does;
  // callers check every candidate).
  static uint64_t matching(uint64_t group, uint64_t tag) {
    const uint64_t x = group ^ (kOnes * tag);
    return (x - kOnes) & ~x & kHighs;
  }
  // The high bit of each empty byte: 0x80 has bit 1 clear, 0xFE has it set.
  static uint64_t empties(uint64_t group) { return group & (~group << 6) & kHighs; }
  // The high bit of each byte that is empty or deleted.
  static uint64_t free_slots(uint64_t group) { return group & kHighs; }

  static uint32_t capacity_for(uint32_t n);
  // release for an active index.
  void drop();
  static size_t block_bytes(uint32_t capacity) { return capacity * sizeof(void*) + capacity + kGroup; }
  void set_ctrl(uint32_t i, unsigned char c) {
    ctrl_[i] = c;
    if (i < kGroup - 1) ctrl_[capacity_ + i] = c;  // the copy read by groups that wrap round
  }
  void place(uint32_t hash, void* element);
  bool rebuild(uint32_t capacity);

  hash_reader read_;
  // A block from the debugging allocators may start at any byte (it ends at its page's end), so
  // the pointers are copied in and out rather than read through an aligned pointer.
  void* slot(uint32_t i) const {
    void* e;
    memcpy(&e, slots_ + i, sizeof e);
    return e;
  }
  void set_slot(uint32_t i, void* e) { memcpy(slots_ + i, &e, sizeof e); }

  void** slots_ = nullptr;         // capacity pointers, then the control bytes, in one block
  unsigned char* ctrl_ = nullptr;  // capacity + 8 bytes; bytes capacity .. capacity+6 repeat 0 .. 6
  uint32_t capacity_ = 0;          // slots, at least kMinCapacity (so at least a group)
  uint32_t used_ = 0;
  uint32_t deleted_ = 0;
};
