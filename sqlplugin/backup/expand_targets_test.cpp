// The backup target expansion against the simulated estate (SQLDEMO: master, tempdb, model, msdb,
// Sales, HumanResources, Inventory; SQLDEMO\REPORTING: its system databases, ReportServer,
// ReportServerTempDB): a table of work orders (targets, include and exclude lists, the flags
// include and exclude, the options) with the databases they give and the numbered messages they
// write; a cancelled run; and an AlwaysOn host, whose databases are listed through the
// availability group's listener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_table.h"
#include "sqlplugin/backup/qksql_snapup_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sql_test_support.h"

namespace {

// The backup driver with its expansion open to the tests; on an AlwaysOn host when a listener is
// given.
class expansion_driver : public qksql_snapup_assist {
 public:
  expansion_driver(ctl_table* table, qksql_config_flags* options) : qksql_snapup_assist(table, options, ctl_messagep()) {}
  // Loads the three lists the way a work order would, then flattens each resulting path to text.
  // Options are not arguments: the driver reads them from the struct whose address it was built
  // with, so a test sets them before calling.
  std::vector<std::string> expand(const std::vector<std::string>& targets, const std::vector<std::string>& excludes,
                                  const std::vector<std::string>& includes) {
    // One driver serves every row of the table, so entries of the row before have to go first; a
    // leftover exclude would drop databases from the next result.
    target_list_.clear();
    exclude_list_.clear();
    include_list_.clear();
    for (const std::string& t : targets) target_list_.push_back(ustring(t.c_str()));
    for (const std::string& t : excludes) exclude_list_.push_back(ustring(t.c_str()));
    for (const std::string& t : includes) include_list_.push_back(ustring(t.c_str()));
    std::vector<std::string> out;
    // The message passed is empty, so targets come only from the lists filled above. Parts are
    // joined with "/", while an instance keeps its own backslash: SQLDEMO\REPORTING/master.
    for (const upath_sql& p : expand_targets(ctl_messagep())) out.push_back(p.image(ustring("/")).to_std());
    return out;
  }
  // Has to run before expand, which asks for the listener and group through the two overrides
  // below. Until then both names are empty.
  void on_group(const char* listener, const char* group) {
    alwayson_.store(true);
    listener_ = listener;
    group_ = group;
  }

 protected:
  ustring avgroup_listener() const override { return ustring(listener_.c_str()); }
  ustring avgroup_name() const override { return ustring(group_.c_str()); }

 private:
  std::string listener_, group_;
};

// Holds the options, the table and one driver for each test. The driver keeps the addresses of the
// first two, so a test can change an option after SetUp and the next expand sees it.
class expand_targets : public sql_test::estate_test {
 protected:
  void SetUp() override {
    // The base fixture is set up first, and the default estate is made before the options that
    // name its host, SQLDEMO.
    estate_test::SetUp();
    make("default");
    options.hostname = ustring("SQLDEMO");
    options.ntorsqlauth = ustring("ntauthentication");
    // Detection is what lets the expansion reject a server that is not on this host; one test
    // below switches it off to see the target kept.
    options.enable_instance_detection = true;
    options.primary = true;
    // One pass over the databases. The value has to be set, as 0 gives an empty result even for a
    // named database.
    options.multiplydatabases = 1;
    driver = new expansion_driver(&table, &options);
  }
  void TearDown() override {
    // The driver is released before the state it works with: it points into options and table, and
    // the base fixture takes the estate down last.
    driver.clear();
    // Clears the exit that the cancelled run sets. The run stage is shared by the process, so
    // without this the tests after it would also expand to nothing.
    runstage::reset();
    estate_test::TearDown();
  }
  // The cast holds because SetUp stores an expansion_driver and no test puts another kind in its
  // place.
  expansion_driver& d() { return *static_cast<expansion_driver*>(driver.get()); }

