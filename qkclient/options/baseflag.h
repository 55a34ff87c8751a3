// baseflag: one option bound to one variable of the program. A flag parses the text it is given,
// writes its variable and says whether the text was acceptable; for help, usage and write-back it
// shows its default, its current value and the kind of input control it needs. Its constructor
// writes the default into the variable at once, so the variable is valid before any argument is read.
//
// Thread safety: flags are parsed by one thread at a time (the start-up thread, later the thread
// that applies a work order); other threads read the bound variables without locking once set.
// The reference count is the only state that takes care of itself.
#pragma once

#include <cstdint>

#include "base/countptr.h"
#include "base/qk_printf.h"
#include "text/ustring.h"

class uflags;

class baseflag : public countptr {
 public:
  QK_ALLOC_TAG("baseflag")

  baseflag(const ustring& name, const ustring& desc, int helplevel);
  ~baseflag() override = default;

  // Takes the value text (one pair of surrounding quotes already removed; the empty text for a
  // flag given without "="). True when the text was accepted and the variable written; false when
  // it was rejected, after the message went through the owner's report.
  virtual bool parse_value(const ustring& value, uflags* owner) = 0;
  // The default shown in usage, as a rule in square brackets; empty when there is nothing to show.
  virtual ustring usage_default() const = 0;
  // The input-control kind of the XML directives ("checkbox", "integer", "textbox", ...).
  virtual ustring xml_type() const = 0;
  // The current value as text (masked for secret values).
  virtual ustring value_image() const = 0;
  // True when the flag needs a value, so a one-letter alias takes the next argument as its value.
  virtual bool takes_value() const = 0;
  // True only for secret values, whose echo and write-back use the masked value_image.
  virtual bool is_hidden() const { return false; }

  // "--" and the name, "=" and the placeholder when there is one, then the aliases.
  ustring usage_name() const;

  ustring placeholder;
  // Listed in help only while the option set's help level is at least this (signed compare).
  int8_t helplevel;
  // ", -x" or ", --alias" for every alias registered.
  ustring altnames;
  // Set each time the option set applies a value (before the value is parsed).
  bool wasset = false;
  ustring name;
  ustring desc;

 protected:
  // The message through the owner's report (the standard error stream without an owner).
  void report(uflags* owner, const char* fmt, ...) const QK_PRINTF(3, 4);
};

using baseflagp = refcounter<baseflag>;

// The value of an environment variable read into a string (assigned only when the value is not
// empty) and into an integer with a "%d" scan (0 when empty or not a number).
void env_to_string(const char* envname, ustring& var);
void env_to_int(const char* envname, int32_t& var);
