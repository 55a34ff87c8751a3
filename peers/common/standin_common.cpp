/*
 * Supplies hashing, file, time, process and argument helpers built on OpenSSL's EVP calls and
 * POSIX file calls. Data moves through read and write loops that retry after EINTR and carry on
 * after partial transfers, so a result covers the full byte range. Failures come back as false,
 * nullopt or 0 rather than as exceptions. The hash object holds one digest context from
 * construction to destruction: updates come first, then a single hex_digest, which finalizes it.
 */
#include "peers/common/standin_common.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace standin {

sha256::sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
sha256::~sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void sha256::update(const void* data, size_t size) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size); }
std::string sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xAF becomes "af", so SHA-256's 32 bytes make 64
  // characters.
  for (unsigned i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex_digest();
}

std::optional<file_digest> digest_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  sha256 h;
  file_digest d;
  // The 64 KiB buffer stays off the stack, and each thread has its own, so concurrent calls don't
  // overwrite each other's data.
  static thread_local char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(buf, static_cast<size_t>(n));
    // The size counts the bytes hashed, so it matches the digest even if the file grows during the
    // read.
    d.size += static_cast<uint64_t>(n);
  }
  close(fd);
  d.sha256 = h.hex_digest();
  return d;
}

// write may take fewer bytes than asked: if 100 of 150 go out, the next pass starts at byte 100
// with 50 left.
static bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sync_folder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool write_file_atomically(const std::string& path, std::string_view bytes) {
  // Being in the target's folder keeps the rename within one file system, and the pid keeps
  // processes from sharing a temporary name.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  // close and unlink may change errno, so the first failure's value is kept and put back for the
  // caller.
  int saved = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  size_t slash = path.rfind('/');
  // "a.txt" syncs ".", "/a.txt" syncs "/" and "/x/a.txt" syncs "/x". The rename has already
  // happened, so false here can come with the new content in place.
  return sync_folder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string local_time_text(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> parse_local_time(std::string_view text) {
  if (text == "NullValue") return int64_t{0};
  if (text.size() != 19) return std::nullopt;
  for (size_t i = 0; i < 19; ++i) {
    // '0' stands for any digit; other positions must match exactly, such as '-' at 4 and 7. The
    // digit arithmetic below relies on this check.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != want) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

uint64_t process_start(int64_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The command name may hold spaces and parentheses: fields are counted after its last ')'.
  size_t close_paren = stat->rfind(')');
  if (close_paren == std::string::npos) return 0;
  const char* p = stat->c_str() + close_paren + 1;
  // p starts at the space before field 3 and moves one field per pass, so 19 passes leave it at
  // the space before field 22.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p + 1, ' ');
    if (!p) return 0;
  }
  return strtoull(p + 1, nullptr, 10);
}

bool process_alive(int64_t pid, uint64_t start) {
  if (pid <= 0) return false;
  uint64_t now_start = process_start(pid);
  // 0 means the start time couldn't be read, so it never counts as a match, even when start is 0.
  return now_start != 0 && now_start == start;
}

bool value_of(const std::string& arg, const char* name, std::string& out) {
  const std::string prefix = std::string("--") + name + "=";
  // Matches only at the beginning: for name "id", "--id=agent1" yields "agent1" and "--id=" yields
  // an empty value with true.
  if (arg.rfind(prefix, 0) != 0) return false;
  out = arg.substr(prefix.size());
  return true;
}

bool whole_number(const std::string& text, int32_t low, int32_t high, int32_t& out) {
  char* end = nullptr;
  // strtol reports overflow through errno but doesn't clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace standin
