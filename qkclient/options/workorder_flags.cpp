// Work-order flag elements into arguments of the option set, behind the work-order allow-list.
#include "options/workorder_flags.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "base/debug.h"
#include "diag/output.h"
#include "options/baseflag.h"
#include "options/uflags.h"

namespace {

struct nocase_less {
  bool operator()(const ustring& a, const ustring& b) const { return a.less_nocase(b); }
};

// The plug-in behaviour flags of the common table: what to do and how, never where files are,
// how the transport is secured, or how the program debugs itself.
std::set<ustring, nocase_less>& allowed() {
  static std::set<ustring, nocase_less>* list = new std::set<ustring, nocase_less>{
      "verbose",
      "informationals",
      "quiet",
      "noinformationals",
      "nowarnings",
      "showtimestamp",
      "debug",
      "restore-destination",
      "logtimeformat",
      "logtimezone",
      "incpartials",
      "incexpired",
      "send-adhoc-request",
      "adhoc-timeoutsecs",
      "ignore-workorder-section",
      "test-redirect",
      "view",
      "tryagain",
      "parallel",
      "parallel-type",
      "max-streams",
      "browse_filter_threshold_value",
      "kln",
      "kln-index",
      "kln-max-files",
      "destination-data",
      "operation",
      "workorderid",
      "sessionid",
      "pluginflag",
      "format",
      // The database plug-in's user-script hooks and their clauses (a work order names the
      // scripts of its run; each is noted in the user log), and the codes reported as warnings.
      "run-at-start",
      "run-at-start-clauses",
      "run-before-instance",
      "run-before-instance-clauses",
      "run-before-database",
      "run-before-database-clauses",
      "run-after-database",
      "run-after-database-clauses",
      "run-after-instance",
      "run-after-instance-clauses",
      "run-at-end-for-each-database",
      "run-at-end-for-each-database-clauses",
      "run-at-end",
      "run-at-end-clauses",
      "downgrade-error-codes",
  };
  return *list;
}

// The flags a work order may lower only (cap_workorder_flag).
std::set<ustring, nocase_less>& capped() {
  static std::set<ustring, nocase_less>* list = new std::set<ustring, nocase_less>;
  return *list;
}

// A capped flag's value before an argument is parsed.
struct capped_value {
  baseflag* flag;
  ustring before;
};

// Whether a wait of `after` seconds is longer than one of `before` (0 or less: no limit).
bool raises_limit(int64_t before, int64_t after) { return before > 0 && (after <= 0 || after > before); }

// The flag an argument's name resolves to, as parse_arg would find it: the selector and a tool
// number are dropped. Null for a name no flag has or an ambiguous one (parse_arg reports those).
baseflag* flag_of_name(uflags& options, ustring name) {
  if (name.first_char() == '[') {
    int32_t close = name.find_char(0, ']');
    if (close < 0) return nullptr;
    name = name.substr(static_cast<uint64_t>(close + 1));
  }
  int32_t n = name.bytelength();
  if (n >= 3 && name[n - 2] == ':' && name[n - 1] >= '0' && name[n - 1] <= '9')
    name = name.substr(0, static_cast<uint64_t>(n - 2));
  int32_t count = 0;
  baseflag* f = name.isempty() ? nullptr : options.find_flag(name, &count);
  return count == 1 ? f : nullptr;
}

// Whether the argument built from an element may be parsed: every flag it would set must be on
// the list. Names no flag has are let through: the option set reports them and sets nothing.
bool argument_allowed(uflags& options, const ustring& arg, ustring& refused) {
  const char* p = arg.c_str();
  if (p[0] == '-' && p[1] == '-') {
    ustring text(p + 2);
    int32_t eq = text.find_char(0, '=');
    baseflag* f = flag_of_name(options, eq < 0 ? text : text.substr(0, static_cast<uint64_t>(eq)));
    if (f && !workorder_flag_allowed(f->name)) refused = f->name;
    return refused.isempty();
  }
  if (p[0] == '-') {
    // One-letter flags: a value after a blank belongs to the last letter looked at.
    for (const char* q = p + 1; *q && *q != ' '; ++q) {
      baseflag* f = options.find_letter(*q);
      if (f && !workorder_flag_allowed(f->name)) refused = f->name;
    }
    return refused.isempty();
  }
  // A plain argument is the value of a letter flag that waits for one.
  if (!options.pending.empty()) {
    baseflag* f = options.find_letter(options.pending.front());
    if (f && !workorder_flag_allowed(f->name)) refused = f->name;
  }
  return refused.isempty();
}

// Whether a "--name=value" argument names the value its flag holds already: a work order that
// repeats the local configuration (the command line's own work order carries the flags the user
// gave) asks for no change. A secret's value is never compared.
bool argument_repeats_value(uflags& options, const ustring& arg) {
  const char* p = arg.c_str();
  if (p[0] != '-' || p[1] != '-') return false;
  const ustring text(p + 2);
  const int32_t eq = text.find_char(0, '=');
  if (eq < 0) return false;
  const baseflag* f = flag_of_name(options, text.substr(0, static_cast<uint64_t>(eq)));
  return f && !f->is_hidden() && f->value_image().equals(text.substr(static_cast<uint64_t>(eq) + 1));
}

// Parses one argument of a work order when the allow-list lets it through; refuses it otherwise,
// with a warning when it would have changed the flag.
void apply_allowed_argument(uflags& options, const ustring& arg, const char* caller) {
  ustring refused;
  if (!argument_allowed(options, arg, refused)) {
    debug::printf("%s refused --%s", caller, refused.c_str());
    if (!argument_repeats_value(options, arg))
      output::msg(output::MSG_WARNING, "The flag --%s cannot be set by a work order; it is ignored.", refused.c_str());
    return;
  }
  // The capped flags' values now: whatever form the argument has, one of them may change.
  std::vector<capped_value> caps;
  for (const ustring& name : capped()) {
    int32_t count = 0;
    baseflag* f = options.find_flag(name, &count);
    if (f && count == 1) caps.push_back({f, f->value_image()});
  }
  options.parse_arg(arg, ustring(), true);
  for (const capped_value& c : caps) {
    const ustring after = c.flag->value_image();
    if (!raises_limit(c.before.toint64(), after.toint64())) continue;
    debug::printf("%s kept --%s=%s against %s", caller, c.flag->name.c_str(), c.before.c_str(), arg.c_str());
    output::msg(output::MSG_WARNING,
                "The work order's --%s=%s is ignored: a work order may shorten this wait, not lengthen it (--%s=%s "
                "here).",
                c.flag->name.c_str(), after.c_str(), c.flag->name.c_str(), c.before.c_str());
    options.parse_arg(ustring("--") + c.flag->name + "=" + c.before, ustring(), true);
  }
}

}  // namespace

