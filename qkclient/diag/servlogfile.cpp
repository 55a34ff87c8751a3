/*
 * Appends lines to a log file, moves the file aside when a line would take it past its size limit,
 * and reads lines back by position. The current file keeps the plain name; older ones are numbered
 * upwards from .001, the newest. write rotates through swap if needed, then appends through put,
 * which keeps the size counters. swap both opens the file and rotates it. read treats history and
 * current file as one run of bytes, oldest first, using the sizes collected by read_history.
 */
#include "diag/servlogfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/private_file.h"
#include "file/filesys.h"
#include "platform/native_path.h"
#include "platform/uwrapper.h"
#include "text/format.h"

namespace {
constexpr int kReadLine = 4096;

// A history number: three or more decimal digits after the log's name and ".".
bool history_number(const char* suffix, uint32_t& n) {
  // Nine digits fit in 32 bits whatever their value, while ten could overflow. 000 is refused
  // further down, as numbering starts at 1.
  size_t len = strlen(suffix);
  if (len < 3 || len > 9) return false;
  uint32_t v = 0;
  for (const char* p = suffix; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  n = v;
  return n > 0;
}
}  // namespace

// The first swap finds no open stream, so it opens the file without rotating and picks up the size
// of an existing one. The history must be read before total_written_ is added up.
servlogfile::servlogfile(const ustring& pathname, bool server_form)
    : pathname_(pathname),
      max_size_(server_form ? kServerMaxSize : 0),
      keep_count_(server_form ? kServerKeepCount : 1),
      keep_history_(server_form) {
  if (pathname_.isempty()) {
    debug::assertfailed(false, "!pathname.isempty()", "servlogfile", __LINE__);
    return;
  }
  if (!swap()) debug::assertfailed(false, "false", "servlogfile", __LINE__);
  if (keep_history_ && stream_) read_history();
  total_written_ = history_total_ + current_size_;
}

servlogfile::~servlogfile() {
  if (stream_) fclose(stream_);
}

ustring servlogfile::history_name(uint32_t n) const { return format_string_std("%s.%03u", pathname_.c_str(), n); }

// Returns pairs of number and size in rising order of number, so the newest file comes first. A
// file whose stat fails is listed with size 0.
std::vector<std::pair<uint32_t, int64_t>> servlogfile::list_history() const {
  std::vector<std::pair<uint32_t, int64_t>> out;
  std::string path = pathname_.to_std();
  size_t cut = path.find_last_of('/');
  // Three shapes of path: "a.log" gives ".", "/a.log" gives "/", and "/x/a.log" gives "/x".
  std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  for (const ustring& entry : filesys::list_folder(ustring(folder))) {
    const char* e = entry.c_str();
    uint32_t n = 0;
    // The order of the tests matters: a matching prefix proves that the entry has at least
    // base.size() characters, so the byte after them, perhaps the terminator, can be read.
    if (strncmp(e, base.c_str(), base.size()) != 0 || e[base.size()] != '.' || !history_number(e + base.size() + 1, n))
      continue;
    struct stat st;
    int64_t size = uwrapper::stat(history_name(n), &st, sizeof st) == 0 ? st.st_size : 0;
    out.emplace_back(n, size);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void servlogfile::read_history() {
  history_.clear();
  history_total_ = 0;
  // If the listing throws, history_ stays empty and the total 0, and read then works on the
  // current file alone.
  try {
    history_ = list_history();
    for (const auto& entry : history_) history_total_ += entry.second;
  } catch (const unix_exception& e) {
    debug::printf("servlogfile::history cannot list %s errno=%d", pathname_.c_str(), e.error());
  }
}

// Rotates and reopens when a stream is open, otherwise just opens. Without a size limit an open
// stream is left alone. A false return leaves no stream, and the next write starts here again.
bool servlogfile::swap() {
  bool moved = true;
  if (stream_) {
    if (max_size_ == 0) return true;
    fclose(stream_);
    stream_ = nullptr;
    moved = rotate_history();
  }
  std::string native;
  int fd = -1;
  if (native_path::map(pathname_.c_str(), native, nullptr)) fd = open_private_append(native.c_str());
  FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!f) {
    // Saved first, since close may change errno.
    int err = errno;
    if (fd >= 0) close(fd);
    debug::printf("servlogfile::swap cannot open %s errno=%s", pathname_.c_str(), ustrerror_text(err).c_str());
    return false;
  }
  // Unbuffered, so that read, which opens the file separately, sees a line as soon as it is
  // written.
  setvbuf(f, nullptr, _IONBF, 0);
  struct stat st;
  current_size_ = fstat(fd, &st) == 0 ? st.st_size : 0;
  stream_ = f;
  // After a failed move the old file is open again, still full. Waiting for another max_size_
  // bytes or one minute, whichever comes first, keeps the very next line from closing the file and
  // trying again.
  if (moved) {
    retry_size_ = 0;
    retry_time_ = {};
  } else {
    retry_size_ = current_size_ + max_size_;
    retry_time_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  }
  return true;
}

bool servlogfile::rotation_due() const {
  return retry_size_ == 0 || current_size_ >= retry_size_ || std::chrono::steady_clock::now() >= retry_time_;
}

bool servlogfile::rotate_history() {
  // Moves never replace a file and never throw out of the writer: a step that fails leaves its
  // file where it is.
  bool moved = true;
  try {
    auto history = list_history();
    // Highest number first, so that a move finds its target name free. With a keep count of 3,
    // .003 is deleted, .002 becomes .003, .001 becomes .002, and the log itself then becomes .001.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      // Caught per file, so one failure does not stop the remaining moves. The result turns false
      // when the listing or the step for the log itself fails.
      try {
        if (static_cast<int32_t>(it->first) < keep_count_)
          filesys::mv(history_name(it->first), history_name(it->first + 1));
        else
          filesys::unlink(history_name(it->first));
      } catch (const unix_exception& e) {
        debug::printf("servlogfile::swap history %u errno=%d", it->first, e.error());
      }
    }
    if (keep_count_ > 0)
      filesys::mv(pathname_, history_name(1));
    else
      filesys::unlink(pathname_);
  } catch (const unix_exception& e) {
    debug::printf("servlogfile::swap cannot move %s errno=%d", pathname_.c_str(), e.error());
    moved = false;
  }
  // Numbers and sizes have changed, and read works out its positions from them.
  if (keep_history_) read_history();
  return moved;
}

void servlogfile::put(const char* p, size_t n) {
  size_t done = fwrite(p, 1, n, stream_);
  current_size_ += static_cast<int64_t>(done);
  total_written_ += static_cast<int64_t>(done);
}

// Formats from a copy, because formatting uses up a va_list. If the formatting fails, no line is
// written.
void servlogfile::write(const char* format, va_list args) {
  ustring line;
  va_list copy;
  va_copy(copy, args);
  bool ok = vformat_string_checked(line, format, copy);
  va_end(copy);
  if (ok) write(line);
}

void servlogfile::writef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(format, args);
  va_end(args);
}

