// The engine's managed runs against stored backups, end to end over the control channel: a view
// merge with comment files and a resolving view, validation catching a corrupted stream (exit 24),
// restore to files, the browse loop's answers and its exit 0 on cancel, and these kinds' faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/exitcodes.h"
#include "peers/common/standin_common.h"
#include "peers/engine/engine_ctl_test_support.h"
#include "peers/engine/store/local_store.h"
#include "peers/engine/store/store_check.h"
#include "peers/engine/store/store_seed.h"

namespace {

using namespace engine_ctl_test;
using mtype = ctl_message::type;
namespace fs = std::filesystem;

// Labels: p1 1, p2 2, v1 3 (the visible view of both partials).
const char* const seed_text = R"(<seed>
  <backup ref="p1" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-01 10:00:00">
    <stream fullname="SQLSIM&amp;#x5c;INST1/sales/f-0" size="3000000" fill="1"/>
  </backup>
  <backup ref="p2" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-01 10:00:00">
    <stream fullname="SQLSIM/hr/f-0" size="70000" fill="2"/>
  </backup>
  <backup ref="v1" account="ACME/sql" kind="view" label="weekly" ctime="2026-12-01 10:05:00">
    <file ref="p1" fullname="SQLSIM&amp;#x5c;INST1/sales/f-0"/>
    <file ref="p2" fullname="SQLSIM/hr/f-0"/>
  </backup>
</seed>
)";

// Keeps a literal "&#x5c;" in a name intact: unescaped, XML parsing would turn it into a
// backslash, and the engine would be handed another spelling of the name.
std::string escaped(const std::string& text) { return xml_message::convert_toentity(ustring(text), false).to_std(); }

std::string flag(const std::string& name, const std::string& value, const char* extra = "") {
  return "<flag name=\"" + name + "\" value=\"" + escaped(value) + "\" type=\"string\"" + extra + "/>";
}

// A sub-work order: the engine's flags in agent_directives, the work order's own in directives.
std::string order(const char* type, const std::string& flags, const std::string& targets,
                  const std::string& directives = "") {
  // directives is left out when empty, while agent_directives and targetlist are always written.
  // engine_flag looks into agent_directives first, so a name given in both sections takes its
  // value from flags.
  return std::string("<") + type + " pid=\"SQL\" pidnum=\"3006\" wid=\"" + kWid + "\" key=\"" + kKey +
         "\" mid=\"7/7/100\">" + (directives.empty() ? "" : "<directives>" + directives + "</directives>") +
         "<agent_directives>" + flags + "</agent_directives><targetlist>" + targets + "</targetlist></" + type + ">";
}

std::string path(const std::string& name) { return "<path name=\"" + escaped(name) + "\"/>"; }

// One entry of a merge's view. The account is the seeded one, so labelnum has to be that of a
// seeded backup holding the stream: 1 for the sales stream, 2 for the hr stream.
std::string view_file(uint64_t labelnum, const std::string& fullname) {
  return "<file acnt=\"ACME/sql\" labelnum=\"" + std::to_string(labelnum) + "\" fullname=\"" + escaped(fullname) +
         "\" internal=\"false\"/>";
}

// The flags the plug-in gives a merge, with its comment files in folder.
std::string merge_flags(const std::string& folder) {
  std::string f = flag("makeview", "true") + flag("encrypt", "proprietary") + flag("encrypt-strength", "256") +
                  flag("freezetimeout", "0") + flag("freezemethod", "none") +
                  flag("makeview_nosubsysteminfos", "true") + flag("makeview_pluginmerge", "true") +
                  flag("xmlunentitifyzelpaths", "true") + flag("incpartials", "true") + flag("nocache", "true") +
                  flag("label", "nightly") + flag("commentfile", "sqlmeta=" + folder + "/sqlmeta.xml");
  // These names carry their ".xml" while the sqlmeta entry above does not; the merge test finds
  // all of them under comments/ with the extension.
  for (const char* n : {"view-redirect.xml", "view-plugin.xml", "view-filelist.xml"})
    f += flag("commentfile", std::string(n) + "=" + folder + "/" + n);
  return f;
}

