// The validation of a stored backup: one engine run whose sub-work order lists every stream of
// every expanded target; the engine reads them back and its exit code is the verdict.
#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/functrace.h"
#include "xml/ids.h"
#include "xml/workorder.h"

// Builds the one sub-work order the engine run reads. The caller's message is cloned, so it keeps
// its own target list, and only the clone gets the per-stream entries. A target with three streams
// and the mark "s" gives three entries, ending in .s0, .s1 and .s2; a target with zero streams
// gives none. The result is empty when there is no message, when a stream cannot be added or when
// the merge fails.
ctl_messagep qksql_workflow_assist::validation_workorder(const ctl_messagep& message, const upath_sql_list& targets) {
  if (!message || !message->element()) return ctl_messagep();
  workorder order(message->element()->clone(true));
  order.set_section(workorder::section_type::targetlist, xml_messagep(new xml_message(ustring("targetlist"))));
  for (const upath_sql& target : targets) {
    for (int32_t n = 0; n < target.num_vd_streams; ++n) {
      const ustring text = target.escaped_image(false) + "/" + target.stream_key(n);
      const upath_sql stream(text, 3, ustring("/"), false);
      if (stream.isempty() || !order.add_elem(stream.escaped_image(false) + "/" + stream.element2())) {
        // One bad stream gives up the whole order: leaving it out would let a validation pass
        // without having read it.
        output::msg(output::MSG_ERROR, "<17391>Target '%s' could not be added to workorder", text.c_str());
        return ctl_messagep();
      }
    }
  }
  const xml_messagep completed = order.merge_into_message(xml_messagep());
  if (!completed) return ctl_messagep();
  const ctl_messagep run(new ctl_message(completed));
  // Key and id must agree, since the run's wrap-up is looked up by this key: pid 3006 and id X
  // give "3006-X#1".
  const widtype wid = subwid(message->get_wid(), 1);
  run->set_wid(wid);
  run->setkey(ctl_message::make_key(message->get_pid(), wid, ustring()));
  return run;
}

bool qksql_workflow_assist::validate_backup(const ctl_messagep& message, target_container& list) {
  functrace trace("qksql_assist::validate_backup");
  const ctl_messagep run = validation_workorder(message, list.get_list());
  if (!run) return false;
  qksql_qktarpipe_ctl pipe(table_, run, 0, options_->engine_settings());
  if (!pipe.start()) {
    output::msg(output::MSG_ERROR, "<14267>Unable to spawn qktar sub-process!");
    return false;
  }
  // Starts as a failure, so only a zero that the wait stores can count as success.
  int32_t exit_code = -1;
  if (!wait_for_engine(pipe, exit_code)) return false;
  if (exit_code != 0) {
    output::msg(output::MSG_ERROR, "<16258>Qktar completed with error code: %d", exit_code);
    return false;
  }
  return true;
}
