// The engine's managed runs against the plug-in's side of the control channel: the golden wrap-up
// document, a 100 MiB backup stream and its restore with equal SHA-256, cancel and connection loss
// (exit 13, nothing committed), a crash (only staging left), and the faults of the stream kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/exitcodes.h"
#include "ctl/qktarpipe.h"
#include "options/dbplugin_flags.h"
#include "peers/common/standin_common.h"
#include "peers/engine/engine_ctl_test_support.h"
#include "peers/engine/qktar_summary.h"
#include "peers/engine/store/local_store.h"

namespace {

using namespace engine_ctl_test;
using mtype = ctl_message::type;
namespace fs = std::filesystem;

constexpr const char* kStream = "SQLSIM&#x5c;INST1/sales/f-0";
constexpr uint64_t MiB = 1 << 20;

// The name of a target as the work order carries it on the wire.
std::string wire(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

std::string flag(const std::string& name, const std::string& value) {
  return "<flag name=\"" + name + "\" value=\"" + value + "\"/>";
}

std::string header(const char* type) {
  return std::string("<") + type + " pid=\"SQL\" pidnum=\"3006\" wid=\"" + kWid + "\" key=\"" + kKey +
         "\" mid=\"7/7/100\">";
}

std::string snapup_order(const std::string& name = kStream, const std::string& extra_flags = "") {
  return header("snapup") + "<agent_directives>" + flag("xmlunentitifyzelpaths", "true") + flag("from-stdin", "true") +
         flag("freezetimeout", "0") + flag("freezemethod", "none") + flag("hiddensnapup", "true") +
         flag("enable-filecache", "false") + extra_flags + "</agent_directives><targetlist><path name=\"" + wire(name) +
         "\"/></targetlist></snapup>";
}

std::string restore_order(uint64_t labelnum, const std::string& name = kStream) {
  return header("restore") + "<agent_directives>" + flag("labelnum", std::to_string(labelnum)) +
         flag("xmlunentitifyzelpaths", "true") + flag("to-stdout", "true") + flag("enable-filecache", "false") +
         "</agent_directives><targetlist><path name=\"" + wire(name) + "\"/></targetlist></restore>";
}

// Deterministic data: chunk i of a stream.
void fill(std::vector<char>& buf, uint64_t chunk) {
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (chunk + 1) * 0xBF58476D1CE4E5B9ull;
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    memcpy(buf.data() + i, &x, 8);
  }
}

// Writes size bytes into fd (then closes it); answers the SHA-256 of what it wrote.
std::string feed(int fd, uint64_t size) {
  standin::sha256 hash;
  std::vector<char> buf(MiB);
  for (uint64_t done = 0, chunk = 0; done < size; ++chunk) {
    fill(buf, chunk);
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    hash.update(buf.data(), n);
    for (size_t at = 0; at < n;) {
      ssize_t w = write(fd, buf.data() + at, n - at);
      if (w <= 0) {
        close(fd);
        return "write failed after " + std::to_string(done + at);
      }
      at += static_cast<size_t>(w);
    }
    done += n;
  }
  close(fd);
  return hash.hex_digest();
}

// Writes until told to stop or until the reader has gone, then closes fd: the stream stays open
// for as long as the test needs the engine to be mid-stream.
void feed_until(int fd, const std::atomic<bool>& stop) {
  std::vector<char> buf(MiB);
  for (uint64_t chunk = 0; !stop.load(); ++chunk) {
    fill(buf, chunk);
    bool gone = false;
    for (size_t at = 0; at < buf.size() && !gone;) {
      ssize_t w = write(fd, buf.data() + at, buf.size() - at);
      gone = w <= 0;
      if (!gone) at += static_cast<size_t>(w);
    }
    if (gone) break;
  }
  close(fd);
}

struct drained {
  uint64_t bytes = 0;
  std::string sha256;
};
drained drain(int fd) {
  drained d;
  standin::sha256 hash;
  std::vector<char> buf(MiB);
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
    hash.update(buf.data(), static_cast<size_t>(n));
    d.bytes += static_cast<uint64_t>(n);
  }
  d.sha256 = hash.hex_digest();
  return d;
}

class standin_engine_ctl : public managed_engine_test {
 protected:
  // The command line of a stream (backup or restore), or of a cumulative begin.
  std::vector<std::string> managed_args(bool backup, bool cumulative = false, int port = 0) const {
    std::vector<std::string> kind;
    if (cumulative) kind.push_back("--create");
    if (backup && !cumulative) kind.push_back("--backup-type=level0_full");
    if (!cumulative) kind.push_back("--cacheprefix=qksql_t1");
    return command_line(kind, port);
  }

  bool start(bool backup) {
    return child.start(QKTAR_PROGRAM, managed_args(backup), env(), backup, !backup, side.state) && side.connected();
  }

  std::vector<backup_record> backups() const { return local_store(fx.store()).backups(engine_fixture::account); }

