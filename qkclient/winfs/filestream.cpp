/*
 * Carries one file between the disk and a backup or restore by one of three routes: the raw
 * encrypted transfer, BackupRead and BackupWrite with their context, or plain reads and writes.
 * create opens for reading; createforrestore has the item make the file and then opens it or
 * adopts its descriptor for writing. Sequential and positioned calls share one handle offset,
 * which position_ follows. Failures travel through the system's last error, which report_io_error
 * turns into a message and a failure level, so it must still be intact when that runs. close ends
 * whichever route was in use.
 */
#include "winfs/filestream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "file/fileref.h"
#include "platform/osversion.h"
#include "platform/privileges.h"
#include "platform/sysio.h"
#include "standins/win/backup_stream.h"
#include "standins/win/winapi.h"

namespace {

constexpr const char* kStreamSource = "filestream";

// Goes up once for each filecreate call, the retry under a new name included, and is not lowered
// when a file is closed.
std::atomic<int32_t> g_open_file_count{0};

bool stream_tracing() { return xflag_bit(2, 0x10000); }

void stream_trace(const char* fmt, ...) QK_PRINTF(1, 2);
void stream_trace(const char* fmt, ...) {
  // The check comes before the formatting, but callers' arguments are evaluated even with tracing
  // off, so they must be cheap and free of side effects.
  if (!stream_tracing()) return;
  va_list args;
  va_start(args, fmt);
  debug::vprintf(fmt, args);
  va_end(args);
}

// The Windows release kind (25 when it cannot be determined).
int32_t release_kind() {
  // The fallback of 25 passes the checks for at least 7 and at least 23 but not the one for
  // exactly 17, so an unknown system is treated as a recent one.
  try {
    return win_os_version_info::get()->kind();
  } catch (...) {
    return 25;
  }
}

void set_error_from_errno(int err) { SetLastError(static_cast<uint32_t>(system_error_from_errno(err))); }

// fileopen answers these errors through its in_use flag, so that its caller can tell a busy file
// from a broken one.
bool in_use_error(uint32_t e) { return e == 32 || e == 33 || e == 303 || e == 1224; }

std::string stream_native_path(const upath& p) {
  std::string out;
  // A failed conversion may leave part of a path in out; callers get an empty string instead.
  if (!p.native(out)) out.clear();
  return out;
}

// Writes all n bytes (count: how many went out); false with the system's last error set. A call
// that writes nothing fails too, or the loop would never end.
bool write_whole(int fd, const void* src, int32_t n, uint32_t& count) {
  // count must be 0 on entry. After a short write the loop goes on from there: with n = 100 and 60
  // bytes out, the next call writes 40 from offset 60.
  while (count < static_cast<uint32_t>(n)) {
    ssize_t w = ::write(fd, static_cast<const char*>(src) + count, static_cast<size_t>(n) - count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it.
      set_error_from_errno(w < 0 ? errno : EIO);
      return false;
    }
    count += static_cast<uint32_t>(w);
  }
  return true;
}

// A drive on another machine (NFS, SMB, CIFS).
bool remote_drive(const upath& p) {
  struct statfs st {};
  // A path that cannot be examined counts as local; the answer only selects the wording of an
  // error message.
  if (sysio::statfs(ustring(stream_native_path(p).c_str()), &st) != 0) return false;
  // The cut to 32 bits lets a sign-extended f_type still equal the two constants whose top bit is
  // set.
  auto magic = static_cast<uint32_t>(st.f_type);
  return magic == 0x6969u || magic == 0x517Bu || magic == 0xFF534D42u || magic == 0xFE534D42u;
}

}  // namespace

filestream::filestream() = default;

filestream::~filestream() {
  debug::printf("filestream::~filestream %s", path_.image().c_str());
  close();
}

void filestream::set_no_security(bool on) { item_record::no_security = on; }

// Read afresh at each backup call, so changing the flag in mid-stream affects the calls that
// follow.
bool filestream::process_security() const { return !item_record::no_security.load(); }

const char* filestream::stream_name(uint32_t id) {
  static const char* const names[] = {"BACKUP_DATA",           "BACKUP_EA_DATA",      "BACKUP_SECURITY_DATA",
                                      "BACKUP_ALTERNATE_DATA", "BACKUP_LINK",         "BACKUP_PROPERTY_DATA",
                                      "BACKUP_OBJECT_ID",      "BACKUP_REPARSE_DATA", "BACKUP_SPARSE_BLOCK"};
  // Ids start at 1, so id 4 takes names[3], BACKUP_ALTERNATE_DATA; 0 and anything above 9 give
  // "Unknown".
  return id >= 1 && id <= 9 ? names[id - 1] : "Unknown";
}

