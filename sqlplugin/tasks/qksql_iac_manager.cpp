/*
 * Drives the exchange between a primary plug-in and the plug-ins of its secondary replicas.
 * Outgoing messages go through forward_ctl_message, which wraps each one, queues it for the local
 * agent and waits for that agent's answer. Incoming reports go through update_client_status,
 * save_snapview_list and save_status_wrapup_summary, which record them on the replica's
 * secondary_client. The two directions meet in the per-client atomic status and the wake-up queue:
 * a report stores its status first and pushes a token after, so a driver returning from
 * wait_for_wakeup sees the new state through check_status_of_other_clients. The client table is
 * filled only in the constructor, and only on the primary side.
 */
#include "sqlplugin/tasks/qksql_iac_manager.h"

#include <chrono>
#include <utility>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "ctl/ctl_common.h"
#include "base/output.h"
#include "spawn/qkspawn.h"
#include "text/format.h"
#include "text/functrace.h"
#include "xml/ids.h"
#include "xml/workorder.h"

namespace {

// Indexed by the numeric value of iac_client_status, so the order here must follow the enum
// exactly: entry 4 is SUBWORKORDER_STARTED and entry 17 is END. A status added to the enum needs
// its name at the same position.
const char* const kIacStatusNames[] = {"NONE",
                                    "FAILED",
                                    "SENT_CANCEL_REQUEST",
                                    "SENT_SUBWORKORDER",
                                    "SUBWORKORDER_STARTED",
                                    "BACKUP_STARTED",
                                    "RESTORE_STARTED",
                                    "RESTORE_IN_PROGRESS",
                                    "RESTORE_COMPLETED",
                                    "WAITING_PRIMARY",
                                    "SEND_SUMMARY",
                                    "CREATED_VSS_SNAPSHOT",
                                    "IN_PROGRESS",
                                    "CREATED_PARTIAL_SNAPVIEW",
                                    "SUCCEEDED",
                                    "COMPLETED_WITH_ERRORS",
                                    "AVAILABLE",
                                    "END"};

bool iac_tracing() { return ctl_tracing(0x8000); }

// A wait on the agent's answer to one forwarded message.
constexpr uint32_t kForwardAnswerSecs = 60;

// Builds the status message used for wake-ups in both directions. The payload handle is left
// empty, since the receiver needs just the number. The work order id is not set here;
// forward_ctl_message stamps it before sending.
ctl_messagep iac_status_message(iac_client_status status) {
  ctl_messagep message(new ctl_message(ctl_message::type::update_fc_status));
  message->set_update_fc_status(static_cast<int32_t>(status), xml_messagep());
  return message;
}

}  // namespace

// Takes a plain number because statuses travel as integers, and a number outside 0 to END must not
// index the name table.
ustring status_image(int32_t status) {
  if (status < 0 || status > static_cast<int32_t>(iac_client_status::END)) return ustring("unknown");
  return ustring(kIacStatusNames[status]);
}

ustring status_image(iac_client_status status) { return status_image(static_cast<int32_t>(status)); }

// Subtracts the 10000 offset and adds the run-status base: 10005 gives 5 + 0x20000000 =
// 0x20000005, and the last accepted code, 10064, gives 0x20000040. With 10065, or a small code
// such as 3, the result is EXIT_MISC.
int32_t wrapup_errorcode_to_run_status(int64_t errorcode) {
  if (errorcode == 10000) return EXIT_OK;
  if (errorcode > 10000 && errorcode <= 10064) return static_cast<int32_t>(errorcode - 10000) + 0x20000000;
  return EXIT_MISC;
}

// The nonzero bounds are what wrapup_errorcode_to_run_status yields for 10001 and 10064, so the
// two ranges have to change together.
bool is_valid_run_status(int32_t status) { return status == 0 || (status >= 0x20000001 && status <= 0x20000040); }

// ---- secondary_client ----

xml_messagep secondary_client::get_secondary_snapview() const {
  // The lock covers the handle itself: one thread may store a new snapview while another reads the
  // old one.
  std::lock_guard<std::mutex> hold(snapview_lock_);
  return snapview_;
}

void secondary_client::set_secondary_snapview(const xml_messagep& snapview) {
  std::lock_guard<std::mutex> hold(snapview_lock_);
  snapview_ = snapview;
}

