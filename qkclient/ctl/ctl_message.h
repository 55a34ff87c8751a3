// ctl_message: the unit of the control channel, one XML element whose name is the message type and
// whose attributes carry the arguments (named by the tables of ctl_names.h), each value held as
// text. Every message carries a message id "mid" ("pid/tid/ordinal"), by which a reply finds its
// request. Handlers read and write arguments only through the typed accessors: the generic ones
// and the named ones here (ctl_message.cpp), the per-type catalogue (ctl_message_args.cpp). The
// log image hides every secret the channel carries.
//
// Thread safety: a message has no lock of its own; it is built by one thread and handed on through
// a queue, after which only the receiving thread reads or extends it. The reference count is
// atomic. Message ids may be allocated on any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "base/tassoc.h"
#include "ctl/ctl_names.h"
#include "file/fileref.h"
#include "path/upath.h"
#include "platform/version_record.h"
#include "text/datetime.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

QK_HANDLE(ctl_message);

// Message ids: "%lu/%lu/%lu" of the process id, the thread id and an ordinal. A thread that runs as
// a threadbase takes its ordinals from the thread object, every other thread from one process-wide
// counter; each counter starts at 32 and skips 0 to 31 when it wraps.
namespace ctl_messageid {
ustring allocate_message_ordinal();
// The ordinal the process-wide counter hands out next (tests set it to try the wrap).
void set_process_counter(uint32_t value);
}  // namespace ctl_messageid

class ctl_message : public countptr {
 public:
  QK_ALLOC_TAG("ctl_message")
  using type = ctl_mtype;
  using attr = ctl_attr;

  // Request and event objects: plain values that travel as messages of type 56 and 55.
  class basic_message {
   public:
    basic_message(int32_t type, const ustring& key);
    virtual ~basic_message() = default;
    virtual ustring image() const;
    virtual ctl_messagep to_message() const = 0;
    // False for an object read from a message that cannot carry one (see ctl_request.cpp); such an
    // object must not be used.
    bool valid() const { return valid_; }

    int32_t type;
    ustring key;
    ustring originapp;
    uint32_t originprocid;

   protected:
    // Reports the fault and marks the object invalid.
    void invalid(const char* why);
    // Reads the key and origin of a received message of the expected type; false (and invalid)
    // when the message is not of that type or has no key. caller names the reader in the report.
    bool read_basic(const ctl_messagep& message, int32_t expected, const char* caller);

   private:
    bool valid_ = true;
  };
  class ctl_request : public basic_message {
   public:
    enum : int32_t { first_request_id = 0, last_request_id = 1 };
    // The kind must lie strictly between first and last (no kind does: an assertion).
    ctl_request(const ustring& key, int32_t id);
    // From a received ctl_request message. No kind is defined, so the object is always invalid.
    explicit ctl_request(const ctl_messagep& message);
    ustring image() const override;
    ctl_messagep to_message() const override;
    int32_t id;
  };
  class ctl_event : public basic_message {
   public:
    enum : int32_t { first_event_id = 0, target_completed = 1, last_event_id = 2 };
    // Only target_completed is a valid kind; any other is an assertion.
    ctl_event(const ustring& key, int32_t id, const ustring& trigger, const ustring& status);
    // From a received ctl_event message; invalid unless it carries a key and the kind target_completed.
    explicit ctl_event(const ctl_messagep& message);
    ustring image() const override;
    ctl_messagep to_message() const override;
    int32_t id;
    ustring trigger;
    ustring status;
  };
  // Appends one "param" child (key, value) to the element it was made on for each pair visited.
  class paramlistiter {
   public:
    explicit paramlistiter(xml_messagep element) : element_(std::move(element)) {}
    virtual ~paramlistiter() = default;
    virtual bool visit(const ustring& key, const ustring& value);

   private:
    xml_messagep element_;
  };