// ---- Unsupported block operations ----

void filestream::unsupported_op() const { debug::assertfailed(false, "false", kStreamSource, __LINE__); }
int32_t filestream::size() const { return fileoffset(size_).to_int32(); }
// The block interface expects these operations, but a stream holds no block in memory. Should the
// assertion return, the pointer versions answer null.
const char* filestream::constdata() const {
  unsupported_op();
  return nullptr;
}
char* filestream::data() {
  unsupported_op();
  return nullptr;
}
char* filestream::dataat(int32_t) {
  unsupported_op();
  return nullptr;
}
void filestream::hashdata(lowhashimpl*) { unsupported_op(); }
void filestream::getall(void*) { unsupported_op(); }
void filestream::setall(const void*) { unsupported_op(); }
void filestream::zeroall() { unsupported_op(); }
void filestream::setdata(int32_t, int32_t, const void*) { unsupported_op(); }
void filestream::zerodata(int32_t, int32_t) { unsupported_op(); }
void filestream::getdata64(fileoffset, int32_t, void*) { unsupported_op(); }
void filestream::setdata64(fileoffset, int32_t, const void*) { unsupported_op(); }

void filestream::getdata(int32_t offset, int32_t n, void* dst) {
  // pread answers -1 on failure and a short count at the end of the data. With n = 100 and got =
  // 60 the last 40 bytes are zeroed; with got = -1 all 100 are.
  int32_t got = pread(offset, n, dst);
  if (got != n) {
    debug::assertfailed(false, "n == size", kStreamSource, __LINE__);
    // What was not read is zeros, never the buffer's old bytes.
    int32_t from = std::max(got, 0);
    if (dst && n > from) memset(static_cast<char*>(dst) + from, 0, static_cast<size_t>(n - from));
  }
}

// ---- Errors ----

int32_t filestream::classify(uint32_t error, bool fatal_allowed) {
  // Answers 0 (fatal) or 1 (an error of this file). The listed codes are fatal only if the caller
  // allows it and the flag bit is clear: 112 gives 0 with fatal_allowed and 1 without, while 5
  // gives 1 either way.
  switch (error) {
    case 15:
    case 19:
    case 20:
    case 26:
    case 34:
    case 39:
    case 55:
    case 57:
    case 64:
    case 65:
    case 107:
    case 108:
    case 109:
    case 112:
    case 1115:
    case 1126:
    case 1127:
    case 1128:
      return fatal_allowed && !xflag_bit(15, 0x80) ? 0 : 1;
    default:
      return 1;
  }
}

void filestream::report_io_error(const char* what, bool fatal_allowed, int32_t level) {
  // Taken first, because the calls below may change the last error. Callers must therefore set or
  // restore it just before they report.
  uint32_t e = GetLastError();
  // NO_FAILURE asks for classification; any other level is used as given, and fatal_allowed then
  // has no effect.
  if (level == NO_FAILURE) level = classify(e, fatal_allowed);
  failure_level_ = level;
  int kind = level == 0 ? output::MSG_FATAL : level == 1 ? output::MSG_ERROR : output::MSG_WARNING;
  output::msg(kind, "I/O error: Unable to %s \"%s\" (%s).", what, path_.image().c_str(),
              platerror(static_cast<int32_t>(e)).describe().c_str());
  // Only level 0 marks the whole run as failed; levels 1 and 2 stay with this file.
  if (level == 0) RunStage::current().set_exit(EXIT_MISC, "I/O error in filestream", true);
}

// ---- Opening ----

