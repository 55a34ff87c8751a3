// Fault rules: the written grammar, the three sources (in-process, $QKSQL_SIM_FAULTS, faults.conf),
// their counts and the journal lines of each firing.
#include "faults.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "files.h"
#include "journal.h"
#include "sim_error.h"
#include "sim_test_support.h"

namespace {

using sim::faults::check;

// Each row pairs a rule as written with the fields parse_rule must fill. Between them the rows
// cover a missing count and "#*" (both give -1), "#2", which stays within the process, and "#1!",
// which sets count 1 and across_processes.
TEST(fault_rules, the_written_forms_parse) {
  struct row {
    const char* text;
    const char* point;
    sim::faults::context selectors;
    const char* action;
    std::map<std::string, std::string> params;
    int64_t count;
    bool across;
  };
  // The spacing differs on purpose: the second row has blanks at both ends, the third has a tab
  // between point and selector and no blank after the arrow. The commas in "list=997,5023,0" stay
  // inside one value.
  const row rows[] = {
      {"connect -> fail code=53", "connect", {}, "fail", {{"code", "53"}}, -1, false},
      {"  statement verb=backup db=Sales -> fail code=3271 after=4096 #2 ",
       "statement",
       {{"verb", "backup"}, {"db", "Sales"}},
       "fail",
       {{"code", "3271"}, {"after", "4096"}},
       2,
       false},
      {"vdi.config\tset=SET1 ->never #*", "vdi.config", {{"set", "SET1"}}, "never", {}, -1, false},
      {"service name=MSSQLSERVER -> results list=997,5023,0 #1!",
       "service",
       {{"name", "MSSQLSERVER"}},
       "results",
       {{"list", "997,5023,0"}},
       1,
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    sim::faults::rule got = sim::faults::parse_rule(r.text);
    EXPECT_EQ(got.point, r.point);
    EXPECT_EQ(got.selectors, r.selectors);
    EXPECT_EQ(got.action, r.action);
    EXPECT_EQ(got.params, r.params);
    EXPECT_EQ(got.count, r.count);
    EXPECT_EQ(got.across_processes, r.across);
  }
}

// The second string of each row is only a fragment of the message, so the wording around it may
// change while the named fault may not.
TEST(fault_rules, malformed_rules_are_refused_naming_the_fault) {
  const std::pair<const char*, const char*> rows[] = {
      {"connect fail code=53", "has no '->'"},
      {" -> fail", "names no point"},
      {"connect ->  ", "names no action"},
      {"connect server -> fail", "selector 'server' is not key=value"},
      {"connect -> fail =5", "parameter '=5' is not key=value"},
      {"connect -> fail #2 code=1", "the count must come last"},
      {"connect -> fail #x", "count '#x' is not #n, #n! or #*"},
  };
  for (const auto& [text, why] : rows) {
    SCOPED_TRACE(text);
    try {
      sim::faults::parse_rule(text);
      // Reached only when parse_rule returns without throwing.
      ADD_FAILURE() << "accepted";
    } catch (const sim::sim_error& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
  // A non-numeric value passes set(), which stands outside the EXPECT_THROW; the error comes only
  // when number() converts it.
  sim::faults::set("connect -> fail code=x");
  EXPECT_THROW(check("", "connect", {})->number("code", 0), sim::sim_error);
  // In-process rules outlive a test, so leaving this one set would make "connect" fire in later
  // tests.
  sim::faults::set("");
}

TEST(fault_rules, counts_sources_and_reloads) {
  sim_test::temp_dir dir;
  const std::string root = dir.path();

  // In-process: counted per rule, selectors compared without regard to case, set() starts over.
  sim::faults::set("connect server=sqldemo -> fail code=53 #2");
  // A selector mismatch must not use up the count: both "#2" firings are still there for the next
  // two checks.
  EXPECT_FALSE(check(root, "connect", {{"server", "OTHER"}}));
  EXPECT_TRUE(check(root, "connect", {{"server", "SQLDEMO"}}));
  EXPECT_TRUE(check(root, "connect", {{"server", "SQLDEMO"}}));
  EXPECT_FALSE(check(root, "connect", {{"server", "SQLDEMO"}}));
  // The same text again is a new rule with a fresh count, so the used-up "#2" fires once more.
  sim::faults::set("connect server=sqldemo -> fail code=53 #2");
  EXPECT_TRUE(check(root, "connect", {{"server", "SQLDEMO"}}));
  sim::faults::set("");

  // The environment: ";"-separated, the first matching rule wins.
  ::setenv("QKSQL_SIM_FAULTS", "query template=Q05 -> empty; query -> delay ms=5", 1);
  // Q05 matches both rules and gets the earlier one; Q06 matches only the general rule that
  // follows.
  EXPECT_EQ(check(root, "query", {{"template", "Q05"}})->action, "empty");
  auto delay = check(root, "query", {{"template", "Q06"}});
  ASSERT_TRUE(delay);
  EXPECT_EQ(delay->number("ms", 0), 5);
  ::unsetenv("QKSQL_SIM_FAULTS");
  // The variable is looked at again on a later check, so unsetting it removes its rules within the
  // running process.
  EXPECT_FALSE(check(root, "query", {{"template", "Q06"}}));

  // faults.conf: re-read when it changes; comments and blank lines skipped.
  sim::write_file_atomic(root + "/faults.conf", "# busy\n\nsession -> single_user_busy\n");
  EXPECT_EQ(check(root, "session", {})->action, "single_user_busy");
  sim::write_file_atomic(root + "/faults.conf", "# none for now\n");
  EXPECT_FALSE(check(root, "session", {}));

  // #1! fires once for all processes sharing the estate: a marker file claims it.
  sim::write_file_atomic(root + "/faults.conf", "stream verb=backup -> corrupt offset=70000 #1!\n");
  EXPECT_TRUE(check(root, "stream", {{"verb", "backup"}}));
  EXPECT_FALSE(check(root, "stream", {{"verb", "backup"}}));
  EXPECT_TRUE(sim::exists(root + "/faults.fired"));

  size_t fired = 0;
  for (const auto& line : sim::journal_read(root, 0)) fired += line.kind == "fault";
  // Only checks that returned a firing are journalled: three for connect, two for query, one for
  // session and one for stream make 7.
  EXPECT_EQ(fired, 7u);
}

}  // namespace
