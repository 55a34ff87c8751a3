// The engine runs against stored backups: the plain runs of the engine that load a backup's stored
// metadata document, search the backup history for a database's newest backup, look a label up and
// list a backup. Members of qksql_workflow_assist.
#include <string>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "options/uapp.h"
#include "spawn/child_end.h"
#include "spawn/child_flagfile.h"
#include "sqlplugin/backup/engine_runs.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/format.h"
#include "xml/ids.h"
#include "xml/workorder.h"

namespace {

// The plug-in number a work order's kln-encrypt-strength flag is looked up for.
constexpr int32_t kKlnFlagPidnum = 3001;
// The plug-in kind of a SQL Server backup, whatever the system family in the thousands.
constexpr int32_t kSqlPluginKind = 6;

// The answer of a run as one XML document, parsed from its NUL-terminated text; empty when the
// text holds no element.
xml_messagep engine_parse_answer(std::string& text) {
  xml_messagep message(new xml_message());
  // All three tests must pass. A caller therefore gets either a document with a named root or an
  // empty handle, and the empty handle is its one sign of an unreadable answer.
  if (!message->parse_buffer(text.data(), true) || !message->is_valid() || message->tag.isempty())
    return xml_messagep();
  return message;
}

// The first child element of an answer's root; empty when the root has none.
xml_messagep engine_first_backup(const xml_messagep& answer) {
  // Accepts an empty answer, so browse_snapup_label can pass on a parse result it has not tested.
  // Children after the first are not looked at.
  return answer && !answer->children.empty() ? answer->children.front() : xml_messagep();
}

}  // namespace

void add_sqlmeta_options(arglist& args, const ustring& labelnum) {
  args.add(ustring("labelnum"), labelnum);
  args.add_flag(ustring("quiet"));
  args.add_flag(ustring("showlog"));
  args.add_value(ustring("sqlmeta"), false);
}

// Turns the search bounds into options. A count of zero or less sends no count option.
void add_history_options(arglist& args, datetime after, datetime before, const upath_sql& target, int32_t count) {
  args.add(ustring("format"), ustring("xml"));
  args.add_flag(ustring("quiet"));
  args.add_flag(ustring("history"));
  if (count > 0) args.add_int(ustring("count"), count);
  const ustring after_text = after.to_ustring(false);
  const ustring before_text = before.to_ustring(false);
  // The bounds are compared as text: when both read the same, "after" is left out, and "before"
  // still goes out if it is not null. Two default datetimes, as newest_backup_holding passes,
  // therefore send no "after".
  if (after_text != before_text) args.add(ustring("after"), after_text);
  if (!before.isnull()) args.add(ustring("before"), before_text);
  args.add(ustring("case_sensitive"), ustring("false"));
  // The engine names the backslash between host and instance as a character reference.
  args.add_value(target.escaped_image_with_key(false).replace_all(ustring("\\"), ustring("&#x5c;")), true);
}

void add_label_options(arglist& args, const ustring& label) {
  args.add(ustring("format"), ustring("xml"));
  args.add(ustring("label"), label);
  args.add_flag(ustring("backups"));
}

// The same value is sent under one of two option names, so the caller must know whether it holds a
// label or a labelnum; nothing here checks it.
void add_listing_options(arglist& args, const ustring& value, bool by_labelnum) {
  args.add(ustring("format"), ustring("xml"));
  args.add(ustring(by_labelnum ? "labelnum" : "label"), value);
  args.add_flag(ustring("list"));
}

// Adds the server, account and encryption options that the engine runs in these methods share. The
// account options come from the configuration, the ticket from the work order message when there
// is one.
bool qksql_workflow_assist::qktar_insert_ticket(arglist& args) const {
  debug::printf("===> %s", "qksql_workflow_assist::qktar_insert_ticket");
  const qksql_config_flags& o = *options_;
  args.add(ustring("hfsaddr"), o.server);
  args.add_int(ustring("hfsport"), o.hfsport);
  args.add(ustring("id"), o.id);
  args.add(ustring("ap"), o.password, true);
  args.add(ustring("path"), o.account);
  if (workorder_message_) {
    const ustring ticket = workorder_message_->get_ticket().base64_encode();
    // The hash goes out together with the ticket or not at all. The ticket travels as "@" followed
    // by its base64 text: the three bytes "abc" would be sent as "@YWJj".
    if (!ticket.isempty()) {
      args.add(ustring("sessionticket"), ustring("@") + ticket, true);
      args.add(ustring("worktickethash"), o.worktickethash, true);
    }
  }
  args.add(ustring("encrypt"), o.encrypt);
  args.add(ustring("encrypt-strength"), o.encrypt_strength);
  if (workorder_message_ && workorder_message_->element()) {
    // The flag may also be addressed to the engine program ("[qktar]name").
    workorder order(workorder_message_->element());
    args.add(ustring("kln-encrypt-strength"),
             order.findflag(ustring("kln-encrypt-strength"), kKlnFlagPidnum, program_type_of_name(ustring("qktar"))));
  }
  // No path returns false, so engine_command can ignore the result.
  return true;
}