bool filestream::fileopen(int32_t mode, bool& in_use, int32_t options) {
  // Forgets the former state without closing handle_, so a descriptor still open there has to be
  // closed before this is called.
  in_use = false;
  encrypted_file_.reset();
  handle_ = -1;
  if (encrypted_ && !xflag_bit(21, 0x4)) {
    encrypted_file_ = std::make_unique<encryptedfile>();
    // Any mode other than 0 means a raw write; the finer mode bits matter only to the ordinary
    // open below.
    int32_t r = encrypted_file_->openfile(path_, mode != 0);
    if (r != 0) {
      encrypted_file_.reset();
      // A busy file is flagged and not reported here, since the caller may have another way to go
      // on. Other errors are reported at once, with the level fixed at 1.
      if (in_use_error(static_cast<uint32_t>(r))) {
        in_use = true;
      } else {
        SetLastError(static_cast<uint32_t>(r));
        report_io_error("open encrypted file", false, 1);
      }
      debug::printf("filestream::fileopen(mode=%d) encrypted failed, res=%d: %s", mode, r, path_.image().c_str());
    }
    return is_open();
  }
  const bool nt = release_kind() >= 7;
  // A context belongs to one pass over one handle, so a newly opened handle starts without one.
  backup_context_ = nullptr;
  // rw, creation and flags serve only the trace below; what the open really does is decided by
  // how. A change of behaviour has to be made in how as well.
  uint32_t rw = 0x80000000u;     // GENERIC_READ
  uint32_t creation = 3;         // OPEN_EXISTING
  uint32_t flags = 0x08000000u;  // FILE_FLAG_SEQUENTIAL_SCAN
  int how = O_RDONLY;
  if (mode & 0x2) {
    rw |= 0x40000000u;  // GENERIC_WRITE
    how = O_RDWR;
    if (backup_calls_ && nt) {
      rw |= 0x00040000u;  // WRITE_DAC
      privilegeholder take_ownership(privilegeholder::TAKE_OWNERSHIP);
      if (take_ownership.held()) rw |= 0x00080000u;  // WRITE_OWNER
    } else if (nt) {
      rw |= 0x00020000u;  // READ_CONTROL
    }
    bool create_new = (mode & 0x100) != 0, empty = (mode & 0x200) != 0;
    // Of the mode bits, 0x100 allows creation and 0x200 empties the file. filecreate's 0x202 thus
    // gives 5 and O_TRUNC without O_CREAT: the file must already exist and is cut to nothing.
    creation = create_new ? (empty ? 2 : 4) : (empty ? 5 : 3);
    if (create_new) how |= O_CREAT;
    if (empty) how |= O_TRUNC;
  } else if (nt) {
    rw |= 0x00020000u;
  }
  if (nt && backup_calls_) {
    flags |= 0x02000000u | 0x00100000u;          // BACKUP_SEMANTICS, OPEN_NO_RECALL
    if (!(options & 0x1)) flags |= 0x00200000u;  // OPEN_REPARSE_POINT
  }
  // A restore writes a reparse point's own file, never through a link planted at its path, unless
  // the options follow links.
  if ((mode & 0x2) && backup_calls_ && !(options & 0x1)) how |= O_NOFOLLOW;
  debug::printf(
      "filestream::fileopen calling CreateFile(path='%s', openmode=%d, use_backup_calls=%d, isNT=%d, winrwmode=%#x, "
      "wincrmode=%#x flags=%#x",
      path_.image().c_str(), mode, backup_calls_ ? 1 : 0, nt ? 1 : 0, rw, creation, flags);
  std::string native;
  std::string why;
  int fd = -1;
  if (!path_.native(native, &why)) {
    // No system call has failed here, so the error is set by hand; fd stays -1 and the common
    // failure branch below takes over.
    SetLastError(3);  // ERROR_PATH_NOT_FOUND
  } else {
    // The permissions 0640 apply only if O_CREAT makes a new file, and the process's umask narrows
    // them further.
    fd = sysio::open(ustring(native.c_str()), how, 0640);
    if (fd < 0) set_error_from_errno(errno);
  }
  if (fd < 0) {
    uint32_t e = GetLastError();
    // Unlike the encrypted route, this one prints no error message; the caller reads the last
    // error and decides on the report.
    if (in_use_error(e)) in_use = true;
    debug::printf("filestream::fileopen CreateFile(%s) failed: exit code %d", path_.image().c_str(),
                  static_cast<int>(e));
    return false;
  }
  handle_ = fd;
  // With this flag bit set the type is not examined, so character devices are opened like other
  // files.
  if (!xflag_bit(6, 0x2)) {
    struct stat st {};
    // 2 is a character device, 3 a pipe, 1 anything else and 0 a failed fstat. Only 2 is turned
    // away; its handle is closed and the final is_open makes the call fail.
    int type = fstat(fd, &st) == 0 ? (S_ISCHR(st.st_mode) ? 2 : S_ISFIFO(st.st_mode) ? 3 : 1) : 0;
    debug::printf("filestream::fileopen CreateFile(%s) succeeded, h=0x%x, type=%d", path_.image().c_str(), fd, type);
    if (type == 2) {
      ::close(fd);
      handle_ = -1;
      output::msg(output::MSG_WARNING, "File %s is a device file.  Ignoring file.", path_.image().c_str());
    }
  }
  if (handle_ != -1 && xflag_bit(11, 0x2))
    debug::printf("filestream OPEN file %d \"%s\"", handle_, path_.image().c_str());
  return is_open();
}

