// namedpipe: a named pipe that one peer serves and one client opens. On this system it is a FIFO
// made with mode 0600 inside a folder that only the program's own account can enter (0700), so no
// other local user can reach the stream; the FIFO's name is removed as soon as the peer connected.
//
// Thread safety: one object belongs to one thread.
#pragma once

#include "text/ustring.h"

class namedpipe {
 public:
  enum direction : int { READ = 1, WRITE = 2 };

  namedpipe() = default;
  ~namedpipe();
  namedpipe(const namedpipe&) = delete;
  namedpipe& operator=(const namedpipe&) = delete;

  // Makes the pipe "name" in the folder (the default private folder when empty). The folder is made
  // 0700 when missing; an existing folder must be ours and closed to everybody else. False, with
  // the reason in the user log, when the direction, the name or the folder is not acceptable or the
  // FIFO cannot be made.
  bool create(int dir, const ustring& folder, const ustring& name);
  // Waits until the client opened the other end; true when connected. The descriptor is then valid.
  bool connect();
  // Closes the descriptor and removes the FIFO.
  void close();

  int descriptor() const { return fd_; }
  const ustring& path() const { return path_; }

  // The folder used when a description names none: <TMPDIR or /tmp>/qkpipes-<uid>.
  static ustring default_folder();

 private:
  void remove_fifo();

  int direction_ = 0;
  int fd_ = -1;
  bool fifo_made_ = false;
  ustring path_;
};