  qksql_config_flags options;
  ctl_table table;
  qksql_assistp driver;
};

// The numbered lines of the user log, "<n>" and the text after it; the pattern lists' own reports of
// each pattern entered (7838, 7839) are left out.
std::vector<std::string> numbered(const line_capture& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines.lines()) {
    // Only the first "<" of a line is looked at, and a digit must follow it. A line without such a
    // number, like plain debug text, is passed over.
    const size_t at = line.find('<');
    if (at == std::string::npos || line.find('>', at) == std::string::npos || at + 1 >= line.size() ||
        line[at + 1] < '0' || line[at + 1] > '9')
      continue;
    // Six characters are compared, both brackets included, so only these exact numbers are dropped
    // and not a longer number that begins with the same digits.
    if (line.compare(at, 6, "<7838>") == 0 || line.compare(at, 6, "<7839>") == 0) continue;
    // Cuts whatever the log puts before the number, so the expected texts can start at "<" and
    // hold no prefix that varies.
    out.push_back(line.substr(at));
  }
  return out;
}

// Results and messages are compared whole and in order, so a row fails on a changed sequence or an
// extra message as well as on a missing database.
TEST_F(expand_targets, work_orders_and_the_databases_they_back_up) {
  using list = std::vector<std::string>;
  // The estate lists an instance's databases by name.
  const list demo = {"SQLDEMO/HumanResources", "SQLDEMO/Inventory", "SQLDEMO/master", "SQLDEMO/model", "SQLDEMO/msdb",
                     "SQLDEMO/Sales"};
  // The excludes and includes are the work order's lists; the two flag lists go into the options
  // instead. The rows show a difference in the log: a listed exclude is announced with 18481 or
  // 18482, one from the flag is not.
  struct expansion_case {
    const char* name;
    list targets, excludes, includes;
    list include_flag, exclude_flag;
    bool no_implicit_excludes;
    // How often the whole list is repeated, not each database in turn: Sales and Inventory with 3
    // give Sales, Inventory, Sales, Inventory, Sales, Inventory.
    int32_t multiply;
    // Follows the order of the targets, then the names within an instance. With SQLDEMO/Inventory
    // before SQLDEMO, Inventory comes first and is not repeated among the others.
    list result;
    list messages;
  };
  // Tempdb is left out in two ways. Normally the implicit exclude drops it with 6837. When it is
  // named as a target, or its instance is included back by the flag, it gets past the excludes and
  // is refused with 7433. An include of SQLDEMO therefore restores Inventory and Sales but still
  // not tempdb.
  const expansion_case cases[] = {
      {"an instance: its databases but tempdb", {"SQLDEMO"}, {}, {}, {}, {}, false, 1, demo,
       {"<18482>Adding SQL Database '*/tempdb' to EXCLUDE list", "<6837>Excluding target 'SQLDEMO/tempdb'"}},
      {"tempdb named", {"SQLDEMO/tempdb"}, {}, {}, {}, {}, false, 1, {},
       {"<18482>Adding SQL Database '*/tempdb' to EXCLUDE list",
        "<7433>Backup and restore operations are not allowed on database tempdb"}},
      {"no implicit excludes: tempdb too",
       {"SQLDEMO"},
       {},
       {},
       {},
       {},
       true,
       1,
       {"SQLDEMO/HumanResources", "SQLDEMO/Inventory", "SQLDEMO/master", "SQLDEMO/model", "SQLDEMO/msdb",
        "SQLDEMO/Sales", "SQLDEMO/tempdb"},
       {}},
      {"an excluded instance", {"SQLDEMO"}, {"SQLDEMO"}, {}, {}, {}, false, 1, {},
       {"<18481>Adding SQL Instance 'SQLDEMO' to EXCLUDE list",
        "<18482>Adding SQL Database '*/tempdb' to EXCLUDE list", "<18483>Excluding instance 'SQLDEMO'"}},
      {"an excluded database the targets name stays",
       {"SQLDEMO", "SQLDEMO/Sales"},
       {"SQLDEMO/Sales"},
       {},
       {},
       {},
       false,
       1,
       demo,
       {"<18482>Adding SQL Database 'SQLDEMO/Sales' to EXCLUDE list",
        "<18482>Adding SQL Database '*/tempdb' to EXCLUDE list", "<6837>Excluding target 'SQLDEMO/tempdb'"}},
      {"an excluded database the targets do not name", {"SQLDEMO"}, {"SQLDEMO/Sales"}, {}, {}, {}, false, 1,
       {"SQLDEMO/HumanResources", "SQLDEMO/Inventory", "SQLDEMO/master", "SQLDEMO/model", "SQLDEMO/msdb"},
       {"<18482>Adding SQL Database 'SQLDEMO/Sales' to EXCLUDE list",
        "<18482>Adding SQL Database '*/tempdb' to EXCLUDE list", "<6837>Excluding target 'SQLDEMO/Sales'",
        "<6837>Excluding target 'SQLDEMO/tempdb'"}},
      {"DBinfo stands for its database", {"SQLDEMO/Sales/DBinfo"}, {"SQLDEMO/Inventory/DBinfo"}, {}, {}, {}, false, 1,
       {"SQLDEMO/Sales"},
       {"<18482>Adding SQL Database 'SQLDEMO/Inventory' to EXCLUDE list",
        "<18482>Adding SQL Database '*/tempdb' to EXCLUDE list"}},
      {"a server that is not this host's", {"OTHERHOST/Sales", "SQLDEMO\\NOSUCH", "SQLDEMO/Sales"}, {}, {}, {}, {},
       false, 1, {"SQLDEMO/Sales"},
       {"<18482>Adding SQL Database '*/tempdb' to EXCLUDE list",
        "<40417>Target OTHERHOST/Sales will be skipped: OTHERHOST is not a SQL Server instance of this host (SQLDEMO); "
        "its instances: SQLDEMO, SQLDEMO\\REPORTING",
        "<40417>Target SQLDEMO\\NOSUCH will be skipped: SQLDEMO\\NOSUCH is not a SQL Server instance of this host "
        "(SQLDEMO); its instances: SQLDEMO, SQLDEMO\\REPORTING"}},
      {"a database reached twice occurs once", {"SQLDEMO/Inventory", "SQLDEMO"}, {}, {}, {}, {}, false, 1,
       {"SQLDEMO/Inventory", "SQLDEMO/HumanResources", "SQLDEMO/master", "SQLDEMO/model", "SQLDEMO/msdb",
        "SQLDEMO/Sales"},
       {"<18482>Adding SQL Database '*/tempdb' to EXCLUDE list", "<6837>Excluding target 'SQLDEMO/tempdb'"}},
      {"multiplydatabases 3", {"SQLDEMO/Sales", "SQLDEMO/Inventory"}, {}, {}, {}, {}, false, 3,
       {"SQLDEMO/Sales", "SQLDEMO/Inventory", "SQLDEMO/Sales", "SQLDEMO/Inventory", "SQLDEMO/Sales",
        "SQLDEMO/Inventory"},
       {"<18482>Adding SQL Database '*/tempdb' to EXCLUDE list"}},
      {"multiplydatabases 0", {"SQLDEMO/Sales"}, {}, {}, {}, {}, false, 0, {},
       {"<18482>Adding SQL Database '*/tempdb' to EXCLUDE list"}},
      {"no targets: every instance of the host",
       {},
       {"SQLDEMO\\REPORTING/ReportServerTempDB"},
       {},
       {},
       {},
       false,
       1,
       {"SQLDEMO/HumanResources", "SQLDEMO/Inventory", "SQLDEMO/master", "SQLDEMO/model", "SQLDEMO/msdb",
        "SQLDEMO/Sales", "SQLDEMO\\REPORTING/master", "SQLDEMO\\REPORTING/model", "SQLDEMO\\REPORTING/msdb",
        "SQLDEMO\\REPORTING/ReportServer"},
       {"<18482>Adding SQL Database 'SQLDEMO\\REPORTING/ReportServerTempDB' to EXCLUDE list",
        "<18482>Adding SQL Database '*/tempdb' to EXCLUDE list", "<6837>Excluding target 'SQLDEMO/tempdb'",
        "<6837>Excluding target 'SQLDEMO\\REPORTING/ReportServerTempDB'",
        "<6837>Excluding target 'SQLDEMO\\REPORTING/tempdb'"}},
      {"the flags: an excluded database, an instance included back",
       {"SQLDEMO"},
       {},
       {},
       {"SQLDEMO"},
       {"SQLDEMO/Inventory", "SQLDEMO/Sales"},
       false,
       1,
       demo,
       {"<18482>Adding SQL Database '*/tempdb' to EXCLUDE list",
        "<7433>Backup and restore operations are not allowed on database tempdb"}},
      {"an exclude pattern", {"SQLDEMO"}, {"SQLDEMO/Sa*"}, {}, {}, {}, false, 1,
       {"SQLDEMO/HumanResources", "SQLDEMO/Inventory", "SQLDEMO/master", "SQLDEMO/model", "SQLDEMO/msdb"},
       {"<18482>Adding SQL Database 'SQLDEMO/Sa*' to EXCLUDE list",
        "<18482>Adding SQL Database '*/tempdb' to EXCLUDE list", "<6837>Excluding target 'SQLDEMO/Sales'",
        "<6837>Excluding target 'SQLDEMO/tempdb'"}},
      {"the work order's include list takes an excluded database back", {"SQLDEMO"}, {"SQLDEMO/Sa*"},
       {"SQLDEMO/Sales"}, {}, {}, false, 1, demo,
       {"<18482>Adding SQL Database 'SQLDEMO/Sa*' to EXCLUDE list",
        "<18482>Adding SQL Database '*/tempdb' to EXCLUDE list", "<6837>Excluding target 'SQLDEMO/tempdb'"}},
      {"the exclude flag", {"SQLDEMO"}, {}, {}, {}, {"SQLDEMO/Inventory"}, false, 1,
       {"SQLDEMO/HumanResources", "SQLDEMO/master", "SQLDEMO/model", "SQLDEMO/msdb", "SQLDEMO/Sales"},
       {"<18482>Adding SQL Database '*/tempdb' to EXCLUDE list", "<6837>Excluding target 'SQLDEMO/Inventory'",
        "<6837>Excluding target 'SQLDEMO/tempdb'"}},
  };
  for (const expansion_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flag lists start empty for each row, since the loops below only append to them.
    options.include = stringlist();
    options.exclude = stringlist();
    for (const std::string& t : c.include_flag) options.include.push_back(ustring(t.c_str()));
    for (const std::string& t : c.exclude_flag) options.exclude.push_back(ustring(t.c_str()));
    options.disableinmplicitexcludes = c.no_implicit_excludes;
    options.multiplydatabases = c.multiply;
    // The capture starts after the options are set and lives for one row, so messages of earlier
    // rows cannot reach this comparison.
    line_capture lines;
    // The expansion has to run before the next check, because it writes the lines that check
    // reads.
    EXPECT_EQ(d().expand(c.targets, c.excludes, c.includes), c.result);
    EXPECT_EQ(numbered(lines), c.messages);
  }
}

