// qktar_merge: the view merge. A sub-work order with makeview names, as its target list's view,
// the partial backups of one backup run (and the earlier backups an incremental rests on); the
// merge makes of them one new visible backup of the run's account: its view.xml lists the entries
// under the names received, each resolved to the partial or cumulative backup that holds its
// stream (no data is copied; a chain of any length stays one step deep), its comments/ hold copies
// of the commentfile files, and it takes the label and the expiry the flags name. Every entry must
// resolve, through views, to a complete stream of the run's account, or nothing is made
// (EXIT_TARGETLIST); every comment file the merge keeps that a flag names must be a readable
// regular file, or nothing is made (EXIT_MISC). The backup appears whole or not at all (staged in
// tmp/, then committed).
#pragma once

#include "peers/engine/qktar_kind_io.h"

// The comment files a merge keeps, by the name the commentfile flag gives them, and the name the
// backup stores them under ("sqlmeta" is stored as sqlmeta.xml, which the sqlmeta load reads).
// nullptr for a name the merge does not keep.
const char* comment_file_name(const std::string& flag_name);

// The merge; the outcome's session is the new backup (snapview_stat true). dp sees the cancel
// test and the faults: a crash fault fires before the commit.
kind_outcome run_merge(const kind_request& request, data_path& dp);
