/*
 * Holds one table row per startup_place, filled by register_row, and walks it from the lowest
 * place up in initialize to run the makers. Each row that has a tear-down is pushed on a stack,
 * which teardown pops to get the reverse order. list_lock guards all of this state and stays held
 * during the callbacks, so a maker, a tear-down or the hook must not call back into
 * startup_objects.
 */
#include "base/startup.h"

#include <mutex>

namespace {

struct row {
  const char* name;
  startup_objects::action make;
  startup_objects::action destroy;
};

constexpr int kPlaces = static_cast<int>(startup_place::count);

// Constant-initialised: rows register from static initialisers in any order.
constinit row g_rows[kPlaces] = {};

constinit std::mutex list_lock;

const row* registered[kPlaces];
int registered_count = 0;
bool made = false;
startup_objects::hook current_hook = nullptr;

}  // namespace

bool startup_objects::register_row(startup_place place, const char* name, action make, action destroy) {
  int i = static_cast<int>(place);
  if (i < 0 || i >= kPlaces || !make) return false;
  std::lock_guard<std::mutex> hold(list_lock);
  if (g_rows[i].make) return false;
  g_rows[i] = row{name, make, destroy};
  return true;
}

void startup_objects::initialize() {
  std::lock_guard<std::mutex> hold(list_lock);
  if (made) return;
  // Set before the makers run: if one throws, a repeated initialize does nothing until teardown
  // has emptied the stack.
  made = true;
  for (const row& r : g_rows) {
    if (!r.make) continue;
    r.make();
    // Registered right after the making, so a failure further on still takes this one down.
    if (r.destroy) registered[registered_count++] = &r;
    if (current_hook) current_hook(r.name, true);
  }
}

void startup_objects::teardown() {
  std::lock_guard<std::mutex> hold(list_lock);
  while (registered_count > 0) {
    const row* r = registered[--registered_count];
    if (current_hook) current_hook(r->name, false);
    r->destroy();
  }
  made = false;
}

bool startup_objects::initialized() {
  std::lock_guard<std::mutex> hold(list_lock);
  return made;
}

void startup_objects::set_hook(hook h) {
  std::lock_guard<std::mutex> hold(list_lock);
  current_hook = h;
}
