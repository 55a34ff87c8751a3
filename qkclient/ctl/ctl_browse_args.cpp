// The argument catalogue, continued: browsing, the lists of snapshots, caches and plug-ins, and
// ad hoc requests. Strict accessors check the type first and do nothing on a mismatch; lenient
// ones (marked) only trace the mismatch and go on.
#include <vector>

#include "base/debug.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_message.h"
#include "platform/version_record.h"

namespace {

// Browse messages travel under one fixed work id. Getters that end in this test have already
// filled their outputs by then, so a false result from it does not mean that the outputs are
// untouched.
bool is_browse(const widtype& wid) { return wid == browse_wid.get(); }

}  // namespace

// ---- Browse ----

// lenient
bool ctl_message::set_req_browse_contents(const pidtype& pid, const ustring& path) {
  lenient(type::browse_contents);
  // The acknowledge flag is set on requests in this group, while set_browse_reply_header clears it
  // for the replies.
  set_ack(true);
  set_pid(pid);
  set_wid(browse_wid.get());
  set_attr(attr::path, path);
  return true;
}

// lenient
bool ctl_message::set_req_browse_contents_msgver5(const pidtype& pid, const ustring& path) {
  set_req_browse_contents(pid, path);
  // Must come after the plain request is filled in; only the version attribute is added to what
  // that call wrote.
  set_int(attr::msgver, 5);
  return true;
}

// lenient
bool ctl_message::set_req_browse_contents(const pidtype& pid, const ustring& path,
                                          const std::vector<xml_messagep>& children) {
  set_req_browse_contents(pid, path);
  set_children(children);
  return true;
}

// False has two meanings here: on a wrong message type pid and path keep the caller's values, on a
// foreign work id they hold what the message carried.
bool ctl_message::get_req_browse_contents(pidtype& pid, ustring& path) const {
  if (!check_message_type(type::browse_contents)) return false;
  pid = get_pid();
  path = get_attr(attr::path);
  return is_browse(get_wid());
}

bool ctl_message::get_req_browse_contents(pidtype& pid, ustring& path, int32_t& browsetimeout) const {
  if (!check_message_type(type::browse_contents)) return false;
  pid = get_pid();
  path = get_attr(attr::path);
  browsetimeout = get_int(attr::browsetimeout);
  return is_browse(get_wid());
}

bool ctl_message::get_req_browse_contents(pidtype& pid, ustring& path, int32_t& browsetimeout, bool& cancel,
                                          bool& confirm, std::vector<xml_messagep>& children) const {
  // The type is tested here although the nested call tests it too: that call's false result does
  // not stop this method, so without this line cancel, confirm and children would be overwritten
  // on a mismatch.
  if (!check_message_type(type::browse_contents)) return false;
  // The result is kept rather than returned at once, so that a message with another work id still
  // delivers its remaining arguments along with the false result.
  const bool ok = get_req_browse_contents(pid, path, browsetimeout);
  cancel = get_bool_attr(attr::cancel, false);
  confirm = get_bool_attr(attr::confirm, false);
  get_children(children);
  return ok;
}

// Builds on the overload without the filter flags, which in turn calls the one ending at
// browsetimeout. A change to how pid, path or the timeout is read there reaches all the longer
// forms.
bool ctl_message::get_req_browse_contents(pidtype& pid, ustring& path, int32_t& browsetimeout, bool& cancel,
                                          bool& confirm, std::vector<xml_messagep>& children,
                                          bool& server_supports_filters, bool& use_filters) const {
  if (!check_message_type(type::browse_contents)) return false;
  const bool ok = get_req_browse_contents(pid, path, browsetimeout, cancel, confirm, children);
  // Worked out from the server version and not from an attribute of its own: a server at 7.1 or
  // later counts as supporting filters. The use_filters flag is independent of this and is simply
  // what the message says.
  server_supports_filters = !get_mcs_version().is_older_than_7_1();
  use_filters = get_bool_attr(attr::use_filters, false);
  return ok;
}

