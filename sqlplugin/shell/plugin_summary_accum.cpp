/*
 * Collects the wrap-up messages of a work order's runs and folds them into one answer. Messages go
 * into a table keyed by work order id; the merging methods walk that table in a fixed order,
 * decode each message through one shared reader, and pick the elements they need out of its
 * summary. One path builds a view naming the backups of the runs that succeeded; the other adds up
 * counters, picks a session, decides the final exit code and wraps it all in a single status
 * message. Warning, error and fatal counts are taken relative to the moment of construction, so
 * the object must exist before the work whose log lines it is to count.
 */
#include "sqlplugin/shell/plugin_summary_accum.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "diag/output.h"
#include "path/entify.h"
#include "text/format.h"
#include "xml/snapview_xml.h"

namespace {

// The engine's error codes: 10000 plus the low part of its run status.
constexpr int32_t kErrorcodeBase = 10000;
// Inclusive upper end of the codes that carry a run status; run_status_of_errorcode turns anything
// above it into EXIT_MISC.
constexpr int32_t kErrorcodeLast = 10064;

// Indexed directly by the element kind, so the order must follow the enumeration. The entry for
// end_of_enum is needed because sumelem_image and sumelem_of_name both accept that value.
const char* const kSumelemTags[] = {"none",  "SUMMARY",  "session",      "host",
                                    "build", "dirstats", "errorsummary", "end_of_enum"};

// A value of a sum: read as a number the way "%lf" reads it (leading blanks, then as much as reads
// as a number); 0 for a text that does not start with one, and for an infinity or NaN, which no
// count of a run can be.
double number_of(const ustring& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  // A number too large for a double, such as 1e999, comes back from strtod as infinity and
  // therefore also counts as 0 instead of spoiling the sum.
  if (end == begin || !std::isfinite(v)) return 0;
  return v;
}

// The plug-in kinds whose backed-up root is a file-system path that must travel as one name.
bool entifies_root(int32_t pidnum) {
  // Only the last three decimal digits decide: 3043 gives 43 and matches, while 3006 gives 6 and
  // does not.
  const int32_t kind = pidnum % 1000;
  return kind == 3 || kind == 43;
}

}  // namespace

// The process-wide counts at this moment become the baseline that own_counts subtracts.
plugin_summary_accum::plugin_summary_accum() : before_(output::get_counts()) {}

// With 4 errors logged before construction and 6 now, the result is 2 errors, so earlier lines are
// not charged to this work order.
output::summary_counts plugin_summary_accum::own_counts() const {
  const output::summary_counts now = output::get_counts();
  return {now.warnings - before_.warnings, now.errors - before_.errors, now.fatals - before_.fatals};
}

// Rebuilds the process's error summary as an XML element, then overwrites its three counts with
// those since construction. The other attributes stay as write_errorsummary gave them. An exit
// code of 0 is passed on as -1.
xml_messagep plugin_summary_accum::own_errorsummary() const {
  const int32_t status = runstage::exit_code();
  const log_element summary = output::write_errorsummary(status != 0 ? status : -1);
  xml_messagep element(new xml_message(ustring(summary.name())));
  // The values arrive already escaped; storing them with set would escape them a second time.
  for (const auto& [name, escaped] : summary.attributes()) element->set_escaped(ustring(name), ustring(escaped));
  const output::summary_counts own = own_counts();
  element->set("warnings", format_string("%d", own.warnings));
  element->set("errors", format_string("%d", own.errors));
  element->set("fatals", format_string("%d", own.fatals));
  return element;
}

ustring plugin_summary_accum::sumelem_image(int32_t value) {
  if (value < 0 || value > end_of_enum) {
    debug::printf("plugin_summary_accum::sumelem_image() value %d out of range", value);
    return "unassigned";
  }
  return kSumelemTags[value];
}