  // A backup of size bytes through a whole run; answers the data's SHA-256.
  std::string backup_run(uint64_t size, conversation& c, const std::string& order = snapup_order()) {
    if (!start(true)) return "not started";
    side.send(order);
    std::string sha;
    std::thread writer([&] { sha = feed(child.in(), size); });
    c = converse();
    writer.join();
    child.wait_exit(30000);
    return sha;
  }

  // What a restore stream of a backup through a second engine came to: its exit byte, what it
  // sent and its standard error.
  struct restored {
    int exit_byte = -3;
    drained got;
    std::string err;
    std::string error;  // the error message of its final status
  };
  restored restore_run(uint64_t label) {
    restored r;
    engine_child restorer;
    plugin_side side2;
    if (!restorer.start(QKTAR_PROGRAM, managed_args(false, false, side2.port), env(), false, true, side2.state) ||
        !side2.connected()) {
      r.err = "the restore's engine did not start or connect: " + restorer.err();
      return r;
    }
    side2.send(restore_order(label));
    std::thread reader([&] { r.got = drain(restorer.out()); });
    while (ctl_messagep m = side2.next(30)) {
      if (m->get_type() == mtype::workorder_status) r.error = m->get_attr(ctl_message::attr::errormessage).to_std();
      if (m->get_type() == mtype::shutdown_connection) break;
    }
    reader.join();
    r.exit_byte = restorer.wait_exit(30000);
    r.err = restorer.err();
    return r;
  }
};

// The journal documents of the store's runs, by name.
std::vector<std::pair<std::string, std::string>> journals(const std::string& store) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(store + "/journal"))
    out.emplace_back(e.path().filename(), standin::read_file(e.path()).value_or(""));
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the wrap-up document ----

TEST_F(standin_engine_ctl, summary_document_is_the_golden_form) {
  summary_info info;
  info.files = 1;
  info.bytes = info.newbytes = 104857600;
  info.elapsed = 3;
  info.type = "qktarbackup";
  info.path = "ACME/sql";
  info.labelnum = 41;
  info.root = kStream;
  info.workorderid = kWid;
  info.backuptime = 1734170000;
  // The writer keeps the element's attribute table order; readers go by name.
  const char* golden = R"(<SUMMARY newbytes="104857600" files="1" snapview_stat="false" bytes="104857600" elapsed="3">
  <session type="qktarbackup" workorderid="AGT-1734170000123-9f3a#3" backuptime="1734170000" label="" path="ACME/sql" labelnum="41" root="SQLSIM&amp;#x5c;INST1/sales/f-0" plugin="3006">
    <host os="Linux" name="localhost" />
    <build program="qktar" version="standin-1" />
    <dirstats dirs="0" files="1" bytes="104857600" />
  </session>
  <errorsummary errors="0" warnings="0" fatals="0" />
</SUMMARY>
)";
  EXPECT_EQ(summary_document(info, 0)->write_to_string().to_std(), golden);
  // A failed run counts one error; the document is otherwise the same.
  EXPECT_EQ(summary_document(info, EXIT_CANCELED)->find_child("errorsummary")->get("errors").to_std(), "1");
}

// ---- backup and restore ----

TEST_F(standin_engine_ctl, backup_and_restore_of_100_MiB_keep_the_sha256) {
  conversation c;
  const uint64_t size = 100 * MiB;
  std::string sha = backup_run(size, c);
  ASSERT_EQ(child.exit_byte(), 0) << child.err();
  ASSERT_TRUE(c.wrapup);
  EXPECT_TRUE(c.shutdown);
  EXPECT_EQ(c.wrapups, 1);
  ASSERT_FALSE(c.statuses.empty());

  // The final status: finished, exit code 0, its progress child with the three parts and snapctime.
  ctl_messagep last = c.statuses.back();
  xml_messagep progress;
  bool finished = false;
  ASSERT_TRUE(last->get_res_workorder_status(progress, finished));
  EXPECT_TRUE(finished);
  EXPECT_EQ(last->get_int(ctl_message::attr::exitcode), 0);
  EXPECT_EQ(last->getkey(), ustring(kKey));
  EXPECT_EQ(progress->tag, ustring("sessionprogress"));
  EXPECT_TRUE(progress->find_child("dataprocessed") && progress->find_child("datasent"));
  EXPECT_EQ(progress->get("bytes").to_std(), std::to_string(size));

  // The wrap-up: success, the session names the stream as received and the new hidden partial.
  datetime start, finish;
  ustring realm;
  int32_t exitcode = 0, errorcode = -1, newbytes = -1, numbytes = -1;
  xml_messagep summary =
      c.wrapup->get_res_status_wrapup_summary(start, finish, realm, exitcode, errorcode, newbytes, numbytes);
  ASSERT_TRUE(summary);
  EXPECT_EQ(errorcode, 0);
  EXPECT_EQ(exitcode, 20);
  xml_messagep session = summary->find_child("session");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->get_unescaped("root").to_std(), kStream);
  EXPECT_EQ(summary->get("bytes").to_std(), std::to_string(size));

  std::vector<backup_record> stored = backups();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].hidden);
  ASSERT_EQ(stored[0].streams.size(), 1u);
  EXPECT_EQ(stored[0].streams[0].sha256, sha);
  EXPECT_EQ(session->get("labelnum").to_std(), std::to_string(stored[0].labelnum));
  EXPECT_EQ(std::to_string(stored[0].snapctime), progress->get("snapctime").to_std());
  EXPECT_TRUE(leftovers().empty());

  // The restore of that backup, through a second engine.
  engine_child restorer;
  plugin_side side2;
  ASSERT_TRUE(restorer.start(
      QKTAR_PROGRAM,
      [&] {
        auto a = managed_args(false);
        for (auto& s : a)
          if (s.rfind("--ctlcallport=", 0) == 0) s = "--ctlcallport=" + std::to_string(side2.port);
        return a;
      }(),
      env(), false, true, side2.state));
  ASSERT_TRUE(side2.connected());
  side2.send(restore_order(stored[0].labelnum));
  drained got;
  std::thread reader([&] { got = drain(restorer.out()); });
  ctl_messagep wrapup;
  while (ctl_messagep m = side2.next(30)) {
    if (m->get_type() == mtype::status_wrapup_summary) wrapup = m;
    if (m->get_type() == mtype::shutdown_connection) break;
  }
  reader.join();
  EXPECT_EQ(restorer.wait_exit(30000), 0) << restorer.err();
  EXPECT_EQ(got.bytes, size);
  EXPECT_EQ(got.sha256, sha);
  ASSERT_TRUE(wrapup);
  xml_messagep rs = wrapup->get_res_status_wrapup_summary();
  ASSERT_TRUE(rs && rs->find_child("session"));
  EXPECT_EQ(rs->find_child("session")->get("type").to_std(), "qktarrestore");
  EXPECT_EQ(rs->find_child("session")->get_unescaped("root").to_std(), "/");
}

