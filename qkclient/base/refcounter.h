// refcounter<T>: a handle that holds one counted reference on a countptr object, or nothing.
// Named handles (xml_messagep, workorderp, ...) derive from it and add only their name.
//
// Thread safety: different handles on one object may be used on different threads at once; one
// handle must not be assigned on one thread while another thread reads it.
#pragma once

#include <utility>

template <class T>
class refcounter {
 public:
  refcounter() noexcept = default;
  refcounter(T* p) noexcept : pointee_(p) {  // NOLINT: implicit by design, like the raw pointer
    if (p) p->addref();
  }
  refcounter(const refcounter& other) noexcept : pointee_(other.pointee_) {
    if (pointee_) pointee_->addref();
  }
  // A handle of a derived class converts like the pointer does.
  template <class U>
  refcounter(const refcounter<U>& other) noexcept : refcounter(other.get()) {}
  refcounter(refcounter&& other) noexcept : pointee_(std::exchange(other.pointee_, nullptr)) {}
  virtual ~refcounter() { clear(); }

  refcounter& operator=(const refcounter& other) noexcept {
    assign(other.pointee_);
    return *this;
  }
  refcounter& operator=(refcounter&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(pointee_, std::exchange(other.pointee_, nullptr));
      if (old) old->delref();
    }
    return *this;
  }
  refcounter& operator=(T* p) noexcept {
    assign(p);
    return *this;
  }

  // Drops the held reference; the handle is empty before the object may be destroyed.
  void clear() noexcept {
    T* old = pointee_;
    if (!old) return;
    pointee_ = nullptr;
    old->delref();
  }

  T* get() const noexcept { return pointee_; }
  T* operator->() const noexcept { return pointee_; }
  T& operator*() const noexcept { return *pointee_; }
  bool isnull() const noexcept { return pointee_ == nullptr; }
  bool isset() const noexcept { return pointee_ != nullptr; }
  explicit operator bool() const noexcept { return pointee_ != nullptr; }

  friend bool operator==(const refcounter& a, const refcounter& b) { return a.pointee_ == b.pointee_; }

  // A handle on a new object that nothing holds yet, taking its first reference without an atomic
  // read-modify-write (countptr::addfirstref).
  static refcounter first(T* p) noexcept {
    refcounter h;
    h.pointee_ = p;
    if (p) p->addfirstref();
    return h;
  }

  // A handle taking over a reference its maker has counted already (countptr::addrefs): nothing
  // changes the count here.
  static refcounter counted(T* p) noexcept {
    refcounter h;
    h.pointee_ = p;
    return h;
  }

 private:
  // The new reference is taken before the old one is dropped, so re-pointing a handle at an object
  // kept alive only by the object being released is safe.
  void assign(T* p) noexcept {
    if (p == pointee_) return;
    if (p) p->addref();
    T* old = pointee_;
    pointee_ = p;
    if (old) old->delref();
  }

  T* pointee_ = nullptr;
};

// Declares the named handle class of a counted class: name##p, with refcounter's constructors.
#define QK_HANDLE(cls)                                   \
  class cls;                                             \
  class cls##p : public refcounter<cls> {                \
   public:                                               \
    using refcounter<cls>::refcounter;                   \
    using refcounter<cls>::operator=;                    \
    cls##p() noexcept = default;                         \
    cls##p(const cls##p&) noexcept = default;            \
    cls##p& operator=(const cls##p&) noexcept = default; \
    ~cls##p() override = default;                        \
  }