  // ---- Construction ----
  // A new element of the type, with a newly allocated message id.
  explicit ctl_message(int32_t type_number);
  ctl_message(int32_t type_number, const ustring& mid);
  ctl_message(const ustring& name, const ustring& mid);
  // Adopts the element (shared); an empty handle gives an "error" element.
  explicit ctl_message(const xml_messagep& element);
  ctl_message(fileref file, bool full);
  // Parsed from the text.
  explicit ctl_message(const ustring& text);
  // The reply to another message: a new element named after its type, with its header
  // (copy_header_from). An empty handle gives a message whose element has no name.
  explicit ctl_message(const ctl_messagep& other);
  ~ctl_message() override;

  // ---- Name tables ----
  // The name of a number; "unassigned" (and a trace) outside the table.
  static ustring type_image(int32_t number);
  static ustring attr_image(int32_t number);
  // The number of a name; 1 ("error") for an unknown name.
  static int32_t type_of_name(const ustring& name);
  static int32_t attr_of_name(const ustring& name);

  // ---- Generic attribute access (by attribute number) ----
  void set_attr(int32_t a, const ustring& value);
  void set_bool(int32_t a, bool value);
  void set_int(int32_t a, int32_t value);
  void set_short(int32_t a, int16_t value);
  void set_long(int32_t a, int32_t value);
  void set_ushort(int32_t a, uint16_t value);
  void set_uint(int32_t a, uint32_t value);
  void set_ulong(int32_t a, uint32_t value);
  void set_int64(int32_t a, int64_t value);
  void set_double(int32_t a, double value, int32_t decimals);
  void set_whole(int32_t a, double value);  // "%.0f"
  void set_datetime(int32_t a, datetime value);
  void set_timespan(int32_t a, timespan value);
  void set_host_port(int32_t a, const ustring& host, int32_t port);
  // The value with the element's escapes undone; empty when absent.
  ustring get_attr(int32_t a) const;
  bool has_attr(int32_t a) const;
  int32_t get_int(int32_t a) const;
  int64_t get_int64(int32_t a) const;
  double get_double(int32_t a) const;
  int32_t get_type() const;
  const xml_messagep& element() const { return xml; }

  // ---- Named accessors ----
  void set_ticket(const ustring& ticket);
  void set_sessionid(const ustring& id);
  void set_wid(const widtype& wid);
  void set_pid(const pidtype& pid);
  void set_cid(const id_record& cid);
  void set_ack(bool ack);
  void set_mid(const ustring& mid);
  ustring get_mid() const;
  int32_t get_msgver() const;
  void set_client_id(const ustring& v);
  void set_client_name(const ustring& v);
  void set_initiator_agent_ip(const ustring& v);
  void set_conn_key(const ustring& v);
  void set_last_ctl_man_key(const ustring& v);
  // Only for a filled record; whether it was written.
  bool set_mcs_version(const version_record& v);
  void set_requestwid(const widtype& wid);
  void set_vorsasid(const ustring& v);
  void clear_inherit_dataset();
  void set_targetwid(const pidtype& pid, const widtype& wid, const ustring& requester);
  void set_error_reply(const id_record& cid, const pidtype& pid, const widtype& wid, int32_t error_number,
                       const ustring& description);
  // errno into number when present; errdesc into description (cleared first) when present.
  void get_error(int32_t& number, ustring& description) const;
  bool get_reason(int32_t& reason) const;
  bool get_token(ustring& token) const;
  // The single child of a workorder_status reply, finished = finishUTC present; false (and a trace)
  // unless there is exactly one child.
  bool get_res_workorder_status(xml_messagep& child, bool& finished) const;
  void stamp_duration(datetime when, timespan duration);
  void stamp_conn(datetime when, const ustring& conn_key);
  void set_browse_request(const ustring& path, const id_record& cid, const pidtype& pid, bool logs_subdir,
                          bool ignoresize, bool supportbundle);
  // ---- Message keys (setkey in ctl_message.cpp, the rest in ctl_message_key.cpp) ----
  // Writes key and last_ctl_man_key; false, writing nothing, without an element.
  bool setkey(const ustring& key);
  // The message's key. Present: returned as it is (a different last_ctl_man_key is reported in
  // the user log; the plug-in's key wins). Absent: made from the message's own plug-in and
  // work-order ids (see make_key) and written into the message; a subprocess_exit_notify has none.
  ustring getkey();
  // mid (empty when the other has none), the client id, pid/pidnum, wid and the key of the other
  // message. Reading the other's key may write a made-up one into it (getkey).
  void copy_header_from(ctl_message& other);

