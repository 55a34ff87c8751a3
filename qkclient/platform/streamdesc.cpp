/*
 * Turns a stream descriptor, a text whose first character picks the kind, into a descriptor
 * number, or -1 on failure. A ':' connects a socket, ';' listens for one peer, '|' opens a named
 * pipe, '&' names an open descriptor, and anything else is a file path. open_streamdesc only picks
 * the helper; the helper parses the rest and opens it. A listening socket passes through
 * accept_expected, which compares each peer by address until an expected one arrives or the time
 * runs out. File paths and pipe folders go through the drive mapping first.
 */
#include "platform/streamdesc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "platform/namedpipe.h"
#include "platform/native_path.h"

namespace {

// A whole number as strtol base 0 reads it ("0x" hex, leading "0" octal), within int.
bool whole_number(const std::string& text, long& out) {
  // For an empty text strtol stops at the start, which is also the end, so the check below would
  // take it as 0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 0);
  // The end check refuses trailing text such as "80a". "0x50" gives 80 and "010" gives 8; on
  // failure out is left unchanged.
  if (errno != 0 || end != text.c_str() + text.size() || v < INT_MIN || v > INT_MAX) return false;
  out = v;
  return true;
}

using address_list = std::vector<sockaddr_storage>;

void resolve(const std::string& host, bool passive, address_list& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return;
  for (addrinfo* a = found; a; a = a->ai_next) {
    // The size check keeps the copy below within sockaddr_storage.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  freeaddrinfo(found);
}

// bind and connect are given the size of the real address family, not that of the larger storage
// type.
socklen_t address_length(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void set_port(sockaddr_storage& s, int port) {
  if (s.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&s)->sin6_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in*>(&s)->sin_port = htons(static_cast<uint16_t>(port));
}

// The 16-byte IPv6 form of an address, IPv4 addresses as IPv4-mapped ones, for comparing.
void address16(const sockaddr_storage& s, unsigned char out[16]) {
  memset(out, 0, 16);
  if (s.ss_family == AF_INET6) {
    memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, 16);
  } else {
    out[10] = out[11] = 0xFF;
    memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, 4);
  }
}

}  // namespace

bool uwrapper::is_loopback_address(const unsigned char a[16]) {
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(a, kLoop6, 16) == 0) return true;
  return memcmp(a, kMapped, 12) == 0 && a[12] == 127;
}

namespace {

bool is_unspecified(const unsigned char a[16]) {
  static const unsigned char kAny6[16] = {};
  static const unsigned char kAny4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  return memcmp(a, kAny6, 16) == 0 || memcmp(a, kAny4, 16) == 0;
}

// The peer of a listening form is expected on this machine (loopback, or the address the socket
// is bound to) or at one of the named host's addresses; any other peer is turned away.
bool expected_peer(const sockaddr_storage& peer, int listener, const address_list& host_addresses) {
  unsigned char p[16];
  address16(peer, p);
  if (uwrapper::is_loopback_address(p)) return true;
  for (const sockaddr_storage& a : host_addresses) {
    unsigned char h[16];
    address16(a, h);
    if (!is_unspecified(h) && memcmp(p, h, 16) == 0) return true;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    unsigned char l[16];
    address16(local, l);
    if (!is_unspecified(l) && memcmp(p, l, 16) == 0) return true;
  }
  return false;
}

std::string peer_image(const sockaddr_storage& s) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (s.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, text, sizeof text);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, text, sizeof text);
  return text;
}

// The monotonic clock is not moved when the system time is set, so a deadline built on it holds.
int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to the time-out for a peer and accepts it; peers that are not expected are closed and
// the wait goes on for the time that is left.
int accept_expected(int listener, int timeout_seconds, const address_list& host_addresses) {
  // The deadline is fixed once, so neither refused peers nor interrupted waits extend it. A
  // negative time-out counts as 0, which still takes a peer that is already waiting.
  const int64_t deadline = monotonic_ms() + int64_t(timeout_seconds < 0 ? 0 : timeout_seconds) * 1000;
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    // A negative time would make poll wait without end.
    if (left < 0) left = 0;
    pollfd pf{listener, POLLIN, 0};
    int ready = poll(&pf, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      output::msg(output::ERROR, "Socket select failed with '%s'", strerror(errno));
      return -1;
    }
    if (ready == 0) {
      output::msg(output::ERROR, "Socket open timeout");
      return -1;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0) return -1;
    if (expected_peer(peer, listener, host_addresses)) return s;
    output::msg(output::ERROR, "Socket peer '%s' refused: not on this machine nor the named host",
                peer_image(peer).c_str());
    close(s);
  }
}

