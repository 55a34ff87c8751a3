// The merged backup view: after a work order's tasks, the partial backups that wrapped up become
// one backup through one more engine run ("makeview"), with the plug-in's metadata document and
// the three browse views attached as comment files; and the option metadata, which prints the
// metadata document stored with a backup instead of restoring it.
//
// sqlmeta.xml and the view files are written whole or not at all (each a new file moved to its
// name), into a folder of the merge's own (workorder_folder.h): other work orders run on the same
// install at the same time. A merge whose comment files could not all be written stores nothing,
// rather than a backup that a later restore cannot read.
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "browse/view_files.h"
#include "ctl/ctl_common.h"
#include "file/filesys.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/backup/snapview_rework.h"
#include "sqlplugin/backup/workorder_folder.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/tasks/qksql_task.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "text/functrace.h"
#include "text/stringlist.h"
#include "xml/ids.h"
#include "xml/workorder.h"

namespace {

bool snapview_tracing() { return ctl_tracing(0x8000); }

// The engine's slices while the driver waits for it: short enough to see a cancel soon.
constexpr int32_t kEngineWaitSliceMs = 200;

// A document that holds nothing: no element, or a root without children.
bool empty_metadata(const qksql_metadata& document) {
  const xml_messagep& root = document.root();
  return !root || root->tag.isempty() || root->children.empty();
}

// The sub-work orders (under wid) of the streams of every database task that did not complete:
// its statement failed, or one of its streams did. Their engines may have stored their part well,
// but the database was not backed up whole, so none of its streams belongs in the view.
std::vector<widtype> streams_of_failed_databases(const qksql_task_scheduler& ran, const widtype& wid) {
  std::vector<widtype> out;
  for (const qksql_database_task_containerp& container : ran.get_containers())
    for (const qksql_task_basep& database : container->get_subtasks()) {
      if (database->get_status() == task_status::COMPLETED &&
          database->get_statement_outcome() != qksql_task_base::statement_outcome::FAILED)
        continue;
      for (const qksql_task_basep& stream : database->get_subtasks())
        if (stream->get_subworkorder_number() >= 0) out.push_back(subwid(wid, stream->get_subworkorder_number()));
    }
  return out;
}

}  // namespace

void qksql_workflow_assist::create_snapview(bool is_snapup, stringlist& chain_refs_after_full, stringlist& chain_refs) {
  functrace trace("qksql_assist::create_snapview");
  if (!is_snapup) {
    if (!redirected_restore_ && !validation_failed_) snapview_targets_count_ = expanded_targets_count_;
    return;
  }
  xml_messagep summary;
  if (alwayson() && secondary_replica_summary(summary)) {
    output::msg(output::MSG_INFO, "<17396>Backup was performed on secondary replica.");
    if (!summary) return;
    auto count = [&summary](const char* name) { return summary->get_unescaped(ustring(name)).touint64(); };
    expanded_targets_count_ = count("expanded_targets_count");
    cancelled_or_aborted_targets_count_ = count("cancelled_or_aborted_targets_count");
    snapview_targets_count_ = count("snapview_targets_count");
    skip_db_error_count_ = static_cast<int32_t>(count("skip_db_error_count"));
    restore_metadata_exitcode_ = static_cast<int32_t>(count("restore_metadata_exitcode"));
    return;
  }
  if (!incremental_after_full_) {
    settle_backup_chains(chain_refs);
    snapview_targets_count_ = make_snapview(chain_refs, true, false, false, false);
  } else if (!chain_refs_after_full.isempty()) {
    snapview_failure_counted_ = false;
    snapview_targets_count_ = make_snapview(chain_refs_after_full, true, false, false, false);
    snapview_targets_count_ += make_snapview(chain_refs, false, false, true, false);
    snapview_targets_count_ += make_snapview(chain_refs, false, false, false, false);
  } else {
    incremental_after_full_ = false;
    settle_backup_chains(chain_refs);
    snapview_targets_count_ = make_snapview(chain_refs, true, false, false, false);
  }
}