// ---- cancel, connection loss, crash ----

TEST_F(standin_engine_ctl, cancel_mid_stream_exits_13_and_commits_nothing) {
  set_faults("A slow:4000000\n");
  ASSERT_TRUE(start(true));
  // A password the plug-in's own flags carry, which the journal must not keep.
  side.send(snapup_order(kStream, "<flag name=\"sqlpassword\" type=\"password\" pidnum=\"3006\" value=\"hunter2\"/>"));
  std::thread writer([&] { feed(child.in(), 64 * MiB); });
  // Pause, resume and a browse request are journaled and change nothing; then the cancel, once
  // the stream is under way.
  for (ctl_messagep m; (m = side.next(10));)
    if (m->get_type() == mtype::workorder_status) break;
  for (int32_t type : {mtype::pause, mtype::resume, mtype::browse_contents})
    side.send(ctl_messagep(new ctl_message(type)));
  side.send_cancel();
  conversation c = converse();
  EXPECT_EQ(child.wait_exit(30000), 13) << child.err();
  writer.join();
  ASSERT_TRUE(c.wrapup);
  int32_t code = c.wrapup->get_int(ctl_message::attr::errorcode);
  EXPECT_EQ(code, 10013);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(leftovers().empty());
  auto js = journals(fx.store());
  ASSERT_EQ(js.size(), 1u);
  const std::string& journal = js[0].second;
  for (const char* seen : {"received pause", "received resume", "received browse_contents", "type=\"cancel\""})
    EXPECT_NE(journal.find(seen), std::string::npos) << seen << "\n" << journal.substr(0, 2000);
  EXPECT_EQ(journal.find("hunter2"), std::string::npos);
  EXPECT_EQ(journal.find("s3cret"), std::string::npos);
}

TEST_F(standin_engine_ctl, a_lost_connection_reads_as_cancel_and_commits_nothing_even_at_eof) {
  set_faults("A slow:4000000\n");
  ASSERT_TRUE(start(true));
  side.send(snapup_order());
  std::atomic<bool> fed{false};
  std::thread writer([&] {
    feed(child.in(), 2 * MiB);
    fed = true;
  });
  for (ctl_messagep m; (m = side.next(10));)
    if (m->get_type() == mtype::workorder_status) break;
  // The plug-in's side ends the conversation; the engine then reaches end of input.
  side.state->shutdown_connection();
  EXPECT_EQ(child.wait_exit(30000), 13) << child.err();
  writer.join();
  EXPECT_TRUE(backups().empty());
}

TEST_F(standin_engine_ctl, a_crash_leaves_only_staging) {
  set_faults("A crash-after:3145728\n");
  conversation c;
  backup_run(16 * MiB, c);
  EXPECT_EQ(child.exit_byte(), -1);
  EXPECT_EQ(child.signal_number(), SIGKILL);
  EXPECT_FALSE(c.wrapup);
  EXPECT_TRUE(backups().empty());
  std::vector<std::string> left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fx.qkstore({"sweep"}).exit_byte, 0);
  EXPECT_TRUE(leftovers().empty());
}

// ---- the faults of the stream kinds ----

