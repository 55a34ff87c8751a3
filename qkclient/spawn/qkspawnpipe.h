// qkspawnpipe: a thread that reads one of a child's output pipes to its end and keeps the lines in
// an in-memory file, so a chatty child never blocks on a full pipe while its parent waits for it.
// Lines are read whole, whatever their length; a line end ("\n", "\r\n", "\r" or "\n\r") is taken
// off and, with add_newline, one "\n" put back. A reader can be told to stop before the end of its
// pipe: it takes what the pipe holds at that moment and ends.
//
// The captured runs (qkspawn::run_and_wait and the wrappers below) start a program with both
// output pipes, wait for it, join the readers and hand back what the program wrote.
//
// Thread safety: the reader thread is the only writer of its output; the owner reads the output
// only after join(). wait_done and stop may be called from any thread. The destructor joins.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "file/fileref.h"
#include "platform/mutex.h"
#include "platform/threadbase.h"
#include "spawn/qkspawn.h"
#include "text/ustring.h"

class qkspawnpipe final : public threadbase {
 public:
  QK_ALLOC_TAG("qkspawnpipe")

  // How long the readers of an ended child are given to reach the ends of their pipes, first on
  // their own and then once more after what was left of the child's process group was ended.
  static constexpr uint32_t DRAIN_WAIT_MS = 1000;
  // What a stopped reader still takes of its pipe at most.
  static constexpr size_t STOP_READ_LIMIT = 1 << 20;

  // Takes the descriptor (the reader closes it) and starts reading at once; a descriptor of -1
  // gives a reader that collects nothing and starts no thread. The thread is named after the stream.
  qkspawnpipe(int fd, const ustring& stream_name, bool add_newline);
  ~qkspawnpipe() override;

  void body() override;
  // The collected text; null when no thread ran. Read after join().
  const fileref& output() const { return output_; }
  // True once the reader has ended (at the end of its pipe, or stopped), waiting up to the time for
  // it (0: not at all). A reader without a thread has ended.
  bool wait_done(uint32_t milliseconds) const;
  // The reader takes what its pipe holds now (at most STOP_READ_LIMIT bytes) and ends, whoever
  // still holds the pipe's other end.
  void stop();

  // The readers of a child that has ended: each is given DRAIN_WAIT_MS to reach the end of its
  // pipe; when a program the child left behind still holds one, the rest of the child's process
  // group is ended and the readers given DRAIN_WAIT_MS more; a pipe held from outside the group
  // even then is no longer read. The readers may then be joined at once. Null readers are skipped.
  static void drain_after(qkspawn& child, std::initializer_list<qkspawnpipe*> readers);

 private:
  // One line (without its end) into the output.
  void add_line(const char* text, size_t length);

  fileref output_;
  int fd_;
  ustring stream_name_;
  bool add_newline_;
  int stop_pipe_[2] = {-1, -1};  // a byte written to [1] stops the reader
  uevent done_;
};

// qkspawn::run_and_wait with no variables, the caller's identity and environment, no time-out.
int qkspawn_run_and_capture(const upath& exe, const arglist& args, fileref& out, fileref& err);
// The same as a logon user (credentials for network access only), with a time-out in ms.
int qkspawn_run_and_wait_as(const upath& exe, const arglist& args, fileref& out, fileref& err, const ustring& domain,
                            const ustring& user, const ustring& password, uint32_t timeout_ms);
// The same with an environment table and mode (as qkspawn::spawn), with a time-out in ms.
int qkspawn_run_and_wait_env(const upath& exe, const arglist& args, fileref& out, fileref& err,
                             const qkspawn::vartable* vars, int env_mode, uint32_t timeout_ms);
