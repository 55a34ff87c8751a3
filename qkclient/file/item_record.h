// What the file layer needs of the item record of a file being restored (the directory element
// that describes it): its size and last-write time, whether it is a Windows item whose attributes
// carry the encrypted bit, and applying its attributes to a newly made file. The directory records
// implement it; the restore forms of the disk file, the mapped file and the file stream take it.
//
// The two restore switches are process-wide: no_security gives restored files neither attributes
// nor security (nothing in this program sets it), no_attributes only stops applying the item's
// attributes to mapped files. Both are atomics; the records themselves belong to one thread.
#pragma once

#include <atomic>
#include <cstdint>

class item_record {
 public:
  static constexpr uint32_t ENCRYPTED_ATTRIBUTE = 0x4000;

  virtual ~item_record() = default;
  virtual bool windows_item() const = 0;
  virtual uint32_t attributes() const = 0;
  virtual int64_t size() const = 0;
  virtual int64_t mtime() const = 0;  // seconds since 1970
  // Applies the item's attributes, times and permissions to the new file: false on failure.
  virtual bool set_file_attributes(int32_t handle) = 0;
  // The file the item's creation made for the restore, open for its data: its descriptor, handed
  // over once (the caller closes it). -1 when the file is opened by its name: a file made by a
  // restore is written through the descriptor that made it, never found again by its name.
  virtual int32_t take_restored_handle() { return -1; }

  // A Windows item whose attributes carry the encrypted bit: its file is made encrypted.
  bool encrypted() const { return windows_item() && (attributes() & ENCRYPTED_ATTRIBUTE) != 0; }

  static std::atomic<bool> no_security;
  static std::atomic<bool> no_attributes;
};