void filestream::create(const upath& p, fileoffset size, bool exclusive, bool backup_calls, bool encrypted,
                        int32_t options) {
  backup_calls_ = backup_calls;
  encrypted_ = encrypted;
  path_ = p;
  // close reads this to choose between ending a BackupRead and a BackupWrite.
  mode_ = 0;
  // The flag bit drops the backup calls along with the raw route, so such a file is read with
  // plain reads.
  if (encrypted && xflag_bit(21, 0x4)) backup_calls_ = encrypted_ = false;
  stream_trace("filestream::create path=%s, size=%lld, exclusive=%d, use_backup_calls=%d, encrypted=%d",
               path_.image().c_str(), static_cast<long long>(size), exclusive ? 1 : 0, backup_calls_ ? 1 : 0,
               encrypted_ ? 1 : 0);
  bool in_use = false;
  // On success the size is the caller's figure, not one measured from the opened file.
  if (!fileopen(0, in_use, options))
    failure_level_ = 1;
  else
    size_ = size;
}

bool filestream::filecreate(restore_item& item, bool keep, bool short_name, bool& security_lost, bool& was_open) {
  debug::printf("filestream::filecreate=%s open_file_count=%d", path_.image().c_str(), ++g_open_file_count);
  encrypted_file_.reset();
  handle_ = -1;
  security_lost = was_open = false;
  bool ok = item.createforrestore(process_security(), short_name, security_lost, was_open);
  // keep preserves the old content. This mode matters only if the path is opened again below; an
  // adopted descriptor is used as the item made it.
  int32_t mode = keep ? 2 : 0x202;
  if (!ok) {
    // Saved here and put back after the trace, because createforrestore reports from the last
    // error.
    uint32_t e = GetLastError();
    debug::printf("filecreate:createforrestore failed (wasopen=%d, securitylost=%d): %s%s", was_open ? 1 : 0,
                  security_lost ? 1 : 0, item.path().image().c_str(),
                  errno ? (std::string(" (") + strerror(errno) + ")").c_str() : "");
    SetLastError(e);
  }
  // Recorded even when the creation failed; explain_backup_write later uses it to recognise a
  // source file system the target cannot match.
  if (item.windows_item()) source_fs_ = item.source_fs();
  if (!ok) return false;
  // The file the creation made is written through its own descriptor, never found again by its
  // name (an encrypted file goes through the raw writer, which opens the path itself).
  const int32_t made = item.take_restored_handle();
  if (made >= 0 && !(encrypted_ && !xflag_bit(21, 0x4))) {
    handle_ = made;
    backup_context_ = nullptr;
    return true;
  }
  // Reached when the raw writer will open the path itself; without this the descriptor would leak.
  if (made >= 0) ::close(made);
  bool in_use = false;
  if (!fileopen(mode, in_use, 0)) {
    uint32_t e = GetLastError();
    debug::printf("filecreate:fileopen failed (mode=%d): %s", mode, path_.image().c_str());
    SetLastError(e);
    return false;
  }
  return true;
}