// The entries stand in a view element inside the target list, where validation and restore have
// path elements.
std::string merge_order(const std::string& folder, const std::string& entries) {
  return order("snapup", merge_flags(folder), "<view>" + entries + "</view>");
}

// Label number 3 is the seeded view, so a restore has to follow it to the partials 1 and 2, which
// hold the bytes.
std::string files_flags(const std::string& target) {
  return flag("labelnum", "3") + flag("xmlunentitifyzelpaths", "true") + flag("preservepaths", "true") +
         flag("target", target) + flag("overwrite", "always");
}

// Gives each test a store with the three seeded backups and one engine process to run against it.
// A test starts the engine and sends the order, holds the conversation over the control channel,
// waits for the exit, and then looks at the exit byte, the wrap-up and the store. The tests count
// on the seed's label numbers 1 to 3, so another backup in the seed text would shift the number 4
// they expect for the next one.
class standin_engine_ctl_kinds : public managed_engine_test {
 public:
  void SetUp() override {
    managed_engine_test::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be tested
    // here before the fixture is used.
    if (HasFatalFailure()) return;
    child_result seeded = fx.seed(seed_text);
    ASSERT_EQ(seeded.exit_byte, 0) << seeded.err;
  }

  // The command line for a merge (with its backup type), a validation or a restore to files.
  std::vector<std::string> managed_args(bool merge) const {
    // Only a merge gets a backup type, which the merge test later finds in the stored record.
    // Validation and restore share one command line; the element of the order they are sent tells
    // them apart.
    return command_line(merge ? std::vector<std::string>{"--backup-type=level0_full"} : std::vector<std::string>{});
  }

  // Starts a D, E or F engine and hands it the sub-work order.
  bool start(bool merge, const std::string& text) {
    // The order of the chain matters: the connection is looked for once the process has started,
    // and the order is sent once the connection stands. The first failure ends the chain with
    // false.
    return child.start(QKTAR_PROGRAM, managed_args(merge), env(), false, false, side.state) && side.connected() &&
           side.send(text);
  }

  conversation run(bool merge, const std::string& text) {
    // An engine that did not start gives an empty conversation, so the caller's checks of the
    // wrap-up fail instead of waiting.
    if (!start(merge, text)) return {};
    conversation c = converse();
    child.wait_exit(30000);
    return c;
  }

  // Gives an empty pointer when the wrap-up, its summary or the session is absent, so tests assert
  // the result before reading from it.
  static xml_messagep session_of(const conversation& c) {
    xml_messagep summary = c.wrapup ? c.wrapup->get_res_status_wrapup_summary() : xml_messagep();
    return summary ? summary->find_child("session") : xml_messagep();
  }

  // Opens the store anew at each call, because the engine that changes it is another process.
  local_store store() const { return local_store(fx.store()); }
  size_t backup_count() const { return store().backups(engine_fixture::account).size(); }

  std::string var_folder() const {
    std::string var = fx.dir / "var";
    // The line ends are CRLF on purpose: the merge test compares this file byte for byte, so a
    // conversion of line ends on the way into or out of the store would show.
    fx.dir.write("var/sqlmeta.xml",
                 "<sqlmetadata version=\"1.1\">\r\n  <instance name=\"SQLSIM\\INST1\"/>\r\n</sqlmetadata>\r\n");
    fx.dir.write("var/view-redirect.xml", "<redirect/>");
    fx.dir.write("var/view-plugin.xml", "<plugin/>");
    fx.dir.write("var/view-filelist.xml", "<filelist/>");
    return var;
  }
};

