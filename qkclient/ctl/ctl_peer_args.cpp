// The argument catalogue, continued: the federation of clients and the session messages of the
// peer backup product. All accessors are strict: on another message type they return false and
// neither write nor read.
#include <initializer_list>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "ctl/ctl_message.h"
#include "text/format.h"

// ---- Parameter lists ----

namespace {

// Adapter between two visitor interfaces: the map's for_each calls visit for an entry, and the
// wrapped list iterator handles that entry for the XML element given at construction. It keeps no
// state of its own beyond that iterator.
class params_writer : public ctl_message::params_map::iterator {
 public:
  explicit params_writer(const xml_messagep& element) : it_(element) {}
  // The list iterator answers with a truth value while the map's iterator interface wants an int,
  // so the result is passed on as 1 or 0.
  int visit(const ustring& key, ustring& value) override { return it_.visit(key, value) ? 1 : 0; }

 private:
  ctl_message::paramlistiter it_;
};

}  // namespace

// An empty map adds no child at all, so a message without parameters carries no list element. A
// reader therefore has to treat a missing list as normal, which get_params does.
void ctl_message::set_params(const char* name, params_map& params) {
  if (params.size() == 0) return;
  xml_messagep list(new xml_message(ustring(name)));
  params_writer writer(list);
  params.for_each(writer);
  // The list is attached only after it has been filled, so the message never holds a half-written
  // one.
  add_child(list);
}

// When no child has this name, params stays exactly as the caller passed it. A caller that reuses
// a map must empty it first if old entries would matter.
void ctl_message::get_params(const char* name, params_map& params) const {
  xml_messagep list = xml->find_child(ustring(name));
  // The list element is wrapped in a temporary message only to reach params_to_map; the entries
  // end up in the caller's map.
  if (list) ctl_message(list).params_to_map(params);
}

// ---- Federation ----

bool ctl_message::set_req_federate_clients(const ctl_message& header_from,
                                           const std::vector<federation_client>& clients) {
  // The type test comes before the first write, so a message of another type is left exactly as it
  // was.
  if (!check_message_type(type::federate_clients)) return false;
  // The three ids come from the message that caused this request, so the new request carries the
  // same identity as its origin.
  set_cid(header_from.get_cid());
  set_pid(header_from.get_pid());
  set_wid(header_from.get_wid());
  set_attr(attr::type, "request");
  set_ack(true);
  // Clients become children in vector order. That order matters later, because
  // set_res_federate_clients matches answers to children by position alone. Children already
  // present are not removed first.
  for (const federation_client& c : clients) {
    xml_messagep e(new xml_message(ustring("client")));
    e->set("ip", c.ip);
    // The port travels as decimal text, so 7937 is sent as "7937".
    e->set("port", format_string_std("%d", c.port));
    e->set("cid", c.cid);
    // Whatever status and token the record holds is not sent. Both attributes are written but
    // empty, and the reply side later puts "error" or "timeout" into status.
    e->set("status", ustring());
    e->set("token", ustring());
    xml->add_child(e);
  }
  return true;
}

// Reads the whole list or nothing: clients is replaced only when each child is usable.
// request_type is the exception, as it is already set when the list turns out to be empty or bad.
bool ctl_message::get_req_federate_clients(ustring& request_type, std::vector<federation_client>& clients) const {
  if (!check_message_type(type::federate_clients)) return false;
  request_type = get_attr(attr::type);
  // A request that names no client counts as malformed, not as an empty success.
  if (xml->children.empty()) return false;
  // Children are collected here first, so a bad child late in the list cannot leave the caller
  // with half of it.
  std::vector<federation_client> read;
  for (const xml_messagep& c : xml->children) {
    // One unusable child rejects the whole message. Only ip and port are required; cid, token and
    // status may be empty, as token and status are in a fresh request.
    if (!c || c->get_unescaped("ip").isempty() || c->get_unescaped("port").isempty()) return false;
    federation_client f;
    f.cid = c->get_unescaped("cid");
    f.ip = c->get_unescaped("ip");
    f.port = strassoc::to_int(c->get_unescaped("port"));
    f.token = c->get_unescaped("token");
    f.status = c->get_unescaped("status");
    read.push_back(f);
  }
  // The caller's earlier contents are replaced, not appended to.
  clients = std::move(read);
  return true;
}

