// Fault injection: rules that make the simulated server fail, stall or damage data at the points
// the product must survive. Rules come from $QKSQL_SIM_FAULTS (";"-separated), from
// $QKSQL_SIM_ROOT/faults.conf (one per line, '#' comments; re-read when it changes) and from
// set() in tests:
//
//   point [key=value ...] -> action [key=value ...] [#n | #* | #n!]
//
// The selectors before the arrow must all equal (letter case aside) what the point reports; #n
// fires n times in this process (default #*: always), #n! n times across processes (a marker
// file under the root). Every firing writes a journal line. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::faults {

using context = std::map<std::string, std::string>;

struct rule {
  std::string text;  // as written, for messages and the journal
  std::string point;
  context selectors;
  std::string action;
  std::map<std::string, std::string> params;
  int64_t count = -1;  // -1: every time
  bool across_processes = false;
};

// Parses one rule; throws sim_error naming the rule and what is wrong.
rule parse_rule(std::string_view text);

// Replaces the in-process rules (";" or newline separated); "" clears them.
void set(std::string_view text);

struct firing {
  std::string action;
  std::map<std::string, std::string> params;
  std::string rule_text;
  // A numeric parameter; fallback when absent. Throws sim_error when it is not a number.
  int64_t number(const std::string& key, int64_t fallback) const;
  std::string text(const std::string& key, const std::string& fallback = "") const;
};

// The first rule for point whose selectors match ctx and whose count is not used up, fired:
// counted and journalled under root ("" journals nowhere).
std::optional<firing> check(const std::string& root, std::string_view point, const context& ctx);

// The server message an injected failure stands for, thrown as the failure of what is running:
// "fail code=N" gives message N, a rule without a code default_code.
[[noreturn]] void fail_injected(const firing& f, int default_code = 59100);
// A rule hit as a statement starts: "delay ms=" waits, "fail" throws its message; other actions
// are the caller's.
void delay_or_fail(const firing& f);

}  // namespace sim::faults
