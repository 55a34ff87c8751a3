#include "sqlplugin/sql/sqlvdi.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "base/debug.h"
#include "base/runstage.h"
#include "diag/output.h"
#include "sqlplugin/sql/sql_text.h"
#include "standins/win/com.h"
#include "standins/win/wmi.h"
#include "text/functrace.h"

namespace {

// Windows completion codes SQL Server understands.
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_DISK_FULL = 112;

struct vdi_text {
  uint32_t code;
  const char* text;
};
constexpr vdi_text kVdiTexts[] = {
    {0x80770002u, "The object was not open"},
    {0x80770003u, "The api was waiting and the timeout interval had elapsed"},
    {0x80770004u, "An abort request is preventing anything except termination actions"},
    {0x80770005u,
     "Failed to create security environment (NT authentication probably does not allow SQL server access)"},
    {0x80770006u, "An invalid parameter was supplied"},
    {0x80770007u, "Failed to recognize the SQL Server instance name"},
    {0x80770009u, "The requested configuration is invalid"},
    {0x8077000Au, "Out of memory"},
    {0x8077000Bu, "Unexpected internal error"},
    {0x8077000Cu, "Protocol error"},
    {0x8077000Du, "All devices are open"},
    {0x8077000Eu, "The object is now closed"},
    {0x8077000Fu, "The resource is busy"},
};

ustring vdi_image(HRESULT code) { return sqlvdierror(code).image(); }

// The engine's end of a pipe may be gone when a write arrives: that must fail the write (EPIPE),
// not end the process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool run_winding_up() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

// A wait for the engine's pipe looks at the run's stage this often, so a run winding up ends it.
constexpr int kWindUpLookMs = 100;

// Waits until fd can take (events POLLOUT) or give (POLLIN) bytes; false with *err set when it
// cannot within timeout_ms (ETIMEDOUT) or the run winds up meanwhile (ECANCELED). Only a
// descriptor in non-blocking mode ever needs this.
bool wait_ready(int fd, short events, uint32_t timeout_ms, int* err) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd p{fd, events, 0};
  for (;;) {
    if (run_winding_up()) {
      *err = ECANCELED;
      return false;
    }
    int slice = kWindUpLookMs;
    if (timeout_ms != VD_INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        *err = ETIMEDOUT;
        return false;
      }
      slice = static_cast<int>(std::min<int64_t>(slice, left));
    }
    const int n = ::poll(&p, 1, slice);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      *err = errno;
      return false;
    }
  }
}

// All n bytes to fd, continuing after signals and partial writes; the count written, less than n
// only after a real error, a time-out or the run winding up (*err).
uint32_t write_all(int fd, const uint8_t* data, uint32_t n, uint32_t timeout_ms, int* err) {
  uint32_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w > 0) {
      done += static_cast<uint32_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, timeout_ms, err)) break;
    } else {
      *err = w < 0 ? errno : EIO;
      break;
    }
  }
  return done;
}

// One read of up to n bytes, continuing after signals; 0 at end of file, -1 on an error, a
// time-out or the run winding up (*err). A pipe without data waits as a write does.
ssize_t read_some(int fd, uint8_t* into, uint32_t n, uint32_t timeout_ms, int* err) {
  for (;;) {
    const ssize_t r = ::read(fd, into, n);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait_ready(fd, POLLIN, timeout_ms, err)) continue;
      return -1;
    }
    *err = errno;
    return -1;
  }
}

void report_io_error(const char* what, const ustring& device, int fd, int err) {
  output::msg(output::MSG_ERROR, "sqlvdi: %s on descriptor %d for virtual device '%s' failed: %s", what, fd,
              device.c_str(), ustrerror(err).c_str());
}

}  // namespace

// ---- sqlvdierror ----

ustring sqlvdierror::image() const {
  const uint32_t value = static_cast<uint32_t>(code);
  if ((value >> 16) != 0x8077u) return describe();
  for (const auto& row : kVdiTexts) {
    if (row.code == value) return ustring(row.text);
  }
  char text[40];
  std::snprintf(text, sizeof text, "Unknown VDI error 0x%lx", static_cast<unsigned long>(value));
  return ustring(text);
}

