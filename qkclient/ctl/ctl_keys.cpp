/*
 * Turns a protected text file into up to two 16-byte keys kept in process-wide slots, and keeps
 * the reason when that fails. A load runs in stages: the file is checked and read, its lines are
 * parsed into slots local to the load, and only then are the shared slots replaced under g_lock.
 * The stages report by returning a cause, where an empty string means success, and load joins that
 * cause to the path for both the log and load_error. Finding the path and loading from it are
 * separate calls: load uses the path passed to it, not the remembered one.
 */
#include "ctl/ctl_keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/output.h"

namespace {

struct key_slot {
  // Tells a loaded key from the zero-filled default; the bytes mean nothing while this is false.
  bool set = false;
  unsigned char bytes[ctl_keys::KEY_SIZE] = {};
};

// Guards the globals below. A load reads and parses the file before taking it, so get does not
// wait on file access.
std::mutex g_lock;
key_slot g_keys[3];  // indexed by kind
std::string g_load_error;  // the last failed load's line
std::string g_expected;    // where the keys are looked for, once keyfile_path has said so

// OPENSSL_cleanse rather than memset, because a compiler may drop a memset of memory that is not
// read again.
void wipe(key_slot& k) {
  OPENSSL_cleanse(k.bytes, sizeof k.bytes);
  k.set = false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A carriage return counts as blank, so a file with CRLF line ends parses the same.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// What a missing key file is told: its two keys and a way to make it (the agent and the plug-in
// read the same file).
std::string how_to_make(const std::string& path) {
  return ": it holds two lines, ctl_body_key=<32 hexadecimal digits> and agent_capsule_key=<32 hexadecimal "
         "digits>, and is open to its owner only; make one with (umask 077; for k in ctl_body_key "
         "agent_capsule_key; do echo \"$k=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \\n')\"; done >'" +
         path + "')";
}

// The whole file after the ownership and mode checks; an empty cause on success.
std::string read_protected(const char* path, std::string& content) {
  // Without blocking: a FIFO or a device under the file's name must not hold the start-up.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return "does not exist" + how_to_make(path);
  if (fd < 0) return std::string("cannot be opened (") + strerror(errno) + ")";
  struct stat st;
  std::string cause;
  // The checks go through the open descriptor, not the path, so they describe the very file that
  // is read even if the name is pointed elsewhere meanwhile.
  if (fstat(fd, &st) != 0) {
    cause = std::string("cannot be read (") + strerror(errno) + ")";
  } else if (!S_ISREG(st.st_mode)) {
    cause = "is not a regular file";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    cause = "is owned by user " + std::to_string(st.st_uid) + ", not by this user or root";
  } else if ((st.st_mode & 077) != 0) {
    // The mask drops the file type bits, so a regular file's 0100640 is shown as 0640.
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    cause = std::string("is open to group or others (mode ") + mode + "); it must be 0600 or 0400";
  } else if (st.st_size > 65536) {
    cause = "is too large for a key file";
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    if (n < 0) cause = std::string("cannot be read (") + strerror(errno) + ")";
    OPENSSL_cleanse(buf, sizeof buf);
  }
  close(fd);
  return cause;
}

// Parses the lines into keys; an empty cause on success. The cause names a line, never a value.
std::string parse(const std::string& content, key_slot keys[3]) {
  size_t pos = 0;
  int line_no = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    // Cut before '=' is looked for, so an '=' inside a comment does not count.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    std::string name = trim(line.substr(0, eq));
    int kind = name == "ctl_body_key" ? ctl_keys::kind_ctl_body
               : name == "agent_capsule_key" ? ctl_keys::kind_agent_capsule
                                             : 0;
    // Without an '=' the name is the whole line, so a bare ctl_body_key gets a valid kind and only
    // the eq test turns it away.
    if (eq == std::string::npos || kind == 0)
      return "line " + std::to_string(line_no) + " is not ctl_body_key=<hex> or agent_capsule_key=<hex>";
    std::string value = trim(line.substr(eq + 1));
    bool ok = value.size() == 2 * ctl_keys::KEY_SIZE;
    // Two digits make one byte: 'F' and 'E' give 15 << 4 | 14 = 0xFE. A bad digit ends the loop
    // with earlier bytes already stored, so the caller must drop the slots on failure.
    for (int i = 0; ok && i < ctl_keys::KEY_SIZE; ++i) {
      int hi = hex_digit(value[2 * i]), lo = hex_digit(value[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      if (ok) keys[kind].bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    OPENSSL_cleanse(value.data(), value.size());
    OPENSSL_cleanse(line.data(), line.size());
    if (!ok) return "line " + std::to_string(line_no) + ": " + name + " is not 32 hexadecimal digits";
    // A name given twice is accepted, and the later line's bytes stay.
    keys[kind].set = true;
  }
  if (!keys[ctl_keys::kind_ctl_body].set) return "has no ctl_body_key";
  return std::string();
}

}  // namespace

ustring ctl_keys::keyfile_path(const ustring& etcdir) {
  const char* env = getenv("QK_KEYFILE");
  std::string path;
  if (env && *env) {
    path = env;
  } else {
    path = etcdir.c_str();
    if (!path.empty() && path.back() != '/') path += '/';
    path += "qkkeys.conf";
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_expected = path;
  return ustring(path.c_str());
}

bool ctl_keys::load(const ustring& path) {
  std::string content;
  std::string cause = read_protected(path.c_str(), content);
  key_slot keys[3];
  if (cause.empty()) cause = parse(content, keys);
  OPENSSL_cleanse(content.data(), content.size());
  std::lock_guard<std::mutex> hold(g_lock);
  // Done before the cause is looked at, so a failed load leaves no older key in use.
  for (key_slot& k : g_keys) wipe(k);
  if (!cause.empty()) {
    for (key_slot& k : keys) wipe(k);
    g_load_error = std::string("control channel key file '") + path.c_str() + "' " + cause;
    output::msg(output::MSG_ERROR, "Control channel key file '%s' %s", path.c_str(), cause.c_str());
    return false;
  }
  g_load_error.clear();
  for (int i = 0; i < 3; ++i) {
    g_keys[i] = keys[i];
    wipe(keys[i]);
  }
  return true;
}

bool ctl_keys::get(int32_t kind, unsigned char out[KEY_SIZE]) {
  // Must come before kind is used as an index. On a false return out is left untouched.
  if (kind != kind_ctl_body && kind != kind_agent_capsule) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_keys[kind].set) return false;
  memcpy(out, g_keys[kind].bytes, KEY_SIZE);
  return true;
}

void ctl_keys::clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (key_slot& k : g_keys) wipe(k);
  // g_expected stays, so load_error can still name the remembered path.
  g_load_error.clear();
}

ustring ctl_keys::load_error() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_keys[kind_ctl_body].set) return ustring();
  // A failed load's line outranks the remembered path, even when keyfile_path has since been
  // called for another folder.
  if (!g_load_error.empty()) return ustring(g_load_error.c_str());
  if (!g_expected.empty())
    return ustring(("no control channel key file is loaded (the keys are read from '" + g_expected + "')").c_str());
  return ustring(
      "no control channel key file is loaded (the keys are read from the file QK_KEYFILE names, else from "
      "qkkeys.conf in the etc folder)");
}
