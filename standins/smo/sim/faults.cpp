/*
 * Reads fault rules and decides, each time the program passes a named point, whether one of them
 * fires there. Rules come from set, from the environment variable QKSQL_SIM_FAULTS and from
 * faults.conf under the root, and are searched in that order. One shared state holds the parsed
 * lists and the firing counts under a mutex, and the last two sources are parsed again when their
 * text or file changes. The caller asks check, then acts on the firing itself or passes it to
 * delay_or_fail.
 */
#include "faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "estate.h"
#include "files.h"
#include "journal.h"
#include "messages.h"
#include "sim_error.h"

namespace sim::faults {
namespace {

// The pieces are views into s, so the text behind s must outlive them; parse_rule keeps it in
// r.text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Strips a carriage return too, since words does not split on one and it would otherwise stick to
// the last word of a line with Windows endings.
std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return std::string(s.substr(a, b - a + 1));
}

struct state {
  std::mutex mu;
  std::vector<rule> local;
  std::string env_text;
  std::vector<rule> env;
  std::string conf_path;
  struct timespec conf_mtime {};
  // No real file has size -1, so this value makes check read the file when it first appears or
  // comes back.
  off_t conf_size = -1;
  std::vector<rule> conf;
  // Two identical rules in one source share a count: writing a "#1" rule twice still gives one
  // firing.
  std::map<std::string, int64_t> fired;  // by source and rule text
};

state& st() {
  // Allocated once and not freed, so the state stays usable while other static objects are being
  // destroyed.
  static auto* s = new state;
  return *s;
}

std::vector<rule> parse_list(std::string_view text, char sep) {
  std::vector<rule> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // A bad rule throws from here before the caller assigns the result, so the list it held before
    // stays in place.
    out.push_back(parse_rule(line));
  }
  return out;
}

// Every selector of the rule must be present in the context with an equal value, ignoring case.
// Extra context entries do not matter, and a rule without selectors matches its point each time.
bool matches(const rule& r, std::string_view point, const context& ctx) {
  if (!iequals(r.point, point)) return false;
  for (const auto& [key, want] : r.selectors) {
    auto it = ctx.find(key);
    if (it == ctx.end() || !iequals(it->second, want)) return false;
  }
  return true;
}

