// The engine runs of the round trips of the tests and the demo driver: one engine run per virtual
// device, started by the engine pipe controller as a managed child of the control channel, as the
// database task starts them. A backup stream's engine reads the device's bytes from its standard
// input and keeps them in the store as a backup of its own; a restore stream's engine writes the
// stream of that backup to its standard output.
//
// engine_site is what the plug-in's shell provides to every engine run: the control body keys,
// the control table with its local listener, and a supervisor whose receive queue gets the engines'
// progress and wrap-ups. engine_stream is one run: start, the device's descriptor, then finish,
// which ends the stream, waits for the engine's end and checks its exit code and wrap-up.
//
// Thread safety: one site serves the streams of many threads; each engine_stream belongs to one.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ctl/ctl_keys.h"
#include "ctl/ctl_listen.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "ctl/qktarpipe.h"
#include "options/flags_account.h"
#include "xml/xml_message.h"

// Where the engines run and whom they store for.
struct engine_setup {
  std::string bindir;  // holds the engine program
  std::string vardir;  // the engines' folder: their logs, and flag files under flags/
  std::string sysdir;  // the etc folder: qkkeys.conf (unless QK_KEYFILE names the key file)
  std::string store;   // the store folder every engine keeps its backups in
  std::string account, id, password;
  uint32_t wait_ms = 60000;  // the longest wait for an engine's start, end or wrap-up
  // The engines' start wait, which also bounds their call-back (0: the pipe's own). Tests give a
  // long one: a machine under load may take seconds to start an engine and serve its greeting.
  int32_t start_wait_secs = 0;
};

// The start wait the engine-stream tests give their engines (scaled down 100 times by the tests'
// time scale: 600 s).
constexpr int32_t kTestEngineStartWaitSecs = 60000;

// A private file (0600) with its content; its path.
inline std::string engine_private_file(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), 0600);
  return path;
}

