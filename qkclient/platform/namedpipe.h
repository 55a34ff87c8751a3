// namedpipe: the serving end of a named pipe that one client opens. On this system a one-way pipe
// is a FIFO and a two-way pipe a UNIX stream socket, made with mode 0600 inside a folder that only
// the program's own account can enter (0700), so no other local user can reach the stream; a
// socket's client must also run as this account. The name is removed as soon as the client
// connected, so nobody can join the stream later. Generated names carry a random part, so nobody
// can guess a name ahead of its pipe. The Windows pipe name space ("\\.\pipe") is the private
// pipe folder default_folder().
//
// Thread safety: one object belongs to one thread; the name counter is process-wide and atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "text/ustring.h"

class namedpipe {
 public:
  // READ: the client writes and this side reads; WRITE: this side writes; BOTH: either way.
  enum direction : int { READ = 1, WRITE = 2, BOTH = 3 };

  namedpipe() = default;
  // Records a direction and a path only: no pipe is made (descriptor -1, not connected).
  namedpipe(int dir, const ustring& path);
  ~namedpipe();
  namedpipe(const namedpipe&) = delete;
  namedpipe& operator=(const namedpipe&) = delete;

  // Makes the pipe in the folder (the private pipe folder when empty) under the name's last
  // element ("\" and "/" both separate), or under a generated name when the name is empty. The
  // folder is made 0700 when missing; an existing folder must be ours and closed to everybody
  // else. False, with the reason in the user log, when the direction, the name or the folder is
  // not acceptable or the pipe cannot be made. A two-way pipe's path must fit a socket address
  // (under 108 bytes): a generated name takes about 90 of them.
  bool create(int dir, const ustring& folder, const ustring& name);
  // Waits until the client opened the other end; true when connected (also when it came before
  // this call). The descriptor is then valid.
  bool connect();
  // Ends the connection: closes the descriptor (nothing to flush on this system).
  void disconnect();
  // Closes the descriptor and removes the pipe's name.
  void close();

  int descriptor() const { return fd_; }
  const ustring& path() const { return path_; }
  bool connected() const { return connected_; }
  bool created() const { return created_; }
  int dir() const { return direction_; }

  // The folder used when a description names none: <TMPDIR or /tmp>/qkpipes-<uid>.
  static ustring default_folder();
  // "namedpipe-process<thread id>-ordinal<counter>-datetime<compact date>-<16 random hex digits>.pipe"
  // in the folder; the counter starts at 0 and counts one per name.
  static ustring unique_name(const ustring& folder);

 private:
  void remove_name();
  bool connect_fifo();
  bool connect_socket();

  int direction_ = 0;
  int fd_ = -1;
  int listener_ = -1;  // the listening socket of a two-way pipe
  bool created_ = false;
  bool connected_ = false;
  bool name_made_ = false;
  ustring path_;

  static std::atomic<int64_t> ordinal_;
};
