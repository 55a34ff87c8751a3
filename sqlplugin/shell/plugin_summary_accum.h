// plugin_summary_accum: the status wrap-up summaries of one work order's engine runs, one per
// sub-work order (each database stream, and a backup's view-merge run), and what the plug-in makes
// of them: the summary and exit code of one sub-work order (get_summary), the view element that
// lists the partial backups to merge (create_snapview), and the work order's final wrap-up, whose
// summary document sums every run's (add_summaries).
//
// A wrap-up's summary document is read by tag wherever its elements stand: "SUMMARY" (its
// attributes summed), "session" (copied into the merged summary, renamed to the work order), "host"
// and "build" (placed under the merged session), "dirstats" and "errorsummary" (summed). A number
// that does not read as one counts 0 in a sum, and a text seen in two summaries becomes "0".
// An engine's error code maps to a run status: 10000 (the engine's exit 0) to success, 10001 to
// 10064 to 0x20000001 to 0x20000040, any other to EXIT_MISC.
//
// The runs are taken in the order of their sub-work orders (the sequence numbers, then the names),
// the view-merge run's last, so its session, which names the merged backup, carries the dirstats
// of every stream.
//
// The plug-in's own part of the final summary is the work order's: the user log's counts since the
// work order came in (or since the accumulator was made with its driver), so an Error line the
// process wrote before (a failed browse, a call-home that found no agent) is no error of it.
//
// Thread safety: the table locks itself, so store (the supervisor's thread) may run while
// get_summary and create_snapview run on the driver's; each pass works on the ids listed at its
// start. count_from is called before the driver starts.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/assoc.h"
#include "base/tassoc.h"
#include "ctl/ctl_message.h"
#include "diag/output.h"
#include "text/datetime.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

class plugin_summary_accum {
 public:
  // The elements of a summary document, by the tags of sumelem_image.
  enum sumelem : int32_t {
    none = 0,
    SUMMARY = 1,
    session = 2,
    host = 3,
    build = 4,
    dirstats = 5,
    errorsummary = 6,
    end_of_enum = 7,
  };
  // The elements of one summary document by kind; slot 0 stays empty.
  using slots = std::array<xml_messagep, end_of_enum>;

  // The tag of a kind; "unassigned" (and a trace) above end_of_enum.
  static ustring sumelem_image(int32_t value);
  // The kind of a tag; none for any other name.
  static int32_t sumelem_of_name(const ustring& name);
  // The run status of an engine's error code; 0 for 0 (no error) and 10000.
  static int32_t run_status_of_errorcode(int32_t errorcode);

  // Takes the user log's counts of now: what is counted later is the work order's.
  plugin_summary_accum();
  plugin_summary_accum(const plugin_summary_accum&) = delete;
  plugin_summary_accum& operator=(const plugin_summary_accum&) = delete;

  // Keeps a status wrap-up summary under its work-order id, in place of an earlier one of that id.
  void store(const ctl_messagep& message);
  // The number of sub-work orders kept.
  int32_t count() const { return table_.size(); }
  // The warnings, errors and fatals the user log counted since the accumulator was made, or since
  // the counts given to count_from (the work order's arrival, before its driver was made).
  output::summary_counts own_counts() const;
  void count_from(const output::summary_counts& before) { before_ = before; }

  // The summary document of one sub-work order; empty when there is none. exit_code takes the
  // run status of the wrap-up's error code when that is not 0, else it is left as it was.
  xml_messagep get_summary(const widtype& wid, int32_t& exit_code) const;
  // The error code of one sub-work order's wrap-up as the engine wrote it (0 or 10000 for a
  // success, 10000 plus its exit byte for a failure); false when no wrap-up of that id was stored.
  bool get_errorcode(const widtype& wid, int32_t& errorcode) const;
  // The view element of a merged backup: one file entry per sub-work order whose wrap-up has a
  // session and no error, and that is not left_out (the streams of a database whose statement or
  // other stream failed: a stream its engine stored well is no backup of a database the server did
  // not back up whole). The plug-in's work order must be given.
  xml_messagep create_snapview(const ctl_messagep& original_workorder,
                               const std::vector<widtype>& left_out = std::vector<widtype>()) const;
  // The work order's final status wrap-up summary; empty without a work order. snapview_wid names
  // the view-merge run. A non-zero exit_code is the result's; otherwise the last failed run's
  // status, else EXIT_MISC when the summed error summary (the runs' and the work order's own user
  // log lines) counts errors, else 0. decided, when given, receives that exit code. The extra
  // elements are appended to the summary. The summary's "errors" counts the runs' and the work order's
  // own Error lines; a failed backup's session names no label unless it is the one a view merge
  // that ended well stored (a partial run's label is no backup anyone can see). stored_view, when
  // given, is a view the store shows although its merge reported a failure (a restore's tail-log
  // backup): the session names it.
  ctl_messagep add_summaries(const ctl_messagep& original_workorder, const widtype& snapview_wid,
                             const ustring& session_id, int32_t exit_code, const std::vector<xml_messagep>& extra,
                             int32_t* decided = nullptr, const ustring& stored_view = ustring()) const;

  // ---- The steps of the passes ----
  // The elements of a summary document by kind (the last of a tag wins); false for an empty
  // document. Missing and unknown elements are written to the user log's detail kind.
  static bool retrieve_xmls(const xml_messagep& summary, slots& out);
  // An element of the kind's tag with every attribute of the table.
  static xml_messagep make_element(int32_t kind, const assoc& table);
  // A "SUMMARY" element of the table with the session and errorsummary elements as its children
  // (an empty one is skipped by the writer).
  static xml_messagep make_summary(const assoc& table, const xml_messagep& session_element,
                                   const xml_messagep& errorsummary_element);
  // The merged session: a copy of the slots' session without its children, its "sessionid" set to
  // session_id and its "workorderid" to wid, with the slots' host and build elements and a
  // dirstats element of the table as children; empty when the slots hold no session.
  static xml_messagep make_session(const widtype& wid, const ustring& session_id, const slots& from,
                                   const assoc& dirstats_table);

 private:
  // What a pass carries from one wrap-up to the next (the view mark, the times), and what the last
  // wrap-up read said of its outcome.
  struct pass {
    bool view_seen = false;
    datetime earliest_start = datetime::from_ticks(datetime::ILLEGAL);
    datetime latest_finish = datetime::from_ticks(datetime::ILLEGAL);
    bool failed = false;  // its error code was not 0
    int32_t exit_code = 0;
    ustring errorrealm;
  };
  // Reads one wrap-up into the pass: the view mark, the times (an unset time changes nothing) and
  // its outcome (the run status of a non-zero error code, with the realm). Answers its summary
  // document; empty without one.
  static xml_messagep read_wrapup(const ctl_messagep& message, pass& p);
  // The ids kept, in the passes' order.
  std::vector<widtype> ordered_keys(const widtype& view_wid) const;
  // The user log's error summary with the work order's own counts.
  xml_messagep own_errorsummary() const;

  mutable tassoc<widtype, ctl_messagep> table_;
  output::summary_counts before_;
};

// Adds the attributes of the element to the sums of the table: a name the table has gets the sum
// of both values read as numbers, written without decimals; a new name is stored as it is (with a
// detail line "not previously defined" when warn is set). Nothing for an empty element.
void xml_attr_add(assoc& table, const xml_messagep& element, bool warn);
