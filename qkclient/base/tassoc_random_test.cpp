// Random sequences of table operations against a model: a hash map for the contents and, per
// bucket, the list of its entries newest first for the walk order. Text keys share their first and last
// 12 bytes (all the bucket hash reads), so they pile up in a few long chains, and some of them are
// UTF-8 text, which compares per character; scalar keys are multiples of 32, so they all share one
// bucket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/tassoc.h"
#include "text/csustring.h"

namespace {

// Lower case for the letters the keys below use: ASCII and the UTF-8 E with acute accent.
std::string fold(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (size_t at = s.find("\xC3\x89"); at != std::string::npos; at = s.find("\xC3\x89", at)) s[at + 1] = '\xA9';
  return s;
}

// What the model needs of a key kind: a key from random bits, its text and the text under which
// equal keys meet.
struct nocase_text {
  using key = ustring;
  static constexpr bool kGrows = true;
  static key make(std::mt19937_64& rng) {
    static const char* const kMiddle[] = {"a", "A", "b", "B", "-", "_", "x", "X", "0", "\xC3\xA9", "\xC3\x89"};
    std::string s = "0123456789ab";
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) s += kMiddle[rng() % std::size(kMiddle)];
    s += "cdefghijklmn";
    // Equal keys in other letter cases: the shared ends change case too.
    for (char& c : s)
      if (c >= 'a' && c <= 'z' && rng() % 8 == 0) c = static_cast<char>(c - 32);
    return ustring(s);
  }
  static key parse(const std::string& text) { return ustring(text); }
  static std::string text(const key& k) { return k.to_std(); }
  static std::string canon(const key& k) { return fold(k.to_std()); }
};

// A dozen keys spread over the buckets: the table never outgrows its small form, one chain in walk
// order, so pops and sweeps run on that form too.
struct few_text {
  using key = ustring;
  static constexpr bool kGrows = false;
  static key make(std::mt19937_64& rng) {
    std::string s = "key-" + std::to_string(rng() % 12);
    if (rng() % 2) s[0] = 'K';
    return ustring(s);
  }
  static key parse(const std::string& text) { return ustring(text); }
  static std::string text(const key& k) { return k.to_std(); }
  static std::string canon(const key& k) { return fold(k.to_std()); }
};

struct exact_text {
  using key = csustring;
  static constexpr bool kGrows = true;
  static key make(std::mt19937_64& rng) { return csustring(nocase_text::make(rng)); }
  static key parse(const std::string& text) { return csustring(ustring(text)); }
  static std::string text(const key& k) { return k.to_std(); }
  static std::string canon(const key& k) { return k.to_std(); }
};

struct wide_scalar {
  using key = scalar<int64_t>;
  static constexpr bool kGrows = true;
  static key make(std::mt19937_64& rng) {
    int64_t v = static_cast<int64_t>(rng() % 600) * 32;
    if (rng() % 2) v += int64_t{1} << 40;  // beyond the 32 bits the bucket hash reads
    return key(v);
  }
  static key parse(const std::string& text) { return key(std::stoll(text)); }
  static std::string text(const key& k) { return std::to_string(k.get()); }
  static std::string canon(const key& k) { return text(k); }
};

// A table whose removal test takes entries with values divisible by 7, as a subclass may.
template <class K>
class sweeping_table : public tassoc<K, int> {
 public:
  bool remove_test(void* arg, const K&, const int& value) override { return arg && value % 7 == 0; }
};

template <class P>
class model {
 public:
  using key = typename P::key;

  explicit model(uint32_t buckets) : chains_(buckets) {}

  struct entry {
    std::string text;  // the key as first given
    int value;
  };

  const entry* find(const key& k) const {
    auto it = entries_.find(P::canon(k));
    return it == entries_.end() ? nullptr : &it->second.e;
  }
  void insert(const key& k, uint32_t bucket, int value) {
    auto [it, added] = entries_.try_emplace(P::canon(k));
    it->second.e = entry{P::text(k), value};
    if (!added) chains_[it->second.bucket].erase(it->second.at);
    chains_[bucket].push_front(&*it);
    it->second.bucket = bucket;
    it->second.at = chains_[bucket].begin();
  }
  void set_value(const key& k, int value) { entries_.find(P::canon(k))->second.e.value = value; }
  void erase(const key& k) {
    auto it = entries_.find(P::canon(k));
    if (it != entries_.end()) erase(&*it);
  }
  // pop: the newest entry of the first non-empty bucket from the cursor on.
  bool pop(entry& out) {
    for (size_t tries = 0; tries < chains_.size(); ++tries) {
      if (!chains_[cursor_].empty()) {
        node* n = chains_[cursor_].front();
        out = n->second.e;
        erase(n);
        return true;
      }
      cursor_ = (cursor_ + 1) % chains_.size();
    }
    return false;
  }
  // remove_if_bucket(-1) with the sweeping test.
  uint32_t sweep() {
    size_t b = cursor_;
    cursor_ = (cursor_ + 1) % chains_.size();
    uint32_t removed = 0;
    for (auto it = chains_[b].begin(); it != chains_[b].end();) {
      node* n = *it++;
      if (n->second.e.value % 7 == 0) {
        erase(n);
        ++removed;
      }
    }
    return removed;
  }
  void clear() {
    entries_.clear();
    for (auto& chain : chains_) chain.clear();
  }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& chain : chains_)
      for (const node* n : chain) out.push_back(n->second.e.text);
    return out;
  }
  size_t size() const { return entries_.size(); }
  size_t cursor() const { return cursor_; }

 private:
  // Each entry knows its place in its bucket's chain, and the chains point at the entries (which
  // stay where they are while the map grows), so no step of the model walks or searches more
  // than the table's own step does.
  struct slot;
  using node = std::pair<const std::string, slot>;
  struct slot {
    entry e;
    uint32_t bucket = 0;
    typename std::list<node*>::iterator at;
  };

  void erase(node* n) {
    chains_[n->second.bucket].erase(n->second.at);
    entries_.erase(n->first);
  }

  std::unordered_map<std::string, slot> entries_;
  std::vector<std::list<node*>> chains_;
  size_t cursor_ = 0;
};

