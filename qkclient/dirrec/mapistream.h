// mapistream: the byte stream of one mail item in the mail store, as the backup stream carries it.
// The item's encoding and decoding come with the mail-store session.
//
// Thread safety: a stream belongs to the thread that reads or writes it.
#pragma once

#include "base/memman.h"

class mapistream {
 public:
  QK_ALLOC_TAG("mapistream")

  mapistream() = default;
  mapistream(const mapistream&) = delete;
  mapistream& operator=(const mapistream&) = delete;

  // "mapistream".
  virtual const char* classname() const;
  virtual ~mapistream();
};
