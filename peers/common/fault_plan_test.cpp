// The fault plan's rule grammar: what parses, and what is refused with which reason.
#include "peers/common/fault_plan.h"

#include <gtest/gtest.h>

namespace {

// Each refused row reaches a different check. "nth=0" passes the digit test and fails the lower
// bound, "slow:-5" fails on its sign, and "A nth=2" has its last word taken as an option, leaving
// no action.
TEST(standin_engine_plain_faults, rules_parse_or_are_refused_with_their_reason) {
  struct row {
    const char* line;
    const char* error;  // "" when it parses
  } rows[] = {
      {"A crash-after:1048576", ""},
      {"A crash-after:1048576:SIGSEGV", ""},
      {"B target=SQLSIM*/sales/* nth=2 short-restore:100", ""},
      {"P3 bad-xml always", ""},
      {"H exit:0", ""},
      {"P9 exit:3", "unknown run kind 'P9'"},
      {"A", "a rule needs a run kind and an action"},
      {"A nth=0 exit:3", "nth must be a positive number"},
      {"A nth=2", "a rule needs an action"},
      {"A explode", "unknown action 'explode'"},
      {"A exit:256", "unknown action 'exit:256'"},
      {"A crash-after:", "unknown action 'crash-after:'"},
      {"A slow:-5", "unknown action 'slow:-5'"},
      {"A no-output twice", "unexpected 'twice' after the action"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    // Fresh for each row: parse_rule() leaves it untouched on success, so a text left from the row
    // before would fail the comparison.
    std::string error;
    auto rule = standin::fault_plan::parse_rule(r.line, error);
    EXPECT_EQ(rule.has_value(), *r.error == '\0');
    EXPECT_EQ(error, r.error);
  }
  std::string error;
  auto rule = standin::fault_plan::parse_rule("B target=x* nth=3 disk-full:4096 always", error);
  // Asserted rather than expected, because the lines below dereference the rule.
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->kind, "B");
  EXPECT_EQ(rule->target, "x*");
  EXPECT_EQ(rule->nth, 3);
  EXPECT_EQ(rule->action, "disk-full:4096");
  EXPECT_TRUE(rule->always);
}

}  // namespace
