// The view a merge hands the engine, made from the view of the partial backups that wrapped up
// (plugin_summary_accum::create_snapview): each kind of merge keeps its own entries, and the
// earlier backups an incremental or differential chain rests on are added to it.
//
//   ordinary     every entry but "/", with its kind, account, label number, time and full name (and
//                the save-as key of a backup renamed: its new key, with its stream suffix);
//   tail-log     "allowmixedbackups", one file entry per full name (the first), label numbers from 1
//                on, only the online-recovery databases when the merge is for them alone;
//   forced       a full backup with its forced incremental pass, in three merges: the first keeps
//   incremental  the log backups, the second (full_only) the others, the third every entry, its log
//                backups saved as "i-1" (with their stream suffixes).
// Entries of the tail-log and forced-incremental merges carry no time and (but the third pass's
// log backups) no save-as name.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sqlplugin/sql/upath_sql.h"
#include "text/ustring.h"
#include "xml/snapview_xml.h"

struct snapview_rework {
  enum class mode { ordinary, taillog, incremental_after_full };
  mode kind = mode::ordinary;
  bool first_pass = true;
  bool full_only = false;
  bool online_recovery_only = false;
  // A tail-log merge for the online-recovery databases alone keeps the entries of the databases
  // this answers true for.
  std::function<bool(const upath_sql& database)> online_recovery_target;
  // An ordinary merge presents the streams stored under "server/database/key" (the key with or
  // without its stream suffix) under another key: "server/database/key" and that key.
  std::vector<std::pair<ustring, ustring>> renamed;
};

// The reworked view; an invalid view gives an empty handle.
snapview_xml rework_snapview(const snapview_xml& view, const snapview_rework& how);

// The save-as key of a log backup's stream in the third forced-incremental merge: the key's first
// "."-separated part becomes "i-1", the others stay ("i-7.2" gives "i-1.2").
ustring incremental_saveas(const ustring& key);

// A chain reference "labelnum|server/database/key" (split at its first "|"), as the label number
// and the full name of a view entry (the server's "\" written "&#x5c;"); false when it names no
// backup.
bool read_chain_reference(const ustring& reference, int32_t& labelnum, ustring& fullname);
