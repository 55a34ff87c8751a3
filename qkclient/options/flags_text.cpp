// The flag base and the flags of texts and lists.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/debug.h"
#include "diag/output.h"
#include "options/flags.h"
#include "options/uflags.h"
#include "platform/uwrapper.h"
#include "text/format.h"

// ---- baseflag

baseflag::baseflag(const ustring& n, const ustring& d, int level)
    : helplevel(static_cast<int8_t>(level)), name(n), desc(d) {}

// Builds "--name", then "=N" or the like if the kind has a placeholder, then the alternative names
// as they were set.
ustring baseflag::usage_name() const {
  ustring out = ustring("--") + name;
  if (!placeholder.isempty()) out = out + "=" + placeholder;
  return out + altnames;
}

// The common way out for rejected values. The owner decides what an error leads to; without one
// the text goes to stderr with the "Error: " prefix.
void baseflag::report(uflags* owner, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  // Formatted once, here. The finished text is passed on as data, so a '%' in a user's value is
  // not read as a format again.
  ustring text = ustring::sprintfva(fmt, args);
  va_end(args);
  if (owner)
    owner->report(text);
  else
    fprintf(stderr, "Error: %s\n", text.c_str());
}

void env_to_string(const char* envname, ustring& var) {
  ustring v = uwrapper::getenv(envname);
  // An unset or empty variable leaves var alone, so a default set earlier survives.
  if (!v.isempty()) var = v;
}

void env_to_int(const char* envname, int32_t& var) {
  ustring v = uwrapper::getenv(envname);
  int n = 0;
  // Unlike env_to_string this overwrites var in each case: unset, empty or unreadable text gives
  // 0. Text after the digits is ignored, so "12abc" gives 12.
  var = !v.isempty() && sscanf(v.c_str(), "%d", &n) == 1 ? n : 0;
}

// ---- strings

namespace {
// The marker a table writes into a string flag that must not show a default.
bool is_no_default_marker(const ustring& v) {
  // The length is compared first, so the four bytes exist when they are read.
  return v.bytelength() == 4 && v[0] == 0x0A && v[1] == 0x0C && v[2] == 0x03 && v[3] == 0x04;
}
}  // namespace

stringflag::stringflag(ustring* v, const ustring& n, const ustring& d, int level, const ustring& def)
    : baseflag(n, d, level), var(v) {
  placeholder = "NAME";
  *var = def;
}

// Accepts whatever it is given, including an empty text, which clears the variable.
bool stringflag::parse_value(const ustring& value, uflags*) {
  *var = value;
  return true;
}

ustring stringflag::usage_default() const {
  // The marker is hidden in the usage alone; value_image still returns it as stored.
  if (var->isempty() || is_no_default_marker(*var)) return ustring();
  return ustring("[") + *var + "]";
}

ustring stringflag::value_image() const { return *var; }

storagetypeflag::storagetypeflag(ustring* v, const ustring& n, const ustring& d, const ustring& def)
    : stringflag(v, n, d, 13, def) {}

pathflag::pathflag(ustring* v, const ustring& n, const ustring& d, int level, const ustring& def)
    : stringflag(v, n, d, level, def) {}

// The folder is rewritten before it is stored, so later readers see one form: "C:/qk//var" becomes
// "C:\qk\var".
bool pathflag::parse_value(const ustring& value, uflags*) {
  *var = uflags::native_folder(value);
  return true;
}

logflag::logflag(ustring* v, const ustring& n, const ustring& d, const ustring& def) : stringflag(v, n, d, 2, def) {}

bool logflag::parse_value(const ustring& value, uflags*) {
  // A bare flag keeps the file name that is already set.
  if (!value.isempty()) *var = value;
  // Raises the level to 2 but does not lower it: a 9 set by the debug flag stays.
  if (output::instance() && output::level(output::MSG_INFO) < 2) output::set_level(output::MSG_INFO, 2);
  return true;
}

encryptflag::encryptflag(ustring* v, const ustring& n, const ustring& d, const ustring& def)
    : stringflag(v, n, d, 13, def) {}