// Turns the request into its reply in place: answer i goes to child i. An answer is either a
// client id or one of the words for a failed query.
bool ctl_message::set_res_federate_clients(const std::vector<ustring>& answers) {
  if (!check_message_type(type::federate_clients)) return false;
  // Position is the only link between an answer and its client, so a list of another length cannot
  // be assigned. This is checked before the first write, which keeps the message unchanged on
  // failure.
  if (answers.size() != xml->children.size()) {
    output::msg(output::ERROR, "CID list size doesn't match the client list size!");
    return false;
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    const xml_messagep& c = xml->children[i];
    // A null child is skipped but still uses up its index, which keeps the later answers with
    // their own clients.
    if (!c) continue;
    const ustring& a = answers[i];
    // Both error words end up as status "error". For the answers "node-a", "error", "timeout", the
    // first child gets cid "node-a" and keeps its status, while the other two keep their cid and
    // get status "error" and "timeout".
    if (a == ustring("cid_query_error") || a == ustring("error"))
      c->set("status", "error");
    else if (a == ustring("timeout"))
      c->set("status", "timeout");
    else
      c->set("cid", a);
  }
  return true;
}

// Looks at the type attribute only, so it also works on a message whose client list
// get_req_federate_clients would refuse.
bool ctl_message::get_federate_clients_type(ustring& request_type) const {
  if (!check_message_type(type::federate_clients)) return false;
  request_type = get_attr(attr::type);
  return true;
}

bool ctl_message::set_federate_clients_initiator_agent_ip(const ustring& ip) {
  if (!check_message_type(type::federate_clients)) return false;
  set_initiator_agent_ip(ip);
  return true;
}

// ---- Sessions of the peer backup product ----
//
// Each record is described once as a list of (attribute, member) pairs, which both directions
// walk; a text member may be marked to be written only when it is not empty.

