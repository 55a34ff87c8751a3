// The entry builders of the smart browse answer, one per listing format: each asserts that the
// answer has its format, makes the entry, sets the format's columns in the order given here and
// offers the entry to the answer.
#include "base/debug.h"
#include "browse/smartbrowse.h"
#include "text/format.h"

namespace {

// Turns one listing item, given as plain arguments, into one entry of the answer. A public builder
// never touches the entry itself: it pairs its arguments with columns, turns numbers into text on
// the way, and hands the list to add_row together with the one format it serves. The builders
// share myformat, which has to be set before the first of them is called, since add_row compares
// against it and gives up on a mismatch. What a builder returns is what add_row returns, so a
// caller learns from it whether the item went in.
constexpr const char* kBuildersSource = "smartbrowse";

// The cast matches the argument to %lld, because int64_t is plain long on some platforms. The text
// has no grouping and no unit: 1536 becomes "1536", 0 becomes "0" rather than a blank, and a
// negative number keeps its minus sign.
ustring decimal(int64_t n) { return format_string_std("%lld", static_cast<long long>(n)); }

}  // namespace

// Sets a named attribute on the entry's element, next to the columns that set_column_value fills.
// An empty name or an entry without an element changes nothing and gives false; an empty value is
// still written.
bool smartbrowse::set_entry_attribute(const pathelem& e, const ustring& name, const ustring& value) {
  if (name.isempty() || e.element.isnull()) return false;
  e.element->set(name, value);
  return true;
}

// Fills an entry the caller has already made, without offering it to the answer. The results of
// the three calls are dropped, so an entry without an element goes unnoticed here.
void smartbrowse::browse_row_set_columns(const pathelem& e, const ustring& name, const ustring& guid,
                                         const ustring& recordid) {
  set_column_value(e, listing_column::name, name);
  set_column_value(e, listing_column::guid, guid);
  // The record id has no column of its own: it is stored under a literal attribute name, the same
  // one add_row uses. Both places have to change together.
  set_entry_attribute(e, "recordid", recordid);
}

// The common path of the builders. The recordid pointer tells two cases apart: null means the
// format carries no record id and no attribute is written, while a pointer to an empty string
// still writes an empty one. The column list and temporaries in it, such as the result of
// decimal(size), live only until the call returns, so nothing here may keep a reference to them.
bool smartbrowse::add_row(int32_t format, bool isdir, int32_t selection, std::initializer_list<column_value> columns,
                          const ustring* recordid) {
  QK_ASSERT(myformat == format, kBuildersSource);
  // Repeats the asserted condition so that a mismatch also ends here if the assertion lets
  // execution go on. It comes before make_entry, so no entry is made for a wrong format.
  if (myformat != format) return false;
  pathelem entry = make_entry(myformat, isdir, selection);
  // Columns are written in list order and the individual results are ignored. If a list named a
  // column twice, the second value would be set after the first.
  for (const column_value& c : columns) set_column_value(entry, c.column, c.value);
  if (recordid) set_entry_attribute(entry, "recordid", *recordid);
  // Comes last because the entry has to be complete when it is offered. A false from here looks
  // the same to the caller as the false for a wrong format.
  return add_entry_and_release(entry);
}

using lc = listing_column;
using lf = listing_format;

bool smartbrowse::add_linuxfs(bool isdir, int32_t selection, const ustring& name, const ustring& date, int64_t size,
                              const ustring& type, const ustring& user, const ustring& group,
                              const ustring& permissions) {
  return add_row(lf::linuxfilesystem, isdir, selection,
                 {{lc::name, name},
                  {lc::date, date},
                  {lc::size, decimal(size)},
                  {lc::type, type},
                  {lc::user, user},
                  {lc::group, group},
                  {lc::permissions, permissions}});
}

