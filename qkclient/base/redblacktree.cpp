// The red-black tree with a shared black sentinel (nil): insertion and deletion repair as in the
// classic algorithms, so every path from a node to nil passes the same number of black nodes.
#include "base/redblacktree.h"

#include <chrono>
#include <string>
#include <thread>

#include "base/debug.h"
#include "text/format.h"

namespace {

// Real nodes of all trees; each tree's nil is not counted. The atomics here are independent
// numbers that order no other data, so relaxed access is enough.
std::atomic<int32_t> g_totalnodes{0};
std::atomic<int32_t> g_limit{redblacktree::default_limit};
std::atomic<bool> g_throttle{false};
std::atomic<int32_t> g_longest_pause{0};

// Sleeps for the throttle's pause when the throttle is on and every tree together is over the limit.
void throttle_insertion() {
  if (!g_throttle.load(std::memory_order_relaxed)) return;
  int32_t total = g_totalnodes.load(std::memory_order_relaxed);
  int32_t pause = redblacktree::throttle_pause_ms(total, g_limit.load(std::memory_order_relaxed));
  if (pause <= 0) return;
  int32_t longest = g_longest_pause.load(std::memory_order_relaxed);
  // A successful exchange leaves longest at the old maximum, so the test below is true and the new
  // record is traced. When another thread has stored an equal or longer pause, the failed exchange
  // loads it into longest and nothing is traced.
  while (pause > longest && !g_longest_pause.compare_exchange_weak(longest, pause)) {
  }
  if (pause > longest) debug::printf("redblacktree totalnodes=%d sleepms=%d", total, pause);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

}  // namespace

// The tree's checks, with the texts its reports have always carried.
#define RBT_CHECK(ok, text) debug::assertfailed(static_cast<bool>(ok), text, "redblacktree", __LINE__)

// The state of t->nil_ decides what is built: while it is null the node becomes the sentinel,
// linked to itself, so walking down from nil stays on nil instead of meeting a null pointer.
redblacktree::node::node(redblacktree* t) : owner_(t) {
  if (t->nil_) {
    left_ = right_ = parent_ = t->nil_;
    color_ = RED;
  } else {
    left_ = right_ = parent_ = this;
    color_ = BLACK;
  }
}

redblacktree::redblacktree() : mempoolowner("redblacktree-mp", element_size, element_size) { root_ = make_nil(); }

// Only checks. The nodes must be gone by now, because releasing them needs the subclass's
// freenode, which can no longer be called once the subclass part is destroyed.
redblacktree::~redblacktree() {
  RBT_CHECK(destroyed_, "destroyed");
  RBT_CHECK(nodecount_ == 0, "nodecount == 0");
}

redblacktree::node* redblacktree::make_nil() {
  void* m = pool.alloc(static_cast<int32_t>(sizeof(node)));
  if (!m) throw std::bad_alloc();
  nil_ = nullptr;  // so the new node becomes the sentinel
  nil_ = new (m) node(this);
  return nil_;
}

// Keeps the tree's own count and the process total in step; changing one without the other would
// skew the throttle.
void redblacktree::count_nodes(int32_t delta) {
  g_totalnodes.fetch_add(delta, std::memory_order_relaxed);
  nodecount_ += delta;
}

// ---- Search and order ----

redblacktree::node* redblacktree::find(const node* key) {
  RBT_CHECK(key != nullptr, "key != 0");
  if (!key) return nullptr;
  // Repeating the last successful search costs one compare. insert, erase, clear and destroy reset
  // the pointer, so it does not outlive its node.
  if (lastfound_ && compare(key, lastfound_) == 0) return lastfound_;
  for (node* n = root_; n != nil_;) {
    int32_t c = compare(key, n);
    if (c == 0) {
      lastfound_ = n;
      return n;
    }
    n = c < 0 ? n->getleft() : n->getright();
  }
  return nullptr;
}

// x must be a real node: started at nil, the loop would answer nil, which is why first and last
// test for an empty tree.
redblacktree::node* redblacktree::minimum(node* x) const {
  while (x->getleft() != nil_) x = x->getleft();
  return x;
}

redblacktree::node* redblacktree::maximum(node* x) const {
  while (x->getright() != nil_) x = x->getright();
  return x;
}

redblacktree::node* redblacktree::first() const { return root_ == nil_ ? nullptr : minimum(root_); }
redblacktree::node* redblacktree::last() const { return root_ == nil_ ? nullptr : maximum(root_); }

// The successor is the leftmost node of the right subtree or, without one, the first ancestor
// reached from its left side. With 20 above 10 and 30, the successor of 10 is 20; from 30 the
// climb passes 20 and ends at nil, giving null.
redblacktree::node* redblacktree::next(node* x) const {
  RBT_CHECK(x != nullptr, "x != 0");
  RBT_CHECK(x != nil_, "x != t->nil");
  if (!x || x == nil_) return nullptr;
  if (x->getright() != nil_) return minimum(x->getright());
  node* y = x->getparent();
  while (y != nil_ && x == y->getright()) {
    x = y;
    y = y->getparent();
  }
  return y == nil_ ? nullptr : y;
}

redblacktree::node* redblacktree::prev(node* x) const {
  RBT_CHECK(x != nullptr, "x != 0");
  RBT_CHECK(x != nil_, "x != t->nil");
  if (!x || x == nil_) return nullptr;
  if (x->getleft() != nil_) return maximum(x->getleft());
  node* y = x->getparent();
  while (y != nil_ && x == y->getleft()) {
    x = y;
    y = y->getparent();
  }
  return y == nil_ ? nullptr : y;
}

// ---- Rotations ----
//
// The repairs below are written once for a side (0 left, 1 right) and its mirror.

namespace {

redblacktree::node* side_child(const redblacktree::node* n, int side) { return side ? n->getright() : n->getleft(); }

void set_side_child(redblacktree::node* n, int side, redblacktree::node* c) {
  if (side)
    n->setright(c);
  else
    n->setleft(c);
}

}  // namespace

// Relinks three parent-child pairs and keeps the sorted order. With side 0, y is x's right child:
// y's left subtree, whose keys lie between x and y, becomes x's right one, and x becomes y's left
// child. Colours are left to the caller.
void redblacktree::rotate(node* x, int side) {
  int other = 1 - side;
  RBT_CHECK(x != nil_, side ? "y != nil" : "x != nil");
  RBT_CHECK(side_child(x, other) != nil_, side ? "y->getleft() != nil" : "x->getright() != nil");
  if (x == nil_ || side_child(x, other) == nil_) return;
  node* y = side_child(x, other);
  set_side_child(x, other, side_child(y, side));
  // nil's parent must not be written here: erase_fixup may be working on nil and finds its place
  // through that parent.
  if (side_child(y, side) != nil_) side_child(y, side)->setparent(x);
  y->setparent(x->getparent());
  if (x->getparent() == nil_)
    root_ = y;
  else
    set_side_child(x->getparent(), x == x->getparent()->getleft() ? 0 : 1, y);
  set_side_child(y, side, x);
  x->setparent(y);
}

// ---- Insertion ----

bool redblacktree::insert(node* x) {
  // x must be a node of this tree, made in its pool. The descent leaves in c the last comparison,
  // which picks the side of parent where x goes. An equal node ends the call before x is touched
  // or counted.
  RBT_CHECK(x != nullptr, "x != 0");
  if (!x) return false;  // nothing to compare, let alone to link
  node* parent = nil_;
  int32_t c = 0;
  for (node* n = root_; n != nil_;) {
    c = compare(x, n);
    if (c == 0) return false;
    parent = n;
    n = c < 0 ? n->getleft() : n->getright();
  }
  // Sleeps before any link changes; the total it reads does not include x yet.
  throttle_insertion();
  x->setparent(parent);
  x->setleft(nil_);
  x->setright(nil_);
  x->setred();
  count_nodes(1);
  if (parent == nil_) {
    root_ = x;
  } else if (c < 0) {
    RBT_CHECK(parent->getleft() == nil_, "getleft() == t->nil");
    parent->setleft(x);
  } else {
    RBT_CHECK(parent->getright() == nil_, "getright() == t->nil");
    parent->setright(x);
  }
  insert_fixup(x);
  lastfound_ = nullptr;
  return true;
}

// Repairs a red node under a red parent. The root is black, so a red parent is not the root and
// the grandparent g is a real node.
void redblacktree::insert_fixup(node* x) {
  while (x != root_ && x->getparent()->isred()) {
    node* p = x->getparent();
    node* g = p->getparent();
    int side = p == g->getleft() ? 0 : 1;  // the parent's side
    node* y = side_child(g, 1 - side);
    // With a red uncle, recolouring is enough: g passes its black to both children, and the same
    // conflict may now exist two levels up.
    if (y->isred()) {
      p->setblack();
      y->setblack();
      g->setred();
      x = g;
    } else {
      // An inner grandchild is first rotated to the outside, where the old parent takes the role
      // of x. One rotation at g then ends the repair, since p is black afterwards.
      if (x == side_child(p, 1 - side)) {
        x = p;
        rotate(x, side);
        p = x->getparent();
      }
      p->setblack();
      g->setred();
      rotate(g, 1 - side);
    }
  }
  // Recolouring may have reached the root and made it red; blackening it adds one black to every
  // path alike.
  root_->setblack();
}

// Takes x over in both outcomes. An equal node keeps its address and position and receives the
// payload, so pointers to it stay valid, while x is released and must not be used again.
bool redblacktree::replace(node* x) {
  RBT_CHECK(x != nullptr, "newvalue != 0");
  if (!x) return false;
  node* found = find(x);
  if (!found) {
    insert(x);
    return false;
  }
  copyvalue(found, x);
  freenode(x);
  lastfound_ = nullptr;
  return true;
}

// ---- Deletion ----

bool redblacktree::erase(const node* key) {
  node* z = find(key);
  if (!z) return false;
  // y is the node that leaves the tree: z itself if it has at most one child, otherwise its
  // successor. The successor has no left child, so y can be replaced by a single child or nil.
  node* y = z->getleft() == nil_ || z->getright() == nil_ ? z : minimum(z->getright());
  RBT_CHECK(y != nil_ && y != nullptr, "y != nil && y != 0");
  node* x = y->getleft() != nil_ ? y->getleft() : y->getright();
  RBT_CHECK(x != nullptr, "x != 0");
  x->setparent(y->getparent());  // also when x is nil: the repair starts from there
  if (y->getparent() == nil_)
    root_ = x;
  else if (y == y->getparent()->getleft())
    y->getparent()->setleft(x);
  else
    y->getparent()->setright(x);
  // Only the payload moves; z keeps its links and colour. A caller's pointer to z now shows the
  // successor's value, and one to y is dangling after the release.
  if (y != z) copyvalue(z, y);
  // Unlinking a red node changes no black count; unlinking a black one leaves the paths through x
  // one black short.
  if (y->isblack()) erase_fixup(x);
  freenode(y);
  count_nodes(-1);
  lastfound_ = nullptr;
  return true;
}

// Paths through x lack one black. Each round either mends this at p or moves the lack one level
// up; at the root it vanishes, because all paths are then equally short.
void redblacktree::erase_fixup(node* x) {
  while (x != root_ && x->isblack()) {
    node* p = x->getparent();
    int side = x == p->getleft() ? 0 : 1;  // x's side
    int other = 1 - side;
    node* w = side_child(p, other);
    // A red sibling is rotated above p, which gives x a black sibling and leads to one of the
    // cases below.
    if (w->isred()) {
      w->setblack();
      p->setred();
      rotate(p, side);
      w = side_child(p, other);
    }
    // The sibling gives up its black too, so both sides of p agree and p carries the lack. A red p
    // ends the loop and is blackened at the end.
    if (side_child(w, side)->isblack() && side_child(w, other)->isblack()) {
      w->setred();
      x = p;
    } else {
      // The last rotation needs a red child on the sibling's far side, so a red near child is
      // rotated there first.
      if (side_child(w, other)->isblack()) {
        side_child(w, side)->setblack();
        w->setred();
        rotate(w, other);
        w = side_child(p, other);
      }
      // The sibling takes p's colour and rises into its place; p, now black, supplies the black
      // missing on x's side. Setting x to the root ends the loop.
      if (p->isred())
        w->setred();
      else
        w->setblack();
      p->setblack();
      side_child(w, other)->setblack();
      rotate(p, side);
      x = root_;
    }
  }
  x->setblack();
}

// ---- Emptying ----

void redblacktree::release_all(node* n) {
  // Children go before their parent, whose links cannot be read once it is released. Links and
  // counts are not updated, so the callers reset them.
  if (n == nil_) return;
  release_all(n->getleft());
  release_all(n->getright());
  freenode(n);
}

redblacktree::node* redblacktree::clear() {
  release_all(root_);
  lastfound_ = nullptr;
  count_nodes(-nodecount_);
  // nil is the last element out, so the pool must be empty here. A node made but not inserted, or
  // refused as a duplicate and not released, would fail this check.
  pool.free(nil_);
  debug::assertfailed(pool.count() == 0, "+count == 0", "mempool", __LINE__);
  root_ = make_nil();
  return nil_;
}

// Must run while the subclass is still whole, since release_all calls its freenode.
void redblacktree::destroy() {
  RBT_CHECK(!destroyed_, "! destroyed");
  if (destroyed_) return;  // the nodes and nil are gone already
  destroyed_ = true;
  release_all(root_);
  lastfound_ = nullptr;
  count_nodes(-nodecount_);
  pool.free(nil_);
  nil_ = nullptr;
  root_ = nullptr;
  debug::assertfailed(pool.count() == 0, "+count == 0", "mempool", __LINE__);
}

// ---- Walks and texts ----

bool redblacktree::walk_at(visitor& v, node* n, int32_t flags, int32_t depth) {
  // A true answer stops only the current node's remaining steps: after WALK_PRE everything below
  // it, after WALK_IN the right subtree and the WALK_POST visit. The results of the recursive
  // calls are ignored, so siblings and ancestors are still visited.
  if (n == nil_) return false;
  if ((flags & WALK_PRE) && v.visit(n, WALK_PRE, depth)) return true;
  walk_at(v, n->getleft(), flags, depth + 1);
  if ((flags & WALK_IN) && v.visit(n, WALK_IN, depth)) return true;
  walk_at(v, n->getright(), flags, depth + 1);
  if (flags & WALK_POST) v.visit(n, WALK_POST, depth);
  return false;
}

int32_t redblacktree::walk(visitor& v, int32_t flags) {
  v.begin(flags);
  // After destroy the root is null: begin and end still run, with no visit between them.
  if (root_) walk_at(v, root_, flags, 0);
  return v.end(flags);
}

void redblacktree::print(FILE* stream, node* n, int32_t indent) const {
  if (!n || n == nil_) return;
  std::string margin(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
  ustring text = nodetext(n);
  if (stream)
    fprintf(stream, "%s%s\n", margin.c_str(), text.c_str());
  else
    debug::printf("%s%s", margin.c_str(), text.c_str());
  print(stream, n->getleft(), indent + 2);
  print(stream, n->getright(), indent + 2);
}

ustring redblacktree::link_text(const node* n) const {
  if (!n) return ustring("NULL");
  if (n == nil_) return ustring("nil");
  return nodetext(n);
}

ustring redblacktree::describe(const node* n) const {
  RBT_CHECK(n->getleft() != nullptr, "left != 0");
  RBT_CHECK(n->getright() != nullptr, "right != 0");
  RBT_CHECK(n->getparent() != nullptr, "parent != 0");
  return format_string("left=%s right=%s parent=%s color=%s", link_text(n->getleft()).c_str(),
                       link_text(n->getright()).c_str(), link_text(n->getparent()).c_str(),
                       n->isred() ? "red" : "black");
}

ustring redblacktree::describe_node(const node* n) const { return n ? nodeimage(n) : ustring("nil"); }

const char* redblacktree::nodecolor(const node* n) { return n ? "yellow" : "red"; }

// ---- The throttle ----

int32_t redblacktree::throttle(int32_t limit) {
  g_throttle.store(true, std::memory_order_relaxed);
  if (limit > 0) g_limit.store(limit, std::memory_order_relaxed);
  return g_limit.load(std::memory_order_relaxed);
}

void redblacktree::nothrottle() { g_throttle.store(false, std::memory_order_relaxed); }

int32_t redblacktree::totalnodes() { return g_totalnodes.load(std::memory_order_relaxed); }

// For 15030000 nodes and a limit of 15000000, the excess 30000 divided by 15000 gives 2 ms. The
// subtraction is done in 64 bits so that it cannot overflow.
int32_t redblacktree::throttle_pause_ms(int32_t total, int32_t limit) {
  if (total <= limit) return 0;
  int32_t per_thousand = limit / 1000;
  if (per_thousand < 1) per_thousand = 1;  // the pause never divides by zero
  return static_cast<int32_t>((static_cast<int64_t>(total) - limit) / per_thousand);
}