bool filestream::createforrestore(restore_item& item, bool keep, bool backup_calls, bool short_name, void*,
                                  int32_t policy, bool& new_name) {
  new_name = false;
  backup_calls_ = backup_calls;
  encrypted_ = item.encrypted();
  path_ = item.path();
  // Marks the stream as a restore before anything can fail, so that close ends it with
  // BackupWrite.
  mode_ = 1;
  if (encrypted_ && xflag_bit(21, 0x4)) backup_calls_ = encrypted_ = false;
  bool security_lost = false, was_open = false;
  if (!filecreate(item, keep, short_name, security_lost, was_open)) {
    if (!was_open) {
      report_io_error("create file during restore", true, NO_FAILURE);
    } else {
      // Policies 1 and 2 always restore a busy file under a new name. Policy 3 does so only if the
      // existing file is older: with times 100 on disk and 200 in the item it renames, with equal
      // times it keeps the file. Other values keep it.
      if (policy == 1 || policy == 2) {
        new_name = true;
      } else if (policy == 3) {
        struct stat st {};
        std::string native = stream_native_path(path_);
        // A path that cannot be converted or examined, or that is a directory, falls to the branch
        // that keeps what is there.
        if (!native.empty() && stat(native.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_mtime < item.mtime())
          new_name = true;
        else
          output::msg(output::MSG_WARNING, "Keeping existing (open) file because backup isn't newer: %s",
                      path_.image().c_str());
      } else {
        output::msg(output::MSG_WARNING, "Keeping open file during restore: %s", path_.image().c_str());
      }
      // Set before the retry and left standing if that succeeds, so a restore under another name
      // still shows as level 2. Only a failed retry replaces it.
      failure_level_ = 2;
      if (new_name) {
        item.rename();
        path_ = item.path();
        if (!filecreate(item, keep, short_name, security_lost, was_open)) {
          // Reported before the names are put back, so that the message shows the new name that
          // failed.
          report_io_error("create (renamed) file during restore", true, NO_FAILURE);
          item.restore_name();
          path_ = item.path();
          new_name = false;
        }
      }
    }
  }
  // The raw encrypted route has no positions, so a length could not be set there.
  if (failed(2) || encrypted_ || !is_open()) return is_open();
  size_ = item.size();
  // With keep the old content may be longer than the new: restoring 300 bytes over 500 would leave
  // a tail of 200 unless the length is set.
  if (keep || !xflag_bit(27, 0x1000)) set_length(size_);
  return true;
}

// ---- Positioning ----

bool filestream::seek(fileoffset q) {
  // Raw encrypted data can only be passed in order; pread and pwrite therefore answer -1 for such
  // a file.
  if (encrypted_file_) return false;
  // More than a shortcut: in backup mode position_ counts stream bytes, headers included, while
  // the handle stands at a data offset. Sequential calls must pass here without an lseek, which
  // would misplace the handle.
  if (q == position_) return true;
  stream_trace("filestream::seek (f=%#x) doing seek to %lld", handle_, static_cast<long long>(q));
  if (::lseek(handle_, q, SEEK_SET) < 0) {
    set_error_from_errno(errno);
    return false;
  }
  position_ = q;
  return true;
}

bool filestream::set_length(fileoffset s) {
  // Changing the length does not move the handle, so the seek back to 0 below is what lets the
  // first write begin at the start of the file.
  if (!seek(s)) return false;
  bool ok = sysio::ftruncate(handle_, s) == 0;
  if (!ok) set_error_from_errno(errno);
  if (!xflag_bit(27, 0x1000)) seek(0);
  return ok;
}

// ---- Reads ----

int32_t filestream::read(int32_t n, void* dst) {
  if (encrypted_file_) {
    uint32_t count = 0;
    // The end of the data and a failed transfer both come back as 0 here; the raw call's error
    // shows up when the stream is closed.
    return encrypted_file_->readchunk(dst, &count, static_cast<uint32_t>(n)) ? static_cast<int32_t>(count) : 0;
  }
  uint32_t count = 0;
  bool ok;
  if (backup_calls_) {
    stream_trace("BackupRead(3)(f=0x%x, buf=%p, size=%d, bProcessSecurity=%d, Context=%p", handle_, dst, n,
                 process_security() ? 1 : 0, backup_context_);
    ok = backup_stream::BackupRead(handle_, static_cast<unsigned char*>(dst), static_cast<uint32_t>(n), &count, false,
                                   process_security(), &backup_context_);
    if (!ok && GetLastError() == ERROR_NOT_SUPPORTED && release_kind() == 17) {
      output::msg(output::MSG_ERROR,
                  "Unable to backup the remote file/folder '%s' due to a Windows 2008 bug. Please see Microsoft KB "
                  "93278 for instructions on resolving (https://support.microsoft.com/kb/93278).",
                  path_.image().c_str());
      // The message may have changed the last error, and the report below depends on it.
      SetLastError(ERROR_NOT_SUPPORTED);
    }
  } else {
    stream_trace("ReadFile(4)(f=0x%x, buf=%p, size=%d", handle_, dst, n);
    ssize_t r;
    do {
      // One successful call is enough, so fewer than n bytes need not mean the end of the file; 0
      // does.
      r = ::read(handle_, dst, static_cast<size_t>(n));
    } while (r < 0 && errno == EINTR);
    ok = r >= 0;
    if (ok)
      count = static_cast<uint32_t>(r);
    else
      set_error_from_errno(errno);
  }
  if (!ok) {
    report_io_error(backup_calls_ ? "BackupRead(3)" : "read(4)", false, 1);
    // Closing comes after the report, since it can change the last error. The caller gets -1 and a
    // closed stream.
    close();
    return -1;
  }
  stream_trace("filestream::read(2) returning bytes_read=%lu", static_cast<unsigned long>(count));
  position_ += count;
  return static_cast<int32_t>(count);
}

int32_t filestream::readfilenext(int32_t n, void* dst) {
  if (!is_open()) return 0;
  if (encrypted_file_) {
    uint32_t count = 0;
    if (!encrypted_file_->readchunk(dst, &count, static_cast<uint32_t>(n))) return 0;
    debug::assertfailed(count <= 2147483647u, "n <= 2147483647", kStreamSource, __LINE__);
    return static_cast<int32_t>(count);
  }
  int32_t got = read(n, dst);
  // A failure looks like the end of the data to the caller, who has to consult the failure level
  // to tell them apart.
  return got < 0 ? 0 : got;
}

int32_t filestream::pread(fileoffset offset, int32_t n, void* dst) {
  // Keeps the seek and the transfer together, as both work on the one handle offset and on
  // position_.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!seek(offset)) return -1;
  uint32_t count = 0;
  bool ok;
  if (backup_calls_) {
    stream_trace("BackupRead(1)(f=0x%x, buf=%p, size=%d, bProcessSecurity=%d, Context=%p", handle_, dst, n,
                 process_security() ? 1 : 0, backup_context_);
    ok = backup_stream::BackupRead(handle_, static_cast<unsigned char*>(dst), static_cast<uint32_t>(n), &count, false,
                                   process_security(), &backup_context_);
    if (!ok) {
      // remote_drive makes a system call of its own, so the error is kept and put back before the
      // report.
      uint32_t e = GetLastError();
      const char* what = remote_drive(path_) ? "use BackupRead on network mounted (CIFS) Drive." : "read(1)";
      SetLastError(e);
      report_io_error(what, false, 1);
      return -1;
    }
  } else {
    stream_trace("ReadFile(2)(f=0x%x, buf=%p, size=%d", handle_, dst, n);
    int32_t r = 0;
    // Unlike read, this goes on until n bytes are in or the file ends: with n = 100 and 70 bytes
    // left it reads 70, meets 0 and returns 70. A failure returns -1 but leaves the stream open.
    while (r < n) {
      ssize_t got = ::read(handle_, static_cast<char*>(dst) + r, static_cast<size_t>(n - r));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        set_error_from_errno(errno);
        report_io_error("read(2)", false, 1);
        return -1;
      }
      if (got == 0) break;
      r += static_cast<int32_t>(got);
    }
    count = static_cast<uint32_t>(r);
    ok = true;
  }
  stream_trace("filestream::read(1) returning bytes_read=%lu", static_cast<unsigned long>(count));
  position_ += count;
  return static_cast<int32_t>(count);
}