  // ---- Ad hoc work orders and custom actions (ctl_message_adhoc.cpp) ----
  // On an adhoc_request (lenient): a snapup becomes type "request", a restore type "restore",
  // with the work order's header and key and its children (shared); any other work order, or
  // none, leaves the message unchanged and answers false.
  bool set_arg_adhoc_request(const ctl_messagep& work_order);
  // Cleans a snapup, restore or adhoc_request in place of what must not travel on: password
  // flags, the ticket and "id" flags; fills vorsasid from the session ticket when empty. A nested
  // "echo" work order is cleaned the same way, down to a bounded depth. Never fails.
  static void scrub_adhoc_workorder(const ctl_messagep& message);
  // The levels of nested "echo" work orders scrub_adhoc_workorder cleans; an echo below the last
  // is removed, so nothing uncleaned travels on.
  static constexpr int32_t MAX_ECHO_DEPTH = 64;
  // customaction on a snapup, restore or validate; on any other type nothing is written (false)
  // or the empty text read.
  bool enter_customaction_attr(const ustring& action);
  ustring get_customaction_attr() const;

  // ---- Children and keys ----
  void add_child(const ctl_messagep& other);
  void add_child(const xml_messagep& element);
  void add_children(const xml_messagep& parent);
  // The length of the written XML text (write_to_string), without a terminating 0.
  int64_t text_size() const;
  void dump(const ustring& label) const;
  // "%u-%s": a process-wide counter and the SHA-1 (40 lower-case hex digits) of the text form.
  ustring content_id() const;
  // "<pid number>-<wid image>[-<suffix>]"; the suffix only when non-empty and not "0".
  static ustring make_key(const pidtype& pid, const widtype& wid, const ustring& suffix);
  void children_as_messages(std::vector<ctl_messagep>& out) const;
  void params_to_map(tassoc<ustring, ustring>& map) const;
  static bool is_empty_mid(const ustring& mid);

  // ---- Sending ----
  // A last word of an ending run: the one kind of message the control channel still sends once
  // the run stage is final (a work order's final summary, and the progress stop after it). A mark
  // of this object in this process, never on the wire; a copy does not carry it. Set before the
  // message is queued.
  void set_last_word() { last_word_ = true; }
  bool last_word() const { return last_word_; }

  // ---- Logging and copying ----
  // Sets the value of every descendant whose type is "password" (letter case ignored) to "****";
  // one without a value keeps having none.
  static void mask_passwords(const xml_messagep& element);
  // The message as text for logs, as the writer writes it with the line break after each element:
  // ticket "XXX", password-typed values, the values of flags whose name names a secret flag (an
  // alias of the password flag too) and every other secret the channel carries masked. The message
  // itself is not changed. No nesting depth makes the image fail: levels deeper than any parser
  // accepts (xml_message::MAX_DEPTH) are left out, one line saying so.
  void log_image(ustring& out, const char* line_break) const;
  ctl_messagep copy(bool with_children) const;

