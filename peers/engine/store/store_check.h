// store_check: what "qkstore check" finds in a store. It reads and parses every record the store
// keeps (store.xml, each account's account.xml, every backup's backup.xml, view.xml, stream metas,
// comment files and kept work order, the journals) and checks every stored stream's bytes against
// its digests: a stream with segments segment by segment, each segment alone as the engine checks
// one before it sends it (segment_sound), a stream stored before segments whole; on several
// threads, which take the segments of every stream as one list. The segments are read, not mapped
// as the engine's segment_checker maps them for its splice: nothing here takes the file's pages,
// and mapping a file's pages costs more than copying them.
//
// A backup is damaged when one of its own records or streams is, or when an entry of its view does
// not resolve. The visible backups that depend on a damaged backup are those whose view entries
// resolve through it, directly or through views they name, itself among them when it is visible;
// those of a damaged account are every visible backup stored under it (no run finds them then).
//
// The check takes no lock: commits and removals are renames, so a run that commits meanwhile
// leaves it a backup whole or not yet there.
#pragma once

#include <string>
#include <vector>

#include "peers/common/segment_digests.h"
#include "peers/engine/store/local_store.h"

struct store_check_report {
  // One line per problem, in the store's order: the store's own records, then each account's, then
  // each backup's own problems followed by a line naming the visible backups that depend on it,
  // then the journals.
  std::vector<std::string> problems;
  std::vector<std::string> leftovers;  // tmp/ entries
};

// threads: how many threads read and check the streams' data.
store_check_report check_store(const local_store& store,
                               unsigned threads = standin::segment_checker::default_threads());