// Ignores case. An unknown name gives none, the same result as the name "none" itself, so a caller
// cannot tell the two apart.
int32_t plugin_summary_accum::sumelem_of_name(const ustring& name) {
  for (int32_t kind = none; kind <= end_of_enum; ++kind)
    if (name.equals_nocase(ustring(kSumelemTags[kind]))) return kind;
  return none;
}

// Reverses the engine's encoding: 10005 becomes 0x20000005, while 0 and 10000 both mean EXIT_OK.
// Values outside that range, such as 10065 or a negative code, become EXIT_MISC.
int32_t plugin_summary_accum::run_status_of_errorcode(int32_t errorcode) {
  if (errorcode == 0 || errorcode == kErrorcodeBase) return EXIT_OK;
  if (errorcode > kErrorcodeBase && errorcode <= kErrorcodeLast) return 0x20000000 + (errorcode - kErrorcodeBase);
  return EXIT_MISC;
}

void plugin_summary_accum::store(const ctl_messagep& message) {
  if (!message) return;
  table_.set(message->get_wid(), message);
}

// Sorts by sequence number, then by name without regard to case, but puts the view's id last. With
// sequence numbers 1, 2 and 3, where 2 is the view, the order is 1, 3, 2. add_summaries depends on
// this: when it reaches the view, the directory statistics of the other runs are already summed.
std::vector<widtype> plugin_summary_accum::ordered_keys(const widtype& view_wid) const {
  std::vector<widtype> keys = table_.keys();
  std::stable_sort(keys.begin(), keys.end(), [&view_wid](const widtype& a, const widtype& b) {
    const bool a_view = a == view_wid, b_view = b == view_wid;
    if (a_view != b_view) return b_view;
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.name.compare_nocase(b.name) < 0;
  });
  return keys;
}

// Decodes one message into the pass. The failure flag, exit code and realm are reset on each call
// and describe this message only; view_seen and the two times carry over, so a caller that reuses
// the pass gets the span over all its messages. The summary returned can be null even when a
// failure was recorded.
xml_messagep plugin_summary_accum::read_wrapup(const ctl_messagep& message, pass& p) {
  p.failed = false;
  p.exit_code = 0;
  p.errorrealm = ustring();
  if (!message) return xml_messagep();
  datetime start, finish;
  ustring realm;
  int32_t exitcode = 0, errorcode = 0, newbytes = 0, numbytes = 0;
  xml_messagep summary =
      message->get_res_status_wrapup_summary(start, finish, realm, exitcode, errorcode, newbytes, numbytes);
  // A caller may have set view_seen already from the id; otherwise the summary's own attribute can
  // identify a view merge.
  if (!p.view_seen && summary) p.view_seen = summary->get_bool("snapview_stat", false);
  // An unset time (all bits set) is no time at all: it neither wins nor clears what was seen.
  if (!start.isillegal() && (p.earliest_start.isillegal() || start.ticks() < p.earliest_start.ticks()))
    p.earliest_start = start;
  if (!finish.isillegal() && (p.latest_finish.isillegal() || finish.ticks() > p.latest_finish.ticks()))
    p.latest_finish = finish;
  // Code 10000 also sets the failed flag, but with EXIT_OK as its exit code. Callers that want to
  // know about real failures must look at exit_code as well.
  if (errorcode != 0) {
    p.failed = true;
    p.exit_code = run_status_of_errorcode(errorcode);
    p.errorrealm = realm;
  }
  return summary;
}

// Writes exit_code only when the message carries an error code, so the caller must initialise it.
// It may be written even though the returned summary is null.
xml_messagep plugin_summary_accum::get_summary(const widtype& wid, int32_t& exit_code) const {
  const ctl_messagep message = table_.get(wid);
  if (!message) {
    debug::printf("plugin_summary_accum::get_summary() Can't find wrapup for wid '%s'", wid.image(true).c_str());
    return xml_messagep();
  }
  pass p;
  xml_messagep summary = read_wrapup(message, p);
  if (p.failed) exit_code = p.exit_code;
  if (!summary)
    debug::printf("plugin_summary_accum::get_summary() Can't find summary for wid '%s'", wid.image(true).c_str());
  return summary;
}

