// The browse engine session: one engine child that runs its command loop for the work order and
// answers listings of stored backups on per-request reply queues, until it is cancelled.
//
// The child calls back on the local listener under the work order's key followed by "#" and its
// name, so it never takes the place of the work order's own engines. It gets the account the
// plug-in holds as every engine does (the connection options, its secrets in a private flag file
// that lives until the engine has ended). Its session inherits the configured encryption.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/runstage.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_queue.h"
#include "ctl/ctl_table.h"
#include "ctl/engine_args.h"
#include "path/upath.h"
#include "spawn/arglist.h"
#include "spawn/child_flagfile.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/format.h"
#include "text/functrace.h"
#include "xml/workorder.h"

namespace {

// The driver's optional trace lines.
bool browse_tracing() { return ctl_tracing(0x8000); }

// Spawn flags of the browse engine: close_fds | wait_input_idle | noinherit_pipes; with its output
// and error sent to files, stdout_fd | stderr_fd as well.
constexpr uint32_t kBrowseSpawnFlags = 0x1880;
constexpr uint32_t kBrowseSpawnFlagsRedirected = 0x18E0;

// A wait an option gives in seconds, in scaled milliseconds, never 0 (which would mean "no
// limit"); an option of 0 or less takes the fallback.
uint32_t browse_wait_ms(int32_t seconds, int32_t fallback_seconds) {
  const int64_t s = seconds > 0 ? seconds : fallback_seconds;
  return static_cast<uint32_t>(std::clamp<int64_t>(qk_scaled_ms(s * 1000), 1, INT32_MAX));
}

// A file the engine's output or error goes to: created anew, never through a link, 0600.
int open_browse_output(const ustring& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    debug::printf("qksql_assist::create_browse_qktar() cannot open %s: %s", path.c_str(), ustrerror(errno).c_str());
  return fd;
}

}  // namespace

