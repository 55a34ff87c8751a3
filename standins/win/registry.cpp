/*
 * Keeps the registry as one map from lower-case full path to values, so a key's place in the tree
 * exists only in its path. open_key ties a number to a path, and calls that read or write through
 * a handle look the path up again each time. The set_ calls and load_file fill the same map
 * through make_key. Helpers that are passed the state expect its lock to be held already, since
 * std::mutex can't be taken twice by one thread.
 */
#include "standins/win/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace win_registry {
namespace {

struct value {
  uint32_t type = REG_NONE;
  std::string bytes;
};

struct key_entry {
  std::map<std::string, value> values;  // by lower-case name
  std::string name;                     // the last element as first created, in its letter case
};

// Handles store a path, not a pointer into keys, so deleting a key leaves no dangling handle:
// query_value on it then answers ERROR_FILE_NOT_FOUND. Numbering starts at 1 because 0 means no
// key, and numbers are not reused after close_key.
struct state {
  std::mutex lock;
  std::map<std::string, key_entry> keys;  // by lower-case full path
  std::map<hkey, std::string> open;       // handle -> lower-case full path
  hkey next = 1;
};

state& reg() {
  static state* s = new state;  // lives to the end of the process
  return *s;
}

const char* const roots[] = {"hkey_classes_root", "hkey_current_user", "hkey_local_machine", "hkey_users",
                             "hkey_current_config"};

std::string lower(const std::string& s) {
  std::string out = s;
  // The cast is required: tolower is undefined for negative values, which bytes above 127 are
  // where char is signed.
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lower case, '/' read as '\', no doubled or trailing separators.
std::string normalise(const std::string& path) {
  // Leading separators are dropped as well, as out is still empty then: "/HKEY_USERS//X/" becomes
  // "hkey_users\x".
  std::string out;
  for (char c : lower(path)) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Expects a path already in lower case and compares only its first element.
bool known_root(const std::string& path) {
  std::string root = path.substr(0, path.find('\\'));
  for (const char* r : roots)
    if (root == r) return true;
  return false;
}

// The path as normalise makes it, with its letter case kept.
std::string tidy(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Creates the key and every key above it, as the registry has no key without its parents; a new
// key keeps the letter case of its name in `path`.
key_entry& make_key(state& s, const std::string& path) {
  // Lowering works byte by byte, so both strings have the same length and a position found in norm
  // also fits shown.
  const std::string shown = tidy(path), norm = lower(shown);
  size_t at = 0;
  for (;;) {
    const size_t end = norm.find('\\', at);
    // For "HKEY_USERS\Soft\X" the passes add "hkey_users", "hkey_users\soft" and the full path,
    // named "HKEY_USERS", "Soft" and "X". try_emplace leaves an existing key alone, so its values
    // and first letter case stay. The returned reference is good only while the lock is held, as
    // another thread could erase the key afterwards.
    auto made = s.keys.try_emplace(norm.substr(0, end));
    if (made.second) made.first->second.name = shown.substr(at, end == std::string::npos ? end : end - at);
    if (end == std::string::npos) return made.first->second;
    at = end + 1;
  }
}

void set_value(const std::string& path, const std::string& name, uint32_t type, std::string bytes) {
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  make_key(s, path).values[lower(name)] = value{type, std::move(bytes)};
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

// The access argument is ignored. *out is 0 on every failure, and a null or empty subkey opens the
// root itself.
long open_key(const char* root, const char* subkey, uint32_t, hkey* out) {
  if (out) *out = 0;
  if (!root || !out) return ERROR_INVALID_HANDLE;
  std::string full = normalise(std::string(root) + "\\" + (subkey ? subkey : ""));
  if (!known_root(full)) return ERROR_INVALID_HANDLE;
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  // A root opens even when nothing has been stored under it; any other key must exist.
  bool is_root = full.find('\\') == std::string::npos;
  if (!is_root && s.keys.find(full) == s.keys.end()) return ERROR_FILE_NOT_FOUND;
  hkey h = s.next++;
  s.open[h] = full;
  *out = h;
  return ERROR_SUCCESS;
}

long query_value(hkey key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  auto h = s.open.find(key);
  if (h == s.open.end()) return ERROR_INVALID_HANDLE;
  auto k = s.keys.find(h->second);
  if (k == s.keys.end()) return ERROR_FILE_NOT_FOUND;
  auto v = k->second.values.find(lower(name ? name : ""));
  if (v == k->second.values.end()) return ERROR_FILE_NOT_FOUND;
  const value& val = v->second;
  uint32_t needed = static_cast<uint32_t>(val.bytes.size());
  if (type) *type = val.type;
  // The type has been answered by this point, so a caller may ask for it alone by passing neither
  // buffer nor size.
  if (!size) return data ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
  if (!data) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  // Nothing is copied when the buffer is too small. The string "abc" is stored as 4 bytes, so a
  // size of 3 gives ERROR_MORE_DATA and sets *size to 4.
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  memcpy(data, val.bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

long set_value(hkey key, const char* name, uint32_t type, const void* data, uint32_t size) {
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  auto h = s.open.find(key);
  if (h == s.open.end()) return ERROR_INVALID_HANDLE;
  // make_key finds the open key, or creates it anew if it was deleted after opening. A value of
  // the same name is replaced along with its type, and null data stores an empty value.
  make_key(s, h->second).values[lower(name ? name : "")] =
      value{type, std::string(static_cast<const char*>(data), data ? size : 0)};
  return ERROR_SUCCESS;
}

long close_key(hkey key) {
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.open.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The sub-keys of a key, in name order.
std::vector<const key_entry*> children(const state& s, const std::string& norm) {
  std::vector<const key_entry*> out;
  // The trailing separator keeps a sibling such as "soft2" out of the list for "soft". Paths
  // sharing the prefix are adjacent in the sorted map, so the walk stops at the first that
  // differs; a further separator after the prefix marks a deeper descendant, which is skipped.
  const std::string prefix = norm + "\\";
  for (auto it = s.keys.lower_bound(prefix); it != s.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it)
    if (it->first.find('\\', prefix.size()) == std::string::npos) out.push_back(&it->second);
  return out;
}

long query_info(hkey key, uint32_t* subkeys, uint32_t* max_subkey_length) {
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  auto h = s.open.find(key);
  if (h == s.open.end()) return ERROR_INVALID_HANDLE;
  const std::vector<const key_entry*> list = children(s, h->second);
  uint32_t longest = 0;
  for (const key_entry* k : list) longest = std::max(longest, static_cast<uint32_t>(k->name.size()));
  if (subkeys) *subkeys = static_cast<uint32_t>(list.size());
  if (max_subkey_length) *max_subkey_length = longest;
  return ERROR_SUCCESS;
}

long enum_key(hkey key, uint32_t index, std::string* name) {
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  auto h = s.open.find(key);
  if (h == s.open.end() || !name) return ERROR_INVALID_HANDLE;
  // The list is built afresh on each call, so adding or deleting sub-keys during an enumeration
  // shifts the indexes.
  const std::vector<const key_entry*> list = children(s, h->second);
  if (index >= list.size()) return ERROR_NO_MORE_ITEMS;
  *name = list[index]->name;
  return ERROR_SUCCESS;
}

bool key_values(const std::string& path, std::vector<std::pair<std::string, std::string>>* out) {
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  auto k = s.keys.find(normalise(path));
  if (k == s.keys.end()) return false;
  // Appends to *out without clearing it. The bytes are raw, so a string still carries its
  // terminating 0.
  for (const auto& [name, v] : k->second.values) out->emplace_back(name, v.bytes);
  return true;
}

void create_key(const std::string& path) {
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  make_key(s, path);
}

void set_string(const std::string& path, const std::string& name, const std::string& text) {
  std::string bytes = text;
  // The terminator becomes part of the stored bytes, so query_value counts it in the size.
  bytes += '\0';
  set_value(path, name, REG_SZ, std::move(bytes));
}

void set_dword(const std::string& path, const std::string& name, uint32_t v) {
  std::string bytes(4, '\0');
  // Lowest byte first on any host: 0x2a is stored as 2a 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  set_value(path, name, REG_DWORD, std::move(bytes));
}

void set_multi_string(const std::string& path, const std::string& name, const std::vector<std::string>& texts) {
  std::string bytes;
  for (const std::string& t : texts) {
    bytes += t;
    bytes += '\0';
  }
  // {"a", "bc"} gives a 0 b c 0 0, six bytes; an empty list gives a single 0.
  bytes += '\0';
  set_value(path, name, REG_MULTI_SZ, std::move(bytes));
}

void delete_key(const std::string& path) {
  std::string norm = normalise(path);
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  for (auto it = s.keys.begin(); it != s.keys.end();) {
    // rfind with position 0 tests only the start of the path. The added separator spares a sibling
    // whose name merely begins with the deleted one's.
    if (it->first == norm || it->first.rfind(norm + "\\", 0) == 0)
      it = s.keys.erase(it);
    else
      ++it;
  }
}

void clear() {
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  // Open handles stay in their table and still have to be closed.
  s.keys.clear();
}

// Works in two passes: lines are first parsed into items without the lock, then stored together
// under it. Any parse error returns before the second pass, which is what leaves the registry
// untouched on failure.
bool load_file(const std::string& file, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    if (error) *error = "cannot read registry file \"" + file + "\"";
    return false;
  }
  struct pending {
    std::string key, name;
    bool is_value;
    uint32_t type;
    std::string bytes;
  };
  std::vector<pending> items;
  std::string line, key;
  int number = 0;
  // Returns false so that a parse error can be reported and returned in one statement; number is
  // the line being read.
  auto fail = [&](const std::string& why) {
    if (error) *error = file + " line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    // Also removes the carriage return left by files with Windows line ends.
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      if (t.back() != ']') return fail("key line without closing bracket");
      key = tidy(t.substr(1, t.size() - 2));
      if (!known_root(lower(key))) return fail("key \"" + key + "\" does not begin with a registry root");
      items.push_back({key, "", false, REG_NONE, ""});
      continue;
    }
    // The first '=' splits the line, so the text may contain more of them but a name can't. Blanks
    // around the name are dropped, while those right after the '=' stay in the text.
    size_t eq = t.find('=');
    if (eq == std::string::npos) return fail("line is neither a key nor name=value");
    if (key.empty()) return fail("value before the first key");
    std::string name = trim(t.substr(0, eq));
    std::string text = t.substr(eq + 1);
    if (name == "@") name.clear();
    if (text.rfind("dword:", 0) == 0) {
      std::string digits = text.substr(6);
      char* end = nullptr;
      unsigned long v = strtoul(digits.c_str(), &end, 16);
      // *end rejects trailing characters that aren't hex digits, and the range check refuses more
      // than 32 bits where unsigned long is wider: "1ffffffff" fails.
      if (digits.empty() || *end || v > 0xffffffffUL) return fail("bad dword value \"" + digits + "\"");
      std::string bytes(4, '\0');
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
      items.push_back({key, name, true, REG_DWORD, bytes});
    } else {
      text += '\0';
      items.push_back({key, name, true, REG_SZ, text});
    }
  }
  state& s = reg();
  std::lock_guard<std::mutex> hold(s.lock);
  // Items are applied in file order, so a name repeated under one key ends with its last value.
  for (auto& it : items) {
    key_entry& k = make_key(s, it.key);
    if (it.is_value) k.values[lower(it.name)] = value{it.type, it.bytes};
  }
  return true;
}

}  // namespace win_registry