// Edits a clone of the primary's work order and merges the result into a new message. When there
// is no work order or it has no element, out is left as the caller passed it; when the merge
// yields nothing, out becomes null. send_subworkorder_to_secondary_replicas starts with a null
// out, so it treats both cases as a failed send.
ctl_messagep& secondary_client::get_sub_workorder(ctl_messagep& out, const ctl_messagep& workorder_message,
                                                  const upath_sql_list& targets, bool backup,
                                                  const ag_settings& settings) const {
  functrace trace("secondary_client::get_sub_workorder");
  if (!workorder_message || !workorder_message->element()) return out;
  // The same work order message is the source for every replica, so the target list and directives
  // are changed on a clone. Editing the original would carry one replica's flags into the next
  // one's order.
  workorder order(workorder_message->element()->clone(true));
  // The primary's own targets are dropped first, so the replica gets just the targets passed in.
  order.clear_targetlist();
  for (const upath_sql& target : targets) order.add_elem(target.escaped_image(true));

  const int32_t pidnum = workorder_message->get_pid().number;
  const ustring name = get_name();
  order.add_agent_directive(ustring("startsubwid"), format_string("%d", subworkorder_id_), pidnum, ustring("string"));
  order.add_agent_directive(ustring("primary"), ustring("false"), pidnum, ustring("bool"));
  order.add_agent_directive(ustring("sqlserver"), name, pidnum, ustring("string"));
  // The var folder as a Windows path; a shared one gets the replica's host as its last element, so
  // the replicas do not write into one folder.
  ustring vardir = settings.vardir.replace_all(ustring("/"), ustring("\\"));
  // Two leading backslashes mark a network share. With the folder //srv/share/var and the replica
  // HOST1\INST, the result is \\srv\share\var\HOST1; a name without an instance part is appended
  // whole. A local path such as C:/var only has its slashes turned.
  if (vardir.substr(0, 2).equals(ustring("\\\\"))) {
    const int32_t slash = name.find(ustring("\\"));
    // Adds a separator only when the last backslash is not already the final byte, so a folder
    // given with a trailing slash does not get a doubled one.
    if (vardir.rfind_char('\\') != vardir.bytelength() - 1) vardir += "\\";
    vardir += slash < 0 ? name : name.substr(0, slash);
  }
  order.add_agent_directive(ustring("vardir"), vardir, pidnum, ustring("string"));
  // A secondary's copy has to stay in the restoring state to join or rejoin its availability
  // group, hence norecovery whatever the primary's own order says.
  if (!backup) {
    order.add_agent_directive(ustring("recoveryoperation"), ustring("norecovery"), pidnum, ustring("string"));
    order.add_agent_directive(ustring("logtail"), ustring("false"), pidnum, ustring("bool"));
  }
  const xml_messagep merged = order.merge_into_message(xml_messagep());
  out = merged ? ctl_messagep(new ctl_message(merged)) : ctl_messagep();
  debug::printf("%s - Added flags to workorder primary=false, sql_server=%s and vardir=%s, parsedFlags=%s",
                "secondary_client::get_sub_workorder", name.c_str(), settings.vardir.c_str(),
                settings.parsed_flags.c_str());
  if (out) {
    ustring image;
    out->log_image(image, "");
    debug::printf("%s - sub_workorder: %s", name.c_str(), image.c_str());
  }
  return out;
}

// ---- qksql_iac_manager ----

qksql_iac_manager::qksql_iac_manager(const ctl_messagep& workorder_message, const ag_settings& settings,
                                     const address_table& replicas, const ctl_queuep& send_queue)
    : workorder_(workorder_message), settings_(settings), send_queue_(send_queue) {
  functrace trace("qksql_iac_manager::qksql_iac_manager");
  // The primary reaches itself over loopback. A secondary takes the address of the agent that
  // started its work order, which is where its statuses and summary go; without a work order the
  // address stays empty.
  primary_address_ = settings_.primary ? ustring("127.0.0.1")
                                       : (workorder_ ? workorder_->get_initiator_agent_ip() : ustring());
  output::msg(output::MSG_INFO, "Primary replica plugin runs on: '%s'", primary_address_.c_str());
  // A secondary keeps no client table, so client() returns a null handle there, and
  // update_client_status does nothing but leave a wake-up token.
  if (!settings_.primary) return;
  const bool backup = workorder_ && workorder_->get_type() == ctl_message::type::snapup;
  int32_t id = 0;
  std::lock_guard<std::mutex> hold(lock_);
  // The id grows only for an entry that becomes a client: in a backup with three entries of which
  // the second has an empty address, the other two get 100 and 200. For a restore it stays 0.
  for (const auto& [address, name] : replicas) {
    if (address.isempty() || clients_.count(address) != 0) continue;
    if (backup) id += 100;
    debug::printf("\t IP address: %s", address.c_str());
    const secondary_clientp client(new secondary_client(name, id));
    output::msg(output::MSG_INFO, "Adding '%s' with IP '%s' and subworkorder ID '%d' to the remote clients list.",
                client->get_name().c_str(), address.c_str(), id);
    clients_.emplace(address, client);
  }
}