// ---- Writes ----

// The restore diagnostics of a refused backup stream, in their order; every one is a failure of the
// file, so each sets the failure level.
bool filestream::explain_backup_write(uint32_t error, uint32_t written) {
  // The first rule that fits wins. Without a match nothing is printed or set and the caller makes
  // the general report.
  const char* text = nullptr;
  backup_stream::volume target = backup_stream::volume_of(stream_native_path(path_));
  const bool security = process_security();
  if ((error == ERROR_INVALID_NAME || error == ERROR_FILE_NOT_FOUND) && written > 0 &&
      !(target.flags & backup_stream::FILE_NAMED_STREAMS)) {
    text =
        "The file '%s' contains Alternate Data Stream(s) which can not be restored because the target volume does not "
        "support ADS";
  } else if (security &&
             (error == ERROR_INVALID_OWNER || error == ERROR_INVALID_PRIMARY_GROUP || error == ERROR_INVALID_SID)) {
    text =
        "File '%s' is unable to be restored due to Velmora having improper permissions to restore the security "
        "information for that file. If you wish to restore the file, either provide proper rights to Velmora or use "
        "the --ignoreacls flag.";
  } else if (error == ERROR_FILE_SYSTEM_LIMITATION && release_kind() >= 23 && target.fs_name == "ReFS") {
    text =
        "File '%s' is unable to be restored, possibly because the file you are restoring has an Alternate Data Stream "
        "(ADS) greater than 128Kb in size, and that exceeds the ADS size-limit of ReFS on Win2012 R2.";
  } else if (error == ERROR_INVALID_DATA && backup_context_ == nullptr) {
    text =
        "File '%s' is unable to be restored, possibly because the file you are restoring was backed up from a "
        "non-windows or legacy filesystem. Try using the flag --x06=+4096";
  } else if (error == ERROR_INVALID_PARAMETER && security && position_ > 61440 && position_ < 71680) {
    // position_ does not yet include the refused write, so the window, 60 to 70 KiB with the
    // bounds excluded, is about where that write began. A stream refused after one full 65536-byte
    // piece falls inside it.
    text =
        "File '%s' is unable to be restored, possibly because the file you are restoring has too many Access Control "
        "Entries. Try using the flag --ignoreacls";
  } else if (error == ERROR_INVALID_FUNCTION && source_fs_ == 1 && target.fs_name != "NTFS") {
    text =
        "File '%s' is unable to be restored, possibly because the file you are restoring has features incompatible "
        "with the target filesystem (e.g. NTFS to ReFS). Try a different target filesystem.";
  }
  if (!text) return false;
  // The chosen text is itself the format string, so each one must contain exactly one %s, for the
  // path, and no other percent sign.
  output::msg(output::MSG_ERROR, text, path_.image().c_str());
  failure_level_ = 1;
  return true;
}

