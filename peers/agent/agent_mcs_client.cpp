/*
 * Carries a plug-in's ad-hoc request to the administrator server and reports finished runs to the
 * same server. Both paths build an agent_message, stamp it with the client's ids and block in
 * send. On the forwarding path, what comes back is sorted into a work order or an error number,
 * and every error leaves through one helper, so the caller gets a reply to pass on in either case.
 */
#include "peers/agent/agent_mcs_client.h"

#include "agent/agent_message.h"
#include "agent/workorder_report.h"
#include "ctl/ctl_names.h"

namespace agent_standin {

namespace {

// The reply is constructed from the request, which ties it to the request's message id, then
// filled with the error and marked as needing no acknowledgement.
adhoc_forward refused(const ctl_messagep& request, const widtype& wid, int32_t errnum, const std::string& why) {
  adhoc_forward f;
  f.errnum = errnum;
  f.reply = ctl_messagep(new ctl_message(request));
  f.reply->set_res_adhoc_request(errnum, "workorder", "failed", ustring(why));
  f.reply->set_ack(false);
  f.line = "adhoc request wid=" + wid.image().to_std() + " -> error " + std::to_string(errnum) + ": " + why;
  return f;
}

}  // namespace

adhoc_forward refuse_adhoc_request(const ctl_messagep& request, int32_t errnum, const std::string& why) {
  return refused(request, request ? request->get_wid() : widtype(), errnum, why);
}

adhoc_forward forward_adhoc_request(const ctl_messagep& request, agent_info& mcs, const mcs_request_options& o) {
  const widtype wid = request ? request->get_wid() : widtype();
  if (!request || request->get_type() != ctl_mtype::adhoc_request)
    return refused(request, wid, CR_INVALID_MESSAGE, "not an ad-hoc request");

  // The request as it travels on: passwords, tickets and ids taken out.
  ctl_messagep cleaned(new ctl_message(request->element()->clone(true)));
  // The scrub works on the clone, so the caller's request stays whole for the replies built from
  // it below.
  ctl_message::scrub_adhoc_workorder(cleaned);
  agent_message m(xam_kind_image(XAM_ADHOC));
  msg_request(m, request->get_pid());
  m.set_ids(o.cid, request->get_pid(), wid);
  m.set("acktimeoutsecs", std::to_string(o.ack_timeout_s).c_str());
  m.add_child(cleaned->element());

  // A null answer does not say why it is null, so the failure count is read before the send: a
  // changed count means the connection failed (33), an unchanged one that no answer came (1).
  const int32_t failures = mcs.get_connect_failures();
  const agent_messagep answer = m.send(mcs, o.retry_pause_s, o.retries, false, false, false);
  if (!answer) {
    if (mcs.get_connect_failures() != failures)
      return refused(request, wid, CR_NO_CONNECTION, "administrator server unreachable");
    return refused(request, wid, CR_ERROR, "no answer from the administrator server");
  }
  if (answer->result == CR_INVALID_MESSAGE)
    return refused(request, wid, CR_INVALID_MESSAGE, "the administrator server's answer does not parse");
  if (answer->result != CR_SUCCESS)
    return refused(request, wid, answer->result, "no answer from the administrator server");
  // The errno is read only once the exchange itself has succeeded; zero or less counts as no
  // error.
  if (const int32_t errnum = answer->get_errno(); errnum > 0)
    return refused(request, wid, errnum, answer->get_unescaped("errdesc").to_std());

  // The first snapup or restore child wins; other children are skipped.
  for (const xml_messagep& child : answer->children) {
    const int32_t type = child ? ctl_message::type_of_name(child->tag) : 0;
    if (type != ctl_mtype::snapup && type != ctl_mtype::restore) continue;
    adhoc_forward f;
    f.reply = ctl_messagep(new ctl_message(child->clone(true)));
    // The plug-in waits under its request's message id, so that id replaces the server's. The work
    // order id stays as the server sent it.
    f.reply->set_mid(request->get_mid());
    f.reply->set_ack(false);
    f.line = "adhoc request wid=" + wid.image().to_std() + " -> workorder";
    return f;
  }
  return refused(request, wid, CR_INVALID_MESSAGE, "the administrator server's answer holds no work order");
}

bool report_workorder_end(agent_info& mcs, const mcs_request_options& o, const widtype& wid, datetime start,
                          datetime finish, int32_t run_status, const ustring& summary_text,
                          std::vector<std::string>& lines) {
  const pidtype plugin(ustring("SQL"), 3006);
  const ustring realm = ustring("Plugin ") + plugin.image_number_first();
  bool ok = true;
  if (!summary_text.isempty()) {
    agent_message wrapup(ustring("workorder"));
    msg_wrapup(wrapup, plugin, wid, start, finish, realm, run_status, summary_text);
    wrapup.set_ids(o.cid, plugin, wid);
    const agent_messagep answer = wrapup.send(mcs, o.retry_pause_s, o.retries, false, false, false);
    const bool acked = answer && answer->result == CR_SUCCESS && answer->get_errno() <= 0;
    lines.push_back(std::string("report wrap-up -> ") + (acked ? "acknowledged" : "failed"));
    // A failed wrap-up does not return early: the end of the run is still reported, and the
    // failure only shows in the result.
    ok = acked;
  }
  agent_message finished(ustring("workorder_finished"));
  // Only the low byte of a failed status is kept: 0x20000014 gives 0x20000000 | 0x14 = 536870932.
  // A nonzero status whose low byte is 0 still gives 0x20000000, so it never reads as success.
  msg_workorder_finished(finished, wid, plugin, start, finish, run_status == 0 ? 0 : (0x20000000 | (run_status & 0xFF)),
                         ustring(), realm);
  finished.set_ids(o.cid, plugin, wid);
  // A non-null return is enough here; unlike for the wrap-up, result and errno are not looked at.
  const bool delivered = static_cast<bool>(finished.send(mcs, o.retry_pause_s, o.retries, false, false, false));
  lines.push_back(std::string("report workorder_finished -> ") + (delivered ? "sent" : "failed"));
  return ok && delivered;
}

}  // namespace agent_standin