int open_file(const std::string& path, bool write) {
  // A Windows-form path ("C:\backup\db.bak") names a file through the drive mapping.
  std::string native, why;
  if (!native_path::map(path.c_str(), native, &why)) {
    output::msg(output::ERROR, "Unable to open file '%s' - %s", path.c_str(), why.c_str());
    return -1;
  }
  // Writing empties an existing file; a new one gets mode 0660 less the umask.
  int flags = write ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
  int fd = open(native.c_str(), flags | O_CLOEXEC, 0660);
  if (fd < 0) output::msg(output::ERROR, "Unable to open file '%s'", path.c_str());
  return fd;
}

// The Windows pipe name space ("\\.\pipe"), in either separator and any case.
bool is_pipe_namespace(const std::string& folder) {
  // The caller has already cut off the last separator, so the name space is exactly the 8
  // characters of "\\.\pipe"; "//./PIPE" matches too.
  if (folder.size() != 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    char c = static_cast<char>(tolower(static_cast<unsigned char>(folder[i])));
    char want = "\\\\.\\pipe"[i];
    if (want == '\\' ? (c != '\\' && c != '/') : c != want) return false;
  }
  return true;
}

// Expects at least two characters, which open_streamdesc has checked, because desc[1] is read at
// once.
int open_socket(const std::string& desc, int timeout_seconds) {
  const bool listening = desc[0] == ';';
  std::string rest;
  address_list addresses;
  // Kept apart from addresses, which may fall back to localhost: only addresses of the host that
  // was named widen the set of expected peers.
  address_list host_addresses;
  // A second ':' or ';' announces a host: "::db1:5000" gives the host "db1" and the rest "5000",
  // while ":5000" has no host.
  if (desc[1] == ':' || desc[1] == ';') {
    size_t sep = desc.find(':', 2);
    if (sep == std::string::npos) sep = desc.find(';', 2);
    if (sep == std::string::npos) return -1;
    resolve(desc.substr(2, sep - 2), listening, host_addresses);
    addresses = host_addresses;
    rest = desc.substr(sep + 1);
  } else {
    rest = desc.substr(1);
  }
  if (addresses.empty()) resolve("localhost", listening, addresses);
  if (addresses.empty() || rest.empty()) return -1;

  // "&n" names a socket that is already open: a listening one after ';', a connected one after ':'.
  const bool existing = desc[1] == '&';
  long number;
  // In ";&7" the rest is "&7", so its first character is skipped. Zero is refused both as a port
  // and as a descriptor; the upper limit below applies to ports only.
  if (!whole_number(existing ? rest.substr(1) : rest, number) || number <= 0) return -1;
  if (!existing && number > 65535) return -1;

  if (existing && !listening) {
    // The connected socket is used as it is: its number is no port to connect it to.
    int s = static_cast<int>(number);
    struct stat st;
    // A descriptor that is not a socket is left open, whereas a socket without a peer is closed
    // below.
    if (fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      output::msg(output::ERROR, "Descriptor %d is not a socket", s);
      return -1;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      output::msg(output::ERROR, "Socket %d is not connected", s);
      close(s);
      return -1;
    }
    return s;
  }

  // Only the first address is used to bind or connect; the others still count when a peer is
  // checked.
  sockaddr_storage address = addresses.front();
  int s = static_cast<int>(number);
  if (!existing) {
    set_port(address, static_cast<int>(number));
    s = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
  }

  if (!listening) {
    // The time-out does not apply here; it limits only the wait for a peer on a listening socket.
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), address_length(address)) == 0) return s;
    close(s);
    return -1;
  }

  if (!existing) {
    int on = 1;
    // Has to come before bind, so that the port can be taken again while old connections on it are
    // still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), address_length(address)) != 0) {
      output::msg(output::ERROR, "Socket bind failed with '%s'", strerror(errno));
      close(s);
      return -1;
    }
    if (listen(s, 0) != 0) {
      output::msg(output::ERROR, "Socket listen failed with '%s'", strerror(errno));
      close(s);
      return -1;
    }
  }
  int accepted = accept_expected(s, timeout_seconds, host_addresses);
  // One peer is all that is wanted, so the listener is closed whatever the outcome, including one
  // passed in as "&n". The accepted connection is a descriptor of its own and stays open.
  close(s);
  return accepted;
}

