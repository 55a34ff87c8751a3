/*
 * Turns the text of a plan into rules and picks, run by run, the action to apply. load() strips
 * each line and hands it to parse_rule(), which lets through only actions that
 * known_fault_action() accepts; one refused line empties the whole plan. fire() then weighs the
 * rules in plan order against tallies kept in a file beside the plan, so its answer depends on
 * earlier runs, not only on its arguments.
 */
#include "peers/common/fault_plan.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "peers/common/standin_common.h"

namespace standin {

namespace {

// Digits only, so a sign, a space or an empty text is refused, but "0" passes: a caller that needs
// at least 1 checks that itself, as nth does.
bool positive_number(const std::string& text) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// head ends in its own colon, so the search below finds only a second one. With
// "crash-after:1048576:SIGSEGV" the rest is "1048576:SIGSEGV", split into the number and
// "SIGSEGV". The suffix must not be empty but is otherwise not checked here.
bool number_then(const std::string& action, const char* head, bool allow_suffix) {
  if (action.rfind(head, 0) != 0) return false;
  std::string rest = action.substr(std::string(head).size());
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    if (!allow_suffix) return false;
    std::string sig = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
    if (sig.empty()) return false;
  }
  return positive_number(rest);
}

const char* const kinds[] = {"A", "B", "C", "D", "E", "F", "G", "H", "P1", "P2", "P3", "P4"};

}  // namespace

bool known_fault_action(const std::string& a) {
  static const char* const plain[] = {"hang-before-callback", "ignore-cancel", "bad-summary:no-child",
                                      "bad-summary:two-children", "bad-summary:no-session", "bad-summary:bad-errorcode",
                                      "bad-summary:errors-without-code", "frame:garbage", "frame:bad-crc",
                                      "frame:oversize", "no-summary", "exit-before-echo", "reject-ticket", "no-output",
                                      "bad-xml", "no-answer"};
  for (const char* p : plain)
    if (a == p) return true;
  // The 5 skips "exit:". The bound is the largest status a process can hand its parent: exit:255
  // is known, exit:256 is not.
  if (number_then(a, "exit:", false)) return std::atoi(a.c_str() + 5) <= 255;
  return number_then(a, "crash-after:", true) || number_then(a, "hang-mid-stream:", false) ||
         number_then(a, "slow:", false) || number_then(a, "short-restore:", false) ||
         number_then(a, "corrupt-restore:", false) || number_then(a, "disk-full:", false);
}

// Writes error only on refusal and never clears it, so a caller that tests the text must pass an
// empty one.
std::optional<fault_rule> fault_plan::parse_rule(const std::string& line, std::string& error) {
  std::istringstream words(line);
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  fault_rule r;
  if (w.size() < 2) {
    error = "a rule needs a run kind and an action";
    return std::nullopt;
  }
  r.kind = w[0];
  bool kind_ok = false;
  for (const char* k : kinds) kind_ok |= r.kind == k;
  if (!kind_ok) {
    error = "unknown run kind '" + r.kind + "'";
    return std::nullopt;
  }
  size_t i = 1;
  // Options may come in either order, and a repeated one overwrites the earlier. The first word
  // that is neither is taken as the action, so "A nth=2" runs off the end and is refused for
  // lacking one. Words split at white space, so a glob cannot contain any.
  for (; i < w.size(); ++i) {
    if (w[i].rfind("target=", 0) == 0) {
      r.target = w[i].substr(7);
    } else if (w[i].rfind("nth=", 0) == 0) {
      std::string n = w[i].substr(4);
      if (!positive_number(n) || std::atoi(n.c_str()) < 1) {
        error = "nth must be a positive number";
        return std::nullopt;
      }
      r.nth = std::atoi(n.c_str());
    } else {
      break;
    }
  }
  if (i >= w.size()) {
    error = "a rule needs an action";
    return std::nullopt;
  }
  r.action = w[i++];
  if (!known_fault_action(r.action)) {
    error = "unknown action '" + r.action + "'";
    return std::nullopt;
  }
  if (i < w.size() && w[i] == "always") {
    r.always = true;
    ++i;
  }
  if (i != w.size()) {
    error = "unexpected '" + w[i] + "' after the action";
    return std::nullopt;
  }
  return r;
}

fault_plan fault_plan::load(const std::string& path, std::string& error) {
  fault_plan plan;
  auto text = read_file(path);
  if (!text) {
    error = "cannot read fault plan " + path;
    return plan;
  }
  std::istringstream lines(*text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // Cuts at the first '#' wherever it stands, so a target glob cannot hold one. Blank and
    // comment lines were already counted in number, which keeps the line named in an error true to
    // the file.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string why;
    auto rule = parse_rule(line, why);
    if (!rule) {
      error = path + ":" + std::to_string(number) + ": " + why;
      // Rules parsed before the bad line go too: a plan applies whole or not at all.
      plan.rules_.clear();
      return plan;
    }
    plan.rules_.push_back(*rule);
  }
  plan.path_ = path;
  return plan;
}

std::string fault_plan::fire(const std::string& kind, const std::string& target) {
  if (rules_.empty()) return {};
  // "<plan>.count": one line "<matches> <fired>" per rule, in plan order, read and written under
  // an exclusive lock so parallel runs count each match once.
  std::string count_path = path_ + ".count";
  // When the count file cannot be opened, a symbolic link in its place included, no fault fires
  // and the run goes on as if it had no plan.
  int fd = open(count_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  flock(fd, LOCK_EX);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  // Tallies pair with rules by position alone. A new or short file leaves the remaining rules at
  // zero; reordering the plan while keeping its count file would give rules each other's tallies.
  std::vector<std::pair<long, long>> counts(rules_.size(), {0, 0});
  std::istringstream in(text);
  for (auto& c : counts)
    if (!(in >> c.first >> c.second)) break;
  std::string action;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const fault_rule& r = rules_[i];
    if (r.kind != kind) continue;
    // With no flags set, '*' also matches '/', so one star can span several parts of a target.
    if (!r.target.empty() && fnmatch(r.target.c_str(), target.c_str(), 0) != 0) continue;
    // Counted before the checks below, so a rule's nth advances even in a run where an earlier
    // rule fires. With "A nth=2 exit:3" above "A no-output", run 1 gives no-output, run 2 exit:3,
    // and run 3 nothing, the second rule being spent.
    long matches = ++counts[i].first;
    if (!action.empty()) continue;
    if (r.nth != 0 && matches != r.nth) continue;
    if (!r.always && counts[i].second > 0) continue;
    ++counts[i].second;
    action = r.action;
  }
  std::string out;
  for (auto& c : counts) out += std::to_string(c.first) + " " + std::to_string(c.second) + "\n";
  // Truncating first keeps no tail of a longer old text, and pwrite at 0 ignores the offset the
  // reads left at the end. The tallies are written before the action is returned, so a run told to
  // crash has already been counted.
  if (ftruncate(fd, 0) == 0 && pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size())) fsync(fd);
  flock(fd, LOCK_UN);
  close(fd);
  return action;
}

}  // namespace standin