namespace {

// Ties one attribute to one member of record R. The kind of member pointer held in the variant
// selects the setter and getter, so a table row needs no separate type tag.
template <class R>
struct field {
  int32_t attr;
  // A new kind of member needs a branch in both write_fields and read_fields. Their chains have no
  // final else, so a kind handled in neither would be passed over without notice.
  std::variant<ustring R::*, int32_t R::*, int64_t R::*, bool R::*> member;
  // Only the text branch of write_fields looks at this; numbers and flags are written whatever it
  // says.
  bool only_when_set = false;
};

// An initializer_list refers to its backing array and does not own it. Passing one by value is
// cheap, but the array has to outlive each copy.
template <class R>
using fields = std::initializer_list<field<R>>;

// Writes the record's members as attributes of the message itself. It does no type check, so
// callers run write_session first.
template <class R>
void write_fields(ctl_message& m, const R& r, fields<R> list) {
  for (const field<R>& f : list) {
    if (auto t = std::get_if<ustring R::*>(&f.member)) {
      // t points to a member pointer inside the variant, so r.**t first fetches that member
      // pointer and then applies it to r.
      if (!f.only_when_set || !(r.**t).isempty()) m.set_attr(f.attr, r.**t);
    } else if (auto i = std::get_if<int32_t R::*>(&f.member)) {
      m.set_int(f.attr, r.**i);
    } else if (auto l = std::get_if<int64_t R::*>(&f.member)) {
      m.set_int64(f.attr, r.**l);
    } else if (auto b = std::get_if<bool R::*>(&f.member)) {
      m.set_bool(f.attr, r.**b);
    }
  }
}

// Assigns each listed member, also when its attribute was left out under only_when_set; the member
// then takes what the getter gives for a missing attribute, which for a flag is the false passed
// here.
template <class R>
void read_fields(const ctl_message& m, R& r, fields<R> list) {
  for (const field<R>& f : list) {
    if (auto t = std::get_if<ustring R::*>(&f.member))
      r.**t = m.get_attr(f.attr);
    else if (auto i = std::get_if<int32_t R::*>(&f.member))
      r.**i = m.get_int(f.attr);
    else if (auto l = std::get_if<int64_t R::*>(&f.member))
      r.**l = m.get_int64(f.attr);
    else if (auto b = std::get_if<bool R::*>(&f.member))
      r.**b = m.get_bool_attr(f.attr, false);
  }
}

using A = ctl_attr;
using M = ctl_message;

// Both directions use this one table, so a member without a row here is neither sent nor read
// back. The declared type of the member decides whether a number goes through the 32-bit or the
// 64-bit accessors.
const fields<M::tvp_backup_request>& backup_request_fields() {
  using R = M::tvp_backup_request;
  // The list must be static: its backing array lives only as long as the list it initialised, and
  // callers keep using it after the return. The other tables rely on the same rule.
  static const fields<R> list = {
      {A::server_hostname, &R::server_hostname}, {A::client_hostname, &R::client_hostname},
      {A::backup_type, &R::backup_type},         {A::backup_level, &R::backup_level},
      {A::policy_backup, &R::policy_backup},     {A::policy_name, &R::policy_name},
      {A::media_pool, &R::media_pool},           {A::jobid, &R::jobid},
      {A::browse_time, &R::browse_time},         {A::retention_time, &R::retention_time},
      {A::saveset_name, &R::saveset_name}};
  return list;
}

// Error code and message sit in the same record as the device data, so a reply reports success or
// failure without a second message.
const fields<M::tvp_backup_reply>& backup_reply_fields() {
  using R = M::tvp_backup_reply;
  static const fields<R> list = {{A::saveset_id, &R::saveset_id},
                                 {A::device_type, &R::device_type},
                                 {A::device_hostname, &R::device_hostname},
                                 {A::device_path, &R::device_path},
                                 {A::device_block_size, &R::device_block_size},
                                 {A::device_fd, &R::device_fd},
                                 {A::errorcode, &R::errorcode},
                                 {A::errormessage, &R::errormessage}};
  return list;
}

const fields<M::tvp_recover_request>& recover_request_fields() {
  using R = M::tvp_recover_request;
  // cloneid and jobid are marked, so an empty one is left out of the message. The unmarked texts
  // are written even when empty.
  static const fields<R> list = {{A::server_hostname, &R::server_hostname},
                                 {A::client_hostname, &R::client_hostname},
                                 {A::recover_type, &R::recover_type},
                                 {A::saveset_id, &R::saveset_id},
                                 {A::cloneid, &R::cloneid, true},
                                 {A::jobid, &R::jobid, true}};
  return list;
}

// Describes both the device and the saveset to be read from it, again with the error pair in the
// same record.
const fields<M::tvp_recover_reply>& recover_reply_fields() {
  using R = M::tvp_recover_reply;
  static const fields<R> list = {
      {A::device_type, &R::device_type},     {A::device_hostname, &R::device_hostname},
      {A::device_path, &R::device_path},     {A::device_block_size, &R::device_block_size},
      {A::device_fd, &R::device_fd},         {A::saveset_id, &R::saveset_id},
      {A::saveset_name, &R::saveset_name},   {A::saveset_time, &R::saveset_time},
      {A::saveset_client, &R::saveset_client}, {A::saveset_size, &R::saveset_size},
      {A::saveset_nclones, &R::saveset_nclones}, {A::errorcode, &R::errorcode},
      {A::errormessage, &R::errormessage}};
  return list;
}

// The type row is the record's own text, such as "backup", stored as an attribute; it is not the
// message type that write_session checks.
const fields<M::tvp_end_request>& end_request_fields() {
  using R = M::tvp_end_request;
  static const fields<R> list = {
      {A::type, &R::type}, {A::bytes_done, &R::bytes_done}, {A::files_done, &R::files_done}};
  return list;
}

const fields<M::tvp_end_reply>& end_reply_fields() {
  using R = M::tvp_end_reply;
  static const fields<R> list = {
      {A::type, &R::type}, {A::errorcode, &R::errorcode}, {A::errormessage, &R::errormessage}};
  return list;
}

const fields<M::tvp_progress>& progress_fields() {
  using R = M::tvp_progress;
  static const fields<R> list = {{A::bytes_done, &R::bytes_done},
                                 {A::total_bytes, &R::total_bytes},
                                 {A::files_done, &R::files_done},
                                 {A::total_files, &R::total_files}};
  return list;
}

const fields<M::tvp_log>& log_fields() {
  using R = M::tvp_log;
  static const fields<R> list = {
      {A::send_to_server, &R::send_to_server}, {A::log_level, &R::log_level}, {A::log_message, &R::log_message}};
  return list;
}

// The header every session message starts with.
bool write_session(M& m, int32_t t, const id_record& cid, const pidtype& pid, const widtype& wid) {
  // The session setters below return at once on false, before they write their body, so this
  // single test protects the whole message.
  if (!m.check_message_type(t)) return false;
  m.set_cid(cid);
  m.set_pid(pid);
  m.set_wid(wid);
  return true;
}

// The outputs are assigned only after the type test, so on false the caller's ids keep their
// values.
bool read_session(const M& m, int32_t t, id_record& cid, pidtype& pid, widtype& wid) {
  if (!m.check_message_type(t)) return false;
  cid = m.get_cid();
  pid = m.get_pid();
  wid = m.get_wid();
  return true;
}

}  // namespace