// Gives the engine's raw code, for example 10005, not the mapped run status. When no message is
// stored for the id it returns false and leaves errorcode untouched.
bool plugin_summary_accum::get_errorcode(const widtype& wid, int32_t& errorcode) const {
  const ctl_messagep message = table_.get(wid);
  if (!message) return false;
  datetime start, finish;
  ustring realm;
  int32_t exitcode = 0, newbytes = 0, numbytes = 0;
  errorcode = 0;
  message->get_res_status_wrapup_summary(start, finish, realm, exitcode, errorcode, newbytes, numbytes);
  return true;
}

// Sorts the summary's elements into slots by tag. True means only that there was a summary: an
// element that is absent leaves its slot null, so callers must check each slot they dereference.
bool plugin_summary_accum::retrieve_xmls(const xml_messagep& summary, slots& out) {
  out.fill(xml_messagep());
  if (!summary) return false;
  tassoc<ustring, xml_messagep> found;
  summary->flatten_elements(found, true);
  for (int32_t kind = SUMMARY; kind < end_of_enum; ++kind) {
    const ustring tag = sumelem_image(kind);
    if (!found.take(tag, out[kind]))
      output::msg(output::MSG_DEBUG, "plugin_summary_accum::retrieve_xmls() Element %s not found", tag.c_str());
  }
  // The loop above took out the known tags, so whatever remains is unknown and is merely traced.
  for (const ustring& tag : found.keys())
    output::msg(output::MSG_DEBUG, "plugin_summary_accum::retrieve_xmls() Element %s unknown", tag.c_str());
  return true;
}

// Adds an element's attributes to running sums. The first value for a name is copied as text, so a
// non-numeric one survives a single run; from the second on, both sides are read as numbers. "12"
// then "5" gives "17", but a word seen twice ends as "0". A null element changes nothing.
void xml_attr_add(assoc& table, const xml_messagep& element, bool warn) {
  if (!element) return;
  for (const ustring& name : element->keys()) {
    const ustring value = element->get_unescaped(name);
    ustring sum;
    if (table.lookup(name, sum)) {
      table.set(name, double_to_ustring(number_of(sum) + number_of(value), 0));
    } else {
      if (warn) output::msg(output::MSG_DEBUG, "xml_attr_add(): xml attribute %s not previously defined", name.c_str());
      table.set(name, value);
    }
  }
}

xml_messagep plugin_summary_accum::make_element(int32_t kind, const assoc& table) {
  xml_messagep element(new xml_message(sumelem_image(kind)));
  for (const ustring& name : table.keys()) element->set(name, table.get(name));
  return element;
}

xml_messagep plugin_summary_accum::make_summary(const assoc& table, const xml_messagep& session_element,
                                                const xml_messagep& errorsummary_element) {
  xml_messagep summary = make_element(SUMMARY, table);
  summary->add_child(session_element);
  summary->add_child(errorsummary_element);
  return summary;
}

// Builds the merged session from one run's session, host and build, with the summed directory
// statistics in place of the run's own. Without a session element the result is null, which lets
// add_summaries try the next run.
xml_messagep plugin_summary_accum::make_session(const widtype& wid, const ustring& session_id, const slots& from,
                                                const assoc& dirstats_table) {
  const xml_messagep stats = make_element(dirstats, dirstats_table);
  if (!from[session]) return xml_messagep();
  // Working on a clone keeps the new session id and work order id out of the stored message, which
  // later calls read again.
  xml_messagep copy = from[session]->clone(false);
  copy->set("sessionid", session_id);
  // The session names the sub-work order it was written for; the merged one names the work order.
  if (copy->exists("workorderid")) copy->set("workorderid", wid.image(true));
  copy->add_child(from[host]);
  copy->add_child(from[build]);
  copy->add_child(stats);
  return copy;
}