struct stream_fault_case {
  const char* rule;
  int exit_byte;         // -1: the test kills it
  int wrapup_errorcode;  // -1: no wrap-up reaches the plug-in
  bool committed;
  const char* wrapup_shape;  // "", or what is wrong with the summary
};

void PrintTo(const stream_fault_case& f, std::ostream* out) { *out << f.rule; }

class standin_engine_ctl_faults : public standin_engine_ctl, public ::testing::WithParamInterface<stream_fault_case> {};

TEST_P(standin_engine_ctl_faults, backup_stream) {
  const stream_fault_case& f = GetParam();
  set_faults(f.rule);
  conversation c;
  if (std::string(f.rule).find("hang") != std::string::npos ||
      std::string(f.rule).find("ignore") != std::string::npos) {
    // The engine stops on its own only at a cancel (or never): the plug-in's side cancels.
    if (std::string(f.rule).find("hang-before-callback") != std::string::npos) {
      ASSERT_TRUE(child.start(QKTAR_PROGRAM, managed_args(true), env(), true, false, side.state));
      EXPECT_FALSE(side.connected(2));
      EXPECT_EQ(child.wait_exit(100), -2);
      kill(child.pid(), SIGKILL);
      child.wait_exit(5000);
      EXPECT_TRUE(backups().empty());
      return;
    }
    ASSERT_TRUE(start(true));
    side.send(snapup_order());
    // The stream must not reach its end before the cancel has arrived, or an engine that ignores
    // the cancel would rightly commit: the writer goes on until the cancel has had time to land.
    std::atomic<bool> stop{false};
    std::thread writer([&] { feed_until(child.in(), stop); });
    for (ctl_messagep m; (m = side.next(10));)
      if (m->get_type() == mtype::workorder_status) break;
    side.send_cancel();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    c = converse();
    writer.join();
    child.wait_exit(30000);
  } else {
    backup_run(4 * MiB, c);
  }
  EXPECT_EQ(child.exit_byte(), f.exit_byte) << child.err();
  if (f.wrapup_errorcode < 0) {
    EXPECT_FALSE(c.wrapup);
  } else {
    ASSERT_TRUE(c.wrapup);
    EXPECT_EQ(c.wrapup->get_int(ctl_message::attr::errorcode), f.wrapup_errorcode);
    const std::string shape = f.wrapup_shape;
    const size_t children = c.wrapup->element()->children.size();
    EXPECT_EQ(children, shape == "no-child" ? 0u : shape == "two-children" ? 2u : 1u);
    if (children > 0) {
      xml_messagep summary = c.wrapup->element()->children[0];
      EXPECT_EQ(!summary->find_child("session"), shape == "no-session");
      xml_messagep errors = summary->find_child("errorsummary");
      ASSERT_TRUE(errors);
      EXPECT_EQ(errors->get("errors").to_std(),
                shape == "errors-without-code" || (f.exit_byte != 0 && f.exit_byte != -1) ? "1" : "0");
    }
  }
  EXPECT_EQ(backups().size(), f.committed ? 1u : 0u);
  EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    standin_engine_ctl, standin_engine_ctl_faults,
    ::testing::Values(
        stream_fault_case{"A exit:20", 20, 10020, true, ""}, stream_fault_case{"A reject-ticket", 15, 10015, false, ""},
        stream_fault_case{"A disk-full:1000000", 28, 10028, false, ""},
        stream_fault_case{"A no-summary", 0, -1, true, ""}, stream_fault_case{"A exit-before-echo", 0, 0, true, ""},
        stream_fault_case{"A bad-summary:no-child", 0, 0, true, "no-child"},
        stream_fault_case{"A bad-summary:two-children", 0, 0, true, "two-children"},
        stream_fault_case{"A bad-summary:no-session", 0, 0, true, "no-session"},
        stream_fault_case{"A bad-summary:bad-errorcode", 0, 10099, true, ""},
        stream_fault_case{"A bad-summary:errors-without-code", 0, 0, true, "errors-without-code"},
        stream_fault_case{"A frame:garbage", 0, -1, true, ""}, stream_fault_case{"A frame:bad-crc", 0, -1, true, ""},
        stream_fault_case{"A frame:oversize", 0, -1, true, ""}, stream_fault_case{"A slow:20000000", 0, 0, true, ""},
        stream_fault_case{"A hang-mid-stream:1048576", 13, 10013, false, ""},
        stream_fault_case{"A ignore-cancel", 13, 10013, false, ""},
        stream_fault_case{"A hang-before-callback", -1, -1, false, ""}),
    engine_ctl_test::rule_case_name<stream_fault_case>);

// ---- through the plug-in's engine pipe controller ----

