// filestream: the file block through which a file's whole content is read for backup or written
// back at restore as one sequential stream. In backup-stream mode it goes through the backup
// interface (the stream carries the file's data with its security and other streams), in plain
// mode through plain reads and writes, in encrypted mode through the raw reader and writer of
// encryptedfile. Opening for backup (create) and creating for restore (createforrestore) are its
// own operations; the restore side keeps or renames a file that is open elsewhere and explains the
// usual reasons why the backup interface refuses a stream. Failures are posted to the user log and
// kept as a failure level that failed(n) answers.
//
// Thread safety: the positioned read and write hold the object's lock; the sequential operations
// belong to the one thread that streams the file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "file/filebase.h"
#include "file/item_record.h"
#include "path/upath.h"
#include "winfs/encryptedfile.h"

// What the restore side needs of the item record of the file being restored (the directory
// element), beyond what the file layer needs of it: its path and source file system, the creation
// of its file with its security, and the renaming that restores under a new name.
class restore_item : public item_record {
 public:
  virtual upath path() const = 0;
  // 1 NTFS, 2 ReFS, 3 CSVFS, 0 unknown.
  virtual uint8_t source_fs() const = 0;
  // Creates the item's file (with its security when asked): false with the system's last error set.
  virtual bool createforrestore(bool apply_security, bool short_name, bool& security_lost, bool& was_open) = 0;
  // A new name ("%s(%u)%s"), and back to the first one.
  virtual void rename() = 0;
  virtual void restore_name() = 0;
};

class filestreambase : public filebase {
 public:
  virtual bool createforrestore(restore_item& item, bool keep, bool backup_calls, bool short_name, void* item_context,
                                int32_t policy, bool& new_name) = 0;
  virtual void create(const upath& path, fileoffset size, bool exclusive, bool backup_calls, bool encrypted,
                      int32_t options) = 0;
};

class filestream : public filestreambase {
 public:
  QK_ALLOC_TAG("filestream")

  // Windows errors the stream tells apart.
  enum : uint32_t {
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_INVALID_DATA = 13,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INVALID_NAME = 123,
    ERROR_FILE_SYSTEM_LIMITATION = 665,
    ERROR_INVALID_OWNER = 1307,
    ERROR_INVALID_PRIMARY_GROUP = 1308,
    ERROR_INVALID_SID = 1337,
  };
  static constexpr int32_t NO_FAILURE = 2147483647;

  filestream();
  ~filestream() override;

  // ---- Block operations ----
  ustring describe() const override { return ustring("filestream"); }
  int32_t size() const override;
  fileoffset size64() const override { return size_; }
  bool hasdirectdata() const override { return false; }
  const char* constdata() const override;
  char* data() override;
  char* dataat(int32_t offset) override;
  void hashdata(lowhashimpl* hash) override;
  void getall(void* dst) override;
  void setall(const void* src) override;
  void zeroall() override;
  void getdata(int32_t offset, int32_t n, void* dst) override;
  void setdata(int32_t offset, int32_t n, const void* src) override;
  void zerodata(int32_t offset, int32_t n) override;
  void getdata64(fileoffset offset, int32_t n, void* dst) override;
  void setdata64(fileoffset offset, int32_t n, const void* src) override;
  int32_t readfilenext(int32_t n, void* dst) override;
  int32_t writefilenext(const fileref& src) override;
  bool getdatarange(int64_t&, int64_t&) override { return false; }
  bool failed(int32_t severity) override { return severity >= failure_level_; }
  bool condition() override { return false; }
  bool shortage() override { return false; }

  // ---- Opening ----
  // Opens an existing file for backup reading; failed(1) when it cannot be opened.
  void create(const upath& path, fileoffset size, bool exclusive, bool backup_calls, bool encrypted,
              int32_t options) override;
  // Creates the item's file for restore. A file open elsewhere is, by the policy, restored under a
  // new name (1, 2; 3 when the backup is newer; new_name tells the caller) or kept with a warning.
  bool createforrestore(restore_item& item, bool keep, bool backup_calls, bool short_name, void* item_context,
                        int32_t policy, bool& new_name) override;
  bool fileopen(int32_t mode, bool& in_use, int32_t options);
  bool filecreate(restore_item& item, bool keep, bool short_name, bool& security_lost, bool& was_open);
  // 0, or -1 when a step failed.
  int32_t close();

  // ---- Transfers ----
  int32_t read(int32_t n, void* dst);
  int32_t pread(fileoffset offset, int32_t n, void* dst);
  int32_t write(int32_t n, const void* src);
  int32_t pwrite(fileoffset offset, int32_t n, const void* src);
  bool seek(fileoffset position);
  bool set_length(fileoffset size);

  // Posts "I/O error: Unable to %s \"%s\" (%s)." for the system's last error and keeps the level;
  // level NO_FAILURE chooses it (fatal for device and network failures when allowed).
  void report_io_error(const char* what, bool fatal_allowed, int32_t level);
  // The level report_io_error chooses for an error.
  static int32_t classify(uint32_t error, bool fatal_allowed);
  // The name of a backup stream id; "Unknown" for others.
  static const char* stream_name(uint32_t id);
  // The process-wide switch that leaves security out of backup streams (--ignoreacls).
  static void set_no_security(bool on);

  bool is_open() const { return encrypted_file_ ? true : handle_ != -1; }
  fileoffset position() const { return position_; }
  int32_t failure_level() const { return failure_level_; }
  const upath& path() const { return path_; }
  uint8_t source_fs() const { return source_fs_; }

 private:
  void unsupported_op() const;
  bool process_security() const;
  int32_t write_bytes(int32_t n, const void* src);
  // The restore diagnostics of a refused backup stream; true when one of them applied.
  bool explain_backup_write(uint32_t error, uint32_t written);

  int64_t position_ = 0;
  bool backup_calls_ = false;
  void* backup_context_ = nullptr;
  uint8_t source_fs_ = 0;
  int32_t failure_level_ = NO_FAILURE;
  upath path_;
  int32_t mode_ = 0;
  int32_t handle_ = -1;
  std::unique_ptr<encryptedfile> encrypted_file_;
  bool encrypted_ = false;
  int64_t size_ = 0;
  std::recursive_mutex lock_;
};
