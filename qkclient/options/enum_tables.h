// The enumerations of the common option table and their name tables, filled before the program's
// entry runs. The option table declares the flags (enumflag<T> of these types).
#pragma once

#include "options/enumflag.h"

namespace utar_flags_enums {
enum logformat_type : int32_t { LOGFORMAT_DEFAULT = 0, LOGFORMAT_ISO = 1 };
enum logzone_type : int32_t { LOGZONE_DEFAULT = 0, LOGZONE_LOCAL = 1, LOGZONE_UTC = 2 };
}  // namespace utar_flags_enums

// The option table's own enumerations (the table names them as its members).
namespace client_config_enums {
enum view_type : int32_t { VIEW_RAW = 0, VIEW_PLUGIN = 1, VIEW_REDIRECT = 2, VIEW_FILELIST = 3 };
enum restore_options_type : int32_t {
  RESTORE_NONE = 0,
  RESTORE_ORIGINAL = 1,
  RESTORE_SINGLE = 2,
  RESTORE_MULTIPLE = 3
};
enum replicate_dst_option : int32_t { DST_SAME = 0, DST_ADS = 1, DST_KLN = 2 };
}  // namespace client_config_enums

// True once the tables are filled; referencing it keeps their initialiser in the program.
bool enum_tables_ready();

template <>
struct enumflag_traits<client_config_enums::view_type> {
  static constexpr int helplevel = 13;
  static constexpr int32_t def = 4;
};
template <>
struct enumflag_traits<client_config_enums::restore_options_type> {
  static constexpr int helplevel = 2;
  static constexpr int32_t def = 4;
};
