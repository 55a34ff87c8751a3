// The 33 column tables, as data. A row is {column, xmltag, is_int, alt_name, shown}; alt_name
// repeats xmltag except where a table gives the column a second name.
#include "browse/listing_columns.h"

#include <array>
#include <vector>

namespace {

using c = listing_column;
using f = listing_format;

// The row with column none is not a displayed column, yet it can be looked up: column_attribute
// rejects only negative columns, so asking this format for none gives "inode". The permissions row
// is tagged "perm" but has the second name "protection"; column_attribute answers with the tag.
constexpr view_column kLinuxfilesystem[] = {{c::name, "name", false, "name", true},
                                            {c::date, "date", false, "date", true},
                                            {c::size, "size", true, "size", true},
                                            {c::type, "type", false, "type", true},
                                            {c::user, "user", false, "user", true},
                                            {c::group, "group", false, "group", true},
                                            {c::permissions, "perm", false, "protection", true},
                                            {c::none, "inode", false, "inode", false}};
// The same first seven rows as kLinuxfilesystem without the inode row, so column_attribute for
// none gives an empty string here.
constexpr view_column kWindowsfilesystem[] = {{c::name, "name", false, "name", true},
                                              {c::date, "date", false, "date", true},
                                              {c::size, "size", true, "size", true},
                                              {c::type, "type", false, "type", true},
                                              {c::user, "user", false, "user", true},
                                              {c::group, "group", false, "group", true},
                                              {c::permissions, "perm", false, "protection", true}};
// The count column is tagged "count" but takes "size" as its second name. The inode row is marked
// as an integer here and not in kLinuxfilesystem: is_int belongs to the row, so it has to be read
// from the table of the format at hand and not assumed from the tag or the column.
constexpr view_column kDatabase[] = {{c::name, "name", false, "name", true},
                                     {c::date, "date", false, "date", true},
                                     {c::count, "count", true, "size", true},
                                     {c::none, "inode", true, "inode", false}};
// The component column has the tag "component_name", while its title in kTitles is "Component";
// tags and titles are separate vocabularies and one cannot be derived from the other.
constexpr view_column kMossvss[] = {{c::name, "name", false, "name", true},
                                    {c::type, "type", false, "type", true},
                                    {c::date, "date", false, "date", true},
                                    {c::size, "size", true, "size", true},
                                    {c::component, "component_name", false, "component_name", true}};
constexpr view_column kExchvssfed[] = {{c::name, "name", false, "name", true},
                                       {c::type, "type", false, "type", true},
                                       {c::user, "user", false, "user", true}};
constexpr view_column kExchdb[] = {{c::name, "name", false, "name", true}};
// The tag "count" stands for item_count here and for count in kDatabase. Column numbers are
// matched exactly, so column_attribute with count finds no row in this table and returns an empty
// string.
constexpr view_column kExchmbx[] = {{c::name, "name", false, "name", true},
                                    {c::item_count, "count", true, "count", true},
                                    {c::size, "size", true, "size", true}};
// The tag "name" carries the subject, so a caller has to ask for subject; asking for name finds
// nothing. The item_count row is not marked as an integer, unlike the one in kExchmbx.
constexpr view_column kExchitem[] = {{c::subject, "name", false, "name", true},
                                     {c::from, "from", false, "from", true},
                                     {c::to, "to", false, "to", true},
                                     {c::date, "date", false, "date", true},
                                     {c::type, "type", false, "type", true},
                                     {c::size, "size", true, "size", true},
                                     {c::item_count, "count", false, "count", true}};
constexpr view_column kSql[] = {{c::name, "name", false, "name", true},
                                {c::date, "date", false, "date", true},
                                {c::size, "size", true, "size", true},
                                {c::type, "type", false, "type", true},
                                {c::user, "user", false, "user", true}};
// The type column keeps its own tag but has "date" as second name, so the two names of a row may
// point at different meanings. Code that reads by alt_name and code that reads by xmltag cannot be
// exchanged.
constexpr view_column kTypedItem[] = {{c::name, "name", false, "name", true}, {c::type, "type", false, "date", true}};
// Four rows have a second name that belongs to another kind of column: type is "date", database_id
// is "type", old_time is "group" and new_time is "permissions". Hence "type" is the xmltag of one
// row and the alt_name of another, and a search by name must settle on one of the two fields.
constexpr view_column kDbTimeItem[] = {
    {c::name, "name", false, "name", true},         {c::type, "type", false, "date", true},
    {c::size, "size", true, "size", true},          {c::database_id, "dbid", true, "type", true},
    {c::old_time, "oldtime", false, "group", true}, {c::new_time, "newtime", false, "permissions", true}};
// The type column is tagged "fstype" here, where the other tables that hold it use "type"; the tag
// has to come from the table of the format.
constexpr view_column kNdmpitem[] = {{c::name, "name", false, "name", true},
                                     {c::size, "size", true, "size", true},
                                     {c::type, "fstype", false, "fstype", true}};
constexpr view_column kExchdbinfo[] = {{c::name, "name", false, "name", true}, {c::size, "size", true, "size", true}};
constexpr view_column kHypervVmBackup[] = {{c::name, "name", false, "name", true},
                                           {c::guid, "guid", false, "guid", true}};
// The recordid row is not shown but still has a tag, so column_attribute finds it like the others:
// the lookup does not consult the shown flag.
constexpr view_column kHypervVmRestore[] = {{c::name, "name", false, "name", true},
                                            {c::guid, "guid", false, "guid", true},
                                            {c::os, "os", false, "os", true},
                                            {c::fqdn, "fqdn", false, "fqdn", true},
                                            {c::recordid, "recordid", false, "recordid", false}};
constexpr view_column kCsvVmBackup[] = {{c::name, "name", false, "name", true},
                                        {c::resource_name, "resource_name", false, "resource_name", true},
                                        {c::guid, "guid", false, "guid", true},
                                        {c::owner, "owner", false, "owner", true}};
// Holds the columns of kCsvVmBackup plus vm_name, os, fqdn and the hidden recordid. The owner row
// comes after the added ones, so a row's position in one table says nothing about its position in
// the other.
constexpr view_column kCsvVmRestore[] = {{c::name, "name", false, "name", true},
                                         {c::resource_name, "resource_name", false, "resource_name", true},
                                         {c::vm_name, "vm_name", false, "vm_name", true},
                                         {c::guid, "guid", false, "guid", true},
                                         {c::os, "os", false, "os", true},
                                         {c::fqdn, "fqdn", false, "fqdn", true},
                                         {c::owner, "owner", false, "owner", true},
                                         {c::recordid, "recordid", false, "recordid", false}};
// The size row is not marked as an integer, as in kWinFileOrFolder; the other tables with a size
// column mark it.
constexpr view_column kHypervVhd[] = {{c::name, "name", false, "name", true},
                                      {c::size, "size", false, "size", true},
                                      {c::recordid, "recordid", false, "recordid", false}};
// The tags "Status" and "Controller" begin with a capital, while the SAP tables use "status"; the
// spelling is part of the data. The hidden vm_name row is tagged "vmname" here and in the two
// tables that follow, but "vm_name" in kCsvVmRestore and kVmItem.
constexpr view_column kVhdInfo[] = {{c::name, "name", false, "name", true},
                                    {c::vhd, "vhd", false, "vhd", true},
                                    {c::status, "Status", false, "Status", true},
                                    {c::controller, "Controller", false, "Controller", true},
                                    {c::vm_name, "vmname", false, "vmname", false}};
// The guid and vm_name rows are hidden: they can be looked up by column but are not flagged for
// display. In kHypervVmBackup the same guid column is shown, so visibility, too, is decided per
// table.
constexpr view_column kPartitionInfo[] = {{c::name, "name", false, "name", true},
                                          {c::volume, "volume", false, "volume", true},
                                          {c::guid, "guid", false, "guid", false},
                                          {c::vm_name, "vmname", false, "vmname", false}};
constexpr view_column kDirInfo[] = {{c::name, "name", false, "name", true},
                                    {c::date, "date", false, "date", true},
                                    {c::size, "size", true, "size", true},
                                    {c::guid, "guid", false, "guid", false},
                                    {c::vm_name, "vmname", false, "vmname", false}};
// The tag "name" belongs to logical_name and "filename" to file_name, so the plain name column
// finds nothing here. The second names of the last three rows, "group", "user" and "permissions",
// differ from their tags "filegroup", "path" and "filename".
constexpr view_column kSqlitem[] = {{c::logical_name, "name", false, "name", true},
                                    {c::type, "type", false, "type", true},
                                    {c::filegroup, "filegroup", false, "group", true},
                                    {c::path, "path", false, "user", true},
                                    {c::file_name, "filename", false, "permissions", true}};
// The name is held under database_name, not under name. The two tables after this one do the same
// with tablespace_name and datafile_name, so the tag "name" is reached through a different column
// number in each of the three.
constexpr view_column kSapDatabase[] = {{c::database_name, "name", false, "name", true},
                                        {c::version, "version", false, "version", true},
                                        {c::instance_role, "role", false, "role", true},
                                        {c::active_state, "active", false, "active", true},
                                        {c::open_mode, "openmode", false, "openmode", true}};
// The first row is the number and not the name, so code must not take row 0 of a table for the
// name column.
constexpr view_column kSapTablespace[] = {{c::tablespace_number, "tsid", true, "tsid", true},
                                          {c::tablespace_name, "name", false, "name", true},
                                          {c::tablespace_type, "contents", false, "contents", true},
                                          {c::status, "status", false, "status", true}};
// The size is under size_bytes, whose title is "Size (bytes)", although the tag is the usual
// "size". Asking this format for the size column gives an empty string.
constexpr view_column kSapDatafile[] = {
    {c::datafile_number, "dfid", true, "dfid", true},    {c::datafile_name, "name", false, "name", true},
    {c::status, "status", false, "status", true},        {c::enabled, "enabled", false, "enabled", true},
    {c::creation_date, "crdate", false, "crdate", true}, {c::checkpoint_date, "chdate", false, "chdate", true},
    {c::size_bytes, "size", true, "size", true}};
constexpr view_column kVmItem[] = {{c::name, "name", false, "name", true},
                                   {c::type, "type", false, "type", true},
                                   {c::vm_name, "vm_name", false, "vm_name", true},
                                   {c::guid, "guid", false, "guid", true}};
constexpr view_column kSizedItem[] = {{c::name, "name", false, "name", true}, {c::size, "size", true, "size", true}};
constexpr view_column kHypervCliVmBackup[] = {{c::name, "name", false, "name", true}};
constexpr view_column kCsvCliVmBackup[] = {{c::name, "name", false, "name", true},
                                           {c::resource_name, "resource_name", false, "resource_name", true},
                                           {c::owner, "owner", false, "owner", true}};
constexpr view_column kWinFileServer[] = {{c::name, "name", false, "name", true},
                                          {c::owner, "owner", false, "owner", true},
                                          {c::type, "type", false, "type", true}};
constexpr view_column kWinFileShare[] = {{c::name, "name", false, "name", true},
                                         {c::path, "path", false, "path", true},
                                         {c::description, "description", false, "description", true}};
// As in kHypervVhd, the size row is not marked as an integer.
constexpr view_column kWinFileOrFolder[] = {{c::name, "name", false, "name", true},
                                            {c::type, "type", false, "type", true},
                                            {c::size, "size", false, "size", true}};
constexpr view_column kQkvssWriterlist[] = {{c::name, "name", false, "name", true}};

// Indexed by format; 0 has no table.
constexpr std::array<std::span<const view_column>, f::end_of_enum> kTables = {
    std::span<const view_column>(),
    kLinuxfilesystem,
    kWindowsfilesystem,
    kDatabase,
    kMossvss,
    kExchvssfed,
    kExchdb,
    kExchmbx,
    kExchitem,
    kSql,
    kTypedItem,
    kDbTimeItem,
    kNdmpitem,
    kExchdbinfo,
    kHypervVmBackup,
    kHypervVmRestore,
    kCsvVmBackup,
    kCsvVmRestore,
    kHypervVhd,
    kVhdInfo,
    kPartitionInfo,
    kDirInfo,
    kSqlitem,
    kSapDatabase,
    kSapTablespace,
    kSapDatafile,
    kVmItem,
    kSizedItem,
    kHypervCliVmBackup,
    kCsvCliVmBackup,
    kWinFileServer,
    kWinFileShare,
    kWinFileOrFolder,
    kQkvssWriterlist,
};

// Indexed by column; 0 and everything outside 1 to 48 read "Column".
constexpr std::array<const char*, c::end_of_enum> kTitles = {"Column",
                                                             "Name",
                                                             "Date",
                                                             "Size",
                                                             "Type",
                                                             "User",
                                                             "Group",
                                                             "Permissions",
                                                             "Subject",
                                                             "To",
                                                             "From",
                                                             "ID",
                                                             "Count",
                                                             "Item Count",
                                                             "GUID",
                                                             "OS",
                                                             "FQDN",
                                                             "OWNER",
                                                             "Resource Name",
                                                             "VM Name",
                                                             "Vhd",
                                                             "Status",
                                                             "Volume",
                                                             "Controller",
                                                             "Database name",
                                                             "Tablespace name",
                                                             "Datafile name",
                                                             "Version",
                                                             "Size (bytes)",
                                                             "Instance role",
                                                             "Open mode",
                                                             "Active state",
                                                             "Tablespace number",
                                                             "Datafile number",
                                                             "Tablespace type",
                                                             "Enabled",
                                                             "Creation date",
                                                             "Checkpoint date",
                                                             "Database ID",
                                                             "Old Time",
                                                             "New Time",
                                                             "Logical Name",
                                                             "Filegroup",
                                                             "Path",
                                                             "File Name",
                                                             "recordid",
                                                             "Saveas",
                                                             "Component",
                                                             "Description"};

// Every answer entry stores and reads its columns through these names: they are made once, so a
// lookup hands out a shared string instead of building one.
struct name_cache {
  // Runs once, from names(). It reads only the constexpr tables, which are ready before any
  // dynamic initialization, so the first lookup may come as early as another file's static
  // constructors.
  name_cache() {
    // Tags are appended in row order, so xmltags[format][i] belongs to row i of kTables[format].
    // column_attribute finds i in the table and uses it in the cache, so skipping or sorting rows
    // here would make it return the tag of another column. Format 0 has an empty span and gets an
    // empty vector.
    for (int32_t format = 0; format < f::end_of_enum; ++format)
      for (const view_column& row : kTables[static_cast<size_t>(format)]) xmltags[format].emplace_back(row.xmltag);
    // Covers index 0 as well, whose "Column" is the fallback that column_title hands out.
    for (int32_t column = 0; column < c::end_of_enum; ++column) titles[column] = kTitles[static_cast<size_t>(column)];
  }
  // Parallel to kTables: the outer index is the format, the inner one the row's position in its
  // table, not the column number.
  std::array<std::vector<ustring>, f::end_of_enum> xmltags;
  // Indexed directly by column number, unlike xmltags.
  std::array<ustring, c::end_of_enum> titles;
  // Kept apart because no table has a saveas row; column_attribute answers it for every format.
  ustring saveas = "saveas";
};

// The language makes the initialization of a local static happen once even when several threads
// arrive together. Afterwards the cache is reached only through a const reference, so readers need
// no lock, provided that nothing here starts to modify it.
const name_cache& names() {
  static const name_cache* cache = new name_cache;  // read by threads that may outlive exit
  return *cache;
}

}  // namespace

