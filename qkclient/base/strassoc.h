// strassoc: the string-to-string table with typed access. Every value is stored as text: typed
// setters format the value and store it through the virtual set (so a subclass's storing rule
// applies), typed getters fetch the text and read a number from it; nothing records which type was
// stored. Also key=value lists in and out and a trace dump that hides secrets.
//
// Thread safety: as tassoc. Each typed access is one locked table operation; dump and the key=value
// text hold the lock for their whole walk; expand stores item by item.
#pragma once

#include <cstdint>

#include "base/tassoc.h"
#include "text/datetime.h"
#include "text/ustring.h"

class strassoc : public tassoc<ustring, ustring> {
 public:
  QK_ALLOC_TAG("strassoc")
  using table = tassoc<ustring, ustring>;

  strassoc() = default;
  // A table whose buckets and placed entries come from memory (see tassoc).
  explicit strassoc(arena* memory) : table(32, true, memory) {}
  ~strassoc() override = default;

  using table::get;
  using table::set;

  void set_int(const ustring& key, int32_t value);
  void set_short(const ustring& key, int16_t value);
  void set_long(const ustring& key, int32_t value);
  void set_ushort(const ustring& key, uint16_t value);
  void set_uint(const ustring& key, uint32_t value);
  void set_ulong(const ustring& key, uint32_t value);
  void set_uint64(const ustring& key, uint64_t value);
  // The value with the given count of decimals ("%.3f" for 3).
  void set_double(const ustring& key, double value, int32_t decimals);
  // The date and time without a zone name, in UTC when utc is true, else in local time.
  void set_datetime(const ustring& key, datetime value, bool utc);
  // "%02u:%02u:%02u", or "IllegalValue" for the invalid span.
  void set_timespan(const ustring& key, timespan value);

  // 0 for an absent key, an empty value or a text that does not start with a number; reading
  // stops where the number ends ("12abc" is 12). get_uint of "-1" is 4294967295.
  int32_t get_int(const ustring& key) const;
  uint32_t get_uint(const ustring& key) const;
  double get_double(const ustring& key) const;
  // False for an empty key; otherwise whether get_int of the key is not 0.
  bool get_flag(const ustring& key) const;

  // Tables keyed by numbers: the key is the "%d" text of the integer.
  void set_int(int32_t key, int32_t value);
  void set(int32_t key, const ustring& value);
  ustring get(int32_t key) const;
  int32_t get_int(int32_t key) const;
  uint32_t get_uint(int32_t key) const;
  bool get_flag(int32_t key) const;

  // Trace lines of every entry (written only while tracing is on); values whose keys name a
  // secret (is_secret_key of text/secretmask.h) are shown masked.
  void dump(const ustring& title) const;
  // Sets one entry per key=value item of the text; a malformed item is reported and skipped.
  void expand(const ustring& text, char separator);
  // The key=value list of every entry, each item ended by the separator, in bucket order. An entry
  // whose key or value holds "=" or the separator could not be read back as it was: it is
  // reported (by key) and left out.
  ustring filelist_text(char separator) const;
  // expand on the whole data of a file of the file layer: File is its counted file handle (any
  // type with isnull(), size() and getdata(offset, count, destination)); an empty handle expands
  // an empty text.
  template <class File>
  void expand_file(const File& file, char separator);
  // A new growable memory file holding filelist_text(separator), in a new handle: List is the
  // file layer's growable memory file (made with capacity 0, its default) and Handle its counted
  // file handle (which attaches the new file and has append_string(const ustring&)).
  template <class Handle, class List>
  Handle to_filelist(char separator) const;

  // The number readers used by the getters, on any text.
  static int32_t to_int(const ustring& text);
  static uint32_t to_uint(const ustring& text);
  static int64_t to_int64(const ustring& text);
  static uint64_t to_uint64(const ustring& text);
  static double to_double(const ustring& text);
  // Whether a key names a secret whose value must not be shown.
  static bool names_secret(const ustring& key);
};

template <class File>
void strassoc::expand_file(const File& file, char separator) {
  int32_t n = file.isnull() ? 0 : file.size();
  ustring text;
  if (n > 0) {
    char* p = text.getbuffer(n);
    if (p) file.getdata(0, n, p);
  }
  expand(text, separator);
}

template <class Handle, class List>
Handle strassoc::to_filelist(char separator) const {
  Handle file;
  file.attach(new List(0));
  file.append_string(filelist_text(separator));
  return file;
}