// Claims one firing across processes: marker files <root>/faults.fired/<hash>.<n>.
bool claim_across(const std::string& root, const rule& r) {
  // Without a root there is nowhere to keep markers, so such a rule does not fire.
  if (root.empty()) return false;
  std::string dir = root + "/faults.fired";
  make_dirs(dir);
  std::string base = dir + "/" + std::to_string(std::hash<std::string>{}(r.text));
  for (int64_t n = 1; n <= r.count; ++n) {
    // O_EXCL lets one process alone create a given marker. With "#2!" the first two claims create
    // .1 and .2 and a third finds both taken. The files stay behind, so the count also holds for
    // later runs.
    int fd = ::open((base + "." + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

}  // namespace

rule parse_rule(std::string_view text) {
  rule r;
  r.text = trim(text);
  auto bad = [&](const std::string& why) { return sim_error("fault rule '" + r.text + "': " + why); };
  size_t arrow = r.text.find("->");
  if (arrow == std::string::npos) throw bad("has no '->'");
  auto left = words(std::string_view(r.text).substr(0, arrow));
  auto right = words(std::string_view(r.text).substr(arrow + 2));
  if (left.empty()) throw bad("names no point");
  if (right.empty()) throw bad("names no action");
  r.point = std::string(left[0]);
  for (size_t i = 1; i < left.size(); ++i) {
    size_t eq = left[i].find('=');
    // The first '=' splits key from value, so a value may be empty or contain '=' itself, but an
    // empty key is refused.
    if (eq == std::string_view::npos || eq == 0) throw bad("selector '" + std::string(left[i]) + "' is not key=value");
    r.selectors[std::string(left[i].substr(0, eq))] = std::string(left[i].substr(eq + 1));
  }
  r.action = std::string(right[0]);
  for (size_t i = 1; i < right.size(); ++i) {
    std::string_view w = right[i];
    if (w[0] == '#') {
      if (i + 1 != right.size()) throw bad("the count must come last");
      // Leaves the count at its initial value, as a rule without any count does.
      if (w == "#*") continue;
      std::string_view n = w.substr(1);
      if (!n.empty() && n.back() == '!') {
        r.across_processes = true;
        n.remove_suffix(1);
      }
      // The '!' is already gone, so "#3!" is tested as "3" and "#!" as empty, which is refused. At
      // most nine digits keeps stoll below from overflowing.
      if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos || n.size() > 9) {
        throw bad("count '" + std::string(w) + "' is not #n, #n! or #*");
      }
      r.count = std::stoll(std::string(n));
      continue;
    }
    size_t eq = w.find('=');
    if (eq == std::string_view::npos || eq == 0) throw bad("parameter '" + std::string(w) + "' is not key=value");
    r.params[std::string(w.substr(0, eq))] = std::string(w.substr(eq + 1));
  }
  return r;
}

void set(std::string_view text) {
  std::string lines(text);
  std::replace(lines.begin(), lines.end(), ';', '\n');
  // Parsing comes before the lock and the swap, so a bad rule throws with the old rules and counts
  // untouched.
  std::vector<rule> rules = parse_list(lines, '\n');
  std::lock_guard<std::mutex> hold(st().mu);
  st().local = std::move(rules);
  for (auto it = st().fired.begin(); it != st().fired.end();) {
    // Setting rules restarts the counts of this source alone, even for unchanged text. Counts of
    // the other two sources go on, as do marker files.
    it = it->first.rfind("local:", 0) == 0 ? st().fired.erase(it) : std::next(it);
  }
}

int64_t firing::number(const std::string& key, int64_t fallback) const {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  try {
    size_t used = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
    int64_t v = std::stoll(it->second, &used, 0);
    // The whole text must be used, so "5s" reaches the error below instead of passing as 5. Text
    // that stoll rejects ends there too.
    if (used == it->second.size()) return v;
  } catch (const std::exception&) {
  }
  throw sim_error("fault rule '" + rule_text + "': " + key + "=" + it->second + " is not a number");
}

std::string firing::text(const std::string& key, const std::string& fallback) const {
  auto it = params.find(key);
  return it == params.end() ? fallback : it->second;
}

std::optional<firing> check(const std::string& root, std::string_view point, const context& ctx) {
  std::optional<firing> out;
  {
    state& s = st();
    std::lock_guard<std::mutex> hold(s.mu);
    const char* env = std::getenv("QKSQL_SIM_FAULTS");
    std::string env_text = env ? env : "";
    if (env_text != s.env_text) {
      // The text is remembered after the parse, so a bad rule throws again at each check until the
      // variable changes.
      s.env = parse_list(env_text, ';');
      s.env_text = env_text;
    }
    std::string conf = root.empty() ? std::string() : root + "/faults.conf";
    struct stat info;
    if (conf.empty() || ::stat(conf.c_str(), &info) != 0) {
      // When the file is gone its rules go too, but their counts in fired remain.
      s.conf.clear();
      s.conf_size = -1;
    } else if (conf != s.conf_path || info.st_size != s.conf_size || info.st_mtim.tv_sec != s.conf_mtime.tv_sec ||
               info.st_mtim.tv_nsec != s.conf_mtime.tv_nsec) {
      std::string text;
      if (read_file_if_exists(conf, &text)) s.conf = parse_list(text, '\n');
      s.conf_size = info.st_size;
      s.conf_mtime = info.st_mtim;
    }
    s.conf_path = conf;
    const std::pair<const char*, std::vector<rule>*> sources[] = {
        {"local:", &s.local}, {"env:", &s.env}, {"conf:", &s.conf}};
    // The first matching rule that still has firings left wins. Given a "#1" fail followed by a
    // delay for the same point, the first check fails and later ones delay.
    for (const auto& [tag, rules] : sources) {
      for (const rule& r : *rules) {
        if (!matches(r, point, ctx)) continue;
        int64_t& n = s.fired[std::string(tag) + r.text];
        if (r.across_processes) {
          // The marker files decide here, not n, which counts just this process's firings.
          if (!claim_across(root, r)) continue;
        } else if (r.count >= 0 && n >= r.count) {
          continue;
        }
        ++n;
        out = firing{r.action, r.params, r.text};
        break;
      }
      if (out) break;
    }
  }
  // The journal is written after the lock is released, so other threads can check their points
  // meanwhile.
  if (out && !root.empty()) {
    std::string where;
    for (const auto& [k, v] : ctx) where += " " + k + "=" + v;
    journal_append(root, "fault", out->rule_text + " fired at " + std::string(point) + where);
  }
  return out;
}

void fail_injected(const firing& f, int default_code) {
  sql_message m = make_message("59100", {f.rule_text});
  // The rule's code parameter replaces the message number while the text still names the rule, so
  // a caller sees the error number it is meant to meet.
  m.number = static_cast<int>(f.number("code", default_code));
  throw sql_failure(m);
}

void delay_or_fail(const firing& f) {
  // A delay without ms waits 0 milliseconds. Actions other than delay and fail do nothing here and
  // are left to the caller.
  if (f.action == "delay") {
    std::this_thread::sleep_for(std::chrono::milliseconds(f.number("ms", 0)));
  } else if (f.action == "fail") {
    fail_injected(f);
  }
}

}  // namespace sim::faults
