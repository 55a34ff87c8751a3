// backup_views: the three browse views of one merged backup (view_files.h), built as the metadata
// step after a backup walks the database tasks that completed. That step chooses the targets a
// merged backup covers (select), records each in the metadata document, and hands each server and
// each recorded target here; then finish() closes the views and views_write_view_files writes them.
//
// What the views hold, in the order their listings are added (P is a target's image
// "server/database", formats of listing_columns.h):
//   plug-in    P of each target (sqlitem): the target's files by logical name;
//              each server (sql): one directory per target: database, backup key, time, size;
//              the root "" (sqlitem): one directory per server.
//   redirect   each file's full name "P/<logical name>", then P (sqlitem): the file's entry, then
//              all of the target's files by full name;
//              each server (sqlitem): the files of all its targets;
//              the root "" (sqlitem): the files of all targets.
//   file list  P (sized_item): "P/" with the size, then ".system_info/" with size 0;
//              each server (sized_item): per target ".system_info/" and "P/";
//              the root "" (sized_item): one entry with an empty name and size 0.
// A view keeps the first listing of a path, so a database included twice keeps its own listings
// once, while the server and root listings gather the entries of every inclusion.
//
// Thread safety: none; one builder per merged backup, used by the work-order driver alone.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/tassoc.h"
#include "browse/view_files.h"
#include "browse/views.h"
#include "path/upath.h"
#include "text/ustring.h"

class backup_views {
 public:
  struct file {
    ustring logical_name;
    ustring type;
    upath physical_path;  // a Windows path on the server that was backed up
  };
  struct file_group {
    ustring name;
    std::vector<file> files;
  };
  // What the views show of one backed-up database.
  struct target {
    ustring image;  // "server/database", the server entity-escaped with its "\" kept
    ustring database;
    ustring key;          // the backup key ("f-0", "d-3", "i-1")
    ustring backup_time;  // as the metadata document recorded it
    uint64_t size = 0;    // the bytes its streams moved
    std::vector<file_group> groups;
    std::vector<file> files;  // outside any file group (the logs)
  };

  // How a merged backup covers a completed target.
  enum class coverage {
    passed_over,    // neither recorded in the metadata nor shown
    metadata_only,  // recorded, not shown
    shown,          // recorded and shown
  };
  // The choice for a target whose key is of the kind ("f", "d", "i"). merge: the driver's document
  // is extended (false: a new document for this merged backup); forced_incremental: a full backup
  // followed by a forced incremental one; full_only: the pass that covers only the full backups;
  // task_forced: the database task's own force_incremental mark. renumber is set when the target's
  // key is to become "i-1" (a log backup in a new document).
  static coverage select(bool merge, bool forced_incremental, bool full_only, const ustring& key_kind, bool task_forced,
                         bool& renumber);

  backup_views();
  backup_views(const backup_views&) = delete;
  backup_views& operator=(const backup_views&) = delete;
  ~backup_views();

  // The index of the server's listings; a server met for the first time gets its listings and its
  // directory in the plug-in root.
  int32_t add_server(const ustring& server);
  // Shows a recorded target under its server (an index of add_server).
  void add_target(int32_t server, const target& t);
  // The number of targets shown.
  int32_t targets_shown() const { return shown_; }
  // Adds each server's listings, in the order the servers were met, then the roots. Once.
  void finish();

  view_manager views;

 private:
  void add_to_smartbrowse_hierarchy(const target& t, nsViews::viewpath& redirect_server);

  tassoc<ustring, int32_t> servers_;
  std::deque<nsViews::viewpath> plugin_servers_;
  std::deque<nsViews::viewpath> redirect_servers_;
  std::deque<nsViews::viewpath> filelist_servers_;
  nsViews::viewpath plugin_root_;
  nsViews::viewpath redirect_root_;
  nsViews::viewpath filelist_root_;
  // ".system_info/" of size 0, one element in every listing that shows it.
  pathelem system_info_;
  int32_t shown_ = 0;
  bool finished_ = false;
};
