// tassoc<K,V>: the program's hashed table, a counted object mapping keys to values in a fixed number
// of chained buckets (no rehash), with a rotating cursor for draining (pop) and for walking without
// holding the lock between steps (next_unmarked with generation marks). Every operation is virtual
// so that subclasses refine storing, reading and the removal test. Key kinds: base/tablekeys.h.
//
// The buckets fix the walk order (bucket by bucket, newest first within a bucket), which XML
// attribute order and written lists depend on; their number never changes, so with many entries
// the chains grow long. Lookups therefore never walk a chain: a table of up to kListMost entries
// finds a key in a short list (base/assoc_list.h) of its entries under a cheap hash of each key;
// from kIndexFrom entries every entry carries a hash of its whole key and the table keeps a lookup
// index (base/assoc_index.h) over it, through which every operation that looks a key up reaches
// its entry in constant expected time, until the table shrinks below kIndexUntil entries. (Only
// when the memory for the list or the index cannot be had are chains walked, comparing keys where
// the whole-key hashes agree; removing an entry still walks its chain to unlink it.) None of this
// changes which entry a key finds: equal keys share a bucket and every hash, and a chain never
// holds two equal keys. A subclass that replaces keys_equal must keep it within the key kind's
// equality (it may only refuse more), or lookups would miss entries.
//
// A small table (up to kSmallMost entries) has no bucket array: its entries form one chain in walk
// order, each carrying its bucket index, and bucket b's chain is the run of entries with index b.
// The bucket array is made when the table grows past that and kept from then on; walk order is
// the same in both forms.
//
// A table filled in one step (adopt_flat) keeps its entries as the filler gave them, in walk order
// in one array, and reads them there: a key is found by its bucket and a comparison with the few
// entries of that bucket. Its first change, or any operation that needs the chains, moves the
// entries into the ordinary form (newly allocated entries, the keys and values copied over): on
// such a table a removal of a stored key, pop, next_unmarked, remove_if and for_each may throw
// std::bad_alloc, and leave the table as it was then.
//
// Memory: entries come from the allocator one by one; a table made with an arena (base/arena.h)
// takes from it the entries an owner places while filling the table alone (place_new or
// adopt_flat), and the bucket array when it is made then; such memory goes back with the arena.
// Entries stored later come from the allocator.
//
// Thread safety: a locked table (the default) runs every operation under its own re-entrant lock,
// so a for_each visitor may call back into the table (it may insert, never remove). size() reads
// an atomic count without the lock. A table made unlocked must be used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/assoc_index.h"
#include "base/assoc_list.h"
#include "base/countptr.h"
#include "base/debug.h"
#include "base/memman.h"
#include "base/refcounter.h"
#include "base/tablekeys.h"

namespace detail {

// The table lock, part of the table; an unlocked table leaves it unused.
struct mtex {
  QK_ALLOC_TAG("mtex")
  std::recursive_mutex m;
};

// Holds a table lock for a scope; does nothing for an unlocked table.
class lock_scope {
 public:
  explicit lock_scope(mtex* m) : m_(m) {
    if (m_) m_->m.lock();
  }
  ~lock_scope() {
    if (m_) m_->m.unlock();
  }
  lock_scope(const lock_scope&) = delete;
  lock_scope& operator=(const lock_scope&) = delete;

 private:
  mtex* m_;
};

void report_zero_buckets();
void report_bad_bucket(int32_t index, uint32_t buckets);

}  // namespace detail

template <class K, class V>
class tassoc : public countptr {
 public:
  QK_ALLOC_TAG("tassoc")

  // A caller's walk over the whole table under its lock (for_each). visit sees the stored key and
  // value themselves, not copies; its answer is not used by the table.
  class iterator {
   public:
    virtual ~iterator() = default;
    virtual int visit(const K& key, V& value) = 0;
  };

