/*
 * Moves the raw, still encrypted form of a file between a caller's chunk calls and a platform
 * interface that works by callbacks. openfile() opens the raw context and starts a worker, whose
 * body() stays inside one raw read or write while pieces pass through queue_. On export the worker
 * pushes and readchunk() takes; on import writechunk() pushes and the worker takes.
 * m_callback_retval is the shared stop flag: non-zero makes chunk calls fail and callbacks report
 * an error. A started transfer ends with closefile(), abort() or the destructor, which wait for
 * the worker.
 */
#include "winfs/encryptedfile.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "standins/win/winapi.h"

namespace {

// Traces of the raw transfer, switched by debug word 2.
bool efs_tracing() { return xflag_bit(2, 0x8000); }

// Guards g_bound and the filling of g_raw, so two opens at once cannot both bind.
std::mutex g_binding_lock;
bool g_bound = false;
efs_raw::entry_points g_raw{};

// The raw interface, bound once; a failed binding is tried again by the next open.
const efs_raw::entry_points* raw_interface() {
  std::lock_guard<std::mutex> hold(g_binding_lock);
  if (!g_bound) g_bound = efs_raw::bind(g_raw);
  return g_bound ? &g_raw : nullptr;
}

std::atomic<uint32_t> g_name_counter{0};

// The native path of a file-system call: Windows paths through the volume mappings when translate
// is set.
std::string native_of(const upath& p, bool translate) {
  std::string out;
  if (translate && p.kind() == 2) {
    // When the translated path has no native form, the path as given is tried below; if that fails
    // too, the result is empty.
    upath translated(p.patha("OpenEncryptedFileRaw", true, false), 2);
    if (translated.native(out)) return out;
  }
  if (!p.native(out)) out.clear();
  return out;
}

// The platform calls a plain function, so the object travels as the context pointer that body()
// passes along with it.
uint32_t export_trampoline(const unsigned char* data, void* context, uint32_t length) {
  return static_cast<uint32_t>(static_cast<encryptedfile*>(context)->read_callback_helper(data, length));
}

uint32_t import_trampoline(unsigned char* data, void* context, uint32_t* length) {
  return static_cast<uint32_t>(static_cast<encryptedfile*>(context)->write_callback_helper(data, length));
}

}  // namespace

encryptedfile::encryptedfile() = default;

// The worker uses the members, so it must have ended before they are destroyed: an open transfer
// is closed first, then the thread is joined.
encryptedfile::~encryptedfile() {
  if (running_ && !closed_) closefile();
  join();
}

uint32_t encryptedfile::name_counter() { return g_name_counter.load(); }

// Makes the next open bind again; the entry points already in g_raw stay until then.
void encryptedfile::forget_binding() {
  std::lock_guard<std::mutex> hold(g_binding_lock);
  g_bound = false;
}

