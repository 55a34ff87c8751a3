/*
 * Reads and writes typed values as text in the string table. The typed getters go through
 * get_unescaped to the virtual get, and set_bool through the virtual set, so a subclass's storing
 * rule applies to them too.
 */
#include "base/assoc.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "text/entities.h"

void assoc::set(const ustring& key, const ustring& value) { table::set(key, value); }

bool assoc::lookup(const ustring& key, ustring& out) const { return table::lookup(key, out); }

ustring assoc::get(const ustring& key) const { return table::get(key); }

namespace {

// The words of a truth value, made once: a flag set or read on every message costs no allocation.
struct truth_words {
  // set_bool stores the word at index 1 of either list, so the order matters.
  ustring yes[3]{"yes", "true", "1"};
  ustring no[3]{"no", "false", "0"};
};

const truth_words& words() {
  // Never deleted, so the words stay valid during static destruction.
  static const truth_words* w = new truth_words();
  return *w;
}

}  // namespace

void assoc::set_bool(const ustring& key, bool value) { set(key, value ? words().yes[1] : words().no[1]); }

ustring assoc::get_unescaped(const ustring& key) const { return xml_unescape(get(key)); }

datetime assoc::get_datetime(const ustring& key) const { return datetime::from_ustring(get_unescaped(key)); }

timespan assoc::get_timespan(const ustring& key) const { return timespan_from_ustring(get_unescaped(key)); }

bool assoc::get_bool(const ustring& key, bool fallback) const {
  ustring v = get_unescaped(key);
  if (v.isempty()) return fallback;
  // Only words that contradict the fallback are tried: with true, "No" gives false and "maybe"
  // stays true.
  for (const ustring& word : fallback ? words().no : words().yes)
    if (v.equals_nocase(word)) return !fallback;
  return fallback;
}