bool ctl_message::get_req_browse_contents(pidtype& pid, upath& elements, int32_t& browsetimeout, bool& cancel,
                                          bool& confirm, std::vector<xml_messagep>& children,
                                          bool& server_supports_filters, bool& use_filters) const {
  ustring path;
  if (!check_message_type(type::browse_contents)) return false;
  const bool ok = get_req_browse_contents(pid, path, browsetimeout, cancel, confirm, children, server_supports_filters,
                                          use_filters);
  // The path arrives as one string with '/' between its elements and is cut up only here. This
  // happens even when ok is false because of the work id; on a wrong type elements stays as it
  // was.
  elements.parse(path.split('/', true), 0);
  return ok;
}

// lenient
bool ctl_message::get_browse_request(ustring& path, bool& logs_subdir, bool& ignoresize, bool& supportbundle) const {
  // The work id is not looked at and the result is true in every case, so a caller cannot tell
  // from it whether this was a browse request. Flags that are absent read as false.
  lenient(type::browse_contents);
  path = get_attr(attr::path);
  logs_subdir = get_bool_attr(attr::browseclientlogssubdir, false);
  ignoresize = get_bool_attr(attr::ignoresize, false);
  supportbundle = get_bool_attr(attr::supportbundle, false);
  return true;
}

// lenient
bool ctl_message::set_req_browse_contents_type(const ustring& browse_type) {
  // Carries a browse type in place of a process id and a path; neither of those is written here.
  lenient(type::browse_contents);
  set_ack(true);
  set_wid(browse_wid.get());
  set_attr(attr::type, browse_type);
  return true;
}

// lenient
bool ctl_message::get_req_browse_contents_type(ustring& browse_type) const {
  lenient(type::browse_contents);
  browse_type = get_attr(attr::type);
  return is_browse(get_wid());
}

// lenient
bool ctl_message::get_req_browse_contents_children(ustring& path, std::vector<xml_messagep>& children) const {
  lenient(type::browse_contents);
  // Read straight from the element under its literal name, not through attr::path as in the other
  // getters. The message must have its element.
  path = xml->get_unescaped("path");
  get_children(children);
  return true;
}

// Common start of the browse replies. The work id set here is the one get_res_browse_contents
// insists on, so a reply built without this call would be refused as malformed.
void ctl_message::set_browse_reply_header(const pidtype& pid) {
  set_ack(false);
  set_pid(pid);
  set_wid(browse_wid.get());
}

// lenient
bool ctl_message::set_res_browse_contents(const pidtype& pid, const ustring& path, int32_t maxelems, bool incomplete,
                                          int32_t error_number, const ustring& errdesc, const ustring& locale,
                                          const std::vector<xml_messagep>& items, uint32_t msgver,
                                          bool supports_filters, const ustring& filter_label) {
  lenient(type::browse_contents);
  const int32_t n = static_cast<int32_t>(items.size());
  // The announced count may be -1 (no count given), the number of items, or one less. The last
  // case leaves room for a header element among the items: a header and two entries make n 3 with
  // maxelems 2, and the reader takes the header out before it compares.
  QK_ASSERT(maxelems == -1 || maxelems == n || maxelems == n - 1, "ctl_browse_args");
  set_browse_reply_header(pid);
  set_attr(attr::path, path);
  set_int(attr::maxelems, maxelems);
  set_int(attr::incomplete, incomplete ? 1 : 0);
  // Error and locale exclude each other: the locale goes out only when there is no error. An error
  // number of 0 or below writes neither the number nor its description, even if a description was
  // passed.
  if (error_number > 0) {
    set_int(attr::errno_, error_number);
    set_attr(attr::errdesc, errdesc);
  } else if (!locale.isempty()) {
    set_attr(attr::env_locale_cs, locale);
  }
  set_children(items);
  set_attr(attr::inprogress, "false");
  set_uint(attr::msgver, msgver);
  set_bool(attr::supports_filters, supports_filters);
  // Left out when empty, so the attribute's presence itself tells that there is a label.
  if (!filter_label.isempty()) set_attr(attr::filter_label, filter_label);
  return true;
}

