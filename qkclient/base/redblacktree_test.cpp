/*
 * Tests the tree through number_tree, a small subclass keyed by int with a text payload.
 * check_tree compares a tree with a std::set of the expected keys and verifies links, colours,
 * black heights and counts; the erasure, clear and random tests rely on it. Other cases pin down
 * walk order, printed texts, the throttle and the assertions. The node total, the throttle
 * settings and the longest pause belong to the whole process, so tests compare totals with a
 * starting value and switch the throttle off again.
 */
#include "base/redblacktree.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "capture.h"
#include "text/format.h"

namespace {

// A tree of numbers, each with a text payload.
class number_tree : public redblacktree {
 public:
  struct number_node : node {
    number_node(redblacktree* t, int k, const char* v) : node(t), key(k), value(v) {}
    int key;
    ustring value;
  };

  // destroy has to be called here, where freenode still reaches this class; the base destructor
  // asserts that it has run.
  ~number_tree() override { destroy(); }

  number_node* make(int key, const char* value = "") { return make_node<number_node>(key, value); }
  static number_node* as(node* n) { return static_cast<number_node*>(n); }
  static const number_node* as(const node* n) { return static_cast<const number_node*>(n); }

  // Inserts a new node; false (and the node dropped) when the key is present.
  bool add(int key, const char* value = "") {
    // The tree refuses a duplicate without taking it, so the node has to go back to the pool here,
    // or destroy would find the pool not empty.
    number_node* n = make(key, value);
    if (insert(n)) return true;
    freenode(n);
    return false;
  }
  bool remove(int key) {
    // A probe lives on the stack and serves only as a key for compare. It is not linked or
    // counted, so it must not be passed to insert or freenode.
    number_node probe(this, key, "");
    return erase(&probe);
  }
  number_node* lookup(int key) {
    number_node probe(this, key, "");
    return as(find(&probe));
  }