// Without instance detection a target on another server is kept (its connection then fails).
TEST_F(expand_targets, without_instance_detection_targets_are_taken_as_named) {
  // The same OTHERHOST/Sales target is skipped with message 40417 in the table above, where
  // detection is on.
  options.enable_instance_detection = false;
  EXPECT_EQ(d().expand({"OTHERHOST/Sales", "SQLDEMO/Sales"}, {}, {}),
            (std::vector<std::string>{"OTHERHOST/Sales", "SQLDEMO/Sales"}));
}

TEST_F(expand_targets, a_cancelled_run_expands_to_nothing) {
  // The exit is set before either call. Both ways in are then tried: a named instance, and no
  // targets, which otherwise means every instance of the host.
  RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
  EXPECT_TRUE(d().expand({"SQLDEMO"}, {}, {}).empty());
  EXPECT_TRUE(d().expand({}, {}, {}).empty());
}

// On an AlwaysOn host an instance's databases are listed through the group's listener: the
// group's databases, and only those.
TEST_F(expand_targets, an_alwayson_host_lists_through_the_listener) {
  // SetUp has already made the default estate and named SQLDEMO as host, so both the estate and
  // the host name are changed before the expansion.
  make("ag");
  options.hostname = ustring("AGSALESL");
  d().on_group("AGSALESL", "agsales");
  line_capture lines;
  // With no targets the host's instances are listed. The single path expected carries the
  // listener's name as its server, and no system database appears beside Orders.
  EXPECT_EQ(d().expand({}, {}, {}), std::vector<std::string>{"AGSALESL\\AGSALES/Orders"});
}

}  // namespace
