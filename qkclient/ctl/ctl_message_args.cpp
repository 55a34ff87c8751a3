// The argument catalogue: for each message type, the typed accessors of its request and reply forms.
// Strict accessors check the type first and do nothing on a mismatch; lenient ones (marked) only
// trace the mismatch and go on.
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/exitcodes.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_message.h"
#include "text/format.h"

namespace {

// Returns string literals, so the pointer stays valid for the whole run and nobody has to free it.
const char* on_off(bool v) { return v ? "true" : "false"; }

// The first n characters of a UTF-8 text.
ustring first_chars(const ustring& text, int32_t n) {
  // Counts characters but cuts at a byte offset, so a multi-byte character is never split. Each
  // round takes one lead byte and then its continuation bytes, those of the form 10xxxxxx. For
  // "aéb" with n = 2 the rounds end at offsets 1 and 3, and the result is "aé". Both loops test
  // the length, so a sequence cut short at the end of the text does not read past it; n of zero or
  // less gives an empty text.
  const char* p = text.c_str();
  int32_t len = text.bytelength();
  int32_t i = 0;
  for (int32_t chars = 0; i < len && chars < n; ++chars) {
    ++i;
    while (i < len && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
  }
  return ustring(p, i);
}

}  // namespace

// The gate of the strict accessors. A message without an element fails silently; a wrong type
// leaves a trace, but only while message tracing is on, so callers have to rely on the result.
bool ctl_message::check_message_type(int32_t expected) const {
  if (!xml) return false;
  if (get_type() == expected) return true;
  if (ctl_message_trace())
    debug::printf("ctl_message::check_message_type() expected '%s', but message is '%s'", type_image(expected).c_str(),
                  xml->tag.c_str());
  return false;
}

// ---- Header readers ----

void ctl_message::set_hdr(const pidtype& pid, const widtype& wid) {
  set_pid(pid);
  set_wid(wid);
}

void ctl_message::get_hdr(pidtype& pid, widtype& wid) const {
  pid = get_pid();
  wid = get_wid();
}

// A pid travels as two attributes, the name and the number, for example SQL and 3006; both are
// needed to rebuild it.
pidtype ctl_message::get_pid() const { return pidtype(get_attr(attr::pid), get_int(attr::pidnum)); }
widtype ctl_message::get_wid() const { return widtype::parse(get_attr(attr::wid)); }

// The record is built from the cid attribute alone, and the three extra ids are assigned only when
// their attributes exist. An absent attribute thus leaves whatever the constructor put there
// instead of overwriting it with an empty text.
id_record ctl_message::get_cid() const {
  id_record cid(get_attr(attr::cid));
  if (has_attr(attr::targetCid)) cid.target_client_id = get_attr(attr::targetCid);
  if (has_attr(attr::vcCid)) cid.vc_client_id = get_attr(attr::vcCid);
  if (has_attr(attr::targetUUID)) cid.target_uuid = get_attr(attr::targetUUID);
  return cid;
}

bool ctl_message::get_ack() const { return get_bool_attr(attr::ack, false); }

// Allocates an ordinal only when the message has no mid. The new one is returned but not stored in
// the message, so a second call on the same message allocates again; keep the result if it is
// needed twice.
ustring ctl_message::get_mid_or_new() const {
  return has_attr(attr::mid) ? get_mid() : ctl_messageid::allocate_message_ordinal();
}

widtype ctl_message::get_requestwid() const { return widtype::parse(get_attr(attr::requestwid)); }
ustring ctl_message::get_ticket() const { return get_attr(attr::ticket); }
ustring ctl_message::get_initiator_agent_ip() const { return get_attr(attr::initiator_agent_ip); }
ustring ctl_message::get_client_id() const { return get_attr(attr::client_id); }
ustring ctl_message::get_client_name() const { return get_attr(attr::client_name); }
ustring ctl_message::get_conn_key() const { return get_attr(attr::conn_key); }
ustring ctl_message::get_vorsasid() const { return get_attr(attr::vorsasid); }
ustring ctl_message::get_last_ctl_man_key() const { return get_attr(attr::last_ctl_man_key); }

// The ticket is filled in every case, also when the result is false. For the session id, sessionid
// wins over ticketid; with neither present session_id keeps the caller's value.
bool ctl_message::get_session_ids(ustring& session_id, ustring& ticket) const {
  ticket = get_ticket();
  if (has_attr(attr::sessionid)) {
    session_id = get_attr(attr::sessionid);
  } else if (has_attr(attr::ticketid)) {
    session_id = get_attr(attr::ticketid);
  } else {
    return false;
  }
  return true;
}

void ctl_message::get_timestamp_and_conn_key(datetime& when, ustring& conn_key) const {
  when = get_datetime_attr(attr::timestamp);
  conn_key = get_conn_key();
}

version_record ctl_message::get_mcs_version() const { return version_record(get_attr(attr::mcs_version)); }

// Splits "host:port" at the last colon, so earlier colons stay in the host: "a:b:90" gives "a:b"
// and 90. "srv" gives port 0, "srv:" also gives port 0, and ":90" gives an empty host. An empty or
// absent attribute returns false and leaves host and port as the caller set them.
bool ctl_message::get_endpoint_attr(int32_t a, ustring& host, int32_t& port) const {
  ustring text = get_attr(a);
  if (text.isempty()) return false;
  int32_t colon = text.rfind_char(':');
  if (colon < 0) {
    host = text;
    port = 0;
    return true;
  }
  host = colon == 0 ? ustring() : text.substr(0, static_cast<uint64_t>(colon));
  // The length test keeps substr from being called at the very end of the text when nothing
  // follows the colon.
  port = colon + 1 < text.bytelength() ? strassoc::to_int(text.substr(static_cast<uint64_t>(colon + 1))) : 0;
  return true;
}

datetime ctl_message::get_datetime_attr(int32_t a) const { return datetime::from_ustring(get_attr(a)); }
timespan ctl_message::get_timespan_attr(int32_t a) const { return timespan_from_ustring(get_attr(a)); }

// ---- Connection and status ----

bool ctl_message::set_req_greeting(const pidtype& pid, const widtype& wid, const ustring& version, uint32_t processid,
                                   const ustring& key) {
  lenient(type::greeting);
  set_hdr(pid, wid);
  set_attr(attr::version, version);
  set_ulong(attr::processid, processid);
  setkey(key);
  // Two version attributes go out together. get_req_greeting prefers msgver2 and falls back to
  // msgver, so a peer that reads both sees 3 and one that knows only msgver sees 2.
  set_int(attr::msgver, 2);
  set_int(attr::msgver2, 3);
  // 0x10000000 is 268435456; the peer gets it back through max_message_size in get_req_greeting.
  set_int(attr::max_message_size, 0x10000000);
  return true;
}

bool ctl_message::get_req_greeting(pidtype& pid, widtype& wid, ustring& version, int32_t& processid, ustring& key,
                                   int32_t& peer_msgver, int32_t& max_message_size) const {
  lenient(type::greeting);
  get_hdr(pid, wid);
  version = get_attr(attr::version);
  processid = get_int(attr::processid);
  key = get_attr(attr::key);
  // A greeting without msgver2 is still understood: its msgver then counts as the peer's version.
  peer_msgver = has_attr(attr::msgver2) ? get_int(attr::msgver2) : get_int(attr::msgver);
  max_message_size = get_int(attr::max_message_size);
  return true;
}

// Unlike set_res_agent_status, this reply sets ack to true. A ctlport of zero or less means there
// is no port to announce, and the attribute is then absent from the reply.
bool ctl_message::set_res_greeting(int32_t msgverres, int32_t ctlport) {
  lenient(type::greeting);
  set_ack(true);
  set_int(attr::msgverres, msgverres);
  // The reply is the peer's own greeting turned round: a ctlport the peer wrote into it must not
  // come back as a redirect this side never asked for.
  if (ctlport > 0)
    set_int(attr::ctlport, ctlport);
  else
    xml->remove(attr_image(attr::ctlport));
  return true;
}

bool ctl_message::get_res_greeting(int32_t& msgverres, int32_t& ctlport) const {
  lenient(type::greeting);
  msgverres = get_int(attr::msgverres);
  ctlport = get_int(attr::ctlport);
  return true;
}

// Request and reply share one message type. The request writes ack as true and the reply writes it
// as false; the mcs_status, hfs_status, workorder_list and workorder_status pairs do the same.
bool ctl_message::set_req_agent_status() {
  lenient(type::agent_status);
  set_ack(true);
  return true;
}

bool ctl_message::set_res_agent_status(const id_record& cid, const ustring& version, const ustring& host, int32_t port,
                                       int32_t warnings, int32_t errors, int32_t fatals, datetime last_connect,
                                       int32_t connect_retries, int32_t total_connect_retries) {
  lenient(type::agent_status);
  set_ack(false);
  set_cid(cid);
  set_attr(attr::version, version);
  set_host_port(attr::ip, host, port);
  set_int(attr::warning_count, warnings);
  set_int(attr::error_count, errors);
  set_int(attr::fatal_count, fatals);
  set_datetime(attr::last_connect, last_connect);
  set_int(attr::connect_retries, connect_retries);
  set_int(attr::total_connect_retries, total_connect_retries);
  return true;
}

bool ctl_message::get_res_agent_status(id_record& cid, ustring& version, ustring& host, int32_t& port,
                                       int32_t& warnings, int32_t& errors, int32_t& fatals, datetime& last_connect,
                                       int32_t& connect_retries, int32_t& total_connect_retries) const {
  cid = get_cid();
  version = get_attr(attr::version);
  // The result is not looked at: without an ip attribute host and port keep the caller's values
  // while the other fields are still filled. Initialize both before the call.
  get_endpoint_attr(attr::ip, host, port);
  warnings = get_int(attr::warning_count);
  errors = get_int(attr::error_count);
  fatals = get_int(attr::fatal_count);
  last_connect = get_datetime_attr(attr::last_connect);
  connect_retries = get_int(attr::connect_retries);
  total_connect_retries = get_int(attr::total_connect_retries);
  return true;
}

bool ctl_message::set_req_mcs_status() {
  lenient(type::mcs_status);
  set_ack(true);
  return true;
}

bool ctl_message::set_res_mcs_status(const ustring& host, int32_t port, const ustring& version, bool allowadhoc,
                                     bool allowuserinitiated) {
  lenient(type::mcs_status);
  set_ack(false);
  set_host_port(attr::ip, host, port);
  set_attr(attr::version, version);
  set_bool(attr::allowadhocfileselection, allowadhoc);
  set_bool(attr::allowuserinitiatedsnapups, allowuserinitiated);
  return true;
}

bool ctl_message::get_res_mcs_status(ustring& host, int32_t& port, ustring& version, bool& allowadhoc,
                                     bool& allowuserinitiated) const {
  get_endpoint_attr(attr::ip, host, port);
  version = get_attr(attr::version);
  // Both permissions default to true, so a reply that does not mention them counts as allowing
  // them. The settings in get_res_get_settings default the other way.
  allowadhoc = get_bool_attr(attr::allowadhocfileselection, true);
  allowuserinitiated = get_bool_attr(attr::allowuserinitiatedsnapups, true);
  return true;
}

bool ctl_message::set_req_hfs_status() {
  lenient(type::hfs_status);
  set_ack(true);
  return true;
}

bool ctl_message::set_res_hfs_status(const ustring& host, int32_t port, const ustring& path) {
  lenient(type::hfs_status);
  set_ack(false);
  set_host_port(attr::ip, host, port);
  set_attr(attr::path, path);
  return true;
}

bool ctl_message::get_res_hfs_status(ustring& host, int32_t& port, ustring& path) const {
  lenient(type::hfs_status);
  get_endpoint_attr(attr::ip, host, port);
  path = get_attr(attr::path);
  return true;
}

bool ctl_message::set_req_get_settings() {
  lenient(type::get_settings);
  set_ack(true);
  return true;
}

// Leaves ack as it stands in the message, unlike the status replies above, which set it to false.
bool ctl_message::set_res_get_settings(bool onbattery, bool onwireless) {
  lenient(type::get_settings);
  set_bool(attr::backuponbattery, onbattery);
  set_bool(attr::backuponwireless, onwireless);
  return true;
}

bool ctl_message::get_res_get_settings(bool& onbattery, bool& onwireless) const {
  lenient(type::get_settings);
  onbattery = get_bool_attr(attr::backuponbattery, false);
  onwireless = get_bool_attr(attr::backuponwireless, false);
  return true;
}

// Carries one setting per message: index 0 is backuponbattery and index 1 is backuponwireless.
// With any other index no setting is written, and get_req_change_settings on such a message
// returns false. The two functions must keep the same numbering.
bool ctl_message::set_req_change_settings(int32_t index, bool value) {
  lenient(type::change_settings);
  if (index == 0) set_bool(attr::backuponbattery, value);
  if (index == 1) set_bool(attr::backuponwireless, value);
  set_ack(false);
  return true;
}

bool ctl_message::get_req_change_settings(int32_t& index, bool& value) const {
  lenient(type::change_settings);
  // The attribute that is present decides the index, not its value, so a setting that is switched
  // off still arrives: backuponwireless="false" alone gives index 1 and value false. If both were
  // present, only the battery setting would be reported.
  if (has_attr(attr::backuponbattery)) {
    index = 0;
    value = get_bool_attr(attr::backuponbattery, false);
  } else if (has_attr(attr::backuponwireless)) {
    index = 1;
    value = get_bool_attr(attr::backuponwireless, false);
  } else {
    return false;
  }
  return true;
}

// Chooses one of three forms: update, uninit or register. The update flag is tested first and wins
// over uninit. An uninit also travels with type "update", and only the extra uninit attribute sets
// it apart, so a reader must look at both.
bool ctl_message::set_req_activation(bool update, bool uninit, const ustring& orig_zel_name, const ustring& server_name,
                                     int32_t port, const ustring& path) {
  lenient(type::activation);
  if (update) {
    set_attr(attr::type, "update");
  } else if (uninit) {
    set_attr(attr::uninit, "true");
    set_attr(attr::type, "update");
  } else {
    set_attr(attr::type, "register");
  }
  set_attr(attr::orig_zel_name, orig_zel_name);
  set_attr(attr::server_name, server_name);
  set_int(attr::port, port);
  set_attr(attr::path, path);
  // Only the plain update goes out without asking for an ack; register and uninit ask for one.
  set_ack(!update);
  return true;
}

bool ctl_message::get_req_activation(ustring& kind, bool& uninit, ustring& server_name, int32_t& port, ustring& path,
                                     ustring& orig_zel_name) const {
  lenient(type::activation);
  kind = get_attr(attr::type);
  uninit = get_bool_attr(attr::uninit, false);
  server_name = get_attr(attr::server_name);
  port = get_int(attr::port);
  path = get_attr(attr::path);
  orig_zel_name = get_attr(attr::orig_zel_name);
  return true;
}

bool ctl_message::set_send_max_changed_date(const ustring& date) {
  if (!check_message_type(type::send_max_changed_date)) return false;
  set_attr(attr::max_changed_date, date);
  return true;
}

// Returns the text exactly as the attribute holds it, with no parsing as a date. On a type
// mismatch the caller's date stays unchanged.
bool ctl_message::get_send_max_changed_date(ustring& date) const {
  if (!check_message_type(type::send_max_changed_date)) return false;
  date = get_attr(attr::max_changed_date);
  return true;
}

bool ctl_message::set_secondary_session_ticket(const ustring& key, const pidtype& pid, const widtype& wid,
                                               const id_record& cid) {
  lenient(type::secondary_session_ticket);
  setkey(key);
  set_hdr(pid, wid);
  set_cid(cid);
  return true;
}

// Only the client_id of the record travels. get_cid_query builds a new record from that text
// alone, so the target and vc ids do not cross over.
bool ctl_message::set_cid_query(const id_record& cid) {
  if (!check_message_type(type::cid_query)) return false;
  set_attr(attr::remote_agent_cid, cid.client_id);
  return true;
}

bool ctl_message::get_cid_query(id_record& cid) const {
  // A missing attribute is a failure and not an empty id, so the caller's cid is untouched
  // whenever the result is false.
  if (!check_message_type(type::cid_query) || !has_attr(attr::remote_agent_cid)) return false;
  cid = id_record(get_attr(attr::remote_agent_cid));
  return true;
}

// ---- Work orders and their progress ----

bool ctl_message::set_req_status_get(const pidtype& pid, const widtype& wid) {
  lenient(type::status_get);
  set_hdr(pid, wid);
  return true;
}

bool ctl_message::set_req_cancel(const pidtype& pid, const widtype& wid) { return set_req_cancel(pid, wid, ustring()); }

// The order to be cancelled is handed to set_targetwid and not to set_hdr, since the header's wid
// and the target's wid are separate values that get_req_cancel reads separately.
bool ctl_message::set_req_cancel(const pidtype& pid, const widtype& wid, const ustring& requestfrom) {
  lenient(type::cancel);
  set_targetwid(pid, wid, requestfrom);
  return true;
}

// Fills cid, pid and wid before it looks for the target, so they are valid even when the result is
// false; targetwid is written only on success.
bool ctl_message::get_req_cancel(id_record& cid, pidtype& pid, widtype& wid, widtype& targetwid) const {
  cid = get_cid();
  get_hdr(pid, wid);
  if (!has_attr(attr::targetwid)) return false;
  targetwid = widtype::parse(get_attr(attr::targetwid));
  return true;
}

bool ctl_message::get_req_cancel(id_record& cid, pidtype& pid, widtype& wid, widtype& targetwid,
                                 ustring& requestfrom) const {
  bool ok = get_req_cancel(cid, pid, wid, targetwid);
  // Read even when the target is missing, and left as the caller set it when the attribute is
  // absent.
  if (has_attr(attr::requestfrom)) requestfrom = get_attr(attr::requestfrom);
  return ok;
}

bool ctl_message::set_req_snapup(const pidtype& pid, const widtype& wid) {
  lenient(type::snapup);
  set_hdr(pid, wid);
  return true;
}

// A null child is allowed and adds nothing. The child is attached by its pointer, so a later
// change to it through the caller's pointer shows in this message too.
bool ctl_message::set_req_snapup(const pidtype& pid, const widtype& wid, const xml_messagep& child) {
  set_req_snapup(pid, wid);
  if (child) xml->add_child(child);
  return true;
}

bool ctl_message::set_req_restore(const pidtype& pid, const widtype& wid) {
  lenient(type::restore);
  set_hdr(pid, wid);
  return true;
}

bool ctl_message::set_req_validate(const pidtype& pid, const widtype& wid) {
  lenient(type::validate);
  set_hdr(pid, wid);
  return true;
}

bool ctl_message::set_req_msgver5() {
  int32_t t = get_type();
  // Expects whichever of the two types the message has: a restore is checked against restore,
  // everything else against snapup. Both work-order types thus pass without a trace, while a
  // cancel, say, is reported as not being a snapup.
  lenient(t == type::restore ? type::restore : type::snapup);
  set_int(attr::msgver, 5);
  return true;
}

xml_messagep ctl_message::vmware() const {
  // Compares the type directly instead of calling check_message_type, which would leave a trace
  // for each failed test although asking here is harmless.
  int32_t t = get_type();
  if (t != type::snapup && t != type::restore && t != type::validate) return xml_messagep();
  return xml->find_child("vmware");
}

bool ctl_message::set_req_workorder_list() {
  lenient(type::workorder_list);
  set_ack(true);
  return true;
}

// Takes the list over: its messages become children and the vector comes back empty. The count is
// written from the list before that, because the receiver compares it with the number of children.
bool ctl_message::set_res_workorder_list(std::vector<ctl_messagep>& list) {
  lenient(type::workorder_list);
  set_ack(false);
  set_int(attr::count, static_cast<int32_t>(list.size()));
  for (const ctl_messagep& m : list) add_child(m);
  // Holds only if the message had no children before the call, so a message must not be filled
  // twice.
  QK_ASSERT(xml->children.size() == list.size(), "ctl_message_args");
  list.clear();
  return true;
}

// Checks the stated count against the children that arrived: count 3 with 2 children gives false.
// The outputs are filled before the comparison, so after a mismatch the caller still holds the
// count and the messages found.
bool ctl_message::get_res_workorder_list(int32_t& count, std::vector<ctl_messagep>& list) const {
  if (!check_message_type(type::workorder_list)) return false;
  count = get_int(attr::count);
  children_as_messages(list);
  if (count != static_cast<int32_t>(xml->children.size())) {
    debug::printf("ctl_message::get_res_workorder_list count %d, but %d children", count,
                  static_cast<int32_t>(xml->children.size()));
    return false;
  }
  return true;
}

bool ctl_message::set_req_workorder_status(const pidtype& pid, const widtype& wid) {
  lenient(type::workorder_status);
  set_ack(true);
  set_hdr(pid, wid);
  return true;
}

// The outputs are filled in any case; the result tells whether both wid and pid were really
// present. The pid number is not part of that test.
bool ctl_message::get_req_workorder_status(pidtype& pid, widtype& wid) const {
  lenient(type::workorder_status);
  get_hdr(pid, wid);
  return has_attr(attr::wid) && has_attr(attr::pid);
}

// The type check decides only the result: every field is written even on a mismatch. The finish
// time, exit code and error message are written only when finished is set, so a running order
// carries none of them.
bool ctl_message::set_res_workorder_status(const id_record& cid, const pidtype& pid, const widtype& wid, datetime start,
                                           timespan duration, const ctl_messagep& work_order, const ustring& work,
                                           bool finished, datetime finish, int32_t exitcode,
                                           const ustring& errormessage) {
  bool ok = check_message_type(type::workorder_status);
  set_ack(false);
  set_cid(cid);
  set_hdr(pid, wid);
  set_datetime(attr::startUTC, start);
  set_timespan(attr::cumlative_duration, duration);
  if (work_order) add_child(work_order);
  set_attr(attr::work, work);
  if (finished) {
    set_datetime(attr::finishUTC, finish);
    set_int(attr::exitcode, exitcode);
    set_attr(attr::errormessage, errormessage);
  }
  return ok;
}

// Reads as much as it can and reports trouble only through the result, which is false on a wrong
// type or when the overload for the child element fails. In the latter case work_order keeps the
// caller's value.
bool ctl_message::get_res_workorder_status(id_record& cid, pidtype& pid, widtype& wid, datetime& start,
                                           timespan& duration, ctl_messagep& work_order, bool& finished,
                                           datetime& finish, int32_t& exitcode, ustring& errormessage,
                                           ustring& work) const {
  bool ok = check_message_type(type::workorder_status);
  cid = get_cid();
  get_hdr(pid, wid);
  start = get_datetime_attr(attr::startUTC);
  duration = get_timespan_attr(attr::cumlative_duration);
  xml_messagep child;
  // This call has to come before the branch below, because finished is handed to it and then
  // decides whether the finish fields are read.
  if (get_res_workorder_status(child, finished))
    work_order = ctl_messagep(new ctl_message(child));
  else
    ok = false;
  if (finished) {
    finish = get_datetime_attr(attr::finishUTC);
    exitcode = get_int(attr::exitcode);
    errormessage = get_attr(attr::errormessage);
  } else {
    // An order still running gets the ILLEGAL time as its marker and exit code 0, so the code
    // means nothing unless finished is true; errormessage keeps the caller's value.
    finish = datetime::from_ticks(datetime::ILLEGAL);
    exitcode = 0;
  }
  work = get_attr(attr::work);
  return ok;
}

bool ctl_message::set_arg_start_progress_qktar(const ctl_messagep& work_order) {
  if (!check_message_type(type::start_progress_qktar) || !work_order) return false;
  add_child(work_order);
  int32_t t = work_order->get_type();
  // The order is already attached at this point; the result tells whether it is of a type that has
  // progress to follow, a snapup or a restore.
  return t == type::snapup || t == type::restore;
}

bool ctl_message::get_arg_start_progress_qktar(ctl_messagep& work_order) const {
  if (!check_message_type(type::start_progress_qktar)) return false;
  // Exactly one child is required, so neither an empty message nor one with several orders is
  // guessed at; work_order is then left alone.
  if (xml->children.size() != 1) {
    if (ctl_message_trace())
      debug::printf("ctl_message::get_arg_start_progress_qktar children.size:%d",
                    static_cast<int>(xml->children.size()));
    return false;
  }
  // The new message wraps the same element and does not copy it, so changes made through
  // work_order show in this message too.
  work_order = ctl_messagep(new ctl_message(xml->children[0]));
  return true;
}

bool ctl_message::set_stop_progress_qktar(const pidtype& pid, const widtype& wid) {
  if (!check_message_type(type::stop_progress_qktar)) return false;
  set_hdr(pid, wid);
  return true;
}

bool ctl_message::get_stop_progress_qktar(pidtype& pid, widtype& wid) const {
  if (!check_message_type(type::stop_progress_qktar)) return false;
  get_hdr(pid, wid);
  return true;
}

bool ctl_message::set_req_progress_request(bool ack, const id_record& cid, const pidtype& pid, const widtype& wid,
                                           const ustring& phase) {
  lenient(type::progress_request);
  set_attr(attr::type, "progress");
  // Written as yes or no directly, where set_ack writes true for a set flag. A reader of this
  // message type has to expect these words.
  set_attr(attr::ack, ack ? "yes" : "no");
  set_hdr(pid, wid);
  set_cid(cid);
  // The phase name is cut to 8 characters, counted in whole UTF-8 characters: "Processing" travels
  // as "Processi".
  set_attr(attr::phaseName, first_chars(phase, 8));
  return true;
}

// With a body, the message takes that element as its own and writes the attributes below into it,
// so the caller's body changes as well. Without one, the present element is used. A negative bytes
// value and an empty filename are left out, whereas the estimate is always written.
bool ctl_message::set_sessionprogress(const xml_messagep& body, double bytes, const ustring& filename, double estimated,
                                      const ustring& server_name, datetime when, bool paused) {
  lenient(type::sessionprogress);
  if (body) {
    // The mid lives in the element that is about to be replaced, so it is saved first and set
    // again on the new one; otherwise the message would take on the body's mid, or none.
    ustring mid = get_mid();
    xml = body;
    set_mid(mid);
  }
  if (bytes >= 0) set_whole(attr::bytes, bytes);
  if (!filename.isempty()) set_attr(attr::filename, filename);
  set_whole(attr::estimatedbytes, estimated);
  set_attr(attr::server_name, server_name);
  set_datetime(attr::timestamp, when);
  set_attr(attr::paused, paused ? "1" : "0");
  // Marks this as real progress: is_keepalive reads the same attribute and answers false for it,
  // as it does when the attribute is absent.
  set_attr(attr::keepalive, "false");
  return true;
}

bool ctl_message::get_sessionprogress(double& bytes, ustring& filename, double& estimated, ustring& server_name,
                                      datetime& when, bool& paused, xml_messagep& body) const {
  if (!check_message_type(type::sessionprogress)) return false;
  bytes = get_double(attr::bytes);
  filename = get_attr(attr::filename);
  estimated = get_double(attr::estimatedbytes);
  server_name = get_attr(attr::server_name);
  when = get_datetime_attr(attr::timestamp);
  paused = get_bool_attr(attr::paused, false);
  // Hands out the message's own element and not a copy, with the attributes read above still on
  // it.
  body = xml;
  return true;
}

bool ctl_message::get_sessionprogress(xml_messagep& body) const {
  if (!check_message_type(type::sessionprogress)) return false;
  body = xml;
  return true;
}

bool ctl_message::is_keepalive() const { return get_bool_attr(attr::keepalive, false); }

// Maps the codes 0x20000001 to 0x20000040 onto 10001 to 10064, so 0x20000005 becomes 10005.
// EXIT_OK gives 0. Any code outside the range is first replaced by EXIT_MISC, so the result never
// falls far outside the band because of an unknown input.
int32_t ctl_message::wrapup_errorcode(int32_t exit_code) {
  if (exit_code == EXIT_OK) return 0;
  int32_t code = exit_code >= 0x20000001 && exit_code <= 0x20000040 ? exit_code : static_cast<int32_t>(EXIT_MISC);
  return code - 0x20000000 + 10000;
}

// Reduces the exit codes to three outcomes: 20 for finished, 21 for stopped by a cancel, a signal
// or a limit, and 22 for everything else. Runs that ended with errors or open files still count as
// finished, so a new exit code lands in 22 unless it is listed here.
int32_t ctl_message::wrapup_exitcode(int32_t exit_code) {
  switch (exit_code) {
    case EXIT_CANCELED:
    case EXIT_MCSCANCEL:
    case EXIT_SIGINT:
    case EXIT_SIGTERM:
    case EXIT_LIMIT_EXCEEDED:
      return 21;
    case EXIT_OK:
    case EXIT_OK_WITH_ERRORS:
    case EXIT_OK_WITH_OPENFILES:
      return 20;
    default:
      return 22;
  }
}

// Writes two views of one exit code: errorcode keeps the detail and exitcode the coarse outcome.
// EXIT_OK_WITH_ERRORS, for example, gives exitcode 20 yet also gets an error message and a realm,
// since only a plain EXIT_OK leaves those two out.
bool ctl_message::set_res_status_wrapup_summary(const ustring& key, const id_record& cid, const pidtype& pid,
                                                const widtype& wid, datetime start, datetime finish,
                                                const ustring& realm, int32_t exit_code, const xml_messagep& summary) {
  lenient(type::status_wrapup_summary);
  setkey(key);
  set_cid(cid);
  set_hdr(pid, wid);
  set_datetime(attr::startUTC, start);
  set_datetime(attr::finishUTC, finish);
  set_attr(attr::numbytes, "0");
  set_attr(attr::newbytes, "0");
  // Must stay the only child, because get_res_status_wrapup_summary returns nothing unless it
  // finds exactly one. A null summary is allowed and the reader then gets an empty pointer.
  if (summary) xml->add_child(summary);
  const bool trace = ctl_message_trace();
  if (trace) {
    debug::printf("wrapup message: backuptime pointer is null");
    debug::printf("wrapup message: original backuptime pointer is %s", "null");
  }
  const int32_t errorcode = wrapup_errorcode(exit_code);
  set_int(attr::errorcode, errorcode);
  if (trace)
    debug::printf("wrapup message: errorrealm: %s, error_exitcode:%d, errorcode: %d", realm.c_str(), exit_code,
                  errorcode);
  set_int(attr::exitcode, wrapup_exitcode(exit_code));
  if (exit_code != EXIT_OK) {
    set_attr(attr::errormessage, platerror(exit_code, platerror::SOURCE_SYSTEM).describe());
    set_attr(attr::errorrealm, realm);
  }
  return true;
}

xml_messagep ctl_message::get_res_status_wrapup_summary() const {
  lenient(type::status_wrapup_summary);
  if (xml->children.size() != 1) {
    if (ctl_message_trace())
      debug::printf(
          "ctl_message::get_res_status_wrapup_summary() expected message with 1 child xml element, but message has %d "
          "children",
          static_cast<int>(xml->children.size()));
    // An empty pointer stands for both no child and more than one; only the trace shows the
    // number.
    return xml_messagep();
  }
  return xml->children[0];
}

// The attributes are read whether or not the summary child was found, so an empty result does not
// mean that the times and codes are unset.
xml_messagep ctl_message::get_res_status_wrapup_summary(datetime& start, datetime& finish, ustring& realm,
                                                        int32_t& exitcode, int32_t& errorcode, int32_t& newbytes,
                                                        int32_t& numbytes) const {
  xml_messagep child = get_res_status_wrapup_summary();
  start = get_datetime_attr(attr::startUTC);
  finish = get_datetime_attr(attr::finishUTC);
  realm = get_attr(attr::errorrealm);
  exitcode = get_int(attr::exitcode);
  errorcode = get_int(attr::errorcode);
  newbytes = get_int(attr::newbytes);
  numbytes = get_int(attr::numbytes);
  return child;
}

// Strict, unlike the other readers of this message type: on a mismatch backuptime is left as it
// was.
bool ctl_message::get_res_status_wrapup_summary_backuptime(ustring& backuptime) const {
  if (!check_message_type(type::status_wrapup_summary)) return false;
  backuptime = get_attr(attr::backuptime);
  return true;
}

// A flag added to a wrapup message. It is written only as true, and the getter takes its absence
// as false, so an ordinary wrapup needs no attribute.
void ctl_message::set_push_update_pre_restart() {
  lenient(type::status_wrapup_summary);
  set_attr(attr::push_update_pre_restart, on_off(true));
}

bool ctl_message::get_push_update_pre_restart() const {
  lenient(type::status_wrapup_summary);
  return get_bool_attr(attr::push_update_pre_restart, false);
}

bool ctl_message::set_update_fc_status(int32_t status, const xml_messagep& element) {
  if (!check_message_type(type::update_fc_status)) return false;
  set_int(attr::status, status);
  if (element) xml->add_child(element);
  return true;
}

bool ctl_message::get_update_fc_status(int32_t& status, xml_messagep& element) const {
  if (!check_message_type(type::update_fc_status)) return false;
  status = get_int(attr::status);
  // Only the first child is handed out, and a message without children gives an empty pointer
  // while the result stays true. Test the pointer before using it.
  element = xml->children.empty() ? xml_messagep() : xml->children[0];
  return true;
}

// Wraps another message as a child, together with the address it is meant for. The forwarded
// message has to be the first child, since get_req_remote_forward reads only that one.
bool ctl_message::set_req_remote_forward(const ctl_messagep& forwarded, const ustring& ip, int32_t port, bool ack) {
  if (!check_message_type(type::remote_forward)) return false;
  if (forwarded) add_child(forwarded);
  set_attr(attr::remote_agent_ip, ip);
  set_int(attr::remote_agent_port, port);
  // Fixed at 180 for each forward; the receiving side reads it back as browsetimeout.
  set_int(attr::browsetimeout, 180);
  set_ack(ack);
  return true;
}

bool ctl_message::set_req_remote_forward(const ctl_messagep& forwarded, const ustring& ip, int32_t port, bool ack,
                                         const ustring& client_id) {
  // The strict check is made in the shorter form; when it fails, the client id is not written
  // either and the message stays unchanged.
  if (!set_req_remote_forward(forwarded, ip, port, ack)) return false;
  set_client_id(client_id);
  return true;
}

bool ctl_message::get_req_remote_forward(ctl_messagep& forwarded, ustring& ip, int32_t& port,
                                         int32_t& browsetimeout) const {
  if (!check_message_type(type::remote_forward)) return false;
  // An envelope without a child is still a success with a null message, so callers have to test
  // forwarded as well as the result.
  forwarded = xml->children.empty() ? ctl_messagep() : ctl_messagep(new ctl_message(xml->children[0]));
  ip = get_attr(attr::remote_agent_ip);
  port = get_int(attr::remote_agent_port);
  browsetimeout = get_int(attr::browsetimeout);
  return true;
}

// Turns the request into its own reply: the envelope keeps its attributes and gets the error
// number and ack false. It is strict, so a message of another type is not touched.
bool ctl_message::set_res_remote_forward(int32_t error_number, const ctl_messagep& answer) {
  if (!check_message_type(type::remote_forward)) return false;
  set_int(attr::errno_attr, error_number);
  if (answer) {
    // The forwarded request still sits in the envelope. It has to go before the answer is added,
    // or it would stay the first child and be read in the answer's place. Without an answer the
    // children remain as they are.
    xml->children.clear();
    add_child(answer);
  }
  set_ack(false);
  return true;
}

// Gives only the error number; on a type mismatch it returns false and error_number keeps the
// caller's value, so 0 must not be assumed.
bool ctl_message::get_res_remote_forward(int32_t& error_number) const {
  if (!check_message_type(type::remote_forward)) return false;
  error_number = get_int(attr::errno_attr);
  return true;
}
