// The engine runs against stored backups, against the engine stand-in and a store its tool seeded:
// the command lines the engine received (its journal's argv, the secrets only in the flag file),
// the command line's logged image, the answers read (the history's found, not found and failed
// results, the metadata document and its cache, the label lookup and the listing), and the limit
// on what an answer may hold.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "capture.h"
#include "sqlplugin/backup/engine_runs.h"
#include "ctl/ctl_names.h"
#include "sqlplugin/backup/engine_runs_test_support.h"

namespace {

using engine_runs_test::engine_store_fixture;
using engine_runs_test::journal_entry;
using engine_runs_test::runs_driver;

upath_sql target_of(const char* text) { return upath_sql(ustring(text), 3, ustring("/"), false); }

// 2026-12-07 12:00:00 and 2026-12-14 12:00:00 UTC.
const datetime kWeekAgo = datetime::from_unix_seconds(1796644800);
const datetime kNow = datetime::from_unix_seconds(1797249600);

const char* const kMetadata =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<sqlmetadata version=\"1.1\" threadpool_size=\"4\">\n"
    "  <instance name=\"SQLSIM\\INST1\">\n"
    "    <database name=\"sales\" last_full_backup=\"1797163200\"/>\n"
    "  </instance>\n"
    "</sqlmetadata>\n";

// Label numbers in order: p1 1, v1 2 (SQLSIM\INST1/sales, with metadata), p2 3, fs 4 (a
// file-system backup of SQLSIM/hr), v3 5 (no metadata).
const char* const kSeed = R"(<seed>
  <backup ref="p1" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-13 12:00:00">
    <stream fullname="SQLSIM&amp;#x5c;INST1/sales/f-0" size="4096" fill="1"/>
  </backup>
  <backup ref="v1" account="ACME/sql" kind="view" label="weekly" ctime="2026-12-13 12:00:00">
    <file ref="p1" fullname="SQLSIM&amp;#x5c;INST1/sales/f-0"/>
    <comment name="sqlmeta.xml" file="sqlmeta.xml"/>
  </backup>
  <backup ref="p2" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-10 08:00:00">
    <stream fullname="SQLSIM/hr/f-0" size="10" text="hr-content"/>
  </backup>
  <backup ref="fs" account="ACME/sql" kind="view" label="files" plugin="3001" ctime="2026-12-10 08:00:00">
    <file ref="p2" fullname="SQLSIM/hr/f-0"/>
  </backup>
  <backup ref="v3" account="ACME/sql" kind="view" label="bare" ctime="2026-12-11 08:00:00">
    <file ref="p1" fullname="SQLSIM&amp;#x5c;INST1/sales/f-0"/>
  </backup>
</seed>
)";

class engine_runs : public engine_store_fixture {
 protected:
  void SetUp() override {
    engine_store_fixture::SetUp();
    if (HasFatalFailure()) return;
    seed(kSeed, {{"sqlmeta.xml", kMetadata}});
    if (HasFatalFailure()) return;
    driver = new runs_driver(&table, &options, ctl_messagep());
  }
  runs_driver& d() { return *static_cast<runs_driver*>(driver.get()); }

  // The one engine run since the last look; its argv without the flag file's name, which must
  // come last and lie in the var folder's private flags folder, holding the password alone.
  std::vector<std::string> one_run() {
    std::vector<journal_entry> runs = journal();
    EXPECT_EQ(runs.size(), 1u);
    if (runs.size() != 1) return {};
    std::vector<std::string> argv = runs[0].argv;
    const std::string flagfile = "--flagfile=" + (dir / "var/flags/");
    EXPECT_FALSE(argv.empty());
    if (argv.empty()) return argv;
    EXPECT_EQ(argv.back().rfind(flagfile, 0), 0u) << argv.back();
    argv.pop_back();
    EXPECT_EQ(runs[0].flagfile_names, "ap");
    return argv;
  }

  qksql_assistp driver;
};

const std::vector<std::string> kConnection = {
    "--hfsaddr=backup.example", "--hfsport=2323",        "--id=agent1",
    "--path=ACME/sql",          "--encrypt=proprietary", "--encrypt-strength=256"};