// The plug-in's own controller starts qktar from the bin folder with the command line it builds
// (secrets in its flag file), posts the sub-work order through its work-order manager and moves
// the data; the status and wrap-ups reach the supervisor.
TEST_F(standin_engine_ctl, backup_and_restore_through_the_engine_pipe_controller) {
  ::setenv("QK_KEYFILE", keys.path.c_str(), 1);
  ::setenv("QKTAR_STORE", fx.store().c_str(), 1);
  ASSERT_EQ(::mkdir((fx.dir / "var").c_str(), 0700), 0);
  const std::string program = QKTAR_PROGRAM;
  dbplugin_config_flags& options = pipe_options;
  options.bindir = ustring(program.substr(0, program.rfind('/')).c_str());
  options.vardir = ustring((fx.dir / "var").c_str());
  options.account = engine_fixture::account;
  options.id = "agent1";
  options.password = engine_fixture::password;
  qktarpipe_settings settings;
  settings.options = &options;
  // The start wait also bounds the call-back (shortened 100 times here): a machine under load may
  // take seconds to start the engine and serve its greeting.
  settings.subprocesstimeoutsecs = 60000;
  // The plug-in side's supervisor, which the managers report to.
  ctl_statep sup_state(
      new ctl_state(id_record(), pidtype("SQL", 3006), widtype("SUP", 0), ustring(), ctl_queuep(), ctl_queuep()));
  side.table.set_sup(ctl_supp(new ctl_test::idle_sup(&side.options, &side.table, sup_state)));
  auto sup_messages = [&] {
    std::vector<ctl_messagep> out;
    for (;;) {
      ctl_messagep m;
      ctl_queuep reply;
      if (sup_state->recv_queue()->dequeue(m, reply, 10) != ctl_queue::dequeued_ret) break;
      out.push_back(m);
      if (m->get_type() == mtype::ctl_man_exit) break;
    }
    return out;
  };
  auto last_wrapup = [](const std::vector<ctl_messagep>& ms) {
    ctl_messagep w;
    for (const ctl_messagep& m : ms)
      if (m->get_type() == mtype::status_wrapup_summary) w = m;
    return w;
  };

  const uint64_t size = 100 * MiB;
  std::string sent;
  {
    qksql_qktarpipe_ctl pipe(&side.table, ctl_messagep(new ctl_message(ustring(snapup_order()))),
                             qktarpipe::writes_stdin, settings);
    pipe.add_arg("backup-type", "level0_full");
    pipe.add_arg("cacheprefix", "qksql_t1");
    ASSERT_TRUE(pipe.start());
    sent = feed(dup(pipe.get_stdin()), size);
    pipe.close_stdio();
    int32_t code = -1;
    EXPECT_TRUE(pipe.wait(code));
    EXPECT_EQ(code, 0);
  }
  std::vector<ctl_messagep> reported = sup_messages();
  ctl_messagep wrapup = last_wrapup(reported);
  ASSERT_TRUE(wrapup);
  EXPECT_EQ(wrapup->get_int(ctl_message::attr::errorcode), 0);
  EXPECT_EQ(wrapup->get_res_status_wrapup_summary()->get("bytes").to_std(), std::to_string(size));
  std::vector<backup_record> stored = backups();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].streams[0].sha256, sent);

  drained got;
  {
    qksql_qktarpipe_ctl pipe(&side.table, ctl_messagep(new ctl_message(ustring(restore_order(stored[0].labelnum)))),
                             qktarpipe::reads_stdout, settings);
    pipe.add_arg("cacheprefix", "qksql_t1");
    ASSERT_TRUE(pipe.start());
    got = drain(pipe.get_stdout());
    pipe.close_stdio();
    int32_t code = -1;
    EXPECT_TRUE(pipe.wait(code));
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(got.bytes, size);
  EXPECT_EQ(got.sha256, sent);
  wrapup = last_wrapup(sup_messages());
  ASSERT_TRUE(wrapup);
  EXPECT_EQ(wrapup->get_res_status_wrapup_summary()->find_child("session")->get("type").to_std(), "qktarrestore");
  ::unsetenv("QKTAR_STORE");
  ::unsetenv("QK_KEYFILE");
}

// ---- the other stream kinds ----