int open_pipe(const std::string& spec, bool write) {
  // Splits at the last separator, so "\\.\pipe\bak" gives the folder "\\.\pipe" and the name
  // "bak".
  size_t cut = spec.find_last_of("\\/");
  std::string folder = cut == std::string::npos ? std::string() : spec.substr(0, cut);
  std::string name = cut == std::string::npos ? spec : spec.substr(cut + 1);
  // The Windows pipe name space is the private pipe folder here; any other Windows-form folder
  // is reached through the drive mapping.
  if (is_pipe_namespace(folder)) {
    folder.clear();
  } else {
    std::string native, why;
    if (!native_path::map(folder.c_str(), native, &why)) {
      output::msg(output::ERROR, "Unable to create/connect namedpipe '%s' - %s", spec.c_str(), why.c_str());
      return -1;
    }
    folder = native;
  }
  namedpipe pipe;
  bool created = pipe.create(write ? namedpipe::WRITE : namedpipe::READ, ustring(folder), ustring(name));
  debug::printf("uwrapper::open_streamdesc() Pipe path '%s'", pipe.path().c_str());
  debug::printf("uwrapper::open_streamdesc() Waiting for peer connect");
  bool connected = created && pipe.connect();
  debug::printf(connected ? "uwrapper::open_streamdesc(Peer connected!"
                          : "uwrapper::open_streamdesc(Connection failed");
  int result = -1;
  // pipe.close() below gives up the pipe's own descriptor, so the caller gets a duplicate that
  // outlives it.
  if (connected && pipe.descriptor() >= 0) result = fcntl(pipe.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (result < 0) output::msg(output::ERROR, "Unable to create/connect namedpipe '%s'", pipe.path().c_str());
  pipe.close();
  return result;
}

}  // namespace

int uwrapper::open_streamdesc(const ustring& d, bool write, int timeout_seconds) {
  if (d.bytelength() < 2) return -1;
  const std::string desc = d.to_std();
  switch (desc[0]) {
    case ' ':
      // The leading space lets a path start with one of the special characters: " :a" opens the
      // file ":a".
      return open_file(desc.substr(1), write);
    case '&': {
      long n;
      // The number is returned as it is, neither checked to be open nor duplicated, so closing the
      // result closes the original.
      return whole_number(desc.substr(1), n) && n >= 0 ? static_cast<int>(n) : -1;
    }
    case ':':
    case ';':
      return open_socket(desc, timeout_seconds);
    case '|':
      return open_pipe(desc.substr(1), write);
    default:
      return open_file(desc, write);
  }
}

bool uwrapper::is_socket_streamdesc(const ustring& desc) {
  int c = desc.first_char();
  return !desc.isempty() && (c == ':' || c == ';');
}

// Reads more loosely than open_streamdesc: "&12x" gives 12 here but is refused there. When it
// returns false, n is unchanged.
bool uwrapper::streamdesc_descriptor(const ustring& desc, int& n) {
  if (desc.isempty() || desc.first_char() != '&') return false;
  n = static_cast<int>(strtol(desc.c_str() + 1, nullptr, 0));
  return true;
}

ustring uwrapper::descriptor_streamdesc(int n) {
  // The empty result is a descriptor that open_streamdesc refuses, so a bad number does not turn
  // into a file name.
  if (n < 0) return ustring();
  char buf[16];
  snprintf(buf, sizeof buf, "%c%d", '&', n);
  return ustring(buf);
}

uint32_t uwrapper::strtoul(const ustring& text, const char** end, int base) {
  char* stop = nullptr;
  errno = 0;
  unsigned long long v = ::strtoull(text.c_str(), &stop, base);
  if (end) *end = stop;
  // A minus sign wraps as the C library does; only the width differs from this platform's long.
  bool negative = false;
  // Looks only at the blanks and signs before the first digit, since strtoull returns the wrapped
  // value without saying that there was a minus.
  for (const char* p = text.c_str(); p < stop; ++p) {
    if (*p == '-') negative = true;
    if (*p != ' ' && *p != '\t' && *p != '-' && *p != '+') break;
  }
  // "-1" comes back as 2^64 - 1 and is cut to 0xFFFFFFFF without an error, while "4294967296" goes
  // on to the range check and sets ERANGE.
  if (negative) return static_cast<uint32_t>(v);
  if (v > 0xffffffffull) {
    errno = ERANGE;
    return 0xffffffffu;
  }
  return static_cast<uint32_t>(v);
}