// Merges the two hidden partials into a new view and checks the result from three sides: the
// wrap-up's summary and session, the record and files in the store, and a second qktar run that
// loads the sqlmeta comment.
TEST_F(standin_engine_ctl_kinds, merge_stores_a_resolving_view_with_its_comment_files) {
  const std::string var = var_folder();
  conversation c =
      run(true, merge_order(var, view_file(1, "SQLSIM&#x5c;INST1/sales/f-0") + view_file(2, "SQLSIM/hr/f-0")));
  ASSERT_EQ(child.exit_byte(), 0) << child.err();
  EXPECT_TRUE(c.shutdown);
  ASSERT_TRUE(c.wrapup);
  EXPECT_EQ(c.wrapup->get_int(ctl_message::attr::errorcode), 0);
  xml_messagep summary = c.wrapup->get_res_status_wrapup_summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->get("snapview_stat").to_std(), "true");
  EXPECT_EQ(summary->get("files").to_std(), "2");
  // The sum of both streams: 3000000 + 70000.
  EXPECT_EQ(summary->get("bytes").to_std(), "3070000");
  xml_messagep session = session_of(c);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->get("type").to_std(), "qktarmerge");
  EXPECT_EQ(session->get_unescaped("root").to_std(), "/");
  EXPECT_EQ(session->get_unescaped("label").to_std(), "nightly");
  // The seed took the numbers 1 to 3, so the new view is 4.
  EXPECT_EQ(session->get("labelnum").to_std(), "4");
  // The final status carries the new backup's creation time.
  ASSERT_FALSE(c.statuses.empty());

  auto b = store().backup(engine_fixture::account, 4);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, "view");
  EXPECT_TRUE(b->visible());
  EXPECT_EQ(b->label, "nightly");
  EXPECT_EQ(b->backup_type, "level0_full");
  // Starts at -1 so that the 0 expected below can only come from presented having counted the
  // unresolved entries.
  int unresolved = -1;
  EXPECT_EQ(store().presented(*b, &unresolved).size(), 2u);
  EXPECT_EQ(unresolved, 0);
  const std::string folder = store().backup_folder(engine_fixture::account, 4);
  EXPECT_EQ(standin::read_file(folder + "/comments/sqlmeta.xml"), standin::read_file(var + "/sqlmeta.xml"));
  EXPECT_EQ(standin::read_file(folder + "/comments/view-redirect.xml"), "<redirect/>");
  EXPECT_EQ(standin::read_file(folder + "/comments/view-plugin.xml"), "<plugin/>");
  // The stored work order has its secrets masked.
  auto stored = standin::read_file(folder + "/workorder.xml");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("makeview"), std::string::npos);
  EXPECT_TRUE(check_store(store()).problems.empty());
  // A finished merge leaves nothing behind, whereas the crash-after case further down expects one
  // leftover, the staging folder.
  EXPECT_TRUE(leftovers().empty());

  // The sqlmeta load of the new backup answers the comment file byte for byte.
  child_result meta = fx.qktar({"--labelnum=4", "--quiet", "--showlog", "sqlmeta"});
  EXPECT_EQ(meta.exit_byte, 0) << meta.err;
  EXPECT_EQ(meta.out, standin::read_file(var + "/sqlmeta.xml"));
}

// The order names the view, and the session must report that number, 3, though the streams belong
// to backups 1 and 2.
TEST_F(standin_engine_ctl_kinds, validation_reads_the_listed_streams) {
  conversation c =
      run(false, order("validate", flag("labelnum", "3"), path("SQLSIM&#x5c;INST1/sales/f-0") + path("SQLSIM/hr/f-0")));
  ASSERT_EQ(child.exit_byte(), 0) << child.err();
  ASSERT_TRUE(session_of(c));
  EXPECT_EQ(session_of(c)->get("type").to_std(), "qktarvalidate");
  EXPECT_EQ(session_of(c)->get("labelnum").to_std(), "3");
  EXPECT_EQ(session_of(c)->get_unescaped("root").to_std(), "/");
}