TEST_F(standin_engine_ctl, a_cumulative_begin_and_a_partial_stream_added_to_it) {
  ASSERT_TRUE(child.start(QKTAR_PROGRAM, managed_args(true, true), env(), false, false, side.state) &&
              side.connected());
  side.send(header("snapup") + "<agent_directives>" + flag("freezetimeout", "0") + flag("freezemethod", "none") +
            flag("backupstate", "begin") + "</agent_directives><targetlist><path name=\"/\"/></targetlist></snapup>");
  conversation c = converse();
  ASSERT_EQ(child.wait_exit(30000), 0) << child.err();
  std::vector<backup_record> stored = backups();
  ASSERT_EQ(stored.size(), 1u);
  const backup_record cumulative = stored[0];
  EXPECT_EQ(cumulative.kind, "cumulative");
  // The final status carries the backup time the plug-in passes to the partial streams.
  xml_messagep progress;
  bool finished = false;
  ASSERT_FALSE(c.statuses.empty());
  ASSERT_TRUE(c.statuses.back()->get_res_workorder_status(progress, finished));
  EXPECT_EQ(progress->get("snapctime").to_std(), std::to_string(cumulative.snapctime));
  ASSERT_TRUE(c.wrapup);
  xml_messagep session = c.wrapup->get_res_status_wrapup_summary()->find_child("session");
  EXPECT_EQ(session->get("root").to_std(), "/");
  EXPECT_EQ(session->get("labelnum").to_std(), std::to_string(cumulative.labelnum));
  EXPECT_EQ(c.wrapup->get_res_status_wrapup_summary()->get("bytes").to_std(), "0");

  // A stream with backupstate partial goes into it.
  engine_child stream;
  plugin_side side2;
  ASSERT_TRUE(stream.start(QKTAR_PROGRAM, managed_args(true, false, side2.port), env(), true, false, side2.state));
  ASSERT_TRUE(side2.connected());
  side2.send(header("snapup") + "<agent_directives>" + flag("xmlunentitifyzelpaths", "true") +
             flag("from-stdin", "true") + flag("freezetimeout", "0") + flag("freezemethod", "none") +
             flag("backupstate", "partial") + flag("backuptime", std::to_string(cumulative.snapctime)) +
             flag("enable-filecache", "false") + "</agent_directives><targetlist><path name=\"" + wire(kStream) +
             "\"/></targetlist></snapup>");
  std::string sha = feed(stream.in(), 3 * MiB + 17);
  ctl_messagep wrapup;
  while (ctl_messagep m = side2.next(30)) {
    if (m->get_type() == mtype::status_wrapup_summary) wrapup = m;
    if (m->get_type() == mtype::shutdown_connection) break;
  }
  ASSERT_EQ(stream.wait_exit(30000), 0) << stream.err();
  stored = backups();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].streams.size(), 1u);
  EXPECT_EQ(stored[0].streams[0].sha256, sha);
  ASSERT_TRUE(wrapup);
  EXPECT_EQ(wrapup->get_res_status_wrapup_summary()->find_child("session")->get("labelnum").to_std(),
            std::to_string(cumulative.labelnum));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(standin_engine_ctl, a_log_stream_runs_as_the_tail_log_kind) {
  conversation c;
  const std::string log_stream = "SQLSIM&#x5c;INST1/sales/i-7";
  std::string sha = backup_run(
      MiB, c,
      header("snapup") + "<agent_directives>" + flag("encrypt", "proprietary") + flag("encrypt-strength", "256") +
          flag("xmlunentitifyzelpaths", "true") + flag("from-stdin", "true") + flag("freezetimeout", "0") +
          flag("freezemethod", "none") + flag("enable-filecache", "false") + flag("hiddensnapup", "true") +
          "</agent_directives><targetlist><path name=\"" + wire(log_stream) + "\"/></targetlist></snapup>");
  ASSERT_EQ(child.exit_byte(), 0) << child.err();
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(backups()[0].streams[0].sha256, sha);
  ASSERT_TRUE(c.wrapup);
  EXPECT_EQ(c.wrapup->get_res_status_wrapup_summary()->find_child("session")->get_unescaped("root").to_std(),
            log_stream);
  auto js = journals(fx.store());
  ASSERT_FALSE(js.empty());
  EXPECT_NE(js.back().first.find("-G.xml"), std::string::npos) << js.back().first;
}

TEST_F(standin_engine_ctl, restore_faults_cut_the_stream_short_or_flip_one_byte) {
  conversation c;
  const uint64_t size = 2 * MiB;
  std::string sha = backup_run(size, c);
  ASSERT_EQ(child.exit_byte(), 0) << child.err();
  const uint64_t label = backups()[0].labelnum;
  struct fault_case {
    const char* rule;
    uint64_t bytes;
    bool same;
  };
  for (const fault_case& f :
       {fault_case{"B short-restore:1000", 1000, false}, fault_case{"B corrupt-restore:5", size, false},
        fault_case{"B slow:8000000", size, true}}) {
    SCOPED_TRACE(f.rule);
    set_faults(f.rule);
    const restored r = restore_run(label);
    const drained& got = r.got;
    // The engine reports success: the damage is for the reader of the stream to find.
    EXPECT_EQ(r.exit_byte, 0) << r.err;
    EXPECT_EQ(got.bytes, f.bytes);
    EXPECT_EQ(got.sha256 == sha, f.same);
    // Its journal names what it sent, not what it stores.
    const auto js = journals(fx.store());
    ASSERT_FALSE(js.empty());
    EXPECT_NE(js.back().second.find("<stream sha256=\"" + got.sha256 + "\" bytes=\"" + std::to_string(f.bytes) + "\""),
              std::string::npos)
        << js.back().second;
  }
}

