// The managed runs against stored backups: view merge (D), validation (E), restore to files (F)
// and the browse command loop (H), as handlers of the managed run's conversation. Each hands the
// sub-work order to its kind's function, with the run's cancel test, progress counters and fault
// as its data path, and puts the outcome into the wrap-up's session.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exitcodes.h"
#include "peers/engine/qktar_browse.h"
#include "peers/engine/qktar_ctl.h"
#include "peers/engine/qktar_files.h"
#include "peers/engine/qktar_merge.h"
#include "peers/engine/qktar_validate.h"

namespace {

kind_request request_of(managed_run& run) {
  kind_request r;
  r.store = &run.store();
  r.account = run.account();
  r.work_order = run.order().element();
  ustring image;
  run.order().log_image(image, "\n");
  r.work_order_image = image.to_std();
  r.backup_type = arg_value(run.args(), "backup-type").value_or("");
  const char* id = getenv("QKTAR_RUNID");
  r.run_id = id ? id : "";
  r.now = run.now();
  return r;
}

data_path data_path_of(managed_run& run) {
  return data_path(
      run.fault(), [&run] { return run.stop_requested(); },
      [&run](uint64_t bytes, uint64_t files, const std::string& name) { run.progress(bytes, files, name); });
}

// The outcome into the run's summary; the run status.
int32_t finish(managed_run& run, const kind_outcome& out) {
  for (const std::string& w : out.warnings) {
    run.note(w);
    run.log("warning: " + w);
  }
  run.summary.type = out.session_type;
  run.summary.snapview_stat = out.snapview_stat;
  run.summary.root = "/";
  run.summary.path = run.account();
  run.summary.labelnum = out.labelnum;
  run.summary.label = out.label;
  run.summary.backuptime = out.backuptime;
  run.summary.files = out.files;
  run.summary.bytes = out.bytes;
  run.summary.newbytes = out.newbytes;
  // The run's last progress names what it read or made, a stored backup, not the session's root
  // ("/" read as a file).
  run.progress(out.bytes, out.files, out.labelnum != 0 ? "backup " + std::to_string(out.labelnum) : out.session_type);
  if (out.snapview_stat && out.labelnum != 0) run.set_snapctime(out.backuptime);
  return out.run_status == 0 ? 0 : run.fail(out.run_status, out.message);
}

// A run against a stored backup: the kind's function does the work with the run's data path.
class stored_backup_handler final : public kind_handler {
 public:
  using kind_work = kind_outcome (*)(const kind_request&, data_path&);
  stored_backup_handler(std::vector<std::string> flags, kind_work work) : flags_(std::move(flags)), work_(work) {}
  std::vector<std::string> engine_flags() const override { return flags_; }
  int32_t check(managed_run&) override { return 0; }
  int32_t work(managed_run& run) override {
    data_path dp = data_path_of(run);
    return finish(run, work_(request_of(run), dp));
  }

 private:
  std::vector<std::string> flags_;
  kind_work work_;
};

// The browse loop answers listing requests on the supervisor's thread until it is cancelled; its
// account (its own connection options, else its work order's) is checked once, before the first
// answer.
class browse_handler final : public kind_handler {
 public:
  std::vector<std::string> engine_flags() const override { return {"encrypt"}; }
  int32_t check(managed_run&) override { return 0; }
  bool wrapup() const override { return false; }

  int32_t work(managed_run& run) override {
    if (int32_t status = authorize(run); status != 0) return status;
    run.log("browse loop ready for account " + account_);
    while (!run.wait_for_stop(1000)) {
    }
    // A cancel ends the loop as asked; a lost connection does not.
    return run.cancelled() ? 0 : run.fail(EXIT_CANCELED, "control connection lost");
  }

  bool on_message(managed_run& run, const ctl_messagep& message, const ctl_queuep& reply) override {
    const int32_t type = message->get_type();
    if (type != ctl_message::type::list_snapup_contents && type != ctl_message::type::list_snapups) return false;
    if (!reply || authorize(run) != 0) return false;
    // A loop that has gone silent: the request is taken and never answered.
    if (run.fault() == "no-answer") {
      run.note("listing request left unanswered (fault)");
      return true;
    }
    ctl_messagep answer(new ctl_message(message));
    if (type == ctl_message::type::list_snapups) {
      answer->set_res_list_snapups(snapup_list(run.store(), account_, run.now()));
    } else {
      const ustring path = message->get_attr(ctl_message::attr::path);
      std::string why;
      std::vector<xml_messagep> items;
      if (auto b = named_backup(run.store(), account_, run.order_flags(), run.now(), why))
        items = browse_contents(run.store(), *b, path.to_std());
      else
        run.note("listing of '" + path.to_std() + "': " + why);
      answer->set_res_list_snapup_contents(items);
      answer->set_attr(ctl_message::attr::path, path);
    }
    return reply->enqueue(answer, ctl_queuep()) == ctl_queue::enqueued_ret;
  }

 private:
  int32_t authorize(managed_run& run) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!status_) {
      std::string why;
      status_ = check_browse_account(run.store(), run.args(), run.order_flags(), run.now(), account_, why);
      if (*status_ != 0) run.fail(*status_, why);
    }
    return *status_;
  }

  std::mutex lock_;
  std::optional<int32_t> status_;
  std::string account_;
};

}  // namespace

std::unique_ptr<kind_handler> make_merge_handler() {
  return std::make_unique<stored_backup_handler>(
      std::vector<std::string>{"makeview", "encrypt", "encrypt-strength", "kln-encrypt-strength", "freezetimeout",
                               "freezemethod", "makeview_nosubsysteminfos", "makeview_pluginmerge",
                               "xmlunentitifyzelpaths", "incpartials", "nocache", "commentfile"},
      run_merge);
}
std::unique_ptr<kind_handler> make_validate_handler() {
  return std::make_unique<stored_backup_handler>(std::vector<std::string>{}, run_validate);
}
std::unique_ptr<kind_handler> make_files_handler() {
  return std::make_unique<stored_backup_handler>(
      std::vector<std::string>{"xmlunentitifyzelpaths", "preservepaths", "target", "overwrite"}, run_restore_files);
}
std::unique_ptr<kind_handler> make_browse_handler() { return std::make_unique<browse_handler>(); }