  // One entry. New entries go to the head of their chain. index_hash is the hash of its whole key,
  // which the lookup index is keyed on; it is kept only while the table is hashed (no short list).
  // bucket is the index of its bucket.
  struct assocelem {
    QK_ALLOC_TAG("assocelem")
    assocelem(const K& k, const V& v) : key(k), value(v) {}
    assocelem(const K& k, V&& v) : key(k), value(std::move(v)) {}
    assocelem(K&& k, V&& v) : key(std::move(k)), value(std::move(v)) {}
    K key;
    V value;
    int32_t mark = 0;
    uint32_t index_hash = 0;
    uint32_t bucket = 0;
    bool placed = false;  // its memory belongs to the table's arena
    assocelem* next = nullptr;
  };

  // Tables of up to kListMost entries find keys through a short list; tables of kIndexFrom
  // entries through the lookup index, which is dropped again (for a list) below kIndexUntil.
  static constexpr int32_t kListMost = static_cast<int32_t>(assoc_list::kMost);
  static constexpr int32_t kIndexFrom = kListMost + 1;
  static constexpr int32_t kIndexUntil = 8;
  // The most entries a table holds without its bucket array.
  static constexpr int32_t kSmallMost = 16;
  // A table filled by adopt_flat (at most kSmallMost entries) settles into a short list.
  static_assert(kSmallMost <= kListMost);

  // A bucket count of 0 is refused (reported, and the table made with one bucket): every key is
  // placed by a remainder of division by the count. With an arena, the entries placed by place_new
  // (and the buckets made meanwhile) are taken from it.
  explicit tassoc(uint32_t buckets = 32, bool locked = true, arena* memory = nullptr)
      : arena_(memory), index_(&indexed_hash) {
    if (buckets == 0) {
      detail::report_zero_buckets();
      buckets = 1;
    }
    if (locked) lock_ = &own_lock_;
    bucket_count_ = buckets;
  }

  tassoc(const tassoc&) = delete;
  tassoc& operator=(const tassoc&) = delete;

  ~tassoc() override {
    // An emptied table has nothing to clear (its list and index go with their members), and no
    // other thread can reach it any more: its lock is not taken again.
    if (count_.load(std::memory_order_relaxed) != 0) drop_all();
    if (buckets_ && (!arena_ || !arena_->owns(buckets_))) safefree(buckets_, true);
    buckets_ = nullptr;
    lock_ = nullptr;
  }

  // One entry of a table filled by adopt_flat: its key, its value and its bucket index.
  struct flat_entry {
    flat_entry(K&& k, V&& v, uint32_t b) : key(std::move(k)), value(std::move(v)), bucket(b) {}
    K key;
    V value;
    uint32_t bucket;
  };

  virtual bool keys_equal(const K& stored, const K& key) const { return tassoc_key<K>::equal(stored, key); }

  virtual void set(const K& key, const V& value) {
    detail::lock_scope hold(lock_);
    settle();
    probe p(key);
    if (assocelem* e = find(key, p)) {
      e->value = value;
      return;
    }
    insert(key, value, p);
  }

  virtual bool add(const K& key, const V& value, V& present) {
    detail::lock_scope hold(lock_);
    settle();
    probe p(key);
    if (assocelem* e = find(key, p)) {
      present = e->value;
      return false;
    }
    insert(key, value, p);
    return true;
  }

  virtual bool remove(const K& key) {
    V discarded{};
    return take(key, discarded);
  }

  virtual bool take(const K& key, V& out) {
    detail::lock_scope hold(lock_);
    if (flat_ && !flat_find(key)) {
      out = V();
      return false;
    }
    settle();
    uint32_t b;
    assocelem* prev = nullptr;
    assocelem* e = find_linked(key, b, prev);
    if (!e) {
      out = V();
      return false;
    }
    unlink(b, prev, e);
    out = std::move(e->value);
    dispose(e);
    return true;
  }

  virtual bool lookup(const K& key, V& out) const {
    detail::lock_scope hold(lock_);
    const V* v = value_of(key, true);
    if (!v) return false;
    out = *v;
    return true;
  }

  virtual V get(const K& key) const {
    detail::lock_scope hold(lock_);
    const V* v = value_of(key, true);
    return v ? *v : V();
  }

  virtual bool exists(const K& key) const {
    detail::lock_scope hold(lock_);
    return value_of(key, false) != nullptr;
  }