// What a restore stream sends is the stored file itself, each segment checked against the stream's
// record before any of its bytes is sent: a byte changed on disk after the backup ends the stream
// with 24 before the damaged segment, a tail cut off before anything is sent, and the line names the
// stream, the segment and its offset; the splice path and the copying loop (under a fault that
// leaves the bytes alone) alike. A stream stored before segments is still checked by its digest
// once it is sent. The journal names the digest of a stream sent whole only.
TEST_F(standin_engine_ctl, a_stored_stream_changed_on_disk_fails_its_restore_before_the_damaged_segment) {
  conversation c;
  const uint64_t size = 10 * MiB + 12345;  // segments of 4 MiB: 4, 4 and the rest
  const std::string sha = backup_run(size, c);
  ASSERT_EQ(child.exit_byte(), 0) << child.err();
  const uint64_t label = backups()[0].labelnum;
  std::string data_file, meta_file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fx.store()))
    if (e.is_regular_file() && e.path().extension() == ".dat") {
      data_file = e.path().string();
      meta_file = e.path().parent_path() / (e.path().stem().string() + ".meta");
    }
  const std::string stored = standin::read_file(data_file).value_or("");
  ASSERT_EQ(stored.size(), size);
  const std::string meta = standin::read_file(meta_file).value_or("");
  ASSERT_NE(meta.find("segment_size=\"4194304\""), std::string::npos) << meta;
  // The record a store wrote before segments: the stream's name, size and digest alone.
  const std::string old_meta = std::regex_replace(
      std::regex_replace(meta, std::regex(" segment_size=\"\\d+\""), ""), std::regex("\\s*<segment end=\"[0-9a-f]+\" ?/>"), "");
  ASSERT_EQ(old_meta.find("segment"), std::string::npos) << old_meta;
  const auto flipped_at = [&](uint64_t at) {
    std::string s = stored;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct damage {
    const char* what;
    std::string bytes;
    bool old_record;
    int exit_byte;
    uint64_t sent;     // the bytes that reach the pipe: the file's first ones
    const char* line;  // in the final status's error message
  };
  const std::string cut = "is cut short: the file holds " + std::to_string(size - 1000) + " of the stream's " +
                          std::to_string(size) + " bytes";
  const damage rows[] = {
      {"a byte changed in the second segment", flipped_at(4 * MiB + 5), false, 24, 4 * MiB,
       "is damaged: segment 1 at offset 4194304 does not match its digest"},
      {"a byte changed in the last segment", flipped_at(size - 1), false, 24, 8 * MiB,
       "is damaged: segment 2 at offset 8388608 does not match its digest"},
      {"the tail cut off", stored.substr(0, size - 1000), false, 24, 0, "is damaged: segment 2 at offset 8388608 "},
      {"as stored", stored, false, 0, size, ""},
      {"a byte changed, stored before segments", flipped_at(4 * MiB + 5), true, 24, size, "does not match its checksum"},
      {"as stored before segments", stored, true, 0, size, ""},
  };
  for (const char* fault : {"", "B slow:4000000000 always"}) {
    set_faults(fault);
    for (const damage& d : rows) {
      SCOPED_TRACE(std::string(d.what) + (*fault ? " (copying loop)" : " (splice)"));
      ASSERT_TRUE(standin::write_file_atomically(data_file, d.bytes));
      ASSERT_TRUE(standin::write_file_atomically(meta_file, d.old_record ? old_meta : meta));
      const restored r = restore_run(label);
      const drained& got = r.got;
      EXPECT_EQ(r.exit_byte, d.exit_byte) << r.err;
      EXPECT_EQ(got.bytes, d.sent);
      EXPECT_EQ(got.sha256, standin::sha256_hex(std::string_view(d.bytes).substr(0, d.sent)));
      if (*d.line)
        EXPECT_NE(r.error.find(std::string("the stored stream ") + kStream + " " + d.line +
                               (d.bytes.size() < size ? cut : std::string())),
                  std::string::npos)
            << r.error;
      else
        EXPECT_EQ(r.error, "");
      const auto js = journals(fx.store());
      ASSERT_FALSE(js.empty());
      const std::string& journal = js.back().second;
      // Whole streams name their digest; one ended before a damaged segment names none.
      if (d.sent == size)
        EXPECT_NE(journal.find("<stream sha256=\"" + got.sha256 + "\" bytes=\"" + std::to_string(got.bytes) + "\""),
                  std::string::npos)
            << journal;
      else
        EXPECT_EQ(journal.find("<stream "), std::string::npos) << journal;
    }
  }
}

// A restore stream whose reader has stopped reading (its pipe full) ends on a cancel with 13.
TEST_F(standin_engine_ctl, a_restore_stream_nobody_reads_ends_on_cancel) {
  conversation c;
  backup_run(16 * MiB, c);
  ASSERT_EQ(child.exit_byte(), 0) << child.err();
  engine_child restorer;
  plugin_side side2;
  ASSERT_TRUE(restorer.start(QKTAR_PROGRAM, managed_args(false, false, side2.port), env(), false, true, side2.state));
  ASSERT_TRUE(side2.connected());
  side2.send(restore_order(backups()[0].labelnum));
  for (ctl_messagep m; (m = side2.next(10));)
    if (m->get_type() == mtype::workorder_status) break;
  side2.send_cancel();
  while (ctl_messagep m = side2.next(30))
    if (m->get_type() == mtype::shutdown_connection) break;
  EXPECT_EQ(restorer.wait_exit(30000), 13) << restorer.err();
  const drained got = drain(restorer.out());
  EXPECT_LT(got.bytes, 16 * MiB);
  // A stream cut short names no digest in the journal: none would be of what was sent.
  const auto js = journals(fx.store());
  ASSERT_FALSE(js.empty());
  EXPECT_EQ(js.back().second.find("<stream "), std::string::npos) << js.back().second;
}

