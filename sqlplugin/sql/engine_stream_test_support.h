// One engine stream run for the round trips of the tests and the demo driver: /bin/cat between a
// virtual device's pipe and the stream's file of a store folder. The device's pipe is the child's
// standard input on backup and its standard output on restore. It stands in for the engine's
// stream runs until the engine is driven as a managed child.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "spawn/qkspawn.h"

class engine_stream {
 public:
  engine_stream(const std::string& file, bool backup, uint32_t wait_ms)
      : child_(upath("/bin/cat", 1), args(), upath(), flags(backup)), wait_ms_(wait_ms) {
    file_ = backup ? ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                   : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_ < 0) {
      error_ = std::string("cannot open ") + file + ": " + strerror(errno);
      return;
    }
    int fds[3] = {backup ? -1 : file_, backup ? file_ : -1, -1};
    const uint32_t e = child_.spawn_no_env(fds);
    // A started child took the file (close_fds closed the parent's copy and cleared its slot).
    file_ = backup ? fds[1] : fds[0];
    if (e != 0) {
      error_ = std::string("cannot start the engine stream: ") + strerror(static_cast<int>(e));
      return;
    }
    pipe_ = backup ? fds[0] : fds[1];
  }
  engine_stream(const engine_stream&) = delete;
  engine_stream& operator=(const engine_stream&) = delete;
  ~engine_stream() {
    close_pipe();
    if (file_ >= 0) ::close(file_);
  }

  bool started() const { return error_.empty() && pipe_ >= 0; }
  const std::string& error() const { return error_; }
  int pipe() const { return pipe_; }
  // Closes the device's end (a backup's stream ends there) and answers the run's exit code.
  int32_t finish() {
    close_pipe();
    int32_t error = 0;
    return child_.wait(error, wait_ms_);
  }

 private:
  static arglist args() {
    arglist a;
    a.exename("cat");
    return a;
  }
  static uint32_t flags(bool backup) {
    return backup ? qkspawn::stdin_pipe | qkspawn::stdout_fd | qkspawn::close_fds
                  : qkspawn::stdin_fd | qkspawn::stdout_pipe | qkspawn::close_fds;
  }
  void close_pipe() {
    if (pipe_ >= 0) ::close(pipe_);
    pipe_ = -1;
  }

  qkspawn child_;
  uint32_t wait_ms_;
  int file_ = -1;
  int pipe_ = -1;
  std::string error_;
};
