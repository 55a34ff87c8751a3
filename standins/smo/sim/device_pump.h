// Moving one backup family through one virtual device (backup: header, chunks, trailer, flush) or
// reading one family from it (restore), on the device's own thread, with the stream faults of the
// statement applied. Used by the executors only.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "stream_reader.h"
#include "stream_writer.h"
#include "vdi/server.h"

namespace sim::exec_detail {

// The faults one device carries out (from the rules in force at statement start).
struct device_faults {
  int64_t corrupt_offset = -1;  // flip the byte at this offset of the family
  int64_t truncate_after = -1;  // backup: stop sending after this many bytes (no trailer)
  int64_t abort_after = -1;     // abort the set after this many commands
  int64_t fail_after = -1;      // fail the statement after this many bytes
  uint32_t fail_code = 0;
  int64_t throttle_mbps = 0;
  int64_t delay_ms = 0;      // before every command
  int64_t extra_after = -1;  // after this many commands, one extra command of extra_code
  uint32_t extra_code = 0;   // (VDC_ClearError, or a code the client does not know)
};

struct device_outcome {
  bool ok = true;
  uint32_t code = 0;  // Windows code of the failure (995 abort, 38 end of file, 112 ...)
  std::string why;    // the stream's own complaint (restore), empty for device failures
  int msg = 0;        // the stream's message number (3183, 3241, 3203)
  uint64_t bytes = 0;
  uint64_t order = 0;  // failures in the order they happened (the first is the cause)
  std::exception_ptr error;  // what the device's work threw (a data file the disk has no room for)
};

// The device whose failure came first, or -1 when all went well.
int first_failure(const std::vector<device_outcome>& outcomes);

// Runs work(i) for every device of the set on a thread of its own and waits for them all. What a
// device's work throws fails that device (its error, for the statement's thread to report) and
// aborts the set, so that the client and the other devices stop: nothing thrown ends a device's
// thread, and with it the process that hosts the server.
void run_devices(vdi::server_set& set, std::vector<device_outcome>& outcomes,
                 const std::function<void(uint32_t)>& work);

void pump_backup(vdi::server_set& set, uint32_t family, const stream_plan& plan, const page_source& pages,
                 int64_t finish, const device_faults& f, device_outcome* out);

// Reads the family's media header only (the restore validates every header before writing).
// leftover receives bytes read past the header.
void read_header(vdi::server_set& set, uint32_t family, family_reader* reader, std::vector<uint8_t>* leftover,
                 const device_faults& f, device_outcome* out);
// Reads the rest of the family into the reader (its sink gets the chunks).
void read_rest(vdi::server_set& set, uint32_t family, family_reader* reader, std::vector<uint8_t>* leftover,
               const device_faults& f, device_outcome* out);

}  // namespace sim::exec_detail