// ---- sql_vd ----

sql_vd::sql_vd(int32_t id, const ustring& set_name, IClientVirtualDeviceSet2* set,
               const std::atomic<bool>* statement_failed)
    : id(id),
      name(id == 0 ? set_name : ustring("vd_") + ustring(std::to_string(id))),
      device_set(set),
      statement_failed_(statement_failed) {}

bool sql_vd::open_device(uint32_t timeout_ms) {
  output::msg(output::INFO6, "Waiting for SQL to complete configuration...");
  // Every device of the set asks for the configuration from its own thread, so each reads it into
  // a record of its own.
  VDConfig config{};
  HRESULT hr = device_set->GetConfiguration(timeout_ms, &config);
  if (hr != 0) {
    end = hr;
    // An aborted set is the consequence of a failure reported where it happened (the statement's
    // error, another stream, a cancel): a Warning, so that the run's first Error names the cause.
    output::msg(hr == VD_E_ABORT || statement_failed() ? output::MSG_WARNING : output::MSG_ERROR,
                "VDS::Getconfig failed with '%s'", vdi_image(hr).c_str());
    if (hr == VD_E_TIMEOUT) output::msg(output::MSG_ERROR, "Timed out. Was Microsoft SQLServer running?");
    return false;
  }
  const std::u16string wide = to_utf16(name);
  hr = device_set->OpenDevice(wide.c_str(), &device);
  if (hr != 0) {
    end = hr;
    device = nullptr;
    output::msg(hr == VD_E_ABORT || statement_failed() ? output::MSG_WARNING : output::MSG_ERROR,
                "VDS::OpenDevice failed with '%s'", vdi_image(hr).c_str());
    return false;
  }
  if (config.features & VDF_WriteMedia) {
    mode = MODE_BACKUP;
  } else if (config.features & VDF_ReadMedia) {
    mode = MODE_RESTORE;
  }
  return true;
}

uint32_t sql_vd::read_buffered(int fd, uint8_t* destination, uint32_t n, uint32_t timeout_ms) {
  int err = 0;
  uint32_t copied = 0;
  if (!read_buffer.get()) {
    // Without a buffer: one plain read.
    const ssize_t r = read_some(fd, destination, n, timeout_ms, &err);
    if (r < 0) report_io_error("read", name, fd, err);
    if (r == 0) engine_output_ended_ = true;
    return r > 0 ? static_cast<uint32_t>(r) : 0;
  }
  uint8_t* const buffer = reinterpret_cast<uint8_t*>(read_buffer->data());
  while (copied < n) {
    if (buffered_count > 0) {
      const uint32_t take = std::min(buffered_count, n - copied);
      std::memcpy(destination + copied, buffered_data, take);
      buffered_data += take;
      buffered_count -= take;
      copied += take;
      continue;
    }
    // The buffer is empty: a request of at least a buffer's size is read straight into the
    // command's buffer, never past its end, so nothing is left over and nothing is copied.
    const uint32_t want = n - copied;
    const bool direct = want >= kReadBufferSize;
    uint8_t* const into = direct ? destination + copied : buffer;
    const uint32_t ask = direct ? want : kReadBufferSize;
    const ssize_t r = read_some(fd, into, ask, timeout_ms, &err);
    if (!direct && output::level_at_least(output::INFO5, 4)) {
      output::msg_level(output::INFO5, 4, "read(%d, 0x%lx, %d (0x%x)) = %d 0x%x", fd,
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buffer)), kReadBufferSize,
                        kReadBufferSize, static_cast<int>(r), static_cast<unsigned>(r));
    }
    if (r <= 0) {
      if (r < 0) report_io_error("read", name, fd, err);
      // read_some gives 0 only at the end of the engine's output (a wait that ends gives -1).
      if (r == 0) engine_output_ended_ = true;
      break;
    }
    if (direct) {
      copied += static_cast<uint32_t>(r);
    } else {
      buffered_data = buffer;
      buffered_count = static_cast<uint32_t>(r);
    }
  }
  return copied;
}

