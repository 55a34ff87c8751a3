#include "base/assoc.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "text/entities.h"

void assoc::set(const ustring& key, const ustring& value) { table::set(key, value); }

bool assoc::lookup(const ustring& key, ustring& out) const { return table::lookup(key, out); }

ustring assoc::get(const ustring& key) const { return table::get(key); }

void assoc::set_bool(const ustring& key, bool value) { set(key, ustring(value ? "true" : "false")); }

ustring assoc::get_unescaped(const ustring& key) const { return xml_unescape(get(key)); }

datetime assoc::get_datetime(const ustring& key) const { return datetime::from_ustring(get_unescaped(key)); }

timespan assoc::get_timespan(const ustring& key) const { return timespan_from_ustring(get_unescaped(key)); }

bool assoc::get_bool(const ustring& key, bool fallback) const {
  ustring v = get_unescaped(key);
  if (v.isempty()) return fallback;
  static const char* const kYes[] = {"yes", "true", "1"};
  static const char* const kNo[] = {"no", "false", "0"};
  for (const char* word : fallback ? kNo : kYes)
    if (v.equals_nocase(ustring(word))) return !fallback;
  return fallback;
}