uint64_t qksql_workflow_assist::make_snapview(const stringlist& previous_backups, bool first_pass, bool taillog_merge,
                                              bool full_only, bool online_recovery_only) {
  functrace trace("qksql_assist::make_snapview");
  if (workorder_cancelled()) return 0;
  // The comment files are written there, read by the engine, and removed with the folder when
  // this merge returns.
  workorder_folder files;
  ustring error;
  if (!files.make(options_->vardir, workorder_message_ ? workorder_message_->get_wid() : widtype(), error)) {
    output::msg(output::MSG_ERROR, "Unable to store the comment files of the backup: %s", error.c_str());
    return 0;
  }
  stringlist view_files;
  const snapview_xml view =
      snapview_view(files.path(), view_files, first_pass, taillog_merge, full_only, online_recovery_only);
  const int32_t entries = view.valid() ? view.file_count() : 0;
  if (entries <= 0) {
    if (snapview_tracing())
      debug::printf("qksql_assist()::make_snapview() snapview object valid=%d, entry_count=%d", view.valid() ? 1 : 0,
                    entries);
    return 0;
  }
  const ctl_messagep order =
      snapview_workorder(view, previous_backups, files.path(), view_files, first_pass, taillog_merge, full_only);
  if (!order) return 0;

  output::msg(output::MSG_INFO, "<7067>Creating manager for snapview");
  qksql_qktarpipe_ctl pipe(table_, order, 0, options_->engine_settings());
  pipe.add_arg(ustring("backup-type"), snapview_backup_type(taillog_merge));
  if (!pipe.start()) {
    output::msg(output::MSG_ERROR, "<14267>Unable to spawn qktar sub-process!");
    return 0;
  }
  output::msg(output::MSG_INFO, "<7732>Waiting for qktar to finish");
  int32_t exit_code = -1;
  if (wait_for_engine(pipe, exit_code) && exit_code == 0) return static_cast<uint64_t>(view.file_count());
  output::msg(output::MSG_ERROR, "<14296>Unable to successfully process snapview workorder.");
  if (incremental_after_full_ && !snapview_failure_counted_) {
    ++skip_db_error_count_;
    snapview_failure_counted_ = true;
  }
  return 0;
}

snapview_xml qksql_workflow_assist::snapview_view(const ustring& folder, stringlist& view_files, bool first_pass,
                                                  bool taillog_merge, bool full_only, bool online_recovery_only) {
  view_files.clear();
  if (!first_pass || online_recovery_only) {
    debug::printf("Create new fresh sql metadata.");
    metadata_ = qksql_metadata::create();
  }
  metadata_.set_threadpool_size(options_->max_parallel);
  std::vector<widtype> left_out;
  if (const qksql_task_schedulerp held = scheduler()) {
    if (workorder_message_) left_out = streams_of_failed_databases(*held, workorder_message_->get_wid());
    output::msg(output::MSG_INFO, "<16260>Generating sql metadata ...");
    if (!held->generate_sql_metadata(first_pass, skip_db_error_count_, metadata_, incremental_after_full_, full_only,
                                     folder, view_files)) {
      output::msg(output::MSG_ERROR, "<14294>An error occurred when generating sql metadata");
      return snapview_xml();
    }
  }
  if (snapview_tracing()) debug::printf("qksql_assist()::make_snapview() creating snapview object");
  const snapview_xml accumulated(summaries_.create_snapview(workorder_message_, left_out));
  debug::printf("make_snapview snapview_obj: %s", accumulated.image("").c_str());

  snapview_rework how;
  how.kind = incremental_after_full_ ? snapview_rework::mode::incremental_after_full
             : taillog_merge         ? snapview_rework::mode::taillog
                                     : snapview_rework::mode::ordinary;
  how.first_pass = first_pass;
  how.full_only = full_only;
  how.online_recovery_only = online_recovery_only;
  how.online_recovery_target = [this](const upath_sql& database) { return is_online_recovery_target(database); };
  how.renamed = renamed_streams_;
  const snapview_xml view = rework_snapview(accumulated, how);
  if (taillog_merge && !incremental_after_full_) taillog_metadata_ = metadata_;
  debug::printf("qksql_assist()::make_snapview() snapview object valid %d, entry_count %d, image '%s'",
                view.valid() ? 1 : 0, view.valid() ? view.file_count() : 0, view.image("").c_str());
  return view;
}