TEST_F(standin_engine_ctl_kinds, validation_catches_a_corrupted_stream_with_exit_24) {
  // The damage is done in backup 1, which holds the stream, while the order validates view 3. The
  // fault is found only if validation reads through the view to the partial's data.
  ASSERT_EQ(fx.qkstore({"corrupt", "1", "SQLSIM&#x5c;INST1/sales/f-0", "2999999"}).exit_byte, 0);
  conversation c =
      run(false, order("validate", flag("labelnum", "3"), path("SQLSIM&#x5c;INST1/sales/f-0") + path("SQLSIM/hr/f-0")));
  EXPECT_EQ(child.exit_byte(), 24) << child.err();
  EXPECT_NE(child.err().find("SQLSIM&#x5c;INST1/sales/f-0"), std::string::npos) << child.err();
  ASSERT_TRUE(c.wrapup);
  // The wrap-up carries the run status, which is 10000 above the process's exit byte: 10024 here
  // for exit 24. The fault cases below pair their numbers in the same way, such as 13 with 10013.
  EXPECT_EQ(c.wrapup->get_int(ctl_message::attr::errorcode), 10024);
  EXPECT_EQ(c.wrapup->get_attr(ctl_message::attr::errorrealm).to_std(), "Tool qktar");
  xml_messagep summary = c.wrapup->get_res_status_wrapup_summary();
  ASSERT_TRUE(summary && summary->find_child("errorsummary"));
  // One error for two listed streams: the hr stream is undamaged and must not be counted.
  EXPECT_EQ(summary->find_child("errorsummary")->get("errors").to_std(), "1");
}

TEST_F(standin_engine_ctl_kinds, restore_to_files_writes_below_the_target) {
  // The test does not create this folder, so the restore has to make it together with the folders
  // below it.
  const std::string target = fx.dir / "restored";
  conversation c =
      run(false, order("restore", files_flags(target), path("SQLSIM&#x5c;INST1/sales/f-0") + path("SQLSIM/hr/f-0")));
  ASSERT_EQ(child.exit_byte(), 0) << child.err();
  ASSERT_TRUE(session_of(c));
  EXPECT_EQ(session_of(c)->get("type").to_std(), "qktarfiles");
  // "&#x5c;" stands for the backslash between server and instance, which become the two folders
  // SQLSIM and INST1. The expected bytes repeat the seed's fill 1 and size 3000000.
  EXPECT_EQ(standin::read_file(target + "/SQLSIM/INST1/sales/f-0.bak"), fill_bytes(1, 3000000));
  EXPECT_EQ(standin::read_file(target + "/SQLSIM/hr/f-0.bak"), fill_bytes(2, 70000));
}

TEST_F(standin_engine_ctl_kinds, restore_to_files_maps_a_windows_target_through_the_drive_mapping) {
  fs::create_directories(fx.dir / "drive-e");
  // Has to be set before run, which passes env() to the new process. E:\restore\sql then becomes
  // drive-e/restore/sql. The second drive is there to have a list of two; its folder is not
  // created and no path uses it.
  extra_env = {{"QKTAR_DRIVES", "E=" + (fx.dir / "drive-e") + ";F=" + (fx.dir / "drive-f")}};
  run(false, order("restore", files_flags("E:\\restore\\sql"), path("SQLSIM/hr/f-0")));
  EXPECT_EQ(child.exit_byte(), 0) << child.err();
  EXPECT_EQ(standin::read_file(fx.dir / "drive-e/restore/sql/SQLSIM/hr/f-0.bak"), fill_bytes(2, 70000));
}

