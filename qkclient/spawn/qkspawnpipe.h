// qkspawnpipe: a thread that reads one of a child's output pipes to its end and keeps the lines in
// an in-memory file, so a chatty child never blocks on a full pipe while its parent waits for it.
// Lines are read whole, whatever their length; a line end ("\n", "\r\n", "\r" or "\n\r") is taken
// off and, with add_newline, one "\n" put back.
//
// The captured runs (qkspawn::run_and_wait and the wrappers below) start a program with both
// output pipes, wait for it, join the readers and hand back what the program wrote.
//
// Thread safety: the reader thread is the only writer of its output; the owner reads the output
// only after join(). The destructor joins.
#pragma once

#include <cstdio>

#include "file/fileref.h"
#include "platform/threadbase.h"
#include "spawn/qkspawn.h"
#include "text/ustring.h"

class qkspawnpipe final : public threadbase {
 public:
  QK_ALLOC_TAG("qkspawnpipe")

  // Takes the descriptor (its stream closes it) and starts reading at once; a descriptor of -1
  // gives a reader that collects nothing and starts no thread. The thread is named after the stream.
  qkspawnpipe(int fd, const ustring& stream_name, bool add_newline);
  ~qkspawnpipe() override;

  void body() override;
  // The collected text; null when no thread ran. Read after join().
  const fileref& output() const { return output_; }

 private:
  fileref output_;
  int fd_;
  ustring stream_name_;
  FILE* stream_ = nullptr;
  bool add_newline_;
};

// qkspawn::run_and_wait with no variables, the caller's identity and environment, no time-out.
int qkspawn_run_and_capture(const upath& exe, const arglist& args, fileref& out, fileref& err);
// The same as a logon user (credentials for network access only), with a time-out in ms.
int qkspawn_run_and_wait_as(const upath& exe, const arglist& args, fileref& out, fileref& err, const ustring& domain,
                            const ustring& user, const ustring& password, uint32_t timeout_ms);
// The same with an environment table and mode (as qkspawn::spawn), with a time-out in ms.
int qkspawn_run_and_wait_env(const upath& exe, const arglist& args, fileref& out, fileref& err,
                             const qkspawn::vartable* vars, int env_mode, uint32_t timeout_ms);
