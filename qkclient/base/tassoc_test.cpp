#include "base/tassoc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/refcounter.h"
#include "capture.h"
#include "text/csustring.h"
#include "text/format.h"

namespace {

using int_table = tassoc<scalar<int>, int>;
using text_table = tassoc<ustring, ustring>;

TEST(tassoc, new_table_is_empty_with_defaults) {
  text_table t;
  EXPECT_EQ(t.bucket_count(), 32u);
  EXPECT_EQ(t.size(), 0);
  EXPECT_EQ(t.cursor(), 0);
  EXPECT_TRUE(t.is_locked());
  EXPECT_STREQ(t.get("x").c_str(), "");
  EXPECT_FALSE(t.exists("x"));
  EXPECT_TRUE(t.keys().empty());
  tassoc<ustring, int> unlocked(4001, false);
  EXPECT_FALSE(unlocked.is_locked());
  EXPECT_EQ(unlocked.get("x"), 0);
}

TEST(tassoc, set_add_take_lookup) {
  tassoc<ustring, int> t;
  t.set("a", 1);
  t.set("a", 2);  // replaces, no new entry
  EXPECT_EQ(t.size(), 1);
  EXPECT_EQ(t.get("a"), 2);

  int out = 77;
  EXPECT_FALSE(t.add("a", 9, out));  // present: hands out the present value, changes nothing
  EXPECT_EQ(out, 2);
  EXPECT_EQ(t.get("a"), 2);
  out = 77;
  EXPECT_TRUE(t.add("b", 3, out));
  EXPECT_EQ(out, 77);  // untouched
  EXPECT_EQ(t.size(), 2);

  EXPECT_FALSE(t.lookup("zz", out));
  EXPECT_EQ(out, 77);  // untouched on a miss
  EXPECT_TRUE(t.lookup("b", out));
  EXPECT_EQ(out, 3);

  EXPECT_FALSE(t.take("zz", out));
  EXPECT_EQ(out, 0);  // reset to the default on a miss
  EXPECT_TRUE(t.take("b", out));
  EXPECT_EQ(out, 3);
  EXPECT_FALSE(t.exists("b"));
  EXPECT_TRUE(t.remove("a"));
  EXPECT_FALSE(t.remove("a"));
  EXPECT_EQ(t.size(), 0);
}

// Equal keys must always meet: a key set in one letter case is found in any other, stays one
// entry, and keeps the form in which it was first given.
TEST(tassoc, keys_differing_in_case_are_one_key) {
  text_table t;
  const char* forms[][2] = {{"Server", "SERVER"},
                            {"dbName", "DBNAME"},
                            {"a-Long-Attribute-Name-Here", "a-long-attribute-name-here"},
                            {"X", "x"},
                            {"ctl_Queue_7", "CTL_QUEUE_7"}};
  for (auto& f : forms) {
    t.set(f[0], "first");
    EXPECT_TRUE(t.exists(f[1])) << f[0];
    t.set(f[1], "second");
    EXPECT_STREQ(t.get(f[0]).c_str(), "second") << f[0];
  }
  EXPECT_EQ(t.size(), 5);
  std::vector<ustring> keys = t.keys();
  std::set<std::string> stored;
  for (auto& k : keys) stored.insert(k.to_std());
  for (auto& f : forms) EXPECT_TRUE(stored.count(f[0])) << f[0];
}

TEST(tassoc, case_sensitive_keys_stay_apart) {
  tassoc<csustring, csustring> t;
  t.set("Key", "upper");
  t.set("key", "lower");
  EXPECT_EQ(t.size(), 2);
  EXPECT_STREQ(t.get("Key").c_str(), "upper");
  EXPECT_STREQ(t.get("key").c_str(), "lower");
  EXPECT_FALSE(t.exists("KEY"));
  // Exact bytes decide the bucket.
  EXPECT_EQ(tassoc_key<csustring>::hash("Key"), ustring("Key").hashvalue());
}

TEST(tassoc, chain_order_is_newest_first) {
  int_table t;
  t.set(0, 100);   // bucket 31
  t.set(32, 132);  // bucket 31 too
  t.set(1, 101);   // bucket 30
  std::vector<scalar<int>> keys = t.keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].get(), 1);
  EXPECT_EQ(keys[1].get(), 32);
  EXPECT_EQ(keys[2].get(), 0);

  struct collect : int_table::iterator {
    std::vector<int> seen;
    int visit(const scalar<int>& k, int& v) override {
      seen.push_back(k.get());
      v += 1000;  // the visitor sees the stored value itself
      return 0;
    }
  } c;
  EXPECT_EQ(t.for_each(c), 3u);
  EXPECT_EQ(c.seen, (std::vector<int>{1, 32, 0}));
  EXPECT_EQ(t.get(0), 1100);
}