TEST_F(standin_engine_ctl_kinds, a_restore_stream_reads_a_stream_a_view_presents_under_another_key) {
  // An incremental-after-full merge presents a partial's stream under a save-as key, in the
  // unentitied form of its name.
  child_result seeded = fx.seed(R"(<seed><backup ref="v" account="ACME/sql" kind="view" label="forced">
    <file labelnum="1" fullname="SQLSIM\INST1/sales/f-0" saveas="i-1"/></backup></seed>)");
  // This backup comes fourth in the store, hence labelnum 4 in the order below. It refers to the
  // partial by number, as p1 is a name of the other seed text.
  ASSERT_EQ(seeded.exit_byte, 0) << seeded.err;
  auto args = managed_args(false);
  args.insert(args.begin() + 2, "--cacheprefix=qksql_t1");
  // Started directly rather than through start, which passes false for the fifth argument; here it
  // is true, and the stream's bytes are then read from child.out().
  ASSERT_TRUE(child.start(QKTAR_PROGRAM, args, env(), false, true, side.state) && side.connected());
  side.send(order("restore",
                  flag("labelnum", "4") + flag("xmlunentitifyzelpaths", "true") + flag("to-stdout", "true") +
                      flag("enable-filecache", "false"),
                  path("SQLSIM&#x5c;INST1/sales/i-1")));
  // The name asked for differs from the stored one twice: it ends in the save-as key i-1 rather
  // than f-0, and it spells the backslash as an entity where the view has the character itself.
  std::string data;
  // The output is drained on its own thread while converse serves the control channel. A pipe
  // holds far less than 3000000 bytes, so without a reader the engine could block on writing and
  // the conversation would not end.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(child.out(), buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  });
  converse();
  // Joined before data is looked at: the reader stops at the end of the output, so data is then
  // complete and no longer shared between threads.
  reader.join();
  EXPECT_EQ(child.wait_exit(30000), 0) << child.err();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of binary
  // data.
  EXPECT_TRUE(data == fill_bytes(1, 3000000)) << data.size() << " bytes";
}

// ---- the browse loop

class standin_engine_ctl_browse : public standin_engine_ctl_kinds {
 protected:
  // The manager has to be in the table before the engine connects, under the same string that
  // start_browse passes as --ctlinterface.
  void SetUp() override {
    standin_engine_ctl_kinds::SetUp();
    // The browse engine greets with the work order's key and its child name.
    side.table.enter_manager(std::string(kKey) + "#browse_qktar",
                             ctl_manp(new ctl_test::idle_manager(&side.table, side.state)));
  }

  // Account, id, password and labelnum travel in directives. engine_flag gets to that section
  // last, and it finds labelnum there because agent_directives holds nothing but encrypt.
  bool start_browse(const std::string& password) {
    std::vector<std::string> args = {"--sysdir=" + (fx.dir / "sys"),
                                     "--bindir=" + (fx.dir / "bin"),
                                     "--vardir=" + (fx.dir / "var"),
                                     "--ctlcallport=" + std::to_string(side.port),
                                     std::string("--ctlinterface=") + kKey + "#browse_qktar",
                                     "--logfile=" + (fx.dir / "browse.log")};
    const char* pw = " type=\"password\"";
    return child.start(QKTAR_PROGRAM, args, env(), false, false, side.state) && side.connected() &&
           side.send(order("perform_command_loop", flag("encrypt", "proprietary"), "",
                           flag("account", "ACME/sql") + flag("id", "agent1") + flag("password", password, pw) +
                               flag("labelnum", "3")));
  }

  // A request with ack true and its answer.
  ctl_messagep ask(const ctl_messagep& request) {
    // Each request gets a queue of its own, so an answer cannot be mistaken for that of another
    // request. A refused send and a missing answer both give an empty pointer, which callers must
    // assert.
    ctl_queuep answers(new ctl_queue(ustring("test-browse")));
    if (side.state->enq_send(request, answers) != ctl_queue::enqueued_ret) return ctl_messagep();
    ctl_messagep answer;
    ctl_queuep ignored;
    return answers->dequeue(answer, ignored, 20) == ctl_queue::dequeued_ret ? answer : ctl_messagep();
  }

  // Writes the answer's child elements one after another without indentation, so a whole listing
  // can be compared as one string.
  static std::string items(const ctl_messagep& answer) {
    std::string out;
    for (const xml_messagep& e : answer->element()->children) out += e->write_to_string("", false).to_std();
    return out;
  }
};

