// The flags of numbers: bool, int and the kinds built on it, 64-bit and period flags.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>

#include "diag/debug.h"
#include "diag/output.h"
#include "options/flags.h"
#include "options/name_tables.h"
#include "options/period.h"
#include "options/uflags.h"
#include "text/format.h"

namespace {

// strtol of a 32-bit long: base detection, leading blanks and a sign; overflow clamps to the range
// and is told apart. False when no digit was consumed.
bool scan_int32(const ustring& text, int32_t& out, bool& overflow) {
  const char* p = text.c_str();
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so a stale ERANGE
  // from an earlier call would otherwise count as an overflow here.
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8. The 64-bit result leaves room to see that a number
  // has left the 32-bit range.
  long long v = strtoll(p, &end, 0);
  // Only the start must be a number. Text after the digits is ignored, so " 12abc" gives 12.
  if (end == p) return false;
  // The test must come before the clamps below, which would hide that v was out of range.
  overflow = errno == ERANGE || v > INT32_MAX || v < INT32_MIN;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// ---- boolflag

boolflag::boolflag(bool* v, const ustring& n, const ustring& d, int level, bool def) : baseflag(n, d, level), var(v) {
  *var = def;
}

// An empty value means true, which is how a bare flag switches itself on. Words match in either
// case, and a rejected word such as "yes" leaves the variable as it was.
bool boolflag::parse_value(const ustring& value, uflags* owner) {
  if (value.isempty() || value.equals_nocase("on") || value.equals_nocase("true")) {
    *var = true;
    return true;
  }
  if (value.equals_nocase("off") || value.equals_nocase("false")) {
    *var = false;
    return true;
  }
  report(owner, "Invalid boolean value '%s' for '%s' flag", value.c_str(), name.c_str());
  return false;
}

// Just a true default is shown in the usage; false gives an empty text.
ustring boolflag::usage_default() const { return *var ? "[True]" : ""; }

ustring boolflag::value_image() const { return *var ? "true" : "false"; }

// ---- outmodflag

outmodflag::outmodflag(bool* v, const ustring& n, const ustring& d, int level) : boolflag(v, n, d, level, false) {}

// The base class checks and stores the value first, so a rejected word changes no output setting.
// A flag whose name is not matched below behaves as a plain boolflag.
bool outmodflag::parse_value(const ustring& value, uflags* owner) {
  if (!boolflag::parse_value(value, owner)) return false;
  // Without an output instance there is nothing to switch, yet the value is stored and the parse
  // succeeds.
  if (!output::instance()) return true;
  const bool v = *var;
  if (name.equals_nocase("noinformationals")) {
    // The flag is a negation: true sets the level to 0 and false sets it to 1.
    output::set_level(output::MSG_INFO, v ? 0 : 1);
  } else if (name.equals_nocase("nowarnings")) {
    output::set_level(output::MSG_WARNING, v ? 0 : 1);
  } else if (name.equals_nocase("nostdout")) {
    output::set_echo_console(!v);
  } else if (name.equals_nocase("showtimestamp")) {
    output::set_show_timestamp(v);
  } else if (name.equals_nocase("debug")) {
    debug::set_tracing(v);
    output::set_level(output::MSG_DEBUG, v ? 1 : 0);
    if (v) output::set_level(output::MSG_INFO, 9);
    output::set_buffered(false);
  } else if (name.equals_nocase("quiet")) {
    if (v) {
      output::set_verbosity(1);
      // This comes after the verbosity so that level 1 for plain messages is what holds in the
      // end.
      output::set_level(output::MSG_PLAIN, 1);
      debug::set_tracing(false);
    } else {
      output::set_verbosity(4);
    }
  }
  return true;
}

// ---- intflag and its kinds

intflag::intflag(int32_t* v, const ustring& n, const ustring& d, int level, int32_t def, int32_t minimum,
                 int32_t maximum)
    : baseflag(n, d, level), var(v), min(minimum), max(maximum) {
  // The usage line shows this as "--name=N".
  placeholder = "N";
  *var = def;
}

// The checks run in the order number, range, overflow, and the variable is written after all three
// have passed. A rejected text therefore keeps the earlier value or the default.
bool intflag::parse_value(const ustring& value, uflags* owner) {
  int32_t v = 0;
  bool overflow = false;
  if (!scan_int32(value, v, overflow)) {
    report(owner, "Value '%s' is not a valid number for '%s' flag.", value.c_str(), name.c_str());
    return false;
  }
  // A max of 0 switches the whole range off, min included: with min 5 and max 0 the value 1 is
  // accepted. Both ends belong to the range. An overflowing text arrives here clamped, so with
  // 0..100 the text 99999999999 is compared as INT32_MAX and reported as out of range.
  if (max != 0 && (v < min || v > max)) {
    report(owner, "Value %s is out of range (%d..%d) for '%s' flag.", value.c_str(), min, max, name.c_str());
    return false;
  }
  // Reached when there is no range, or when the clamped number happens to lie inside it.
  if (overflow) {
    report(owner, "Value %s for '%s' flag can't be represented on this computer (%d..%d).", value.c_str(), name.c_str(),
           INT32_MIN, INT32_MAX);
    return false;
  }
  *var = v;
  return true;
}

// Zero counts as no default, so the usage shows nothing for it.
ustring intflag::usage_default() const { return *var == 0 ? ustring() : format_string("[%d]", *var); }

ustring intflag::value_image() const { return format_string("%d", *var); }

levelflag::levelflag(int32_t* v, const ustring& n, const ustring& d, int level) : intflag(v, n, d, level, 0, 0, 0) {
  // The value is optional for this kind, so the "N" set by intflag is taken away again.
  placeholder = ustring();
}

// Each bare occurrence adds one, while a number replaces the count: three bare ones, then "0",
// then a bare one end at 1.
bool levelflag::parse_value(const ustring& value, uflags* owner) {
  if (value.isempty()) {
    ++*var;
    return true;
  }
  return intflag::parse_value(value, owner);
}

verbflag::verbflag(int32_t* v, const ustring& n, const ustring& d) : levelflag(v, n, d, 2) {}

// The base class updates the count first, because the new total and not the text is what goes to
// the output level.
bool verbflag::parse_value(const ustring& value, uflags* owner) {
  if (!levelflag::parse_value(value, owner)) return false;
  if (output::instance()) {
    if (name.equals_nocase("verbose")) output::set_level(output::MSG_VERBOSE, *var);
    if (name.equals_nocase("informationals")) output::set_level(output::MSG_INFO, *var);
  }
  return true;
}

debugflag::debugflag(int32_t* v, const ustring& n, const ustring& d, int32_t def) : intflag(v, n, d, 30, def, 0, 0) {}

// The value is a list of numbers joined by '+'. A leading '+' ORs them all into the present word,
// otherwise the first one replaces it: "+4" on 0 gives 4, then "4+16" gives 4 | 16 = 20. Nothing
// is reported and the result is true for bad text as well.
bool debugflag::parse_value(const ustring& value, uflags*) {
  bool or_mode = value.first_char() == '+';
  // Dropping the leading '+' keeps the split from starting with an empty piece.
  ustring rest = or_mode ? value.substr(1) : value;
  // Once a piece overflows, no later piece of the same value counts.
  bool failed = false;
  for (const ustring& piece : rest.split('+')) {
    int32_t v = 0;
    bool overflow = false;
    // An unreadable piece counts as 0. ORed in, it changes nothing, so "+x" leaves 20 at 20; as a
    // first piece without the '+' it clears the word.
    if (!scan_int32(piece, v, overflow)) v = 0;
    if (overflow) failed = true;
    if (failed) continue;
    if (or_mode) {
      *var |= v;
    } else {
      *var = v;
      // The first piece has replaced the word, and the remaining ones must add to it.
      or_mode = true;
    }
  }
  return true;
}

// The variable starts at 2, the state shown as "default".
tristateflag::tristateflag(int32_t* v, const ustring& n, const ustring& d) : intflag(v, n, d, 13, 2, 0, 0) {}

bool tristateflag::parse_value(const ustring& value, uflags* owner) {
  // The lowered copy makes the words match in either case. It is also what the message quotes, not
  // the text as typed.
  ustring v = value.lower();
  if (v.equals("disable") || v.equals("no")) {
    *var = 0;
  } else if (v.equals("enable") || v.equals("yes")) {
    *var = 1;
  } else if (v.equals("default") || v.isempty()) {
    *var = 2;
  } else {
    report(owner, "\"%s\" is not a valid tri-state value.  Choices are \"disable\", \"enable\", \"default\"",
           v.c_str());
    return false;
  }
  return true;
}

// Unlike intflag this also shows the state stored as 0, since "disable" is a real choice here.
ustring tristateflag::usage_default() const { return ustring("[") + value_image() + "]"; }

ustring tristateflag::value_image() const {
  switch (*var) {
    case 0:
      return "disable";
    case 1:
      return "enable";
    case 2:
      return "default";
    // The parser stores 0 to 2, but the variable belongs to the caller and may hold something
    // else.
    default:
      return "unknown";
  }
}

paralleltypeflag::paralleltypeflag(int32_t* v, const ustring& n, const ustring& d) : intflag(v, n, d, 13, 1, 0, 0) {}

// The words must match in case, so "By-Target" is refused and the stored type stays.
bool paralleltypeflag::parse_value(const ustring& value, uflags* owner) {
  if (value.equals("by-target")) {
    *var = 1;
  } else if (value.equals("by-volume")) {
    *var = 2;
  } else if (value.equals("parallel-off")) {
    *var = 0;
  } else {
    report(owner, "\"%s\" is not a valid parallel-type flag.  Choices are \"%s\", \"%s\".", value.c_str(), "by-target",
           "by-volume");
    return false;
  }
  return true;
}

ustring paralleltypeflag::usage_default() const { return ustring("[") + value_image() + "]"; }

ustring paralleltypeflag::value_image() const {
  // Whatever is neither 1 nor 2 reads as "parallel-off".
  return *var == 1 ? "by-target" : *var == 2 ? "by-volume" : "parallel-off";
}

const char* backup_type_name(int32_t type) {
  // The table gives null for a number without a name, and the fallback keeps that null from being
  // used as text.
  const char* name = backup_type::value_name(type);
  return name ? name : backup_type::value_name(backup_type::UNKNOWN);
}

bkuptypeflag::bkuptypeflag(int32_t* v, const ustring& n, const ustring& d) : intflag(v, n, d, 2, 0, 0, 0) {}

bool bkuptypeflag::parse_value(const ustring& value, uflags* owner) {
  // The index of a name is the stored type, so "synthetic_full" stores 7. The first null name ends
  // the search, which means the names must run from 0 without a gap.
  for (int32_t i = 0; backup_type::value_name(i); ++i) {
    if (value.equals(backup_type::value_name(i))) {
      *var = i;
      return true;
    }
  }
  report(owner, "\"%s\" is not a valid backuptype flag.  Choices are \"%s\".", value.c_str(),
         "incremental, differential, level0_full, incremental_full, differential_full, synthetic_full");
  return false;
}

// The low byte alone selects the name; higher bits are ignored. The usage default still comes from
// intflag and shows the number.
ustring bkuptypeflag::value_image() const { return backup_type_name(*var & 0xFF); }

// ---- 64-bit numbers and periods

longlongflag::longlongflag(uint64_t* v, const ustring& n, const ustring& d, int level) : baseflag(n, d, level), var(v) {
  placeholder = "N";
  *var = 0;
}

bool longlongflag::parse_value(const ustring& value, uflags* owner) {
  // Checked first so that a missing value gets its own message and not the one for a bad number.
  if (value.isempty()) {
    report(owner, "Value required for '%s' flag.", name.c_str());
    return false;
  }
  if (!value.ishexnumber()) {
    report(owner, "Value '%s' is not a valid number for '%s' flag.", value.c_str(), name.c_str());
    return false;
  }
  *var = strtoull(value.c_str(), nullptr, 0);
  return true;
}

ustring longlongflag::usage_default() const { return *var == 0 ? ustring() : format_string("[%I64u]", *var); }

ustring longlongflag::value_image() const { return format_string("%I64u", *var); }

periodflag::periodflag(uint64_t* v, const ustring& n, const ustring& d) : longlongflag(v, n, d, 2) {}

// Takes a plain number, stored as it stands, or a unit with a count. For the flag "expires" a unit
// period becomes a number of days, for other names a point in time that far before now. A refused
// text leaves the variable alone.
bool periodflag::parse_value(const ustring& value, uflags* owner) {
  if (value.isempty()) {
    report(owner, "Value required for '%s' flag.", name.c_str());
    return false;
  }
  if (value.ishexnumber()) {
    // A plain number is a day count or a point in time: one that does not read whole as a number
    // ("ff" would give 0, no expiry) or is negative (it would wrap to a time far ahead) is refused.
    const char* text = value.c_str();
    char* end = nullptr;
    errno = 0;
    strtoull(text, &end, 0);
    if (errno == ERANGE || end == text || *end != '\0') {
      report(owner, "Value '%s' is not a valid number for '%s' flag.", text, name.c_str());
      return false;
    }
    // strtoull accepts a minus sign and wraps the result, so "-5" passes the check above and has
    // to be caught here.
    if (*text == '-') {
      report(owner, "\"%s\" is not a valid period for '%s' flag.", text, name.c_str());
      return false;
    }
    return longlongflag::parse_value(value, owner);
  }
  int32_t unit = 0, count = 0;
  if (!period::parse_units(value, unit, count)) {
    report(owner, "\"%s\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, MONTHS=N, or YEARS=N",
           value.c_str());
    return false;
  }
  // A zero count clears the variable whatever the unit or the flag's name, so "DAYS=0" after "7"
  // ends at 0.
  if (count == 0) {
    *var = 0;
    output::msg(output::MSG_INFO, "No scheduled expiration was set.");
    return true;
  }
  // A period that reaches back before now, or beyond the calendar or the longest day count, is
  // refused rather than stored as some other date.
  bool ok = count > 0;
  if (name.equals("expires")) {
    int32_t days = 0;
    if (unit == period::DAYS || unit == period::WEEKS) {
      // Widened before multiplying: 2147483647 weeks are 15032385529 days, far beyond 32 bits.
      const int64_t length = unit == period::WEEKS ? int64_t{count} * 7 : count;
      ok = ok && length <= period::kMaxDays;
      // The cast may cut a length that is too long, but ok is false then and days is not stored.
      days = static_cast<int32_t>(length);
    } else {
      // With a count below zero ok is already false, so the calendar code is not called.
      ok = ok && period::days_from_now(unit, count, days);
    }
    if (ok) *var = static_cast<uint64_t>(int64_t{days});
  } else {
    uint64_t when = 0;
    ok = ok && period::before_now(unit, count, when);
    if (ok) *var = when;
  }
  // One message serves both branches: a negative count, a period that is too long and a failed
  // calendar step all end here.
  if (!ok) report(owner, "\"%s\" is not a valid period for '%s' flag.", value.c_str(), name.c_str());
  return ok;
}
