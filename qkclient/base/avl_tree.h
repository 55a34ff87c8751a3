// pellox::avl_tree: a height-balanced search tree of payload nodes keyed by an unsigned number,
// used as an ordered set of numbers (the user log's announced message numbers). The tree owns the
// payloads it holds and destroys those left at its end.
// Thread safety: none; the owner serialises every call.
#pragma once

#include <cstdint>

namespace pellox {

// A payload: anything keyed by a number. Subclasses carry data of their own.
class Node {
 public:
  Node() = default;
  explicit Node(uint64_t k) : key(k) {}
  virtual ~Node() = default;

  uint64_t key = 0;
};

// The tree's own link record, one per payload. Destroying one destroys its subtrees, not its payload.
class AvlNode {
 public:
  explicit AvlNode(Node* payload) : data(payload) {}
  virtual ~AvlNode() {
    delete subtree[0];
    delete subtree[1];
  }
  AvlNode(const AvlNode&) = delete;
  AvlNode& operator=(const AvlNode&) = delete;

  Node* data;
  AvlNode* subtree[2] = {nullptr, nullptr};  // left, right
  int16_t balance = 0;                       // right height minus left height
};

template <class T = Node>
class avl_tree {
 public:
  avl_tree() = default;
  avl_tree(const avl_tree&) = delete;
  avl_tree& operator=(const avl_tree&) = delete;
  virtual ~avl_tree() {
    while (root_) {
      int change = 0;
      delete remove_at(root_->data->key, root_, change, 0);
    }
  }

  // Null when x went in; the payload already held under x's key otherwise (x is then not held).
  virtual T* insert(T* x) {
    if (!x) return nullptr;
    int change = 0;
    return insert_at(x, root_, change);
  }
  // The payload held under k afterwards: a new Node with that key, or the one already there.
  virtual T* insert_key(uint32_t k) {
    T* fresh = new T();
    fresh->key = k;
    T* present = insert(fresh);
    if (!present) return fresh;
    delete fresh;
    return present;
  }
  virtual T* find(uint32_t k) const {
    for (AvlNode* n = root_; n;) {
      int c = compare(k, n, 0);
      if (c == 0) return static_cast<T*>(n->data);
      n = n->subtree[c < 0 ? 0 : 1];
    }
    return nullptr;
  }
  bool contains(uint32_t k) const { return find(k) != nullptr; }
  // The payload removed (now the caller's), or null when k is absent.
  T* remove(uint32_t k) {
    int change = 0;
    return root_ ? remove_at(k, root_, change, 0) : nullptr;
  }

  // For tests of the shape: the root link.
  const AvlNode* root() const { return root_; }

  // Mode 0 compares k with the node's key; -1 looks for the minimum, +1 for the maximum.
  static int compare(uint64_t k, const AvlNode* n, int mode) {
    if (mode < 0) return n->subtree[0] ? -1 : 0;
    if (mode > 0) return n->subtree[1] ? 1 : 0;
    return k > n->data->key ? 1 : (k < n->data->key ? -1 : 0);
  }

 private:
  enum { LEFT = 0, RIGHT = 1 };

  static T* insert_at(T* x, AvlNode*& link, int& change) {
    if (!link) {
      link = new AvlNode(x);
      change = 1;
      return nullptr;
    }
    int c = compare(x->key, link, 0);
    if (c == 0) {
      change = 0;
      return static_cast<T*>(link->data);
    }
    int dir = c < 0 ? -1 : 1;
    int grown = 0;
    T* present = insert_at(x, link->subtree[dir < 0 ? LEFT : RIGHT], grown);
    if (present) {
      change = 0;
      return present;
    }
    int step = dir * grown;
    link->balance = static_cast<int16_t>(link->balance + step);
    change = (step != 0 && link->balance != 0) ? 1 - rebalance(link) : 0;
    return nullptr;
  }

  static T* remove_at(uint64_t k, AvlNode*& link, int& change, int mode) {
    int c = compare(k, link, mode);
    int decrease = 0;
    T* found;
    if (c != 0) {
      AvlNode*& sub = link->subtree[c < 0 ? LEFT : RIGHT];
      if (!sub) {
        change = 0;
        return nullptr;
      }
      int shrunk = 0;
      found = remove_at(k, sub, shrunk, mode);
      if (!found) {
        change = 0;
        return nullptr;
      }
      decrease = (c < 0 ? -1 : 1) * shrunk;
    } else {
      found = static_cast<T*>(link->data);
      AvlNode* left = link->subtree[LEFT];
      AvlNode* right = link->subtree[RIGHT];
      if (!left || !right) {
        AvlNode* gone = link;
        link = left ? left : right;
        gone->subtree[LEFT] = gone->subtree[RIGHT] = nullptr;
        delete gone;
        change = 1;
        return found;
      }
      int shrunk = 0;
      link->data = remove_at(k, link->subtree[RIGHT], shrunk, -1);
      decrease = shrunk;
    }
    link->balance = static_cast<int16_t>(link->balance - decrease);
    if (decrease != 0)
      change = link->balance != 0 ? rebalance(link) : 1;
    else
      change = 0;
    return found;
  }

  // 1 when the subtree's height went down.
  static int rebalance(AvlNode*& link) {
    if (link->balance < -1) {
      return link->subtree[LEFT]->balance == 1 ? rotate_twice(link, RIGHT) : rotate_once(link, RIGHT);
    }
    if (link->balance > 1) {
      return link->subtree[RIGHT]->balance == -1 ? rotate_twice(link, LEFT) : rotate_once(link, LEFT);
    }
    return 0;
  }

  // The child on the side opposite to dir rises.
  static int rotate_once(AvlNode*& link, int dir) {
    int other = 1 - dir;
    AvlNode* old_root = link;
    int result = old_root->subtree[other]->balance != 0 ? 1 : 0;
    link = old_root->subtree[other];
    old_root->subtree[other] = link->subtree[dir];
    link->subtree[dir] = old_root;
    link->balance = static_cast<int16_t>(link->balance + (dir == RIGHT ? 1 : -1));
    old_root->balance = static_cast<int16_t>(-link->balance);
    return result;
  }

  // The inner grandchild on the side opposite to dir rises over both.
  static int rotate_twice(AvlNode*& link, int dir) {
    int other = 1 - dir;
    AvlNode* old_root = link;
    AvlNode* old_child = old_root->subtree[other];
    link = old_child->subtree[dir];
    old_root->subtree[other] = link->subtree[dir];
    link->subtree[dir] = old_root;
    old_child->subtree[dir] = link->subtree[other];
    link->subtree[other] = old_child;
    int b = link->balance;
    link->subtree[LEFT]->balance = static_cast<int16_t>(-(b > 0 ? b : 0));
    link->subtree[RIGHT]->balance = static_cast<int16_t>(-(b < 0 ? b : 0));
    link->balance = 0;
    return 1;
  }

  AvlNode* root_ = nullptr;
};

}  // namespace pellox
