// The restore to files: the engine's sub-work order (restore_to_files) and the driver's step that
// runs the engine with it (qksql_restore_assist::redirect_to_file).
#include "sqlplugin/restore/restore_to_files.h"

#include <algorithm>
#include <utility>

#include "base/debug.h"
#include "base/output.h"
#include "ctl/ctl_names.h"
#include "ctl/qktarpipe.h"
#include "path/upath_win.h"
#include "platform/native_path.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_checks_support.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/functrace.h"
#include "xml/workorder.h"

namespace restore_to_files {

// The name must come in decoded: a key stored as "sa&#x2f;les" reads "sa/les" from element1(), so
// a separator held as a character reference is caught here too.
bool is_folder_name(const ustring& name) {
  return !name.isempty() && !name.contains_char('/') && !name.contains_char('\\') && !name.is_dot_or_dotdot();
}

bool is_full_path(const ustring& folder) {
  // Besides a drive or a share, a path from the root of this machine's file system stands by
  // itself: placing it under the start folder would name another folder.
  return native_path::is_windows_form(folder.c_str()) || folder.first_char() == '/' || folder.first_char() == '\\';
}

// With start folder "/home/qk" and no ticket, "out/files" first becomes "/home/qk\out/files", and
// the path image then evens the separators out to "\home\qk\out\files". With a ticket the same
// target stays relative, as "out\files".
ustring target_folder(const ustring& target, const ustring& ticket_id, const ustring& start_folder, bool& changed) {
  changed = false;
  ustring folder = target;
  if (ticket_id.isempty() && !start_folder.isempty() && !is_full_path(target)) {
    folder = start_folder + "\\" + target;
    changed = true;
  }
  const upath_win path(folder);
  ustring joined = path.image(ustring("\\"), false);
  // The Windows path keeps a root of this machine's own form as a leading separator.
  if (joined.isempty()) joined = folder;
  return joined;
}

ctl_messagep make_order(const ctl_messagep& workorder_message, const upath_sql_list& targets, uint64_t count,
                        const ustring& folder) {
  if (!workorder_message || !workorder_message->element()) return ctl_messagep();
  // The order is built on a deep copy, so clearing the target list leaves the driver's own work
  // order as it was.
  workorder order(workorder_message->element()->clone(true));
  order.clear_targetlist();
  // A count above the list's size stops at its end; targets past the count get no entry.
  const size_t used = count < targets.size() ? static_cast<size_t>(count) : targets.size();
  for (size_t i = 0; i < used; ++i) {
    const upath_sql& entry = targets[i];
    // The server's backslash travels as its character reference.
    const ustring image = entry.escaped_image(false).replace_all("\\", "&#x5c;");
    // An entry with three streams gives "f-0.0", "f-0.1" and "f-0.2", one with a single stream
    // just its key, such as "d-1"; zero streams would add nothing.
    for (int32_t n = 0; n < entry.num_vd_streams; ++n) order.add_elem(image + "/" + entry.stream_key(n));
  }
  // These flags join the ones copied from the work order, such as labelnum, which the engine still
  // needs to find the backup.
  const ustring no_type;
  order.add_agent_directive(ustring("xmlunentitifyzelpaths"), ustring("true"), -1, no_type);
  order.add_agent_directive(ustring("preservepaths"), ustring("true"), -1, no_type);
  order.add_agent_directive(ustring("target"), folder, -1, no_type);
  order.add_agent_directive(ustring("overwrite"), ustring("always"), -1, no_type);

  ctl_messagep message(new ctl_message(ctl_mtype::restore));
  const widtype id = subwid(workorder_message->get_wid(), 1);
  const pidtype pid = workorder_message->get_pid();
  message->set_wid(id);
  message->set_pid(pid);
  // The ids have to be on the message before this merge, since the result is wrapped in a new
  // message and only the key is set afterwards.
  const xml_messagep merged = order.merge_into_message(message->element());
  if (!merged) return ctl_messagep();
  ctl_messagep out(new ctl_message(merged));
  out->setkey(ctl_message::make_key(pid, id, ustring()));
  return out;
}

}  // namespace restore_to_files

// True does not mean that every database was written: refused ones show only in
// cancelled_or_aborted_targets_count_ and in the messages.
bool qksql_restore_assist::redirect_to_file(const std::vector<upath_sql>& restore_targets) {
  functrace trace("qksql_assist::redirect_to_file");
  debug::printf("Start redirect restore of backup stream to file...");
  // Checked before the folder is worked out, because an empty target joined to the start folder
  // would name the start folder itself.
  if (options_->target.isempty()) {
    output::msg(output::MSG_ERROR, "<14298>Target dir shouldn't be empty.");
    return false;
  }
  bool changed = false;
  const ustring folder = restore_to_files::target_folder(options_->target, ticket_id_, options_->start_dir, changed);
  if (changed) debug::printf("Changed target directory to %s\n", folder.c_str());
  // The files go below the target folder by server and database: a database whose name is no
  // single folder name there is refused alone, and the others are restored.
  upath_sql_list restorable;
  const size_t used = std::min<size_t>(restore_targets.size(), static_cast<size_t>(expanded_targets_count_));
  stringlist refused;
  for (size_t i = 0; i < used; ++i) {
    const upath_sql& entry = restore_targets[i];
    if (restore_to_files::is_folder_name(entry.element1())) {
      restorable.push_back(entry);
      continue;
    }
    // The image has no key, so a full and a differential backup of one refused database give one
    // message but raise the count by two.
    const ustring image = entry.escaped_image(false);
    if (!refused.contains(image)) {
      output::msg(output::MSG_ERROR,
                  "Database %s cannot be restored to files: its name is no folder name below the target folder (it "
                  "holds a path separator or is \".\" or \"..\"); it is left out.",
                  restore_checks::shown_database(entry).c_str());
      refused.push_back(image);
    }
    ++cancelled_or_aborted_targets_count_;
  }
  if (restorable.empty()) {
    output::msg(output::MSG_ERROR, "<14301>Unable to successfully process the redirect restore workorder.");
    return false;
  }
  const ctl_messagep order =
      restore_to_files::make_order(workorder_message_, restorable, static_cast<uint64_t>(restorable.size()), folder);

  qksql_qktarpipe_ctl engine(table_, order, 0, options_->engine_settings());
  // The order is tested first, so an engine without one is never started.
  if (!order || !engine.start()) {
    output::msg(output::MSG_ERROR, "<14267>Unable to spawn qktar sub-process!");
    return false;
  }
  output::msg(output::MSG_INFO, "<7732>Waiting for qktar to finish");
  int32_t code = -1;
  // The cancel check comes last, so a run cancelled while the engine still ended with code 0 is
  // also reported as failed.
  if (!wait_for_engine(engine, code) || code != 0 || workorder_cancelled()) {
    output::msg(output::MSG_ERROR, "<14301>Unable to successfully process the redirect restore workorder.");
    return false;
  }
  output::msg(output::MSG_INFO, "<14302>Redirected restore of selected database to files on location %s succesfully completed.",
              options_->target.c_str());
  return true;
}