ctl_messagep qksql_workflow_assist::snapview_workorder(const snapview_xml& view, const stringlist& previous_backups,
                                                       const ustring& folder, const stringlist& view_files,
                                                       bool first_pass, bool taillog_merge, bool full_only) {
  const ctl_messagep& base = taillog_merge && taillog_message_ ? taillog_message_ : workorder_message_;
  if (!base || !base->element() || !view.valid()) return ctl_messagep();
  ustring account;
  bool is_file = true, internal = false;
  int32_t labelnum = 0;
  ustring hextime, fullname, saveas;
  view.get_file_entry(0, is_file, account, labelnum, hextime, fullname, internal, saveas);

  workorder order(base->element()->clone(true));
  const ustring string_type("string");
  auto flag = [&order, &string_type](const char* name, const ustring& value) {
    order.add_agent_directive(ustring(name), value, 0, string_type);
  };
  flag("makeview", ustring("true"));
  flag("encrypt", options_->encrypt);
  flag("encrypt-strength", options_->encrypt_strength);
  {
    const workorder own(workorder_message_->element()->clone(true));
    const ustring kln = own.findflag(ustring("kln-encrypt-strength"), 3001, 2);
    if (!kln.isempty()) flag("kln-encrypt-strength", kln);
  }
  flag("freezetimeout", ustring("0"));
  flag("freezemethod", ustring("none"));
  for (const char* name :
       {"makeview_nosubsysteminfos", "makeview_pluginmerge", "xmlunentitifyzelpaths", "incpartials", "nocache"})
    flag(name, ustring("true"));
  if (!options_->label.isempty() && !taillog_merge) flag("label", options_->label);

  bool labelled = false;
  if (incremental_after_full_ && (first_pass || full_only)) {
    ustring label = order.findflag(ustring("label"), 0, 1);
    order.removeflag(ustring("label"));
    const char* suffix = full_only ? "Full_backup_only" : "Forced_incremental";
    ++snapview_sequence_;
    if (label.isempty()) label = subwid(workorder_message_->get_wid(), snapview_sequence_).image(true);
    flag("label", label + " " + suffix);
    labelled = true;
  }

  // The folder is this machine's: its files are named with "/".
  const ustring sqlmeta = filesys::join(folder.isempty() ? ustring(".") : folder, ustring("sqlmeta.xml"));
  const ustring text = metadata_.image();
  ustring error;
  if (!write_whole_file(sqlmeta, text, error)) {
    output::msg(output::MSG_ERROR, "Unable to write the sql metadata of the backup to %s: %s", sqlmeta.c_str(),
                error.c_str());
    return ctl_messagep();
  }
  debug::printf("sqlmetadataout: %s", text.c_str());
  flag("commentfile", ustring("sqlmeta=") + sqlmeta);
  // Only the view files the metadata step wrote: the engine fails a merge whose file it cannot read.
  for (const ustring& file : view_files) flag("commentfile", file);

  snapview_xml merged = view;
  if (!options_->brtype.equals(ustring("full")) || taillog_merge || incremental_after_full_) {
    for (const ustring& reference : previous_backups) {
      int32_t number = 0;
      ustring name;
      if (read_chain_reference(reference, number, name))
        merged.add_file(true, account, number, ustring(), name, ustring());
      else
        debug::printf("qksql_assist::make_snapview() chain reference '%s' names no backup", reference.c_str());
    }
  }
  order.add_targetlist(merged);

  const int32_t type = taillog_merge ? static_cast<int32_t>(ctl_mtype::snapup) : workorder_message_->get_type();
  const ctl_messagep message(new ctl_message(type));
  message->set_pid(workorder_message_->get_pid());
  message->set_wid(subwid(workorder_message_->get_wid(), labelled ? snapview_sequence_ : 0));
  message->check_message_type(ctl_mtype::snapup);
  if (options_->clearsessionticket) message->set_ticket(ustring());
  const xml_messagep completed = order.merge_into_message(message->element());
  if (!completed) {
    if (snapview_tracing()) debug::printf("qksql_assist::make_snapview() Cannot allocate section for snapview");
    return ctl_messagep();
  }
  return ctl_messagep(new ctl_message(completed));
}

ustring qksql_workflow_assist::snapview_backup_type(bool taillog_merge) const {
  if (taillog_merge) return ustring("incremental_full");
  if (snapview_full_) return ustring("level0_full");
  if (options_->brtype.equals(ustring("differential"))) return ustring("differential_full");
  if (options_->brtype.equals(ustring("incremental"))) return ustring("incremental_full");
  return ustring("level0_full");
}

bool qksql_workflow_assist::set_metadata_container(bool is_snapup) {
  functrace trace("qksql_assist::set_metadata_container");
  if (!options_->metadata || is_snapup) return false;
  restore_metadata_exitcode_ = EXIT_BAD_FLAGS;
  const ustring labelnum = options_->labelnum;
  if (labelnum.isempty()) {
    output::msg(output::MSG_ERROR, "<14292>Cannot retrieve backup metadata: label number is empty.");
    return true;
  }
  qksql_metadata document;
  int32_t code = sqlmeta_load_from_snapup(document, labelnum);
  // A backup without a metadata document has nothing to show: that is no success.
  if (code == 0 && empty_metadata(document)) code = EXIT_MISC;
  restore_metadata_exitcode_ = code;
  if (code != 0) {
    output::msg(output::MSG_ERROR, "<14291>Metadata for backup number '%s' is empty.", labelnum.c_str());
    return true;
  }
  output::msg(output::MSG_INFO, "<11921>sqlmetadata for labelnum '%s':\n\n%s", labelnum.c_str(),
              document.image().c_str());
  return true;
}

bool qksql_workflow_assist::is_online_recovery_target(const upath_sql&) const { return false; }

bool qksql_workflow_assist::secondary_replica_summary(xml_messagep& summary) const {
  const qksql_availability_groupp held = group();
  if (!held || !held->backup_on_secondary()) return false;
  summary = held->secondary_summary();
  return true;
}

bool qksql_workflow_assist::wait_for_engine(qksql_qktarpipe_ctl& pipe, int32_t& exit_code) {
  bool cancelled = false;
  int32_t code = -1;
  while (pipe.wait_exit(code, kEngineWaitSliceMs)) {
    if (!cancelled && workorder_cancelled()) {
      // The cancel pauses up to the cancel delay and then ends the engine.
      cancelled = true;
      pipe.cancel();
    }
  }
  return pipe.wait(exit_code) || exit_code != -1;
}