  int32_t compare(const node* a, const node* b) const override {
    return as(a)->key < as(b)->key ? -1 : as(a)->key > as(b)->key ? 1 : 0;
  }
  ustring nodetext(const node* n) const override { return format_string("%d", as(n)->key); }
  ustring nodeimage(const node* n) const override { return format_string("%d=%s", as(n)->key, as(n)->value.c_str()); }
  // Copies key and value together: erase uses this to move the successor into the erased node's
  // place, and a copy without the key would break the order.
  void copyvalue(node* destination, const node* source) override {
    as(destination)->key = as(source)->key;
    as(destination)->value = as(source)->value;
  }
  void freenode(node* n) override { drop_node<number_node>(n); }
};

// Checks order, parent links and the red-black rules below n; answers the black height.
int check_subtree(const redblacktree& t, redblacktree::node* n, const int* low, const int* high) {
  // nil counts as one black node, so a single black node has height 2.
  if (n == t.nil()) return 1;
  int key = number_tree::as(n)->key;
  // The bounds are exclusive and come from the ancestors, so a key on the wrong side of a distant
  // ancestor is found too, not just one out of order with its parent.
  if (low) {
    EXPECT_GT(key, *low);
  }
  if (high) {
    EXPECT_LT(key, *high);
  }
  for (redblacktree::node* child : {n->getleft(), n->getright()}) {
    // nil is shared by all leaves and its parent link changes during erasures, so only real
    // children are checked for it.
    if (child != t.nil()) {
      EXPECT_EQ(child->getparent(), n) << key;
    }
    if (n->isred()) {
      EXPECT_TRUE(child->isblack()) << "red " << key << " has a red child";
    }
  }
  // The node's key becomes the upper bound on its left and the lower bound on its right; the outer
  // bounds pass down unchanged.
  int left = check_subtree(t, n->getleft(), low, &key);
  int right = check_subtree(t, n->getright(), &key, high);
  EXPECT_EQ(left, right) << "black heights differ below " << key;
  return left + (n->isblack() ? 1 : 0);
}

// Also works for an empty tree, where root and nil are the same node and its parent is nil.
void check_tree(const number_tree& t, const std::set<int>& expected) {
  ASSERT_TRUE(t.nil()->isblack());
  ASSERT_TRUE(t.root()->isblack());
  EXPECT_EQ(t.root()->getparent(), t.nil());
  check_subtree(t, t.root(), nullptr, nullptr);
  EXPECT_EQ(t.nodecount(), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(t.pool.count(), t.nodecount() + 1);  // and nil
  std::vector<int> forward, backward;
  // Walking both ways tests next and prev separately, and the std::set gives the sorted keys to
  // compare with.
  for (auto* n = t.first(); n; n = t.next(n)) forward.push_back(number_tree::as(n)->key);
  for (auto* n = t.last(); n; n = t.prev(n)) backward.insert(backward.begin(), number_tree::as(n)->key);
  std::vector<int> keys(expected.begin(), expected.end());
  EXPECT_EQ(forward, keys);
  EXPECT_EQ(backward, keys);
}

TEST(redblacktree, first_insertion_makes_a_black_root) {
  number_tree t;
  // Taken after the tree is made; its nil is not part of the total, so one insertion must raise it
  // by exactly 1.
  int32_t total = redblacktree::totalnodes();
  EXPECT_EQ(t.first(), nullptr);
  EXPECT_TRUE(t.add(5, "five"));
  EXPECT_EQ(number_tree::as(t.root())->key, 5);
  EXPECT_TRUE(t.root()->isblack());
  EXPECT_EQ(t.nodecount(), 1);
  EXPECT_EQ(redblacktree::totalnodes(), total + 1);
  EXPECT_STREQ(t.pool.name(), "redblacktree-mp");

  // An equal node is refused and counts nothing; the caller keeps it.
  auto* dup = t.make(5, "other");
  EXPECT_FALSE(t.insert(dup));
  EXPECT_EQ(t.nodecount(), 1);
  EXPECT_EQ(redblacktree::totalnodes(), total + 1);
  t.freenode(dup);
}

TEST(redblacktree, replace_updates_an_equal_node_or_inserts) {
  number_tree t;
  t.add(1, "one");
  auto* present = t.lookup(1);
  EXPECT_TRUE(t.replace(t.make(1, "uno")));
  // The same address is expected: replace changes the payload of the node in place and releases
  // the new one.
  EXPECT_EQ(t.lookup(1), present);
  EXPECT_STREQ(present->value.c_str(), "uno");
  EXPECT_EQ(t.nodecount(), 1);
  EXPECT_FALSE(t.replace(t.make(2, "two")));
  EXPECT_EQ(t.nodecount(), 2);
  EXPECT_STREQ(t.lookup(2)->value.c_str(), "two");
}

TEST(redblacktree, erasing_a_node_with_two_children_keeps_the_successors_payload) {
  number_tree t;
  // Gives 20 the children 10 and 30, with 25 to the left of 30. Erasing 20 therefore takes the
  // route with two children: 25's payload moves into 20's node and 25's node is released.
  for (int k : {20, 10, 30, 25, 35, 5}) t.add(k, std::to_string(k * 10).c_str());
  auto* twenty = t.lookup(20);
  ASSERT_NE(twenty->getleft(), t.nil());
  ASSERT_NE(twenty->getright(), t.nil());
  EXPECT_TRUE(t.remove(20));
  EXPECT_FALSE(t.remove(20));
  EXPECT_EQ(t.lookup(20), nullptr);
  // The node that stayed now holds 25's payload.
  EXPECT_EQ(t.lookup(25), twenty);
  EXPECT_STREQ(twenty->value.c_str(), "250");
  check_tree(t, {5, 10, 25, 30, 35});
}

TEST(redblacktree, clear_empties_and_keeps_the_tree_usable) {
  number_tree t;
  int32_t total = redblacktree::totalnodes();
  for (int k = 0; k < 50; ++k) t.add(k);
  EXPECT_NE(t.clear(), nullptr);
  EXPECT_EQ(t.first(), nullptr);
  EXPECT_EQ(t.nodecount(), 0);
  EXPECT_EQ(redblacktree::totalnodes(), total);
  // The one element left is the new nil.
  EXPECT_EQ(t.pool.count(), 1);
  EXPECT_EQ(t.root(), t.nil());
  EXPECT_TRUE(t.add(7));
  check_tree(t, {7});
}

TEST(redblacktree, invariants_hold_through_random_insertions_and_erasures) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // With 400 keys and 3000 steps, keys repeat, so refused insertions and erasures of absent keys
    // occur as well. About one step in three erases.
    std::uniform_int_distribution<int> key(0, 399);
    number_tree t;
    std::set<int> expected;
    for (int step = 0; step < 3000; ++step) {
      int k = key(rng);
      if (rng() % 3 == 0) {
        // The set performs the same operation, so each result of the tree is checked against a
        // known one.
        EXPECT_EQ(t.remove(k), expected.erase(k) == 1);
      } else {
        EXPECT_EQ(t.add(k), expected.insert(k).second);
      }
      if (step % 100 == 0) check_tree(t, expected);
      // Stops at the first failure, since later steps on a broken tree would only repeat it.
      if (::testing::Test::HasFailure()) return;
    }
    check_tree(t, expected);
    // Empties the tree key by key, which takes the erasure repair down to the last node and an
    // empty root.
    for (int k : std::vector<int>(expected.begin(), expected.end())) EXPECT_TRUE(t.remove(k));
    check_tree(t, {});
  }
}

