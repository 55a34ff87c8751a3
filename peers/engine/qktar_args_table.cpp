/*
 * Decides whether an engine command line may run by matching each argument against a constant
 * table of names, value rules and run-kind masks. split_arg turns the text into parsed_arg values;
 * check_managed_family screens a managed line while its kind is still open, plain_run_of finds the
 * kind of a plain one, and check_args applies the full rules of a single kind. check_args walks
 * argv first and the flag file second with one shared set of seen names, then looks for required
 * names absent from that set. The first failure ends a check with the verdict made by refuse().
 */
#include "peers/engine/qktar_args_table.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/exitcodes.h"
#include "peers/common/standin_common.h"

namespace {

// How a value is judged.
enum class vrule {
  flag,         // no value at all
  text,         // any non-empty text
  number,       // decimal, 0 and up
  positive,     // decimal above 0
  port,         // 1..65535
  fixed,        // exactly `allowed`
  one_of,       // one of the '|'-separated words of `allowed`
  time_text,    // "%04d-%02d-%02d %02d:%02d:%02d" or "NullValue"
  cacheprefix,  // "qksql_t" and a number
  ctl_key,      // the sub-work order's key
  browse_key,   // a key followed by "#browse_qktar" or "#get_snapup_list"
};

// Gives each run kind one bit by its place in the enum, so a table row can name a set of runs in
// one word: A is 1, H is 128, P1 is 256.
constexpr uint32_t bit(run_kind k) { return 1u << static_cast<int>(k); }
constexpr uint32_t A = bit(run_kind::A), B = bit(run_kind::B), C = bit(run_kind::C), D = bit(run_kind::D),
                   E = bit(run_kind::E), F = bit(run_kind::F), G = bit(run_kind::G), H = bit(run_kind::H),
                   P1 = bit(run_kind::P1), P2 = bit(run_kind::P2), P3 = bit(run_kind::P3), P4 = bit(run_kind::P4);
// H belongs to neither group, so a row that applies to the browse loop has to name it.
constexpr uint32_t MANAGED = A | B | C | D | E | F | G;
constexpr uint32_t PLAIN = P1 | P2 | P3 | P4;

// required and optional are sets of run bits; a run in neither set refuses the name. allowed is
// read for the fixed and one_of rules alone. Rows that share a name must not share a run, because
// row_for() takes the first match: backup-type has one row for A and G and another for D.
struct arg_row {
  const char* name;
  vrule rule;
  const char* allowed;
  uint32_t required;
  uint32_t optional;
};

// The table. A name may have several rows when its rule differs between runs (backup-type).
// Managed runs: the base, extra, control and engine arguments the engine pipe controller adds;
// the browse loop: its six (and TLS), and the connection options of the account it was started
// with; plain runs: the connection options, then their own.
constexpr arg_row table[] = {
    // base
    {"case_sensitive", vrule::fixed, "false", MANAGED | P2, 0},
    {"max-streams", vrule::fixed, "1", MANAGED, 0},
    // extra
    {"backup-type", vrule::one_of, "level0_full|differential|incremental", A | G, 0},
    {"backup-type", vrule::one_of, "level0_full|differential_full|incremental_full", D, 0},
    {"cacheprefix", vrule::cacheprefix, "", A | B | G, 0},
    {"create", vrule::flag, "", C, 0},
    // control
    {"ctlcallport", vrule::port, "", MANAGED | H, 0},
    {"ctlinterface", vrule::ctl_key, "", MANAGED, 0},
    {"ctlinterface", vrule::browse_key, "", H, 0},
    {"check-stdin-path", vrule::fixed, "false", MANAGED, 0},
    {"logfile", vrule::text, "", MANAGED | H, 0},
    {"ctlusessl", vrule::fixed, "true", 0, MANAGED | H},
    // engine
    {"vardir", vrule::text, "", H, MANAGED},
    {"bindir", vrule::text, "", H, MANAGED},
    {"sysdir", vrule::text, "", H, MANAGED},
    {"acnt", vrule::text, "", 0, MANAGED},
    {"id", vrule::text, "", 0, MANAGED | PLAIN | H},
    {"server", vrule::text, "", 0, MANAGED},
    {"informationals", vrule::number, "", 0, MANAGED},
    {"noinformationals", vrule::flag, "", 0, MANAGED},
    {"nowarnings", vrule::flag, "", 0, MANAGED},
    {"nostdout", vrule::flag, "", 0, MANAGED},
    {"quiet", vrule::flag, "", P1 | P2, MANAGED},
    {"flagfile", vrule::text, "", 0, MANAGED | PLAIN | H},
    // connection options: the plain runs' and the browse loop's
    {"hfsaddr", vrule::text, "", 0, PLAIN | H},
    {"hfsport", vrule::number, "", PLAIN, H},
    {"path", vrule::text, "", 0, PLAIN | H},
    {"encrypt", vrule::text, "", 0, PLAIN | H},
    {"encrypt-strength", vrule::text, "", 0, PLAIN | H},
    {"kln-encrypt-strength", vrule::text, "", 0, PLAIN | H},
    // plain-run own options
    {"labelnum", vrule::positive, "", P1, P4},
    {"showlog", vrule::flag, "", P1, 0},
    {"format", vrule::fixed, "xml", P2 | P3 | P4, 0},
    {"history", vrule::flag, "", P2, 0},
    {"count", vrule::positive, "", 0, P2},
    {"after", vrule::time_text, "", 0, P2},
    {"before", vrule::time_text, "", 0, P2},
    {"label", vrule::text, "", P3, P4},
    {"backups", vrule::flag, "", P3, 0},
    {"list", vrule::flag, "", P4, 0},
};

// The secrets: only in the flag file, and only for these runs.
constexpr const char* secrets[] = {"ap", "sessionticket", "worktickethash"};
// Holds all twelve kinds; a kind added to run_kind has to be added here before its flag file may
// carry secrets.
constexpr uint32_t SECRET_RUNS = MANAGED | PLAIN | H;

// The own options of each plain run in the order the plug-in writes them ("" is the bare word);
// the connection options come before all of them.
const std::vector<std::vector<std::string>>& own_order(run_kind kind) {
  // Each inner list is one position, and check_args wants positions to rise along the line, with
  // gaps allowed for optional names. Names in one list are alternatives for the same position, as
  // labelnum and label are for P4. The "" entry has to come last, since check_args looks for it at
  // the back. Managed and browse runs get an empty list: no order and no bare word.
  static const std::vector<std::vector<std::string>> p1{{"labelnum"}, {"quiet"}, {"showlog"}, {""}};
  static const std::vector<std::vector<std::string>> p2{{"format"}, {"quiet"},          {"history"}, {"count"},
                                                        {"after"},  {"before"},         {"case_sensitive"}, {""}};
  static const std::vector<std::vector<std::string>> p3{{"format"}, {"label"}, {"backups"}};
  static const std::vector<std::vector<std::string>> p4{{"format"}, {"labelnum", "label"}, {"list"}};
  static const std::vector<std::vector<std::string>> none;
  switch (kind) {
    case run_kind::P1: return p1;
    case run_kind::P2: return p2;
    case run_kind::P3: return p3;
    case run_kind::P4: return p4;
    default: return none;
  }
}

// Eighteen digits at most keeps the value below 2^63, so a later strtoull cannot overflow. Signs
// and spaces are refused.
bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The key ends in "#browse_qktar" or "#get_snapup_list".
bool browse_suffixed(const std::string& v) {
  // The size test is strict, so a suffix with no key in front of it does not count.
  for (const std::string suffix : {"#browse_qktar", "#get_snapup_list"})
    if (v.size() > suffix.size() && v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  return false;
}

bool value_fits(const arg_row& row, const parsed_arg& a) {
  // Goes by has_value, not by the text: "--quiet=" is refused as a switch even though its value is
  // empty.
  if (row.rule == vrule::flag) return !a.has_value;
  const std::string& v = a.value;
  switch (row.rule) {
    case vrule::flag: return false;
    case vrule::text: return !v.empty();
    case vrule::number: return all_digits(v);
    case vrule::positive: return all_digits(v) && std::strtoull(v.c_str(), nullptr, 10) > 0;
    // The length test comes before atoi and keeps its argument to 99999 at most, well within int.
    case vrule::port: return all_digits(v) && v.size() <= 5 && std::atoi(v.c_str()) >= 1 && std::atoi(v.c_str()) <= 65535;
    case vrule::fixed: return v == row.allowed;
    case vrule::one_of: {
      // The bars on both sides make the search match whole words: "full" is not found inside
      // "level0_full".
      std::string words = std::string("|") + row.allowed + "|";
      return !v.empty() && words.find("|" + v + "|") != std::string::npos;
    }
    case vrule::time_text: return standin::parse_local_time(v).has_value();
    // The prefix is 7 characters long, so "qksql_t12" leaves "12", and "qksql_t" alone leaves
    // nothing and is refused.
    case vrule::cacheprefix: return v.rfind("qksql_t", 0) == 0 && all_digits(v.substr(7));
    // A sub-work order's key holds its "#" and sequence number; only the browse suffixes mark the
    // browse loop's key.
    case vrule::ctl_key:
      return !v.empty() && v.find_first_of(" \t\r\n") == std::string::npos && !browse_suffixed(v);
    case vrule::browse_key:
      return browse_suffixed(v) && v[0] != '#' && v.find_first_of(" \t\r\n") == std::string::npos;
  }
  return false;
}

// A text option that arrived without a value, or with an empty one: the plug-in's command lines pass none at all.
bool empty_value_form(const arg_row& row, const parsed_arg& a) {
  // Both "--server" and "--server=" count. The other rules have no such form: an empty number or
  // port is simply a bad value.
  return row.rule == vrule::text && a.value.empty();
}

std::vector<const arg_row*> rows_of(const std::string& name) {
  std::vector<const arg_row*> out;
  for (const arg_row& r : table)
    if (name == r.name) out.push_back(&r);
  return out;
}

// Null covers both a name the table does not hold and one it holds for other runs; callers report
// the two alike.
const arg_row* row_for(const std::string& name, run_kind kind) {
  for (const arg_row* r : rows_of(name))
    if ((r->required | r->optional) & bit(kind)) return r;
  return nullptr;
}

// The text is echoed as given, so callers pass just the name when the argument is a secret.
std::string line(const char* what, const std::string& text, const char* run) {
  return std::string("qktar-standin: ") + what + " '" + text + "' for " + run + " run";
}

args_verdict refuse(std::string message) {
  return {EXIT_BAD_FLAGS, std::move(message), {}};
}

}  // namespace

const char* run_kind_name(run_kind kind) {
  // Indexed by the enum's value, so the names must stay in the order of run_kind.
  static const char* const names[] = {"A", "B", "C", "D", "E", "F", "G", "H", "P1", "P2", "P3", "P4"};
  return names[static_cast<int>(kind)];
}

parsed_arg split_arg(const std::string& text) {
  parsed_arg a;
  a.text = text;
  // Anything else is a bare word, including "-q" and "--" alone; that is how one-letter forms come
  // to be refused as unexpected arguments.
  if (text.size() > 2 && text[0] == '-' && text[1] == '-') {
    size_t eq = text.find('=');
    // eq counts from the start of the text, so the name is eq - 2 long: "--id=agent1" has eq 4 and
    // the name "id". The first equals sign splits, and later ones stay in the value.
    a.name = text.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (eq != std::string::npos) {
      a.has_value = true;
      a.value = text.substr(eq + 1);
    }
  } else {
    a.value = text;
  }
  return a;
}

bool is_secret_name(const std::string& name) {
  return std::any_of(std::begin(secrets), std::end(secrets), [&](const char* s) { return name == s; });
}

std::optional<run_kind> plain_run_of(const std::vector<parsed_arg>& args) {
  std::optional<run_kind> kind;
  // Counts changes of kind, not options: "--list --list" gives 1 and names P4, while "--history
  // --list" gives 2 and names no run. The repeat is left for check_args to refuse.
  int found = 0;
  for (const parsed_arg& a : args) {
    std::optional<run_kind> k;
    if (a.bare_word() && a.value == "sqlmeta") k = run_kind::P1;
    if (a.name == "history") k = run_kind::P2;
    if (a.name == "backups") k = run_kind::P3;
    if (a.name == "list") k = run_kind::P4;
    if (k && k != kind) {
      kind = k;
      ++found;
    }
  }
  if (found != 1) return std::nullopt;
  return kind;
}

// A switch without a value yields an empty string, not nullopt, which is what lets has_arg() work
// for switches too.
std::optional<std::string> arg_value(const std::vector<parsed_arg>& args, const std::string& name) {
  std::optional<std::string> v;
  for (const parsed_arg& a : args)
    if (!a.bare_word() && a.name == name) v = a.value;
  return v;
}

bool has_arg(const std::vector<parsed_arg>& args, const std::string& name) { return arg_value(args, name).has_value(); }

args_verdict check_args(run_kind kind, const std::vector<parsed_arg>& args, const std::vector<parsed_arg>& from_file,
                        bool strict) {
  const char* run = run_kind_name(kind);
  args_verdict verdict;
  std::set<std::string> seen;
  int bare_words = 0;
  const auto& order = own_order(kind);
  // The highest position in order reached so far on argv; -1 means the line is still among the
  // connection options.
  int last_own = -1;

  auto check_one = [&](const parsed_arg& a, bool in_file) -> bool {
    if (a.bare_word()) {
      // order.empty() has to be tested before order.back() is read. The counter goes up last, so
      // it counts just the words that passed the other tests.
      if (in_file || order.empty() || order.back().front() != "" ||
          (kind == run_kind::P1 && a.value != "sqlmeta") || a.value.empty() || ++bare_words > 1) {
        verdict = refuse(line("unexpected argument", a.text, run));
        return false;
      }
      // The bare word takes the last position, so an own option or a connection option after it is
      // refused.
      last_own = static_cast<int>(order.size()) - 1;
      return true;
    }
    // Secrets are dealt with before the table is searched, because it has no rows for them and the
    // general refusals would echo their values.
    if (is_secret_name(a.name)) {
      if (!in_file) {
        verdict = refuse("qktar-standin: secret on command line: --" + a.name);
        return false;
      }
      if (!(SECRET_RUNS & bit(kind)) || !a.has_value || a.value.empty()) {
        verdict = refuse(line("unexpected flag-file argument", "--" + a.name, run));
        return false;
      }
      if (!seen.insert(a.name).second) {
        verdict = refuse(line("repeated argument", "--" + a.name, run));
        return false;
      }
      return true;
    }
    const arg_row* row = row_for(a.name, kind);
    if (!row || (in_file && a.name == "flagfile")) {
      verdict = refuse(line(in_file ? "unexpected flag-file argument" : "unexpected argument", a.text, run));
      return false;
    }
    if (!seen.insert(a.name).second) {
      verdict = refuse(line("repeated argument", a.text, run));
      return false;
    }
    if (empty_value_form(*row, a)) {
      if (strict) {
        verdict = refuse(line("empty-value form", a.text, run));
        return false;
      }
      // The name is already in seen, so this form also satisfies a required row; the order test
      // below is skipped for it.
      verdict.notes.push_back("empty-value form: " + a.text);
      return true;
    }
    if (!value_fits(*row, a)) {
      verdict = refuse(line("bad value in", a.text, run));
      return false;
    }
    // Where the flag file's name stands is the spawner's choice, not the run's: it is not ordered.
    if (!in_file && !order.empty() && a.name != "flagfile") {
      int at = -1;
      for (size_t i = 0; i < order.size(); ++i)
        if (std::find(order[i].begin(), order[i].end(), a.name) != order[i].end()) at = static_cast<int>(i);
      if (at < 0 && last_own >= 0) {
        verdict = refuse(line("connection option after the run's own options", a.text, run));
        return false;
      }
      // For P2, "--quiet" sets last_own to 1, and a following "--format=xml" is at position 0,
      // which is refused.
      if (at >= 0 && at <= last_own) {
        verdict = refuse(line("argument out of order", a.text, run));
        return false;
      }
      if (at >= 0) last_own = at;
    }
    return true;
  };

  // Tested before the walk, because label and labelnum share a position and the second would
  // otherwise be refused as out of order.
  if (kind == run_kind::P4 && has_arg(args, "labelnum") && has_arg(args, "label"))
    return refuse(line("exactly one of --labelnum and --label expected", "--list", run));
  for (const parsed_arg& a : args)
    if (!check_one(a, false)) return verdict;
  for (const parsed_arg& a : from_file)
    if (!check_one(a, true)) return verdict;

  // Names from the flag file count as given here, since both walks fill the same set.
  for (const arg_row& r : table)
    if ((r.required & bit(kind)) && !seen.count(r.name))
      return refuse(line("missing argument", std::string("--") + r.name, run));
  if (!order.empty() && order.back().front().empty() && bare_words == 0)
    return refuse(line("missing argument", kind == run_kind::P1 ? "sqlmeta" : "target", run));
  // Equal counts mean neither was given (0 and 0), or one came on argv and the other in the flag
  // file (1 and 1), which the early test does not see.
  if (kind == run_kind::P4 && seen.count("labelnum") == seen.count("label"))
    return refuse(line("exactly one of --labelnum and --label expected", "--list", run));
  return verdict;
}

args_verdict check_managed_family(const std::vector<parsed_arg>& args, const std::vector<parsed_arg>& from_file,
                                  bool strict) {
  // The suffix of the key settles that this is the browse loop, so the full check for H can run at
  // once.
  if (auto key = arg_value(args, "ctlinterface"); key && browse_suffixed(*key))
    return check_args(run_kind::H, args, from_file, strict);
  // Each argument must fit some managed kind; the sub-work order later picks the kind and the
  // whole line is checked again for it.
  args_verdict verdict;
  std::set<std::string> seen;
  for (const parsed_arg& a : args) {
    if (!a.bare_word() && is_secret_name(a.name))
      return refuse("qktar-standin: secret on command line: --" + a.name);
    // One fitting row is enough: "differential_full" fails the backup-type row of A and G but
    // passes that of D. A bare word skips the search and is refused. Required names that are
    // absent go unreported here, as they depend on the kind.
    bool fits = false;
    bool empty_form = false;
    if (!a.bare_word())
      for (const arg_row* r : rows_of(a.name)) {
        if (!(r->required & MANAGED) && !(r->optional & MANAGED)) continue;
        if (empty_value_form(*r, a)) empty_form = true;
        if (value_fits(*r, a)) fits = true;
      }
    if (empty_form && !fits) {
      if (strict) return refuse(line("empty-value form", a.text, "managed"));
      verdict.notes.push_back("empty-value form: " + a.text);
      fits = true;
    }
    if (!fits) return refuse(line("unexpected argument", a.text, "managed"));
    if (!seen.insert(a.name).second) return refuse(line("repeated argument", a.text, "managed"));
  }
  // Just the names are judged here, against the rows of all runs; values and repeats in the flag
  // file wait for check_args.
  for (const parsed_arg& a : from_file)
    if (a.bare_word() || (!is_secret_name(a.name) && rows_of(a.name).empty()) || a.name == "flagfile")
      return refuse(line("unexpected flag-file argument", a.text, "managed"));
  return verdict;
}