int32_t filestream::write_bytes(int32_t n, const void* src) {
  if (encrypted_file_) {
    stream_trace("Encrypted writechunk(3)(buf=%p, size=%d", src, n);
    if (!encrypted_file_->writechunk(src, static_cast<uint32_t>(n))) {
      // NO_FAILURE lets classify decide, so a write error can end the whole run, where read errors
      // are held at level 1.
      report_io_error("write(3)", true, NO_FAILURE);
      close();
      return -1;
    }
    position_ += n;
    return n;
  }
  uint32_t count = 0;
  if (backup_calls_) {
    stream_trace("BackupWrite(4)(f=0x%x, buf=%p, size=%d, bAbort=%d, bProcessSecurity=%d, Context=%p", handle_, src, n,
                 0, process_security() ? 1 : 0, backup_context_);
    void* before = backup_context_;
    bool ok = backup_stream::BackupWrite(handle_, static_cast<const unsigned char*>(src), static_cast<uint32_t>(n),
                                         &count, false, process_security(), &backup_context_);
    if (!ok) {
      uint32_t e = GetLastError();
      // The legacy-filesystem rule asks whether the file's first write failed: the context as it
      // stood before this call.
      void* now = backup_context_;
      backup_context_ = before;
      bool explained = explain_backup_write(e, count);
      // Put back before close, which needs the current context to end the backup call and release
      // it.
      backup_context_ = now;
      if (!explained) {
        // The lookups in explain_backup_write may have replaced the error.
        SetLastError(e);
        report_io_error("BackupWrite(4)", true, NO_FAILURE);
      }
      close();
      return -1;
    }
  } else {
    stream_trace("WriteFile(5)(f=0x%x, buf=%p, size=%d", handle_, src, n);
    if (!write_whole(handle_, src, n, count)) {
      report_io_error("write(5)", true, NO_FAILURE);
      close();
      return -1;
    }
  }
  stream_trace("filestream::write(2) returning bytes_written=%d", static_cast<int>(count));
  position_ += count;
  return static_cast<int32_t>(count);
}

int32_t filestream::write(int32_t n, const void* src) { return write_bytes(n, src); }

int32_t filestream::pwrite(fileoffset offset, int32_t n, const void* src) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // In backup mode this works as a continuation when offset equals position_; any other offset
  // moves the handle itself.
  if (!seek(offset)) return -1;
  if (encrypted_file_) return -1;
  uint32_t count = 0;
  if (backup_calls_) {
    stream_trace("BackupWrite(1)(f=0x%x, buf=%p, size=%d, off=%lld, bAbort=%d, bProcessSecurity=%d, Context=%p",
                 handle_, src, n, static_cast<long long>(offset), 0, process_security() ? 1 : 0, backup_context_);
    if (!backup_stream::BackupWrite(handle_, static_cast<const unsigned char*>(src), static_cast<uint32_t>(n), &count,
                                    false, process_security(), &backup_context_)) {
      report_io_error("write(1)", true, NO_FAILURE);
      close();
      return -1;
    }
  } else {
    stream_trace("WriteFile(2)(f=0x%x, buf=%p, size=%d", handle_, src, n);
    if (!write_whole(handle_, src, n, count)) {
      report_io_error("write(2)", true, NO_FAILURE);
      close();
      return -1;
    }
  }
  stream_trace("filestream::write(1) returning bytes_written=%d", static_cast<int>(count));
  position_ += count;
  return static_cast<int32_t>(count);
}

