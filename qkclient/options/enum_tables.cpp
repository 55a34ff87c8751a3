/*
 * Fills the name tables of the option enumerations while static objects are initialised, by way of
 * a constant whose initialiser makes the additions.
 */
#include "options/enum_tables.h"

namespace {

// Entries in the order the tables list them; each table orders its names itself.
const bool enum_tables_filled = [] {
  using namespace utar_flags_enums;
  using namespace client_config_enums;
  enumflag<logformat_type>::add_name("default", 0);
  enumflag<logformat_type>::add_name("iso", 1);
  enumflag<logzone_type>::add_name("default", 0);
  enumflag<logzone_type>::add_name("local", 1);
  enumflag<logzone_type>::add_name("utc", 2);
  // Both names parse to 2, and the value is shown as "gmt", the first in alphabetical order.
  enumflag<logzone_type>::add_name("gmt", 2);
  enumflag<view_type>::add_name("raw", 0);
  enumflag<view_type>::add_name("plugin", 1);
  enumflag<view_type>::add_name("redirect", 2);
  enumflag<view_type>::add_name("filelist", 3);
  enumflag<restore_options_type>::add_name("none", 0);
  enumflag<restore_options_type>::add_name("original", 1);
  enumflag<restore_options_type>::add_name("single", 2);
  enumflag<restore_options_type>::add_name("multiple", 3);
  enumflag<replicate_dst_option>::add_name("same", 0);
  enumflag<replicate_dst_option>::add_name("ads", 1);
  enumflag<replicate_dst_option>::add_name("kln", 2);
  // The result only gives the constant a value; the additions above are the purpose.
  return true;
}();

}  // namespace

bool enum_tables_ready() { return enum_tables_filled; }