// Lists one file per run that ended well, taking path, label and root from its session. Runs
// without a summary or session, runs with a nonzero status and ids in left_out are skipped.
xml_messagep plugin_summary_accum::create_snapview(const ctl_messagep& original_workorder,
                                                   const std::vector<widtype>& left_out) const {
  QK_ASSERT(!original_workorder.isnull(), "plugin_summary_accum");
  snapview_xml view = snapview_xml::make_view(ustring(), ustring(), ustring(), false);
  if (!original_workorder) return view;
  const pidtype pid = original_workorder->get_pid();
  const std::vector<widtype> keys = ordered_keys(widtype());
  output::msg(output::MSG_DEBUG, "plugin_summary_accum::create_snapview() %d wrapups, %d wrapup keys", count(),
              static_cast<int>(keys.size()));
  for (const widtype& key : keys) {
    const ctl_messagep message = table_.get(key);
    if (!message) continue;
    pass p;
    const xml_messagep summary = read_wrapup(message, p);
    if (!summary) continue;
    // Tests the exit code, not the failed flag, so a run that reported 10000 still gets into the
    // view.
    if (p.exit_code != 0) {
      output::msg(output::MSG_DEBUG,
                  "plugin_summary_accum::create_snapview() Not placing wid '%s' in snapview, errorcode %d (0x%x)",
                  key.image(true).c_str(), p.exit_code, static_cast<unsigned>(p.exit_code));
      continue;
    }
    if (std::find(left_out.begin(), left_out.end(), key) != left_out.end()) {
      output::msg(output::MSG_DEBUG,
                  "plugin_summary_accum::create_snapview() Not placing wid '%s' in snapview: its database failed",
                  key.image(true).c_str());
      continue;
    }
    slots found;
    retrieve_xmls(summary, found);
    if (!found[session]) continue;
    const ustring path = found[session]->get_unescaped("path");
    const int32_t labelnum = found[session]->get_unescaped("labelnum").toint();
    const ustring root = found[session]->get_unescaped("root");
    debug::printf("plugin_summary_accum::create_snapview: Original fullname string for <view> message is \"%s\"",
                  root.c_str());
    ustring fullname = root;
    if (entifies_root(pid.number) && root.first_char() == '/') {
      fullname = entify_name(root);
      debug::printf("plugin_summary_accum::create_snapview: Entified fullname string for <view> message is \"%s\"",
                    fullname.c_str());
    }
    view.add_file(true, path, labelnum, ustring(), fullname, ustring());
  }
  return view;
}

