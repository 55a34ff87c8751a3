#include "sqlplugin/backup/engine_capture.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "spawn/qkspawn.h"
#include "text/format.h"
#include "text/ustring.h"

namespace {

// How long the streams of an ended program are read on, first for the program's own output, then
// once more after what was left of its process group was ended.
constexpr auto kCaptureDrainWait = std::chrono::milliseconds(1000);
// How often a read waiting for output looks at the run stage and at the program.
constexpr int kCapturePollMs = 100;

}  // namespace

int32_t engine_capture(const upath& exe, const arglist& args, uint64_t limit, engine_answer& answer) {
  answer = engine_answer();
  qkspawn child(exe, args, upath(), qkspawn::stdout_pipe | qkspawn::stderr_pipe);
  int fds[3] = {-1, -1, -1};
  if (uint32_t r = child.spawn(nullptr, 0, fds)) {
    output::msg(output::WARNING, "<6028>Failed to run '%s' %s", exe.image().c_str(),
                ustrerror(static_cast<int>(r)).c_str());
    answer.status = 1;
    return answer.status;
  }
  if (fds[0] >= 0) ::close(fds[0]);
  std::string* const sinks[2] = {&answer.out, &answer.err};
  pollfd watch[2] = {{fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
  bool over = false;
  bool cancelled = false;
  bool group_ended = false;
  std::chrono::steady_clock::time_point drain_since{};
  char buffer[65536];
  // A cancel of the run ends the program, whatever it is doing.
  const auto end_if_cancelled = [&] {
    if (cancelled || runstage::stage_at_most(RSTAGE_RUNNING) || child.has_ended(0)) return;
    cancelled = true;
    child.kill();
  };
  while (!over && (watch[0].fd >= 0 || watch[1].fd >= 0)) {
    end_if_cancelled();
    const int r = ::poll(watch, 2, kCapturePollMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (!child.has_ended(0)) continue;
      // The program has ended; what it left behind may still hold its streams.
      const auto now = std::chrono::steady_clock::now();
      if (drain_since == std::chrono::steady_clock::time_point{}) {
        drain_since = now;
      } else if (now - drain_since >= kCaptureDrainWait) {
        if (group_ended) break;
        child.end_group();
        group_ended = true;
        drain_since = now;
      }
      continue;
    }
    for (int i = 0; i < 2 && !over; ++i) {
      if (watch[i].fd < 0 || watch[i].revents == 0) continue;
      const ssize_t n = ::read(watch[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(watch[i].fd);
        watch[i].fd = -1;
        continue;
      }
      std::string& sink = *sinks[i];
      const uint64_t room = limit > sink.size() ? limit - sink.size() : 0;
      if (static_cast<uint64_t>(n) > room) {
        sink.append(buffer, static_cast<size_t>(room));
        over = true;
      } else {
        sink.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (pollfd& w : watch)
    if (w.fd >= 0) ::close(w.fd);
  if (over) child.kill();
  // The streams are closed; the program may still run.
  while (!child.has_ended(kCapturePollMs)) end_if_cancelled();
  int32_t wait_error = 0;
  answer.status = child.wait(wait_error, 0);
  if (over) {
    answer.status = EXIT_LIMIT_EXCEEDED;
    answer.err =
        format_string("The answer of '%s' is larger than %I64u bytes; it is not read", exe.image().c_str(), limit)
            .to_std();
  }
  return answer.status;
}
