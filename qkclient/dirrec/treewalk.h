// treewalk: the base of the item walkers, which list what a backup stores as a tree of directory
// elements, one element per call of getnext. A walk whose error text is set yields nothing more.
//
// Thread safety: a walk belongs to the thread that drives it.
#pragma once

#include "path/upath.h"
#include "text/ustring.h"

class DIRELEM;

class treewalk {
 public:
  treewalk() = default;
  treewalk(const treewalk&) = delete;
  treewalk& operator=(const treewalk&) = delete;

  // Fills the element with the next item; false when there is none (or the walk failed).
  virtual bool getnext(DIRELEM& element) = 0;
  // Why the walk failed; empty while it has not.
  virtual ustring errortext() const;
  // The number of entries of the current folder.
  virtual int count() = 0;
  // The path the walk's elements are relative to.
  virtual upath root() const = 0;
  virtual ~treewalk();

 protected:
  ustring error_text_;
};