// Merges the stored wrap-ups into one status message. Each run feeds the sums, the session and the
// collected failure; after the loop come this process's own errors, then the exit code, and only
// then the label, whose fate depends on that code. A null work order gives a null message and
// leaves decided unwritten.
ctl_messagep plugin_summary_accum::add_summaries(const ctl_messagep& original_workorder, const widtype& snapview_wid,
                                                 const ustring& session_id, int32_t exit_code,
                                                 const std::vector<xml_messagep>& extra, int32_t* decided,
                                                 const ustring& stored_view) const {
  if (!original_workorder) return ctl_messagep();
  const widtype wid = original_workorder->get_wid();
  pass p;
  int32_t collected = 0;
  ustring realm;
  assoc summary_sums, dirstats_sums, errorsummary_sums;
  xml_messagep merged_session;
  // The merged session is a view merge's that ended well: its label is a backup the store shows.
  bool session_of_a_stored_view = false;
  // The merged session is a backup stream's (a restore's tail-log backup): its label is a partial
  // backup, hidden, unless a view merge that ended well names it.
  bool session_of_a_stream_backup = false;
  const std::vector<widtype> keys = ordered_keys(snapview_wid);
  output::msg(output::MSG_DEBUG, "sum_wrapups() %d wrapups, %d wrapup keys, snapview_wid %s", count(),
              static_cast<int>(keys.size()), snapview_wid.image(true).c_str());
  for (size_t i = 0; i < keys.size(); ++i) {
    const ctl_messagep message = table_.get(keys[i]);
    if (!message) continue;
    // The pass outlives the loop to gather the earliest start and latest finish, so this flag must
    // be set afresh for each message, or every run after a view merge would be taken for one.
    p.view_seen = keys[i] == snapview_wid;
    const xml_messagep summary = read_wrapup(message, p);
    // A run whose code says success (10000) does not hide one that failed before it.
    if (p.failed && (p.exit_code != 0 || collected == 0)) {
      // The last real failure wins: codes 10005, 10000, 10007 leave 0x20000007 and that run's
      // realm.
      collected = p.exit_code;
      realm = p.errorrealm;
    }
    if (!summary) continue;
    slots found;
    retrieve_xmls(summary, found);
    const bool warn = i != 0;
    if (!p.view_seen) {
      xml_attr_add(summary_sums, found[SUMMARY], warn);
      xml_attr_add(dirstats_sums, found[dirstats], warn);
    }
    xml_attr_add(errorsummary_sums, found[errorsummary], warn);
    // The first run that yields a session supplies it, and a view merge, which sorts last,
    // replaces it.
    if (p.view_seen || !merged_session) {
      merged_session = make_session(wid, session_id, found, dirstats_sums);
      session_of_a_stored_view = p.view_seen && p.exit_code == 0;
      session_of_a_stream_backup =
          p.view_seen || (found[session] && found[session]->get_unescaped("type").equals(ustring("qktarbackup")));
    }
  }
  xml_attr_add(errorsummary_sums, own_errorsummary(), true);
  // The summary's error count is the run's: the runs' own and the work order's Error lines here.
  if (const int32_t own_errors = own_counts().errors; own_errors > 0) {
    // Going through xml_attr_add applies the usual addition: 2 errors from the runs and 1 here
    // give 3, and the attribute is created if no run had it.
    assoc own;
    own.set("errors", format_string("%d", own_errors));
    xml_attr_add(summary_sums, make_element(SUMMARY, own), false);
  }
  const xml_messagep merged_errors = make_element(errorsummary, errorsummary_sums);

  // The caller's code takes precedence, then the failure collected from the runs. If both are 0, a
  // positive error count still turns the result into EXIT_MISC.
  int32_t code = exit_code;
  if (code == 0) code = collected;
  if (code == 0) {
    ustring counted;
    if (!errorsummary_sums.lookup("errors", counted)) errorsummary_sums.lookup("fatals", counted);
    if (number_of(counted) > 0) code = EXIT_MISC;
  }
  if (decided) *decided = code;
  // A backup that failed stored no backup of its own: the label of a partial run is hidden, and
  // the summary names none. (A restore's or a validation's session names the backup it read.)
  if (merged_session && original_workorder->get_type() == ctl_message::type::snapup && code != EXIT_OK &&
      code != EXIT_OK_WITH_ERRORS && !session_of_a_stored_view)
    merged_session->remove("labelnum");
  // A restore's session names the backup it read, or the view its tail-log backup was merged into;
  // a tail-log backup's stream, or its view merge that failed, names none anyone can see.
  if (merged_session && original_workorder->get_type() != ctl_message::type::snapup && session_of_a_stream_backup &&
      !session_of_a_stored_view)
    merged_session->remove("labelnum");
  // Must follow the removals above, so that a label the caller passes in is the one shown,
  // whatever the runs reported.
  if (merged_session && !stored_view.isempty()) merged_session->set("labelnum", stored_view);

  xml_messagep summary = make_summary(summary_sums, merged_session, merged_errors);
  for (const xml_messagep& element : extra)
    if (element) summary->add_child(element);
  ctl_messagep message(new ctl_message(ctl_message::type::status_wrapup_summary));
  // The realm is that of the run whose failure was collected, even when the caller's own exit code
  // was the one chosen.
  message->set_res_status_wrapup_summary(original_workorder->getkey(), original_workorder->get_cid(),
                                         original_workorder->get_pid(), wid, p.earliest_start, p.latest_finish, realm,
                                         code, summary);
  return message;
}