// Ends the queue before the members are destroyed, so that a wait still in progress returns.
qksql_iac_manager::~qksql_iac_manager() { wakeups_.terminate(); }

int32_t qksql_iac_manager::client_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(clients_.size());
}

// A null handle means the address is not in the table; callers test for it before use. The
// returned handle is used after the lock is released, which works because the client guards its
// own status and snapview.
secondary_clientp qksql_iac_manager::client(const ustring& address) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = clients_.find(address);
  return it == clients_.end() ? secondary_clientp() : it->second;
}

// Returns a copy of the list so that callers can walk it without the lock. Sending inside such a
// loop can wait a long time for the agent, and the supervisor must still be able to look up
// clients meanwhile.
std::vector<std::pair<ustring, secondary_clientp>> qksql_iac_manager::clients() const {
  std::lock_guard<std::mutex> hold(lock_);
  return {clients_.begin(), clients_.end()};
}

// Sends one message and blocks until the local agent answers or the wait runs out. True means the
// agent reported error 0 for the forwarding; it says nothing about how the other plug-in acts on
// the message. A null message, a missing or refusing send queue, a time-out and an answer without
// a readable error number all give false. For an update_fc_status message the caller's object is
// changed, since its work order id is overwritten.
bool qksql_iac_manager::forward_ctl_message(const ustring& address, const ctl_messagep& message) {
  functrace trace("qksql_iac_manager::forward_ctl_message");
  if (!message) return false;
  output::msg(output::MSG_INFO, "Forwarding [%s] request to: %s",
              ctl_message::type_image(message->get_type()).c_str(), address.c_str());
  // The other side takes statuses only for its own work order.
  if (workorder_ && message->get_type() == ctl_message::type::update_fc_status) message->set_wid(workorder_->get_wid());
  const ctl_messagep envelope(new ctl_message(ctl_message::type::remote_forward));
  envelope->set_req_remote_forward(message, address, settings_.acport, true);
  // Each call has its own reply queue, so the answer to one forward cannot be taken by another one
  // running on a different thread.
  const ctl_queuep reply(new ctl_queue(ustring("remote")));
  const ctl_queue::retcode queued = send_queue_ ? send_queue_->enqueue(envelope, reply) : ctl_queue::null_ret;
  if (iac_tracing()) debug::printf("qksql_iac_manager::forward_ctl_message(), enqueue ret %d", queued);
  if (queued != ctl_queue::enqueued_ret) return false;
  debug::printf("qksql_iac_manager::forward_ctl_message() dequeuing response on queue %s", reply->name().c_str());
  ctl_messagep answer;
  ctl_queuep none;
  const ctl_queue::retcode got =
      reply->dequeue(answer, none, static_cast<uint32_t>((qk_scaled_ms(kForwardAnswerSecs * 1000) + 999) / 1000));
  debug::printf("qksql_iac_manager::forward_ctl_message() received response %s on queue %s",
                ctl_queue::retcode_image(got), reply->name().c_str());
  if (got != ctl_queue::dequeued_ret || !answer) return false;
  if (iac_tracing()) {
    ustring image;
    answer->log_image(image, "");
    debug::printf("responsep: %s", image.c_str());
  }
  // Starts at -1 and returns to it when the answer cannot be read, so such an answer lands in the
  // default branch and is never mistaken for the success value 0.
  int32_t error_number = -1;
  if (!answer->get_res_remote_forward(error_number)) error_number = -1;
  switch (error_number) {
    case 0:
      return true;
    case 2:
      output::msg(output::MSG_ERROR,
                  "Unable to connect to the remote client '%s', error code: %d. Please ensure that the remote backup "
                  "agent is running.",
                  address.c_str(), error_number);
      break;
    case 4:
      output::msg(output::MSG_ERROR,
                  "Timeout waiting for a response from remote client '%s', error code: %d. Please increase the "
                  "timeout value (i.e. --remotebrowse-timeout=500).",
                  address.c_str(), error_number);
      break;
    default:
      output::msg(output::MSG_ERROR, "Unable to forward a ctl message to the remote client '%s', error code: %d.",
                  address.c_str(), error_number);
      break;
  }
  return false;
}