// Builds a fresh list for every run: program name, then the shared options. The caller appends its
// own query options before handing the list to run_engine.
arglist qksql_workflow_assist::engine_command() const {
  arglist args;
  args.exename(ustring("qktar"));
  qktar_insert_ticket(args);
  return args;
}

// Takes args by value because take_secrets works on the list; the caller's copy stays as it was.
// The call blocks until the engine has ended. With an empty bindir the bare name "qktar" is run,
// while a bindir of "/opt/engine" gives "/opt/engine/qktar".
int32_t qksql_workflow_assist::run_engine(arglist args, const char* trace, engine_answer& answer) const {
  const ustring exe = options_->bindir.isempty() ? ustring("qktar") : options_->bindir + "/qktar";
  // The secrets go to the engine in its private flag file, never on its command line.
  child_flagfile flags;
  // A failure here yields status 1, the same as engine_capture gives for a program that cannot be
  // started, so callers handle both alike. The answer is reset first so that no text of an earlier
  // run remains in it.
  if (!flags.take_secrets(args, child_flagfile::folder_under(options_->vardir), ustring("qktar-plain"))) {
    answer = engine_answer();
    answer.status = 1;
    return answer.status;
  }
  // Must stay after take_secrets: before that call the list still holds the secrets, and this line
  // prints it.
  debug::printf("%scalling run_and_wait with %s:%s", trace, exe.c_str(), args.image(true).c_str());
  return engine_capture(upath(exe, 1), args, engine_answer_limit, answer);
}

// Looks in the local container first and runs the engine on a miss. metadata is written on a
// container hit or after a successful parse; on other paths it keeps the caller's value. why may
// be null and is filled when the result is not 0.
int32_t qksql_workflow_assist::sqlmeta_load_from_snapup(qksql_metadata& metadata, const ustring& labelnum,
                                                        ustring* why) {
  debug::printf("===> %s", "qksql_workflow_assist::sqlmeta_load_from_snapup");
  qksql_metadata known;
  if (local_metadata_container.lookup(labelnum, known)) {
    metadata = known;
    debug::printf("Found metadata in local container.");
    return 0;
  }
  arglist args = engine_command();
  add_sqlmeta_options(args, labelnum);
  engine_answer answer;
  if (run_engine(args, "qksql_assist::sqlmeta_load_from_snapup ", answer) != 0) {
    output::msg(output::WARNING, "<7427>Error loading SQL metadata\n%s\n\n", answer.err.c_str());
    // The status picks the wording. With status 1 the engine never ran, so there are no words of
    // its own to quote; the other two texts end with its last error line.
    if (why) {
      // The engine's own words follow: a backup it holds may be no backup a restore names (a
      // partial of a backup), and it says which one is.
      if (answer.status == EXIT_NO_ARCHIVES)
        *why = format_string_std("The store holds no backup %s for the account %s that a restore can name: %s",
                                 labelnum.c_str(), options_->account.c_str(),
                                 child_end_text(ustring("qktar"), answer.status, last_error_line(answer.err)).c_str());
      else if (answer.status == 1)
        *why = format_string_std("The metadata of backup %s could not be read: qktar could not be started",
                                 labelnum.c_str());
      else
        *why = format_string_std("The metadata of backup %s could not be read: %s", labelnum.c_str(),
                                 child_end_text(ustring("qktar"), answer.status, last_error_line(answer.err)).c_str());
    }
    return answer.status;
  }
  // An empty answer returns 0 but leaves metadata unchanged and stores nothing, so 0 alone does
  // not prove that metadata was filled. The next call for this labelnum asks the engine again.
  if (answer.out.empty()) {
    output::msg(output::WARNING, "<16166>No output returned from qktar");
    return 0;
  }
  const xml_messagep document = engine_parse_answer(answer.out);
  if (!document) {
    // A document that cannot be read is no document: the load failed.
    output::msg(output::WARNING, "<7427>Error loading SQL metadata\n%s\n\n",
                "The metadata document of the backup is not a readable XML document.");
    if (why)
      *why = format_string_std("The metadata document of backup %s is not a readable XML document", labelnum.c_str());
    // The engine itself ended with 0 here, so returning answer.status would report success.
    return EXIT_MISC;
  }
  metadata = qksql_metadata(document);
  // Reached after a readable parse, so failed loads are not remembered. Later loads of this
  // labelnum are answered from the container without an engine run.
  local_metadata_container.set(labelnum, metadata);
  return 0;
}

// Adds the success message to history_lookup and passes its result code through. A failure is not
// printed here; its text goes back in error.
int32_t qksql_workflow_assist::get_last_full_snapup_from_history(datetime after, datetime before,
                                                                 const ctl_messagep& /*workorder*/,
                                                                 const upath_sql& target, ustring& labelnum,
                                                                 ustring& error, int32_t count) {
  debug::printf("===> %s", "qksql_workflow_assist::get_last_full_snapup_from_history");
  const int32_t found = history_lookup(after, before, target, labelnum, error, count);
  if (found == 0)
    output::msg(output::INFO, "<40399>Last full backup of target '%s' was found, labelnum = '%s'.",
                target.image(ustring("/")).c_str(), labelnum.c_str());
  return found;
}

