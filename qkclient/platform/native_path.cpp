#include "platform/native_path.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

namespace native_path {
namespace {

struct drive {
  std::string folder;  // the native folder
  std::string name;    // the drive as the mapping named it: "C:" or "\\server\share"
};

struct table {
  std::mutex lock;
  std::map<std::string, drive> drives;  // "c:" or "\\server\share" in lower case -> drive
  // The environment's prefix of drive variables, once a program took its drives from there: an
  // unmapped letter's error names the variable that maps it.
  std::string variable_prefix;
};

table& drives() {
  static table* t = new table;
  return *t;
}

bool sep(char c) { return c == '\\' || c == '/'; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The drive key of a mapping name or a path, and where the rest of the path begins; "" when the
// text is not Windows-form.
std::string drive_key(const std::string& p, size_t* rest) {
  if (p.size() >= 2 && isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    if (rest) *rest = 2;
    return lower(p.substr(0, 2));
  }
  if (p.size() > 2 && sep(p[0]) && sep(p[1]) && !sep(p[2])) {
    size_t server_end = 2;
    while (server_end < p.size() && !sep(p[server_end])) ++server_end;
    if (server_end >= p.size()) return "";
    size_t share_end = server_end + 1;
    while (share_end < p.size() && !sep(p[share_end])) ++share_end;
    if (share_end == server_end + 1) return "";
    if (rest) *rest = share_end;
    return lower("\\\\" + p.substr(2, server_end - 2) + "\\" + p.substr(server_end + 1, share_end - server_end - 1));
  }
  return "";
}

// The text behind a long-form prefix ("\\?\" or "\\.\"): a drive path as it stands, a UNC
// path ("\\?\UNC\server\share") with its two leading separators. Other texts are returned whole.
std::string strip_long_prefix(const std::string& p) {
  if (p.size() < 4 || !sep(p[0]) || !sep(p[1]) || (p[2] != '?' && p[2] != '.') || !sep(p[3])) return p;
  std::string rest = p.substr(4);
  if (rest.size() >= 4 && lower(rest.substr(0, 3)) == "unc" && sep(rest[3])) return "\\\\" + rest.substr(4);
  size_t at = 0;
  if (drive_key(rest, &at).size() == 2) return rest;
  return p;
}

std::string mapping_key(const ustring& drive) {
  std::string d = drive.c_str();
  if (d.size() == 1) d += ':';
  return drive_key(d, nullptr);
}

}  // namespace

bool is_windows_form(const char* path) { return path && !drive_key(strip_long_prefix(path), nullptr).empty(); }

namespace {
std::atomic<volume_translator> g_translator{nullptr};
}  // namespace

void set_volume_translator(volume_translator translator) { g_translator.store(translator); }

std::string translate_volume(const char* path) {
  std::string out;
  volume_translator t = g_translator.load();
  if (t && path && t(path, out)) return out;
  return path ? std::string(path) : std::string();
}

bool map(const char* path, std::string& out, std::string* error) {
  std::string p = strip_long_prefix(path ? path : "");
  size_t rest = 0;
  std::string key = drive_key(p, &rest);
  if (key.empty()) {
    // A relative or rooted path of either form: the one rule for every system call is a '/' for
    // each backslash (the text sub\x.txt names sub/x.txt, as the path layer's native form does).
    out = p;
    for (char& c : out)
      if (c == '\\') c = '/';
    return true;
  }
  std::string folder;
  {
    table& t = drives();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.drives.find(key);
    if (it == t.drives.end()) {
      if (error) {
        const bool letter = key.size() == 2;
        std::string shown = letter ? std::string(1, static_cast<char>(toupper(key[0]))) + ":" : p.substr(0, rest);
        *error = "no drive mapping for drive \"" + shown + "\" (path \"" + p + "\")";
        if (letter && !t.variable_prefix.empty())
          *error += ": the variable " + t.variable_prefix + shown.substr(0, 1) +
                    " names the folder of this machine that holds it";
      }
      return false;
    }
    folder = it->second.folder;
  }
  std::vector<std::string> parts;
  size_t i = rest;
  while (i < p.size()) {
    while (i < p.size() && sep(p[i])) ++i;
    size_t b = i;
    while (i < p.size() && !sep(p[i])) ++i;
    std::string part = p.substr(b, i - b);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  out = folder;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (const std::string& part : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  if (out.empty()) out.push_back('/');
  return true;
}

void set_drive(const ustring& drive, const ustring& folder) {
  std::string key = mapping_key(drive);
  if (key.empty()) return;
  table& t = drives();
  std::lock_guard<std::mutex> hold(t.lock);
  std::string name = drive.c_str();
  if (name.size() == 1) name += ':';
  t.drives[key] = {folder.c_str(), name};
}

bool drive_folder(char letter, std::string& folder) {
  if (!isalpha(static_cast<unsigned char>(letter))) return false;
  std::string key = lower(std::string(1, letter) + ":");
  table& t = drives();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.drives.find(key);
  if (it == t.drives.end()) return false;
  folder = it->second.folder;
  return true;
}

int set_drives_from_environment(const char* prefix) {
  const std::string p = prefix ? prefix : "";
  {
    table& t = drives();
    std::lock_guard<std::mutex> hold(t.lock);
    t.variable_prefix = p;
  }
  int mapped = 0;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    if (p.empty() || entry.compare(0, p.size(), p) != 0) continue;
    const size_t at = p.size();
    if (entry.size() < at + 3 || !isalpha(static_cast<unsigned char>(entry[at])) || entry[at + 1] != '=' ||
        entry[at + 2] != '/')
      continue;
    set_drive(ustring(std::string(1, entry[at]).c_str()), ustring(entry.substr(at + 2).c_str()));
    ++mapped;
  }
  return mapped;
}

void remove_drive(const ustring& drive) {
  table& t = drives();
  std::lock_guard<std::mutex> hold(t.lock);
  t.drives.erase(mapping_key(drive));
}

bool to_windows(const char* native, std::string& out) {
  std::string p = native ? native : "";
  if (p.empty() || p[0] != '/') return false;
  const drive* best = nullptr;
  size_t best_length = 0;
  table& t = drives();
  std::lock_guard<std::mutex> hold(t.lock);
  for (const auto& [key, d] : t.drives) {
    std::string folder = d.folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    bool inside = folder == "/" || p == folder || (p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == '/');
    if (inside && (!best || folder.size() > best_length)) {
      best = &d;
      best_length = folder.size();
    }
  }
  if (!best) return false;
  std::string rest = best_length == 1 ? p : p.substr(best_length);
  out = best->name;
  for (char c : rest) out += c == '/' ? '\\' : c;
  if (out == best->name) out += '\\';
  return true;
}

void clear() {
  table& t = drives();
  std::lock_guard<std::mutex> hold(t.lock);
  t.drives.clear();
  t.variable_prefix.clear();
}

}  // namespace native_path