TEST(tassoc, pop_drains_one_bucket_before_the_next) {
  int_table t;
  scalar<int> k = 7;
  int v = 7;
  EXPECT_FALSE(t.pop(k, v));
  EXPECT_EQ(k.get(), 7);
  EXPECT_EQ(t.cursor(), 0);  // back where it started

  t.set(26, 1);  // bucket 5
  t.set(58, 2);  // bucket 5
  EXPECT_TRUE(t.pop(k, v));
  EXPECT_EQ(k.get(), 58);
  EXPECT_EQ(t.cursor(), 5);
  EXPECT_TRUE(t.pop(k, v));
  EXPECT_EQ(k.get(), 26);
  EXPECT_EQ(t.size(), 0);
  EXPECT_EQ(t.cursor(), 5);
  t.clear();
  EXPECT_EQ(t.cursor(), 5);
}

TEST(tassoc, next_unmarked_walks_each_entry_once_per_generation) {
  tassoc<ustring, int> t;
  for (int i = 0; i < 40; ++i) t.set(ustring(("k" + std::to_string(i)).c_str()), i);
  ustring k;
  int v;
  std::set<std::string> seen;
  bool inserted = false;
  while (t.next_unmarked(k, v, 1)) {
    EXPECT_TRUE(seen.insert(k.to_std()).second) << k.c_str();
    if (!inserted) {
      t.set("late", 99);  // entries made during the walk are handed out too
      inserted = true;
    }
  }
  EXPECT_EQ(seen.size(), 41u);
  EXPECT_FALSE(t.next_unmarked(k, v, 1));
  EXPECT_FALSE(t.next_unmarked(k, v, 0));
  int again = 0;
  while (t.next_unmarked(k, v, 2)) ++again;
  EXPECT_EQ(again, 41);
}

TEST(tassoc, remove_if_uses_the_subclass_test) {
  struct odd_remover : int_table {
    bool remove_test(void* arg, const scalar<int>& k, const int&) override {
      EXPECT_EQ(arg, reinterpret_cast<void*>(0x55));
      return k.get() % 2 != 0;
    }
  } t;
  for (int i = 0; i < 100; ++i) t.set(i, i);
  EXPECT_EQ(t.remove_if(reinterpret_cast<void*>(0x55)), 50u);
  EXPECT_EQ(t.size(), 50);
  EXPECT_TRUE(t.exists(2));
  EXPECT_FALSE(t.exists(3));

  int_table plain;
  for (int i = 0; i < 10; ++i) plain.set(i, i);
  EXPECT_EQ(plain.remove_if(nullptr), 0u);
  EXPECT_EQ(plain.remove_if_bucket(nullptr, -1), 0u);
  EXPECT_EQ(plain.cursor(), 1);  // moved on even though nothing was removed
}