// ---- refusals ----

struct refusal_case {
  const char* what;
  int exit_byte;
  int wrapup_errorcode;  // -1: none
};

class standin_engine_ctl_refusals : public standin_engine_ctl, public ::testing::WithParamInterface<refusal_case> {
 protected:
  // Runs the case: the command line, the standard input and the work order it names.
  void run_case(const std::string& what) {
    bool backup = true, stdin_pipe = true;
    std::string order = snapup_order();
    if (what == "key") {
      order = snapup_order();
      order.replace(order.find(kKey), strlen(kKey), "3006-AGT-1734170000123-9f3a#4");
    } else if (what == "type") {
      order = header("status_get") + "</status_get>";
    } else if (what == "argv-for-kind") {
      order = restore_order(1);
    } else if (what == "stdin-not-a-pipe") {
      stdin_pipe = false;
    } else if (what == "unknown-flag" || what == "allowed-flag") {
      order = snapup_order(kStream, flag("frobnicate", "1") + "<flag name=\"sqlonly\" pidnum=\"3006\" value=\"x\"/>");
      if (what == "allowed-flag") extra_env.emplace_back("QKTAR_ALLOW_FLAGS", "other,frobnicate");
    } else if (what == "ticket") {
      order.insert(order.find(" mid="), " ticket=\"@bm90IGEgdGlja2V0\"");
    } else if (what == "no-cumulative") {
      order = snapup_order(kStream, flag("backupstate", "partial") + flag("backuptime", "12345"));
    } else if (what == "two-targets") {
      order.insert(order.find("</targetlist>"), "<path name=\"SQLSIM/sales/f-1\"/>");
    } else if (what == "account") {
      extra_env.emplace_back("QKTAR_STRICT", "1");
    }
    std::vector<std::string> args = managed_args(backup);
    if (what == "account")
      for (auto& a : args)
        if (a == "--id=agent1") a = "--id=agent2";
    if (what == "callback-refused" || what == "no-order") {
      int port = 0;
      if (what == "callback-refused") {
        tcpsockp probe = ctl_test::listener();
        port = probe->address().port_;
        probe->close();
      }
      ASSERT_TRUE(
          child.start(QKTAR_PROGRAM, port ? managed_args(true, false, port) : args, env(), true, false, side.state));
      EXPECT_EQ(side.connected(what == "no-order" ? 20 : 3), what == "no-order");
      child.wait_exit(30000);
      return;
    }
    ASSERT_TRUE(child.start(QKTAR_PROGRAM, args, env(), stdin_pipe, false, side.state));
    if (what == "account") {
      child.wait_exit(30000);
      return;
    }
    ASSERT_TRUE(side.connected());
    side.send(order);
    std::thread writer([&] {
      if (child.in() >= 0) feed(child.in(), MiB);
    });
    conversation c = converse();
    writer.join();
    child.wait_exit(30000);
    wrapup = c.wrapup;
  }
  ctl_messagep wrapup;
};

TEST_P(standin_engine_ctl_refusals, exit_with_their_code) {
  const refusal_case& f = GetParam();
  run_case(f.what);
  EXPECT_EQ(child.exit_byte(), f.exit_byte) << child.err();
  if (f.wrapup_errorcode < 0) {
    EXPECT_FALSE(wrapup);
  } else {
    ASSERT_TRUE(wrapup);
    EXPECT_EQ(wrapup->get_int(ctl_message::attr::errorcode), f.wrapup_errorcode);
  }
  EXPECT_EQ(backups().size(), f.exit_byte == 0 ? 1u : 0u);
  if (f.exit_byte != 0) {
    EXPECT_FALSE(child.err().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(standin_engine_ctl, standin_engine_ctl_refusals,
                         ::testing::Values(refusal_case{"key", 2, 10002}, refusal_case{"type", 31, -1},
                                           refusal_case{"argv-for-kind", 2, 10002},
                                           refusal_case{"stdin-not-a-pipe", 2, 10002},
                                           refusal_case{"unknown-flag", 2, 10002}, refusal_case{"allowed-flag", 0, 0},
                                           refusal_case{"ticket", 15, 10015}, refusal_case{"no-cumulative", 12, 10012},
                                           refusal_case{"two-targets", 12, 10012}, refusal_case{"account", 1, -1},
                                           refusal_case{"callback-refused", 8, -1}, refusal_case{"no-order", 7, -1}),
                         [](const ::testing::TestParamInfo<refusal_case>& info) {
                           std::string name = info.param.what;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
