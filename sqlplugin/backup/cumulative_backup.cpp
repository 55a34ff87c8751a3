// Cumulative backups: the engine's begin run creates the one backup a work order's partial
// backups then add to, and each database's sub-work order is marked as a partial of it by the
// creation time the engine reported.
#include <chrono>
#include <cinttypes>
#include <memory>
#include <string>
#include <thread>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "ctl/qktarpipe.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/functrace.h"
#include "xml/workorder.h"

namespace {

bool cumulative_cancelled() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

// The pause between two looks at the creation time.
constexpr int kCreateTimePollMs = 20;

}  // namespace

void qksql_workflow_assist::cumulative_backup_begin() {
  functrace trace("qksql_workflow_assist::cumulative_backup_begin");
  if (!cumulative_ || snapupcreatetime() != 0) {
    debug::printf("Begin procedure will be skipped");
    return;
  }
  const ctl_messagep message(new ctl_message(static_cast<int32_t>(ctl_mtype::snapup)));
  {
    workorder order(message->element());
    message->set_ticket(workorder_message_->get_ticket());
    message->element()->set(ustring("sessionid"), options_->worktickethash);
    message->set_cid(workorder_message_->get_cid());
    message->set_pid(workorder_message_->get_pid());
    message->set_wid(workorder_message_->get_wid());
    // The engine's manager is found by this key (the work order's own; no sub-work order uses it).
    message->setkey(ctl_message::make_key(workorder_message_->get_pid(), workorder_message_->get_wid(), ustring()));
    order.addflag(workorder::section_type::agent_directives, ustring("freezetimeout"), ustring("0"), 0, ustring());
    order.addflag(workorder::section_type::agent_directives, ustring("freezemethod"), ustring("none"), 0, ustring());
    order.addflag(workorder::section_type::agent_directives, ustring("backupstate"), ustring("begin"), 0, ustring());
    order.merge_into_message(message->element());
  }

  int32_t exit_code = -1;
  {
    qksql_qktarpipe_ctl engine(table_, message, 0, options_->engine_settings());
    engine.add_flag(ustring("create"));
    if (!engine.start()) {
      output::msg(output::MSG_ERROR, "<14267>Unable to spawn qktar sub-process!");
    } else {
      const bool cancelled = cumulative_cancelled();
      if (cancelled) {
        debug::printf("Canceling qktar sub-process ...");
        engine.cancel();
      }
      output::msg(output::MSG_INFO, "<7732>Waiting for qktar to finish");
      // A cancelled engine is ended and reaped by the controller's end.
      if (!cancelled) engine.wait(exit_code);
    }
  }

  // The engine's status with the creation time travels through the supervisor and may reach the
  // driver after the engine's end: a begin without it leaves every partial without its backup.
  if (exit_code == 0) {
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(qk_scaled_ms(int64_t{options_->callbackporttimeoutsecs} * 1000));
    while (snapupcreatetime() == 0 && !cumulative_cancelled() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(kCreateTimePollMs));
    if (snapupcreatetime() == 0) {
      debug::printf("The cumulative backup's creation time did not arrive.");
      exit_code = -1;
    }
  }
  if (exit_code == 0)
    output::msg(output::MSG_INFO, "<19454>Cumulative Backup Begin successfully.");
  else
    output::msg(output::MSG_ERROR, "<19455>Cumulative Backup Begin Failed");
}

bool qksql_workflow_assist::cumulative_backup_wo_update(workorder& order) {
  functrace trace("qksql_workflow_assist::cumulative_backup_wo_update");
  const int64_t created = snapupcreatetime();
  ustring why;
  if (cumulative_ && order.check(why) == 0 && created != 0) {
    const ustring time(std::to_string(created));
    order.addflag(workorder::section_type::agent_directives, ustring("backupstate"), ustring("partial"), 0, ustring());
    order.addflag(workorder::section_type::agent_directives, ustring("backuptime"), time, 0, ustring());
    debug::printf("Cumulative backup partial and backuptime %s was added to workorder", time.c_str());
    return true;
  }
  if (created == 0)
    debug::printf("Partial procedure of Cumulative backup will be skipped, because snapup_create_time was not set.");
  else
    debug::printf("Partial procedure of Cumulative backup will be skipped %s", why.c_str());
  return false;
}
