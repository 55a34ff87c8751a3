/*
 * Builds the XML summary of a finished run and wraps it in the control message that reports the
 * run's end. The summary is a tree with a session child first and an errorsummary child last; the
 * wrap-up code finds both by position, so their order matters. A fault name selects at most one
 * deliberate distortion of the message, and a name not tested for leaves it intact.
 */
#include "peers/engine/qktar_summary.h"

#include "base/exitcodes.h"

namespace {

xml_messagep element(const char* name) { return xml_messagep(new xml_message(name)); }
std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

xml_messagep summary_document(const summary_info& info, int32_t run_status) {
  xml_messagep summary = element("SUMMARY");
  summary->set("snapview_stat", info.snapview_stat ? "true" : "false");
  summary->set("files", num(info.files));
  summary->set("bytes", num(info.bytes));
  summary->set("newbytes", num(info.newbytes));
  summary->set("elapsed", std::to_string(info.elapsed));

  xml_messagep session = element("session");
  session->set("type", info.type);
  session->set("path", info.path);
  session->set("labelnum", num(info.labelnum));
  session->set("root", info.root);
  session->set("workorderid", info.workorderid);
  session->set("label", info.label);
  session->set("plugin", std::to_string(info.plugin));
  session->set("backuptime", std::to_string(info.backuptime));
  xml_messagep host = element("host");
  host->set("name", "localhost");
  host->set("os", "Linux");
  session->add_child(host);
  xml_messagep build = element("build");
  build->set("version", STANDIN_BUILD);
  build->set("program", "qktar");
  session->add_child(build);
  // Takes files and bytes from the same fields as the root element, so the two sets of totals
  // agree.
  xml_messagep dirstats = element("dirstats");
  dirstats->set("files", num(info.files));
  dirstats->set("dirs", num(info.dirs));
  dirstats->set("bytes", num(info.bytes));
  session->add_child(dirstats);
  summary->add_child(session);

  xml_messagep errors = element("errorsummary");
  // This is a flag rather than a tally: any status other than EXIT_OK gives one error.
  errors->set("errors", run_status == EXIT_OK ? "0" : "1");
  errors->set("fatals", "0");
  errors->set("warnings", "0");
  summary->add_child(errors);
  return summary;
}

ctl_messagep wrapup_message(ctl_message& order, const summary_info& info, int32_t run_status, datetime start,
                            datetime finish, const std::string& fault) {
  ctl_messagep wrapup(new ctl_message(ctl_message::type::status_wrapup_summary));
  xml_messagep summary = summary_document(info, run_status);
  // These three faults must act before the summary is handed to the wrap-up message below.
  if (fault == "bad-summary:no-child") {
    summary.clear();
  } else if (fault == "bad-summary:no-session") {
    summary->children.erase(summary->children.begin());
  } else if (fault == "bad-summary:errors-without-code") {
    // With run_status EXIT_OK, the summary then counts one error while the status passed on still
    // reports success.
    summary->children.back()->set("errors", "1");
  }
  wrapup->set_res_status_wrapup_summary(order.getkey(), order.get_cid(), order.get_pid(), order.get_wid(), start,
                                        finish, SUMMARY_REALM, run_status, summary);
  // Builds a second tree instead of adding the first one again, so the two children share no
  // nodes.
  if (fault == "bad-summary:two-children") wrapup->add_child(summary_document(info, run_status));
  // A code that is neither success nor 10000 + the exit byte.
  if (fault == "bad-summary:bad-errorcode")
    wrapup->set_int(ctl_message::attr::errorcode, run_status == EXIT_OK ? 10099 : 0);
  return wrapup;
}
