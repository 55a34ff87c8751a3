// Virtual device transfer: the database stream of a BACKUP or RESTORE statement reaches the
// plug-in through SQL Server's virtual devices, and each device's data is copied to the engine's
// standard input (backup) or from its standard output (restore).
//
// sqlvdi is one device set with its devices, created before the statement names them; sql_vd is
// one device, served by performTransfer until SQL Server closes it. Every VDI failure is written
// to the user log and becomes a false result or a set that is not ready; nothing is thrown.
//
// Threads: the set is created and destroyed by one thread (the COM library is initialised on
// it); each device is opened and served by one transfer thread. The device table is fixed once
// the constructor has returned, so device() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/exceptions.h"
#include "base/memman.h"
#include "file/fileref.h"
#include "text/ustring.h"
#include "vdi/vdi.h"

// A VDI or COM result code and its text.
class sqlvdierror : public platerror {
 public:
  explicit sqlvdierror(HRESULT result) : platerror(result, SOURCE_SYSTEM) {}
  // The VDI text for the facility's codes ("Unknown VDI error 0x%lx" for a gap in the table);
  // the platform error's description for any other code.
  ustring image() const;
};

class sql_vd {
 public:
  QK_ALLOC_TAG("sql_vd")

  enum : int32_t { MODE_NONE = 0, MODE_BACKUP = 1, MODE_RESTORE = 2 };
  // Restore data passes through a buffer of this size, so SQL Server's command sizes need not
  // match the sizes the engine's pipe delivers.
  static constexpr uint32_t kReadBufferSize = 65536;

  // Device id of the set; id 0 carries the set's name, the others "vd_<id>". statement_failed is
  // the set's mark that its statement failed (it outlives the device).
  sql_vd(int32_t id, const ustring& set_name, IClientVirtualDeviceSet2* set,
         const std::atomic<bool>* statement_failed = nullptr);
  sql_vd(const sql_vd&) = delete;
  sql_vd& operator=(const sql_vd&) = delete;

  // Waits up to timeout_ms for SQL Server to configure the set (its statement has opened it),
  // then opens this device and takes the direction from the configuration.
  bool open_device(uint32_t timeout_ms);
  // Serves the device's commands between SQL Server and fd until the device closes. False when
  // the run is winding up or the device ended any other way than by SQL Server closing it.
  bool performTransfer(int fd, uint32_t timeout_ms);

  int32_t get_id() const { return id; }
  const ustring& get_name() const { return name; }
  int32_t get_mode() const { return mode; }
  uint64_t get_bytes_transferred() const { return bytes_transferred; }
  // Why the device's last open or transfer ended (0 when it has not ended, VD_E_CLOSE for the
  // normal end), as the VDI text.
  ustring end_text() const;
  // True once a write met the engine's end of the pipe closed: the engine ended first, and its
  // exit names the cause.
  bool engine_stopped_reading() const { return engine_stopped_reading_; }
  // True once a read met the end of the engine's output before SQL Server had the whole stream:
  // the engine ended first (it closes its output only as it exits), and its exit names the cause.
  bool engine_output_ended() const { return engine_output_ended_; }
  // The set's statement has failed: its devices will not be served, and what ends them is a
  // consequence of that failure, which the statement's own Error names.
  bool statement_failed() const { return statement_failed_ && statement_failed_->load(std::memory_order_acquire); }
  // The device's last open or transfer ended because the set was aborted (by the server for its
  // statement, or by this side for a failure or a cancel it reports itself).
  bool ended_by_abort() const;

 private:
  // Restore: n bytes from fd into destination, through the read buffer; the count copied (less
  // than n only at end of file, on a read error, or when a non-blocking fd gives nothing within
  // timeout_ms or until the run winds up).
  uint32_t read_buffered(int fd, uint8_t* destination, uint32_t n, uint32_t timeout_ms);

  int32_t id;
  ustring name;
  IClientVirtualDeviceSet2* device_set;  // the owning set's object (not counted)
  const std::atomic<bool>* statement_failed_;
  IClientVirtualDevice* device = nullptr;
  int32_t mode = MODE_NONE;
  uint64_t bytes_transferred = 0;
  HRESULT end = 0;
  bool engine_stopped_reading_ = false;
  bool engine_output_ended_ = false;
  fileref read_buffer;
  const uint8_t* buffered_data = nullptr;
  uint32_t buffered_count = 0;
};

class sqlvdi {
 public:
  QK_ALLOC_TAG("sqlvdi")

  // Creates the set of stream_count devices on the instance ("" the default instance). Go on
  // only when is_ready(); otherwise the cause is in the user log.
  sqlvdi(const ustring& instance, const ustring& name, int32_t stream_count);
  // Closes the set (a statement still using it is aborted) and frees the devices.
  ~sqlvdi();
  sqlvdi(const sqlvdi&) = delete;
  sqlvdi& operator=(const sqlvdi&) = delete;

  bool is_com_initialized() const { return com_initialized; }
  bool is_devices_ready() const { return devices_ready; }
  bool is_ready() const { return com_initialized && devices_ready; }
  const ustring& get_name() const { return name; }
  int32_t get_stream_count() const { return stream_count; }
  // The device of that id; null for an id outside the set or one that could not be made.
  sql_vd* device(int32_t id) const;
  // Aborts the set from any thread: every wait of its devices (for the configuration, for the next
  // command) ends at once with an abort, and so does the statement that uses it. For a statement
  // that has failed while the transfer waits on its devices: statement_failed marks the set so.
  void signal_abort(bool statement_failed = false);
  bool statement_failed() const { return statement_failed_.load(std::memory_order_acquire); }
  // Waits for SQL Server to configure the set (its statement has opened it): true once it has;
  // false when the set was aborted or closed, the time-out passed, or give_up answered true (it is
  // asked every slice_ms). The streams' engines start only once the statement is that far.
  bool wait_configured(uint32_t timeout_ms, uint32_t slice_ms, const std::function<bool()>& give_up);

 private:
  ustring name;
  int32_t stream_count;
  bool com_initialized = false;
  bool devices_ready = false;
  IClientVirtualDeviceSet2* device_set = nullptr;
  std::unique_ptr<VDConfig> config;
  std::vector<std::unique_ptr<sql_vd>> devices;  // by id; a null entry could not be made
  std::atomic<bool> statement_failed_{false};
};
