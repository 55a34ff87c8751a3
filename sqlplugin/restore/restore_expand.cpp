// The restore's target expansion: the work order's selection, against the stored backup's
// metadata (or, for a backup of the old layout, its browse tree), becomes the ordered list of
// restore targets, one per backup to restore, each backup after the ones it depends on and
// every one but the last of its database restored WITH NORECOVERY. On the way the redirections
// of the work order are read (and, with a destination per entry, rewritten into the option), and
// every file the user redirected must be one the restored backups hold.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "browse/exclude.h"
#include "ctl/ctl_common.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/functrace.h"
#include "xml/workorder.h"

namespace {

const char kExpand[] = "qksql_restore_assist::expand_targets";

// The restore-destination option's value for a destination per target-list entry.
constexpr int32_t kRestoreToMultipleDestinations = 3;

// A recorded cancel or failure of the work order.
bool expansion_stopped() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

// The restore's optional trace lines.
bool expansion_tracing() { return ctl_tracing(0x8000); }

// The option's value read as "source=destination" or "source".
struct redirect_value {
  ustring source;
  ustring destination;
  bool has_destination = false;
  bool valid = false;
};

redirect_value parse_redirect_value(const ustring& value) {
  redirect_value out;
  const std::string text = value.to_std();
  const size_t first = text.find('=');
  if (text.empty() || (first != std::string::npos && text.find('=', first + 1) != std::string::npos)) return out;
  out.valid = true;
  out.has_destination = first != std::string::npos;
  out.source = ustring(text.substr(0, first).c_str());
  if (out.has_destination) out.destination = ustring(text.substr(first + 1).c_str());
  return out;
}

// The position of the last differential among one database's backups; 0 for none.
size_t last_differential(const upath_sql_list& chain) {
  size_t last = 0;
  for (size_t i = 0; i < chain.size(); ++i)
    if (chain[i].key_kind().equals_nocase(ustring("d"))) last = i;
  return last;
}

// Whether the list holds an entry naming the same backup (server, database and key).
bool holds_backup(const upath_sql_list& list, const upath_sql& t) {
  int32_t at = 0;
  return upath_sql::find(list, t, at);
}

}  // namespace

