// smartbrowse: the answer builder of a browse request of message version 5 or more. It takes a copy
// of the request as its message, reads the request (plug-in id, path, time-out, the cancel and
// confirm switches, the work-order sections, whether the administrator server knows filters),
// turns the request's smart filter flags into filters (browse_filters.h), accepts the entries that
// pass every filter, and turns its message into the answer once: the header of the listing format
// followed by the accepted entries, with the filters' label. The in-progress and popup answers and
// the forwarding of catalog directives replace the listing.
//
// Use: construct from the request; set_format once; for each item make_entry, set its columns
// (viewpath::set_column_value) and add_entry; then computeanswer, which hands out the answer.
//
// Thread safety: one owner, the thread that answers the request; only the counted handles and the
// filters' shared pointers are shared.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/shared_ptr.h"
#include "browse/browse_filters.h"
#include "browse/views.h"
#include "ctl/ctl_message.h"
#include "file/fileref.h"
#include "text/datetime.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/plugin_catalog.h"
#include "xml/xml_message.h"

class smartbrowse : public nsViews::viewpath {
 public:
  using filterp = pellox::shared_ptr<browse_filters::filter>;

  // No request: format fnone, empty path, no plug-in id, a new browse_contents message.
  smartbrowse();
  // From a request (the supervisor's form): its copy becomes the message, the request is read and
  // its filters made. An unreadable request is reported ("Invalid browse message: %s") and leaves
  // the members it could not read at their defaults; an empty handle reads nothing.
  explicit smartbrowse(const ctl_messagep& request);
  // From a file holding an answer: its children become the answer's children; the request is read
  // from the same file ("Invalid browse message (2): %s" when it cannot be).
  explicit smartbrowse(const fileref& file);
  smartbrowse(const smartbrowse&) = delete;
  smartbrowse& operator=(const smartbrowse&) = delete;
  ~smartbrowse() override;

  // ---- Answer building.
  // A new "dir" (isdir) or "file" entry of the format with "selectable" "true" (0), "false" (1),
  // "radio" (2) or none.
  static pathelem make_entry(int32_t format, bool isdir, int32_t selection);
  // Appends the entry when every filter passes its column's value; false (nothing added) at the
  // first filter that refuses. An entry of another format is a programming error, refused.
  bool add_entry(const pathelem& e) override;
  // add_entry, with the trace "smartbrowse::add_entry skipped redundant pathelem" on false; the
  // entry is let go.
  bool add_entry_and_release(pathelem e);
  // Computes the answer once (later calls trace) and hands it out; empty without a message.
  ctl_messagep computeanswer();
  // "empty" without a message; otherwise the computed answer's log image.
  ustring answer_image() override;
  // Fills the answer (see the source); the catalog's directives, when there are any, make it a
  // browse request forwarding them instead.
  void setresponse() override;

  // ---- Answers other than a listing; each marks the answer computed.
  void answer_in_progress(int32_t checkbacksecs, const ustring& text);
  void answer_popup(const ustring& text);
  void forward_to_catalog();
  // The answer's error: an error text makes maxelems -1; a number above 0 is written as errno with
  // the text as errdesc.
  void set_error(int32_t number, const ustring& text);

  // ---- The request.
  // The first section element of the type (1 to 12); false (and a trace when the type is in range)
  // when there is none.
  bool get_flags(int32_t section_type, xml_messagep& out) const;
  // The value of the section's first flag element whose name equals the name without regard to
  // case; empty when there is none.
  ustring get_flag_value(const ustring& name, int32_t section_type) const;
  pidtype get_pid() const { return pid; }
  // ticket; session id from sessionid, else ticketid; false when both are absent.
  bool get_session(ustring& session_id, ustring& ticket) const;
  int32_t get_browse_timeout() const { return browse_timeout; }
  bool get_cancel() const { return cancel; }
  bool get_confirm() const { return confirm; }
  bool get_server_is_current() const { return server_is_current; }
  bool get_use_filters() const { return use_filters; }
  plugin_catalog::directives& catalog() { return directives; }

  // ---- Filters (smartbrowse_filters.cpp).
  // Reads the smart filter flags of the request's catalog section into filters and the label.
  void parse_smart_filters();
  // Makes the filter the type names for a value of type T (ustring, int32_t, double, datetime) on
  // the column; false when the type makes none.
  template <class T>
  bool add_filter(int32_t column, const T& value, int32_t filter_type);
  void add_filter_handle(const filterp& f) { filters.push_back(f); }
  bool has_filters() const { return !filters.empty(); }
  const std::vector<filterp>& get_filters() const { return filters; }
  const ustring& get_filter_label() const { return filter_label; }