int32_t filestream::writefilenext(const fileref& src) {
  if (!is_open()) return 0;
  int32_t k = src.size();
  if (src->isfilenull()) {
    // A hole of the restored data: the handle moves past it (the position alone would not move it).
    // The position counts the backup stream, stream headers included; the handle stands at the
    // file data's offset, so in backup mode it moves on by the hole from where it is.
    fileoffset target = position_ + k;
    debug::printf("filestream::writefilenext: skipping %d sparse bytes to %lld \"%s\"", k,
                  static_cast<long long>(target), path_.image().c_str());
    // In plain mode, position 1000 and a hole of 4096 move the handle to 5096. In backup mode,
    // with 20 header bytes and 4096 data bytes written, position_ is 4116 and the handle 4096; the
    // same hole takes them to 8212 and 8192. An encrypted file cannot skip, so res is false.
    bool res =
        !encrypted_file_ && (backup_calls_ ? ::lseek(handle_, k, SEEK_CUR) : ::lseek(handle_, target, SEEK_SET)) >= 0;
    debug::assertfailed(res, "res", kStreamSource, __LINE__);
    // Moving on writes nothing, so a hole at the very end does not lengthen the file; that relies
    // on the length set when the restore began.
    position_ = target;
    return k;
  }
  if (src.hasdirectdata()) return write_bytes(k, src.constdata());
  // A block without one run of bytes (a concatenation) is written piece by piece.
  constexpr int32_t kPiece = 65536;
  std::vector<char> piece(static_cast<size_t>(std::min(k, kPiece)));
  int32_t done = 0;
  while (done < k) {
    // A block of 150000 bytes goes out as 65536, 65536 and 18928.
    int32_t n = std::min(kPiece, k - done);
    src.getdata(done, n, piece.data());
    // A failed piece has already been reported and the stream closed by write_bytes; pieces
    // written before it stay in the file.
    if (write_bytes(n, piece.data()) != n) return -1;
    done += n;
  }
  return done;
}

// ---- Closing ----

int32_t filestream::close() {
  // Makes repeated calls harmless: failed reads and writes close the stream themselves, and the
  // destructor closes once more.
  if (!is_open()) return 0;
  bool bad = false;
  if (encrypted_file_) {
    // Waits for the worker, so an error that occurred after the last chunk was queued is first
    // seen here.
    int32_t r = encrypted_file_->closefile();
    if (r != 0) {
      SetLastError(static_cast<uint32_t>(r));
      report_io_error("close(Encrypted)", false, 1);
      bad = true;
    }
    encrypted_file_.reset();
  } else {
    // The context must be released while the handle is still open, by the same family of calls
    // that made it. A null buffer with the abort argument true transfers nothing.
    if (backup_calls_ && backup_context_) {
      uint32_t n = 0;
      bool ok = mode_ ? backup_stream::BackupWrite(handle_, nullptr, 0, &n, true, process_security(), &backup_context_)
                      : backup_stream::BackupRead(handle_, nullptr, 0, &n, true, process_security(), &backup_context_);
      if (!ok) {
        report_io_error("close(Backup)", false, 1);
        bad = true;
      }
      backup_context_ = nullptr;
    }
    if (handle_ != -1) {
      if (xflag_bit(11, 0x2)) debug::printf("filestream CLOSE file %d \"%s\"", handle_, path_.image().c_str());
      // The system can deliver a delayed write error at this point, so the result counts even
      // though all writes succeeded.
      if (::close(handle_) != 0) {
        set_error_from_errno(errno);
        report_io_error("close(CloseHandle)", false, 1);
        bad = true;
      }
    }
  }
  // Cleared after a failed close too, because the descriptor must not be closed a second time.
  // Each step above runs even if an earlier one failed, and one failure is enough for -1.
  handle_ = -1;
  return bad ? -1 : 0;
}
