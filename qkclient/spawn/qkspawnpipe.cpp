#include "spawn/qkspawnpipe.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "file/filemem.h"

namespace {

// Bit 0x20000 of trace word 30: the readers' line-by-line trace; of word 1: the spawner's.
bool reader_tracing() { return xflag_bit(30, 0x20000); }
bool spawn_tracing() { return xflag_bit(1, 0x20000); }

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

}  // namespace

qkspawnpipe::qkspawnpipe(int fd, const ustring& stream_name, bool add_newline)
    : threadbase(stream_name.isempty() ? ustring("qkspawnpipe") : stream_name),
      fd_(fd),
      stream_name_(stream_name),
      add_newline_(add_newline) {
  if (fd_ >= 0) {
    stream_ = ::fdopen(fd_, "r");
    if (!stream_) ::close(fd_);  // nothing can read it; the reader collects nothing
  }
  debug::printf("qkspawn::qkspawn(%d, %s) %p", fd_, stream_name_.c_str(), static_cast<void*>(stream_));
  if (stream_) start();
}

qkspawnpipe::~qkspawnpipe() {
  debug::printf("called qkspawnpipe::~qkspawnpipe");
  // The body uses this object's members: it must have ended before they go.
  join();
  debug::printf("qkspawnpipe::~qkspawnpipe done with qkspawnpipe::wait %s", stream_name_.c_str());
  if (stream_) ::fclose(stream_);
}

void qkspawnpipe::body() {
  debug::printf("qkspawnpipe::body %s", stream_name_.c_str());
  output_.attach(new filelist(0));
  char* line = nullptr;
  size_t capacity = 0;
  for (;;) {
    if (reader_tracing()) debug::printf("qkspawnpipe::body %s waiting for I/O", stream_name_.c_str());
    errno = 0;
    ssize_t n = ::getline(&line, &capacity, stream_);
    if (n < 0) {
      if (errno == EINTR && ::ferror(stream_)) {
        ::clearerr(stream_);
        continue;
      }
      break;  // end of file, or an error: what was read stays
    }
    // At most two line-end characters come off.
    if (n > 0 && is_line_end(line[n - 1])) --n;
    if (n > 0 && is_line_end(line[n - 1])) --n;
    if (reader_tracing())
      debug::printf("qkspawnpipe::body appending %d '%.*s'", static_cast<int>(n), static_cast<int>(n), line);
    if (add_newline_) line[n++] = '\n';  // the room of the line end just taken off
    output_.appendbuf(line, static_cast<int32_t>(n));
  }
  ::free(line);
  debug::printf("qkspawnpipe::body EOF  %s", stream_name_.c_str());
  debug::printf("qkspawnpipe::body %s exiting", stream_name_.c_str());
}

int qkspawn::run_and_wait(const upath& exe, const arglist& args, fileref& out, fileref& err, const vartable* vars,
                          const ustring& domain, const ustring& user, const ustring& password, int env_mode,
                          uint32_t timeout_ms) {
  if (spawn_tracing())
    debug::printf("qkspawn::run_and_wait exepathname:%s args:%s", exe.image().c_str(), args.image(true).c_str());
  qkspawn child(exe, args, upath(), stdout_pipe | stderr_pipe);
  child.set_logon(domain, user, password);
  int fds[3] = {-1, -1, -1};
  if (uint32_t r = child.spawn(vars, env_mode, fds)) {
    output::msg(output::WARNING, "<6028>Failed to run '%s' %s", exe.image().c_str(),
                ustrerror(static_cast<int>(r)).c_str());
    return 1;
  }
  static const char* const names[3] = {"stdin", "stdout", "stderr"};
  std::unique_ptr<qkspawnpipe> readers[3];
  for (int s = 0; s < 3; ++s)
    if (fds[s] >= 0) readers[s] = std::make_unique<qkspawnpipe>(fds[s], names[s], s != 0);

  if (spawn_tracing()) debug::printf("qkspawn::run_and_wait calling wait");
  int32_t wait_error = 0;
  int32_t code = child.wait(wait_error, timeout_ms);
  if (spawn_tracing() || code != 0 || wait_error != 0)
    debug::printf("qkspawn::run_and_wait back from wait error_num:%d wait_error:%d", code, wait_error);
  if (wait_error == WAIT_TIMED_OUT) {
    // The readers end only when every holder of the pipes has gone: end the child's whole group.
    child.kill();
    int32_t ignored = 0;
    child.wait(ignored, 0);
  }
  for (auto& reader : readers)
    if (reader) reader->join();
  if (readers[2] && readers[2]->output().size() != 0) err = readers[2]->output();
  if (readers[1] && readers[1]->output().size() > 0) out = readers[1]->output();
  return wait_error == WAIT_TIMED_OUT ? WAIT_TIMED_OUT : code;
}

int qkspawn::run_and_wait_nopipes(const upath& exe, const arglist& args, uint32_t timeout_secs, const vartable* vars,
                                  int env_mode) {
  debug::printf("qkspawn::run_and_wait_nopipes exepathname:%s args:%s", exe.image().c_str(), args.image(true).c_str());
  qkspawn child(exe, args, upath(), 0);
  if (uint32_t r = child.spawn(vars, env_mode, nullptr)) {
    output::msg(output::WARNING, "<6028>Failed to run '%s' %s", exe.image().c_str(),
                ustrerror(static_cast<int>(r)).c_str());
    return 1;
  }
  int32_t wait_error = 0;
  const uint64_t ms = static_cast<uint64_t>(timeout_secs) * 1000;
  int32_t code = child.wait(wait_error, ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms));
  if (spawn_tracing() || code != 0 || wait_error != 0)
    debug::printf("qkspawn::run_and_wait_nopipes back from wait error_num:%d wait_error:%d", code, wait_error);
  if (wait_error == WAIT_TIMED_OUT) {
    child.kill();
    int32_t ignored = 0;
    child.wait(ignored, 0);  // no child left behind unreaped
  }
  return code;
}

int qkspawn_run_and_capture(const upath& exe, const arglist& args, fileref& out, fileref& err) {
  return qkspawn::run_and_wait(exe, args, out, err, nullptr, ustring(), ustring(), ustring(), 0, 0);
}

int qkspawn_run_and_wait_as(const upath& exe, const arglist& args, fileref& out, fileref& err, const ustring& domain,
                            const ustring& user, const ustring& password, uint32_t timeout_ms) {
  return qkspawn::run_and_wait(exe, args, out, err, nullptr, domain, user, password, 0, timeout_ms);
}

int qkspawn_run_and_wait_env(const upath& exe, const arglist& args, fileref& out, fileref& err,
                             const qkspawn::vartable* vars, int env_mode, uint32_t timeout_ms) {
  return qkspawn::run_and_wait(exe, args, out, err, vars, ustring(), ustring(), ustring(), env_mode, timeout_ms);
}