bool sql_vd::performTransfer(int fd, uint32_t timeout_ms) {
  if (!device) {
    output::msg(output::MSG_ERROR, "SQL VDI transfer failed with %s", vdi_image(VD_E_NOTOPEN).c_str());
    return false;
  }
  ignore_sigpipe();
  if (mode == MODE_RESTORE) {
    if (!read_buffer) read_buffer.alloc(static_cast<int32_t>(kReadBufferSize));
    buffered_data = reinterpret_cast<const uint8_t*>(read_buffer->constdata());
    buffered_count = 0;
  }

  end = 0;
  engine_stopped_reading_ = false;
  engine_output_ended_ = false;
  bool cleared = false;
  bool aborted = false;
  for (;;) {
    if (run_winding_up()) {
      aborted = true;
      break;
    }
    VDC_Command* command = nullptr;
    HRESULT hr = device->GetCommand(timeout_ms, &command);
    if (hr != 0) {
      end = hr;
      break;
    }
    uint32_t completion = 0;
    uint32_t count = 0;
    switch (command->commandCode) {
      case VDC_Read:
        count = read_buffered(fd, command->buffer, command->size, timeout_ms);
        if (output::level_at_least(output::INFO5, 4)) {
          output::msg_level(output::INFO5, 4, "myread(%d, 0x%lx, %d (0x%x)) = %d 0x%x", fd,
                            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(command->buffer)),
                            static_cast<int>(command->size), command->size, static_cast<int>(count), count);
        }
        if (count == command->size) {
          bytes_transferred += count;
        } else {
          completion = ERROR_HANDLE_EOF;
        }
        break;
      case VDC_Write: {
        int err = 0;
        count = write_all(fd, command->buffer, command->size, timeout_ms, &err);
        if (count == command->size) {
          bytes_transferred += count;
        } else if (err == EPIPE) {
          // The engine stopped reading: it ended, and its end is reported with its own cause.
          // SQL Server hears of a closed pipe, not of a full disk.
          output::msg(output::MSG_WARNING, "sqlvdi: the engine stopped reading virtual device '%s'", name.c_str());
          engine_stopped_reading_ = true;
          completion = ERROR_BROKEN_PIPE;
        } else {
          report_io_error("write", name, fd, err);
          completion = err == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
        }
        break;
      }
      case VDC_ClearError:
        cleared = true;
        break;
      case VDC_Flush:
        break;
      default:
        completion = ERROR_NOT_SUPPORTED;
        break;
    }
    hr = device->CompleteCommand(command, completion, count, 0);
    if (hr != 0) {
      // An aborted device set is the consequence of a failure reported where it happened (this
      // stream's command, another stream's engine, the statement's error, a cancel): a Warning
      // here, so that the run's first Error names the cause.
      output::msg(hr == VD_E_ABORT ? output::MSG_WARNING : output::MSG_ERROR, "SQL VDI transfer failed with %s",
                  vdi_image(hr).c_str());
      end = hr;
      break;
    }
  }

  if (aborted) {
    output::msg(output::MSG_ERROR, "SQL VDI transfer aborted externally");
    return false;
  }
  if (end != VD_E_CLOSE) {
    output::msg(output::INFO6, "sqlvdi::performTransfer Unexpected termination - %s", vdi_image(end).c_str());
    // The device did not reach its normal end: whoever runs the statement, the stream is not whole.
    return false;
  }
  if (cleared) {
    output::msg(output::MSG_WARNING, "VDC_ClearError VDI command issued by SQL server during data transfer.");
  }
  return true;
}

ustring sql_vd::end_text() const { return end == 0 ? ustring() : vdi_image(end); }

bool sql_vd::ended_by_abort() const { return end == VD_E_ABORT; }

// ---- sqlvdi ----