// lenient
bool ctl_message::set_res_browse_contents_catalog(const pidtype& pid, const ustring& path,
                                                  const xml_messagep& catalog) {
  lenient(type::browse_contents);
  // The answer is a single catalog element instead of a list of items. With maxelems at -1 the
  // reader does not compare the count.
  set_browse_reply_header(pid);
  set_attr(attr::msgver, "5");
  set_attr(attr::path, path);
  set_attr(attr::maxelems, "-1");
  set_attr(attr::incomplete, "0");
  set_attr(attr::catalogdirectives, "true");
  set_attr(attr::inprogress, "false");
  // Drops children left from earlier use of the message, so that the catalog is the only one in
  // the reply.
  xml->children.clear();
  add_child(catalog);
  return true;
}

// lenient
bool ctl_message::set_res_browse_contents_inprogress(const pidtype& pid, const ustring& path, int32_t checkbacksecs,
                                                     const ustring& desc) {
  lenient(type::browse_contents);
  // An interim answer without items: incomplete and inprogress are both set, and checkbacksecs and
  // desc go with them. The final replies above send inprogress as false.
  set_browse_reply_header(pid);
  set_attr(attr::msgver, "5");
  set_attr(attr::path, path);
  set_attr(attr::maxelems, "-1");
  set_attr(attr::incomplete, "1");
  set_attr(attr::inprogress, "true");
  set_int(attr::checkbacksecs, checkbacksecs);
  set_attr(attr::desc, desc);
  return true;
}

// lenient
bool ctl_message::set_res_browse_contents_popup(const pidtype& pid, const ustring& path, const ustring& popup) {
  lenient(type::browse_contents);
  // Carries the popup text instead of items; as no count is announced, a reply without children
  // still passes the reader's check.
  set_browse_reply_header(pid);
  set_attr(attr::msgver, "5");
  set_attr(attr::path, path);
  set_attr(attr::maxelems, "-1");
  set_attr(attr::incomplete, "0");
  set_attr(attr::popup, popup);
  return true;
}

// lenient
bool ctl_message::set_res_browse_contents_file(const pidtype& pid, const ustring& path, int32_t maxelems,
                                               int32_t filesize, const xml_messagep& child) {
  lenient(type::browse_contents);
  // The caller's maxelems goes out unchecked, but get_res_browse_contents accepts only -1 or the
  // true number of children: 1 for a message that held none before.
  set_browse_reply_header(pid);
  set_attr(attr::path, path);
  set_int(attr::maxelems, maxelems);
  set_int(attr::filesize, filesize);
  add_child(child);
  return true;
}

// lenient
bool ctl_message::get_res_browse_contents(pidtype& pid, ustring& path, int32_t& maxelems,
                                          std::vector<xml_messagep>& items, xml_messagep& header) const {
  lenient(type::browse_contents);
  pid = get_pid();
  path = get_attr(attr::path);
  maxelems = get_int(attr::maxelems);
  // The header is handed out separately and is null when the reply has none.
  header = xml->find_child("header");
  if (header) {
    // The loop appends, so entries from an earlier call have to go first. Null children and those
    // tagged header are skipped, which keeps them out of the count below.
    items.clear();
    for (const xml_messagep& c : xml->children)
      if (c && !(c->tag == ustring("header"))) items.push_back(c);
  } else {
    get_children(items);
  }
  const int32_t n = static_cast<int32_t>(items.size());
  // Compared after the header has been removed: a header and two entries match maxelems 2, while 3
  // would be refused. The outputs are already filled when this returns false, so callers must go
  // by the result.
  if (!is_browse(get_wid()) || (maxelems != -1 && maxelems != n)) {
    debug::printf("ctl_message::get_res_browse_contents malformed reply: wid '%s', maxelems %d, %d items",
                  get_attr(attr::wid).c_str(), maxelems, n);
    return false;
  }
  return true;
}

