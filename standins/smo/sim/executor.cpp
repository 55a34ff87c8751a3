/*
 * Sends a parsed batch to the executor that handles its kind and turns whatever that executor
 * throws into message lines with ok false. When nothing is thrown, the executor's own result goes
 * straight back to the caller. The code after the try block therefore runs for failures alone: it
 * adds the closing message, writes the journal entry and returns. The exec_detail functions above
 * it are shared helpers that open the device set, look up a database row and format message text.
 */
#include "executor.h"

#include <cstdio>
#include <cstdlib>

#include "abi_support.h"
#include "clock.h"
#include "database.h"
#include "journal.h"
#include "sim_error.h"

namespace sim {
namespace exec_detail {
namespace {

// Unset and empty both give the fallback. Otherwise strtoul reads leading decimal digits and stops
// at the first other character, so "500ms" gives 500 and "abc" gives 0, not the fallback.
uint32_t env_ms(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

}  // namespace

// A code outside the table still keeps its number: 5 gives "5(Unknown error.)".
std::string win_error(uint32_t code) {
  const char* text = code == 995   ? "The I/O operation has been aborted because of either a thread exit or an "
                                     "application request."
                     : code == 38  ? "Reached the end of the file."
                     : code == 29  ? "The system cannot write to the specified device."
                     : code == 109 ? "The pipe has been ended."
                     : code == 112 ? "There is not enough space on the disk."
                     : code == 2   ? "The system cannot find the file specified."
                                   : "Unknown error.";
  return std::to_string(code) + "(" + text + ")";
}

std::unique_ptr<vdi::server_set> open_devices(const instance& inst, const batch& b, bool backup) {
  // Sizes the statement leaves out become 64 KB and 1 MB here, before the check, so defaults and
  // given values pass through the same test.
  const uint32_t block = b.block_size.value_or(65536);
  const uint32_t transfer = b.max_transfer_size.value_or(1u << 20);
  const char* bad = nullptr;
  if (!vdi::valid_sizes(block, transfer, &bad)) {
    // The option name in bad decides which number the message shows: the block size for BLOCKSIZE,
    // else the transfer size.
    fail_with("3013.option", {std::to_string(std::string(bad) == "BLOCKSIZE" ? block : transfer), bad, b.verb_text()});
  }
  if (b.devices.size() > vdi::kMaxDevices) fail_with("3201", {b.devices[0], hex8(0x80770006u), "Invalid argument."});
  vdi::open_params p;
  p.instance = abi::to_utf16(inst.name());
  for (const auto& d : b.devices) p.devices.push_back(abi::to_utf16(d));
  p.backup = backup;
  p.block_size = block;
  p.max_transfer_size = transfer;
  p.buffer_count = b.buffer_count.value_or(0);
  p.open_timeout_ms = env_ms("QKSQL_SIM_VDI_OPEN_TIMEOUT_MS", 120000);
  p.io_timeout_ms = env_ms("QKSQL_SIM_VDI_IO_TIMEOUT_MS", 0);
  std::unique_ptr<vdi::server_set> set;
  HRESULT hr = vdi::open_set(p, &set);
  if (hr == 0) return set;
  // HRESULT is signed; the cast keeps its bits so that hex8 can print them as eight digits.
  const uint32_t code = static_cast<uint32_t>(hr);
  const char* text = hr == vdi::E_SET_MISSING  ? "The system cannot find the file specified."
                     : hr == VD_E_TIMEOUT      ? "The virtual device set was not opened in time."
                     : hr == VD_E_NOTSUPPORTED ? "The device list does not match the virtual device set."
                     : hr == VD_E_ABORT        ? "The virtual device set was aborted."
                                               : "The virtual device set cannot be used.";
  fail_with("3201", {b.devices[0], hex8(code), text});
}

std::unique_ptr<database_row> find_row(const instance& inst, const std::string& name) {
  auto cat = inst.read_catalog();
  // The pointer comes from cat, which goes out of scope on return, so the caller gets its own copy
  // of the row. Changing that copy does not change the catalog.
  const database_row* row = cat->find(name, inst.conf().case_sensitive());
  return row ? std::make_unique<database_row>(*row) : nullptr;
}

sql_message processed(const std::string& verb, uint64_t pages, double seconds) {
  // The floor of one millisecond keeps the rate below from dividing by zero when the work took no
  // measurable time.
  if (seconds < 0.001) seconds = 0.001;
  char secs[32], rate[32];
  std::snprintf(secs, sizeof secs, "%.3f", seconds);
  // Pages are 8192 bytes and the rate is in units of 1024 * 1024 bytes: 1280 pages are 10 MB,
  // which over 2 seconds gives "5.000".
  std::snprintf(rate, sizeof rate, "%.3f", pages * 8192.0 / (1024.0 * 1024.0) / seconds);
  return make_message("3014", {verb, std::to_string(pages), secs, rate});
}

}  // namespace exec_detail

namespace {

// The volume a file lies on, as the server names it: C:\ of a Windows path, else its folder.
std::string disk_volume(const std::string& file) {
  if (file.size() >= 3 && file[1] == ':' && file[2] == '\\') return file.substr(0, 3);
  const size_t cut = file.find_last_of("/\\");
  return cut == std::string::npos ? file : file.substr(0, cut + 1);
}

}  // namespace

execute_result run_batch(const instance& inst, const std::string& login, const batch& b) {
  execute_result out;
  try {
    switch (b.what) {
      case batch::kind::backup_database:
      case batch::kind::backup_log:
      case batch::kind::truncate_log:
        return exec_detail::run_backup(inst, login, b);
      case batch::kind::restore_database:
      case batch::kind::restore_log:
        return exec_detail::run_restore(inst, login, b);
      case batch::kind::restore_recovery:
        return exec_detail::run_recovery(inst, b);
      // Each kind without a case above lands here, so a new kind of batch needs its own case
      // unless it belongs to the availability groups.
      default:
        return exec_detail::run_ag_batch(inst, b);
    }
  } catch (const sql_failure& f) {
    // One failure can carry several messages; they keep their order, with the closing 3013 added
    // after them.
    for (const auto& m : f.messages()) out.messages.push_back(message_line(m));
  } catch (const disk_full& full) {
    // A restore whose files the disk has no room for fails as the server fails one that does not
    // fit: the volume, what it needed and what was left.
    out.messages.push_back(message_line(
        b.is_restore()
            ? make_message("3257", {disk_volume(full.file), std::to_string(full.needed), std::to_string(full.available)})
            : make_message("59007", {full.what()})));
  } catch (const std::exception& e) {
    out.messages.push_back(message_line(make_message("59007", {e.what()})));
  }
  if (b.is_backup() || b.is_restore()) out.messages.push_back(message_line(make_message("3013", {b.verb_text()})));
  // The journal takes the first message, which is the cause whenever one was recorded, not the
  // closing 3013.
  journal_append(inst.owner().root(), "failed",
                 b.id + " " + b.database + ": " + (out.messages.empty() ? "" : out.messages.front()));
  out.ok = false;
  return out;
}

}  // namespace sim
