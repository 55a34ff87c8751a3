/*
 * Captures what a child process writes. A reader thread polls its pipe together with a private
 * stop pipe, cuts the bytes into lines and appends them to an in-memory file; an event tells other
 * threads that it has ended. The captured run spawns the child, starts the readers, waits, kills
 * on a time-out, drains, joins, and only then touches the collected text. The order matters,
 * because the output has no lock of its own and is complete only once the reader has ended.
 */
#include "spawn/qkspawnpipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// The thread starts as the last step, since body() uses the descriptor, the flags and the stop
// pipe at once. With a negative descriptor done_ is set here instead, so wait_done() answers true
// and a drain loses no time on this reader.
qkspawnpipe::qkspawnpipe(int fd, const ustring& stream_name, bool add_newline)
    : threadbase(stream_name.isempty() ? ustring("qkspawnpipe") : stream_name),
      fd_(fd),
      stream_name_(stream_name),
      add_newline_(add_newline) {
  debug::printf("qkspawn::qkspawn(%d, %s) %p", fd_, stream_name_.c_str(), static_cast<void*>(this));
  if (fd_ < 0) {
    done_.set();
    return;
  }
  // Without its stop pipe the reader still reads; it then ends only at the end of its pipe.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  start();
}

// Does not call stop(): while some process still holds the write end, and nobody has stopped the
// reader, the join blocks. The descriptors are closed only after it, as a number closed earlier
// could be reused by another open while the thread still polls or reads it.
qkspawnpipe::~qkspawnpipe() {
  debug::printf("called qkspawnpipe::~qkspawnpipe");
  // The body uses this object's members: it must have ended before they go.
  join();
  debug::printf("qkspawnpipe::~qkspawnpipe done with qkspawnpipe::wait %s", stream_name_.c_str());
  for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

bool qkspawnpipe::wait_done(uint32_t milliseconds) const {
  return milliseconds == 0 ? done_.is_set() : done_.wait(milliseconds);
}

void qkspawnpipe::stop() {
  if (stop_pipe_[1] < 0 || done_.is_set()) return;
  const char byte = 1;
  ssize_t ignored = ::write(stop_pipe_[1], &byte, 1);
  (void)ignored;
}

// Strips by position, not by matching pairs: "a\r\n" gives "a", "a\r\r\n" keeps one "\r", and a
// lone "\n" gives an empty line, the length checks stopping at zero.
void qkspawnpipe::add_line(const char* text, size_t length) {
  // At most two line-end characters come off.
  if (length > 0 && is_line_end(text[length - 1])) --length;
  if (length > 0 && is_line_end(text[length - 1])) --length;
  if (reader_tracing())
    debug::printf("qkspawnpipe::body appending %d '%.*s'", static_cast<int>(length), static_cast<int>(length), text);
  output_.appendbuf(text, static_cast<int32_t>(length));
  if (add_newline_) output_.appendbuf("\n", 1);
}

void qkspawnpipe::body() {
  debug::printf("qkspawnpipe::body %s", stream_name_.c_str());
  // Attached before the first read, so a pipe that closes without a byte leaves an empty file, not
  // a null one.
  output_.attach(new filelist(0));
  std::vector<char> buffer(65536);
  std::string partial;  // the bytes of a line whose end has not come yet
  bool stopping = false;
  size_t after_stop = 0;
  pollfd watch[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    if (reader_tracing()) debug::printf("qkspawnpipe::body %s waiting for I/O", stream_name_.c_str());
    // Once stopped, only what the pipe holds already is taken.
    const int r = ::poll(watch, stop_pipe_[0] >= 0 ? 2 : 1, stopping ? 0 : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only the zero time-out of a stopped reader can bring this result: the pipe is empty now,
    // though its other end may still be open.
    if (r == 0) break;
    if (watch[1].revents != 0) {
      stopping = true;
      // The stop byte is never read, so poll() would report it on every pass; it would then never
      // return 0, and a stopped reader on an empty pipe would loop without end.
      watch[1].fd = -1;  // poll() skips it from now on
    }
    // Any event bit leads to the read, not just POLLIN: when the last writer closes, poll() may
    // report only POLLHUP, and the read returning 0 is what ends the loop.
    if (watch[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or an error: what was read stays
    const char* at = buffer.data();
    const char* const end = at + n;
    while (at < end) {
      const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      if (!nl) {
        partial.append(at, static_cast<size_t>(end - at));
        break;
      }
      // The piece includes its "\n". From "one\ntwo" the first piece is 4 bytes, and "two" waits
      // in partial for the next read. A "\r\n" split between two reads is joined there too, so
      // both characters still come off together.
      const size_t piece = static_cast<size_t>(nl - at) + 1;
      if (partial.empty()) {
        add_line(at, piece);
      } else {
        partial.append(at, piece);
        add_line(partial.data(), partial.size());
        partial.clear();
      }
      at = nl + 1;
    }
    // Bounds a writer that never pauses: 1 << 20 bytes is 16 full reads of 65536. The read made in
    // the pass that noticed the stop counts as well.
    if (stopping && (after_stop += static_cast<size_t>(n)) >= STOP_READ_LIMIT) break;
  }
  // A last line without its end.
  if (!partial.empty()) add_line(partial.data(), partial.size());
  debug::printf("qkspawnpipe::body %s  %s", stopping ? "stopped" : "EOF", stream_name_.c_str());
  debug::printf("qkspawnpipe::body %s exiting", stream_name_.c_str());
  // Set after the last append, so whoever sees it knows that no more text comes. The thread may
  // still be returning, which is why owners join as well.
  done_.set();
}

void qkspawnpipe::drain_after(qkspawn& child, std::initializer_list<qkspawnpipe*> readers) {
  auto all_done = [&readers](uint32_t ms) {
    // One deadline serves all the readers of a round: if the first takes 990 of 1000 ms, the
    // second has about 10 left. The floor of 1 ms below also keeps a negative rest from turning
    // into a huge unsigned wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (qkspawnpipe* r : readers) {
      if (!r) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (!r->wait_done(static_cast<uint32_t>(std::max<int64_t>(1, left.count())))) return false;
    }
    return true;
  };
  if (all_done(DRAIN_WAIT_MS)) return;
  debug::printf("qkspawnpipe: what process %d left behind holds its output; ending the rest of its group",
                child.process_id());
  child.end_group();
  if (all_done(DRAIN_WAIT_MS)) return;
  debug::printf("qkspawnpipe: the output of process %d is held from outside its group; no longer read",
                child.process_id());
  for (qkspawnpipe* r : readers)
    if (r) r->stop();
}

int qkspawn::run_and_wait(const upath& exe, const arglist& args, fileref& out, fileref& err, const vartable* vars,
                          const ustring& domain, const ustring& user, const ustring& password, int env_mode,
                          uint32_t timeout_ms, bool own_exit_codes) {
  if (spawn_tracing())
    debug::printf("qkspawn::run_and_wait exepathname:%s args:%s", exe.image().c_str(), args.image(true).c_str());
  qkspawn child(exe, args, upath(), stdout_pipe | stderr_pipe);
  child.set_logon(domain, user, password);
  child.set_own_exit_codes(own_exit_codes);
  int fds[3] = {-1, -1, -1};
  // A nonzero result is an error number. The run then returns 1 before any reader exists, and
  // leaves out and err as the caller passed them.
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
    // The second wait reaps the killed child. Its error goes into a separate variable because
    // wait_error must still say WAIT_TIMED_OUT at the return.
    int32_t ignored = 0;
    child.wait(ignored, 0);
  }
  // With a time-out nothing waits without limit, not even for a program the child left behind.
  if (timeout_ms > 0) qkspawnpipe::drain_after(child, {readers[1].get(), readers[2].get()});
  // Without a time-out nothing was drained, so this join lasts until every holder of the pipes has
  // closed them, even a background program that outlives the child.
  for (auto& reader : readers)
    if (reader) reader->join();
  // A stream that stayed silent does not replace the caller's file, so earlier content in err or
  // out survives.
  if (readers[2] && readers[2]->output().size() != 0) err = readers[2]->output();
  if (readers[1] && readers[1]->output().size() > 0) out = readers[1]->output();
  return wait_error == WAIT_TIMED_OUT ? WAIT_TIMED_OUT : code;
}

int qkspawn::run_and_wait_nopipes(const upath& exe, const arglist& args, uint32_t timeout_secs, const vartable* vars,
                                  int env_mode, bool own_exit_codes) {
  debug::printf("qkspawn::run_and_wait_nopipes exepathname:%s args:%s", exe.image().c_str(), args.image(true).c_str());
  qkspawn child(exe, args, upath(), 0);
  child.set_own_exit_codes(own_exit_codes);
  if (uint32_t r = child.spawn(vars, env_mode, nullptr)) {
    output::msg(output::WARNING, "<6028>Failed to run '%s' %s", exe.image().c_str(),
                ustrerror(static_cast<int>(r)).c_str());
    return 1;
  }
  int32_t wait_error = 0;
  // Multiplied in 64 bits and then capped: 4294968 seconds would wrap to 704 ms in 32 bits.
  const uint64_t ms = static_cast<uint64_t>(timeout_secs) * 1000;
  int32_t code = child.wait(wait_error, ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms));
  if (spawn_tracing() || code != 0 || wait_error != 0)
    debug::printf("qkspawn::run_and_wait_nopipes back from wait error_num:%d wait_error:%d", code, wait_error);
  if (wait_error == WAIT_TIMED_OUT) {
    child.kill();
    int32_t ignored = 0;
    child.wait(ignored, 0);  // no child left behind unreaped
  }
  // After a time-out this is still the code of the first wait, whereas run_and_wait returns
  // WAIT_TIMED_OUT itself.
  return code;
}

// Leaves own_exit_codes at its default, under which a shell's "exit 3" comes back as 0x20000003.
int qkspawn_run_and_capture(const upath& exe, const arglist& args, fileref& out, fileref& err) {
  return qkspawn::run_and_wait(exe, args, out, err, nullptr, ustring(), ustring(), ustring(), 0, 0);
}

int qkspawn_run_and_wait_as(const upath& exe, const arglist& args, fileref& out, fileref& err, const ustring& domain,
                            const ustring& user, const ustring& password, uint32_t timeout_ms) {
  return qkspawn::run_and_wait(exe, args, out, err, nullptr, domain, user, password, 0, timeout_ms);
}

// When timeout_ms runs out the result is WAIT_TIMED_OUT, and out and err still receive what was
// written before the kill.
int qkspawn_run_and_wait_env(const upath& exe, const arglist& args, fileref& out, fileref& err,
                             const qkspawn::vartable* vars, int env_mode, uint32_t timeout_ms) {
  return qkspawn::run_and_wait(exe, args, out, err, vars, ustring(), ustring(), ustring(), env_mode, timeout_ms);
}
