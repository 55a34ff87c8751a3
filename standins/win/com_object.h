// IUnknown's part of the stand-ins' objects: a count that starts at 1 and deletes the object
// through its virtual destructor at 0, and QueryInterface answering the object itself (with a
// reference) for any interface, as the code under test asks only for what it holds. The count is
// atomic; the rest of an object is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "standins/win/com.h"

template <class I>
class com_object : public I {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    if (!object) return E_POINTER;
    *object = this;
    AddRef();
    return 0;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~com_object() = default;

 private:
  std::atomic<uint32_t> refs_{1};
};
