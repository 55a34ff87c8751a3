/*
 * Answers wide-character registry calls from snapshots: opening a key copies its value names and
 * data into a heap-allocated HKEY__, and the query and enumeration calls read only that copy. The
 * simulated estate is asked first, and the in-memory registry only when the estate settles nothing
 * for the key. Each successful open needs one RegCloseKey, which frees the snapshot, and the
 * handle must not be used after that.
 */
#include "standins/win/registry_w.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "sim/estate.h"
#include "sim/faults.h"
#include "sim/files.h"
#include "sim/tsv.h"
#include "standins/win/registry.h"
#include "standins/win/wide_text.h"

// The two vectors run in parallel: data[i] belongs to names[i], so both must grow together.
struct HKEY__ {
  std::vector<std::string> names;  // value names in enumeration order
  std::vector<std::string> data;
};

namespace {

// "Software\X\" and "\Software\X" name one key; names compare without regard to case.
std::string key_form(std::string key) {
  // Slashes are turned first so that the trimming below catches both kinds: "/Software/X/" becomes
  // "Software\X". Case is kept, so comparisons have to ignore it.
  for (char& c : key) c = c == '/' ? '\\' : c;
  while (!key.empty() && key.front() == '\\') key.erase(key.begin());
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// Rows of the estate's registry for this host, when an estate is in use.
bool estate_values(const std::string& view, const std::string& key, HKEY__* out, long* fault) {
  // False sends the caller on to the in-memory registry. True means the estate has settled the
  // matter, either with the key's rows or with an error code in fault.
  const char* root = std::getenv("QKSQL_SIM_ROOT");
  if (root == nullptr || *root == 0) return false;
  sim::estate e(root);
  // Checked before the file is read, so a fault also takes effect for a key that has no rows.
  if (auto f = sim::faults::check(e.root(), "registry", {{"view", view}, {"key", key}})) {
    *fault = f->action == "missing" ? ERROR_FILE_NOT_FOUND : static_cast<long>(f->number("code", ERROR_ACCESS_DENIED));
    return true;
  }
  std::string text;
  if (!sim::read_file_if_exists(e.host_dir(e.this_host()) + "/registry.tsv", &text)) return false;
  sim::tsv_doc doc = sim::tsv_doc::parse(text, "registry.tsv");
  const sim::tsv_table* t = doc.find("registry");
  bool any = false;
  for (size_t i = 0; t && i < t->rows.size(); ++i) {
    // Stored keys are normalized here, but the key argument must already be in key_form. The view
    // has to match exactly.
    if (t->at(i, "view") != view || !sim::iequals(key_form(t->at(i, "key")), key)) continue;
    // Set before the row is examined further, so a key listed without values still opens, with a
    // value count of 0.
    any = true;
    if (t->at(i, "value_name").empty() && t->at(i, "type").empty()) continue;  // the key alone
    out->names.push_back(t->at(i, "value_name"));
    out->data.push_back(t->at(i, "data"));
  }
  return any;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY root, const char16_t* subkey, DWORD, uint32_t sam, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Only the predefined root is accepted, not a handle opened earlier, so subkey must be the full
  // path below it.
  if (root != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  std::string key;
  if (!wide_text::to_utf8(subkey, &key)) return ERROR_INVALID_PARAMETER;
  key = key_form(key);
  // The 32-bit flag alone decides: with neither view flag the view is "64", and with both it is
  // "32".
  const std::string view = (sam & KEY_WOW64_32KEY) ? "32" : "64";
  // Owns the snapshot until release(), so every early return and exception below frees it.
  auto h = std::make_unique<HKEY__>();
  long fault = ERROR_SUCCESS;
  try {
    if (!estate_values(view, key, h.get(), &fault)) {
      std::vector<std::pair<std::string, std::string>> values;
      if (!win_registry::key_values("HKEY_LOCAL_MACHINE\\" + key, &values)) return ERROR_FILE_NOT_FOUND;
      for (auto& [name, data] : values) {
        h->names.push_back(name);
        h->data.push_back(data);
      }
    }
  } catch (const std::exception&) {
    return ERROR_INVALID_DATA;  // an estate file that cannot be read
  }
  // A faulted lookup also returned true, so this test must come before the handle is given out.
  if (fault != ERROR_SUCCESS) return fault;
  *result = h.release();
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY key, char16_t* klass, DWORD* class_len, DWORD*, DWORD* subkeys, DWORD* max_subkey_len,
                         DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len, DWORD* max_value_len, DWORD*,
                         void*) {
  // The predefined root is a constant, not a pointer to an HKEY__, and must be turned away before
  // anything is dereferenced.
  if (key == nullptr || key == HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  if (klass && class_len && *class_len) klass[0] = 0;
  if (class_len) *class_len = 0;
  // A snapshot holds no sub-keys, so their count and longest name are reported as 0.
  if (subkeys) *subkeys = 0;
  if (max_subkey_len) *max_subkey_len = 0;
  if (max_class_len) *max_class_len = 0;
  if (values) *values = static_cast<DWORD>(key->names.size());
  DWORD longest = 0, biggest = 0;
  for (size_t i = 0; i < key->names.size(); ++i) {
    // Counted in UTF-16 units without the terminator; a buffer for RegEnumValueW needs one unit
    // more.
    longest = std::max<DWORD>(longest, static_cast<DWORD>(wide_text::to_utf16(key->names[i]).size()));
    biggest = std::max<DWORD>(biggest, static_cast<DWORD>(key->data[i].size()));
  }
  if (max_value_name_len) *max_value_name_len = longest;
  if (max_value_len) *max_value_len = biggest;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* name_len, DWORD*, DWORD* type, uint8_t* data,
                      DWORD* data_len) {
  if (key == nullptr || key == HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  if (index >= key->names.size()) return ERROR_NO_MORE_ITEMS;
  if (name == nullptr || name_len == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string w = wide_text::to_utf16(key->names[index]);
  // A name of 7 units needs a *name_len of at least 8, and 7 is handed back. When the buffer is
  // too short, *name_len stays as it was.
  if (*name_len < w.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(name, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  *name_len = static_cast<DWORD>(w.size());
  if (type) *type = 7;  // REG_MULTI_SZ, as the installer's assembly values are
  if (data_len) {
    const std::string& d = key->data[index];
    if (data && *data_len >= d.size()) std::memcpy(data, d.data(), d.size());
    *data_len = static_cast<DWORD>(d.size());
  }
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  // The predefined root was never allocated, so it must not reach delete.
  if (key == nullptr || key == HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

std::string registry_estate_problem() {
  const char* root = std::getenv("QKSQL_SIM_ROOT");
  if (root == nullptr || *root == 0)
    return "QKSQL_SIM_ROOT is not set; it names the simulated SQL Server's estate (qksql-sim env prints the "
           "variables to export)";
  // Constructing the estate is the test itself; the text of its exception becomes the reason
  // given.
  try {
    sim::estate e(root);
  } catch (const std::exception& e) {
    return std::string("QKSQL_SIM_ROOT='") + root + "' names no estate (" + e.what() + ")";
  }
  return std::string();
}