std::vector<std::string> with_connection(std::vector<std::string> own) {
  std::vector<std::string> all = kConnection;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

TEST_F(engine_runs, each_run_reaches_the_engine_with_its_command_line) {
  struct run_case {
    const char* name;
    std::function<void(runs_driver&)> call;
    std::vector<std::string> own;
  };
  ustring labelnum, error;
  xml_messagep answer;
  const std::vector<run_case> cases = {
      {"sqlmeta load",
       [](runs_driver& r) {
         qksql_metadata m;
         EXPECT_EQ(r.sqlmeta_load_from_snapup(m, ustring("2")), 0);
       },
       {"--labelnum=2", "--quiet", "--showlog", "sqlmeta"}},
      {"history, lower bound only",
       [&](runs_driver& r) {
         EXPECT_EQ(r.get_last_full_snapup_from_history(kWeekAgo, datetime(), ctl_messagep(),
                                                       target_of("SQLSIM\\INST1/sales"), labelnum, error, 0),
                   0);
       },
       {"--format=xml", "--quiet", "--history", "--after=2026-12-07 12:00:00", "--case_sensitive=false",
        "SQLSIM&#x5c;INST1/sales"}},
      {"history, both bounds, a count and a key",
       [&](runs_driver& r) {
         r.get_last_full_snapup_from_history(kWeekAgo, kNow, ctl_messagep(), target_of("SQLSIM/hr/f-0"), labelnum,
                                             error, 3);
       },
       {"--format=xml", "--quiet", "--history", "--count=3", "--after=2026-12-07 12:00:00",
        "--before=2026-12-14 12:00:00", "--case_sensitive=false", "SQLSIM/hr/f-0"}},
      {"label lookup",
       [&](runs_driver& r) {
         ASSERT_TRUE(r.browse_snapup_label(ustring("weekly"), answer, labelnum));
         EXPECT_EQ(labelnum.to_std(), "2");
         EXPECT_EQ(answer->tag.to_std(), "backups");
       },
       {"--format=xml", "--label=weekly", "--backups"}},
      {"listing by label number",
       [&](runs_driver& r) {
         ASSERT_TRUE(r.browse_snapup(ustring("2"), answer, true));
         EXPECT_EQ(answer->tag.to_std(), "list");
         ASSERT_EQ(answer->children.size(), 1u);
         EXPECT_EQ(answer->children[0]->get_unescaped(ustring("fullname")).to_std(), "SQLSIM&#x5c;INST1/sales/f-0");
       },
       {"--format=xml", "--labelnum=2", "--list"}},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    line_capture lines;
    c.call(d());
    EXPECT_EQ(one_run(), with_connection(c.own));
    // No line names the password; the flag file is gone once the run has ended.
    for (const std::string& line : lines.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "var/flags"));
  }
}

// The logged image of the connection options: the Windows command line, secrets masked, the
// session ticket in Base64 after "@", the work order's engine flag last; and what the child reads.
TEST_F(engine_runs, connection_options_image) {
  ctl_messagep order(new ctl_message(ctl_mtype::snapup));
  order->set_ticket(ustring("tick"));
  // The engine's flag, addressed to the engine tool, as the agent writes it into the work order.
  xml_messagep directives(new xml_message(ustring("agent_directives")));
  xml_messagep flag(new xml_message(ustring("flag")));
  flag->set(ustring("name"), ustring("[qktar]kln-encrypt-strength"));
  flag->set(ustring("value"), ustring("128"));
  flag->set(ustring("pidnum"), ustring("3001"));
  directives->add_child(flag);
  order->element()->add_child(directives);
  options.worktickethash = ustring("hash\"1");
  options.encrypt = ustring();
  qksql_assistp with_order(new runs_driver(&table, &options, order));
  arglist args;
  args.exename(ustring("qktar"));
  EXPECT_TRUE(static_cast<runs_driver*>(with_order.get())->qktar_insert_ticket(args));
  EXPECT_EQ(args.image(true).to_std(),
            "qktar --hfsaddr=\"backup.example\" --hfsport=\"2323\" --id=\"agent1\" --ap=\"****************\" "
            "--path=\"ACME/sql\" --sessionticket=\"****************\" --worktickethash=\"****************\" "
            "--encrypt-strength=\"256\" --kln-encrypt-strength=\"128\"");
  const stringlist words = args.take_secrets();
  ASSERT_EQ(words.size(), 3);
  EXPECT_EQ(words[0].to_std(), "--ap=s3cret pass");
  EXPECT_EQ(words[1].to_std(), "--sessionticket=@dGljaw==");
  EXPECT_EQ(words[2].to_std(), "--worktickethash=hash\"1");

  // Without a ticket neither the ticket nor its hash goes; without the work order's flag, no
  // engine flag.
  args = arglist();
  args.exename(ustring("qktar"));
  d().qktar_insert_ticket(args);
  EXPECT_EQ(args.image(true).to_std(),
            "qktar --hfsaddr=\"backup.example\" --hfsport=\"2323\" --id=\"agent1\" --ap=\"****************\" "
            "--path=\"ACME/sql\" --encrypt-strength=\"256\"");
}

