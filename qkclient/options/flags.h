// The typed flags: each binds one variable of an option table and parses its own kind of value.
// Numbers (bool, int, level, verbosity, debug words, tri-state, parallel type, backup type,
// 64-bit, period), texts (string, storage type, path, log file, encryption type, hidden string)
// and lists. Enumerated flags are in options/enumflag.h.
//
// Thread safety: as baseflag (one parsing thread at a time).
#pragma once

#include <cstdint>

#include "options/baseflag.h"
#include "text/stringlist.h"

class boolflag : public baseflag {
 public:
  QK_ALLOC_TAG("boolflag")
  boolflag(bool* var, const ustring& name, const ustring& desc, int helplevel, bool def);
  bool parse_value(const ustring& value, uflags* owner) override;
  ustring usage_default() const override;
  ustring xml_type() const override { return "checkbox"; }
  ustring value_image() const override;
  bool takes_value() const override { return false; }
  bool* var;
};

// A boolean whose name also switches the logs (quiet, debug, nostdout, ...).
class outmodflag : public boolflag {
 public:
  QK_ALLOC_TAG("outmodflag")
  outmodflag(bool* var, const ustring& name, const ustring& desc, int helplevel);
  bool parse_value(const ustring& value, uflags* owner) override;
};

class intflag : public baseflag {
 public:
  QK_ALLOC_TAG("intflag")
  // A maximum of 0 switches the range check off, whatever the minimum.
  intflag(int32_t* var, const ustring& name, const ustring& desc, int helplevel, int32_t def, int32_t minimum,
          int32_t maximum);
  bool parse_value(const ustring& value, uflags* owner) override;
  ustring usage_default() const override;
  ustring xml_type() const override { return "integer"; }
  ustring value_image() const override;
  bool takes_value() const override { return true; }
  void set_max(int32_t maximum) { max = maximum; }
  int32_t* var;
  int32_t min;
  int32_t max;
};

// Counts bare occurrences; a value sets the level.
class levelflag : public intflag {
 public:
  QK_ALLOC_TAG("levelflag")
  levelflag(int32_t* var, const ustring& name, const ustring& desc, int helplevel);
  bool parse_value(const ustring& value, uflags* owner) override;
  bool takes_value() const override { return false; }
};

// A level that is also copied into the user log ("verbose", "informationals").
class verbflag : public levelflag {
 public:
  QK_ALLOC_TAG("verbflag")
  verbflag(int32_t* var, const ustring& name, const ustring& desc);
  bool parse_value(const ustring& value, uflags* owner) override;
};

// A debug word: numbers joined by "+", a leading "+" ORs into the word.
class debugflag : public intflag {
 public:
  QK_ALLOC_TAG("debugflag")
  debugflag(int32_t* var, const ustring& name, const ustring& desc, int32_t def);
  bool parse_value(const ustring& value, uflags* owner) override;
};

// 0 "disable", 1 "enable", 2 "default".
class tristateflag : public intflag {
 public:
  QK_ALLOC_TAG("tristateflag")
  tristateflag(int32_t* var, const ustring& name, const ustring& desc);
  bool parse_value(const ustring& value, uflags* owner) override;
  ustring usage_default() const override;
  ustring xml_type() const override { return "pulldown"; }
  ustring value_image() const override;
};

// 0 "parallel-off", 1 "by-target", 2 "by-volume".
class paralleltypeflag : public intflag {
 public:
  QK_ALLOC_TAG("paralleltypeflag")
  paralleltypeflag(int32_t* var, const ustring& name, const ustring& desc);
  bool parse_value(const ustring& value, uflags* owner) override;
  ustring usage_default() const override;
  ustring value_image() const override;
};

// A backup type by its name ("incremental", "level0_full", ...).
class bkuptypeflag : public intflag {
 public:
  QK_ALLOC_TAG("bkuptypeflag")
  bkuptypeflag(int32_t* var, const ustring& name, const ustring& desc);
  bool parse_value(const ustring& value, uflags* owner) override;
  ustring value_image() const override;
};
// The name of a backup type (0 "unknown" .. 8 "metadata"); "unknown" outside the table.
const char* backup_type_name(int32_t type);

class longlongflag : public baseflag {
 public:
  QK_ALLOC_TAG("longlongflag")
  longlongflag(uint64_t* var, const ustring& name, const ustring& desc, int helplevel);
  bool parse_value(const ustring& value, uflags* owner) override;
  ustring usage_default() const override;
  ustring xml_type() const override { return "integer64"; }
  ustring value_image() const override;
  bool takes_value() const override { return true; }
  uint64_t* var;
};