  // ---- Argument catalogue (ctl_message_args.cpp) ----
  bool check_message_type(int32_t expected) const;
  // Header readers.
  pidtype get_pid() const;
  widtype get_wid() const;
  id_record get_cid() const;
  bool get_ack() const;
  ustring get_mid_or_new() const;
  widtype get_requestwid() const;
  ustring get_ticket() const;
  ustring get_initiator_agent_ip() const;
  ustring get_client_id() const;
  ustring get_client_name() const;
  ustring get_conn_key() const;
  ustring get_vorsasid() const;
  ustring get_last_ctl_man_key() const;
  bool get_session_ids(ustring& session_id, ustring& ticket) const;
  void get_timestamp_and_conn_key(datetime& when, ustring& conn_key) const;
  version_record get_mcs_version() const;
  // host:port split at the last ':'; false, outputs untouched, for an absent or empty value.
  bool get_endpoint_attr(int32_t a, ustring& host, int32_t& port) const;
  datetime get_datetime_attr(int32_t a) const;
  timespan get_timespan_attr(int32_t a) const;
  bool get_bool_attr(int32_t a, bool fallback) const;

  // Connection and status.
  bool set_req_greeting(const pidtype& pid, const widtype& wid, const ustring& version, uint32_t processid,
                        const ustring& key);
  bool get_req_greeting(pidtype& pid, widtype& wid, ustring& version, int32_t& processid, ustring& key,
                        int32_t& peer_msgver, int32_t& max_message_size) const;
  bool set_res_greeting(int32_t msgverres, int32_t ctlport);
  bool get_res_greeting(int32_t& msgverres, int32_t& ctlport) const;
  bool set_req_agent_status();
  bool set_res_agent_status(const id_record& cid, const ustring& version, const ustring& host, int32_t port,
                            int32_t warnings, int32_t errors, int32_t fatals, datetime last_connect,
                            int32_t connect_retries, int32_t total_connect_retries);
  bool get_res_agent_status(id_record& cid, ustring& version, ustring& host, int32_t& port, int32_t& warnings,
                            int32_t& errors, int32_t& fatals, datetime& last_connect, int32_t& connect_retries,
                            int32_t& total_connect_retries) const;
  bool set_req_mcs_status();
  bool set_res_mcs_status(const ustring& host, int32_t port, const ustring& version, bool allowadhoc,
                          bool allowuserinitiated);
  bool get_res_mcs_status(ustring& host, int32_t& port, ustring& version, bool& allowadhoc,
                          bool& allowuserinitiated) const;
  bool set_req_hfs_status();
  bool set_res_hfs_status(const ustring& host, int32_t port, const ustring& path);
  bool get_res_hfs_status(ustring& host, int32_t& port, ustring& path) const;
  bool set_req_get_settings();
  bool set_res_get_settings(bool onbattery, bool onwireless);
  bool get_res_get_settings(bool& onbattery, bool& onwireless) const;
  bool set_req_change_settings(int32_t index, bool value);
  bool get_req_change_settings(int32_t& index, bool& value) const;
  bool set_req_activation(bool update, bool uninit, const ustring& orig_zel_name, const ustring& server_name,
                          int32_t port, const ustring& path);
  bool get_req_activation(ustring& kind, bool& uninit, ustring& server_name, int32_t& port, ustring& path,
                          ustring& orig_zel_name) const;
  bool set_send_max_changed_date(const ustring& date);
  bool get_send_max_changed_date(ustring& date) const;
  bool set_secondary_session_ticket(const ustring& key, const pidtype& pid, const widtype& wid, const id_record& cid);
  bool set_cid_query(const id_record& cid);
  bool get_cid_query(id_record& cid) const;

