/*
 * Writes finished log lines to a stream and, for a file it owns, rotates by size. A write marks an
 * overlong line, reopens the file if the line would pass the limit, and splits embedded newlines
 * into separate lines; reopening closes the file, shifts the older ones up by one number and
 * starts a new one. written_ links these steps, as it is set from the file's size on opening and
 * raised by each put. The caller serialises the calls; only the size settings are atomic.
 */
#include "diag/debug_logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/private_file.h"
#include "diag/debug_object.h"

namespace {
constexpr char kOverflow[] = "DEBUG::LOGFILE::WRITE WOULD HAVE OVERFLOWED -- ";

std::string base_name(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string folder_of(const std::string& path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// The check comes before the multiplication, so the largest value accepted is 10000009, which fits
// an int. An empty string is refused.
bool decimal(const char* s, int* value) {
  if (!*s) return false;
  long v = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9' || v > 1000000) return false;
    v = v * 10 + (*p - '0');
  }
  *value = static_cast<int>(v);
  return true;
}
}  // namespace

// rotate_ has no effect in this form, because write returns before its size check when the file is
// not owned.
debug::logfile::logfile(FILE* stream, bool user_log_stream)
    : name_("unknown"),
      owns_file_(false),
      rotate_(true),
      max_size_(0),
      keep_count_(1),
      stream_(stream),
      user_log_stream_(user_log_stream) {}

debug::logfile::logfile(const char* path, int32_t max_size, int32_t keep_count)
    : name_(path ? path : ""),
      owns_file_(true),
      rotate_(strcasecmp(base_name(name_).c_str(), "quillfs.log") != 0),
      max_size_(max_size),
      keep_count_(keep_count) {
  open();
}

debug::logfile::~logfile() {
  if (owns_file_ && stream_) fclose(stream_);
}

void debug::logfile::open() {
  if (!owns_file_) return;
  if (stream_) {
    // A file that is already open is only reopened when a size limit is set. The first opening
    // skips this block, so it appends to an existing file without rotating.
    if (max_size_ == 0) return;
    fclose(stream_);
    stream_ = nullptr;
    if (rotate_) rotate_files();
  }
  // Debug logs hold paths, SQL texts and work-order content: not for other users to read.
  int fd = open_private_append(name_.c_str());
  FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!f) {
    // Saved at once, since close and fprintf may change errno.
    int err = errno;
    if (fd >= 0) close(fd);
    fprintf(stderr, "cannot redirect output to %s errno=%s\n", name_.c_str(), ustrerror_text(err).c_str());
    return;
  }
  // Unbuffered, so each piece reaches the descriptor as it is written.
  setvbuf(f, nullptr, _IONBF, 0);
  struct stat st {};
  // Counts what the file already held, so the limit covers text appended by earlier runs.
  written_ = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  stream_ = f;
  ++opens_;
}

void debug::logfile::rotate_files() {
  std::string base = base_name(name_);
  std::string folder = folder_of(name_);
  std::vector<std::pair<int, std::string>> rotated;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      // Only names of the rotated form itself: the log's name, ".", and a decimal number.
      const char* entry = e->d_name;
      if (strncmp(entry, base.c_str(), base.size()) != 0 || entry[base.size()] != '.') continue;
      int n = 0;
      if (decimal(entry + base.size() + 1, &n)) rotated.emplace_back(n, entry);
    }
    closedir(dir);
  }
  // Highest number first, so each rename finds its target name already vacated. With a keep count
  // of 2, name.002 is deleted, name.001 becomes name.002 and the log itself becomes name.001.
  std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string prefix = folder == "." && name_.find('/') == std::string::npos ? "" : folder + "/";
  for (const auto& [n, entry] : rotated) {
    std::string from = prefix + entry;
    if (n < keep_count_) {
      std::string to = from.substr(0, from.find_last_of('.'));
      char suffix[16];
      snprintf(suffix, sizeof suffix, ".%03d", n + 1);
      rename(from.c_str(), (to + suffix).c_str());
    } else {
      unlink(from.c_str());
    }
  }
  rename(name_.c_str(), (name_ + ".001").c_str());
}

void debug::logfile::put(const char* p, size_t n) {
  if (!stream_ || n == 0) return;
  size_t done = fwrite(p, 1, n, stream_);
  written_ += static_cast<int64_t>(done);
}

void debug::logfile::write(const char* line, size_t length) {
  if (!stream_ && !owns_file_) return;
  if (!owns_file_) {
    put(line, length);
    return;
  }
  std::string overflowed;
  // The marker is added in front and nothing is cut, so the file still gets the full line.
  if (length >= object::line_limit) {
    overflowed.reserve(sizeof kOverflow + length);
    overflowed.append(kOverflow).append(line, length);
    line = overflowed.data();
    length = overflowed.size();
  }
  int32_t limit = max_size_;
  // Checked once for the whole line, so its pieces stay in one file. With a limit of 120 and
  // 50-byte lines, two fit and the third (150) rotates first. The repeated leads are not part of
  // this sum.
  if (rotate_ && limit > 0 && limit < written_ + static_cast<int64_t>(length)) open();
  if (!stream_) return;
  const char* end = line + length;
  const char* first_nl = static_cast<const char*>(memchr(line, '\n', length));
  if (!first_nl || first_nl == end - 1) {
    put(line, length);
    return;
  }
  // Continuation pieces carry the first line's stamp, application and thread name.
  size_t lead = 0;
  // Without a "]" in the first piece the lead is empty and later pieces start bare.
  if (const char* bracket = static_cast<const char*>(memchr(line, ']', static_cast<size_t>(first_nl - line)))) {
    const char* p = bracket + 1;
    while (p < first_nl && *p == ' ') ++p;
    lead = static_cast<size_t>(p - line);
  }
  const char* piece = line;
  bool first = true;
  while (piece < end) {
    const char* nl = static_cast<const char*>(memchr(piece, '\n', static_cast<size_t>(end - piece)));
    const char* stop = nl ? nl : end;
    if (!first) put(line, lead);
    put(piece, static_cast<size_t>(stop - piece));
    // Each piece gets a line end, also a last one that had none. A newline at the very end adds no
    // empty piece, as piece then equals end.
    put("\n", 1);
    first = false;
    piece = nl ? nl + 1 : end;
  }
}

void debug::logfile::flush() {
  if (stream_) fflush(stream_);
}