template <class K>
std::vector<std::string> table_order(tassoc<K, int>& t, std::string (*text)(const K&)) {
  struct collect : tassoc<K, int>::iterator {
    std::vector<std::string> seen;
    std::string (*text)(const K&);
    int visit(const K& k, int&) override {
      seen.push_back(text(k));
      return 0;
    }
  } c;
  c.text = text;
  c.seen.reserve(t.size());
  t.for_each(c);
  return c.seen;
}

enum class op { set, add, take, remove, lookup, get, exists, pop, sweep, clear };

// Phases that grow the table to a few hundred entries and drain it again, so it passes every size
// at which it may change how it finds its keys, in both directions.
const op kGrowing[] = {op::set, op::set, op::set, op::add, op::add, op::lookup, op::get, op::exists, op::take};
const op kShrinking[] = {op::take, op::take, op::remove, op::pop, op::pop,   op::pop,  op::pop,
                         op::set,  op::add,  op::lookup, op::get, op::sweep, op::clear};

template <class P>
void run_random(uint64_t seed, int steps) {
  using key = typename P::key;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  sweeping_table<key> t;
  model<P> m(t.bucket_count());
  size_t largest = 0, smallest_after_largest = SIZE_MAX;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const bool growing = (step / 2500) % 2 == 0;
    const op o = growing ? kGrowing[rng() % std::size(kGrowing)] : kShrinking[rng() % std::size(kShrinking)];
    key k = P::make(rng);
    const auto* present = m.find(k);
    const int value = static_cast<int>(rng() % 1000);
    int out = -1;
    switch (o) {
      case op::set:
        t.set(k, value);
        if (present)
          m.set_value(k, value);
        else
          m.insert(k, t.bucket_of(k), value);
        break;
      case op::add:
        ASSERT_EQ(t.add(k, value, out), present == nullptr);
        if (present)
          ASSERT_EQ(out, present->value);
        else
          m.insert(k, t.bucket_of(k), value);
        break;
      case op::take:
        ASSERT_EQ(t.take(k, out), present != nullptr);
        ASSERT_EQ(out, present ? present->value : 0);
        if (present) m.erase(k);
        break;
      case op::remove:
        ASSERT_EQ(t.remove(k), present != nullptr);
        if (present) m.erase(k);
        break;
      case op::lookup:
        ASSERT_EQ(t.lookup(k, out), present != nullptr);
        ASSERT_EQ(out, present ? present->value : -1);
        break;
      case op::get:
        ASSERT_EQ(t.get(k), present ? present->value : 0);
        break;
      case op::exists:
        ASSERT_EQ(t.exists(k), present != nullptr);
        break;
      case op::pop: {
        key popped;
        typename model<P>::entry expected;
        bool any = m.pop(expected);
        ASSERT_EQ(t.pop(popped, out), any);
        if (any) {
          ASSERT_EQ(P::text(popped), expected.text);
          ASSERT_EQ(out, expected.value);
        }
        ASSERT_EQ(static_cast<size_t>(t.cursor()), m.cursor());
        break;
      }
      case op::sweep:
        ASSERT_EQ(t.remove_if_bucket(&t, -1), m.sweep());
        break;
      case op::clear:
        if (rng() % 200 == 0) {
          t.clear();
          m.clear();
        }
        break;
    }
    ASSERT_EQ(static_cast<size_t>(t.size()), m.size());
    largest = std::max(largest, m.size());
    if (largest > 200) smallest_after_largest = std::min(smallest_after_largest, m.size());
    if (step % 97 == 0) {
      ASSERT_EQ(table_order<key>(t, &P::text), m.order());
    }
  }
  ASSERT_EQ(table_order<key>(t, &P::text), m.order());
  if (P::kGrows) {
    EXPECT_GT(largest, 200u);
    EXPECT_LT(smallest_after_largest, 4u);
  }
  // Every stored key is found through itself and through a fresh copy of its text.
  for (const std::string& text : m.order()) ASSERT_TRUE(t.exists(P::parse(text))) << text;
}

TEST(tassoc_random, text_keys_in_any_case_match_a_map) {
  for (uint64_t seed : {1, 2, 3}) run_random<nocase_text>(seed, 30000);
}

TEST(tassoc_random, a_small_table_matches_a_map) { run_random<few_text>(6, 20000); }

TEST(tassoc_random, case_sensitive_keys_match_a_map) { run_random<exact_text>(4, 30000); }

TEST(tassoc_random, wide_scalar_keys_in_one_bucket_match_a_map) { run_random<wide_scalar>(5, 30000); }

}  // namespace