// Runs a program with its arguments to its end; its exit status (-1 when it did not start or died).
inline int run_to_end(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The engines' install under root (a new folder): a key file, a var folder and a store holding the
// account they store for, with the engine program's folder as bindir. Empty on success, else what
// failed.
inline std::string make_engine_install(const std::string& root, const std::string& engine_program, uint32_t wait_ms,
                                       engine_setup& setup) {
  for (const char* sub : {"", "/etc", "/var"})
    if (::mkdir((root + sub).c_str(), 0700) != 0) return "cannot make " + root + sub;
  engine_private_file(
      root + "/etc/qkkeys.conf",
      "ctl_body_key=8f3a61c2d94e07b5a1c3e5f70912d4b6\nagent_capsule_key=0e1d2c3b4a5968778695a4b3c2d1e0f1\n");
  setup.bindir = engine_program.substr(0, engine_program.rfind('/'));
  setup.vardir = root + "/var";
  setup.sysdir = root + "/etc";
  setup.store = root + "/store";
  setup.account = "ACME/sql";
  setup.id = "agent1";
  setup.password = "round trip secret";
  setup.wait_ms = wait_ms;
  const int rc =
      run_to_end({setup.bindir + "/qkstore", "--store=" + setup.store, "init", "--account=" + setup.account,
                  "--id=" + setup.id, "--password-file=" + engine_private_file(root + "/pw", setup.password + "\n")});
  return rc == 0 ? "" : "qkstore init ended with " + std::to_string(rc);
}

class engine_site {
 public:
  explicit engine_site(const engine_setup& setup) : setup_(setup) {
    options_.bindir = ustring(setup.bindir.c_str());
    options_.vardir = ustring(setup.vardir.c_str());
    options_.sysdir = ustring(setup.sysdir.c_str());
    options_.account = ustring(setup.account.c_str());
    options_.id = ustring(setup.id.c_str());
    options_.password = ustring(setup.password.c_str());
    settings_.options = &options_;
    settings_.aftercanceldelaysecs = 1;  // a cancelled engine gets a second to wrap up before its pipe closes
    if (setup.start_wait_secs > 0) settings_.subprocesstimeoutsecs = setup.start_wait_secs;
    const ustring keyfile = ctl_keys::keyfile_path(options_.sysdir);
    if (!ctl_keys::load(keyfile)) {
      error_ = "the control channel's keys could not be read from " + std::string(keyfile.c_str());
      return;
    }
    // The engines inherit the environment: this is how they find the store.
    ::setenv("QKTAR_STORE", setup.store.c_str(), 1);
    sup_ = ctl_supp(new collector(&sup_options_, &table_, this));
    table_.set_sup(sup_);
    sup_->start();
    listener_ = ctl_listenp(new ctl_listen(&table_));
    table_.set_listen(listener_);
    listener_->start();
    if (table_.get_listen_port(setup.wait_ms) <= 0) error_ = "the control channel's local listener did not start";
  }
  engine_site(const engine_site&) = delete;
  engine_site& operator=(const engine_site&) = delete;
  // The supervisor's thread ends here, before the site's lock goes; the table then ends the
  // listener.
  ~engine_site() {
    if (sup_) {
      if (ctl_queuep q = table_.get_sup_recvq()) q->terminate(false);
      sup_->join();
    }
  }

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const engine_setup& setup() const { return setup_; }
  ctl_table* table() { return &table_; }
  const qktarpipe_settings& settings() const { return settings_; }

  // The wrap-up of the sub-work order with this key, waited for up to wait_ms; empty when none came.
  ctl_messagep wrapup(const ustring& key) {
    std::unique_lock<std::mutex> hold(lock_);
    const std::string k = key.c_str();
    changed_.wait_for(hold, std::chrono::milliseconds(setup_.wait_ms), [&] { return wrapups_.count(k) > 0; });
    auto found = wrapups_.find(k);
    return found == wrapups_.end() ? ctl_messagep() : found->second;
  }

 private:
  // The supervisor: it keeps the wrap-ups by key; progress and exit reports are read and dropped.
  class collector : public ctl_sup {
   public:
    collector(client_config_flags* options, ctl_table* table, engine_site* site)
        : ctl_sup(options, table,
                  ctl_statep(new ctl_state(id_record(), pidtype("SQL", 3006), widtype("SUP", 0), ustring(),
                                           ctl_queuep(), ctl_queuep()))),
          site_(site) {}
    ~collector() override { join(); }
    void body() override {
      ctl_queuep queue = get_recv_queue();
      for (;;) {
        ctl_messagep m;
        ctl_queuep reply;
        const auto r = queue->dequeue(m, reply, 1);
        if (r == ctl_queue::terminated_ret) return;
        if (r != ctl_queue::dequeued_ret || !m || m->get_type() != ctl_mtype::status_wrapup_summary) continue;
        std::lock_guard<std::mutex> hold(site_->lock_);
        site_->wrapups_[m->getkey().c_str()] = m;
        site_->changed_.notify_all();
      }
    }

   private:
    engine_site* site_;
  };

  engine_setup setup_;
  std::string error_;
  flags_account options_;
  client_config_flags sup_options_;
  qktarpipe_settings settings_;
  ctl_table table_;
  ctl_supp sup_;
  ctl_listenp listener_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, ctl_messagep> wrapups_;
};

class engine_stream {
 public:
  // One engine run for a stream of the store: a backup stream (it becomes a backup of its own)
  // or the restore of the stream from backup labelnum. id numbers the stream within its set,
  // whose name makes the sub-work order's id unique.
  engine_stream(engine_site& site, const std::string& set_name, int32_t id, const std::string& stream_name,
                bool backup, uint64_t labelnum = 0)
      : site_(site), backup_(backup) {
    ctl_messagep order = work_order(set_name, id, stream_name, labelnum);
    key_ = order->getkey();
    pipe_ = std::make_unique<qksql_qktarpipe_ctl>(site.table(), order,
                                                  backup ? qktarpipe::writes_stdin : qktarpipe::reads_stdout,
                                                  site.settings());
    if (backup) pipe_->add_arg("backup-type", "level0_full");
    pipe_->add_arg("cacheprefix", ustring(("qksql_t" + std::to_string(id + 1)).c_str()));
    if (!pipe_->start()) {
      error_ = "the engine for stream " + stream_name + " could not be started (see the log)";
      return;
    }
    fd_ = backup ? pipe_->get_stdin() : pipe_->get_stdout();
    if (fd_ < 0) error_ = "the engine for stream " + stream_name + " has no data pipe";
  }
  engine_stream(const engine_stream&) = delete;
  engine_stream& operator=(const engine_stream&) = delete;
  ~engine_stream() = default;

  bool started() const { return error_.empty() && fd_ >= 0; }
  const std::string& error() const { return error_; }
  // The descriptor the device's transfer writes (backup) or reads (restore).
  int pipe() const { return fd_; }
  // The backup the engine wrote or read, and the stream's bytes, from its wrap-up.
  uint64_t labelnum() const { return labelnum_; }
  uint64_t bytes() const { return bytes_; }

  // The name of stream id of a database's backup key in the store: "server/database/key", then
  // ".id" for every stream after the first.
  static std::string stream_name(const std::string& server, const std::string& database, const std::string& key,
                                 int32_t id) {
    return server + "/" + database + "/" + key + (id == 0 ? "" : "." + std::to_string(id));
  }

  // Ends the stream after the transfer (ok: it succeeded; else the engine is cancelled), waits for
  // the engine's end, and checks its exit code 0 and its wrap-up's error code 0. Empty on success,
  // else what failed.
  std::string finish(bool ok) {
    if (!pipe_ || !error_.empty()) return error_.empty() ? "the engine was not started" : error_;
    if (!ok) pipe_->cancel();
    pipe_->close_stdio();
    int32_t code = -1;
    std::string failure;
    const uint32_t wait_ms = site_.setup().wait_ms;
    if (pipe_->wait_exit(code, static_cast<int32_t>(wait_ms))) {
      failure = "the engine of " + std::string(key_.c_str()) + " did not end within " + std::to_string(wait_ms) + " ms";
    } else if (!pipe_->wait(code)) {
      failure = "the engine of " + std::string(key_.c_str()) + " ended with " + hex(code);
    }
    // The manager is joined and taken out of the table; an engine still running is ended.
    pipe_.reset();
    if (!failure.empty() || !ok) return failure;

    ctl_messagep wrapup = site_.wrapup(key_);
    if (!wrapup) return "no wrap-up came from the engine of " + std::string(key_.c_str());
    datetime start, end;
    ustring realm;
    int32_t exitcode = 0, errorcode = -1, newbytes = 0, numbytes = 0;
    xml_messagep summary =
        wrapup->get_res_status_wrapup_summary(start, end, realm, exitcode, errorcode, newbytes, numbytes);
    if (errorcode != 0)
      return "the engine of " + std::string(key_.c_str()) + " wrapped up with error code " + std::to_string(errorcode);
    xml_messagep session = summary ? summary->find_child("session") : xml_messagep();
    if (!session) return "the wrap-up of the engine of " + std::string(key_.c_str()) + " holds no session";
    labelnum_ = std::strtoull(session->get("labelnum").c_str(), nullptr, 10);
    if (labelnum_ == 0) return "the wrap-up of the engine of " + std::string(key_.c_str()) + " names no backup";
    bytes_ = std::strtoull(summary->get("bytes").c_str(), nullptr, 10);
    return "";
  }

 private:
  static std::string hex(int32_t code) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(code));
    return text;
  }
  static xml_messagep flag(const char* name, const std::string& value) {
    xml_messagep f(new xml_message(ustring("flag")));
    f->set(ustring("name"), ustring(name));
    f->set(ustring("value"), ustring(value.c_str()));
    return f;
  }

  // The sub-work order of the stream, with the engine flags the database task gives it: a hidden
  // backup from standard input, or the restore of one stream to standard output.
  ctl_messagep work_order(const std::string& set_name, int32_t id, const std::string& stream_name,
                          uint64_t labelnum) const {
    ctl_messagep order(new ctl_message(backup_ ? ctl_mtype::snapup : ctl_mtype::restore));
    order->set_pid(pidtype("SQL", 3006));
    order->set_wid(widtype(ustring(set_name.c_str()), id + 1));
    order->setkey(order->getkey());
    xml_messagep directives(new xml_message(ustring("agent_directives")));
    if (backup_) {
      for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
               {"xmlunentitifyzelpaths", "true"},
               {"from-stdin", "true"},
               {"freezetimeout", "0"},
               {"freezemethod", "none"},
               {"hiddensnapup", "true"},
               {"enable-filecache", "false"}})
        directives->add_child(flag(name, value));
    } else {
      for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
               {"labelnum", std::to_string(labelnum)},
               {"xmlunentitifyzelpaths", "true"},
               {"to-stdout", "true"},
               {"enable-filecache", "false"}})
        directives->add_child(flag(name, value));
    }
    order->add_child(directives);
    // Target names carry a backslash as its character reference.
    xml_messagep path(new xml_message(ustring("path")));
    path->set(ustring("name"), ustring(stream_name.c_str()).replace_all("\\", "&#x5c;"));
    xml_messagep targets(new xml_message(ustring("targetlist")));
    targets->add_child(path);
    order->add_child(targets);
    return order;
  }

  engine_site& site_;
  bool backup_;
  ustring key_;
  std::unique_ptr<qksql_qktarpipe_ctl> pipe_;
  int fd_ = -1;
  uint64_t labelnum_ = 0;
  uint64_t bytes_ = 0;
  std::string error_;
};
