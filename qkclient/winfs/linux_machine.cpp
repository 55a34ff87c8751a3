/*
 * Turns the kernel's mount table and the link folders below it into Windows volume names, labels,
 * roots and native paths. Each table line becomes a mount_entry, a mount_table answers lookups
 * over them, and linux_machine keeps the current table beside a cache of volume names that every
 * fresh read empties. device_of_volume, native_of and volume_root start from mounts(), which
 * rereads the table only after a reported change, and then work on the snapshot it returned. Entry
 * pointers point into that snapshot, so its shared pointer has to be held while they are in use.
 */
#include "winfs/linux_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/native_path.h"
#include "text/format.h"
#include "winfs/win_errors.h"

namespace {

// The octal escapes (\040 for a blank, \134 for a backslash ...) of the table's paths undone.
std::string lm_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      // The first digit stops at 3 so that the value fits one byte: \377 is 3*64 + 7*8 + 7 = 255.
      // A backslash without three such digits after it is copied as it stands.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The blank-separated fields of a line.
std::vector<std::string_view> lm_fields(std::string_view line) {
  // The views point into the text of `line` and are valid only as long as it is.
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Nine digits at most, so the sum stays below 2^32 without an overflow check. On failure `out` may
// hold the digits read so far: "12a" leaves 12.
bool lm_number(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 9) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

// Whether `prefix` is the path itself or one of the folders above it ("/" holds everything).
bool lm_holds(std::string_view prefix, std::string_view path) {
  // The general test would look for a '/' at index 1 and so refuse "/mnt".
  if (prefix == "/") return !path.empty() && path[0] == '/';
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  // The match must end at an element: "/data" holds "/data/deep" but not "/database", whose next
  // character is 'b'.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// A by-uuid or by-label name with its \xNN escapes undone.
std::string lm_link_name(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Both characters after "\x" must be hex digits, which also keeps std::stoi from throwing.
    // "My\x20Data" becomes "My Data".
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        isxdigit(static_cast<unsigned char>(name[i + 2])) && isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
      i += 3;
      continue;
    }
    out += name[i];
  }
  return out;
}

// A file-system UUID in the GUID form of a volume name: a standard UUID as it is, any other form
// (a FAT serial "1234-ABCD") by its hex digits, right-aligned.
std::string lm_guid_of_uuid(const std::string& uuid) {
  std::string digits;
  for (char c : uuid)
    if (isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (digits.size() > 32) digits.erase(0, digits.size() - 32);
  // Zeros go in front: "1234-ABCD" gives 1234abcd after 24 zeros, so the last group reads
  // 00001234abcd. Longer input has already lost its leading digits, so the cuts below always find
  // 32.
  digits.insert(0, 32 - digits.size(), '0');
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

// The root of the drive a Windows text names ("T:\" or "\\srv\share\"); empty when it names none.
upath lm_drive_root(const std::string& windows) {
  const upath w{ustring(windows)};
  int32_t last = w.elem_index(upath::elem_drive);
  // Only a text without a drive falls back to the share of a UNC path.
  if (last < 0 && w.isUNC()) last = w.elem_index(upath::elem_unc_share);
  if (last < 0) return upath();
  upath root = w.subpath(0, last);
  root.set_trailing_separator(true);
  return root;
}

}  // namespace

bool parse_mountinfo_line(std::string_view line, mount_entry& out) {
  const std::vector<std::string_view> f = lm_fields(line);
  // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source,
  // super options.
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  // The number of optional fields varies, so type and source are counted from the dash: it is
  // field 6 without optional fields and field 7 with one. A line without a dash ends the search at
  // f.size() and fails here too.
  if (dash + 2 >= f.size()) return false;
  const std::string_view device = f[2];
  const size_t colon = device.find(':');
  if (colon == std::string_view::npos) return false;
  mount_entry e;
  if (!lm_number(device.substr(0, colon), e.major) || !lm_number(device.substr(colon + 1), e.minor)) return false;
  e.root = lm_unescape(f[3]);
  e.mount_point = lm_unescape(f[4]);
  // Entries therefore always have an absolute mount point, which lm_holds and native_of build on.
  if (e.mount_point.empty() || e.mount_point[0] != '/') return false;
  e.options = std::string(f[5]);
  e.fstype = std::string(f[dash + 1]);
  e.source = lm_unescape(f[dash + 2]);
  if (dash + 3 < f.size()) e.super_options = std::string(f[dash + 3]);
  // `out` is written only here, so a refused line leaves the caller's entry as it was.
  out = std::move(e);
  return true;
}

mount_table mount_table::parse(std::string_view text) {
  mount_table t;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline; it then runs to the end of the text.
    if (end == std::string_view::npos) end = text.size();
    mount_entry e;
    if (parse_mountinfo_line(text.substr(start, end - start), e)) t.entries_.push_back(std::move(e));
    start = end + 1;
  }
  return t;
}

const mount_entry* mount_table::at(std::string_view folder) const {
  // Searched from the end because a later mount on the same folder hides the earlier ones.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->mount_point == folder) return &*it;
  return nullptr;
}

const mount_entry* mount_table::holding(std::string_view real_path) const {
  const mount_entry* best = nullptr;
  // Two holding mount points of equal length are the same folder, so >= lets the later mount win,
  // as in at().
  for (const mount_entry& e : entries_)
    if (lm_holds(e.mount_point, real_path) && (!best || e.mount_point.size() >= best->mount_point.size())) best = &e;
  return best;
}

const mount_entry* mount_table::of_device(uint32_t major, uint32_t minor) const {
  for (const mount_entry& e : entries_)
    if (e.major == major && e.minor == minor) return &e;
  return nullptr;
}

// ---- linux_machine ----

linux_machine::linux_machine() : linux_machine(roots{}) {}

linux_machine::linux_machine(roots r) : roots_(std::move(r)) {}

linux_machine::~linux_machine() {
  if (fd_ >= 0) ::close(fd_);
}

linux_machine& linux_machine::instance() {
  // Never deleted, so calls made while static objects are being destroyed still find it.
  static auto* machine = new linux_machine;
  return *machine;
}

// Runs with lock_ held by mounts() and takes names_lock_ second. The table is replaced by a new
// object rather than changed, so callers that hold the old one can go on reading it.
void linux_machine::read_table() {
  std::string text;
  // The descriptor stays open for poll to watch, so each read starts by rewinding it. If that
  // fails, the text stays empty and so does the new table.
  if (::lseek(fd_, 0, SEEK_SET) == 0) {
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
  }
  table_ = std::make_shared<const mount_table>(mount_table::parse(text));
  std::lock_guard<std::mutex> hold(names_lock_);
  // After a change a device number may belong to another file system, so names found under the old
  // table are dropped.
  names_.clear();
}

std::shared_ptr<const mount_table> linux_machine::mounts() {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0) {
    fd_ = ::open(roots_.mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      // Callers never get null: without a readable file they share an empty table. fd_ stays
      // negative, so the next call tries to open it again.
      if (!table_) table_ = std::make_shared<const mount_table>();
      return table_;
    }
    read_table();
    return table_;
  }
  // The kernel reports a change of the mount table as POLLPRI (with POLLERR) once per change.
  struct pollfd p {};
  p.fd = fd_;
  p.events = POLLPRI;
  // A timeout of 0 makes this a mere question; when nothing is reported the table in hand is
  // returned.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) read_table();
  return table_;
}