TEST(tassoc, bad_bucket_counts_and_indexes_are_refused) {
  line_capture cap;
  int_table t(0);
  EXPECT_EQ(t.bucket_count(), 1u);
  EXPECT_TRUE(cap.contains("bucket count 0 refused"));
  t.set(5, 5);
  EXPECT_EQ(t.get(5), 5);

  int_table u;
  for (int i = 0; i < 64; ++i) u.set(i, i);
  cap.clear();
  for (int bad : {32, 1000, -2, INT32_MIN}) {
    EXPECT_EQ(u.remove_if_bucket(nullptr, bad), 0u);
    EXPECT_TRUE(cap.contains("bucket index " + std::to_string(bad) + " refused")) << bad;
  }
  EXPECT_EQ(u.size(), 64);
  EXPECT_EQ(u.cursor(), 0);
}

// Small tables find keys in a short list; from kIndexFrom entries they keep a lookup index, dropped
// again (for a list) below kIndexUntil entries; clear drops both. Every key is found at every size
// on the way, also through a subclass's own storing rule.
TEST(tassoc, lookup_index_comes_and_goes_with_the_size) {
  struct bracketing : text_table {
    void set(const ustring& k, const ustring& v) override { text_table::set(k, format_string_std("<%s>", v.c_str())); }
  } t;
  auto key = [](int i) { return format_string_std("attr-name-%d", i); };
  for (int i = 0; i < 40; ++i) {
    t.set(key(i), key(i));
    EXPECT_EQ(t.indexed(), t.size() >= text_table::kIndexFrom) << i;
    EXPECT_GT(t.index_bytes(), 0u);
    for (int j = 0; j <= i; ++j)
      ASSERT_STREQ(t.get(key(j).upper()).c_str(), format_string_std("<%s>", key(j).c_str()).c_str());
  }
  ustring out;
  for (int i = 39; i >= 0; --i) {
    ASSERT_TRUE(t.take(key((i * 7) % 40), out));
    EXPECT_EQ(t.indexed(), t.size() >= text_table::kIndexUntil) << i;
    for (int j = 0; j < i; ++j) ASSERT_TRUE(t.exists(key((j * 7) % 40))) << j;
  }
  EXPECT_EQ(t.index_bytes(), 0u);
  for (int i = 0; i < 20; ++i) t.set(key(i), "again");
  EXPECT_TRUE(t.indexed());
  t.clear();
  EXPECT_EQ(t.index_bytes(), 0u);
  EXPECT_FALSE(t.exists(key(3)));
}

class item : public countptr {
 public:
  QK_ALLOC_TAG("item")
  explicit item(std::atomic<int>* gone) : gone_(gone) {}
  ~item() override { gone_->fetch_add(1); }

 private:
  std::atomic<int>* gone_;
};

TEST(tassoc, counted_values_hold_one_reference_per_entry) {
  std::atomic<int> gone{0};
  refcounter<item> a(new item(&gone));
  refcounter<item> b(new item(&gone));
  {
    tassoc<ustring, refcounter<item>> t;
    t.set("a", a);
    t.set("b", b);
    t.set("b2", b);
    EXPECT_EQ(a->refcount(), 2);
    EXPECT_EQ(b->refcount(), 3);

    refcounter<item> out;
    EXPECT_TRUE(t.take("a", out));  // the table's reference moves to the caller
    EXPECT_EQ(a->refcount(), 2);
    out.clear();
    EXPECT_EQ(a->refcount(), 1);
    t.set("a", a);
    t.clear();
    EXPECT_EQ(a->refcount(), 1);
    t.set("b", b);
  }
  EXPECT_EQ(b->refcount(), 1);  // destruction dropped the entry's reference
  EXPECT_EQ(gone.load(), 0);
  b.clear();
  EXPECT_EQ(gone.load(), 1);

  // Unowned pointers: clearing frees entries, never what they point to.
  int target = 5;
  tassoc<ustring, void*> p;
  p.set("x", &target);
  p.clear();
  EXPECT_EQ(target, 5);
}