  // The chains are detached before any element is destroyed, so a value whose destruction calls
  // back into this table finds it already empty.
  virtual void clear() {
    detail::lock_scope hold(lock_);
    drop_all();
  }

  virtual bool pop(K& key, V& value) {
    detail::lock_scope hold(lock_);
    settle();
    for (uint32_t tries = 0; tries < bucket_count_; ++tries) {
      assocelem* e = *head_of(cursor_);
      if (e && in_bucket(e, cursor_)) {
        unlink(cursor_, nullptr, e);
        key = std::move(e->key);
        value = std::move(e->value);
        dispose(e);
        return true;
      }
      advance_cursor();
    }
    return false;
  }

  virtual bool next_unmarked(K& key, V& value, int32_t generation) {
    detail::lock_scope hold(lock_);
    settle();
    for (uint32_t tries = 0; tries < bucket_count_; ++tries) {
      for (assocelem* e = *head_of(cursor_); e && in_bucket(e, cursor_); e = e->next) {
        if (e->mark < generation) {
          e->mark = generation;
          key = e->key;
          value = e->value;
          return true;
        }
      }
      advance_cursor();
    }
    return false;
  }

  virtual bool remove_test(void* arg, const K& key, const V& value) { return false; }

  // index -1 sweeps the cursor's bucket and moves the cursor on; other indexes outside the table
  // are refused (reported, nothing removed).
  virtual uint32_t remove_if_bucket(void* arg, int32_t index = -1) {
    detail::lock_scope hold(lock_);
    settle();
    int32_t before = count_.load(std::memory_order_relaxed);
    uint32_t b;
    if (index == -1) {
      b = cursor_;
      advance_cursor();
    } else if (index < 0 || static_cast<uint32_t>(index) >= bucket_count_) {
      detail::report_bad_bucket(index, bucket_count_);
      return 0;
    } else {
      b = static_cast<uint32_t>(index);
    }
    assocelem* prev = nullptr;
    assocelem* e = *head_of(b);
    while (e && in_bucket(e, b)) {
      assocelem* next = e->next;
      if (remove_test(arg, e->key, e->value)) {
        unlink(b, prev, e);
        dispose(e);
      } else {
        prev = e;
      }
      e = next;
    }
    return static_cast<uint32_t>(before - count_.load(std::memory_order_relaxed));
  }