// The own options of each run as the logged line shows them, for the cases the runs above leave
// out: the upper bound alone when both are equal, no bound at all, the listing by label, empty
// values.
TEST(engine_run_options, command_line_images) {
  struct options_case {
    const char* name;
    std::function<void(arglist&)> add;
    const char* image;
  };
  const options_case cases[] = {
      {"history, equal bounds: the upper alone",
       [](arglist& a) { add_history_options(a, kWeekAgo, kWeekAgo, target_of("SQLSIM/hr"), 0); },
       "--format=\"xml\" --quiet --history --before=\"2026-12-07 12:00:00\" --case_sensitive=\"false\" \"SQLSIM/hr\""},
      {"history, no bounds and no count",
       [](arglist& a) { add_history_options(a, datetime(), datetime(), target_of("SQLSIM/hr"), 0); },
       "--format=\"xml\" --quiet --history --case_sensitive=\"false\" \"SQLSIM/hr\""},
      {"history, an instance and a key",
       [](arglist& a) { add_history_options(a, datetime(), kNow, target_of("SQLSIM\\INST1/sa\"les/d-3"), 2); },
       "--format=\"xml\" --quiet --history --count=\"2\" --after=\"NullValue\" --before=\"2026-12-14 12:00:00\" "
       "--case_sensitive=\"false\" \"SQLSIM&#x5c;INST1/sa\\\"les/d-3\""},
      {"sqlmeta load", [](arglist& a) { add_sqlmeta_options(a, ustring("17")); },
       "--labelnum=\"17\" --quiet --showlog sqlmeta"},
      {"sqlmeta load without a label number", [](arglist& a) { add_sqlmeta_options(a, ustring()); },
       "--quiet --showlog sqlmeta"},
      {"label lookup", [](arglist& a) { add_label_options(a, ustring("weekly run")); },
       "--format=\"xml\" --label=\"weekly run\" --backups"},
      {"listing by label", [](arglist& a) { add_listing_options(a, ustring("weekly"), false); },
       "--format=\"xml\" --label=\"weekly\" --list"},
      {"listing by label number", [](arglist& a) { add_listing_options(a, ustring("2"), true); },
       "--format=\"xml\" --labelnum=\"2\" --list"},
  };
  setenv("TZ", "UTC", 1);
  tzset();
  for (const options_case& c : cases) {
    SCOPED_TRACE(c.name);
    arglist args;
    c.add(args);
    EXPECT_EQ(args.image(true).to_std(), c.image);
  }
}

// The answers of the history run, of the stored metadata's load and of failed lookups, each from
// one engine run.
class engine_run_results : public engine_runs {};

TEST_F(engine_run_results, history_results) {
  faults("P2 target=SQLSIM/empty no-output always\nP2 target=SQLSIM/broken bad-xml always\n");
  struct history_case {
    const char* target;
    int32_t result;
    const char* labelnum;
    const char* error;
  };
  const history_case cases[] = {
      {"SQLSIM\\INST1/sales/f-0", 0, "2", ""},
      {"SQLSIM/nothing", 1, "", "Last full snapup for target SQLSIM/nothing not found."},
      {"SQLSIM/empty", 1, "", "Last full snapup for target SQLSIM/empty not found."},
      {"SQLSIM/hr", 2, "", "Last full backup of target SQLSIM/hr was not performed by the SQL plug-in."},
      {"SQLSIM/broken", 2, "", "Error parsing XML output from qktar."},
  };
  for (const history_case& c : cases) {
    SCOPED_TRACE(c.target);
    line_capture lines;
    ustring labelnum, error;
    EXPECT_EQ(d().get_last_full_snapup_from_history(kWeekAgo, datetime(), ctl_messagep(), target_of(c.target), labelnum,
                                                    error, 0),
              c.result);
    EXPECT_EQ(labelnum.to_std(), c.labelnum);
    EXPECT_EQ(error.to_std(), c.error);
    EXPECT_EQ(
        lines.contains("<40399>Last full backup of target '" + std::string(c.target) + "' was found, labelnum = '2'."),
        c.result == 0);
  }
  // A run the engine refuses (a wrong password) is a failure with the engine's own text.
  options.password = ustring("wrong");
  ustring labelnum, error;
  EXPECT_EQ(d().get_last_full_snapup_from_history(kWeekAgo, datetime(), ctl_messagep(),
                                                  target_of("SQLSIM\\INST1/sales"), labelnum, error, 0),
            2);
  EXPECT_EQ(error.to_std().rfind("Error browsing get_last_full_snapups\n", 0), 0u) << error.to_std();
  EXPECT_GT(error.bytelength(), 40) << "the engine's standard error is part of the text";
}