// Entries placed from an arena walk and behave as the allocator's: the order, the removals and
// stores after the filling are the same, and tearing down gives back only the allocator's memory.
TEST(tassoc, placed_entries_behave_as_stored_ones) {
  refcounter<arena> memory(new arena(256));
  text_table placed(32, true, memory.get());
  text_table stored;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("name" + std::to_string(i * 7));
  for (const std::string& n : names) {
    EXPECT_TRUE(placed.place_new(n, ustring("v" + n), memory.get()));
    stored.set(n, "v" + n);
  }
  EXPECT_FALSE(placed.place_new("NAME0", ustring("again"), memory.get()));  // a stored key, in any case
  EXPECT_STREQ(placed.get("name0").c_str(), "vname0");
  EXPECT_EQ(placed.keys(), stored.keys());
  EXPECT_TRUE(placed.indexed());
  // Removals of placed entries, then stores from the allocator into the same table.
  for (int i = 0; i < 40; i += 3) {
    EXPECT_TRUE(placed.remove(names[static_cast<size_t>(i)]));
    EXPECT_TRUE(stored.remove(names[static_cast<size_t>(i)]));
  }
  placed.set("late", "x");
  stored.set("late", "x");
  placed.set("name7", "changed");
  stored.set("name7", "changed");
  EXPECT_EQ(placed.keys(), stored.keys());
  ustring k, v;
  EXPECT_TRUE(placed.pop(k, v));
  EXPECT_TRUE(stored.pop(k, v));
  EXPECT_EQ(placed.keys(), stored.keys());
  placed.clear();
  EXPECT_EQ(placed.size(), 0);
  EXPECT_TRUE(placed.place_new("again", ustring("y"), nullptr));
  EXPECT_STREQ(placed.get("again").c_str(), "y");
}

// A table filled in one step from the walk of a stored table: the entries, in the arena.
struct flat_fill {
  static inline int disposed = 0;
  static inline bool last_lent = false;
  static void dispose(text_table::flat_entry* entries, int32_t n, arena*, bool lent) {
    ++disposed;
    last_lent = lent;
    for (int32_t i = 0; i < n; ++i) entries[i].~flat_entry();
  }
  static bool fill(text_table& table, const text_table& from, arena& memory) {
    std::vector<ustring> keys = from.keys();
    auto* entries = static_cast<text_table::flat_entry*>(memory.allocate(sizeof(text_table::flat_entry) * keys.size()));
    for (size_t i = 0; i < keys.size(); ++i)
      new (&entries[i]) text_table::flat_entry(ustring(keys[i]), from.get(keys[i]), from.bucket_of(keys[i]));
    const bool taken = table.adopt_flat(entries, static_cast<int32_t>(keys.size()), &dispose);
    if (!taken)
      for (size_t i = 0; i < keys.size(); ++i) entries[i].~flat_entry();
    return taken;
  }
};