sqlvdi::sqlvdi(const ustring& instance, const ustring& name, int32_t stream_count)
    : name(name), stream_count(stream_count) {
  functrace trace("sqlvdi::sqlvdi");
  output::msg(output::INFO5, "sqlvdi: Initialize %s on '%s'", name.c_str(), instance.c_str());

  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr < 0) {
    output::msg(output::MSG_ERROR, "CoinitializeEx failed with '%s'", vdi_image(hr).c_str());
    return;
  }
  com_initialized = true;
  output::msg(output::INFO5, "sqlvdi: CoInitialize success");

  hr = CoCreateInstance(CLSID_MSSQL_ClientVirtualDeviceSet, nullptr, CLSCTX_INPROC_SERVER, IID_IClientVirtualDeviceSet2,
                        reinterpret_cast<void**>(&device_set));
  if (hr < 0 || !device_set) {
    device_set = nullptr;
    output::msg(output::MSG_ERROR, "CoCreateInstance failed with '%s'", vdi_image(hr).c_str());
    output::msg(output::MSG_ERROR, "Check registration of SQLVDI.DLL and value of IID");
    return;
  }

  config = std::make_unique<VDConfig>();
  *config = VDConfig{};
  config->deviceCount = static_cast<uint32_t>(stream_count > 0 ? stream_count : 0);

  const std::u16string wide_instance = to_utf16(instance);
  const std::u16string wide_name = to_utf16(name);
  if (instance.isempty()) {
    debug::printf("SQL instance name is empty create vdi using only vdi_name: %s", name.c_str());
  } else {
    debug::printf("SQL instance name: %s,  vdi_name: %s", instance.c_str(), name.c_str());
  }
  hr = device_set->CreateEx(instance.isempty() ? nullptr : wide_instance.c_str(), wide_name.c_str(), config.get());
  if (hr != 0) {
    output::msg(output::MSG_ERROR, "sqlvdi: VDS::Create of %s on instance '%s' failed with '%s'", name.c_str(),
                instance.c_str(), vdi_image(hr).c_str());
    return;
  }

  devices.resize(static_cast<size_t>(stream_count));
  int32_t made = 0;
  for (int32_t id = 0; id < stream_count; ++id) {
    try {
      devices[static_cast<size_t>(id)] = std::make_unique<sql_vd>(id, name, device_set, &statement_failed_);
      ++made;
    } catch (const std::bad_alloc&) {
      output::msg(output::MSG_ERROR, "Unable to allocate a virtual device object for virtual device set: %s",
                  name.c_str());
    }
  }
  devices_ready = made == stream_count;
  output::msg(output::INFO5, "sqlvdi: Created virtual device %s on instance '%s'", name.c_str(), instance.c_str());
}

sqlvdi::~sqlvdi() {
  if (device_set) {
    // With a device still transferring the set is aborted, so the statement ends too.
    const HRESULT hr = device_set->Close();
    if (hr != 0 && hr != VD_E_NOTOPEN) debug::printf("sqlvdi: Close of %s: %s", name.c_str(), vdi_image(hr).c_str());
    device_set->Release();
    device_set = nullptr;
  }
  config.reset();
  if (com_initialized) CoUninitialize();
  devices.clear();
}

bool sqlvdi::wait_configured(uint32_t timeout_ms, uint32_t slice_ms, const std::function<bool()>& give_up) {
  if (!device_set) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (statement_failed() || (give_up && give_up())) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    VDConfig seen{};
    const HRESULT hr =
        device_set->GetConfiguration(static_cast<uint32_t>(std::min<int64_t>(left, slice_ms > 0 ? slice_ms : 1)), &seen);
    if (hr == 0) return true;
    if (hr != VD_E_TIMEOUT) {
      debug::printf("sqlvdi: the configuration of %s did not come: %s", name.c_str(), vdi_image(hr).c_str());
      return false;
    }
  }
}

void sqlvdi::signal_abort(bool statement_failed) {
  if (statement_failed) statement_failed_.store(true, std::memory_order_release);
  if (!device_set) return;
  const HRESULT hr = device_set->SignalAbort();
  debug::printf("sqlvdi: SignalAbort of %s: %s", name.c_str(), hr == 0 ? "done" : vdi_image(hr).c_str());
}

sql_vd* sqlvdi::device(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= devices.size()) return nullptr;
  return devices[static_cast<size_t>(id)].get();
}
