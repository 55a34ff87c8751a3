// redblacktree: an abstract balanced ordered tree whose nodes are elements of the tree's own pool.
// The tree knows only links and colours; a subclass gives the order of its nodes, their texts, and
// how a payload is copied and released. All trees of the process count their nodes in one total,
// and insertion can be slowed down (the throttle) when that total passes a limit, as a brake on
// memory use.
//
// A subclass defines its node as a class derived from redblacktree::node (at most element_size
// bytes in all), makes nodes with make_node, releases them in freenode with drop_node, and calls
// destroy in its own destructor.
//
// Thread safety: a tree has no lock; its user serialises every call on one tree. The process-wide
// total and the throttle settings are atomics; the throttle's pause runs in the inserting thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

#include "base/mempool.h"
#include "text/ustring.h"

class redblacktree : public mempoolowner {
 public:
  enum : int32_t { RED = 0, BLACK = 1 };
  // Orders of a walk, also the flags that select them.
  enum : int32_t { WALK_PRE = 1, WALK_IN = 2, WALK_POST = 4 };
  // Every node takes one pool element of this size.
  static constexpr int32_t element_size = 80;
  static constexpr int32_t default_limit = 15000000;

  // One pool element: the owner word, the links and the colour; a subclass's payload follows.
  class node {
   public:
    // A node of t: red with nil links once t has its nil; otherwise the sentinel itself, black and
    // linked to itself.
    explicit node(redblacktree* t);
    node(const node&) = delete;
    node& operator=(const node&) = delete;

    redblacktree* tree() const { return static_cast<redblacktree*>(owner_); }
    node* getleft() const { return left_; }
    node* getright() const { return right_; }
    node* getparent() const { return parent_; }
    void setleft(node* n) { left_ = n; }
    void setright(node* n) { right_ = n; }
    void setparent(node* n) { parent_ = n; }
    bool isblack() const { return color_ == BLACK; }
    bool isred() const { return color_ == RED; }
    void setblack() { color_ = BLACK; }
    void setred() { color_ = RED; }
    int32_t color() const { return color_; }

    // Through the tree's compare.
    bool operator<(const node& other) const { return tree()->compare(this, &other) < 0; }
    bool operator==(const node& other) const { return tree()->compare(this, &other) == 0; }
    bool operator!=(const node& other) const { return !(*this == other); }

   private:
    mempoolowner* owner_;  // the first word of every element
    node* left_;
    node* right_;
    node* parent_;
    int32_t color_;
  };

  // The visitor of walk: told when the walk begins and ends, and shown each node with the order
  // code and the depth (0 at the root); answering true skips the rest of that node's subtree.
  class visitor {
   public:
    virtual ~visitor() = default;
    virtual void begin(int32_t flags) = 0;
    virtual bool visit(node* n, int32_t order, int32_t depth) = 0;
    virtual int32_t end(int32_t flags) = 0;
  };

  redblacktree();
  // Requires that destroy has run and left no node.
  virtual ~redblacktree();
  redblacktree(const redblacktree&) = delete;
  redblacktree& operator=(const redblacktree&) = delete;

  // Below 0 when a sorts before b, 0 when equal, above 0 after.
  virtual int32_t compare(const node* a, const node* b) const = 0;
  virtual ustring nodetext(const node* n) const = 0;
  // A second text of a node, for single-node output.
  virtual ustring nodeimage(const node* n) const = 0;
  virtual void copyvalue(node* destination, const node* source) = 0;
  // Releases the payload and returns the node to the pool.
  virtual void freenode(node* n) = 0;

  // The node equal to the key, or null.
  node* find(const node* key);
  // True when x went in; false when an equal node is present (the caller still owns x).
  bool insert(node* x);
  // True when an equal node took x's payload (x is released); false when x was inserted.
  bool replace(node* x);
  // True when a node equal to the key was removed.
  bool erase(const node* key);
  // Releases every node and keeps the tree usable; answers the new nil.
  node* clear();
  // Releases every node and the nil; the tree is unusable afterwards. Runs once.
  void destroy();

  node* first() const;
  node* last() const;
  node* next(node* x) const;
  node* prev(node* x) const;

  // Walks the tree in the orders the flags select; answers what the visitor's end gives.
  int32_t walk(visitor& v, int32_t flags);
  // One line per node in pre-order, "%s%s\n" of indentation and nodetext, children 2 further in;
  // without a stream, to the developer trace.
  void print(FILE* stream, node* n, int32_t indent) const;
  // "left=%s right=%s parent=%s color=%s" with "nil", "NULL" or the linked node's text.
  ustring describe(const node* n) const;
  // "nil" for null, the node's image otherwise.
  ustring describe_node(const node* n) const;

  node* root() const { return root_; }
  node* nil() const { return nil_; }
  int32_t nodecount() const { return nodecount_; }

  // Switches the throttle on and, for a limit above 0, sets it; answers the limit in force.
  static int32_t throttle(int32_t limit);
  static void nothrottle();
  // The nodes of every tree of the process.
  static int32_t totalnodes();
  // The pause of one insertion in milliseconds: (total - limit) / (limit / 1000), 0 at or below
  // the limit; a limit below 1000 counts as 1000.
  static int32_t throttle_pause_ms(int32_t total, int32_t limit);
  // The colour of a node in a graph: "yellow" for a node, "red" for null.
  static const char* nodecolor(const node* n);

 protected:
  // A node of type N made in the pool; null when the memory manager has no block.
  template <class N, class... A>
  N* make_node(A&&... args) {
    static_assert(sizeof(N) <= element_size, "a node must fit one pool element");
    void* m = pool.alloc(static_cast<int32_t>(sizeof(N)));
    return m ? new (m) N(this, std::forward<A>(args)...) : nullptr;
  }
  // Destroys a node made by make_node<N> and returns it to the pool.
  template <class N>
  void drop_node(node* n) {
    static_cast<N*>(n)->~N();
    pool.free(n);
  }

 private:
  node* make_nil();
  void release_all(node* n);
  void count_nodes(int32_t delta);
  // Moves x down towards the side (0 left, 1 right); its child on the other side rises.
  void rotate(node* x, int side);
  void insert_fixup(node* x);
  void erase_fixup(node* x);
  node* minimum(node* x) const;
  node* maximum(node* x) const;
  bool walk_at(visitor& v, node* n, int32_t flags, int32_t depth);
  ustring link_text(const node* n) const;

  node* root_ = nullptr;
  node* lastfound_ = nullptr;
  int32_t nodecount_ = 0;
  bool destroyed_ = false;
  node* nil_ = nullptr;
};