// Header and record become attributes of the message, while the parameters go into a child element
// named "params". The reader must ask for the same child name.
bool ctl_message::set_req_tvp_start_backup_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                         const tvp_backup_request& r, params_map& params) {
  if (!write_session(*this, type::tvp_start_backup_session, cid, pid, wid)) return false;
  write_fields(*this, r, backup_request_fields());
  set_params("params", params);
  return true;
}

bool ctl_message::get_req_tvp_start_backup_session(id_record& cid, pidtype& pid, widtype& wid, tvp_backup_request& r,
                                         params_map& params) const {
  if (!read_session(*this, type::tvp_start_backup_session, cid, pid, wid)) return false;
  read_fields(*this, r, backup_request_fields());
  get_params("params", params);
  return true;
}

// The reply uses the same message type as the request, so the type test cannot tell the two apart.
// The receiver has to know which one it is waiting for and call the matching reader.
bool ctl_message::set_res_tvp_start_backup_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                         const tvp_backup_reply& r, params_map& params) {
  if (!write_session(*this, type::tvp_start_backup_session, cid, pid, wid)) return false;
  write_fields(*this, r, backup_reply_fields());
  set_params("params", params);
  return true;
}

bool ctl_message::get_res_tvp_start_backup_session(id_record& cid, pidtype& pid, widtype& wid, tvp_backup_reply& r,
                                         params_map& params) const {
  if (!read_session(*this, type::tvp_start_backup_session, cid, pid, wid)) return false;
  read_fields(*this, r, backup_reply_fields());
  get_params("params", params);
  return true;
}

bool ctl_message::set_req_tvp_start_recover_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                          const tvp_recover_request& r, params_map& params) {
  if (!write_session(*this, type::tvp_start_recover_session, cid, pid, wid)) return false;
  write_fields(*this, r, recover_request_fields());
  set_params("params", params);
  return true;
}

// The reader assigns cloneid and jobid too, although the sender may have left them out, so values
// already in r do not survive.
bool ctl_message::get_req_tvp_start_recover_session(id_record& cid, pidtype& pid, widtype& wid, tvp_recover_request& r,
                                          params_map& params) const {
  if (!read_session(*this, type::tvp_start_recover_session, cid, pid, wid)) return false;
  read_fields(*this, r, recover_request_fields());
  get_params("params", params);
  return true;
}

// The two parameter maps go into separate children, so a key used in both does not collide.
bool ctl_message::set_res_tvp_start_recover_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                          const tvp_recover_reply& r, params_map& ss_params, params_map& params) {
  if (!write_session(*this, type::tvp_start_recover_session, cid, pid, wid)) return false;
  write_fields(*this, r, recover_reply_fields());
  set_params("ss_params", ss_params);
  set_params("params", params);
  return true;
}

// Each map is fetched under the name its setter used. Exchanging the names on one side only would
// hand the caller the wrong map without any error.
bool ctl_message::get_res_tvp_start_recover_session(id_record& cid, pidtype& pid, widtype& wid, tvp_recover_reply& r,
                                          params_map& ss_params, params_map& params) const {
  if (!read_session(*this, type::tvp_start_recover_session, cid, pid, wid)) return false;
  read_fields(*this, r, recover_reply_fields());
  get_params("ss_params", ss_params);
  get_params("params", params);
  return true;
}

