#include "winfs/startup.h"

#include <mutex>

#include "platform/dacl.h"
#include "platform/mail_library.h"
#include "platform/mutex.h"
#include "platform/privileges.h"
#include "platform/qkasid.h"
#include "winfs/volinfo.h"
#include "xml/ids.h"

// Made before this list, by their owners:
// - the empty text is a default-made ustring, which never holds a body;
// - the memory manager's statistics are constant-initialised zeros, and its guard digest and lock
//   are made by init_memory_mode, which must run first since the tables below allocate through it;
// - empty_hashcode and the identifier sizes are compile-time constants.
namespace {

struct row {
  const char* name;
  void (*make)();
  void (*destroy)();  // null: nothing to take down
};

const row kRows[] = {
    {"default id record", [] { default_id_record.make(); }, [] { default_id_record.destroy(); }},
    {"unset plug-in id", [] { unset_pid.make(); }, [] { unset_pid.destroy(); }},
    {"console plug-in id", [] { console_pid.make(); }, [] { console_pid.destroy(); }},
    {"administrator-server plug-in id", [] { admin_server_pid.make(); }, [] { admin_server_pid.destroy(); }},
    {"agent plug-in id", [] { agent_pid.make(); }, [] { agent_pid.destroy(); }},
    {"no-work-order id", [] { no_wid.make(); }, [] { no_wid.destroy(); }},
    {"browse work-order id", [] { browse_wid.make(); }, [] { browse_wid.destroy(); }},
    {"cancel event", make_cancel_event, destroy_cancel_event},
    {"SID-name cache", sid_name_cache::make, sid_name_cache::destroy},
    {"volume-information cache", [] { volinfo_cache.make(); }, [] { volinfo_cache.destroy(); }},
    {"privilege lock", privilegeholder::make_static_state, privilegeholder::destroy_static_state},
    // Its tear-down releases the security state under the lock before the lock goes.
    {"dacl lock", dacl::make_static_state, dacl::destroy_static_state},
    {"mail-library lock", [] { mail_library_lock.make(); }, [] { mail_library_lock.destroy(); }},
    // Freed first at exit, while the locks above still exist.
    {"mail library", [] { mail_library_module.make(); }, [] { mail_library_module.destroy(); }},
};
constexpr int kRowCount = sizeof kRows / sizeof kRows[0];

std::mutex list_lock;
const row* registered[kRowCount];
int registered_count = 0;
bool made = false;
startup_objects::hook current_hook = nullptr;

}  // namespace

void startup_objects::initialize() {
  std::lock_guard<std::mutex> hold(list_lock);
  if (made) return;
  made = true;
  for (const row& r : kRows) {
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
