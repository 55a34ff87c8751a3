// startup_objects: the process-wide objects made before the program's work starts, in one fixed
// order, and taken down at exit in the reverse order. The list lives in this folder because it is
// the lowest layer that sees every owner it names (platform, identifiers, volume information).
//
// Thread safety: initialize runs on the starting thread before any other thread exists, teardown
// after every other thread has ended; both are idempotent, and a teardown makes a later
// initialize start afresh.
#pragma once

class startup_objects {
 public:
  // Makes every object in order. Objects whose owners ran before (made on first use) are kept.
  static void initialize();
  // Takes the objects down in the reverse order of their making.
  static void teardown();
  static bool initialized();

  // Called after each object is made (making true) and before each is taken down (false), with
  // the object's name; null for none. For tests of the order.
  using hook = void (*)(const char* object, bool making);
  static void set_hook(hook h);
};