  // ---- Entries (smartbrowse_builders.cpp).
  // Sets the attribute on the entry's element; false (nothing set) for an empty name.
  static bool set_entry_attribute(const pathelem& e, const ustring& name, const ustring& value);
  // The name and GUID columns and the attribute "recordid" (always written).
  static void browse_row_set_columns(const pathelem& e, const ustring& name, const ustring& guid,
                                     const ustring& recordid);
  // One entry of the answer's format (asserted) with its columns in the order the format lists
  // them; the result is add_entry's. Sizes given as integers are written in decimal.
  bool add_linuxfs(bool isdir, int32_t selection, const ustring& name, const ustring& date, int64_t size,
                   const ustring& type, const ustring& user, const ustring& group, const ustring& permissions);
  bool add_windowsfs(bool isdir, int32_t selection, const ustring& name, const ustring& date, int64_t size,
                     const ustring& type, const ustring& user, const ustring& group, const ustring& permissions);
  bool add_db(bool isdir, int32_t selection, const ustring& name, const ustring& date, int32_t count);
  bool add_mossvss(bool isdir, int32_t selection, const ustring& name, const ustring& type, const ustring& date,
                   int64_t size, const ustring& component);
  bool add_exchvssfed(bool isdir, int32_t selection, const ustring& name, const ustring& type, const ustring& user);
  bool add_exchdb(bool isdir, int32_t selection, const ustring& name);
  bool add_exchmbx(bool isdir, int32_t selection, const ustring& name, const ustring& size, const ustring& item_count);
  // The Type column: "Folder" for a folder, else by the message class.
  bool add_exchitem(bool isdir, int32_t selection, const ustring& message_class, const ustring& subject,
                    const ustring& from, const ustring& to, const ustring& date, const ustring& size,
                    const ustring& item_count, const ustring& recordid);
  bool add_sql(bool isdir, int32_t selection, const ustring& name, const ustring& date, int64_t size,
               const ustring& type, const ustring& user);
  bool add_ndmpitem(bool isdir, int32_t selection, const ustring& name, int64_t size, const ustring& type);
  bool add_exchdbinfo(bool isdir, int32_t selection, const ustring& name, int64_t size);
  bool add_hyperv_vm_backup(bool isdir, int32_t selection, const ustring& name, const ustring& guid,
                            const ustring& recordid);
  bool add_hyperv_vm_restore(bool isdir, int32_t selection, const ustring& name, const ustring& guid,
                             const ustring& recordid, const ustring& os, const ustring& fqdn);
  bool add_csv_vm_backup(bool isdir, int32_t selection, const ustring& name, const ustring& guid,
                         const ustring& recordid, const ustring& resource_name, const ustring& owner);
  bool add_csv_vm_restore(bool isdir, int32_t selection, const ustring& name, const ustring& guid,
                          const ustring& recordid, const ustring& resource_name, const ustring& vm_name,
                          const ustring& os, const ustring& fqdn, const ustring& owner);
  bool add_hyperv_vhd(bool isdir, int32_t selection, const ustring& name, const ustring& size, const ustring& recordid);
  bool add_vhd_info(bool isdir, int32_t selection, const ustring& name, const ustring& vhd, const ustring& status,
                    const ustring& controller, const ustring& vm_name);
  bool add_partition_info(bool isdir, int32_t selection, const ustring& name, const ustring& volume,
                          const ustring& guid, const ustring& vm_name);
  bool add_dir_info(bool isdir, int32_t selection, const ustring& name, const ustring& date, int64_t size,
                    const ustring& guid, const ustring& vm_name);
  bool add_sqlitem(bool isdir, int32_t selection, const ustring& logical_name, const ustring& type,
                   const ustring& filegroup, const ustring& path, const ustring& file_name);
  bool add_sap_database(int32_t selection, const ustring& name, const ustring& version, const ustring& role,
                        const ustring& active, const ustring& openmode);
  bool add_sap_tablespace(int32_t selection, const ustring& tsid, const ustring& name, const ustring& contents,
                          const ustring& status);
  bool add_sap_datafile(int32_t selection, const ustring& dfid, const ustring& name, const ustring& size,
                        const ustring& status, const ustring& enabled, const ustring& crdate, const ustring& chdate);
  bool add_hyperv_cli_vm_backup(bool isdir, int32_t selection, const ustring& name);
  bool add_csv_cli_vm_backup(bool isdir, int32_t selection, const ustring& name, const ustring& resource_name,
                             const ustring& owner);
  // The name is the server's with two backslashes in front.
  bool add_win_file_server(bool isdir, int32_t selection, const ustring& server, const ustring& type,
                           const ustring& owner);
  bool add_win_file_share(bool isdir, int32_t selection, const ustring& name, const ustring& path,
                          const ustring& description);
  bool add_win_file_or_folder(bool isdir, int32_t selection, const ustring& name, const ustring& type,
                              const ustring& size);
  bool add_writer(bool isdir, int32_t selection, const ustring& name);

 private:
  // Reads the request from the message; an unreadable one is reported, naming the file form apart.
  void read_request(bool from_file);
  // The builders' common part: the format asserted, the entry made, the columns set in order.
  struct column_value {
    int32_t column;
    ustring value;
  };
  bool add_row(int32_t format, bool isdir, int32_t selection, std::initializer_list<column_value> columns,
               const ustring* recordid = nullptr);

  std::vector<filterp> filters;
  pidtype pid = unset_pid.get();
  int32_t browse_timeout = 0;
  bool cancel = false;
  bool confirm = false;
  bool server_is_current = false;
  bool use_filters = false;
  bool filtered = false;
  std::vector<xml_messagep> sections;
  plugin_catalog::directives directives;
  ustring error_text;
  int32_t error_number = 0;
  ustring filter_label;
};

template <>
bool smartbrowse::add_filter<ustring>(int32_t column, const ustring& value, int32_t filter_type);
template <>
bool smartbrowse::add_filter<int32_t>(int32_t column, const int32_t& value, int32_t filter_type);
template <>
bool smartbrowse::add_filter<double>(int32_t column, const double& value, int32_t filter_type);
template <>
bool smartbrowse::add_filter<datetime>(int32_t column, const datetime& value, int32_t filter_type);

// The first message of the range that reads as a browse request of the browse work order for the
// path (a root path matches no message without a path); last when none does.
std::vector<ctl_messagep>::const_iterator find_browse_request_for_path(std::vector<ctl_messagep>::const_iterator first,
                                                                       std::vector<ctl_messagep>::const_iterator last,
                                                                       const upath& path);