// A table filled in one step reads as the table it was filled from, and every change (which moves
// its entries into the ordinary form) leaves the two alike, in walk order too.
TEST(tassoc, flat_tables_read_and_change_as_stored_ones) {
  const std::vector<std::vector<std::string>> cases = {
      {"name"},
      {"a", "A2", "b", "name", "value", "type", "pidnum"},
      {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10", "k11", "k12", "k13", "k14", "k15"},
  };
  for (const auto& names : cases) {
    SCOPED_TRACE(names.size());
    for (int change = 0; change < 7; ++change) {
      SCOPED_TRACE(change);
      refcounter<arena> memory(new arena(256));
      text_table stored;
      for (const std::string& n : names) stored.set(n, "v" + n);
      text_table flat(32, true, memory.get());
      ASSERT_TRUE(flat_fill::fill(flat, stored, *memory));
      EXPECT_EQ(flat.size(), stored.size());
      EXPECT_EQ(flat.keys(), stored.keys());
      for (const std::string& n : names) {
        std::string upper = n;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_STREQ(flat.get(upper).c_str(), ("v" + n).c_str());
        EXPECT_TRUE(flat.exists(n));
      }
      EXPECT_FALSE(flat.exists("absent"));
      ustring k1, v1, k2, v2;
      struct mark : text_table::iterator {
        int visit(const ustring&, ustring& value) override {
          value = value + "!";
          return 0;
        }
      } visitor;
      if (change == 0) {
        flat.set(names[0], "changed");
        stored.set(names[0], "changed");
      } else if (change == 1) {
        flat.set("late", "x");
        stored.set("late", "x");
      } else if (change == 2) {
        EXPECT_EQ(flat.remove(names.back()), stored.remove(names.back()));
      } else if (change == 3) {
        EXPECT_TRUE(flat.pop(k1, v1));
        EXPECT_TRUE(stored.pop(k2, v2));
        EXPECT_EQ(k1, k2);
      } else if (change == 4) {
        EXPECT_TRUE(flat.next_unmarked(k1, v1, 1));
        EXPECT_TRUE(stored.next_unmarked(k2, v2, 1));
        EXPECT_EQ(k1, k2);
      } else if (change == 5) {
        flat.clear();
        stored.clear();
      } else {
        EXPECT_EQ(flat.for_each(visitor), stored.for_each(visitor));
      }
      EXPECT_EQ(flat.keys(), stored.keys());
      for (const ustring& key : stored.keys()) EXPECT_EQ(flat.get(key), stored.get(key));
      EXPECT_EQ(flat.size(), stored.size());
    }
  }
}

// A table made without an arena takes one while it is empty and has no memory of its own: it then
// takes entries placed there and holds the arena as long as it lives. A table with an arena or
// with entries refuses.
TEST(tassoc, an_empty_table_takes_an_arena) {
  text_table from;
  from.set("a", "1");
  from.set("b", "2");
  {
    text_table table;
    {
      refcounter<arena> memory(new arena(256));
      EXPECT_FALSE(table.fills_from(memory.get()));
      ASSERT_TRUE(table.take_arena(memory.get()));
      EXPECT_TRUE(table.fills_from(memory.get()));
      EXPECT_FALSE(table.take_arena(memory.get()));
      ASSERT_TRUE(flat_fill::fill(table, from, *memory));
      EXPECT_TRUE(table.place_new("c", ustring("3"), memory.get()));
    }
    // The caller's reference is gone: the table's keeps its entries' memory.
    EXPECT_EQ(table.size(), 3);
    for (const char* key : {"a", "b"}) EXPECT_EQ(table.get(key), from.get(key));
    EXPECT_STREQ(table.get("c").c_str(), "3");
  }
  refcounter<arena> memory(new arena(256));
  EXPECT_FALSE(text_table().take_arena(nullptr));
  text_table used;
  used.set("a", "1");
  EXPECT_FALSE(used.take_arena(memory.get()));
  EXPECT_FALSE(used.fills_from(memory.get()));
}

// The disposer lets the entries go once, when the table settles, is cleared or goes, and learns
// whether a caller was given a key or a value; a table is filled in one step only while empty
// and with at most kSmallMost entries.
TEST(tassoc, flat_entries_are_let_go_once_and_lending_is_told) {
  refcounter<arena> memory(new arena(256));
  text_table from;
  from.set("a", "1");
  from.set("b", "2");
  const int before = flat_fill::disposed;
  {
    text_table flat(32, true, memory.get());
    ASSERT_TRUE(flat_fill::fill(flat, from, *memory));
    EXPECT_TRUE(flat.exists("a"));  // answers without handing anything out
  }
  EXPECT_EQ(flat_fill::disposed, before + 1);
  EXPECT_FALSE(flat_fill::last_lent);
  for (int read = 0; read < 3; ++read) {
    text_table flat(32, true, memory.get());
    ASSERT_TRUE(flat_fill::fill(flat, from, *memory));
    ustring out;
    if (read == 0) {
      EXPECT_TRUE(flat.lookup("b", out));
    } else if (read == 1) {
      EXPECT_STREQ(flat.get("a").c_str(), "1");
    } else {
      EXPECT_EQ(flat.keys().size(), 2u);
    }
    const int seen = flat_fill::disposed;
    EXPECT_FALSE(flat.remove("absent"));  // changes nothing, so settles nothing
    EXPECT_EQ(flat_fill::disposed, seen);
    flat.set("c", "3");  // settles
    EXPECT_EQ(flat_fill::disposed, seen + 1);
    EXPECT_TRUE(flat_fill::last_lent);
    flat.clear();
    EXPECT_EQ(flat_fill::disposed, seen + 1);
  }
  text_table busy(32, true, memory.get());
  busy.set("x", "1");
  EXPECT_FALSE(flat_fill::fill(busy, from, *memory));
  text_table many;
  for (int i = 0; i <= text_table::kSmallMost; ++i) many.set("k" + std::to_string(i), "v");
  text_table flat(32, true, memory.get());
  EXPECT_FALSE(flat_fill::fill(flat, many, *memory));
  EXPECT_EQ(flat.size(), 0);
}

TEST(tassoc, visitor_may_call_back_into_its_table) {
  tassoc<ustring, int> t;
  struct empty_visitor : tassoc<ustring, int>::iterator {
    int calls = 0;
    int visit(const ustring&, int&) override { return ++calls; }
  } none;
  EXPECT_EQ(t.for_each(none), 0u);
  EXPECT_EQ(none.calls, 0);

  t.set("one", 1);
  t.set("two", 2);
  struct reader : tassoc<ustring, int>::iterator {
    tassoc<ustring, int>* table = nullptr;
    int sum = 0;
    int visit(const ustring& k, int& v) override {
      sum += table->get(k) + v;  // re-enters the lock
      table->set(k.to_std() + "-copy", v);
      return 0;
    }
  } r;
  r.table = &t;
  std::thread other([&] { t.set("three", 3); });
  t.for_each(r);
  other.join();
  EXPECT_EQ(r.sum >= 6, true);
  EXPECT_TRUE(t.exists("one-copy"));
  EXPECT_TRUE(t.exists("three"));
}

// Eight threads insert, read, take and walk one table; then eight threads drain it with pop.
TEST(tassoc, eight_threads_churn_one_table) {
  tassoc<ustring, int> t;
  constexpr int kThreads = 8;
  constexpr int kKeys = 400;
  auto key = [](int thread, int i) {
    return ustring(("T" + std::to_string(thread) + "-key-" + std::to_string(i)).c_str());
  };
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      int out;
      for (int i = 0; i < kKeys; ++i) {
        t.set(key(th, i), i);
        EXPECT_TRUE(t.exists(key(th, i).lower()));
        t.get(key((th + 1) % kThreads, i));
        if (i % 2) {
          EXPECT_TRUE(t.take(key(th, i), out));
        }
        if (i % 50 == 0) {
          EXPECT_GE(t.size(), 0);
          t.keys();
          ustring k;
          t.next_unmarked(k, out, 1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(t.size(), kThreads * kKeys / 2);
  for (int th = 0; th < kThreads; ++th)
    for (int i = 0; i < kKeys; i += 2) ASSERT_EQ(t.get(key(th, i)), i);

  std::atomic<int> popped{0};
  std::vector<std::vector<std::string>> got(kThreads);
  threads.clear();
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      ustring k;
      int v;
      while (t.pop(k, v)) {
        got[th].push_back(k.to_std());
        popped.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(popped.load(), kThreads * kKeys / 2);
  std::set<std::string> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kKeys / 2));  // each entry once
  EXPECT_EQ(t.size(), 0);
}

}  // namespace