  // Work orders and their progress.
  bool set_req_status_get(const pidtype& pid, const widtype& wid);
  bool set_req_cancel(const pidtype& pid, const widtype& wid);
  bool set_req_cancel(const pidtype& pid, const widtype& wid, const ustring& requestfrom);
  bool get_req_cancel(id_record& cid, pidtype& pid, widtype& wid, widtype& targetwid) const;
  bool get_req_cancel(id_record& cid, pidtype& pid, widtype& wid, widtype& targetwid, ustring& requestfrom) const;
  bool set_req_snapup(const pidtype& pid, const widtype& wid);
  bool set_req_snapup(const pidtype& pid, const widtype& wid, const xml_messagep& child);
  bool set_req_restore(const pidtype& pid, const widtype& wid);
  bool set_req_validate(const pidtype& pid, const widtype& wid);
  // msgver 5 on a snapup or restore.
  bool set_req_msgver5();
  xml_messagep vmware() const;
  bool set_req_workorder_list();
  bool set_res_workorder_list(std::vector<ctl_messagep>& list);
  // False when count and the number of children differ (a malformed reply); the list is filled.
  bool get_res_workorder_list(int32_t& count, std::vector<ctl_messagep>& list) const;
  bool set_req_workorder_status(const pidtype& pid, const widtype& wid);
  bool get_req_workorder_status(pidtype& pid, widtype& wid) const;
  bool set_res_workorder_status(const id_record& cid, const pidtype& pid, const widtype& wid, datetime start,
                                timespan duration, const ctl_messagep& work_order, const ustring& work,
                                bool finished, datetime finish, int32_t exitcode, const ustring& errormessage);
  bool get_res_workorder_status(id_record& cid, pidtype& pid, widtype& wid, datetime& start, timespan& duration,
                                ctl_messagep& work_order, bool& finished, datetime& finish, int32_t& exitcode,
                                ustring& errormessage, ustring& work) const;
  bool set_arg_start_progress_qktar(const ctl_messagep& work_order);
  bool get_arg_start_progress_qktar(ctl_messagep& work_order) const;
  bool set_stop_progress_qktar(const pidtype& pid, const widtype& wid);
  bool get_stop_progress_qktar(pidtype& pid, widtype& wid) const;
  bool set_req_progress_request(bool ack, const id_record& cid, const pidtype& pid, const widtype& wid,
                                const ustring& phase);
  bool set_sessionprogress(const xml_messagep& body, double bytes, const ustring& filename, double estimated,
                           const ustring& server_name, datetime when, bool paused);
  bool get_sessionprogress(double& bytes, ustring& filename, double& estimated, ustring& server_name, datetime& when,
                           bool& paused, xml_messagep& body) const;
  bool get_sessionprogress(xml_messagep& body) const;
  bool is_keepalive() const;
  bool set_res_status_wrapup_summary(const ustring& key, const id_record& cid, const pidtype& pid,
                                     const widtype& wid, datetime start, datetime finish, const ustring& realm,
                                     int32_t exit_code, const xml_messagep& summary);
  xml_messagep get_res_status_wrapup_summary() const;
  xml_messagep get_res_status_wrapup_summary(datetime& start, datetime& finish, ustring& realm, int32_t& exitcode,
                                             int32_t& errorcode, int32_t& newbytes, int32_t& numbytes) const;
  bool get_res_status_wrapup_summary_backuptime(ustring& backuptime) const;
  void set_push_update_pre_restart();
  bool get_push_update_pre_restart() const;
  bool set_update_fc_status(int32_t status, const xml_messagep& element);
  bool get_update_fc_status(int32_t& status, xml_messagep& element) const;
  bool set_req_remote_forward(const ctl_messagep& forwarded, const ustring& ip, int32_t port, bool ack);
  bool set_req_remote_forward(const ctl_messagep& forwarded, const ustring& ip, int32_t port, bool ack,
                              const ustring& client_id);
  bool get_req_remote_forward(ctl_messagep& forwarded, ustring& ip, int32_t& port, int32_t& browsetimeout) const;
  bool set_res_remote_forward(int32_t error_number, const ctl_messagep& answer);
  bool get_res_remote_forward(int32_t& error_number) const;

