// Listing formats and their column tables: every browse answer lists entries of one format, and the
// format's table fixes which columns an entry can carry, the attribute each column's value is
// stored under, its title, whether its values are integers and whether the answer's header
// announces it. Filters name columns by their titles; answers store and read values through
// column_attribute.
//
// Thread safety: the tables are constant data; every lookup may run on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "text/ustring.h"

// The listing formats. Numbers stay inside the program: an answer carries the header the table
// produces, never the number.
struct listing_format {
  enum : int32_t {
    fnone = 0,
    linuxfilesystem,
    windowsfilesystem,
    database,
    mossvss,
    exchvssfed,
    exchdb,
    exchmbx,
    exchitem,
    sql,
    typed_item,
    db_time_item,
    ndmpitem,
    exchdbinfo,
    hyperv_vm_backup,
    hyperv_vm_restore,
    csv_vm_backup,
    csv_vm_restore,
    hyperv_vhd,
    vhd_info,
    partition_info,
    dir_info,
    sqlitem,
    sap_database,
    sap_tablespace,
    sap_datafile,
    vm_item,
    sized_item,
    hyperv_cli_vm_backup,
    csv_cli_vm_backup,
    win_file_server,
    win_file_share,
    win_file_or_folder,
    qkvss_writerlist,
    end_of_enum
  };
};

// The columns; each has a title (column_title), the name users and filters know it by.
struct listing_column {
  enum : int32_t {
    none = 0,
    name,
    date,
    size,
    type,
    user,
    group,
    permissions,
    subject,
    to,
    from,
    id,
    count,
    item_count,
    guid,
    os,
    fqdn,
    owner,
    resource_name,
    vm_name,
    vhd,
    status,
    volume,
    controller,
    database_name,
    tablespace_name,
    datafile_name,
    version,
    size_bytes,
    instance_role,
    open_mode,
    active_state,
    tablespace_number,
    datafile_number,
    tablespace_type,
    enabled,
    creation_date,
    checkpoint_date,
    database_id,
    old_time,
    new_time,
    logical_name,
    filegroup,
    path,
    file_name,
    recordid,
    saveas,  // in no table: the save-as column of every format
    component,
    description,
    end_of_enum
  };
};

// One row of a format's table. The row order is the header's column order; a hidden row still
// maps its column to an attribute and keeps its place in the numbering.
struct view_column {
  int32_t column;
  const char* xmltag;    // the entry attribute that holds the value (case-sensitive)
  bool is_int;           // announced as "int", else "string"
  const char* alt_name;  // a second name of the column, read by nothing
  bool shown;            // announced in the header
};

// The table of a format 1 to 33; empty for any other value.
std::span<const view_column> column_table(int32_t format);
// The attribute an entry of the format stores the column under: "saveas" for the save-as column
// whatever the format, else the first row of the column in the format's table; empty when there
// is none (also for a negative column and a format without a table).
ustring column_attribute(int32_t format, int32_t column);
// The title of columns 1 to 48; "Column" for any other value.
ustring column_title(int32_t column);
// The first column from 0 on whose title equals the text without regard to case; 0 when none does
// (the text "Column" also gives 0, the title of column 0).
int32_t column_by_title(const ustring& text);
