/*
 * Reads rules of the form "selector action", one per line, and answers which action applies to a
 * message or to the greeting. parse feeds each line to add, which has parse_action turn the text
 * after the selector into a kind with an optional number and text. Rules are kept in the order
 * they were read, and lookups take the first whose selector matches exactly, so an earlier rule
 * hides a later one with the same selector.
 */
#include "peers/mcs/mcs_policy.h"

#include <cstdlib>
#include <sstream>

namespace mcs {

namespace {

// A whole decimal number of at most nine digits.
bool small_number(const std::string& text, int32_t& out) {
  // Nine digits reach at most 999999999, which fits an int32_t; ten could overflow it.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  out = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
  return true;
}

std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::optional<action> parse_action(const std::string& text) {
  const size_t colon = text.find(':');
  const std::string word = text.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  struct plain_word {
    const char* word;
    action_kind kind;
  };
  static const plain_word words[] = {
      {"ack", action_kind::ack},
      {"silent", action_kind::silent},
      {"garbage", action_kind::garbage},
      {"close", action_kind::close},
      {"plain", action_kind::plain},
      {"echo", action_kind::echo},
      {"wrong-wid", action_kind::wrong_wid},
      {"requestwid", action_kind::requestwid},
  };
  action a;
  for (const plain_word& w : words) {
    // These words take no argument: "ack:" with a colon matches none of them and ends as an
    // unknown action.
    if (word == w.word && colon == std::string::npos) {
      a.kind = w.kind;
      return a;
    }
  }
  if (word == "error") {
    // Only the first colon of the rest splits, so "error:12:a:b" gives number 12 and text "a:b".
    // The number is required, the text is not.
    const size_t second = rest.find(':');
    if (!small_number(rest.substr(0, second), a.number)) return std::nullopt;
    a.kind = action_kind::error;
    a.text = second == std::string::npos ? std::string() : rest.substr(second + 1);
    return a;
  }
  if (word == "delay" || word == "no-continue") {
    if (!small_number(rest, a.number)) return std::nullopt;
    a.kind = word == "delay" ? action_kind::delay : action_kind::no_continue;
    return a;
  }
  if (word == "template" && !rest.empty()) {
    a.kind = action_kind::templ;
    a.text = rest;
    return a;
  }
  return std::nullopt;
}

bool policy::add(const std::string& line, std::string& error) {
  // A # starts a comment anywhere in the line, so an action's text cannot contain one.
  const std::string text = trimmed(line.substr(0, line.find('#')));
  if (text.empty()) return true;
  const size_t blank = text.find_first_of(" \t");
  if (blank == std::string::npos) {
    error = "a rule needs a selector and an action: '" + text + "'";
    return false;
  }
  rule r;
  r.selector = text.substr(0, blank);
  const std::string what = trimmed(text.substr(blank));
  const std::optional<action> a = parse_action(what);
  if (!a) {
    error = "unknown action '" + what + "'";
    return false;
  }
  r.what = *a;
  rules_.push_back(r);
  return true;
}

bool policy::parse(const std::string& text, std::string& error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // Parsing stops at the first bad line, but rules added before it stay in the policy.
    if (!add(line, error)) {
      error = "line " + std::to_string(number) + ": " + error;
      return false;
    }
  }
  return true;
}

std::optional<action> policy::find(const std::string& selector) const {
  for (const rule& r : rules_)
    if (r.selector == selector) return r.what;
  return std::nullopt;
}

action policy::for_message(const std::string& command, const std::string& type) const {
  // The most specific selector wins whatever the order of the rules: "command/type", then
  // "command", then "*". An adhoc message is echoed only when none of them matches, so a "*" rule
  // overrides that default too.
  if (!type.empty())
    if (std::optional<action> a = find(command + "/" + type)) return *a;
  if (std::optional<action> a = find(command)) return *a;
  if (std::optional<action> a = find("*")) return *a;
  action a;
  if (command == "adhoc") a.kind = action_kind::echo;
  return a;
}

action policy::for_greeting() const {
  // The greeting has its own selector and does not fall back to "*".
  if (std::optional<action> a = find("greeting")) return *a;
  return action();
}

}  // namespace mcs