bool ctl_message::set_req_tvp_end_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                const tvp_end_request& r, params_map& params) {
  if (!write_session(*this, type::tvp_end_session, cid, pid, wid)) return false;
  write_fields(*this, r, end_request_fields());
  set_params("params", params);
  return true;
}

// params is filled only if the sender had some; otherwise the map stays as it was passed in.
bool ctl_message::get_req_tvp_end_session(id_record& cid, pidtype& pid, widtype& wid, tvp_end_request& r,
                                params_map& params) const {
  if (!read_session(*this, type::tvp_end_session, cid, pid, wid)) return false;
  read_fields(*this, r, end_request_fields());
  get_params("params", params);
  return true;
}

bool ctl_message::set_res_tvp_end_session(const id_record& cid, const pidtype& pid, const widtype& wid, const tvp_end_reply& r,
                                params_map& params) {
  if (!write_session(*this, type::tvp_end_session, cid, pid, wid)) return false;
  write_fields(*this, r, end_reply_fields());
  set_params("params", params);
  return true;
}

bool ctl_message::get_res_tvp_end_session(id_record& cid, pidtype& pid, widtype& wid, tvp_end_reply& r,
                                params_map& params) const {
  if (!read_session(*this, type::tvp_end_session, cid, pid, wid)) return false;
  read_fields(*this, r, end_reply_fields());
  get_params("params", params);
  return true;
}

// An abort has no record and no parameter list. The reason is one attribute and is set even when
// the text is empty.
bool ctl_message::set_req_tvp_abort_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                  const ustring& reason) {
  if (!write_session(*this, type::tvp_abort_session, cid, pid, wid)) return false;
  set_attr(attr::reason, reason);
  return true;
}

bool ctl_message::get_req_tvp_abort_session(id_record& cid, pidtype& pid, widtype& wid, ustring& reason) const {
  if (!read_session(*this, type::tvp_abort_session, cid, pid, wid)) return false;
  reason = get_attr(attr::reason);
  return true;
}

// Progress carries the header and four counters and has no parameter child, so there is no map to
// pass.
bool ctl_message::set_req_tvp_update_session_progress(const id_record& cid, const pidtype& pid, const widtype& wid,
                                            const tvp_progress& r) {
  if (!write_session(*this, type::tvp_update_session_progress, cid, pid, wid)) return false;
  write_fields(*this, r, progress_fields());
  return true;
}

bool ctl_message::get_req_tvp_update_session_progress(id_record& cid, pidtype& pid, widtype& wid, tvp_progress& r) const {
  if (!read_session(*this, type::tvp_update_session_progress, cid, pid, wid)) return false;
  read_fields(*this, r, progress_fields());
  return true;
}

// The level uses the same attribute as the level of a log message; the message type tells the two
// uses apart.
bool ctl_message::set_req_tvp_set_log_options(const id_record& cid, const pidtype& pid, const widtype& wid,
                                    int32_t log_level) {
  if (!write_session(*this, type::tvp_set_log_options, cid, pid, wid)) return false;
  set_int(attr::log_level, log_level);
  return true;
}

bool ctl_message::get_req_tvp_set_log_options(id_record& cid, pidtype& pid, widtype& wid, int32_t& log_level) const {
  if (!read_session(*this, type::tvp_set_log_options, cid, pid, wid)) return false;
  log_level = get_int(attr::log_level);
  return true;
}

bool ctl_message::set_req_tvp_log_message(const id_record& cid, const pidtype& pid, const widtype& wid, const tvp_log& r) {
  if (!write_session(*this, type::tvp_log_message, cid, pid, wid)) return false;
  write_fields(*this, r, log_fields());
  return true;
}

// Like the other readers, this leaves r untouched on another message type, because read_session
// fails before read_fields runs.
bool ctl_message::get_req_tvp_log_message(id_record& cid, pidtype& pid, widtype& wid, tvp_log& r) const {
  if (!read_session(*this, type::tvp_log_message, cid, pid, wid)) return false;
  read_fields(*this, r, log_fields());
  return true;
}