// Tries every client even after one fails, so a single unreachable replica does not keep the
// others from starting. The result is false if any send failed, and true for an empty table.
bool qksql_iac_manager::send_subworkorder_to_secondary_replicas(const upath_sql_list& targets, bool backup) {
  functrace trace("qksql_iac_manager::send_subworkorder_to_secondary_replicas");
  const auto list = clients();
  output::msg(output::MSG_INFO, "Number of remote clients: [%d]", static_cast<int32_t>(list.size()));
  bool all = true;
  for (const auto& [address, client] : list) {
    ctl_messagep order;
    client->get_sub_workorder(order, workorder_, targets, backup, settings_);
    // Read before the send, because it is the value move_status compares with afterwards. If a
    // client at NONE reports SUBWORKORDER_STARTED while the forward is still waiting, the exchange
    // from NONE fails and the report stays.
    const iac_client_status before = client->get_status();
    if (order && forward_ctl_message(address, order)) {
      // A replica whose plug-in already reported (it may, before the agent's answer is here)
      // keeps its report.
      client->move_status(before, iac_client_status::SENT_SUBWORKORDER);
    } else {
      output::msg(output::MSG_ERROR, "[%s] is unable to forward CTL sub-workorder to [%s].",
                  settings_.hostname.upper().c_str(), client->get_name().c_str());
      // Marking the client FAILED makes check_status_of_other_clients count it as finished, and
      // the token left by the update lets a waiting driver notice at once.
      update_client_status(address, iac_client_status::FAILED);
      all = false;
    }
  }
  return all;
}

bool qksql_iac_manager::wakeup_secondary_replicas(const address_table& replicas, iac_client_status filter,
                                                  iac_client_status new_status) {
  functrace trace("qksql_iac_manager::wakeup_secondary_replicas");
  bool all = true;
  for (const auto& entry : replicas) {
    const ustring& address = entry.first;
    const secondary_clientp found = client(address);
    // Entries without a client, or whose client stands at another status, are skipped and do not
    // turn the result false.
    if (!found || found->get_status() != filter) continue;
    debug::printf("Sending wake-up signal to '%s' replica with status '%s'.", found->get_name().c_str(),
                  status_image(filter).c_str());
    // The message carries the filter status, the one the replica itself reported, and not the new
    // status, which is kept only on this side.
    if (forward_ctl_message(address, iac_status_message(filter))) {
      // The replica may answer the wake-up before this line runs (a quick sub-work order ends
      // with its summary; a restore's replica woken at AVAILABLE reports SUBWORKORDER_STARTED):
      // its report stands and has left its own wake-up token, the wake-up's status does not
      // overwrite it.
      if (found->move_status(filter, new_status)) {
        output::msg(output::MSG_INFO, "Remote client: %s (%s), Status: %s", found->get_name().c_str(),
                    address.c_str(), status_image(new_status).c_str());
        // BACKUP_STARTED leaves no token here, just as in update_client_status: the driver has
        // nothing to do until the replica reports again. Other new statuses, such as
        // WAITING_PRIMARY, wake it to check the table.
        if (new_status != iac_client_status::BACKUP_STARTED) wakeup();
      }
      debug::printf("Wake-up message was sent to '%s' replica with IP = %s", found->get_name().c_str(),
                    address.c_str());
    } else {
      output::msg(output::MSG_ERROR, "[%s] is unable to wake-up sub-workorder on [%s]",
                  settings_.hostname.upper().c_str(), found->get_name().c_str());
      all = false;
    }
  }
  return all;
}

bool qksql_iac_manager::wakeup_secondary_replicas(const address_table& replicas, bool backup) {
  return wakeup_secondary_replicas(replicas, iac_client_status::SUBWORKORDER_STARTED,
                                   backup ? iac_client_status::BACKUP_STARTED : iac_client_status::WAITING_PRIMARY);
}

