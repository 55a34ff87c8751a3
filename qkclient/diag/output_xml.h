// output_xml: one machine-readable record of the user log: a message definition ("msg"), one
// occurrence of a message ("log"), the header of a log run ("logheader") or of a message
// catalogue ("msgheader"), held as one XML element. Records are made, written and dropped by the
// thread that writes the log file, under the log's lock; the object itself has no lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "diag/log_element.h"
#include "text/ustring.h"

QK_HANDLE(output_xml);

class output_xml : public countptr {
 public:
  QK_ALLOC_TAG("output_xml")

  enum class mtype : int32_t { none = 0, unknown, msgheader, logheader, msg, log, end_of_mtype_enum };
  enum class mattr : int32_t {
    none = 0,
    id,
    platform,
    process_id,
    version,
    tz,
    language,
    region,
    txt,
    sev,
    timestamp,
    level,
    arg,
    encoding,
    path,
    interim,
    env_locale_cs,
    end_of_mattr_enum
  };

  // A short occurrence record: "id".
  output_xml(mtype ty, int32_t id);
  // A full occurrence record: "id", "sev", "timestamp" (100-ns ticks), "level" when above 0.
  output_xml(mtype ty, int32_t id, int32_t sev, int64_t timestamp, int32_t level);
  // A log-run header: "process_id", "version" (the build's application version), "tz", "platform".
  output_xml(mtype ty, const ustring& process_id, const ustring& tz, const ustring& platform);
  // A message definition: "id" and "txt".
  output_xml(mtype ty, int32_t id, const ustring& text);
  // A catalogue header: "version", "encoding", "language", "region".
  output_xml(mtype ty, const ustring& version, const ustring& encoding, const ustring& language, const ustring& region);
  // An element of the type's name without attributes.
  explicit output_xml(mtype ty);
  // A record read back from its XML text: the parsed element when the text has at least three
  // characters and parses, else an element without name or attributes. The parser is the XML
  // layer's, which sits above this one and installs it (set_parser) when it is linked.
  explicit output_xml(const ustring& text);

  // Fills the element from XML text; false when the text does not parse. Any thread.
  using text_parser = bool (*)(const ustring& text, log_element& out);
  static void set_parser(text_parser parser);

  // Setters; mattr::arg names the attribute "arg" with the next argument number (from 1).
  void set_text(mattr a, const ustring& value);
  void set_int(mattr a, int32_t value);      // "%d"
  void set_uint(mattr a, uint32_t value);    // "%u"
  void set_ulong(mattr a, uint32_t value);   // "%lu" of a 32-bit value
  void set_short(mattr a, int16_t value);    // "%hd"
  void set_ushort(mattr a, uint16_t value);  // "%hu"
  void set_long(mattr a, int32_t value);     // "%ld" of a 32-bit value
  void set_int64(mattr a, int64_t value);    // decimal
  void set_double(mattr a, double value);    // "%f"
  void set_double_digits(mattr a, double value, int digits);
  void set_bool(mattr a, bool value);  // "true" / "false"

  bool has_attr(mattr a) const;
  bool has_arg(int32_t n) const;
  // Readers of a record's values (unescaped); a missing or unreadable value reads as 0 or def.
  ustring get_text(mattr a) const;
  ustring get_text(int32_t arg) const;
  int32_t get_int(mattr a) const;
  int32_t get_int(int32_t arg) const;
  uint32_t get_uint(mattr a) const;
  double get_double(mattr a) const;
  int64_t get_int64(mattr a) const;
  int64_t get_int64(int32_t arg) const;
  bool get_bool(mattr a, bool def) const;

  // The type named by an element name; unknown for a name outside the table.
  static mtype type_of_name(const char* name);
  mtype type() const { return type_of_name(element_.name().c_str()); }
  bool is_type(mtype ty) const { return type() == ty; }
  // The names of types and attributes; "unassigned" outside their tables.
  static const char* image_of(mtype ty);
  static const char* image_of(mattr a);
  // The record's XML text, one line ended by "\n".
  ustring image() const;
  const log_element& element() const { return element_; }
  int32_t next_arg() const { return next_arg_; }

 private:
  std::string attr_name(mattr a);
  std::string value_of(const std::string& name) const;
  std::string arg_name(int32_t n) const;
  void set_raw(mattr a, const std::string& text);

  int32_t next_arg_ = 1;
  log_element element_;
};