// Records the visits as "order:key@depth".
class recorder : public redblacktree::visitor {
 public:
  int skip_key = -1;
  std::vector<std::string> seen;
  void begin(int32_t flags) override { seen.push_back("begin " + std::to_string(flags)); }
  bool visit(redblacktree::node* n, int32_t order, int32_t depth) override {
    int key = number_tree::as(n)->key;
    seen.push_back(std::to_string(order) + ":" + std::to_string(key) + "@" + std::to_string(depth));
    // Answering true asks the walk to skip the rest of this node's subtree; the default of -1
    // matches none of the keys used here.
    return key == skip_key;
  }
  // The count includes the line pushed by begin, so walk's result shows that it hands back what
  // end returns.
  int32_t end(int32_t flags) override { return static_cast<int32_t>(seen.size()); }
};

TEST(redblacktree, walks_in_the_orders_the_flags_select) {
  number_tree t;
  for (int k : {2, 1, 3}) t.add(k);  // 2 at the root
  recorder all;
  // Three nodes seen in three orders make 9 visits, and the begin line makes 10.
  EXPECT_EQ(t.walk(all, redblacktree::WALK_PRE | redblacktree::WALK_IN | redblacktree::WALK_POST), 10);
  EXPECT_EQ(all.seen, (std::vector<std::string>{"begin 7", "1:2@0", "1:1@1", "2:1@1", "4:1@1", "2:2@0", "1:3@1",
                                                "2:3@1", "4:3@1", "4:2@0"}));
  recorder skipping;
  skipping.skip_key = 2;  // the root answers true: nothing below it is visited
  t.walk(skipping, redblacktree::WALK_PRE);
  EXPECT_EQ(skipping.seen, (std::vector<std::string>{"begin 1", "1:2@0"}));
  recorder in_order;
  in_order.skip_key = 1;  // skips the rest of 1's subtree only
  t.walk(in_order, redblacktree::WALK_IN);
  EXPECT_EQ(in_order.seen, (std::vector<std::string>{"begin 2", "2:1@1", "2:2@0", "2:3@1"}));
}