bool qksql_workflow_assist::create_browse_qktar(const ctl_messagep& message, const ustring& name,
                                                bool drop_targetlist) {
  functrace trace("qksql_assist::create_browse_qktar");
  if (!message || !table_) return false;
  const id_record cid = message->get_cid();
  const pidtype pid = message->get_pid();
  const widtype wid = message->get_wid();
  const ustring pid_text = pid.image_number_first();
  const widtype child_wid = widtype::parse(wid.image(true) + "#" + name);
  const ustring child_wid_text = child_wid.image(true);
  const ustring key = ctl_messagep(new ctl_message(message))->getkey() + "#" + name;

  if (browse_state_ && browse_tracing())
    debug::printf("qksql_assist::create_browse_qktar() state object already allocated for PID %s.", pid_text.c_str());
  browse_state_ = ctl_statep(new ctl_state(cid, pid, child_wid, ustring(), ctl_queuep(), ctl_queuep()));
  browse_stopped_ = false;

  arglist args;
  args.exename(ustring("qktar"));
  args.add(ustring("sysdir"), options_->sysdir);
  args.add(ustring("bindir"), options_->bindir);
  args.add(ustring("vardir"), options_->vardir);

  const int32_t port = table_->get_listen_port(browse_wait_ms(options_->callbackporttimeoutsecs, 10));
  if (port <= 0) {
    output::msg(output::MSG_ERROR, "<16158>Unable to allocate callback port for PID %s.", pid_text.c_str());
    return false;
  }
  args.add_int(ustring("ctlcallport"), port);
  args.add(ustring("ctlinterface"), key);
  if (workorder_cancelled()) return false;

  // The log file's name is made of ids a peer chose: only file-name bytes reach it.
  const ustring log_base = engine_log_key(child_wid, pid);
  const ustring folder = options_->vardir.isempty() ? ustring(".") : options_->vardir;
  args.add(ustring("logfile"), folder + "/" + log_base + ".log");
  if (workorder_cancelled()) return false;
  // The account the plug-in holds, as every engine gets it; its secrets go to the engine in its
  // private flag file, never on its command line.
  qktar_insert_ticket(args);
  if (!browse_flagfile_.take_secrets(args, child_flagfile::folder_under(options_->vardir),
                                     ustring("qktar-") + log_base)) {
    output::msg(output::MSG_ERROR, "Unable to write the flag file of the browse engine for workorder %s (pid:%s).",
                child_wid_text.c_str(), pid_text.c_str());
    return false;
  }

  for (int& fd : browse_stdio_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  uint32_t flags = kBrowseSpawnFlags;
  if (options_->redirectpluginstdio) {
    flags = kBrowseSpawnFlagsRedirected;
    browse_stdio_[1] = open_browse_output(folder + "/" + log_base + ".stdout");
    browse_stdio_[2] = open_browse_output(folder + "/" + log_base + ".stderr");
  }
  const ustring exe = options_->bindir.isempty() ? ustring("qktar") : options_->bindir + "/qktar";
  browse_spawn_ = ctl_spawnp(new ctl_spawn(upath(exe, 1), args, upath(), browse_state_,
                                           flags == kBrowseSpawnFlags ? nullptr : browse_stdio_.data(), flags));
  // An engine that never calls back is ended once the start wait is over; the application's cancel
  // reaches it and ends it the cancel delay later.
  const uint32_t start_wait = browse_wait_ms(options_->subprocesstimeoutsecs, 30);
  browse_spawn_->set_callback_wait(start_wait);
  browse_spawn_->pass_on_cancel(browse_wait_ms(options_->aftercanceldelaysecs, 5));

  browse_man_ = ctl_man_handle(new ctl_man(key, table_, browse_state_, browse_spawn_));
  browse_key_ = key;
  table_->enter_manager(key, browse_man_);
  browse_man_->start();
  if (!browse_spawn_->wait_started_unless_ended(start_wait)) {
    output::msg(output::MSG_ERROR, "<16160>Timeout waiting on spawn for workorder %s (pid:%s).", child_wid_text.c_str(),
                pid_text.c_str());
    // One that starts after all would wait for a command loop that never comes.
    browse_spawn_->killit();
    return false;
  }

  const ctl_messagep loop = command_loop_order(drop_targetlist);
  const bool posted = loop && browse_man_->post_message(loop, ctl_queuep());
  if (browse_tracing())
    debug::printf("qksql_assist::create_browse_qktar() command loop %s", posted ? "posted" : "not posted");
  return true;
}

ctl_messagep qksql_workflow_assist::command_loop_order(bool drop_targetlist) const {
  if (!workorder_message_ || !workorder_message_->element()) return ctl_messagep();
  workorder order(workorder_message_->element()->clone(true));
  const ustring encrypt = options_->encrypt;
  if (encrypt.equals(ustring("proprietary")))
    output::msg(output::MSG_WARNING, "The browse engine's session is not encrypted: encrypt is \"proprietary\".");
  order.add_agent_directive(ustring("encrypt"), encrypt, 0, ustring("string"));
  if (drop_targetlist) {
    debug::printf("Delete targetlist section because the backup was made with older version of qksql plug-in.");
    order.set_section(workorder::section_type::targetlist, xml_messagep(new xml_message(ustring("targetlist"))));
  }
  const ctl_messagep loop(new ctl_message(ctl_mtype::perform_command_loop));
  const xml_messagep merged = order.merge_into_message(loop->element());
  return merged ? ctl_messagep(new ctl_message(merged)) : ctl_messagep();
}

int64_t qksql_workflow_assist::browse_snapup(const ctl_messagep& message, const ustring& path,
                                             std::vector<xml_messagep>& entries, bool drop_targetlist) {
  functrace trace("qksql_assist::browse_snapup");
  if (!message) return 0;
  if (!browse_man_) {
    if (browse_spawn_ && browse_tracing())
      debug::printf("qksql_assist::browse_snapup() subprocess spawnp object already exists!");
    if (create_browse_qktar(message, ustring("browse_qktar"), drop_targetlist) && browse_tracing())
      debug::printf("qksql_assist::browse_snapup() subprocess successful created");
  }
  // Set also when the start timed out: the request is posted all the same.
  if (!browse_man_) return 0;

  const ctl_messagep request(new ctl_message(ctl_mtype::list_snapup_contents));
  request->set_req_list_snapup_contents(path);
  const ctl_queuep answers(new ctl_queue(ustring("qksql_assist-list_snapup")));
  if (!browse_man_->post_message(request, answers)) return 0;
  ctl_messagep answer;
  ctl_queuep ignored;
  const int32_t wait_s = ctl_scaled_s(options_->snapupbrowsetimeoutsecs > 0 ? options_->snapupbrowsetimeoutsecs : 300);
  const ctl_queue::retcode ret = answers->dequeue(answer, ignored, static_cast<uint32_t>(wait_s));
  if (browse_tracing())
    debug::printf("qksql_assist::browse_snapup() received response %s on queue %s", ctl_queue::retcode_image(ret),
                  "qksql_assist-list_snapup");
  if (ret != ctl_queue::dequeued_ret || !answer) return 0;
  ustring answered;
  entries.clear();
  answer->get_res_list_snapup_contents(answered, entries);
  return static_cast<int64_t>(entries.size());
}

bool qksql_workflow_assist::get_snapup_list(const ctl_messagep& message) {
  functrace trace("qksql_assist::get_snapup_list");
  if (!message) return false;
  if (!browse_man_) create_browse_qktar(message, ustring("get_snapup_list"), false);
  if (!browse_man_) return true;
  const ctl_messagep request(new ctl_message(ctl_mtype::list_snapups));
  request->set_req_list_snapups();
  const ctl_queuep answers(new ctl_queue(ustring("qksql_assist-get_snapup_list")));
  if (!browse_man_->post_message(request, answers)) return true;
  ctl_messagep answer;
  ctl_queuep ignored;
  // Bounded like a listing: an engine that never answers must not hold the driver for ever.
  const int32_t wait_s = ctl_scaled_s(options_->snapupbrowsetimeoutsecs > 0 ? options_->snapupbrowsetimeoutsecs : 300);
  if (answers->dequeue(answer, ignored, static_cast<uint32_t>(wait_s)) != ctl_queue::dequeued_ret || !answer)
    return false;
  std::vector<xml_messagep> backups;
  answer->get_res_list_snapups(backups);
  return true;
}

int32_t qksql_workflow_assist::stop_browse_qktar() {
  functrace trace("qksql_assist::stop_browse_qktar");
  if (!browse_spawn_) return -1;
  // Without a manager the spawn thread never ran, so no engine will ever end.
  if (!browse_man_) {
    if (browse_tracing()) debug::printf("qksql_assist::stop_browse_qktar no engine was started");
    return -1;
  }
  if (browse_tracing()) debug::printf("qksql_assist::stop_browse_qktar sending cancel");
  if (!browse_stopped_ && browse_state_) {
    ctl_messagep cancel(new ctl_message(ctl_mtype::cancel));
    cancel->set_req_cancel(browse_state_->get_pid(), browse_state_->get_wid());
    browse_man_->post_message(cancel, ctl_queuep());
  }
  browse_stopped_ = true;
  // The engine ends by itself on the cancel; one that does not within the delay is ended. A run in
  // its final stage sends the cancel no more: the engine is ended at once. The wait after that is
  // only for the spawn thread to see the end: it is not shortened with the delay.
  const uint32_t delay =
      runstage::stage() >= RSTAGE_FINAL ? 0 : browse_wait_ms(options_->aftercanceldelaysecs, 5);
  browse_spawn_->kill_after(delay);
  int32_t result = -1;
  if (!browse_spawn_->wait_finished(delay + ctl_spawn::FINISH_WAIT_MS, result)) {
    browse_spawn_->killit();
    if (!browse_spawn_->wait_finished(ctl_spawn::FINISH_WAIT_MS, result)) {
      output::msg(output::MSG_ERROR, "<12323>Timeout on wait for sub-process");
      return -1;
    }
  }
  if (browse_tracing()) debug::printf("qksql_assist::stop_browse_qktar sub-process spawn returned %d", result);
  if (result != 0)
    output::msg(output::MSG_INFO, "<6835>Browse plugin exited with '%s'",
                platerror(result, platerror::SOURCE_SYSTEM).describe().c_str());
  browse_spawn_->join();
  browse_flagfile_.remove();
  if (browse_tracing()) debug::printf("qksql_assist::stop_browse_qktar done");
  return result;
}

bool qksql_workflow_assist::workorder_cancelled() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

qksql_workflow_assist::~qksql_workflow_assist() {
  if (browse_man_) {
    if (!browse_stopped_) stop_browse_qktar();
    // The manager's loop ends once the engine's end is reported: the engine is ended first when it
    // still runs, so the join cannot hang.
    int32_t retcode = -1;
    if (browse_spawn_ && !browse_spawn_->wait_finished(ctl_spawn::FINISH_WAIT_MS, retcode)) {
      browse_spawn_->killit();
      browse_spawn_->wait_finished(0, retcode);
    }
    browse_man_->join();
    if (table_) table_->remove_manager(browse_key_);
    browse_man_.clear();
  }
  browse_spawn_.clear();
  for (int fd : browse_stdio_)
    if (fd >= 0) ::close(fd);
}