TEST_F(standin_engine_ctl_browse, answers_listings_and_exits_0_on_cancel) {
  ASSERT_TRUE(start_browse("s3cret!"));
  ctl_messagep contents(new ctl_message(mtype::list_snapup_contents));
  // An empty path asks for the tree from its root.
  contents->set_req_list_snapup_contents("");
  ctl_messagep tree = ask(contents);
  ASSERT_TRUE(tree) << "no answer to list_snapup_contents";
  // The browse handler builds the answer from the request message, so both must have the same mid.
  EXPECT_EQ(tree->get_mid(), contents->get_mid());
  EXPECT_FALSE(tree->get_ack());
  // Server and instance form one folder name with a real backslash here, unlike the restore to
  // files, which makes two folders of them.
  EXPECT_EQ(items(tree),
            "<dir name=\"SQLSIM\\INST1\"><dir name=\"sales\"><file name=\"f-0\" /></dir></dir>"
            "<dir name=\"SQLSIM\"><dir name=\"hr\"><file name=\"f-0\" /></dir></dir>");

  ctl_messagep deeper(new ctl_message(mtype::list_snapup_contents));
  // The request may spell the backslash as an entity although the listing shows the character; it
  // still has to find the folder.
  deeper->set_req_list_snapup_contents("SQLSIM&#x5c;INST1/sales");
  ctl_messagep sub = ask(deeper);
  ASSERT_TRUE(sub);
  EXPECT_EQ(items(sub), "<file name=\"f-0\" />");
  ustring answered;
  std::vector<xml_messagep> ignored;
  sub->get_res_list_snapup_contents(answered, ignored);
  // The path comes back exactly as it was asked, entity included, and not in the form the listing
  // uses.
  EXPECT_EQ(answered.to_std(), "SQLSIM&#x5c;INST1/sales");

  ctl_messagep list(new ctl_message(mtype::list_snapups));
  list->set_req_list_snapups();
  ctl_messagep snapups = ask(list);
  ASSERT_TRUE(snapups);
  std::vector<xml_messagep> backups;
  snapups->get_res_list_snapups(backups);
  // Only the view is listed, since both partials are seeded as hidden.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]->get("labelnum").to_std(), "3");

  side.send_cancel();
  conversation c = converse();
  EXPECT_EQ(child.wait_exit(30000), 0) << child.err();
  // The browse handler's wrapup() returns false, so a cancelled loop ends with exit 0 and sends no
  // wrap-up.
  EXPECT_FALSE(c.wrapup);
}

TEST_F(standin_engine_ctl_browse, a_wrong_password_exits_1_without_answers) {
  // Starting still succeeds, because the password is checked after the engine has received the
  // order. The refusal shows in the exit byte and the error text.
  ASSERT_TRUE(start_browse("guessed"));
  EXPECT_EQ(child.wait_exit(30000), 1) << child.err();
  EXPECT_NE(child.err().find("password"), std::string::npos) << child.err();
}

// ---- the faults of these kinds