// Tries the open in steps, each only for the error it can cure: the translated path, then for a
// hidden file at restore the hidden mode and a cleared attribute, then the untranslated path. The
// worker starts only if the last attempt returned 0, and that attempt's code is both returned and
// set as the last error.
int32_t encryptedfile::openfile(const upath& p, bool write) {
  const bool tracing = efs_tracing();
  std::string image = p.image().c_str();
  if (tracing)
    debug::printf("encryptedfile::openfile (this: %p) path=%s, write_mode=%d", static_cast<void*>(this), image.c_str(),
                  write ? 1 : 0);
  // An object carries one transfer: a second open is refused, also after the first has ended.
  if (m_pvContext.load() || running_) {
    debug::printf("|encryptedfile::openfile (this: %p) FAILED file already open", static_cast<void*>(this));
    SetLastError(ERROR_OPEN_FAILED);
    return ERROR_OPEN_FAILED;
  }
  const efs_raw::entry_points* raw = raw_interface();
  if (!raw) {
    // Without the raw interface nothing can be read or written: an error, not an empty success.
    debug::printf("|encryptedfile::openfile (this: %p) cannot bind the raw interface", static_cast<void*>(this));
    SetLastError(ERROR_PROC_NOT_FOUND);
    return ERROR_PROC_NOT_FOUND;
  }
  uint32_t mode = write ? efs_raw::CREATE_FOR_IMPORT : efs_raw::CREATE_FOR_EXPORT;
  std::string native = native_of(p, true);
  if (!write) {
    int64_t size = 0;
    // Only an export asks for the size. A failure here is traced and does not stop the open.
    if (raw->file_size(native.c_str(), &size))
      m_filesize = size;
    else
      debug::printf("|encryptedfile::openfile (this: %p) CreateFile failed: %s", static_cast<void*>(this),
                    strerror(errno));
  }
  void* context = nullptr;
  // Captures context by reference, so each trace shows the value left by the attempt just made.
  auto trace_open = [&](const char* form, uint32_t r, uint32_t m) {
    if (tracing)
      debug::printf(form, static_cast<void*>(this), p.patha("OpenEncryptedFileRaw", true, true).c_str(),
                    static_cast<long long>(m_filesize), static_cast<int>(r), static_cast<int>(m), context);
  };
  uint32_t r = raw->open_raw(native.c_str(), mode, &context);
  trace_open("encryptedfile::openfile(1) (this: %p) '%s' m_filesize=%lld, dwRetCode=%d, ulMode=%d, m_pvContext=%p", r,
             mode);
  if (mode == efs_raw::CREATE_FOR_IMPORT && r == efs_raw::ERR_ACCESS_DENIED) {
    // A hidden file at restore: overwrite it as hidden, else clear the attribute and try again.
    uint32_t attributes = efs_raw::get_file_attributes(native.c_str());
    if (attributes != efs_raw::INVALID_FILE_ATTRIBUTES && (attributes & efs_raw::FILE_ATTRIBUTE_HIDDEN)) {
      uint32_t hidden_mode = efs_raw::CREATE_FOR_IMPORT | efs_raw::OVERWRITE_HIDDEN;
      r = raw->open_raw(native.c_str(), hidden_mode, &context);
      trace_open("encryptedfile::openfile(2) (this: %p) '%s' m_filesize=%lld, dwRetCode=%d, ulMode=%d, m_pvContext=%p",
                 r, hidden_mode);
      // The debug bit forbids touching the file's attributes; the access error then stands.
      if (r == efs_raw::ERR_ACCESS_DENIED && !xflag_bit(18, 0x40000)) {
        efs_raw::set_file_attributes(native.c_str(), attributes & ~efs_raw::FILE_ATTRIBUTE_HIDDEN);
        r = raw->open_raw(native.c_str(), mode, &context);
        trace_open(
            "encryptedfile::openfile(3) (this: %p) '%s' m_filesize=%lld, dwRetCode=%d, ulMode=%d, m_pvContext=%p", r,
            mode);
      }
    }
  }
  // Looks at the code of whichever attempt came last. The path is now built without the volume
  // mappings, in the original mode.
  if (r == ERROR_BAD_DEVICE) {
    output::msg(output::WARNING,
                "Windows Restriction: Cannot read encrypted file with OTM, using regular file system: %s",
                image.c_str());
    r = raw->open_raw(native_of(p, false).c_str(), mode, &context);
    trace_open(
        "encryptedfile::openfile (this: %p) non-OTM '%s' m_filesize=%lld, dwRetCode=%d, ulMode=%d, m_pvContext=%p", r,
        mode);
  }
  if (r != 0) {
    m_pvContext = nullptr;
  } else {
    char name[8];
    // The modulo keeps the number to two hex digits, so "encrFF" and its NUL need 7 of the 8
    // bytes. Names repeat after 256 opens.
    snprintf(name, sizeof name, "encr%02X", g_name_counter.fetch_add(1) % 256);
    setname(ustring(name));
    path_ = p;
    m_callback_retval = 0;
    result_ = 0;
    m_write_mode = write;
    raw_ = raw;
    m_pvContext = context;
    running_ = true;
    // Starts last: body() reads the path, mode, interface and context set above from the other
    // thread.
    start();
  }
  if (tracing || r != 0)
    debug::printf("encryptedfile::openfile (this: %p) returning %d", static_cast<void*>(this), static_cast<int>(r));
  SetLastError(r);
  return static_cast<int32_t>(r);
}