  virtual uint32_t remove_if(void* arg) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < bucket_count_; ++i) total += remove_if_bucket(arg, static_cast<int32_t>(i));
    return total;
  }

  virtual void append_keys(std::vector<K>& out) const {
    detail::lock_scope hold(lock_);
    walk_locked([&out](const K& key, const V&) { out.push_back(key); });  // keys may be copied
  }

  virtual std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(1);
    append_keys(out);
    return out;
  }

  virtual uint32_t for_each(iterator& visitor) {
    detail::lock_scope hold(lock_);
    settle();  // the visitor may change values
    uint32_t visited = 0;
    each_entry([&](assocelem* e) {
      visitor.visit(e->key, e->value);
      ++visited;
    });
    return visited;
  }

  // Whether the table was made with this arena (and so may take entries placed in it).
  bool fills_from(const arena* memory) const { return memory && arena_.get() == memory; }
  // Gives a table made without an arena this one, as if it had been made with it, for the owner
  // about to fill it on this thread while no other thread can reach it (a parsed tree's root, made
  // before its parse's arena). False, nothing changed, for a table with an arena, entries, buckets
  // or list memory already.
  bool take_arena(arena* memory) {
    if (!memory || arena_ || count_.load(std::memory_order_relaxed) != 0 || flat_ || buckets_ || order_ ||
        list_.bytes() + index_.bytes() != 0)
      return false;
    arena_ = refcounter<arena>(memory);
    return true;
  }

  // A momentary value while other threads change the table.
  int32_t size() const { return count_.load(std::memory_order_relaxed); }

  uint32_t bucket_count() const { return bucket_count_; }
  int32_t cursor() const {
    detail::lock_scope hold(lock_);
    return static_cast<int32_t>(cursor_);
  }
  bool is_locked() const { return lock_ != nullptr; }
  // The bytes of the short list or the lookup index (0 while the table has neither).
  size_t index_bytes() const {
    detail::lock_scope hold(lock_);
    return list_.bytes() + index_.bytes();
  }
  // Whether the table keeps the lookup index (not the short list).
  bool indexed() const {
    detail::lock_scope hold(lock_);
    return index_.active();
  }
  // The bucket a key lies in.
  uint32_t bucket_of(const K& key) const { return tassoc_key<K>::hash(key) % bucket_count_; }

  // A key with the hashes a small table needs to store it (its bucket and its short-list hash),
  // computed once: for a caller that stores one key in many tables of this bucket count.
  struct hashed_key {
    hashed_key(const K& k, uint32_t bucket_count)
        : key(k), buckets(bucket_count), bucket(tassoc_key<K>::hash(k) % bucket_count), list_hash(list_hash_of(k)) {}
    K key;
    uint32_t buckets;
    uint32_t bucket;
    uint32_t list_hash;
  };

  // How the entries of adopt_flat are let go: called with the entries, their count, the table's
  // arena and whether a value was lent out (given to a caller, who may have kept a copy; keys are
  // handed out without telling) when the table goes, is cleared or settles them (after copying
  // them into its ordinary entries, which counts as lending).
  using flat_disposer = void (*)(flat_entry* entries, int32_t n, arena* memory, bool lent);

  // Fills an empty table with n entries (at most kSmallMost) in one step, for the owner filling a
  // table that no other thread can reach yet: no lock is taken. The entries lie in walk order
  // (bucket index ascending, within a bucket in the order the walk is to give them), each with
  // its key's bucket index, no two keys equal. Their memory is the caller's and must outlive the
  // table, as the memory of the table's arena does; dispose lets them go (null: their destructors
  // run). False, and nothing taken, when the table is not empty or n is out of range.
  bool adopt_flat(flat_entry* entries, int32_t n, flat_disposer dispose = nullptr) {
    if (n < 0 || n > kSmallMost || count_.load(std::memory_order_relaxed) != 0 || flat_) return false;
    if (n == 0) return true;
    flat_ = entries;
    flat_dispose_ = dispose;
    flat_lent_ = false;
    count_.store(n, std::memory_order_relaxed);
    return true;
  }

  // Stores the key with the value unless the table holds the key already (false then), taking the
  // entry's memory from memory when that is the arena the table was made with (the caller fills
  // it on this thread). For the owner filling a table that no other thread can reach yet: no lock
  // is taken.
  bool place_new(const K& key, V&& value, arena* memory) {
    probe p(key);
    return place_probed(key, key, std::move(value), memory, p);
  }
  // The same for a key hashed beforehand for this table's bucket count, storing stored (a key equal
  // to key.key, moved in) as the entry's key when the entry is placed in memory.
  bool place_new(const hashed_key& key, K&& stored, V&& value, arena* memory) {
    if (key.buckets != bucket_count_) return place_new(key.key, std::move(value), memory);
    probe p(key.key, key.list_hash, key.bucket);
    return place_probed(key.key, std::move(stored), std::move(value), memory, p);
  }

 protected:
  // Holds the table lock for a caller's whole-table operation (dump, text of all entries).
  detail::mtex* table_lock() const { return lock_; }
  // clear for the owner's destructor, when no other thread can reach the table any more: the
  // lock is not taken.
  void clear_unshared() { drop_all(); }

  // Calls f(key, value) for every entry in bucket order, newest first within a bucket. The caller
  // holds the table lock; f reads the key and the value during the call only: it keeps no handle
  // on either and does not change the table.
  template <class F>
  void walk_locked(F&& f) const {
    if (flat_) {
      for (const flat_entry *e = flat_, *end = e + size(); e != end; ++e) f(e->key, static_cast<const V&>(e->value));
      return;
    }
    const_cast<tassoc*>(this)->each_entry([&f](const assocelem* e) { f(e->key, e->value); });
  }

 private:
  // clear's work, for a caller that holds the lock or a table no other thread can reach.
  void drop_all() {
    if (flat_entry* flat = flat_) {
      const int32_t n = count_.load(std::memory_order_relaxed);
      flat_ = nullptr;
      count_.store(0, std::memory_order_relaxed);
      let_flat_go(flat, n);
      return;
    }
    assocelem* doomed = order_;
    order_ = nullptr;
    for (uint32_t i = 0; buckets_ && i < bucket_count_; ++i) {
      assocelem* e = buckets_[i];
      buckets_[i] = nullptr;
      while (e) {
        assocelem* next = e->next;
        e->next = doomed;
        doomed = e;
        e = next;
      }
    }
    count_.store(0, std::memory_order_relaxed);
    index_.release();
    list_.release();
    hashed_ = false;
    while (doomed) {
      assocelem* next = doomed->next;
      dispose(doomed);
      doomed = next;
    }
  }

  // The index hash folded to the 32 bits the index keeps.
  static uint32_t index_hash_of(const K& key) {
    const uint64_t h = tassoc_key<K>::index_hash(key);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  static uint32_t list_hash_of(const K& key) {
    if constexpr (requires { tassoc_key<K>::list_hash(key); })
      return tassoc_key<K>::list_hash(key);
    else
      return index_hash_of(key);
  }
  static uint32_t indexed_hash(const void* e) { return static_cast<const assocelem*>(e)->index_hash; }

  // A key being looked up: its hashes once they have been needed, and its bucket once a chain
  // walk has needed it.
  class probe {
   public:
    explicit probe(const K& key) : key_(key) {}
    // With the short-list hash and the bucket known.
    probe(const K& key, uint32_t list_hash, uint32_t bucket)
        : bucket(bucket), key_(key), list_hash_(list_hash), has_list_hash_(true) {}
    uint32_t list_hash() {
      if (!has_list_hash_) list_hash_ = list_hash_of(key_);
      has_list_hash_ = true;
      return list_hash_;
    }
    uint32_t index_hash() {
      if (!has_index_hash_) index_hash_ = index_hash_of(key_);
      has_index_hash_ = true;
      return index_hash_;
    }
    uint32_t bucket = UINT32_MAX;

   private:
    const K& key_;
    uint32_t list_hash_ = 0;
    uint32_t index_hash_ = 0;
    bool has_list_hash_ = false;
    bool has_index_hash_ = false;
  };

  // The value stored under a key, or null; the caller holds the lock.
  const V* value_of(const K& key, bool lend) const {
    if (flat_) {
      const flat_entry* e = flat_find(key);
      if (e && lend) flat_lent_ = true;
      return e ? &e->value : nullptr;
    }
    probe p(key);
    const assocelem* e = find(key, p);
    return e ? &e->value : nullptr;
  }

  // The entry of a key in a table filled by adopt_flat: among the entries of its bucket.
  const flat_entry* flat_find(const K& key) const {
    const uint32_t b = bucket_of(key);
    for (const flat_entry *e = flat_, *end = e + size(); e != end && e->bucket <= b; ++e)
      if (e->bucket == b && keys_equal(e->key, key)) return e;
    return nullptr;
  }

  // Moves the entries of a table filled by adopt_flat into the ordinary form, for an operation
  // that changes the table or needs its chains; the caller holds the lock. The new entries are
  // allocated before any is linked, so a failed allocation leaves the table as it was.
  void settle() {
    if (!flat_) return;
    const int32_t n = count_.load(std::memory_order_relaxed);
    assocelem* made[kSmallMost];
    int32_t i = 0;
    try {
      for (; i < n; ++i) made[i] = new assocelem(flat_[i].key, flat_[i].value);
    } catch (...) {
      while (i > 0) delete made[--i];
      throw;
    }
    flat_entry* flat = flat_;
    flat_ = nullptr;
    flat_lent_ = true;  // copied into the new entries
    // Newest first within a bucket: the walk's last entry is linked first.
    for (int32_t linked = 0; linked < n; ++linked) {
      assocelem* e = made[n - 1 - linked];
      probe p(e->key, list_hash_of(e->key), flat[n - 1 - linked].bucket);
      attach(e, p, nullptr, linked + 1);
    }
    let_flat_go(flat, n);
  }

  void let_flat_go(flat_entry* flat, int32_t n) {
    if (flat_dispose_) {
      flat_dispose_(flat, n, arena_.get(), flat_lent_);
      return;
    }
    for (int32_t i = 0; i < n; ++i) flat[i].~flat_entry();
  }

  // place_new for a probed key; stored (key, or a key equal to it) becomes the placed entry's key.
  template <class KeyArg>
  bool place_probed(const K& key, KeyArg&& stored, V&& value, arena* memory, probe& p) {
    settle();
    if (find(key, p)) return false;
    if (!memory || memory != arena_.get()) {
      insert(key, value, p);
      return true;
    }
    if (hashed_) index_.reserve_one();
    auto* e = new (arena_->allocate(sizeof(assocelem))) assocelem(std::forward<KeyArg>(stored), std::move(value));
    e->placed = true;
    link_new(e, p, arena_.get());
    return true;
  }

  // The entry of a key, or null: through the short list or the index, else along the key's chain.
  assocelem* find(const K& key, probe& p) const {
    if (!hashed_)
      return static_cast<assocelem*>(
          list_.find(p.list_hash(), [&](void* e) { return keys_equal(static_cast<assocelem*>(e)->key, key); }));
    const uint32_t hash = p.index_hash();
    auto same = [&](const assocelem* e) { return e->index_hash == hash && keys_equal(e->key, key); };
    if (index_.active())
      return static_cast<assocelem*>(index_.find(hash, [&](void* e) { return same(static_cast<assocelem*>(e)); }));
    p.bucket = bucket_of(key);
    for (assocelem* e = *head_of(p.bucket); e && in_bucket(e, p.bucket); e = e->next)
      if (same(e)) return e;
    return nullptr;
  }

  // The entry of a key with its bucket and the element before it in the chain (null at the head).
  assocelem* find_linked(const K& key, uint32_t& b, assocelem*& prev) const {
    probe p(key);
    assocelem* e = find(key, p);
    if (!e) return nullptr;
    b = e->bucket;
    for (assocelem* q = *head_of(b); q != e; q = q->next) prev = q;
    return e;
  }

  // A new entry at the head of its chain, for a key that find did not find. A list or an index
  // that cannot get the memory it needs is given up (the chains still find every key), so only the
  // element's own allocation can fail here, and then nothing has changed.
  void insert(const K& key, const V& value, probe& p) {
    if (hashed_) index_.reserve_one();
    link_new(new assocelem(key, value), p, nullptr);
  }

  // Links a new entry at the head of its chain and lists or indexes it; a short list or a bucket
  // array made now takes its memory from memory when given.
  void link_new(assocelem* e, probe& p, arena* memory) {
    const int32_t n = count_.load(std::memory_order_relaxed) + 1;
    attach(e, p, memory, n);
    count_.store(n, std::memory_order_relaxed);
  }

  // link_new's work, for a table that holds n entries with e; the caller keeps the count.
  void attach(assocelem* e, probe& p, arena* memory, int32_t n) {
    const uint32_t b = p.bucket != UINT32_MAX ? p.bucket : bucket_of(e->key);
    if (!buckets_ && n > kSmallMost) {
      try {
        make_buckets(memory);
      } catch (...) {
        dispose(e);
        throw;
      }
    }
    e->bucket = b;
    assocelem** head = head_of(b);
    e->next = *head;
    *head = e;
    if (!hashed_) {
      if (!list_.add(p.list_hash(), e, memory)) hash_entries(n);
      return;
    }
    e->index_hash = p.index_hash();
    if (index_.active())
      index_.insert(e->index_hash, e);
    else if (n >= kIndexFrom)
      build_index(n);
  }

  // Leaves the short list: every entry gets its index hash, and a table large enough gets the
  // lookup index.
  void hash_entries(int32_t n) {
    list_.release();
    each_entry([](assocelem* e) { e->index_hash = index_hash_of(e->key); });
    hashed_ = true;
    if (n >= kIndexFrom) build_index(n);
  }

  // Indexes every entry; a half-built index is never left behind.
  void build_index(int32_t n) {
    if (!index_.start(static_cast<uint32_t>(n))) return;
    each_entry([this](assocelem* e) { index_.insert(e->index_hash, e); });
  }

  // Drops the lookup index for a short list of every entry. Without the memory for the list the
  // table stays hashed (its entries keep their index hashes) and walks its chains.
  void list_entries() {
    index_.release();
    bool listed = true;
    each_entry([&](assocelem* e) { listed = listed && list_.add(list_hash_of(e->key), e); });
    if (!listed) {
      list_.release();
      return;
    }
    hashed_ = false;
  }

  void unlink(uint32_t b, assocelem* prev, assocelem* e) {
    if (prev)
      prev->next = e->next;
    else
      *head_of(b) = e->next;
    e->next = nullptr;
    const int32_t n = change_count(-1);
    if (!hashed_)
      list_.erase(e);
    else if (n < kIndexUntil)
      list_entries();
    else if (index_.active())
      index_.erase(e->index_hash, e);
  }

  void advance_cursor() { cursor_ = (cursor_ + 1) % bucket_count_; }

  // The count after adding by. Changes run under the table lock (or on the one thread that uses an
  // unlocked or filling table), so a plain store suffices; size() reads it without the lock.
  int32_t change_count(int32_t by) {
    const int32_t n = count_.load(std::memory_order_relaxed) + by;
    count_.store(n, std::memory_order_relaxed);
    return n;
  }

  // The link that holds the first entry of bucket b (null or an entry of a later bucket when the
  // bucket is empty): its slot of the bucket array, or in a small table the link in the one chain
  // before the first entry whose bucket is not before b.
  assocelem** head_of(uint32_t b) {
    if (buckets_) return &buckets_[b];
    assocelem** at = &order_;
    while (*at && (*at)->bucket < b) at = &(*at)->next;
    return at;
  }
  assocelem** head_of(uint32_t b) const { return const_cast<tassoc*>(this)->head_of(b); }
  // Whether e, reached along the chain of bucket b, still belongs to it.
  bool in_bucket(const assocelem* e, uint32_t b) const { return buckets_ || e->bucket == b; }

  // Calls f(entry) for every entry in walk order; f may not unlink entries.
  template <class F>
  void each_entry(F&& f) {
    if (!buckets_) {
      for (assocelem* e = order_; e; e = e->next) f(e);
      return;
    }
    for (uint32_t i = 0; i < bucket_count_; ++i)
      for (assocelem* e = buckets_[i]; e; e = e->next) f(e);
  }

  // Gives a small table its bucket array (from memory when given), cutting the one chain into the
  // runs of the buckets. Nothing changes when the memory cannot be had (the allocation throws).
  void make_buckets(arena* memory) {
    const uint64_t bytes = sizeof(assocelem*) * static_cast<uint64_t>(bucket_count_);
    auto** made = static_cast<assocelem**>(memory ? memory->allocate(bytes) : qk_tagged_new(bytes, "scalar<T>[]", true));
    if (!made) throw std::bad_alloc();
    for (uint32_t i = 0; i < bucket_count_; ++i) made[i] = nullptr;
    for (assocelem* e = order_; e;) {
      assocelem* next = e->next;
      if (!made[e->bucket]) made[e->bucket] = e;
      if (!next || next->bucket != e->bucket) e->next = nullptr;
      e = next;
    }
    order_ = nullptr;
    buckets_ = made;
  }

  // Destroys an unlinked entry and gives its memory back, unless the arena holds it.
  void dispose(assocelem* e) {
    if (e->placed)
      e->~assocelem();
    else
      delete e;
  }

  detail::mtex own_lock_;
  detail::mtex* lock_ = nullptr;
  refcounter<arena> arena_;
  uint32_t bucket_count_ = 0;
  assocelem** buckets_ = nullptr;  // null while the table is small
  assocelem* order_ = nullptr;     // a small table's one chain
  flat_entry* flat_ = nullptr;     // the entries of a table filled by adopt_flat, until settled
  flat_disposer flat_dispose_ = nullptr;
  mutable bool flat_lent_ = false;  // a flat entry's value was given to a caller
  std::atomic<int32_t> count_{0};
  uint32_t cursor_ = 0;
  bool hashed_ = false;  // entries carry index hashes; no short list
  assoc_list list_;
  assoc_index index_;
};