// Searches without time bounds and with a count of 1. "Not found" and "search failed" both come
// back as an empty labelnum, and the error text is dropped.
ustring qksql_workflow_assist::newest_backup_holding(const upath_sql& target) {
  ustring labelnum, error;
  return history_lookup(datetime(), datetime(), target, labelnum, error, 1) == 0 ? labelnum : ustring();
}

// Returns 0 with labelnum set, 1 when no backup was found, or 2 when the search failed or the
// backup is of another kind. error is set for 1 and 2, and labelnum is left alone then.
int32_t qksql_workflow_assist::history_lookup(datetime after, datetime before, const upath_sql& target,
                                              ustring& labelnum, ustring& error, int32_t count) {
  arglist args = engine_command();
  add_history_options(args, after, before, target, count);
  if (count > 0) debug::printf("count flag was set to: %d", count);

  const ustring path = target.image(ustring("/"));
  engine_answer answer;
  const int32_t status = run_engine(args, "Get last full backup from history-", answer);
  // EXIT_NO_ARCHIVES (exit byte 27) is an answer, not a failure, so it passes on to the "not
  // found" case. An engine that could not be started has status 1 and becomes 2 here, which keeps
  // a returned 1 free to mean "not found".
  if (status != 0 && status != EXIT_NO_ARCHIVES) {
    error = format_string("Error browsing get_last_full_snapups\n%s\n\n", answer.err.c_str());
    return 2;
  }
  const ustring not_found = format_string("Last full snapup for target %s not found.", path.c_str());
  // Empty output is tested before parsing; otherwise it would count as a parse error and return 2
  // instead of 1.
  if (status == EXIT_NO_ARCHIVES || answer.out.empty()) {
    error = not_found;
    return 1;
  }
  const xml_messagep document = engine_parse_answer(answer.out);
  if (!document) {
    error = ustring("Error parsing XML output from qktar.");
    return 2;
  }
  // An answer that names no backup: nothing found.
  const xml_messagep backup = engine_first_backup(document);
  if (!backup) {
    error = not_found;
    return 1;
  }
  // The kind ignores the thousands, so 1006 and 3006 would both pass as kind 6. A first backup of
  // another kind ends the search with 2; no further entry is tried.
  if (pidtype(backup->get_int(ustring("plugin"))).kind() != kSqlPluginKind) {
    error = format_string("Last full backup of target %s was not performed by the SQL plug-in.", path.c_str());
    return 2;
  }
  labelnum = backup->get_unescaped(ustring("labelnum"));
  return 0;
}

// Finds the labelnum behind a label. On success message receives the whole document and labelnum
// comes from its first backup; on failure both keep their values.
bool qksql_workflow_assist::browse_snapup_label(const ustring& label, xml_messagep& message, ustring& labelnum) {
  debug::printf("===> %s", "qksql_workflow_assist::browse_snapup_label");
  arglist args = engine_command();
  add_label_options(args, label);
  engine_answer answer;
  if (run_engine(args, "qksql_assist::browse_snapup ", answer) != 0) {
    output::msg(output::WARNING, "<7425>Error browsing browse_snapup\n%s\n\n", answer.err.c_str());
    return false;
  }
  const xml_messagep document = engine_parse_answer(answer.out);
  const xml_messagep backup = engine_first_backup(document);
  // One test covers an unreadable answer and a root without children; document tells the two apart
  // for the warning.
  if (!backup) {
    output::msg(output::WARNING, "<7425>Error browsing browse_snapup\n%s\n\n",
                document ? "The answer names no backup." : "The answer is not an XML document.");
    return false;
  }
  message = document;
  labelnum = backup->get_unescaped(ustring("labelnum"));
  return true;
}

// Hands back the listing document without looking inside it. Unlike browse_snapup_label, it
// accepts a root without children, so the caller must allow for an empty listing.
bool qksql_workflow_assist::browse_snapup(const ustring& value, xml_messagep& message, bool by_labelnum) {
  debug::printf("===> %s", "qksql_workflow_assist::browse_snapup");
  arglist args = engine_command();
  add_listing_options(args, value, by_labelnum);
  engine_answer answer;
  // EXIT_NO_ARCHIVES counts as a failure here, unlike in history_lookup.
  if (run_engine(args, "qksql_assist::browse_snapup ", answer) != 0) {
    output::msg(output::WARNING, "<7425>Error browsing browse_snapup\n%s\n\n", answer.err.c_str());
    return false;
  }
  const xml_messagep document = engine_parse_answer(answer.out);
  if (!document) {
    output::msg(output::WARNING, "<7425>Error browsing browse_snapup\n%s\n\n", "The answer is not an XML document.");
    return false;
  }
  message = document;
  return true;
}
