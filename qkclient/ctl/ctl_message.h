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

    int32_t type;
    ustring key;
    ustring originapp;
    uint32_t originprocid;
  };
  class ctl_request : public basic_message {
   public:
    enum : int32_t { first_request_id = 0, last_request_id = 1 };
    // The kind must lie strictly between first and last (no kind does: an assertion).
    ctl_request(const ustring& key, int32_t id);
    ustring image() const override;
    ctl_messagep to_message() const override;
    int32_t id;
  };
  class ctl_event : public basic_message {
   public:
    enum : int32_t { first_event_id = 0, target_completed = 1, last_event_id = 2 };
    // Only target_completed is a valid kind; any other is an assertion.
    ctl_event(const ustring& key, int32_t id, const ustring& trigger, const ustring& status);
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
  // Writes key and last_ctl_man_key.
  bool setkey(const ustring& key);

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

  // ---- Logging and copying ----
  // Sets the value of every descendant whose type is "password" (letter case ignored) to "****".
  static void mask_passwords(const xml_messagep& element);
  // The message as text for logs: ticket "XXX", password-typed values and every other secret the
  // channel carries masked. The message itself is not changed.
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
};
