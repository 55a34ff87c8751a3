// fault_plan: the fault rules a test hands an engine run through QKTAR_FAULTS. One rule per line:
//   <run kind>[ target=<glob>][ nth=<n>] <action>[ always]
// '#' starts a comment. A rule matches a run of its kind whose target matches the glob; nth=n
// makes it fire on the n-th matching run only, counted across processes in "<plan>.count" under
// flock. A rule fires once unless it says always. The first rule that fires names the action.
// Thread safety: none; one run consults its plan once, on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace standin {

struct fault_rule {
  std::string kind;    // "A".."H", "P1".."P4"
  std::string target;  // glob; empty matches every target
  int nth = 0;         // 0: every matching run
  std::string action;  // "exit:27", "no-output", ...
  bool always = false;
};

class fault_plan {
 public:
  // The plan of the file; error set (and no rules) when a line does not parse or the file cannot
  // be read.
  static fault_plan load(const std::string& path, std::string& error);
  static std::optional<fault_rule> parse_rule(const std::string& line, std::string& error);

  // The action that fires for this run, counting it; empty when none.
  std::string fire(const std::string& kind, const std::string& target);
  const std::vector<fault_rule>& rules() const { return rules_; }

 private:
  std::string path_;
  std::vector<fault_rule> rules_;
};

// The actions the engine knows; a plan naming another is refused.
bool known_fault_action(const std::string& action);

}  // namespace standin
