// workorder_folder: where one merge of a work order keeps its comment files (the metadata document
// and the three view files) from the metadata step until the engine has read them. An agent runs
// the work orders of several databases at once, each in a qksql process of its own on the one
// install: files under fixed names in the var folder would be written over, moved aside, read or
// removed by another work order, and a backup would be stored with another database's metadata.
// So each merge writes into a new folder of its own under the var folder, named after its work
// order's id (with its "#n"; every byte but [A-Za-z0-9#._-] made "_") and a suffix no other folder
// has, made 0700 by this account, and removed with what it holds when the merge is over.
//
// A qksql killed during its merge cannot remove its folder: the name marks its writer as well
// ("<id>-p<pid>.<creation time>-XXXXXX", platform/writer_mark.h), and the next merge on the
// install first removes the folders of writers proven gone. A folder of a running qksql, or
// anything that is not such a folder (another name, a file, a link, a folder of another account
// or open to others), is never touched.
//
// Thread safety: one object belongs to the work-order driver's thread.
#pragma once

#include "text/ustring.h"
#include "xml/ids.h"

class workorder_folder {
 public:
  workorder_folder() = default;
  // Removes the folder that make made, with the files in it.
  ~workorder_folder();
  workorder_folder(const workorder_folder&) = delete;
  workorder_folder& operator=(const workorder_folder&) = delete;

  // Makes the folder under vardir (a path as the flag holds it; the current folder when empty):
  // "<id>-p<pid>.<creation time>-<six letters or digits>", the id cut to its first kMaxIdBytes
  // bytes. False, with error naming the folder and the cause, when it cannot be made. A folder made
  // before is removed first, and so are the folders of vardir that merges now gone left (sweep).
  bool make(const ustring& vardir, const widtype& wid, ustring& error);
  // Removes the work-order folders of vardir whose writers are proven gone, each with an Info
  // line naming it; the number removed.
  static int32_t sweep(const ustring& vardir);
  // Removes the folder with the files in it; nothing when there is none.
  void remove();
  // The folder, as this system opens it; empty before make.
  const ustring& path() const { return path_; }

  // A peer's work-order id may be long: the folder's name stays far below a file name's limit.
  static constexpr int32_t kMaxIdBytes = 128;

 private:
  ustring path_;
};
