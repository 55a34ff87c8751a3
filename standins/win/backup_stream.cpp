/*
 * Plays a file out as a backup stream and takes such a stream back in, using ordinary descriptor
 * reads and writes. The first call finds a null *context and allocates the state that later calls
 * continue from, so a stream may be cut into buffers of any size; a last call with abort frees
 * that state. Each reading or writing call works on one locked copy of the process-wide settings,
 * which can make it fail on demand. Failures reach the caller as false plus the thread's last
 * error.
 */
#include "standins/win/backup_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "standins/win/winapi.h"

namespace backup_stream {
namespace {

std::mutex g_lock;
settings g_settings;

// Where a file's stream stands between calls.
struct context_state {
  // Reading: the header bytes still to give, then the data from the file's position.
  unsigned char header[HEADER_SIZE];
  uint32_t header_given = 0;
  bool header_made = false;
  // Writing: the header being gathered, and the bytes of its stream still to come.
  uint32_t header_have = 0;
  // While this is above zero, incoming bytes are file data; at zero they belong to the next
  // header.
  uint64_t stream_left = 0;
  uint32_t stream_id = 0;
  uint32_t calls = 0;
};

uint32_t error_of(int err) {
  switch (err) {
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case EACCES:
    case EPERM:
      return 5;
    case EBADF:
      return 6;
    default:
      return 1117;  // ERROR_IO_DEVICE
  }
}

bool fail(uint32_t code) {
  SetLastError(code);
  return false;
}

void put_le(unsigned char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get_le(const unsigned char* p, int n) {
  uint64_t v = 0;
  // Starts from the highest byte so that each shift makes room for the next lower one: bytes 02 01
  // give 1, then 1 << 8 | 2 = 258.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The end of a call without a context pointer (it fails) or with abort (it releases the context).
bool end_call(void** context) {
  if (!context) return fail(87);
  // Deleting null does nothing, so abort before the first real call also succeeds.
  delete static_cast<context_state*>(*context);
  *context = nullptr;
  return true;
}

}  // namespace

std::string stream_header(uint32_t id, uint64_t size) {
  unsigned char h[HEADER_SIZE] = {};
  put_le(h, id, 4);
  // Bytes 4 to 7 (attributes) and 16 to 19 (name size) keep the zeros of the initialiser.
  put_le(h + 8, size, 8);
  return std::string(reinterpret_cast<char*>(h), HEADER_SIZE);
}

bool BackupRead(int fd, unsigned char* buffer, uint32_t n, uint32_t* read, bool abort, bool, void** context) {
  if (read) *read = 0;
  if (!context || abort) return end_call(context);
  auto* c = static_cast<context_state*>(*context);
  settings s = current();
  // Checked before the context is made, so a first call that fails here leaves *context null and
  // nothing to release.
  if (s.read_error) return fail(s.read_error);
  if (!c) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(error_of(errno));
    c = new context_state;
    std::string h = stream_header(BACKUP_DATA, static_cast<uint64_t>(st.st_size));
    memcpy(c->header, h.data(), HEADER_SIZE);
    *context = c;
  }
  uint32_t done = 0;
  while (done < n && c->header_given < HEADER_SIZE) buffer[done++] = c->header[c->header_given++];
  // Keeps reading after a short read, so a successful call returns fewer than n bytes only at the
  // end of the file.
  while (done < n) {
    ssize_t r = ::read(fd, buffer + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(error_of(errno));
    if (r == 0) break;
    done += static_cast<uint32_t>(r);
  }
  if (read) *read = done;
  return true;
}

bool BackupWrite(int fd, const unsigned char* buffer, uint32_t n, uint32_t* written, bool abort, bool, void** context) {
  if (written) *written = 0;
  if (!context || abort) return end_call(context);
  auto* c = static_cast<context_state*>(*context);
  settings s = current();
  if (!c) c = new context_state;
  ++c->calls;
  uint32_t limit = n;
  bool fail_here = s.write_error && s.write_fail_call == c->calls;
  // The count includes header bytes: with n = 30 and write_fail_bytes = 22, a first call takes the
  // header and 2 data bytes, then reports 22 written and fails.
  if (fail_here && s.write_fail_bytes < limit) limit = s.write_fail_bytes;
  uint32_t done = 0;
  uint32_t code = 0;
  while (done < limit && !code) {
    if (c->stream_left == 0 && c->header_have < HEADER_SIZE) {
      c->header[c->header_have++] = buffer[done++];
      if (c->header_have == HEADER_SIZE) {
        c->stream_id = static_cast<uint32_t>(get_le(c->header, 4));
        c->stream_left = get_le(c->header + 8, 8);
        uint32_t name_size = static_cast<uint32_t>(get_le(c->header + 16, 4));
        if (c->stream_id != BACKUP_DATA || name_size != 0) code = s.foreign_stream_error;
        // An empty stream has no data step to clear the count, so it is cleared here to let the
        // next header begin.
        if (c->stream_left == 0) c->header_have = 0;
      }
      continue;
    }
    // Compared in 64 bits before narrowing, since a stream may exceed 4 GiB. With 5 bytes left and
    // 8 in the buffer, 5 are written and the other 3 start the next header.
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(c->stream_left, limit - done));
    ssize_t w = ::write(fd, buffer + done, take);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      code = w < 0 ? error_of(errno) : 1117;
      break;
    }
    done += static_cast<uint32_t>(w);
    c->stream_left -= static_cast<uint64_t>(w);
    if (c->stream_left == 0) c->header_have = 0;
  }
  // The context is handed back even when the call fails: the caller releases it.
  *context = c;
  if (written) *written = done;
  // An error met while writing takes precedence over the scripted one.
  if (!code && fail_here) code = s.write_error;
  if (code) return fail(code);
  return true;
}

volume volume_of(const std::string&) { return current().target; }

settings current() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_settings;
}

void set(const settings& s) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_settings = s;
}

void reset() { set(settings()); }

}  // namespace backup_stream