// A number, or "days=N", "weeks=N", "months=N", "years=N": for "expires" a count of days,
// for any other name the point in time that lies that far back from now (ticks since 1601).
class periodflag : public longlongflag {
 public:
  QK_ALLOC_TAG("periodflag")
  periodflag(uint64_t* var, const ustring& name, const ustring& desc);
  bool parse_value(const ustring& value, uflags* owner) override;
};

class stringflag : public baseflag {
 public:
  QK_ALLOC_TAG("stringflag")
  stringflag(ustring* var, const ustring& name, const ustring& desc, int helplevel, const ustring& def);
  bool parse_value(const ustring& value, uflags* owner) override;
  ustring usage_default() const override;
  ustring xml_type() const override { return "textbox"; }
  ustring value_image() const override;
  bool takes_value() const override { return true; }
  ustring* var;
};

class storagetypeflag : public stringflag {
 public:
  QK_ALLOC_TAG("storagetypeflag")
  storagetypeflag(ustring* var, const ustring& name, const ustring& desc, const ustring& def);
};

// A folder or file of this machine (bindir, vardir, sysdir, a flag file): held as a native path
// (uflags::native_folder), so "/tmp/qk" stays "/tmp/qk" and files are joined under it with "/".
class pathflag : public stringflag {
 public:
  QK_ALLOC_TAG("pathflag")
  pathflag(ustring* var, const ustring& name, const ustring& desc, int helplevel, const ustring& def);
  bool parse_value(const ustring& value, uflags* owner) override;
};

// The user log file: an empty value keeps the variable; informationals go up to level 2.
class logflag : public stringflag {
 public:
  QK_ALLOC_TAG("logflag")
  logflag(ustring* var, const ustring& name, const ustring& desc, const ustring& def);
  bool parse_value(const ustring& value, uflags* owner) override;
  bool takes_value() const override { return false; }
};

// "proprietary", "tcp", "ssl", "sslverify", "tls", "tls-sa", "ssl:..." or "sslverify:...". A rejected
// value leaves the previous one in place.
class encryptflag : public stringflag {
 public:
  QK_ALLOC_TAG("encryptflag")
  encryptflag(ustring* var, const ustring& name, const ustring& desc, const ustring& def);
  bool parse_value(const ustring& value, uflags* owner) override;
};

// A secret: shown as asterisks wherever it is printed.
class hiddenstringflag : public stringflag {
 public:
  QK_ALLOC_TAG("hiddenstringflag")
  hiddenstringflag(ustring* var, const ustring& name, const ustring& desc, int helplevel, const ustring& def);
  ustring usage_default() const override;
  ustring xml_type() const override { return "password"; }
  ustring value_image() const override;
  bool is_hidden() const override { return true; }
  ustring plain_value() const { return *var; }
};

// Appends to a list: the whole value, or its comma-separated pieces when split is on.
class listflag : public baseflag {
 public:
  QK_ALLOC_TAG("listflag")
  listflag(stringlist* var, const ustring& name, const ustring& desc, bool split, int helplevel, const ustring& def);
  bool parse_value(const ustring& value, uflags* owner) override;
  ustring usage_default() const override;
  ustring xml_type() const override { return "stringlist"; }
  ustring value_image() const override;
  bool takes_value() const override { return true; }
  stringlist* var;
  bool split;
};

// Error numbers to report as warnings.
class ignoreerrorsflag : public listflag {
 public:
  QK_ALLOC_TAG("ignoreerrorsflag")
  ignoreerrorsflag(stringlist* var, const ustring& name, const ustring& desc, const ustring& def);
  bool parse_value(const ustring& value, uflags* owner) override;
};

// A list that holds its default and the last value given.
class singlelistflag : public baseflag {
 public:
  QK_ALLOC_TAG("singlelistflag")
  singlelistflag(stringlist* var, const ustring& name, const ustring& desc, int helplevel, const ustring& def);
  bool parse_value(const ustring& value, uflags* owner) override;
  ustring usage_default() const override;
  ustring xml_type() const override { return "stringlist"; }
  ustring value_image() const override;
  bool takes_value() const override { return true; }
  ustring def;
  stringlist* var;
  bool split = true;
};

// The comma-separated pieces of a list value: quoted stretches do not split, blanks are trimmed
// and one pair of matching quotes around a piece is removed.
void split_list_value(const ustring& value, stringlist& out);