  // ---- Browse, lists, ad hoc and peer arguments (ctl_browse_args.cpp, ctl_peer_args.cpp) ----
  // Browse requests and replies all carry the work-order id "Browse".
  bool set_req_browse_contents(const pidtype& pid, const ustring& path);
  bool set_req_browse_contents_msgver5(const pidtype& pid, const ustring& path);
  bool set_req_browse_contents(const pidtype& pid, const ustring& path, const std::vector<xml_messagep>& children);
  // False unless the wid is "Browse".
  bool get_req_browse_contents(pidtype& pid, ustring& path) const;
  bool get_req_browse_contents(pidtype& pid, ustring& path, int32_t& browsetimeout) const;
  bool get_req_browse_contents(pidtype& pid, ustring& path, int32_t& browsetimeout, bool& cancel, bool& confirm,
                               std::vector<xml_messagep>& children) const;
  // server_supports_filters: the server's mcs_version is 7.1.0-0 or later.
  bool get_req_browse_contents(pidtype& pid, ustring& path, int32_t& browsetimeout, bool& cancel, bool& confirm,
                               std::vector<xml_messagep>& children, bool& server_supports_filters,
                               bool& use_filters) const;
  // As above, with the path's text split at "/" into the elements of elements.
  bool get_req_browse_contents(pidtype& pid, upath& elements, int32_t& browsetimeout, bool& cancel, bool& confirm,
                               std::vector<xml_messagep>& children, bool& server_supports_filters,
                               bool& use_filters) const;
  // The reader of set_browse_request.
  bool get_browse_request(ustring& path, bool& logs_subdir, bool& ignoresize, bool& supportbundle) const;
  bool set_req_browse_contents_type(const ustring& browse_type);
  bool get_req_browse_contents_type(ustring& browse_type) const;
  bool get_req_browse_contents_children(ustring& path, std::vector<xml_messagep>& children) const;
  // maxelems must be -1, the item count or one less. An error number above 0 writes errno and
  // errdesc in place of the locale.
  bool set_res_browse_contents(const pidtype& pid, const ustring& path, int32_t maxelems, bool incomplete,
                               int32_t error_number, const ustring& errdesc, const ustring& locale,
                               const std::vector<xml_messagep>& items, uint32_t msgver, bool supports_filters,
                               const ustring& filter_label);
  bool set_res_browse_contents_catalog(const pidtype& pid, const ustring& path, const xml_messagep& catalog);
  bool set_res_browse_contents_inprogress(const pidtype& pid, const ustring& path, int32_t checkbacksecs,
                                          const ustring& desc);
  bool set_res_browse_contents_popup(const pidtype& pid, const ustring& path, const ustring& popup);
  bool set_res_browse_contents_file(const pidtype& pid, const ustring& path, int32_t maxelems, int32_t filesize,
                                    const xml_messagep& child);
  // The items are the children other than "header". False (with a trace) for a malformed reply:
  // a wid other than "Browse", or maxelems neither -1 nor the item count.
  bool get_res_browse_contents(pidtype& pid, ustring& path, int32_t& maxelems, std::vector<xml_messagep>& items,
                               xml_messagep& header) const;
  bool get_res_browse_contents(pidtype& pid, ustring& path, int32_t& maxelems,
                               std::vector<xml_messagep>& items) const;

  bool set_req_list_snapup_contents(const ustring& path);
  bool set_res_list_snapup_contents(const std::vector<xml_messagep>& items);
  // path only when present.
  bool get_res_list_snapup_contents(ustring& path, std::vector<xml_messagep>& items) const;
  bool set_req_list_snapups();
  bool set_res_list_snapups(const std::vector<xml_messagep>& items);
  bool get_res_list_snapups(std::vector<xml_messagep>& items) const;
  bool set_query_cache(const std::vector<xml_messagep>& children);
  bool get_query_cache(std::vector<xml_messagep>& children) const;
  bool set_req_plugin_list();
  // True only when plugins is not empty (the children are then set to it).
  bool set_res_plugin_list(const std::vector<xml_messagep>& plugins);
  bool get_res_plugin_list(std::vector<ctl_messagep>& plugins) const;
  bool set_plugin(int32_t id, const ustring& pluginname, bool sccrestore, bool sccvalidate);
  bool get_plugin(int32_t& id, ustring& pluginname, bool& sccrestore, bool& sccvalidate) const;
  bool get_plugin_description(int32_t& ordinal, ustring& pid, ustring& interface_name, ustring& exe,
                              ustring& desc) const;