// Runs on the worker. The order at the end matters: the result is stored, the queue is ended, and
// done_ is released last, because closefile() reads result_ once done_ lets it through.
void encryptedfile::body() {
  void* context = m_pvContext.load();
  debug::printf("|encryptedfile::body (this: %p) m_pvContext=%p, m_write_mode=%d, m_filesize=%lld, path=%s",
                static_cast<void*>(this), context, m_write_mode ? 1 : 0, static_cast<long long>(m_filesize),
                path_.image().c_str());
  // The whole transfer happens inside this one call, which calls the trampoline again and again
  // until the data ends or a callback returns an error.
  uint32_t r = m_write_mode ? raw_->write_raw(import_trampoline, this, context)
                            : raw_->read_raw(export_trampoline, this, context);
  raw_->close_raw(context);
  result_ = static_cast<int32_t>(r);
  if (r != 0) {
    debug::printf("|encryptedfile::body (this: %p) FAILED with error %d", static_cast<void*>(this),
                  static_cast<int>(r));
    // A writer must not wait for room that nobody will make: it stops at its next piece.
    m_callback_retval = 1;
  }
  // Marks the end of the data: pieces already queued can still be taken, and after them take()
  // learns that no more will come.
  queue_.terminate();
  // Pieces of a failed raw write that nobody will take give their room back, so a writer waiting
  // for room goes on.
  bool terminated = false;
  while (m_write_mode && queue_.size() > 0 && queue_.wait_pop(terminated, 1)) {
  }
  // Keeps the context set until the end was seen. On export, take() in the reader's thread
  // releases this, or release_and_wait() at a close; on import, the worker's own take() has
  // released it already when it met the end.
  if (r == 0) drained_.wait(0);
  m_pvContext = nullptr;
  done_.release(1);
}

int32_t encryptedfile::read_callback_helper(const unsigned char* data, uint32_t length) {
  if (length > 0 && m_callback_retval.load() == 0) queue_.push(new qelem(data, length));
  // Read again after the push, which may have waited for room while abort() or closefile() set the
  // flag; a non-zero value ends the raw read.
  int32_t retval = m_callback_retval.load();
  if (efs_tracing() || retval != 0)
    debug::printf("encryptedfile::read_callback_helper (this: %p) returning bytes=%d, retval=%d",
                  static_cast<void*>(this), static_cast<int>(length), retval);
  return retval;
}

// Fills dst with up to n bytes across piece borders, waiting for more when the queue is empty.
// Returns false at the end of the data, with count still telling what was copied before it. It
// adds to count, so callers start it at 0. With pieces of 6 and 8 bytes and n = 10, the first is
// used up and 4 bytes of the second are copied, leaving its position at 4.
bool encryptedfile::take(char* dst, uint32_t n, uint32_t& count) {
  uint32_t copied = 0;
  while (copied < n) {
    // The end is remembered, so a call after it returns at once instead of asking the ended queue
    // again.
    if (end_seen_.load()) {
      drained_.release(1);
      return false;
    }
    bool terminated = false;
    // Only peeks, so that a piece used in part stays at the head with its position for the next
    // call.
    componentp head = queue_.wait_peek(terminated);
    if (!head) {
      if (terminated) {
        // The end is acknowledged at once: the worker need not wait for another call.
        end_seen_ = true;
        drained_.release(1);
        return false;
      }
      continue;
    }
    auto* piece = static_cast<qelem*>(head.get());
    auto left = static_cast<uint32_t>(piece->data.size() - static_cast<size_t>(piece->position));
    uint32_t want = n - copied;
    // A piece of exactly the wanted size takes the path below and is popped, so no used-up piece
    // is left at the head.
    if (left > want) {
      memcpy(dst + copied, piece->data.data() + piece->position, want);
      piece->position += want;
      copied += want;
      count += want;
      return true;
    }
    componentp taken = queue_.wait_pop(terminated);
    memcpy(dst + copied, piece->data.data() + piece->position, left);
    copied += left;
    count += left;
  }
  return true;
}

bool encryptedfile::readchunk(void* buf, uint32_t* count, uint32_t bufsize) {
  void* context = m_pvContext.load();
  const bool tracing = efs_tracing();
  if (tracing)
    debug::printf(
        "encryptedfile::readchunk (this: %p) m_pvContext=%p, pBuf=%p, pbytesreturned=%d, bufsize=%d, m_write_mode=%d, "
        "m_callback_retval=%d",
        static_cast<void*>(this), context, buf, count ? static_cast<int>(*count) : 0, static_cast<int>(bufsize),
        m_write_mode ? 1 : 0, m_callback_retval.load());
  // The transfer may have ended already: the queue still holds what the raw read delivered.
  if (buf && count && bufsize && (context || (running_ && !closed_)) && !m_write_mode) {
    // After a failure or an abort, pieces still queued are not handed out, and *count keeps its
    // old value.
    if (m_callback_retval.load() != 0) return false;
    *count = 0;
    take(static_cast<char*>(buf), bufsize, *count);
    if (tracing)
      debug::printf("encryptedfile::readchunk (this: %p) m_pvContext=%p, read %d bytes", static_cast<void*>(this),
                    context, static_cast<int>(*count));
    // A short last chunk still counts as success; the call after it gives 0 bytes and false. False
    // alone does not tell the end from an error: closefile() returns the transfer's result.
    return *count > 0;
  }
  output::msg(output::ERROR, "Error while trying to read encrypted file data from '%s'", path_.image().c_str());
  debug::printf(
      "|encryptedfile::readchunk (this: %p) FAILED pBuf=%p, pbytesreturned=%d, bufsize=%d, m_pvContext=%p, "
      "m_write_mode=%d, m_callback_retval=%d: %s",
      static_cast<void*>(this), buf, count ? static_cast<int>(*count) : 0, static_cast<int>(bufsize), context,
      m_write_mode ? 1 : 0, m_callback_retval.load(), "no open raw read");
  return false;
}

