/*
 * Turns UTF-8 strings and row structs into the malloc-built, NULL-terminated UTF-16 arrays of the
 * C interface, and frees them again. Builders copy every text, so an array does not depend on the
 * rows it came from. Each kind of array has its own atomic counter, raised by its builder and
 * lowered by its matching free function, so a nonzero count means arrays still held by callers. An
 * array must therefore go back to the function of its own kind, which knows the nested pointers to
 * release.
 */
#include "abi_support.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "vdi/utf16.h"

namespace sim::abi {
namespace {

// Counts top-level arrays, not their elements or the file lists nested in filegroups. Atomic
// because some entry points may run on any thread.
std::atomic<int64_t> n_ws{0}, n_rep{0}, n_db{0}, n_fg{0}, n_file{0};

// An empty text still yields a one-unit allocation holding just the terminator, never a null
// element that would end a text array early.
char16_t* dup(std::string_view utf8) {
  std::u16string w = to_utf16(utf8);
  auto* out = static_cast<char16_t*>(std::malloc((w.size() + 1) * sizeof(char16_t)));
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  return out;
}

template <class T>
T** new_array(size_t n) {
  // The extra zeroed slot is the terminator: 3 rows give 4 slots, and 0 rows give a non-null array
  // whose first slot is NULL.
  return static_cast<T**>(std::calloc(n + 1, sizeof(T*)));
}

// Leaves the counters alone, because the result may be a top-level array or a part of a filegroup;
// callers do the counting.
smo_file** files_of(const std::vector<file_name_pair>& rows) {
  smo_file** a = new_array<smo_file>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    a[i] = static_cast<smo_file*>(std::calloc(1, sizeof(smo_file)));
    a[i]->logical_name = dup(rows[i].logical_name);
    a[i]->physical_name = dup(rows[i].physical_name);
  }
  return a;
}

// Needs a non-null array, since it reads the first slot at once; files_of supplies one even for no
// rows.
void free_files(smo_file** a) {
  for (smo_file** p = a; *p; ++p) {
    std::free(const_cast<char16_t*>((*p)->logical_name));
    std::free(const_cast<char16_t*>((*p)->physical_name));
    std::free(*p);
  }
  std::free(a);
}

}  // namespace

bool to_utf8(const char16_t* s, std::string* out, size_t* bad_unit) { return utf16_text::to_utf8(s, out, bad_unit); }

std::u16string to_utf16(std::string_view s) { return utf16_text::to_utf16(s); }

void copy_to(char16_t* buffer, size_t units, std::string_view utf8) {
  if (buffer == nullptr || units == 0) return;
  std::u16string w = to_utf16(utf8);
  // Keeps one unit for the terminator: with 20 units, a 25-unit text is cut to 19 and buffer[19]
  // becomes 0.
  size_t n = std::min(w.size(), units - 1);
  std::memcpy(buffer, w.data(), n * sizeof(char16_t));
  buffer[n] = 0;
}

char16_t** new_wsarray(const std::vector<std::string>& texts, bool counted) {
  char16_t** a = new_array<char16_t>(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) a[i] = dup(texts[i]);
  // The free call must pass the same counted value, or the count drifts.
  if (counted) ++n_ws;
  return a;
}

void free_wsarray(char16_t*** a, bool counted) {
  // A repeated call through the same pointer stops here, as the first one set it to NULL, so the
  // counter drops once per array.
  if (a == nullptr || *a == nullptr) return;
  for (char16_t** p = *a; *p; ++p) std::free(*p);
  std::free(*a);
  *a = nullptr;
  if (counted) --n_ws;
}

