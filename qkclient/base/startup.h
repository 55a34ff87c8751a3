// startup_objects: the process-wide objects made before the program's work starts, in one fixed
// order, and taken down at exit in the reverse order. The order is the list of places below; each
// owner registers the row of its place (the object's name, its maker and its tear-down) from the
// file that defines the object, so the list lives at the bottom and names no layer above it. A
// program's list holds the rows of the owners it links.
//
// Thread safety: rows register during static initialisation, in any order (the table is constant-
// initialised). initialize runs on the starting thread before any other thread exists, teardown
// after every other thread has ended; both are idempotent, and a teardown makes a later initialize
// start afresh.
#pragma once

// The places of the rows, in the order of making. Objects made otherwise are not listed: the empty
// text (a default-made ustring, which never holds a body), the memory manager's statistics
// (constant-initialised zeros) and its guard digest and lock (made by init_memory_mode, which must
// run first since the objects below allocate through it), and the compile-time constants
// (empty_hashcode, the identifier sizes).
enum class startup_place : int {
  default_id_record,
  unset_pid,
  console_pid,
  admin_server_pid,
  agent_pid,
  no_wid,
  browse_wid,
  cancel_event,
  diagnostics_numbers,
  file_statistics,
  // The start-up steps of other parts run here.
  sid_name_cache,
  volinfo_cache,
  privilege_lock,
  dacl_lock,
  mail_library_lock,
  mail_library,  // freed first at exit, while the locks above still exist
  count
};

class startup_objects {
 public:
  using action = void (*)();
  // Registers the row of a place; destroy null: nothing to take down. False, and nothing changed,
  // when the place has a row already.
  static bool register_row(startup_place place, const char* name, action make, action destroy);

  // Makes every registered object in order. Objects whose owners ran before (made on first use)
  // are kept.
  static void initialize();
  // Takes the objects down in the reverse order of their making.
  static void teardown();
  static bool initialized();

  // Called after each object is made (making true) and before each is taken down (false), with
  // the object's name; null for none. For tests of the order.
  using hook = void (*)(const char* object, bool making);
  static void set_hook(hook h);
};

// Registers a row from a static initialiser of the owner's file:
//   const startup_row kCancelEvent(startup_place::cancel_event, "cancel event", make, destroy);
struct startup_row {
  startup_row(startup_place place, const char* name, startup_objects::action make, startup_objects::action destroy) {
    startup_objects::register_row(place, name, make, destroy);
  }
};

// The row of a startup_slot defined at namespace scope, made and taken down with the slot:
//   const startup_slot_row<console_pid> kConsolePid(startup_place::console_pid, "console plug-in id");
template <auto& slot>
struct startup_slot_row : startup_row {
  startup_slot_row(startup_place place, const char* name)
      : startup_row(
            place, name, []() -> void { slot.make(); }, []() -> void { slot.destroy(); }) {}
};
