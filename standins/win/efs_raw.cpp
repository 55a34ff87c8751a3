/*
 * Serves raw export and import of files by plain reads and writes, with failures that tests can
 * set. Opening makes a context that remembers path and direction, a transfer checks that direction
 * and opens the file itself, and closing frees the context. Settings, hidden paths, the open log
 * and the index of the next scripted error share one mutex, which is not held while callbacks run
 * or file data moves.
 */
#include "standins/win/efs_raw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

namespace efs_raw {
namespace {

std::mutex g_lock;
settings g_settings;
std::set<std::string> g_hidden;
std::string g_open_log;
int g_next_error = 0;

// An open raw file.
struct raw_context {
  std::string path;
  bool import = false;
};

// A directory counts as access denied, which matches what open_raw answers for a path that is no
// regular file.
DWORD windows_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERR_ACCESS_DENIED;
    default:
      return ERR_INVALID_PARAMETER;
  }
}

DWORD open_raw(const char* path, ULONG flags, PVOID* context) {
  if (!context) return ERR_INVALID_PARAMETER;
  *context = nullptr;
  std::string p = path ? path : "";
  bool hidden;
  bool refuse_overwrite;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_open_log += std::to_string(flags) + ":" + p + "\n";
    // A 0 stops the walk without moving the index: {5, 32, 0, 0} fails two opens, then the normal
    // rules apply. The log line comes first, so failed opens are logged too.
    if (g_next_error < 4 && g_settings.open_errors[g_next_error] != 0) return g_settings.open_errors[g_next_error++];
    hidden = g_hidden.count(p) > 0;
    refuse_overwrite = g_settings.hidden_refuses_overwrite;
  }
  bool import = (flags & CREATE_FOR_IMPORT) != 0;
  if (import) {
    // The import target is not touched here; a path that cannot be created shows up only in
    // write_raw.
    if (hidden && (!(flags & OVERWRITE_HIDDEN) || refuse_overwrite)) return ERR_ACCESS_DENIED;
  } else {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return windows_error(errno);
    if (!S_ISREG(st.st_mode)) return ERR_ACCESS_DENIED;
  }
  *context = new raw_context{p, import};
  return NO_ERROR;
}

DWORD read_raw(export_callback callback, PVOID callback_context, PVOID context) {
  auto* c = static_cast<raw_context*>(context);
  if (!c || c->import || !callback) return ERR_INVALID_PARAMETER;
  int fd = ::open(c->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return windows_error(errno);
  // With a size of 0, read would return 0 at once and look like the end of the file, so at least
  // one byte is asked for.
  ULONG piece = current().piece_size;
  std::vector<unsigned char> buf(piece ? piece : 1);
  DWORD result = NO_ERROR;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      result = windows_error(errno);
      break;
    }
    if (n == 0) break;
    if (callback(buf.data(), callback_context, static_cast<ULONG>(n)) != 0) break;  // the caller stops
  }
  ::close(fd);
  // A real failure wins over the scripted one, which applies after the bytes have gone across.
  return result ? result : current().transfer_error;
}

DWORD write_raw(import_callback callback, PVOID callback_context, PVOID context) {
  auto* c = static_cast<raw_context*>(context);
  if (!c || !c->import || !callback) return ERR_INVALID_PARAMETER;
  int fd = ::open(c->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return windows_error(errno);
  std::vector<unsigned char> buf(65536);
  DWORD result = NO_ERROR;
  for (;;) {
    // Goes in as the buffer's capacity and comes back as the bytes supplied; the callback must not
    // raise it, since that many bytes are then taken from buf.
    ULONG length = static_cast<ULONG>(buf.size());
    DWORD answer = callback(buf.data(), callback_context, &length);
    if (answer != 0) {
      result = answer;
      break;
    }
    if (length == 0) break;
    if (::write(fd, buf.data(), length) != static_cast<ssize_t>(length)) {
      result = windows_error(errno);
      break;
    }
  }
  ::close(fd);
  return result ? result : current().transfer_error;
}

void close_raw(PVOID context) { delete static_cast<raw_context*>(context); }

bool file_size(const char* path, int64_t* size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (ok && size) *size = st.st_size;
  ::close(fd);
  return ok;
}

}  // namespace

bool bind(entry_points& out) {
  if (current().binding_fails) return false;
  out = {open_raw, read_raw, write_raw, close_raw, file_size};
  return true;
}

DWORD get_file_attributes(const char* path) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return INVALID_FILE_ATTRIBUTES;
  std::lock_guard<std::mutex> hold(g_lock);
  return g_hidden.count(path) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
}

bool set_file_attributes(const char* path, DWORD attributes) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return false;
  // set_hidden takes g_lock itself, so the lock must not be held here.
  set_hidden(path, (attributes & FILE_ATTRIBUTE_HIDDEN) != 0);
  return true;
}

settings current() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_settings;
}

void set(const settings& s) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_settings = s;
  // Without this, an index left from the earlier list would skip entries of the new one.
  g_next_error = 0;
}

void set_hidden(const std::string& path, bool hidden) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (hidden)
    g_hidden.insert(path);
  else
    g_hidden.erase(path);
}

void reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_settings = settings();
  g_hidden.clear();
  g_open_log.clear();
  g_next_error = 0;
}

std::string open_log() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_open_log;
}

}  // namespace efs_raw