bool encryptedfile::writechunk(const void* buf, uint32_t bytecount) {
  void* context = m_pvContext.load();
  if (efs_tracing())
    debug::printf(
        "encryptedfile::writechunk (this: %p) Context=%p, pBuf=%p, bytecount=%d, m_write_mode=%d, m_callback_retval=%d",
        static_cast<void*>(this), context, buf, static_cast<int>(bytecount), m_write_mode ? 1 : 0,
        m_callback_retval.load());
  if (!context || !m_write_mode) {
    output::msg(output::ERROR, "Error while trying to write encrypted file data to '%s'", path_.image().c_str());
    debug::printf(
        "|encryptedfile::writechunk (this: %p) FAILED m_pvContext=%p, m_write_mode=%d, m_callback_retval=%d: %s",
        static_cast<void*>(this), context, m_write_mode ? 1 : 0, m_callback_retval.load(), "no open raw write");
    return false;
  }
  if (m_callback_retval.load() != 0) return false;
  if (bytecount == 0) return true;
  // True means that the piece is queued, not that it is written; a failed raw write shows in a
  // later call or in closefile().
  queue_.push(new qelem(buf, bytecount));
  return true;
}

// Runs on the worker. *length comes in as the room in the buffer and goes out as the bytes
// supplied, where 0 tells the raw write that the data has ended. After a stop, bytes already taken
// are not reported.
int32_t encryptedfile::write_callback_helper(unsigned char* buffer, uint32_t* length) {
  uint32_t count = 0;
  take(reinterpret_cast<char*>(buffer), *length, count);
  int32_t retval = m_callback_retval.load();
  *length = retval == 0 ? count : 0;
  if (efs_tracing() || retval != 0)
    debug::printf("encryptedfile::write_callback_helper (this: %p) returning bytes=%d, retval=%d",
                  static_cast<void*>(this), static_cast<int>(*length), retval);
  return retval;
}

void encryptedfile::release_and_wait() {
  queue_.terminate();
  // The worker may wait for the end's acknowledgement, or (reading) for room in a full queue.
  drained_.release(1);
  bool terminated = false;
  // Repeats until the worker releases done_. On export the queue is emptied each time round, since
  // a worker waiting for room could push once more; on import nothing is popped here, because
  // those pieces still have to reach the file.
  for (;;) {
    while (!m_write_mode && queue_.size() > 0 && queue_.wait_pop(terminated, 1)) {
    }
    if (!done_.wait(20)) break;
  }
  closed_ = true;
  join();
}

int32_t encryptedfile::closefile() {
  // A transfer that was started is waited for even when the worker has ended: its result counts.
  if (!running_ || closed_) return 0;
  // An export closed early is told to stop. An import keeps the flag at 0, so the pieces still
  // queued are written before the worker ends.
  if (!m_write_mode) m_callback_retval = 1;
  release_and_wait();
  debug::printf("|encryptedfile::closefile (this: %p) '%s' returning %d", static_cast<void*>(this),
                path_.image().c_str(), result_);
  SetLastError(static_cast<uint32_t>(result_));
  return result_;
}

// Stops either direction through the flag and gives no result; a closefile() after it returns 0.
void encryptedfile::abort() {
  if (!running_ || closed_) return;
  m_callback_retval = 1;
  release_and_wait();
}

// Splits the size into two words, either of which may be left out with null: 0x123456789 gives
// high 1 and low 0x23456789.
void encryptedfile::filesize(uint32_t* high, uint32_t* low) const {
  if (high) *high = static_cast<uint32_t>(static_cast<uint64_t>(m_filesize) >> 32);
  if (low) *low = static_cast<uint32_t>(m_filesize);
}
