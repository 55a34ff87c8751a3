// ELEMID: the identifier of one item the mail-store walker visits: a kind (2: identified by a
// path) and the item's path. The identifier bytes the walker may add come with the file layer's
// blocks; until then an identifier is its path alone.
//
// Thread safety: a value owned by one thread.
#pragma once

#include <cstdint>

#include "path/upath.h"

class ELEMID {
 public:
  QK_ALLOC_TAG("ELEMID")

  enum : int32_t { KIND_PATH = 2 };

  explicit ELEMID(const upath& path) : path_(path) {}
  ELEMID(const ELEMID&) = default;
  ELEMID& operator=(const ELEMID&) = default;

  int32_t getkind() const { return kind_; }
  upath getpath() const { return path_; }
  void setpath(const upath& path) { path_ = path; }
  // The path is empty (and there are no identifier bytes).
  bool isempty() const { return path_.isempty(); }

 private:
  int32_t kind_ = KIND_PATH;
  upath path_;
};