upath_sql_list qksql_restore_assist::expand_targets(const ctl_messagep& message) {
  functrace trace(kExpand);
  if (!message || !message->element()) return upath_sql_list();
  workorder order(message->element());
  if (expansion_stopped()) return upath_sql_list();

  ticket_id_ = order.get_sessionticket_attr(ustring("id"));
  options_->read_program_cmdfile();

  if (!options_->disableinmplicitexcludes) exclude_list_.push_back(ustring("*/tempdb"));
  debug::printf("%s targets  '%s'", kExpand, target_list_.join('|').c_str());
  debug::printf("%s includes '%s'", kExpand, include_list_.join('|').c_str());
  debug::printf("%s excludes '%s'", kExpand, exclude_list_.join('|').c_str());
  exclude includes(false, true);
  exclude excludes(true, true);
  for (const ustring& pattern : include_list_) includes.enter_single(pattern);
  for (const ustring& pattern : exclude_list_) excludes.enter_single(pattern);

  if (options_->labelnum.isempty() && !options_->label.isempty()) {
    xml_messagep answer;
    ustring labelnum;
    if (!browse_snapup_label(options_->label, answer, labelnum) || labelnum.isempty()) {
      output::msg(output::MSG_ERROR, "<16261>Unable to browse snapup");
      return upath_sql_list();
    }
    options_->labelnum = labelnum;
    output::msg(output::MSG_INFO, "<16262>Setting up labelnum: (%s) for given label: (%s)", labelnum.c_str(),
                options_->label.c_str());
  }
  // The work order's document is the stored backup's: one stored without a document (an older
  // plug-in's) leaves it empty, which is the old layout.
  metadata_ = qksql_metadata();
  ustring load_failure;
  if (sqlmeta_load_from_snapup(metadata_, options_->labelnum, &load_failure) != 0) {
    // The engine could not give the document (it failed, or its answer was no document): expanded
    // as an older plug-in's backup, from the streams its browse shows, a chain would shrink to its
    // full backup and the restore report that as the restore asked for. The cause comes first: it
    // is the run's reason.
    if (!load_failure.isempty()) output::msg(output::MSG_ERROR, "%s.", load_failure.c_str());
    output::msg(output::MSG_ERROR, "<11978>Unable to load metadata from snapup.");
    return upath_sql_list();
  }

  const bool old = old_layout();
  options_->max_parallel = std::max(options_->max_parallel, metadata_.get_threadpool_size());

  sql_redirect_map redirect_table;
  stringlist redirect_values;
  read_redirect_option(redirect_table, redirect_values);
  ustring previous_destination;
  if (options_->restore_destination == kRestoreToMultipleDestinations &&
      !read_destinations(order, old, redirect_table, redirect_values, previous_destination))
    return upath_sql_list();

  upath_sql_list expanded;
  std::vector<xml_messagep> instances;
  stringlist accepted_names;
  sql_settings settings;
  options_->export_sql_settings(settings);
  if (!old) {
    stringlist selection = target_list_;
    const sql_expand_result result = metadata_.expand_targets(expanded, selection, options_->restoresystem,
                                                              redirect_table, accepted_names, settings);
    target_list_ = selection;
    // A selected database the backup lacks, or a target that cannot be named, fails the restore:
    // restoring the rest would report a partial restore as the one asked for.
    if (!result.ok()) return upath_sql_list();
    instances.push_back(metadata_.root());
  } else if (!expand_old_layout(message, previous_destination, instances, expanded)) {
    return upath_sql_list();
  }

  upath_sql_list targets;
  for (const upath_sql& p : expanded) {
    const upath path(p);
    if ((excludes.is_exact_match(path) != 0 && includes.is_exact_match(path) == 0) || holds_backup(targets, p)) continue;
    if (p.key_number() < 0) {
      targets.push_back(p);
      continue;
    }
    upath_sql t(p);
    if (alwayson() && !options_->sqlserver.isempty()) t.set_servername(options_->sqlserver);
    upath_sql_list depends;
    if (!get_restore_depends(t, instances, depends)) {
      output::msg(output::MSG_WARNING, "<7431>Error calculating dependencies.");
      continue;
    }
    for (upath_sql& d : depends) {
      const ustring image = d.escaped_image_with_key(false);
      auto earlier = std::find_if(targets.begin(), targets.end(), [&](const upath_sql& r) {
        return r.escaped_image_with_key(false).equals_nocase(image);
      });
      if (earlier != targets.end()) {
        earlier->set_norecovery(true);
      } else {
        d.set_norecovery(true);
        targets.push_back(d);
      }
      t.is_system = d.is_system;
    }
    if (options_->recoveryoperation.equals(ustring("norecovery")) || (!old && !p.latest_backup))
      t.set_norecovery(true);
    targets.push_back(t);
  }

  std::stable_sort(targets.begin(), targets.end(), upath_sort_for_restore);
  set_system_database_marks(targets);
  if (options_->Optimize_differential_restore) targets = optimize_differential_restore_for_stop(targets);

  if (!old) {
    int32_t missing = 0;
    for (const auto& [source, destination] : redirect_table) {
      const ustring name(source.c_str());
      if (accepted_names.contains(name)) continue;
      output::msg(output::MSG_ERROR, "<14312>Initializing File groups - File '%s' not found in selected backup.",
                  name.c_str());
      ++missing;
    }
    if (missing > 0) {
      output::msg(output::MSG_ERROR,
                  "<15780>Initializing File groups has not finished successfully, because some files were not "
                  "found or some are misspelled.");
      return upath_sql_list();
    }
  } else {
    metadata_.init_filegroups(targets, settings);
  }
  return targets;
}

void qksql_restore_assist::read_redirect_option(sql_redirect_map& redirect_table, stringlist& redirect_values) const {
  for (const ustring& value : options_->redirect) {
    const redirect_value parsed = parse_redirect_value(value);
    if (!parsed.valid) {
      output::msg(output::MSG_WARNING,
                  "<14311>qksql_restore_assist::expand_targets - Invalid value '%s' spcifed in 'redirect' flag.",
                  value.c_str());
      continue;
    }
    if (!parsed.has_destination) {
      redirect_table[parsed.source.to_std()] = upath();
      continue;
    }
    redirect_table[parsed.source.to_std()] = upath(parsed.destination, upath_base::KIND_WIN);
    if (!redirect_values.contains(value)) redirect_values.push_back(value);
  }
}

