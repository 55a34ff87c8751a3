// The control channel's two body-cipher keys, read once from the key file and held in memory.
//
// The file is $QK_KEYFILE, else qkkeys.conf in the etc folder. Lines are "name=<32 hex digits>";
// '#' starts a comment, blank lines are skipped. Names: ctl_body_key (kind 2, enciphers message
// bodies of versions 2 and 3; required) and agent_capsule_key (kind 1, the agent capsule). The
// file must be a regular file owned by the running user or root and open to nobody else (0600 or
// 0400); otherwise the keys are not loaded and one user-log error names the file and the cause.
// Whatever the name turns out to be (a FIFO, a device), reading it never blocks. Key values never
// reach a log. Any thread; load before the channel starts.
#pragma once

#include <cstdint>

#include "text/ustring.h"

class ctl_keys {
 public:
  enum : int32_t { kind_agent_capsule = 1, kind_ctl_body = 2 };
  static constexpr int32_t KEY_SIZE = 16;

  // The key file for an etc folder: $QK_KEYFILE when set and not empty, else <etc>/qkkeys.conf.
  // It is remembered as where the keys are looked for (load_error names it).
  static ustring keyfile_path(const ustring& etcdir);
  // Reads the file and replaces the keys held; false (keys cleared) with the user-log error.
  static bool load(const ustring& path);
  // The key of a kind; false when that key is not loaded.
  static bool get(int32_t kind, unsigned char out[KEY_SIZE]);
  // Clears (and wipes) the keys held.
  static void clear();
  // Why the body key is not held: the last failed load's cause with the file's name, or that no
  // key file was loaded and where the keys are looked for; empty while the key is held.
  static ustring load_error();
};
