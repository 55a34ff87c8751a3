// pellox::shared_ptr<T>: shares an object that is not a counted object (a byte buffer, a location
// record, a browse filter). The count lives in a control block: apart from the object
// (separate_control, custom_del_control with a deleter) or in one allocation with it
// (combined_control, made by make_combined). No weak references.
//
// Thread safety: different shared pointers on one block may be copied and dropped on different
// threads; one shared pointer must not be assigned on one thread while another reads it. The held
// object itself is not guarded.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "base/countptr.h"

namespace pellox {

namespace detail {

// The base of every control block; made with count 1 for the shared pointer that receives it.
// Blocks come from the general heap: they carry no allocation tag.
class control {
 public:
  control() : count(1) {}
  virtual ~control() = default;
  // The block's deleter, or null for a block without one.
  virtual void* get_deleter() { return nullptr; }

  lockedint count;
};

}  // namespace detail

// Releases an array made with new[].
template <class T>
struct array_deleter {
  void operator()(T* p) const { delete[] p; }
};

template <class T>
class shared_ptr {
 public:
  class separate_control : public detail::control {
   public:
    explicit separate_control(T* o) : object(o) {}
    ~separate_control() override { delete object; }
    T* object;
  };

  template <class D>
  class custom_del_control : public separate_control {
   public:
    custom_del_control(T* o, D d) : separate_control(o), deleter(std::move(d)) {}
    ~custom_del_control() override {
      deleter(this->object);
      this->object = nullptr;
    }
    void* get_deleter() override { return &deleter; }
    D deleter;
  };

  class combined_control : public detail::control {
   public:
    template <class... A>
    explicit combined_control(A&&... args) : value(std::forward<A>(args)...) {}
    T value;
  };

  shared_ptr() noexcept = default;

  // Takes ownership of o. When the block cannot be had the object is released before the
  // failure goes on, so nothing leaks.
  explicit shared_ptr(T* o) : pointee_(o) {
    if (!o) return;
    try {
      block_ = new separate_control(o);
    } catch (...) {
      delete o;
      throw;
    }
  }

  template <class D>
  shared_ptr(T* o, D d) : pointee_(o) {
    try {
      block_ = new custom_del_control<D>(o, d);
    } catch (...) {
      d(o);
      throw;
    }
  }

  // One allocation for block and object.
  template <class... A>
  static shared_ptr make_combined(A&&... args) {
    auto* c = new combined_control(std::forward<A>(args)...);
    shared_ptr p;
    p.pointee_ = &c->value;
    p.block_ = c;
    return p;
  }

  shared_ptr(const shared_ptr& other) noexcept : pointee_(other.pointee_), block_(other.block_) {
    if (block_) block_->count.increment();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  shared_ptr(const shared_ptr<U>& other) noexcept : pointee_(other.get()), block_(other.control_block()) {
    if (block_) block_->count.increment();
  }
  shared_ptr(shared_ptr&& other) noexcept
      : pointee_(std::exchange(other.pointee_, nullptr)), block_(std::exchange(other.block_, nullptr)) {}

  ~shared_ptr() { reset(nullptr, nullptr); }

  shared_ptr& operator=(const shared_ptr& other) noexcept {
    if (this == &other) return *this;
    if (block_ == other.block_) {
      pointee_ = other.pointee_;
      return *this;
    }
    // The new reference first: other may live only through the object this one releases.
    if (other.block_) other.block_->count.increment();
    reset(other.pointee_, other.block_);
    return *this;
  }
  shared_ptr& operator=(shared_ptr&& other) noexcept {
    if (this != &other) {
      T* p = std::exchange(other.pointee_, nullptr);
      detail::control* b = std::exchange(other.block_, nullptr);
      reset(p, b);
    }
    return *this;
  }

  // Re-points at (p, block); the caller has already counted this pointer's reference in block.
  void reset(T* p, detail::control* block) noexcept {
    detail::control* old = block_;
    block_ = block;
    if (old && old->count.decrement() == 0) delete old;
    pointee_ = p;
  }

  T* get() const noexcept { return pointee_; }
  T& operator*() const noexcept { return *pointee_; }
  T* operator->() const noexcept { return pointee_; }
  explicit operator bool() const noexcept { return pointee_ != nullptr; }
  detail::control* control_block() const noexcept { return block_; }
  int32_t use_count() const noexcept { return block_ ? block_->count.get() : 0; }

 private:
  T* pointee_ = nullptr;
  detail::control* block_ = nullptr;
};

}  // namespace pellox
