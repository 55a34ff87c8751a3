// mapifilestream: the file through which the backup engine moves one mail item's data. Opening it
// for a backup encodes the message into memory (mapistream) and reads hand out those bytes; for a
// restore the bytes are written into it and its destruction decodes them into a message of the
// target folder, sets its subject and restore stamp and saves it. Failures of the open only set the
// failure state (the message streams reported them); a missing stream yields 0 bytes and a line.
//
// Thread safety: a file belongs to the one thread that streams the item.
#pragma once

#include <cstdint>
#include <memory>

#include "dirrec/mapiname.h"
#include "dirrec/mapistream.h"
#include "winfs/filestream.h"

class DIRELEM;

class mapifilestream : public filestream {
 public:
  QK_ALLOC_TAG("mapifilestream")

  // The item's stream state: its place, stream and name.
  class mapifilestreamimpl : public mapistream {
   public:
    QK_ALLOC_TAG("mapistream")
    mapifilestreamimpl() = default;
    ~mapifilestreamimpl() override;

    // The decoded stream into a message of the item's folder (the one the item's entry id names
    // when it is there, else a new one), with its subject and restore stamp, saved.
    void restore_item(bool associated);

    mapiname item;
    ustring text;
  };

  mapifilestream();
  // A restore is committed here.
  ~mapifilestream() override;

  ustring describe() const override { return ustring("mapifilestream"); }

  // For a backup: the item the path text names, encoded. True also after a failure, which
  // failed(1) tells (the file layer's state check with 2).
  bool open(const ustring& path_text, DIRELEM& element, fileoffset size);
  // For a restore: an empty stream of the item's size, written in and decoded when the file ends.
  bool open_for_restore(const ustring& path_text, DIRELEM& element, fileoffset size);

  int32_t readfilenext(int32_t n, void* dst) override;
  int32_t writefilenext(const fileref& src) override;
  bool failed(int32_t severity) override { return failure_state_ != 0 && severity >= failure_state_; }

  // The item belongs to a folder's associated contents: a restore makes it an associated message.
  bool associated = false;

  bool write_mode() const { return write_mode_; }
  mapifilestreamimpl* impl() const { return impl_.get(); }

 private:
  bool open_item(const ustring& path_text, DIRELEM& element, fileoffset size, int32_t mode);

  std::unique_ptr<mapifilestreamimpl> impl_;
  bool write_mode_ = false;
  int32_t failure_state_ = 0;  // 0 good, 1 the open failed
  upath item_path_;
};

// The file layer's creator of mail-item files: out drops what it held and takes a new file, opened
// for a backup.
void make_mapifilestream(fileref& out, const ustring& path_text, fileoffset size, DIRELEM& element);
