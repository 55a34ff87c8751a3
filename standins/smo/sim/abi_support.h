// What the SMO helper builds share: UTF-16 texts, the arrays they hand out (each kind with a
// live-allocation count, so a test sees a product that forgets to free one) and fixed-buffer
// copies. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qksqlsmo.h"
#include "session.h"

namespace sim::abi {

// UTF-8 of a NUL-terminated UTF-16 text (NULL reads as ""); false with *bad_unit at a lone
// surrogate.
bool to_utf8(const char16_t* s, std::string* out, size_t* bad_unit);
std::u16string to_utf16(std::string_view utf8);
// Copies a text into a caller buffer of units UTF-16 units, cut to units - 1 and terminated.
void copy_to(char16_t* buffer, size_t units, std::string_view utf8);

char16_t** new_wsarray(const std::vector<std::string>& texts, bool counted = true);
void free_wsarray(char16_t*** a, bool counted = true);
smo_dbinfo** new_dbinfo_array(const std::vector<db_info>& rows);
void free_dbinfo_array(smo_dbinfo*** a);
smo_replica_info** new_replica_array(const std::vector<replica_info>& rows);
void free_replica_array(smo_replica_info*** a);
smo_file** new_file_array(const std::vector<file_name_pair>& rows);
void free_file_array(smo_file*** a);
smo_filegroup** new_filegroup_array(const std::vector<filegroup_names>& rows);
void free_filegroup_array(smo_filegroup*** a);

// Arrays handed out and not yet freed, per kind (the test hook; the builds do not export it).
struct live_arrays {
  int64_t wsarray = 0, replicas = 0, dbinfo = 0, filegroups = 0, files = 0;
};
live_arrays live();

}  // namespace sim::abi