// Takes the same arguments and fills the same columns as add_linuxfs; only the format differs. A
// call to the wrong one of the two compiles and shows up only in add_row's format check.
bool smartbrowse::add_windowsfs(bool isdir, int32_t selection, const ustring& name, const ustring& date, int64_t size,
                                const ustring& type, const ustring& user, const ustring& group,
                                const ustring& permissions) {
  return add_row(lf::windowsfilesystem, isdir, selection,
                 {{lc::name, name},
                  {lc::date, date},
                  {lc::size, decimal(size)},
                  {lc::type, type},
                  {lc::user, user},
                  {lc::group, group},
                  {lc::permissions, permissions}});
}

bool smartbrowse::add_db(bool isdir, int32_t selection, const ustring& name, const ustring& date, int32_t count) {
  debug::printf("smartbrowse::add_db");
  // The count is 32 bits wide and is formatted with %d directly, whereas the 64-bit sizes go
  // through decimal.
  return add_row(lf::database, isdir, selection,
                 {{lc::name, name}, {lc::date, date}, {lc::count, format_string_std("%d", count)}});
}

// Type comes before date here, while add_linuxfs and add_sql take the date first. Both are
// ustring, so swapped arguments compile without complaint and end up in each other's column.
bool smartbrowse::add_mossvss(bool isdir, int32_t selection, const ustring& name, const ustring& type,
                              const ustring& date, int64_t size, const ustring& component) {
  return add_row(
      lf::mossvss, isdir, selection,
      {{lc::name, name}, {lc::type, type}, {lc::date, date}, {lc::size, decimal(size)}, {lc::component, component}});
}

bool smartbrowse::add_exchvssfed(bool isdir, int32_t selection, const ustring& name, const ustring& type,
                                 const ustring& user) {
  return add_row(lf::exchvssfed, isdir, selection, {{lc::name, name}, {lc::type, type}, {lc::user, user}});
}

bool smartbrowse::add_exchdb(bool isdir, int32_t selection, const ustring& name) {
  return add_row(lf::exchdb, isdir, selection, {{lc::name, name}});
}

// Size and item count arrive as finished text and are stored unchanged; the caller decides how
// they look. Builders that take an int64_t size format it themselves.
bool smartbrowse::add_exchmbx(bool isdir, int32_t selection, const ustring& name, const ustring& size,
                              const ustring& item_count) {
  return add_row(lf::exchmbx, isdir, selection, {{lc::name, name}, {lc::size, size}, {lc::item_count, item_count}});
}

// The message class is not stored. It only serves to choose the text of the type column.
bool smartbrowse::add_exchitem(bool isdir, int32_t selection, const ustring& message_class, const ustring& subject,
                               const ustring& from, const ustring& to, const ustring& date, const ustring& size,
                               const ustring& item_count, const ustring& recordid) {
  // The fallback for an item that is no folder and whose class is not among those compared below;
  // "IPM.Note", for example, stays "Message".
  ustring type = "Message";
  // The folder test comes first, so a folder is shown as "Folder" even if its message class is
  // "IPM.Contact". The class is compared as a whole, not by its beginning: "IPM.Task.Extra" would
  // stay "Message".
  if (isdir)
    type = "Folder";
  else if (message_class == "IPM.Appointment")
    type = "Appointment";
  else if (message_class == "IPM.Contact")
    type = "Contact";
  else if (message_class == "IPM.Task")
    type = "Task";
  // The address of recordid is never null, so the attribute is written even when the id is empty.
  return add_row(lf::exchitem, isdir, selection,
                 {{lc::type, type},
                  {lc::subject, subject},
                  {lc::from, from},
                  {lc::to, to},
                  {lc::date, date},
                  {lc::size, size},
                  {lc::item_count, item_count}},
                 &recordid);
}

bool smartbrowse::add_sql(bool isdir, int32_t selection, const ustring& name, const ustring& date, int64_t size,
                          const ustring& type, const ustring& user) {
  return add_row(lf::sql, isdir, selection,
                 {{lc::name, name}, {lc::date, date}, {lc::size, decimal(size)}, {lc::type, type}, {lc::user, user}});
}

