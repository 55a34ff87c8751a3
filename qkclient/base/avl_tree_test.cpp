/*
 * Checks the tree's shape as well as its answers. The walk in check recomputes heights and key
 * ranges from the links, and verify starts it at the root and returns the node count for
 * comparison with the expected size. Small fixed cases come first, then a long random run against
 * std::set.
 */
#include "base/avl_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

namespace {

using tree = pellox::avl_tree<pellox::Node>;

// Height of a subtree; fails the test when a balance factor is wrong or keys are out of order.
int check(const pellox::AvlNode* n, uint64_t low, uint64_t high, int& count) {
  if (!n) return 0;
  ++count;
  EXPECT_GE(n->data->key, low);
  EXPECT_LE(n->data->key, high);
  // Key 0 would wrap the upper bound to UINT64_MAX, so it is held at 0.
  int left = check(n->subtree[0], low, n->data->key ? n->data->key - 1 : 0, count);
  int right = check(n->subtree[1], n->data->key + 1, high, count);
  EXPECT_EQ(n->balance, right - left) << "key " << n->data->key;
  EXPECT_LE(std::abs(right - left), 1);
  return 1 + (left > right ? left : right);
}

int verify(const tree& t) {
  int count = 0;
  check(t.root(), 0, UINT64_MAX, count);
  return count;
}

// Inserting 1, 2, 3 brings node 1 to balance 2 with a right-leaning child, so one rotation lifts
// 2. Inserting 3, 1, 2 bends inward at 1, so 2 rises over both in a double rotation.
TEST(avl_tree, single_and_double_rotations) {
  tree a;
  for (uint32_t k : {1u, 2u, 3u}) EXPECT_EQ(a.insert(new pellox::Node(k)), nullptr);
  ASSERT_NE(a.root(), nullptr);
  EXPECT_EQ(a.root()->data->key, 2u);
  EXPECT_EQ(a.root()->subtree[0]->balance, 0);
  EXPECT_EQ(a.root()->subtree[1]->balance, 0);

  tree b;
  for (uint32_t k : {3u, 1u, 2u}) b.insert_key(k);
  EXPECT_EQ(b.root()->data->key, 2u);
  EXPECT_EQ(verify(b), 3);
}

TEST(avl_tree, duplicates_find_and_remove) {
  tree t;
  EXPECT_EQ(t.find(5), nullptr);
  EXPECT_EQ(t.remove(5), nullptr);
  pellox::Node* five = t.insert_key(5);
  EXPECT_EQ(t.insert_key(5), five);
  auto* dup = new pellox::Node(5);
  EXPECT_EQ(t.insert(dup), five);  // not taken: still the caller's
  delete dup;
  EXPECT_EQ(t.insert(nullptr), nullptr);
  EXPECT_EQ(verify(t), 1);
  EXPECT_TRUE(t.contains(5));
  EXPECT_EQ(t.remove(6), nullptr);
  EXPECT_EQ(verify(t), 1);
  pellox::Node* out = t.remove(5);
  EXPECT_EQ(out, five);
  delete out;
  EXPECT_EQ(t.root(), nullptr);
}

TEST(avl_tree, remove_node_with_two_subtrees_keeps_the_rest) {
  tree t;
  for (uint32_t k = 1; k <= 7; ++k) t.insert_key(k);  // a full tree rooted at 4
  ASSERT_EQ(t.root()->data->key, 4u);
  // The root's link record stays and takes over payload 5, the smallest key of its right subtree.
  delete t.remove(4);
  EXPECT_EQ(verify(t), 6);
  for (uint32_t k = 1; k <= 7; ++k) {
    EXPECT_EQ(t.contains(k), k != 4) << k;
  }
}

// Random inserts and removes against a standard set, checking order and balance throughout.
TEST(avl_tree, random_operations_stay_balanced) {
  // The fixed seed repeats the same sequence on each run.
  std::mt19937 rng(7);
  tree t;
  std::set<uint32_t> model;
  for (int i = 0; i < 4000; ++i) {
    uint32_t k = rng() % 500;
    // Two draws in three insert; with only 500 keys, duplicates and removals of absent keys both
    // come up.
    if (rng() % 3) {
      bool fresh = model.insert(k).second;
      // Looked up beforehand, since insert_key returns a payload whether or not the key was new.
      pellox::Node* before = t.find(k);
      pellox::Node* held = t.insert_key(k);
      EXPECT_EQ(fresh, before == nullptr);
      EXPECT_EQ(held->key, k);
    } else {
      bool present = model.erase(k) > 0;
      pellox::Node* out = t.remove(k);
      EXPECT_EQ(present, out != nullptr);
      delete out;
    }
    if (i % 97 == 0) {
      EXPECT_EQ(verify(t), static_cast<int>(model.size()));
    }
  }
  EXPECT_EQ(verify(t), static_cast<int>(model.size()));
  for (uint32_t k = 0; k < 500; ++k) {
    EXPECT_EQ(t.contains(k), model.count(k) == 1);
  }
}

}  // namespace