bool encryptflag::parse_value(const ustring& value, uflags* owner) {
  static const char* const kTypes[] = {"proprietary", "tcp", "ssl", "sslverify", "tls", "tls-sa"};
  bool ok = false;
  // Names are compared with their case, so "TLS" is refused while "tls" passes.
  for (const char* t : kTypes) ok = ok || value.equals(t);
  const std::string v = value.c_str();
  // rfind with position 0 is a test for the start of the text. It lets "ssl:abc" through, with
  // whatever follows the colon taken as it is.
  ok = ok || v.rfind("ssl:", 0) == 0 || v.rfind("sslverify:", 0) == 0;
  if (!ok) {
    // A rejected type must not stay in force (with exit-on-error off the run goes on).
    report(owner, "\"%s\" is not a valid encryption type.", value.c_str());
    return false;
  }
  *var = value;
  return true;
}

hiddenstringflag::hiddenstringflag(ustring* v, const ustring& n, const ustring& d, int level, const ustring& def)
    : stringflag(v, n, d, level, def) {}

ustring hiddenstringflag::usage_default() const {
  if (var->isempty()) return ustring();
  // One star for each byte, up to 16: a value of 5 bytes shows 5 stars, one of 20 shows 16.
  int n = var->bytelength() > 16 ? 16 : var->bytelength();
  return ustring("[") + ustring('*', n) + "]";
}

// A fixed 16 stars, whatever the length. An empty value stays empty, so one can tell whether it
// was set.
ustring hiddenstringflag::value_image() const { return var->isempty() ? ustring() : ustring('*', 16); }

// ---- lists

void split_list_value(const ustring& value, stringlist& out) {
  for (const ustring& raw : value.split_quoted(',')) {
    // Blanks go first, as the quotes have to be the outermost characters for the test below.
    ustring piece = raw.trim(2, ' ');
    int32_t n = piece.bytelength();
    // Both ends must carry the same quote. The piece "b,c" in double quotes becomes one entry b,c
    // with its comma kept.
    if (n > 2 && (piece[0] == '"' || piece[0] == '\'') && piece[n - 1] == piece[0]) piece = piece.substr(1, n - 2);
    out.push_back(piece);
  }
}

listflag::listflag(stringlist* v, const ustring& n, const ustring& d, bool s, int level, const ustring& def)
    : baseflag(n, d, level), var(v), split(s) {
  placeholder = "STRING";
  // The default goes in whole and is not split: "x,y" is one entry, even for a flag that splits
  // its values.
  if (!def.isempty()) var->push_back(def);
}

// Values add up behind the default and behind each other; nothing is removed. singlelistflag is
// the kind that starts afresh.
bool listflag::parse_value(const ustring& value, uflags*) {
  if (split)
    split_list_value(value, *var);
  else
    var->push_back(value);
  return true;
}

ustring listflag::usage_default() const { return var->isempty() ? ustring() : ustring("[") + var->join(',') + "]"; }

ustring listflag::value_image() const { return var->join(','); }

ignoreerrorsflag::ignoreerrorsflag(stringlist* v, const ustring& n, const ustring& d, const ustring& def)
    : listflag(v, n, d, true, 13, def) {}

bool ignoreerrorsflag::parse_value(const ustring& value, uflags* owner) {
  // Its result is not needed, since listflag accepts all texts.
  listflag::parse_value(value, owner);
  if (!var->isempty()) {
    std::vector<std::string> codes;
    // The whole list is passed on each time, including the default and earlier occurrences, not
    // just the new codes.
    for (const ustring& s : *var) codes.emplace_back(s.c_str());
    debug::parse_downgrade_error_codes(codes);
  }
  return true;
}

// The default is kept in def because each parse has to rebuild the list from it.
singlelistflag::singlelistflag(stringlist* v, const ustring& n, const ustring& d, int level, const ustring& dflt)
    : baseflag(n, d, level), def(dflt), var(v) {
  placeholder = "STRING";
  if (!def.isempty()) split_list_value(def, *var);
}

bool singlelistflag::parse_value(const ustring& value, uflags*) {
  // Starting over is what makes the last occurrence win: with default "x", giving "y" twice leaves
  // x,y and not x,y,y.
  var->clear();
  if (!def.isempty()) split_list_value(def, *var);
  split_list_value(value, *var);
  return true;
}

ustring singlelistflag::usage_default() const {
  return var->isempty() ? ustring() : ustring("[") + var->join(',') + "]";
}

ustring singlelistflag::value_image() const { return var->join(','); }