bool smartbrowse::add_ndmpitem(bool isdir, int32_t selection, const ustring& name, int64_t size, const ustring& type) {
  return add_row(lf::ndmpitem, isdir, selection, {{lc::name, name}, {lc::size, decimal(size)}, {lc::type, type}});
}

bool smartbrowse::add_exchdbinfo(bool isdir, int32_t selection, const ustring& name, int64_t size) {
  return add_row(lf::exchdbinfo, isdir, selection, {{lc::name, name}, {lc::size, decimal(size)}});
}

// Stores the same three values as browse_row_set_columns, but on a new entry that is also offered
// to the answer.
bool smartbrowse::add_hyperv_vm_backup(bool isdir, int32_t selection, const ustring& name, const ustring& guid,
                                       const ustring& recordid) {
  return add_row(lf::hyperv_vm_backup, isdir, selection, {{lc::name, name}, {lc::guid, guid}}, &recordid);
}

bool smartbrowse::add_hyperv_vm_restore(bool isdir, int32_t selection, const ustring& name, const ustring& guid,
                                        const ustring& recordid, const ustring& os, const ustring& fqdn) {
  return add_row(lf::hyperv_vm_restore, isdir, selection,
                 {{lc::name, name}, {lc::guid, guid}, {lc::os, os}, {lc::fqdn, fqdn}}, &recordid);
}

bool smartbrowse::add_csv_vm_backup(bool isdir, int32_t selection, const ustring& name, const ustring& guid,
                                    const ustring& recordid, const ustring& resource_name, const ustring& owner) {
  return add_row(lf::csv_vm_backup, isdir, selection,
                 {{lc::name, name}, {lc::guid, guid}, {lc::resource_name, resource_name}, {lc::owner, owner}},
                 &recordid);
}

// The owner comes last here, after os and fqdn, but directly after resource_name in
// add_csv_vm_backup. All of these are ustring, so a call copied from one to the other needs its
// argument order checked.
bool smartbrowse::add_csv_vm_restore(bool isdir, int32_t selection, const ustring& name, const ustring& guid,
                                     const ustring& recordid, const ustring& resource_name, const ustring& vm_name,
                                     const ustring& os, const ustring& fqdn, const ustring& owner) {
  return add_row(lf::csv_vm_restore, isdir, selection,
                 {{lc::name, name},
                  {lc::guid, guid},
                  {lc::resource_name, resource_name},
                  {lc::vm_name, vm_name},
                  {lc::os, os},
                  {lc::fqdn, fqdn},
                  {lc::owner, owner}},
                 &recordid);
}

bool smartbrowse::add_hyperv_vhd(bool isdir, int32_t selection, const ustring& name, const ustring& size,
                                 const ustring& recordid) {
  return add_row(lf::hyperv_vhd, isdir, selection, {{lc::name, name}, {lc::size, size}}, &recordid);
}

bool smartbrowse::add_vhd_info(bool isdir, int32_t selection, const ustring& name, const ustring& vhd,
                               const ustring& status, const ustring& controller, const ustring& vm_name) {
  return add_row(
      lf::vhd_info, isdir, selection,
      {{lc::name, name}, {lc::vhd, vhd}, {lc::status, status}, {lc::controller, controller}, {lc::vm_name, vm_name}});
}

bool smartbrowse::add_partition_info(bool isdir, int32_t selection, const ustring& name, const ustring& volume,
                                     const ustring& guid, const ustring& vm_name) {
  return add_row(lf::partition_info, isdir, selection,
                 {{lc::name, name}, {lc::volume, volume}, {lc::guid, guid}, {lc::vm_name, vm_name}});
}

bool smartbrowse::add_dir_info(bool isdir, int32_t selection, const ustring& name, const ustring& date, int64_t size,
                               const ustring& guid, const ustring& vm_name) {
  return add_row(
      lf::dir_info, isdir, selection,
      {{lc::name, name}, {lc::date, date}, {lc::size, decimal(size)}, {lc::guid, guid}, {lc::vm_name, vm_name}});
}