// Position in kTables is the only link between a format number and its table, so a new format
// needs its entry at the matching place. An entry too many does not compile, but one too few
// leaves an empty span at the end, and two swapped entries go unnoticed by the compiler. The span
// points at static data and stays valid for the life of the program.
std::span<const view_column> column_table(int32_t format) {
  // Formats may come in as any int32_t; the check keeps the index in range, and an empty span lets
  // callers loop without a test of their own.
  if (format <= f::fnone || format >= f::end_of_enum) return {};
  return kTables[static_cast<size_t>(format)];
}

// Scans the format's table for the column and returns the cached tag at the same position. For
// example, kSapDatafile with size_bytes matches its last row, position 6, and gives "size". An
// empty string means that the format is unknown or has no such column.
ustring column_attribute(int32_t format, int32_t column) {
  // Tested before the format is looked at, so saveas gets its name even with a format that has no
  // table.
  if (column == c::saveas) return names().saveas;
  // Zero passes on purpose of the tables that hold a none row: there it finds "inode". Tightening
  // this to the test in column_title would lose that answer.
  if (column < 0) return ustring();
  std::span<const view_column> table = column_table(format);
  // For an unknown format the span is empty and the body does not run, so the unchecked format
  // never reaches the xmltags index. Tables are short, at most eight rows, and the first row with
  // the column wins.
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].column == column) return names().xmltags[static_cast<size_t>(format)][i];
  return ustring();
}

// The title depends on the column alone and not on the format: 7 gives "Permissions" and 28 "Size
// (bytes)", whatever tag a table uses for them.
ustring column_title(int32_t column) {
  // Numbers outside the range, such as -1 or 49, get the generic "Column" instead of an empty
  // string, so a caller cannot detect an unknown column by testing for emptiness.
  if (column <= c::none || column >= c::end_of_enum) return names().titles[0];
  return names().titles[static_cast<size_t>(column)];
}

// The reverse of column_title, by a linear scan of the titles. It expects a title and not a tag:
// "Permissions" gives 7, while the tag "perm" gives none. The titles are distinct, so each real
// column survives the round trip through its title.
int32_t column_by_title(const ustring& text) {
  for (int32_t column = c::none; column < c::end_of_enum; ++column)
    if (names().titles[static_cast<size_t>(column)] == text) return column;
  // The scan starts at none, so the text "Column" also gives none; the result does not tell that
  // heading from an unknown one.
  return c::none;
}