bool ctl_message::get_res_browse_contents(pidtype& pid, ustring& path, int32_t& maxelems,
                                          std::vector<xml_messagep>& items) const {
  // The header is dropped, yet it is still kept out of items, so the count rule is the same as in
  // the longer form.
  xml_messagep header;
  return get_res_browse_contents(pid, path, maxelems, items, header);
}

// ---- Snapups, caches and plug-ins (all lenient) ----

bool ctl_message::set_req_list_snapup_contents(const ustring& path) {
  lenient(type::list_snapup_contents);
  set_ack(true);
  set_attr(attr::path, path);
  return true;
}

// The reply does not repeat the path; the getter below allows for that.
bool ctl_message::set_res_list_snapup_contents(const std::vector<xml_messagep>& items) {
  lenient(type::list_snapup_contents);
  set_ack(false);
  set_children(items);
  return true;
}

bool ctl_message::get_res_list_snapup_contents(ustring& path, std::vector<xml_messagep>& items) const {
  lenient(type::list_snapup_contents);
  // Without a path in the reply the caller's value is kept, so it can be preset with the path that
  // was asked for.
  if (has_attr(attr::path)) path = get_attr(attr::path);
  get_children(items);
  return true;
}

bool ctl_message::set_req_list_snapups() {
  lenient(type::list_snapups);
  set_ack(true);
  return true;
}

bool ctl_message::set_res_list_snapups(const std::vector<xml_messagep>& items) {
  lenient(type::list_snapups);
  set_ack(false);
  set_children(items);
  return true;
}

bool ctl_message::get_res_list_snapups(std::vector<xml_messagep>& items) const {
  lenient(type::list_snapups);
  get_children(items);
  return true;
}

// The children are the query itself; there are no other arguments.
bool ctl_message::set_query_cache(const std::vector<xml_messagep>& children) {
  lenient(type::query_cache);
  set_ack(true);
  set_children(children);
  return true;
}

bool ctl_message::get_query_cache(std::vector<xml_messagep>& children) const {
  lenient(type::query_cache);
  get_children(children);
  return true;
}

bool ctl_message::set_req_plugin_list() {
  lenient(type::plugin_list);
  set_ack(true);
  return true;
}

bool ctl_message::set_res_plugin_list(const std::vector<xml_messagep>& plugins) {
  lenient(type::plugin_list);
  set_ack(false);
  // An empty list is reported as failure. By then the acknowledge flag is already cleared, while
  // the children are left as they were.
  if (plugins.empty()) return false;
  set_children(plugins);
  return true;
}

bool ctl_message::get_res_plugin_list(std::vector<ctl_messagep>& plugins) const {
  lenient(type::plugin_list);
  // Without an element there are no children to convert; the caller's list is not touched.
  if (!xml) return false;
  // Each child comes back as a message of its own, so that getters such as get_plugin_description
  // can be used on it.
  children_as_messages(plugins);
  return true;
}

bool ctl_message::set_plugin(int32_t id, const ustring& pluginname, bool sccrestore, bool sccvalidate) {
  lenient(type::plugin);
  set_int(attr::id, id);
  set_attr(attr::pluginname, pluginname);
  set_bool(attr::sccrestore, sccrestore);
  set_bool(attr::sccvalidate, sccvalidate);
  return true;
}

bool ctl_message::get_plugin(int32_t& id, ustring& pluginname, bool& sccrestore, bool& sccvalidate) const {
  lenient(type::plugin);
  id = get_int(attr::id);
  pluginname = get_attr(attr::pluginname);
  // Both restore and validate flags count as false when the attribute is absent.
  sccrestore = get_bool_attr(attr::sccrestore, false);
  sccvalidate = get_bool_attr(attr::sccvalidate, false);
  return true;
}