TEST_F(engine_runs, a_label_number_is_loaded_once_and_shared) {
  qksql_metadata first;
  line_capture lines;
  ASSERT_EQ(d().sqlmeta_load_from_snapup(first, ustring("2")), 0);
  EXPECT_EQ(journal().size(), 1u);
  ASSERT_TRUE(first.root());
  EXPECT_EQ(first.root()->tag.to_std(), "sqlmetadata");
  // A change by one holder is seen by the next load: one document, and no second engine run.
  first.root()->set(ustring("changed"), ustring("yes"));
  qksql_metadata second;
  EXPECT_EQ(d().sqlmeta_load_from_snapup(second, ustring("2")), 0);
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(lines.contains("Found metadata in local container."));
  EXPECT_EQ(second.root().get(), first.root().get());
  EXPECT_EQ(second.root()->get(ustring("changed")).to_std(), "yes");
}

TEST_F(engine_run_results, sqlmeta_loads_that_find_nothing_or_fail) {
  qksql_metadata kept = qksql_metadata::create();
  const xml_message* before = kept.root().get();
  line_capture lines;
  // A backup without a stored document: success, nothing changed, nothing kept.
  EXPECT_EQ(d().sqlmeta_load_from_snapup(kept, ustring("5")), 0);
  EXPECT_TRUE(lines.contains("<16166>No output returned from qktar"));
  EXPECT_EQ(kept.root().get(), before);
  EXPECT_FALSE(d().local_metadata_container.exists(ustring("5")));
  // No such backup: the engine's status, with its text.
  EXPECT_EQ(d().sqlmeta_load_from_snapup(kept, ustring("99")), EXIT_NO_ARCHIVES);
  EXPECT_TRUE(lines.contains("<7427>Error loading SQL metadata"));
  EXPECT_TRUE(lines.contains("no backup with label number 99"));
  EXPECT_EQ(kept.root().get(), before);
  // A document that does not parse is a failed load, not an empty one.
  faults("P1 bad-xml\n");
  EXPECT_EQ(d().sqlmeta_load_from_snapup(kept, ustring("2")), EXIT_MISC);
  EXPECT_EQ(kept.root().get(), before);
  EXPECT_FALSE(d().local_metadata_container.exists(ustring("2")));
  // An engine that cannot be started: status 1, an empty engine text.
  lines.clear();
  options.bindir = ustring((dir / "nowhere").c_str());
  EXPECT_EQ(d().sqlmeta_load_from_snapup(kept, ustring("2")), 1);
  EXPECT_TRUE(lines.contains("<6028>Failed to run"));
  EXPECT_TRUE(lines.contains("<7427>Error loading SQL metadata\n\n\n"));
}

// An answer past the limit is not read: the run fails and the engine is not left running.
TEST_F(engine_runs, an_answer_past_the_limit_fails_the_run) {
  d().engine_answer_limit = 64;
  qksql_metadata metadata;
  line_capture lines;
  EXPECT_EQ(d().sqlmeta_load_from_snapup(metadata, ustring("2")), EXIT_LIMIT_EXCEEDED);
  EXPECT_TRUE(lines.contains("is larger than 64 bytes"));
  EXPECT_FALSE(d().local_metadata_container.exists(ustring("2")));
}

// An unknown label or backup: false, the caller's message and number unchanged.
TEST_F(engine_run_results, failed_label_lookup_and_listing) {
  line_capture lines;
  ustring labelnum("7");
  xml_messagep kept(new xml_message(ustring("kept")));
  xml_messagep message = kept;
  EXPECT_FALSE(d().browse_snapup_label(ustring("nosuch"), message, labelnum));
  EXPECT_FALSE(d().browse_snapup(ustring("nosuch"), message, false));
  EXPECT_EQ(message.get(), kept.get());
  EXPECT_EQ(labelnum.to_std(), "7");
  EXPECT_TRUE(lines.contains("<7425>Error browsing browse_snapup\nqktar-standin: no backup with label 'nosuch'"));
}

}  // namespace