void allow_workorder_flag(const ustring& name) {
  if (!name.isempty()) allowed().insert(name);
}

bool workorder_flag_allowed(const ustring& name) { return allowed().count(name) != 0; }

void cap_workorder_flag(const ustring& name) {
  if (name.isempty()) return;
  allowed().insert(name);
  capped().insert(name);
}

bool flags_from_workorder_xml(const std::vector<workorder_flag_element>& flags, const ustring& section_text) {
  uflags* options = process_options();
  const int32_t errors_before = options ? options->errors : 0;
  const bool tracing = options && options->debuglevel != 0;
  if (tracing) printf("flags: parsing xml string %s'\n", section_text.c_str());
  for (const workorder_flag_element& e : flags) {
    QK_ASSERT(e.tag.equals("flag"), "client_config_flags");
    if (e.pidnum) {
      const long pid = strtol(e.pidnum->c_str(), nullptr, 10);
      if (pid != WORKORDER_PIDNUM) {
        if (tracing) printf("flags:  skipping non-applicable flag %d != %d", static_cast<int>(pid), WORKORDER_PIDNUM);
        continue;
      }
    }
    if (!e.name) {
      printf("Error in flags %s", e.text.c_str());
      continue;
    }
    ustring arg = *e.name;
    if (arg.bytelength() > 1 && arg.first_char() != '-') arg = ustring("--") + arg;
    if (e.value) arg = arg + "=" + *e.value;
    if (options) apply_allowed_argument(*options, arg, "flags_from_workorder_xml");
  }
  if (tracing) printf("parsexml done");
  fflush(stdout);
  return !options || options->errors == errors_before;
}

bool args_from_workorder_text(const ustring& text) {
  uflags* options = process_options();
  if (!options || text.isempty()) return true;
  const int32_t errors_before = options->errors;
  for (const ustring& piece : text.split_quoted(' '))
    apply_allowed_argument(*options, piece, "args_from_workorder_text");
  return options->errors == errors_before;
}