bool ctl_message::get_plugin_description(int32_t& ordinal, ustring& pid, ustring& interface_name, ustring& exe,
                                         ustring& desc) const {
  lenient(type::plugin_description);
  ordinal = get_int(attr::pid_ordinal);
  // Here pid is plain text and its ordinal a separate number, unlike the browse getters, which
  // fetch both as one pidtype through get_pid.
  pid = get_attr(attr::pid);
  interface_name = get_attr(attr::interface_);
  exe = get_attr(attr::exe);
  desc = get_attr(attr::desc);
  return true;
}

// ---- Ad hoc requests ----

// lenient
bool ctl_message::set_req_adhoc_request(const pidtype& pid, const widtype& wid, const ustring& key,
                                        const ustring& snapset, const std::vector<xml_messagep>& children) {
  // This form has type "request" and carries the caller's children directly; the load form below
  // has type "generic" and wraps its content in an element of its own.
  lenient(type::adhoc_request);
  set_pid(pid);
  set_wid(wid);
  set_attr(attr::type, "request");
  set_attr(attr::msgver, "1");
  set_ack(true);
  setkey(key);
  // No attribute number names the snapshot set: the peers know it by this name.
  if (!snapset.isempty()) xml->set("snapset", snapset);
  for (const xml_messagep& c : children) add_child(c);
  return true;
}

// lenient
bool ctl_message::set_req_adhoc_request_load(const ustring& load_class, const xml_messagep& element) {
  lenient(type::adhoc_request);
  // Builds message, then load, then the given element, nested in that order. A null element is
  // allowed and leaves load with just its two attributes.
  xml_messagep load(new xml_message(ustring("load")));
  load->set("class", load_class);
  load->set("dtlt", "application");
  if (element) load->add_child(element);
  set_attr(attr::type, "generic");
  set_attr(attr::msgver, "1");
  set_ack(true);
  add_child(load);
  return true;
}

// lenient
bool ctl_message::set_res_adhoc_request(int32_t error_number, const ustring& reply_type, const ustring& status,
                                        const ustring& errdesc) {
  lenient(type::adhoc_request);
  // All four values are written even when they are 0 or empty, so success is sent as an explicit
  // error number 0.
  set_int(attr::errno_, error_number);
  set_attr(attr::type, reply_type);
  set_attr(attr::status, status);
  set_attr(attr::errdesc, errdesc);
  return true;
}

bool ctl_message::get_res_adhoc_request(int32_t& error_number, ustring& reply_type, ustring& status,
                                        ustring& errdesc) const {
  if (!check_message_type(type::adhoc_request)) return false;
  // Defaults come first, so an absent attribute reads as 0 or empty and never as a value left from
  // an earlier reply. They are set only after the type check: on a mismatch the outputs stay
  // untouched.
  error_number = 0;
  reply_type = status = errdesc = ustring();
  if (has_attr(attr::errno_)) error_number = get_int(attr::errno_);
  if (has_attr(attr::type)) reply_type = get_attr(attr::type);
  if (has_attr(attr::status)) status = get_attr(attr::status);
  if (has_attr(attr::errdesc)) errdesc = get_attr(attr::errdesc);
  return true;
}

bool ctl_message::get_res_adhoc_request_result(bool& rejected, ustring& reason) const {
  if (!check_message_type(type::adhoc_request)) return false;
  // Set before the search, so a reply without a result element yields false with rejected false
  // and an empty reason. Callers must test the return value before they take rejected as
  // "accepted".
  rejected = false;
  reason = ustring();
  xml_messagep result = xml->find_child("result");
  if (!result) {
    if (ctl_message_trace()) debug::printf("ctl_message::get_res_adhoc_request_result no result element");
    return false;
  }
  // Only the exact text "rejected" counts; any other value is taken as not rejected, and the
  // reason is filled in either way.
  rejected = result->get_unescaped("value") == ustring("rejected");
  reason = result->get_unescaped("reason");
  return true;
}