void servlogfile::write(const ustring& line) {
  if (!stream_ && !swap()) return;
  auto length = static_cast<int64_t>(line.bytelength());
  int32_t limit = max_size_;
  // With a limit of 100 and 90 bytes present, 10 more still fit and 11 cause a rotation. An empty
  // file takes a line of whatever length, since rotating it would gain no room.
  if (rotate_ && limit > 0 && limit < current_size_ + length && current_size_ > 0 && rotation_due()) {
    if (!swap()) return;
  }
  put(line.c_str(), static_cast<size_t>(length));
  // The length is tested first so that an empty line does not index before the string; it is
  // written as a bare line end.
  if (length == 0 || line.c_str()[length - 1] != '\n') put("\n", 1);
}

void servlogfile::flush() {
  if (stream_) fflush(stream_);
}

// Gives the line at position and, in next, where to go on. At the end of the current file the text
// is empty and next equals position, which tells a reader to stop.
void servlogfile::read(int64_t position, ustring& text, int64_t& next) {
  next = position;
  text = "";
  if (!stream_) return;
  ustring name = pathname_;
  int64_t offset = position - history_total_;
  int64_t start = history_total_;
  int64_t file_size = current_size_;
  if (!history_.empty() && position < history_total_) {
    // Walk from the oldest history file (the highest number) towards the newest; the numbers need
    // not run without a gap.
    int64_t begin = 0;
    bool found = false;
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      // With .002 holding 100 bytes and .001 holding 50, position 120 passes the first and lands
      // in .001 at offset 20, with start at 100.
      if (position < begin + it->second) {
        name = history_name(it->first);
        offset = position - begin;
        start = begin;
        file_size = it->second;
        found = true;
        break;
      }
      begin += it->second;
    }
    if (!found) {
      debug::printf("servlogfile::finderror inconsistency between historylist and currhistoff=%lld",
                    static_cast<long long>(position));
      offset = position - history_total_;
    }
  } else if (history_.empty()) {
    offset = position;
    start = 0;
  }
  if (offset >= file_size) {
    next = start + file_size;
    return;
  }
  // A file gone or shorter than listed is passed over, so a reader walking the positions ends.
  next = start + file_size;
  FILE* in = uwrapper::fopen(name, "r");
  if (!in) return;
  if (fseeko(in, offset, SEEK_SET) != 0) {
    int err = errno;
    debug::printf("servlogfile::setpos off=%lld errno=%d errstr=%s", static_cast<long long>(offset), err,
                  ustrerror_text(err).c_str());
    fclose(in);
    return;
  }
  char buf[kReadLine + 1];
  // A line longer than 4096 bytes comes back in pieces, as next points just behind what was read.
  if (fgets(buf, sizeof buf, in)) {
    text = ustring(buf);
    next = start + offset + static_cast<int64_t>(strlen(buf));
  }
  fclose(in);
}
