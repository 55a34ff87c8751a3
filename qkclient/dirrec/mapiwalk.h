// mapiwalk: the walker of a mail store, which lists what a backup of it holds as a tree of directory
// elements, one table row per getnext: for a folder its messages, then its subfolders, then its
// associated (hidden) messages; for a server its mailboxes (the SMTP gateways and repeated names
// skipped) and then the public-folder root. A mailbox or folder becomes a directory element, a
// message an item element whose name carries its entry id (mapiname.h). Tables are read ten rows at
// a time. The same class prepares the target folder of a restore and creates it when it is missing.
//
// Walk states: 0 start, 1 messages, 2 subfolders, 3 associated messages, 4 done, 5 mailboxes,
// 6 public folders, 7 the root still to be given. setup starts a folder's walk (state 0); the code
// that logs on starts a server's (begin_mailboxes, state 5) or the root's (begin_root, state 7).
//
// Thread safety: a walk belongs to the thread that drives it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/memman.h"
#include "dirrec/mapisession.h"
#include "dirrec/treewalk.h"
#include "path/elemid.h"
#include "text/stringlist.h"

class mapiwalk : public treewalk {
 public:
  QK_ALLOC_TAG("mapiwalk")

  enum : int32_t {
    TS_START = 0,
    TS_MESSAGES = 1,
    TS_FOLDERS = 2,
    TS_ASSOCIATED = 3,
    TS_DONE = 4,
    TS_MAILBOX = 5,
    TS_PUBLIC = 6,
    TS_ROOT = 7,
  };

  // The walk's tables and rows, at its place in the store.
  class treewalkimpl : public mapibase {
   public:
    QK_ALLOC_TAG("treewalkimpl")
    treewalkimpl() = default;
    // Frees the rows and the cached subtree id, then the position.
    ~treewalkimpl() override;

    // Each opener releases what the slot holds and leaves the new table there (nothing when it
    // fails), its columns set and its cursor at the beginning.
    HRESULT GetContentsTable(ULONG flags, IMAPITable** slot);
    HRESULT GetHierarchyTable(IMAPITable** slot);
    HRESULT GetPublicFoldersTable(IMAPITable** slot);
    HRESULT GetMailboxTable(IMAPITable** slot);
    // One row of a row set into the element (mapiwalk_rows.cpp).
    HRESULT PropsToDirelem(const SRowSet* row_set, DIRELEM& element, const upath& folder_path, bool associated,
                           int32_t index);
    // The path of a folder given by its entry id: not available here (reported, E_FAIL).
    HRESULT BuildFolderPath(ULONG id_length, const ENTRYID* id);

    int32_t tstate = TS_START;
    ustring name;
    SPropValue* subtree_id = nullptr;
    SRowSet* rows = nullptr;
    int32_t row_index = 0;
  };

  // The walk of the folder the element id names; the id is copied.
  explicit mapiwalk(const ELEMID& position);
  ~mapiwalk() override;

  // Prepares the walk of the position's folder, and as a restore target opens it or creates it
  // under its parent: false without a current session, a path or a folder that can be had.
  bool setup();
  // The server's mailboxes (then the public-folder root), or the root element alone.
  bool begin_mailboxes();
  bool begin_root();

  bool getnext(DIRELEM& element) override;
  // Messages, subfolders and associated messages of the position's folder; 0 without one.
  int count() override;
  // The empty Windows path.
  upath root() const override;

  const ELEMID& position() const { return position_; }
  treewalkimpl* state() const { return state_.get(); }

 private:
  // A fresh state, and no error.
  treewalkimpl& new_state();
  // The next row of the current table into the element, through the states; false at the end.
  bool next_row(DIRELEM& element);

  ELEMID position_;
  std::unique_ptr<treewalkimpl> state_;
  std::unique_ptr<stringlist> seen_;
};

// The nine columns the walk reads: folders, messages and public folders; mailboxes.
extern const SizedSPropTagArray<9> mapi_folder_columns;
extern const SizedSPropTagArray<9> mapi_mailbox_columns;