  // Ad hoc requests (the work-order form from a work order is set_arg_adhoc_request).
  bool set_req_adhoc_request(const pidtype& pid, const widtype& wid, const ustring& key, const ustring& snapset,
                             const std::vector<xml_messagep>& children);
  bool set_req_adhoc_request_load(const ustring& load_class, const xml_messagep& element);
  bool set_res_adhoc_request(int32_t error_number, const ustring& reply_type, const ustring& status,
                             const ustring& errdesc);
  bool get_res_adhoc_request(int32_t& error_number, ustring& reply_type, ustring& status, ustring& errdesc) const;
  // False without a "result" child.
  bool get_res_adhoc_request_result(bool& rejected, ustring& reason) const;

  // Federation of clients.
  struct federation_client {
    ustring cid;
    ustring ip;
    int32_t port = 0;
    ustring token;
    ustring status;
  };
  // The header (client id, plug-in id, wid) from another message; one "client" child per client.
  bool set_req_federate_clients(const ctl_message& header_from, const std::vector<federation_client>& clients);
  // False (no client read) without children or when a child lacks its ip or port.
  bool get_req_federate_clients(ustring& request_type, std::vector<federation_client>& clients) const;
  // One answer per client child, in order: a client id, or "error", "cid_query_error" or
  // "timeout" for the child's status. Another count leaves the message unchanged (false).
  bool set_res_federate_clients(const std::vector<ustring>& answers);
  bool get_federate_clients_type(ustring& request_type) const;
  bool set_federate_clients_initiator_agent_ip(const ustring& ip);