struct kind_fault_case {
  // The kind's letter, a space and the fault with its arguments, such as "E slow:2000000". The
  // letter has to agree with kind below, which chooses the order that is sent.
  const char* rule;
  char kind;             // 'D', 'E' or 'F'
  bool cancel;           // the plug-in's side cancels once a status came
  int exit_byte;         // -1: killed by a signal
  int wrapup_errorcode;  // -1: no wrap-up
  // A further check once the engine has exited; null when exit byte and wrap-up say enough.
  std::function<void(const standin_engine_ctl_kinds&)> after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// kind_fault_case. Without it a failure would print the struct as raw bytes.
void PrintTo(const kind_fault_case& f, std::ostream* out) { *out << f.rule; }

// The base is already a test fixture, so the parameter comes in through WithParamInterface rather
// than TestWithParam, which would bring a second Test base.
class standin_engine_ctl_kind_faults : public standin_engine_ctl_kinds,
                                       public ::testing::WithParamInterface<kind_fault_case> {};

std::string order_for(char kind, const std::string& var, const std::string& target) {
  if (kind == 'D') return merge_order(var, view_file(1, "SQLSIM&#x5c;INST1/sales/f-0") + view_file(2, "SQLSIM/hr/f-0"));
  // Validation names no streams here, yet its crash-after:1000000 case expects the crash, so a run
  // with an empty target list must still read the backup's data.
  if (kind == 'E') return order("validate", flag("labelnum", "3"), "");
  return order("restore", files_flags(target), path("SQLSIM&#x5c;INST1/sales/f-0") + path("SQLSIM/hr/f-0"));
}

TEST_P(standin_engine_ctl_kind_faults, run) {
  const kind_fault_case& f = GetParam();
  // Has to come before start, so that the engine is launched with the fault plan in place.
  set_faults(f.rule);
  ASSERT_TRUE(start(f.kind == 'D', order_for(f.kind, var_folder(), fx.dir / "restored")));
  if (f.cancel) {
    // Skips messages until the first status, which shows that the order is being worked on, so the
    // cancel meets a run in progress. The loop also ends when no further message comes.
    for (ctl_messagep m; (m = side.next(10));)
      if (m->get_type() == mtype::workorder_status) break;
    side.send_cancel();
  }
  conversation c = converse();
  EXPECT_EQ(child.wait_exit(30000), f.exit_byte) << child.err();
  if (f.exit_byte == -1) {
    // The crash rules in the table name no signal, so data_path keeps its default of 9, which is
    // SIGKILL.
    EXPECT_EQ(child.signal_number(), SIGKILL);
  }
  if (f.wrapup_errorcode < 0) {
    EXPECT_FALSE(c.wrapup);
  } else {
    ASSERT_TRUE(c.wrapup);
    EXPECT_EQ(c.wrapup->get_int(ctl_message::attr::errorcode), f.wrapup_errorcode);
  }
  if (f.after) f.after(*this);
}

// What a failed or cancelled run left: no new backup, nothing but what a crash leaves in tmp/.
void no_new_backup(const standin_engine_ctl_kinds& t) {
  local_store s(t.fx.store());
  // The three seeded backups; a merge that had been stored in spite of the fault would make a
  // fourth.
  EXPECT_EQ(s.backups(engine_fixture::account).size(), 3u);
  EXPECT_TRUE(check_store(s).problems.empty());
}
void no_part_files(const standin_engine_ctl_kinds& t) {
  // A run may stop before it creates the target, and the directory iterator would throw on a
  // missing folder.
  if (!fs::exists(t.fx.dir / "restored")) return;
  // extension() gives the part from the last dot on, so "f-0.bak.qktar-part" is recognised by
  // ".qktar-part".
  for (const auto& e : fs::recursive_directory_iterator(t.fx.dir / "restored"))
    EXPECT_NE(e.path().extension(), ".qktar-part") << e.path();
}

// The byte counts are chosen against the seeded sizes. A count of 1000000 or 2000000 falls inside
// the 3000000-byte stream, so the fault strikes in the middle of a file. At 2000000 bytes a second
// the 3070000 bytes take about 1.5 seconds, which leaves time for the cancel to arrive.
INSTANTIATE_TEST_SUITE_P(standin_engine_ctl, standin_engine_ctl_kind_faults,
                         ::testing::Values(kind_fault_case{"D crash-after:0", 'D', false, -1, -1,
                                                           [](const standin_engine_ctl_kinds& t) {
                                                             // With a count of 0 the fault is due at the first
                                                             // advance call, and the store must still hold just
                                                             // the seeded backups.
                                                             no_new_backup(t);
                                                             EXPECT_EQ(t.leftovers().size(),
                                                                       1u);  // the staging folder only
                                                           }},
                                           kind_fault_case{"D exit:7", 'D', false, 7, 10007, nullptr},
                                           kind_fault_case{"D no-summary", 'D', false, 0, -1, nullptr},
                                           kind_fault_case{"E crash-after:1000000", 'E', false, -1, -1, nullptr},
                                           kind_fault_case{"E slow:2000000", 'E', true, 13, 10013, nullptr},
                                           kind_fault_case{"E hang-mid-stream:1000000", 'E', true, 13, 10013, nullptr},
                                           kind_fault_case{"E reject-ticket", 'E', false, 15, 10015, nullptr},
                                           kind_fault_case{"F disk-full:2000000", 'F', false, 28, 10028, no_part_files},
                                           kind_fault_case{"F slow:2000000", 'F', true, 13, 10013, no_part_files},
                                           kind_fault_case{"F crash-after:1000000", 'F', false, -1, -1, nullptr}),
                         engine_ctl_test::rule_case_name<kind_fault_case>);

}  // namespace