smo_dbinfo** new_dbinfo_array(const std::vector<db_info>& rows) {
  smo_dbinfo** a = new_array<smo_dbinfo>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Zeroed memory also gives the reserved and pad fields a defined value.
    a[i] = static_cast<smo_dbinfo*>(std::calloc(1, sizeof(smo_dbinfo)));
    a[i]->name = dup(rows[i].name);
    a[i]->user = dup(rows[i].owner);
    a[i]->size = rows[i].size_mb;
    a[i]->date = dup(rows[i].create_date);
    a[i]->is_system = rows[i].is_system ? 1 : 0;
  }
  ++n_db;
  return a;
}

void free_dbinfo_array(smo_dbinfo*** a) {
  if (a == nullptr || *a == nullptr) return;
  for (smo_dbinfo** p = *a; *p; ++p) {
    std::free(const_cast<char16_t*>((*p)->name));
    std::free(const_cast<char16_t*>((*p)->user));
    std::free(const_cast<char16_t*>((*p)->date));
    std::free(*p);
  }
  std::free(*a);
  *a = nullptr;
  --n_db;
}

smo_replica_info** new_replica_array(const std::vector<replica_info>& rows) {
  smo_replica_info** a = new_array<smo_replica_info>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const replica_info& r = rows[i];
    a[i] = static_cast<smo_replica_info*>(std::calloc(1, sizeof(smo_replica_info)));
    a[i]->name = dup(r.name);
    a[i]->role = dup(r.role);
    a[i]->automated_backup_preference = dup(r.automated_backup_preference);
    a[i]->availability_mode = dup(r.availability_mode);
    a[i]->backup_priority = r.backup_priority;
    a[i]->connection_state = dup(r.connection_state);
    a[i]->operational_state = dup(r.operational_state);
    a[i]->secondary_connection_mode = dup(r.secondary_connection_mode);
    a[i]->primary_connection_mode = dup(r.primary_connection_mode);
    a[i]->host_name = dup(r.host_name);
  }
  ++n_rep;
  return a;
}

void free_replica_array(smo_replica_info*** a) {
  if (a == nullptr || *a == nullptr) return;
  for (smo_replica_info** p = *a; *p; ++p) {
    // Must list every text field that new_replica_array fills; backup_priority is a plain double
    // and owns nothing.
    for (const char16_t* s :
         {(*p)->name, (*p)->role, (*p)->automated_backup_preference, (*p)->availability_mode, (*p)->connection_state,
          (*p)->operational_state, (*p)->secondary_connection_mode, (*p)->primary_connection_mode, (*p)->host_name}) {
      std::free(const_cast<char16_t*>(s));
    }
    std::free(*p);
  }
  std::free(*a);
  *a = nullptr;
  --n_rep;
}

smo_file** new_file_array(const std::vector<file_name_pair>& rows) {
  ++n_file;
  return files_of(rows);
}

void free_file_array(smo_file*** a) {
  if (a == nullptr || *a == nullptr) return;
  free_files(*a);
  *a = nullptr;
  --n_file;
}

smo_filegroup** new_filegroup_array(const std::vector<filegroup_names>& rows) {
  smo_filegroup** a = new_array<smo_filegroup>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    a[i] = static_cast<smo_filegroup*>(std::calloc(1, sizeof(smo_filegroup)));
    a[i]->name = dup(rows[i].name);
    a[i]->is_filestream = rows[i].is_filestream ? 1 : 0;
    a[i]->files = files_of(rows[i].files);
  }
  ++n_fg;
  return a;
}

void free_filegroup_array(smo_filegroup*** a) {
  if (a == nullptr || *a == nullptr) return;
  for (smo_filegroup** p = *a; *p; ++p) {
    std::free(const_cast<char16_t*>((*p)->name));
    // The nested list has to go before the struct that holds the only pointer to it.
    free_files((*p)->files);
    std::free(*p);
  }
  std::free(*a);
  *a = nullptr;
  --n_fg;
}

// The counters are read one after another, so the result is not a single snapshot while other
// threads create or free arrays.
live_arrays live() { return {n_ws.load(), n_rep.load(), n_db.load(), n_fg.load(), n_file.load()}; }

}  // namespace sim::abi