bool qksql_iac_manager::wakup_primary_workorder(iac_client_status status) {
  functrace trace("qksql_iac_manager::wakup_primary_workorder");
  return forward_ctl_message(primary_address_, iac_status_message(status));
}

bool qksql_iac_manager::forward_message_to_primary(const ctl_messagep& message) {
  return forward_ctl_message(primary_address_, message);
}

bool qksql_iac_manager::send_status_to_secondary(const ustring& address, const ctl_messagep& message) {
  functrace trace("qksql_iac_manager::send_status_to_secondary");
  const secondary_clientp found = client(address);
  if (!found || found->get_status() != iac_client_status::WAITING_PRIMARY) return true;
  debug::printf("Status message send to secondary replica '%s'.", found->get_name().c_str());
  return forward_ctl_message(address, message);
}

// Asks a replica's plug-in to cancel, using the process and work order ids of the primary's own
// order. Either outcome changes the client's status and wakes the driver. A sent request is not a
// finished state: the client holds up check_status_of_other_clients until it reports an end, while
// a failed send counts as finished immediately.
void qksql_iac_manager::terminate_subworkorder_on_specified_replica(const ustring& address) {
  functrace trace("qksql_iac_manager::terminate_subworkorder_on_specified_replica");
  const ctl_messagep cancel(new ctl_message(ctl_message::type::cancel));
  const pidtype pid = workorder_ ? workorder_->get_pid() : pidtype();
  const widtype wid = workorder_ ? workorder_->get_wid() : widtype();
  if (settings_.hostname.isempty())
    cancel->set_req_cancel(pid, wid);
  else
    cancel->set_req_cancel(pid, wid, settings_.hostname);
  if (forward_ctl_message(address, cancel)) {
    update_client_status(address, iac_client_status::SENT_CANCEL_REQUEST);
  } else {
    output::msg(output::MSG_ERROR, "[%s] is unable to forward CTL cancel request to [%s].",
                settings_.hostname.upper().c_str(), address.c_str());
    update_client_status(address, iac_client_status::FAILED);
  }
}

// Records a reported status and wakes the driver where the report may end a wait. An address
// without a client still produces a token, which is how a secondary's driver, having no table, is
// woken by the primary. The result is true in every case, so callers cannot use it to detect an
// unknown address.
bool qksql_iac_manager::update_client_status(const ustring& address, iac_client_status status) {
  const secondary_clientp found = client(address);
  if (found) {
    // The final summary may come after the wrap-up that finished the replica: the waits count a
    // finished replica as done, so its final status stays.
    const iac_client_status current = found->get_status();
    if (status == iac_client_status::SEND_SUMMARY &&
        (current == iac_client_status::SUCCEEDED || current == iac_client_status::COMPLETED_WITH_ERRORS ||
         current == iac_client_status::FAILED)) {
      debug::printf("Remote client: %s (%s) sent its summary, keeps status %s", found->get_name().c_str(),
                    address.c_str(), status_image(current).c_str());
      return true;
    }
    output::msg(output::MSG_INFO, "Remote client: %s (%s), Status: %s", found->get_name().c_str(), address.c_str(),
                status_image(status).c_str());
    // The status has to be stored before the token is pushed below; in the other order the driver
    // could wake, read the old status and go back to waiting.
    found->set_status(status);
    // These three statuses do not end a wait, so they are stored without a token.
    if (status == iac_client_status::SENT_SUBWORKORDER || status == iac_client_status::BACKUP_STARTED ||
        status == iac_client_status::SEND_SUMMARY)
      return true;
  }
  wakeup();
  return true;
}

// Finished clients are passed over but clear exact, so a caller can tell "all stand there" from
// "nobody is left to wait for". With one client SUCCEEDED and one at SUBWORKORDER_STARTED, a check
// for SUBWORKORDER_STARTED returns true with exact false. An unfinished client at any other
// status, even a later one such as BACKUP_STARTED, returns false. If no client matches the filter,
// both values are true.
bool qksql_iac_manager::check_status_of_other_clients(iac_client_status status, bool& exact,
                                                      const ustring& name_filter) const {
  exact = true;
  for (const auto& [address, found] : clients()) {
    const ustring name = found->get_name();
    if (!name_filter.isempty() && !name.equals_nocase(name_filter)) continue;
    const iac_client_status current = found->get_status();
    debug::printf("secondary_client:[%s], current status: %s, status for check: %s", name.c_str(),
                  status_image(current).c_str(), status_image(status).c_str());
    if (current == iac_client_status::FAILED || current == iac_client_status::SUCCEEDED ||
        current == iac_client_status::COMPLETED_WITH_ERRORS) {
      exact = false;
      continue;
    }
    if (current != status) {
      exact = false;
      return false;
    }
  }
  return true;
}