std::string linux_machine::link_name(const char* kind, uint32_t major, uint32_t minor) const {
  const std::string folder = roots_.dev_disk + "/" + kind;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::string();
  const std::string wanted = std::to_string(major) + ":" + std::to_string(minor);
  std::string found;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    char target[PATH_MAX];
    // readlink writes no terminator, so the length it returns delimits the target. Entries that
    // are not links give -1 and are skipped.
    const ssize_t n = ::readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string device(target, static_cast<size_t>(n));
    // "../../sda1" becomes "sda1". Without a slash npos + 1 wraps to 0 and the whole target is
    // kept.
    device = device.substr(device.find_last_of('/') + 1);
    std::ifstream dev_file(roots_.sys_block + "/" + device + "/dev");
    std::string numbers;
    // Extraction with >> drops the newline that ends the file, so the numbers compare equal.
    if (dev_file >> numbers && numbers == wanted) {
      found = lm_link_name(name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

ustring linux_machine::volume_name(uint32_t major, uint32_t minor) const {
  // The major fills the upper 32 bits, so no two devices share a key: 8:1 becomes 0x800000001.
  const uint64_t key = static_cast<uint64_t>(major) << 32 | minor;
  {
    std::lock_guard<std::mutex> hold(names_lock_);
    auto it = names_.find(key);
    if (it != names_.end()) return it->second;
  }
  // names_lock_ is free during this search of folders and files, so two threads may look up the
  // same device at once, and each stores its result.
  const std::string uuid = link_name("by-uuid", major, minor);
  const ustring name = !uuid.empty() ? ustring("\\\\?\\Volume{" + lm_guid_of_uuid(uuid) + "}\\")
                                     : format_string("\\\\?\\Volume{%08x-0000-0000-0000-%012llx}\\", major,
                                                     static_cast<unsigned long long>(minor));
  std::lock_guard<std::mutex> hold(names_lock_);
  names_[key] = name;
  return name;
}

ustring linux_machine::volume_label(uint32_t major, uint32_t minor) const {
  return ustring(link_name("by-label", major, minor));
}

bool linux_machine::device_of_volume(const ustring& volume, uint32_t& major, uint32_t& minor) {
  // The "Volume{...}" element, with or without the prefix and the separators.
  ustring name = volume;
  const int32_t at = name.lower().find("volume{");
  if (at < 0) return false;
  name = name.substr(at).trim_trailing('\\');
  // Trimming and rebuilding brings every accepted spelling to the form volume_name gives, with
  // prefix and one closing backslash.
  const ustring wanted = ustring("\\\\?\\") + name + "\\";
  const std::shared_ptr<const mount_table> table = mounts();
  for (const mount_entry& e : table->entries()) {
    if (volume_name(e.major, e.minor).equals_nocase(wanted)) {
      major = e.major;
      minor = e.minor;
      return true;
    }
  }
  // The device that stat gives for a drive's folder need not appear in the table, so the mapped
  // drives are asked as well.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string folder;
    struct stat st {};
    if (!native_path::drive_folder(letter, folder) || ::stat(folder.c_str(), &st) != 0) continue;
    if (volume_name(::major(st.st_dev), ::minor(st.st_dev)).equals_nocase(wanted)) {
      major = ::major(st.st_dev);
      minor = ::minor(st.st_dev);
      return true;
    }
  }
  return false;
}

bool linux_machine::native_of(const upath& path, std::string& native, uint32_t& error) {
  error = 0;
  if (path.isVolumeGuidPath()) {
    uint32_t major = 0, minor = 0;
    const mount_entry* mount = nullptr;
    const std::shared_ptr<const mount_table> table = mounts();
    // A device found only through a drive's folder has no entry here, so the path ends in
    // ERROR_PATH_NOT_FOUND.
    if (device_of_volume(path.element(1), major, minor)) mount = table->of_device(major, minor);
    if (!mount) {
      error = win_errors::ERROR_PATH_NOT_FOUND;
      return false;
    }
    native = mount->mount_point;
    for (int32_t i = 2; i < path.numelems(); ++i) {
      // Only a volume mounted at "/" already ends in a slash: element "a" gives "/a" there and
      // "/mnt/a" under "/mnt".
      if (native.back() != '/') native += '/';
      native += path.element(i).to_std();
    }
    return true;
  }
  if (path.native(native)) return true;
  error = win_errors::ERROR_PATH_NOT_FOUND;
  return false;
}

std::string linux_machine::volume_root(const std::string& native, uint32_t& major, uint32_t& minor, uint32_t& error) {
  error = 0;
  // Links are followed first, so a path through a link gets the volume of its target.
  const std::string real = real_path_of(native);
  const std::shared_ptr<const mount_table> table = mounts();
  const mount_entry* mount = table->holding(real);
  std::string chosen = mount ? mount->mount_point : std::string("/");
  if (mount) {
    major = mount->major;
    minor = mount->minor;
  }
  // A mapped drive's root is a volume root too, unless a mount inside the drive is deeper.
  std::string windows;
  if (native_path::to_windows(real.c_str(), windows)) {
    const upath root = lm_drive_root(windows);
    std::string folder;
    struct stat st {};
    if (!root.isempty() && root.native(folder)) {
      folder = real_path_of(folder);
      // Lengths decide which root is deeper, as both hold the path. With a mount at "/" and a
      // drive at "/home/t", the drive wins for "/home/t/dir"; a mount at "/home/t/mnt" wins for
      // paths below it. On a tie the drive's folder is taken.
      if (lm_holds(folder, real) && folder.size() >= chosen.size() && ::stat(folder.c_str(), &st) == 0) {
        chosen = folder;
        major = ::major(st.st_dev);
        minor = ::minor(st.st_dev);
        return chosen;
      }
    }
  }
  // With neither mount nor drive the answer is "/" with the error set, and major and minor stay
  // unwritten.
  if (!mount) error = win_errors::ERROR_PATH_NOT_FOUND;
  return chosen;
}

ustring windows_text_of(const std::string& native) {
  std::string windows;
  if (native_path::to_windows(native.c_str(), windows)) return ustring(windows);
  // The loop header copies `native` over whatever to_windows left, and the loop then changes that
  // copy.
  for (char& c : windows = native)
    if (c == '/') c = '\\';
  return ustring(windows);
}

std::string real_path_of(const std::string& native) {
  std::string head = native, tail;
  while (!head.empty()) {
    char resolved[PATH_MAX];
    // Elements move from head to tail until realpath succeeds. If only "/a" of "/a/b/c" exists,
    // the tail grows to "b/c" and is joined to the resolved "/a". A dangling link also fails here,
    // so its own name stays in the tail.
    if (::realpath(head.c_str(), resolved)) {
      std::string out = resolved;
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return out;
    }
    const size_t cut = head.find_last_of('/');
    if (cut == std::string::npos) break;
    const std::string last = head.substr(cut + 1);
    if (!last.empty()) tail = tail.empty() ? last : last + "/" + tail;
    // After "/x" comes "/", and after "/" the empty string, which ends the loop.
    head = cut == 0 ? (head == "/" ? std::string() : std::string("/")) : head.substr(0, cut);
  }
  return native;
}
