// enumflag<T>: a flag whose variable holds one value of the enumeration T, typed by name. Each T
// has one process-wide table of names and values, ordered and looked up without regard to case;
// several names may carry one value, and the alphabetically first of them is the value's image.
// An instantiation supplies its help level and default through enumflag_traits<T>.
//
// Thread safety: the tables are filled by static initialisers before the program's entry and only
// read afterwards; flags as baseflag.
#pragma once

#include <cstdint>
#include <map>

#include "options/baseflag.h"

// The ordering of names in an enumeration table.
struct enum_name_less {
  bool operator()(const ustring& a, const ustring& b) const { return a.less_nocase(b); }
};
using enum_name_table = std::map<ustring, int32_t, enum_name_less>;

namespace enumflag_detail {
// The shared parts of every instantiation: look-up with its report, and the image of a value.
bool parse(const enum_name_table& table, const ustring& value, const ustring& flagname, int32_t* var, uflags* owner,
           void (*report)(uflags*, const ustring&));
ustring image(const enum_name_table& table, int32_t value);
void report_through(uflags* owner, const ustring& text);
}  // namespace enumflag_detail

// Specialised per enumeration: help level and default of its flags.
template <class T>
struct enumflag_traits {
  static constexpr int helplevel = 2;
  static constexpr int32_t def = 0;
};

template <class T>
class enumflag : public baseflag {
 public:
  QK_ALLOC_TAG("enumflag")

  enumflag(int32_t* v, const ustring& n, const ustring& d) : baseflag(n, d, enumflag_traits<T>::helplevel), var(v) {
    placeholder = "NAME";
    *var = enumflag_traits<T>::def;
  }

  // The table of T, created empty on first use.
  static enum_name_table& table() {
    static enum_name_table* t = new enum_name_table;
    return *t;
  }
  // Adds a name; an existing entry of the same name (any case) stays as it is.
  static void add_name(const ustring& n, int32_t value) { table().emplace(n, value); }

  bool parse_value(const ustring& value, uflags* owner) override {
    return enumflag_detail::parse(table(), value, name, var, owner, &enumflag_detail::report_through);
  }
  ustring usage_default() const override { return value_image(); }
  ustring xml_type() const override { return "enum"; }
  ustring value_image() const override { return enumflag_detail::image(table(), *var); }
  bool takes_value() const override { return true; }

  int32_t* var;
};
