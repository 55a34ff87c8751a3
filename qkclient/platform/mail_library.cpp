/*
 * Loads and releases the mail library through a replaceable pair of functions, and registers the
 * module and its lock as start-up slots. The default loader fails with ERROR_MOD_NOT_FOUND, so the
 * module is still created and its status tells why no handle is held. Another pair must be set
 * before load() runs to have an effect on it.
 */
#include "platform/mail_library.h"

#include <atomic>

#include "base/startup.h"

namespace {

const char kName[] = "mapi32.dll";

// The system folder of this platform holds no mail library.
void* load_missing(const char*, uint32_t& error) {
  error = mail_library::ERROR_MOD_NOT_FOUND;
  return nullptr;
}

void release_nothing(void*) {}

std::atomic<mail_library::loader> current_loader{load_missing};
std::atomic<mail_library::releaser> current_releaser{release_nothing};

}  // namespace

constinit startup_slot<mutex> mail_library_lock;
constinit startup_slot<mail_library> mail_library_module([] {
  auto* m = new mail_library;
  m->load();
  return m;
});

namespace {
const startup_slot_row<mail_library_lock> kMailLibraryLock(startup_place::mail_library_lock, "mail-library lock");
const startup_slot_row<mail_library_module> kMailLibrary(startup_place::mail_library, "mail library");
}  // namespace

void mail_library::set_loader(loader load, releaser release) {
  current_loader.store(load ? load : load_missing);
  current_releaser.store(release ? release : release_nothing);
}

void mail_library::restore_loader() { set_loader(nullptr, nullptr); }

void mail_library::load() {
  if (handle_) return;
  uint32_t error = 0;
  handle_ = current_loader.load()(kName, error);
  if (handle_) {
    status_ = 0;
    // The releaser is kept with the handle, so a later set_loader() cannot pair this library with
    // another release function.
    release_ = current_releaser.load();
  } else {
    // A failed load reports nothing: the status keeps the error for the mail-store code.
    status_ = error;
  }
}

void mail_library::unload() {
  // After a failed load the status stays at the load's error, and the destructor does nothing
  // after an explicit unload().
  if (!handle_) return;
  void* h = handle_;
  handle_ = nullptr;
  status_ = ERROR_DLL_INIT_FAILED;
  if (release_) release_(h);
  release_ = nullptr;
}