bool qksql_restore_assist::read_destinations(const workorder& order, bool old, sql_redirect_map& redirect_table,
                                             stringlist& redirect_values, ustring& previous_destination) {
  assoc saveas;
  std::vector<ustring> names;
  std::vector<xml_messagep> entries;
  order.get_list(workorder::section_type::targetlist, names, &saveas);
  order.get_list_elements(entries);
  for (const xml_messagep& entry : entries) {
    const ustring name = entry->get_unescaped("name");
    const ustring destination = saveas.get(name);
    if (destination.isempty()) continue;
    if (old && !previous_destination.isempty() && !previous_destination.equals(destination)) {
      output::msg(output::MSG_ERROR, "<15777>Only one destination path should be specified.");
      return false;
    }
    previous_destination = destination;
    const upath_sql item(name, 3, ustring("/"), false);
    if (item.get_depth() == 0 || item.items().size() < 3) continue;
    const ustring filename = entry->get_unescaped("filename");
    upath new_file;
    ustring reason;
    // The file name comes from the stored backup's listing: it must stay one name in the folder.
    if (!upath(destination, upath_base::KIND_WIN).append_confined(filename, new_file, &reason)) {
      output::msg(output::MSG_ERROR, "The file '%s' of '%s' cannot be restored to '%s': %s", filename.c_str(),
                  name.c_str(), destination.c_str(), reason.c_str());
      return false;
    }
    const upath old_file = upath(entry->get_unescaped("path"), upath_base::KIND_WIN).append(upath(filename, upath_base::KIND_WIN));
    auto redirected = redirect_table.find(old_file.image(ustring("\\")).to_std());
    if (redirected == redirect_table.end() || redirected->second.isempty()) redirect_table[name.to_std()] = new_file;
    const std::string joined = redirect_values.join(' ').to_std();
    if (joined.find((filename + "=").to_std()) == std::string::npos)
      redirect_values.push_back(name + "=" + new_file.image(ustring("\\")));
  }
  if (!redirect_values.isempty()) options_->redirect = redirect_values;
  if (!options_->app_instance.isempty()) options_->target = options_->app_instance;
  return true;
}

bool qksql_restore_assist::expand_old_layout(const ctl_messagep& message, const ustring& previous_destination,
                                             std::vector<xml_messagep>& instances, upath_sql_list& expanded) {
  if (options_->dblocation.isempty() && !previous_destination.isempty()) {
    options_->dblocation = previous_destination;
    output::msg(output::MSG_INFO, "<15778>Alternet database location set to: '%s'.", previous_destination.c_str());
  } else if (!options_->dblocation.isempty() && !previous_destination.isempty()) {
    output::msg(output::MSG_ERROR,
                "<15779>Only one alternate location should be specified - Alternate database location set to: '%s' "
                "and Destination set to '%s'.",
                options_->dblocation.c_str(), previous_destination.c_str());
    return false;
  }
  // The backup was made by an older plug-in: its command loop gets no target list.
  browse_snapup(ctl_messagep(new ctl_message(message)), ustring(), instances, true);
  const int32_t stopped = stop_browse_qktar();
  if (stopped != 0) {
    if (expansion_tracing()) debug::printf("%s() stop_browse_qktar() returned %d", kExpand, stopped);
    output::msg(output::MSG_ERROR, "<7430>Unable to browse the content of the snapup");
    return false;
  }
  if (target_list_.isempty()) {
    add_targets(instances, upath_sql(), options_->restoresystem, expanded);
    return true;
  }
  for (const ustring& text : target_list_) {
    if (expansion_stopped()) return false;
    const upath_sql path(text);
    if (path.isempty()) continue;
    if (path.items().size() == 3) {
      expanded.push_back(path);
    } else {
      add_targets(instances, path, options_->restoresystem, expanded);
    }
  }
  return true;
}

upath_sql_list qksql_restore_assist::optimize_differential_restore(const upath_sql_list& sorted) {
  return optimize_differential_restore(sorted, last_differential);
}

upath_sql_list qksql_restore_assist::optimize_differential_restore(
    const upath_sql_list& sorted, const std::function<size_t(const upath_sql_list&)>& start_of) {
  functrace trace("optimize_differential_restore");
  upath_sql_list out;
  out.reserve(sorted.size());
  // A database's backups stand together, in restore order: its first backup (the full backup, when
  // the selection holds it), then everything from the chosen differential on. A group that starts
  // with that differential emits it once.
  size_t start = 0;
  const auto emit = [&](size_t end) {
    const upath_sql_list group(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                               sorted.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(group[0]);
    for (size_t i = std::max<size_t>(start_of(group), 1); i < group.size(); ++i) out.push_back(group[i]);
  };
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].escaped_image(false).equals_nocase(sorted[start].escaped_image(false))) continue;
    emit(i);
    start = i;
  }
  if (!sorted.empty()) emit(sorted.size());
  return out;
}

upath_sql_list qksql_restore_assist::optimize_differential_restore_for_stop(const upath_sql_list& sorted) {
  restore_stop stop;
  // A stop whose date-time is not valid fails its check with the Error that says why.
  if (restore_stop_check() == stop_check::none || !read_restore_stop(stop, false))
    return optimize_differential_restore(sorted);
  // A later differential would leave out the log backups that lead to a stop before it: the
  // restore starts from the differential the cut starts from.
  return optimize_differential_restore(sorted, [&](const upath_sql_list& chain) {
    stop_span span;
    size_t unreadable = 0;
    // A backup whose record cannot be read: as without a stop (the checks that read the records
    // refuse what they cannot read).
    if (!span_to_stop(chain, stop, span, unreadable)) return last_differential(chain);
    return span.start;
  });
}
