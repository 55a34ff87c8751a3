// The mail library: the system mail library "mapi32.dll", loaded once at start-up, with the status
// of that load, and the lock under which the mail-store code binds its entry points. This platform
// has no such system library, so the load fails as a missing module does (status 126) and the
// mail-store code finds the library not available.
//
// Thread safety: the start-up list makes and destroys both on its one thread; during the run the
// record is only read, and binding entry points takes mail_library_lock.
#pragma once

#include <cstdint>

#include "base/startup_slot.h"
#include "platform/mutex.h"

class mail_library {
 public:
  static constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
  static constexpr uint32_t ERROR_DLL_INIT_FAILED = 1114;

  // How the library is found and released; tests put a loader with a library in place.
  using loader = void* (*)(const char* name, uint32_t& error);
  using releaser = void (*)(void* handle);
  static void set_loader(loader load, releaser release);
  static void restore_loader();

  mail_library() = default;
  ~mail_library() { unload(); }
  mail_library(const mail_library&) = delete;
  mail_library& operator=(const mail_library&) = delete;

  // Keeps the handle (null when the load failed); status 0 when loaded, else the load's error.
  void load();
  // When a library is held: forgets the handle, sets status 1114 and releases the library.
  void unload();
  // Entry points may be taken from the handle only while this holds.
  bool available() const { return handle_ != nullptr && status_ == 0; }
  void* handle() const { return handle_; }
  uint32_t status() const { return status_; }

 private:
  void* handle_ = nullptr;
  uint32_t status_ = ERROR_MOD_NOT_FOUND;
  releaser release_ = nullptr;
};

extern startup_slot<mutex> mail_library_lock;
extern startup_slot<mail_library> mail_library_module;