bool smartbrowse::add_sqlitem(bool isdir, int32_t selection, const ustring& logical_name, const ustring& type,
                              const ustring& filegroup, const ustring& path, const ustring& file_name) {
  return add_row(lf::sqlitem, isdir, selection,
                 {{lc::logical_name, logical_name},
                  {lc::type, type},
                  {lc::filegroup, filegroup},
                  {lc::path, path},
                  {lc::file_name, file_name}});
}

// Takes no isdir argument: databases and tablespaces are always entered as directories, data files
// never.
bool smartbrowse::add_sap_database(int32_t selection, const ustring& name, const ustring& version, const ustring& role,
                                   const ustring& active, const ustring& openmode) {
  return add_row(lf::sap_database, true, selection,
                 {{lc::database_name, name},
                  {lc::version, version},
                  {lc::instance_role, role},
                  {lc::active_state, active},
                  {lc::open_mode, openmode}});
}

// The parameter names differ from the columns they fill: tsid goes to tablespace_number and
// contents to tablespace_type.
bool smartbrowse::add_sap_tablespace(int32_t selection, const ustring& tsid, const ustring& name,
                                     const ustring& contents, const ustring& status) {
  return add_row(lf::sap_tablespace, true, selection,
                 {{lc::tablespace_number, tsid},
                  {lc::tablespace_name, name},
                  {lc::tablespace_type, contents},
                  {lc::status, status}});
}

// A leaf entry, hence the fixed false. The size is text and goes to size_bytes, not to the size
// column other builders use; crdate fills creation_date and chdate fills checkpoint_date.
bool smartbrowse::add_sap_datafile(int32_t selection, const ustring& dfid, const ustring& name, const ustring& size,
                                   const ustring& status, const ustring& enabled, const ustring& crdate,
                                   const ustring& chdate) {
  return add_row(lf::sap_datafile, false, selection,
                 {{lc::datafile_number, dfid},
                  {lc::datafile_name, name},
                  {lc::size_bytes, size},
                  {lc::status, status},
                  {lc::enabled, enabled},
                  {lc::creation_date, crdate},
                  {lc::checkpoint_date, chdate}});
}

bool smartbrowse::add_hyperv_cli_vm_backup(bool isdir, int32_t selection, const ustring& name) {
  return add_row(lf::hyperv_cli_vm_backup, isdir, selection, {{lc::name, name}});
}

bool smartbrowse::add_csv_cli_vm_backup(bool isdir, int32_t selection, const ustring& name,
                                        const ustring& resource_name, const ustring& owner) {
  return add_row(lf::csv_cli_vm_backup, isdir, selection,
                 {{lc::name, name}, {lc::resource_name, resource_name}, {lc::owner, owner}});
}

bool smartbrowse::add_win_file_server(bool isdir, int32_t selection, const ustring& server, const ustring& type,
                                      const ustring& owner) {
  // The literal is two backslashes once the escapes are read, so "srv1" is listed as "\\srv1". The
  // prefix is added unconditionally: a server name that already has it would get it twice.
  return add_row(lf::win_file_server, isdir, selection,
                 {{lc::name, ustring("\\\\") + server}, {lc::type, type}, {lc::owner, owner}});
}

bool smartbrowse::add_win_file_share(bool isdir, int32_t selection, const ustring& name, const ustring& path,
                                     const ustring& description) {
  return add_row(lf::win_file_share, isdir, selection,
                 {{lc::name, name}, {lc::path, path}, {lc::description, description}});
}

bool smartbrowse::add_win_file_or_folder(bool isdir, int32_t selection, const ustring& name, const ustring& type,
                                         const ustring& size) {
  return add_row(lf::win_file_or_folder, isdir, selection, {{lc::name, name}, {lc::type, type}, {lc::size, size}});
}

// The format constant is qkvss_writerlist although the method says only writer; that is the format
// the answer must have for this call to succeed.
bool smartbrowse::add_writer(bool isdir, int32_t selection, const ustring& name) {
  return add_row(lf::qkvss_writerlist, isdir, selection, {{lc::name, name}});
}