TEST(redblacktree, print_and_describe_texts) {
  number_tree t;
  for (int k : {2, 1, 3}) t.add(k, "x");
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  t.print(f, t.root(), 1);
  // nil and null print nothing, so the expected text holds only the three nodes, with the children
  // two spaces further in than the root.
  t.print(f, t.nil(), 0);
  t.print(f, nullptr, 0);
  // The buffer and its size are valid once the stream is closed; the caller then frees the buffer.
  fclose(f);
  EXPECT_STREQ(text, " 2\n   1\n   3\n");
  free(text);
  // The first node is the black root and the two after it stay red, as a black parent needs no
  // repair.
  EXPECT_STREQ(t.describe(t.root()).c_str(), "left=1 right=3 parent=nil color=black");
  EXPECT_STREQ(t.describe(t.lookup(1)).c_str(), "left=nil right=nil parent=2 color=red");
  EXPECT_STREQ(t.describe_node(t.lookup(3)).c_str(), "3=x");
  EXPECT_STREQ(t.describe_node(nullptr).c_str(), "nil");
  EXPECT_STREQ(redblacktree::nodecolor(t.root()), "yellow");
  EXPECT_STREQ(redblacktree::nodecolor(nullptr), "red");
  line_capture lines;
  // Without a stream the line goes to the debug log, where line_capture picks it up.
  t.print(nullptr, t.lookup(1), 4);
  EXPECT_TRUE(lines.contains("    1"));
}

TEST(redblacktree, throttle_pause) {
  // The pause is the excess over the limit divided by a thousandth of the limit. In the last row
  // that is 1999000000 / 1000 = 1999000 ms; at or below the limit it is 0.
  const struct {
    int32_t total, limit, pause;
  } rows[] = {
      {15030000, 15000000, 2},
      {15000000, 15000000, 0},
      {10, 15000000, 0},
      {1500, 999, 501},  // a limit below 1000 divides by 1, never by 0
      {5, 0, 5},
      {2000000000, 1000000, 1999000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.total);
    EXPECT_EQ(redblacktree::throttle_pause_ms(r.total, r.limit), r.pause);
  }
}

TEST(redblacktree, throttled_insertion_pauses_and_traces_its_longest_pause) {
  number_tree t;
  for (int k = 0; k < 5; ++k) t.add(k);
  int32_t total = redblacktree::totalnodes();
  EXPECT_EQ(redblacktree::throttle(0), redblacktree::default_limit);  // 0 keeps the limit
  // At least the five nodes above are counted, so total - 2 is above 0 and is accepted as a limit.
  EXPECT_EQ(redblacktree::throttle(total - 2), total - 2);
  line_capture lines;
  // The pause is worked out before the new node is counted, so the trace shows total, not total +
  // 1. The line appears only if no earlier insertion in the process paused for 2 ms or longer.
  t.add(100);  // 2 over the limit: 2 ms
  redblacktree::nothrottle();
  // Restoring the limit switches the throttle on again, hence the second nothrottle.
  redblacktree::throttle(redblacktree::default_limit);
  redblacktree::nothrottle();
  EXPECT_TRUE(lines.contains(format_string("redblacktree totalnodes=%d sleepms=2", total).c_str()));
  t.add(101);
}

TEST(redblacktree, broken_preconditions_are_assertions) {
  // Makes failed checks reported under this name throw, so they can be tested within the process.
  // The entry is removed at the end so that later tests get the usual behaviour.
  debug::addsrcfileexception("redblacktree", MSG_ERR_INVALID_PARAMETERS);
  number_tree t;
  EXPECT_THROW(t.find(nullptr), server_exception);
  EXPECT_THROW(t.insert(nullptr), server_exception);
  EXPECT_THROW(t.next(nullptr), server_exception);
  debug::removesrcfileexception("redblacktree");
}

TEST(redblacktree, a_tree_ended_without_destroy_is_reported) {
  // The block runs in a child process, which is expected to end when b goes out of scope. The base
  // destructor checks the destroyed flag first, so that is the text reported, although the tree
  // holds no nodes.
  EXPECT_DEATH(
      {
        // A subclass whose destructor does not call destroy.
        struct bare : redblacktree {
          int32_t compare(const node*, const node*) const override { return 0; }
          ustring nodetext(const node*) const override { return ustring(); }
          ustring nodeimage(const node*) const override { return ustring(); }
          void copyvalue(node*, const node*) override {}
          void freenode(node* n) override { pool.free(n); }
        } b;
      },
      "assert error \\(destroyed\\), redblacktree line");
}

}  // namespace
