// The engine's command-line table: the argument vectors the plug-in builds for every run kind are
// accepted as they stand, and each kind of drift is refused with its run status and line.
#include "peers/engine/qktar_args_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exitcodes.h"

namespace {

// Goes through split_arg, so the tests judge the same split that the checks are given in use.
std::vector<parsed_arg> parse(const std::vector<std::string>& v) {
  std::vector<parsed_arg> out;
  for (const auto& s : v) out.push_back(split_arg(s));
  return out;
}

// Together with managed_control this holds the arguments that all managed kinds require; a kind's
// own required ones, such as --backup-type for A, come in through managed().
const std::vector<std::string> managed_base = {"--case_sensitive=false", "--max-streams=1"};
const std::vector<std::string> managed_control = {"--ctlcallport=40123", "--ctlinterface=3006-AGT-1734170000123-9f3a",
                                                  "--check-stdin-path=false", "--logfile=/var/qk/log/qktar_3.log"};
// All of these are optional for managed runs, so a refusal in a test built on them comes from the
// argument the test changed and not from this list.
const std::vector<std::string> managed_engine = {"--vardir=/var/qk", "--bindir=/opt/qk/bin", "--sysdir=/etc/qk",
                                                 "--acnt=ACME/sql", "--id=agent1", "--server=backup.example",
                                                 "--informationals=2", "--ctlusessl=true",
                                                 "--flagfile=/var/qk/private/qktar_3.flags"};
// Of these the table requires --hfsport alone for a plain run, which is why the drift rows further
// down make do with "--hfsport=1".
const std::vector<std::string> connection = {"--hfsaddr=backup.example", "--hfsport=2323", "--id=agent1",
                                             "--path=ACME/sql", "--encrypt=proprietary", "--encrypt-strength=256",
                                             "--kln-encrypt-strength=128", "--flagfile=/var/qk/private/p.flags"};

// Puts the extra arguments between the base and the control ones. The table sets no order for
// managed runs, so the place does not affect the verdict.
std::vector<std::string> managed(const std::vector<std::string>& extra) {
  std::vector<std::string> v = managed_base;
  v.insert(v.end(), extra.begin(), extra.end());
  v.insert(v.end(), managed_control.begin(), managed_control.end());
  v.insert(v.end(), managed_engine.begin(), managed_engine.end());
  return v;
}

// The connection options have to come first: check_args refuses one that follows an own option of
// the run.
std::vector<std::string> plain(const std::vector<std::string>& own) {
  std::vector<std::string> v = connection;
  v.insert(v.end(), own.begin(), own.end());
  return v;
}

// A line that must pass in strict mode, with the kind it is meant for.
struct golden {
  run_kind kind;
  std::vector<std::string> argv;
};

// The argument vectors as the engine pipe controller and the engine runs build them.
const std::vector<golden>& golden_vectors() {
  // The order of these rows matters: the test of vectors given to another kind picks them by
  // index. Row 0 is an A line, row 2 the B line, row 5 the E line and row 12 the first P2 line, so
  // new rows belong at the end or those indexes have to move.
  static const std::vector<golden> rows = {
      {run_kind::A, managed({"--backup-type=level0_full", "--cacheprefix=qksql_t1"})},
      {run_kind::A, managed({"--backup-type=incremental", "--cacheprefix=qksql_t12"})},
      {run_kind::B, managed({"--cacheprefix=qksql_t2"})},
      {run_kind::C, managed({"--create"})},
      {run_kind::D, managed({"--backup-type=differential_full"})},
      {run_kind::E, managed({})},
      {run_kind::F, managed({})},
      {run_kind::G, managed({"--backup-type=incremental", "--cacheprefix=qksql_t3"})},
      {run_kind::H,
       {"--sysdir=/etc/qk", "--bindir=/opt/qk/bin", "--vardir=/var/qk", "--ctlcallport=40124",
        "--ctlinterface=3006-AGT-1734170000123-9f3a#browse_qktar", "--logfile=/var/qk/log/browse.log"}},
      {run_kind::H,
       {"--sysdir=/etc/qk", "--bindir=/opt/qk/bin", "--vardir=/var/qk", "--ctlcallport=40124",
        "--ctlinterface=3006-AGT-1#get_snapup_list", "--logfile=/var/qk/log/browse.log", "--ctlusessl=true"}},
      // With the account the plug-in holds: the connection options after the six, its secrets in
      // the flag file.
      {run_kind::H,
       {"--sysdir=/etc/qk", "--bindir=/opt/qk/bin", "--vardir=/var/qk", "--ctlcallport=40124",
        "--ctlinterface=3006-AGT-1#browse_qktar", "--logfile=/var/qk/log/browse.log", "--hfsaddr=backup.example",
        "--hfsport=2323", "--id=agent1", "--path=ACME/sql", "--encrypt=tls", "--encrypt-strength=256",
        "--flagfile=/var/qk/flags/qktar-b.flags"}},
      {run_kind::P1, plain({"--labelnum=41", "--quiet", "--showlog", "sqlmeta"})},
      {run_kind::P2, plain({"--format=xml", "--quiet", "--history", "--count=3", "--after=2026-12-07 12:00:00",
                            "--before=2026-12-14 12:00:00", "--case_sensitive=false", "SQLSIM&#x5c;INST1/sales"})},
      {run_kind::P2, plain({"--format=xml", "--quiet", "--history", "--before=NullValue", "--case_sensitive=false",
                            "SQLSIM/sales/f-0"})},
      {run_kind::P3, plain({"--format=xml", "--label=weekly", "--backups"})},
      {run_kind::P4, plain({"--format=xml", "--labelnum=41", "--list"})},
      {run_kind::P4, plain({"--format=xml", "--label=weekly", "--list"})},
  };
  return rows;
}

TEST(standin_engine_plain_args, golden_vectors_are_accepted_for_their_kind) {
  // One of each secret name, so that every kind checked with this list shows that it takes all
  // three from the flag file.
  const std::vector<parsed_arg> secrets = parse({"--ap=pw", "--sessionticket=@PHg+", "--worktickethash=ab12"});
  for (const golden& g : golden_vectors()) {
    SCOPED_TRACE(std::string(run_kind_name(g.kind)) + ": " + g.argv.back());
    // False just for a browse line that does not end in --flagfile. The third browse vector must
    // therefore keep that option last, or it would be checked without secrets and prove less.
    const bool with_file = g.argv.back().rfind("--flagfile=", 0) == 0 || g.kind != run_kind::H;
    args_verdict v = check_args(g.kind, parse(g.argv), with_file ? secrets : std::vector<parsed_arg>{}, true);
    EXPECT_TRUE(v.ok()) << v.message;
    // Notes record an accepted empty value, so a strict pass has to leave none.
    EXPECT_TRUE(v.notes.empty());
    // Relies on the enum's order, where the plain kinds start at P1. The kinds below it, H among
    // them, go through the family check, which sends a browse line on to the full check by the
    // suffix of its key.
    if (g.kind >= run_kind::P1) {
      EXPECT_EQ(plain_run_of(parse(g.argv)), g.kind);
    } else {
      args_verdict family = check_managed_family(parse(g.argv), {}, true);
      EXPECT_TRUE(family.ok()) << family.message;
    }
  }
}

TEST(standin_engine_plain_args, a_vector_of_one_kind_is_refused_for_another) {
  // The sub-work order fixes the kind; a command line built for another kind is drift.
  const auto& rows = golden_vectors();
  // The base arguments fit C as well; the refusal comes at --backup-type, which has no row for C.
  EXPECT_FALSE(check_args(run_kind::C, parse(rows[0].argv), {}, true).ok());  // backup line, cumulative begin
  // Nothing on the E line is foreign to A, so the walk passes and the refusal comes from the
  // search for required names: --backup-type is absent.
  EXPECT_FALSE(check_args(run_kind::A, parse(rows[5].argv), {}, true).ok());  // validation line, backup stream
  EXPECT_FALSE(check_args(run_kind::D, parse(rows[0].argv), {}, true).ok());  // level0_full suits D, cacheprefix not
  // Refused at the first argument, --case_sensitive, whose row does not name H.
  EXPECT_FALSE(check_args(run_kind::H, parse(rows[2].argv), {}, true).ok());  // browse takes no base arguments
  // The connection options and --format pass for P3; --quiet is the first argument it does not
  // take.
  EXPECT_FALSE(check_args(run_kind::P3, parse(rows[12].argv), {}, true).ok());
}

// One way for a line to go wrong, with what check_args must answer. argv and file are given as
// text and parsed in the loop, so a row can also hold forms that split_arg treats as bare words,
// such as "-q".
struct drift_row {
  const char* what;
  run_kind kind;
  std::vector<std::string> argv;
  std::vector<std::string> file;
  bool strict;
  int32_t status;
  const char* line;  // part of the error line
};

TEST(standin_engine_plain_args, drift_is_refused_with_its_status_and_line) {
  // The complete own options of P1 in their required order. Used alone they lack --hfsport, which
  // is the row for a missing required argument.
  const std::vector<std::string> p1_own = {"--labelnum=41", "--quiet", "--showlog", "sqlmeta"};
  // Puts the given arguments ahead of P1's own options, where connection options belong, so a row
  // fails for the argument itself and not for its place.
  auto p1_with = [&](std::vector<std::string> head) {
    head.insert(head.end(), p1_own.begin(), p1_own.end());
    return head;
  };
  // The check stops at the first failure, so each row must be correct up to the fault it is about.
  // In the row for own options out of order, --quiet takes position 1 and --format, at position 0,
  // is then refused. The row with both label options expects the "exactly one" line, which holds
  // because that test runs before the order is looked at. In the row with --id on both sides, the
  // copy in the flag file is the one reported, since argv is walked first.
  const std::vector<drift_row> rows = {
      {"unknown name", run_kind::P1, p1_with({"--hfsport=1", "--verbose"}), {}, true, EXIT_BAD_FLAGS,
       "unexpected argument '--verbose' for P1 run"},
      {"abbreviated name", run_kind::P1, {"--hfsport=1", "--labelnum=41", "--qui", "--showlog", "sqlmeta"}, {}, true,
       EXIT_BAD_FLAGS, "unexpected argument '--qui'"},
      {"repeated name", run_kind::P1, p1_with({"--hfsport=1", "--id=a", "--id=a"}), {}, true, EXIT_BAD_FLAGS,
       "repeated argument '--id=a'"},
      {"one-letter form", run_kind::P1, p1_with({"--hfsport=1", "-q"}), {}, true, EXIT_BAD_FLAGS,
       "unexpected argument '-q'"},
      {"tool selector", run_kind::P1, p1_with({"--hfsport=1", "--[qktar]id=a"}), {}, true, EXIT_BAD_FLAGS,
       "unexpected argument '--[qktar]id=a'"},
      {"bare empty value", run_kind::P1, p1_with({"--hfsport=1", "--encrypt"}), {}, true, EXIT_BAD_FLAGS,
       "empty-value form '--encrypt'"},
      {"empty value after '='", run_kind::P1, p1_with({"--hfsport=1", "--encrypt="}), {}, true, EXIT_BAD_FLAGS,
       "empty-value form '--encrypt='"},
      {"secret on argv", run_kind::P1, p1_with({"--hfsport=1", "--ap=s3cret"}), {}, true, EXIT_BAD_FLAGS,
       "secret on command line: --ap"},
      {"ticket on argv", run_kind::P2, {"--hfsport=1", "--sessionticket=@eA==", "--format=xml", "--quiet", "--history",
       "--case_sensitive=false", "S/d"}, {}, true, EXIT_BAD_FLAGS, "secret on command line: --sessionticket"},
      {"missing required", run_kind::P1, p1_own, {}, true, EXIT_BAD_FLAGS, "missing argument '--hfsport'"},
      {"missing bare word", run_kind::P1, {"--hfsport=1", "--labelnum=41", "--quiet", "--showlog"}, {}, true,
       EXIT_BAD_FLAGS, "missing argument 'sqlmeta'"},
      {"value on a switch", run_kind::P1, {"--hfsport=1", "--labelnum=41", "--quiet=true", "--showlog", "sqlmeta"}, {},
       true, EXIT_BAD_FLAGS, "bad value in '--quiet=true'"},
      {"label number 0", run_kind::P1, {"--hfsport=1", "--labelnum=0", "--quiet", "--showlog", "sqlmeta"}, {}, true,
       EXIT_BAD_FLAGS, "bad value in '--labelnum=0'"},
      {"time with a zone", run_kind::P2, {"--hfsport=1", "--format=xml", "--quiet", "--history",
       "--after=2026-12-07 12:00:00 UTC", "--case_sensitive=false", "S/d"}, {}, true, EXIT_BAD_FLAGS, "bad value"},
      {"case sensitive", run_kind::P2, {"--hfsport=1", "--format=xml", "--quiet", "--history", "--case_sensitive=true",
       "S/d"}, {}, true, EXIT_BAD_FLAGS, "bad value in '--case_sensitive=true'"},
      {"own options out of order", run_kind::P2, {"--hfsport=1", "--quiet", "--format=xml", "--history",
       "--case_sensitive=false", "S/d"}, {}, true, EXIT_BAD_FLAGS, "argument out of order '--format=xml'"},
      {"connection option last", run_kind::P3, {"--format=xml", "--label=w", "--backups", "--hfsport=1"}, {}, true,
       EXIT_BAD_FLAGS, "connection option after the run's own options"},
      {"listing by both", run_kind::P4, {"--hfsport=1", "--format=xml", "--labelnum=4", "--label=w", "--list"}, {},
       true, EXIT_BAD_FLAGS, "exactly one of --labelnum and --label"},
      {"unknown name in the flag file", run_kind::P1, p1_with({"--hfsport=1"}), {"--verbose=1"}, true, EXIT_BAD_FLAGS,
       "unexpected flag-file argument '--verbose=1'"},
      {"flag file names another", run_kind::P1, p1_with({"--hfsport=1"}), {"--flagfile=/x"}, true, EXIT_BAD_FLAGS,
       "unexpected flag-file argument '--flagfile=/x'"},
      {"argv and flag file both", run_kind::P1, p1_with({"--hfsport=1", "--id=a"}), {"--id=a"}, true, EXIT_BAD_FLAGS,
       "repeated argument '--id=a'"},
      {"backup type outside the table", run_kind::A, managed({"--backup-type=full", "--cacheprefix=qksql_t1"}), {}, true,
       EXIT_BAD_FLAGS, "bad value in '--backup-type=full'"},
      {"port out of range", run_kind::E, {"--case_sensitive=false", "--max-streams=1", "--ctlcallport=65536",
       "--ctlinterface=k", "--check-stdin-path=false", "--logfile=l"}, {}, true, EXIT_BAD_FLAGS, "bad value"},
      {"browse without its suffix", run_kind::H, {"--sysdir=s", "--bindir=b", "--vardir=v", "--ctlcallport=1",
       "--ctlinterface=3006-AGT-1", "--logfile=l"}, {}, true, EXIT_BAD_FLAGS, "bad value in '--ctlinterface"},
      {"browse loop's secret on argv", run_kind::H, {"--sysdir=s", "--bindir=b", "--vardir=v", "--ctlcallport=1",
       "--ctlinterface=k#browse_qktar", "--logfile=l", "--path=ACME/sql", "--ap=s3cret"}, {}, true, EXIT_BAD_FLAGS,
       "secret on command line: --ap"},
      {"browse loop with a managed run's account", run_kind::H, {"--sysdir=s", "--bindir=b", "--vardir=v",
       "--ctlcallport=1", "--ctlinterface=k#browse_qktar", "--logfile=l", "--acnt=ACME/sql"}, {}, true,
       EXIT_BAD_FLAGS, "unexpected argument '--acnt=ACME/sql' for H run"},
  };
  // The trace names the row, because all rows share the same expectations and a failure would not
  // tell which one it was.
  for (const drift_row& r : rows) {
    SCOPED_TRACE(r.what);
    args_verdict v = check_args(r.kind, parse(r.argv), parse(r.file), r.strict);
    EXPECT_EQ(v.run_status, r.status);
    // Looks for a part of the line, so a row can leave out the prefix and the run's name where
    // they do not matter.
    EXPECT_NE(v.message.find(r.line), std::string::npos) << v.message;
    // Applies to the rows that carry "--ap=s3cret": the refusal must give the option's name
    // without its value. For the other rows it holds trivially.
    EXPECT_EQ(v.message.find("s3cret"), std::string::npos) << "a secret is echoed";
  }
}

TEST(standin_engine_plain_args, the_empty_value_form_passes_only_outside_strict_mode_and_is_noted) {
  // --encrypt is a text option, so its bare form is the empty-value form. It is optional for P1
  // and stands before the own options, so the mode is all that decides the verdict.
  std::vector<std::string> argv = {"--hfsport=1", "--encrypt", "--labelnum=41", "--quiet", "--showlog", "sqlmeta"};
  EXPECT_EQ(check_args(run_kind::P1, parse(argv), {}, true).run_status, EXIT_BAD_FLAGS);
  args_verdict lax = check_args(run_kind::P1, parse(argv), {}, false);
  EXPECT_TRUE(lax.ok()) << lax.message;
  // Asserted, not just expected, because the next line reads the first note.
  ASSERT_EQ(lax.notes.size(), 1u);
  // The note keeps the argument as it was written; "--encrypt=" would be noted with its equals
  // sign.
  EXPECT_EQ(lax.notes[0], "empty-value form: --encrypt");
  // The managed family check follows the same rule.
  std::vector<std::string> m = managed({"--create"});
  // Turns one text option into its bare form in place, so the rest of the line stays acceptable.
  // Nothing happens if managed_engine no longer holds --server=, and the strict expectation below
  // would then fail.
  for (auto& a : m)
    if (a.rfind("--server=", 0) == 0) a = "--server";
  EXPECT_EQ(check_managed_family(parse(m), {}, true).run_status, EXIT_BAD_FLAGS);
  EXPECT_TRUE(check_managed_family(parse(m), {}, false).ok());
}

TEST(standin_engine_plain_args, the_managed_family_refuses_what_no_managed_kind_takes) {
  // Each extra fails for a reason of its own: --history and --labelnum have rows for plain runs
  // alone, "sqlmeta" is a bare word, --ap is a secret on argv, and --create=1 puts a value on a
  // switch. --max-streams=2 is also a repeat, but its value is judged first and the fixed rule
  // takes just 1.
  for (const char* extra : {"--history", "--labelnum=4", "sqlmeta", "--ap=x", "--max-streams=2", "--create=1"}) {
    SCOPED_TRACE(extra);
    // Built anew on each pass, so one extra argument cannot hide the effect of the next. Without
    // an extra this is the line accepted for kinds E and F.
    std::vector<std::string> m = managed({});
    m.push_back(extra);
    EXPECT_EQ(check_managed_family(parse(m), {}, true).run_status, EXIT_BAD_FLAGS);
  }
}

TEST(standin_engine_plain_args, the_plain_run_is_named_by_exactly_one_run_option) {
  // Two options that name different kinds leave the run undecided; the first one does not win.
  EXPECT_EQ(plain_run_of(parse({"--hfsport=1", "--history", "--list"})), std::nullopt);
  EXPECT_EQ(plain_run_of(parse({"--hfsport=1"})), std::nullopt);
  EXPECT_EQ(plain_run_of(parse({"--backups"})), run_kind::P3);
  // P1 is named by its bare word, while the other plain kinds are named by an option.
  EXPECT_EQ(plain_run_of(parse({"sqlmeta"})), run_kind::P1);
}

}  // namespace