  // Sessions of the peer backup product: every accessor writes or reads the client id, plug-in id
  // and wid first; params (and ss_params) travel as parameter lists.
  using params_map = tassoc<ustring, ustring>;
  struct tvp_backup_request {
    ustring server_hostname;
    ustring client_hostname;
    int32_t backup_type = 0;
    int32_t backup_level = 0;
    bool policy_backup = false;
    ustring policy_name;
    ustring media_pool;
    ustring jobid;
    int64_t browse_time = 0;
    int64_t retention_time = 0;
    ustring saveset_name;
  };
  struct tvp_backup_reply {
    ustring saveset_id;
    int32_t device_type = 0;
    ustring device_hostname;
    ustring device_path;
    int32_t device_block_size = 0;
    int32_t device_fd = 0;
    int32_t errorcode = 0;
    ustring errormessage;
  };
  struct tvp_recover_request {
    ustring server_hostname;
    ustring client_hostname;
    int32_t recover_type = 0;
    ustring saveset_id;
    ustring cloneid;  // written only when not empty
    ustring jobid;    // written only when not empty
  };
  struct tvp_recover_reply {
    int32_t device_type = 0;
    ustring device_hostname;
    ustring device_path;
    int32_t device_block_size = 0;
    int32_t device_fd = 0;
    ustring saveset_id;
    ustring saveset_name;
    int64_t saveset_time = 0;
    ustring saveset_client;
    int64_t saveset_size = 0;
    int32_t saveset_nclones = 0;
    int32_t errorcode = 0;
    ustring errormessage;
  };
  struct tvp_end_request {
    ustring type;
    int64_t bytes_done = 0;
    int64_t files_done = 0;
  };
  struct tvp_end_reply {
    ustring type;
    int32_t errorcode = 0;
    ustring errormessage;
  };
  struct tvp_progress {
    int64_t bytes_done = 0;
    int64_t total_bytes = 0;
    int64_t files_done = 0;
    int64_t total_files = 0;
  };
  struct tvp_log {
    bool send_to_server = false;
    int32_t log_level = 0;
    ustring log_message;
  };
  bool set_req_tvp_start_backup_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                        const tvp_backup_request& r, params_map& params);
  bool get_req_tvp_start_backup_session(id_record& cid, pidtype& pid, widtype& wid, tvp_backup_request& r,
                                        params_map& params) const;
  bool set_res_tvp_start_backup_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                        const tvp_backup_reply& r, params_map& params);
  bool get_res_tvp_start_backup_session(id_record& cid, pidtype& pid, widtype& wid, tvp_backup_reply& r,
                                        params_map& params) const;
  bool set_req_tvp_start_recover_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                         const tvp_recover_request& r, params_map& params);
  bool get_req_tvp_start_recover_session(id_record& cid, pidtype& pid, widtype& wid, tvp_recover_request& r,
                                         params_map& params) const;
  bool set_res_tvp_start_recover_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                                         const tvp_recover_reply& r, params_map& ss_params, params_map& params);
  bool get_res_tvp_start_recover_session(id_record& cid, pidtype& pid, widtype& wid, tvp_recover_reply& r,
                                         params_map& ss_params, params_map& params) const;
  bool set_req_tvp_end_session(const id_record& cid, const pidtype& pid, const widtype& wid,
                               const tvp_end_request& r, params_map& params);
  bool get_req_tvp_end_session(id_record& cid, pidtype& pid, widtype& wid, tvp_end_request& r,
                               params_map& params) const;
  bool set_res_tvp_end_session(const id_record& cid, const pidtype& pid, const widtype& wid, const tvp_end_reply& r,
                               params_map& params);
  bool get_res_tvp_end_session(id_record& cid, pidtype& pid, widtype& wid, tvp_end_reply& r,
                               params_map& params) const;
  bool set_req_tvp_abort_session(const id_record& cid, const pidtype& pid, const widtype& wid, const ustring& reason);
  bool get_req_tvp_abort_session(id_record& cid, pidtype& pid, widtype& wid, ustring& reason) const;
  bool set_req_tvp_update_session_progress(const id_record& cid, const pidtype& pid, const widtype& wid,
                                           const tvp_progress& r);
  bool get_req_tvp_update_session_progress(id_record& cid, pidtype& pid, widtype& wid, tvp_progress& r) const;
  bool set_req_tvp_set_log_options(const id_record& cid, const pidtype& pid, const widtype& wid, int32_t log_level);
  bool get_req_tvp_set_log_options(id_record& cid, pidtype& pid, widtype& wid, int32_t& log_level) const;
  bool set_req_tvp_log_message(const id_record& cid, const pidtype& pid, const widtype& wid, const tvp_log& r);
  bool get_req_tvp_log_message(id_record& cid, pidtype& pid, widtype& wid, tvp_log& r) const;

  // The wrap-up's "errorcode" and "exitcode" values of a run's exit code.
  static int32_t wrapup_errorcode(int32_t exit_code);
  static int32_t wrapup_exitcode(int32_t exit_code);

  // The one element; never empty.
  xml_messagep xml;

 private:
  void set_hdr(const pidtype& pid, const widtype& wid);
  void get_hdr(pidtype& pid, widtype& wid) const;
  // The trace of a lenient accessor's type check; the check's result is not acted on.
  void lenient(int32_t expected) const { (void)check_message_type(expected); }
  // The children become the list (earlier ones dropped); readers set the list to the children.
  void set_children(const std::vector<xml_messagep>& children) { xml->children = children; }
  void get_children(std::vector<xml_messagep>& children) const { children = xml->children; }
  // The browse header: ack "false", plug-in id and wid "Browse".
  void set_browse_reply_header(const pidtype& pid);
  // A parameter list child named name, only when the map is not empty; reading fills the map.
  void set_params(const char* name, params_map& params);
  void get_params(const char* name, params_map& params) const;

  bool last_word_ = false;
};