bool qksql_iac_manager::wait_for_wakeup(uint32_t seconds, bool& terminated) {
  terminated = false;
  const auto start = std::chrono::steady_clock::now();
  // Zero milliseconds means no limit, so a nonzero wait that scales down to nothing is raised to 1
  // ms instead of turning into an endless one.
  const uint32_t ms = seconds == 0 ? 0 : static_cast<uint32_t>(std::max<int64_t>(1, qk_scaled_ms(int64_t{seconds} * 1000)));
  const componentp token = wakeups_.wait_pop(terminated, ms);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  debug::printf("Waiting duration: %.1f seconds", waited);
  // A token counts as a wake-up even if the queue was shut down at the same time, so terminated is
  // cleared. The shutdown is seen by a later wait that finds no token.
  if (token) {
    terminated = false;
    return false;
  }
  return true;
}

// The token carries no data; it only says that something changed. The driver has to read the
// client statuses again after each one.
void qksql_iac_manager::wakeup() { wakeups_.push(new container()); }

void qksql_iac_manager::terminate() { wakeups_.terminate(); }

// Stores the replica's partial snapview without touching its status or leaving a token, so the
// driver learns of it only through a separate status update. False means that no client stands at
// the address.
bool qksql_iac_manager::save_snapview_list(const xml_messagep& payload, const ustring& address) {
  const secondary_clientp found = client(address);
  if (!found) return false;
  output::msg(output::MSG_INFO, "Partial snapview succesfully received from back-end client %s (%s).",
              address.c_str(), found->get_name().c_str());
  found->set_secondary_snapview(payload);
  debug::printf("\n %s", payload ? payload->write_to_string().c_str() : "");
  return true;
}

// Turns a replica's final summary into its end status. The message is changed in place to carry
// the sub-work order's id, so the caller holds the rewritten message afterwards. False means a
// null message or an unknown address; in that case no status changes and no token is left.
bool qksql_iac_manager::save_status_wrapup_summary(const ctl_messagep& message, const ustring& address) {
  functrace trace("qksql_iac_manager::save_status_wrapup_summary");
  const secondary_clientp found = client(address);
  if (!found || !message) return false;
  if (workorder_) message->set_wid(subwid(workorder_->get_wid(), found->get_subworkorder_id()));
  datetime start;
  datetime finish;
  ustring realm;
  int32_t exitcode = 0;
  int32_t errorcode = 0;
  int32_t newbytes = 0;
  int32_t numbytes = 0;
  message->get_res_status_wrapup_summary(start, finish, realm, exitcode, errorcode, newbytes, numbytes);
  const ustring name = found->get_name();
  iac_client_status status = iac_client_status::SUCCEEDED;
  if (errorcode == 0) {
    output::msg(output::MSG_INFO, "The secondary replica plug-in on client %s (%s) completed successfully.",
                name.c_str(), address.c_str());
  } else {
    const int32_t run_status = wrapup_errorcode_to_run_status(errorcode);
    output::msg(output::MSG_ERROR,
                "The secondary replica plug-in on client %s (%s) terminated with errorcode %ld: %s\nPlease examine "
                "the logs on client %s for details.",
                name.c_str(), address.c_str(), static_cast<long>(errorcode), exit_code_text(run_status).c_str(),
                name.c_str());
    // Only the run status for a finish with errors becomes COMPLETED_WITH_ERRORS. A code outside
    // the mapped range, such as 3, turns into EXIT_MISC and counts as FAILED.
    status = run_status == EXIT_OK_WITH_ERRORS ? iac_client_status::COMPLETED_WITH_ERRORS : iac_client_status::FAILED;
  }
  // Goes through update_client_status so that the end status also leaves a token. From here on a
  // late SEND_SUMMARY for this client no longer replaces it.
  return update_client_status(address, status);
}
