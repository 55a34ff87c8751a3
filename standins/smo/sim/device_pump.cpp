/*
 * Moves a backup stream between memory and a set of virtual devices, one device per family, and
 * injects the faults a test asks for. Writing sends header, chunks, trailer and a flush; reading
 * first gathers the header, then the rest, with surplus bytes handed from one stage to the other
 * through leftover. The outcome's bytes field is both the running total and the stream position of
 * the next transfer, so both read stages must share one outcome. Failures take a number from a
 * shared counter, which later tells which device failed first.
 */
#include "device_pump.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

namespace sim::exec_detail {
namespace {

constexpr uint32_t kAborted = 995;
std::atomic<uint64_t> failures{0};

// Only the first failure of an outcome keeps its code and order; later ones just abort the set
// again. Returns false so callers can return the call itself.
bool fail(device_outcome* out, uint32_t code, vdi::server_set& set) {
  if (out->ok) {
    out->ok = false;
    out->code = code;
    out->order = ++failures;
  }
  set.abort();
  return false;
}

// One MB/s is one byte per microsecond, so bytes divided by the rate gives the wait: 1000000 bytes
// at 100 sleep 10000 microseconds.
void throttle(const device_faults& f, size_t n) {
  if (f.throttle_mbps > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(n) / f.throttle_mbps));
  }
}

// Flips the fault's byte when it lies in [at, at + n) of the family.
void corrupt(const device_faults& f, uint64_t at, uint8_t* data, size_t n) {
  // The sign test must come first, because a negative offset (no fault) would turn into a huge
  // unsigned one. With offset 1000 and a block of 1024 bytes at 512, data[488] flips.
  if (f.corrupt_offset >= 0 && static_cast<uint64_t>(f.corrupt_offset) >= at &&
      static_cast<uint64_t>(f.corrupt_offset) < at + n) {
    data[f.corrupt_offset - at] ^= 0xFF;
  }
}

}  // namespace

void pump_backup(vdi::server_set& set, uint32_t family, const stream_plan& plan, const page_source& pages,
                 int64_t finish, const device_faults& f, device_outcome* out) {
  vdi::server_device& dev = set.device(family);
  family_writer w(plan, family);
  const uint32_t transfer = set.config().maxTransferSize;
  int64_t commands = 0;
  bool truncated = false;
  // The extra command of a fault may come back with any code: the client only has to answer it.
  auto tolerated = [&](const vdi::completion& c) { return f.extra_after >= 0 && c.command_code == f.extra_code; };
  // Fills and issues one command. A slot comes back with the result of its previous command, so a
  // write's error shows up only on a later send or in the final drain.
  auto send = [&](uint32_t code, const std::function<size_t(uint8_t*)>& fill) {
    // After a truncation the remaining sends, the flush included, report success without issuing
    // anything, so the stream simply ends short.
    if (truncated) return true;
    if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
    vdi::slot* s = nullptr;
    vdi::completion prev;
    if (commands == f.extra_after) {
      // Counting the extra command moves the count past extra_after, so it is issued once. It
      // carries no bytes and leaves the stream position alone.
      ++commands;
      if (dev.acquire(&s, &prev) != 0) return fail(out, kAborted, set);
      if (prev.command_code != 0 && !prev.ok() && !tolerated(prev)) return fail(out, prev.code ? prev.code : 112, set);
      if (dev.issue(s, f.extra_code, 0, out->bytes) != 0) return fail(out, kAborted, set);
    }
    if (dev.acquire(&s, &prev) != 0) return fail(out, kAborted, set);
    if (prev.command_code != 0 && !prev.ok() && !tolerated(prev)) return fail(out, prev.code ? prev.code : 112, set);
    size_t n = fill(vdi::slot_buffer(s));
    if (f.truncate_after >= 0 && out->bytes + n > static_cast<uint64_t>(f.truncate_after) && code == VDC_Write) {
      // Keeps whole 512-byte blocks up to the limit: with a limit of 5000, 4096 bytes sent and
      // 4096 more to go, 904 remain and 512 are written.
      n = static_cast<size_t>(f.truncate_after - static_cast<int64_t>(out->bytes)) / 512 * 512;
      truncated = true;
      if (n == 0) return true;
    }
    corrupt(f, out->bytes, vdi::slot_buffer(s), n);
    // Both checks precede the issue, so the command that crosses a limit is never sent.
    // abort_after counts commands, fail_after counts bytes.
    if (f.abort_after >= 0 && commands >= f.abort_after) return fail(out, kAborted, set);
    if (f.fail_after >= 0 && out->bytes + n > static_cast<uint64_t>(f.fail_after)) return fail(out, f.fail_code, set);
    throttle(f, n);
    if (dev.issue(s, code, static_cast<uint32_t>(n), out->bytes) != 0) return fail(out, kAborted, set);
    out->bytes += n;
    ++commands;
    return true;
  };
  const std::string& header = w.header_bytes();
  for (size_t at = 0; at < header.size();) {
    size_t n = std::min<size_t>(transfer, header.size() - at);
    if (!send(VDC_Write, [&](uint8_t* b) {
          std::memcpy(b, header.data() + at, n);
          return n;
        }))
      return;
    at += n;
  }
  uint64_t k;
  while (w.next_chunk(&k)) {
    if (!send(VDC_Write, [&](uint8_t* b) { return w.write_chunk(k, b, pages); })) return;
  }
  if (!send(VDC_Write, [&](uint8_t* b) { return w.write_trailer(b, finish); })) return;
  if (!send(VDC_Flush, [](uint8_t*) { return size_t{0}; })) return;
  vdi::slot* s = nullptr;
  vdi::completion done;
  HRESULT hr;
  // Drains the commands still outstanding, whose errors no later send would see. A result of 1 is
  // the normal end; any other nonzero result is a failure.
  while ((hr = dev.collect(&s, &done)) == 0) {
    if (!done.ok() && !tolerated(done)) {
      fail(out, done.code ? done.code : 112, set);
      return;
    }
  }
  if (hr != 1) fail(out, kAborted, set);
}

namespace {

// A read that came back: what the client filled, in the slot's own buffer (valid until the slot is
// issued again) or in scratch when a fault alters it. False when the client failed it.
bool take_read(vdi::server_set& set, vdi::slot* s, const vdi::completion& done, const device_faults& f,
               device_outcome* out, std::vector<uint8_t>* scratch, std::span<const uint8_t>* got) {
  throttle(f, done.bytes);
  *got = std::span<const uint8_t>(vdi::slot_buffer(s), std::min(done.bytes, done.requested));
  // The fault is applied to a copy, and before bytes advances, since corrupt needs the offset
  // where this read began.
  if (f.corrupt_offset >= 0) {
    scratch->assign(got->begin(), got->end());
    corrupt(f, out->bytes, scratch->data(), scratch->size());
    *got = *scratch;
  }
  out->bytes += got->size();
  // Code 38 marks the end of the data and is not a failure here; callers judge the short or empty
  // result.
  if (done.code != 0 && done.code != 38) return fail(out, done.code, set);
  return true;
}

// Issues one read of the next size the reader wants and waits for it.
bool read_once(vdi::server_set& set, uint32_t family, size_t want, const device_faults& f, device_outcome* out,
               std::vector<uint8_t>* scratch, std::span<const uint8_t>* got) {
  vdi::server_device& dev = set.device(family);
  const VDConfig& c = set.config();
  // Rounds up to whole blocks, then caps at the transfer size: a want of 700 with 512-byte blocks
  // asks for 1024. A read can therefore return more than was wanted.
  const uint32_t size =
      static_cast<uint32_t>(std::min<size_t>((want + c.blockSize - 1) / c.blockSize * c.blockSize, c.maxTransferSize));
  vdi::slot* s = nullptr;
  vdi::completion prev;
  if (dev.acquire(&s, &prev) != 0) return fail(out, kAborted, set);
  if (dev.issue(s, VDC_Read, size, out->bytes) != 0) return fail(out, kAborted, set);
  vdi::completion done;
  if (dev.collect(&s, &done) != 0) return fail(out, kAborted, set);
  return take_read(set, s, done, f, out, scratch, got);
}

// Records the reader's message and text rather than a device code, and does not abort the set as
// fail does.
bool feed(family_reader* reader, const uint8_t* data, size_t n, device_outcome* out) {
  if (n == 0 || reader->consume(data, n)) return true;
  out->ok = false;
  out->order = ++failures;
  out->msg = reader->error().msg;
  out->why = reader->error().text;
  return false;
}

}  // namespace

void read_header(vdi::server_set& set, uint32_t family, family_reader* reader, std::vector<uint8_t>* leftover,
                 const device_faults& f, device_outcome* out) {
  std::vector<uint8_t> scratch;
  std::span<const uint8_t> got;
  while (!reader->has_header()) {
    if (!read_once(set, family, reader->want(), f, out, &scratch, &got)) return;
    if (got.empty()) {
      out->ok = false;
      out->order = ++failures;
      out->msg = 3203;
      out->code = 38;
      out->why = "the family ends before its media header";
      return;
    }
    size_t used = 0;
    // Feeds no more than the reader wants at each step, so consumption stops exactly where the
    // header completes.
    while (used < got.size() && !reader->has_header()) {
      size_t n = std::min(got.size() - used, reader->want());
      if (!feed(reader, got.data() + used, n, out)) return;
      used += n;
    }
    // Copied because got points into a buffer that the next read reuses. Nothing is lost between
    // rounds: without a complete header, all of got has been consumed.
    leftover->assign(got.begin() + static_cast<ptrdiff_t>(used), got.end());
  }
}

void read_rest(vdi::server_set& set, uint32_t family, family_reader* reader, std::vector<uint8_t>* leftover,
               const device_faults& f, device_outcome* out) {
  if (!feed(reader, leftover->data(), leftover->size(), out)) return;
  std::vector<uint8_t> scratch;
  std::span<const uint8_t> got;
  // Every buffer of the device kept busy, as the server does: while the reader takes one read, the
  // client fills the next. Each read asks for what the family holds there, up to where its unit
  // ends (the header gave the family's layout), so reads fall on units and none asks past the
  // trailer. A read that comes back short ends the reads ahead; the rest is asked for one read at
  // a time.
  vdi::server_device& dev = set.device(family);
  const uint32_t transfer = set.config().maxTransferSize;
  // The leftover bytes are already counted in bytes, so reading ahead resumes right after them.
  uint64_t asked = out->bytes;
  uint32_t in_flight = 0;
  bool ahead = true;
  for (;;) {
    while (ahead && in_flight < dev.slots()) {
      const uint64_t end = reader->unit_end(asked);
      if (end <= asked) break;
      // From 4096 with a unit ending at 102400 and transfers of 65536, the reads are 65536 and
      // then 32768 bytes.
      const auto size = static_cast<uint32_t>(std::min<uint64_t>(transfer, end - asked));
      vdi::slot* s = nullptr;
      vdi::completion prev;
      if (dev.acquire(&s, &prev) != 0 || dev.issue(s, VDC_Read, size, asked) != 0) {
        fail(out, kAborted, set);
        return;
      }
      asked += size;
      ++in_flight;
    }
    if (in_flight == 0) break;
    vdi::slot* s = nullptr;
    vdi::completion done;
    if (dev.collect(&s, &done) != 0) {
      fail(out, kAborted, set);
      return;
    }
    --in_flight;
    if (!take_read(set, s, done, f, out, &scratch, &got)) return;
    ahead = ahead && got.size() == done.requested;
    // Must happen before the slot is issued again, as got may point into its buffer. Data is fed
    // in the order collect returns it, which has to be stream order.
    if (!feed(reader, got.data(), got.size(), out)) return;
  }
  while (reader->want() > 0) {
    if (!read_once(set, family, reader->want(), f, out, &scratch, &got)) return;
    if (got.empty()) break;
    if (!feed(reader, got.data(), got.size(), out)) return;
  }
  // An empty read only ends the loop above; finish decides whether the stream was complete.
  if (!reader->finish()) {
    out->ok = false;
    out->order = ++failures;
    out->msg = reader->error().msg;
    out->why = reader->error().text;
    if (out->msg == 3203) out->code = 38;
  }
}

void run_devices(vdi::server_set& set, std::vector<device_outcome>& outcomes,
                 const std::function<void(uint32_t)>& work) {
  std::vector<std::thread> threads;
  threads.reserve(outcomes.size());
  for (uint32_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] {
      // An exception leaving a thread would end the process, so it is kept in the outcome and the
      // set is aborted for the other devices.
      try {
        work(i);
      } catch (...) {
        outcomes[i].error = std::current_exception();
        fail(&outcomes[i], 0, set);
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Returns the index of the failed outcome with the lowest order, or -1 if none failed. Orders 7
// and 4 on devices 0 and 2 give 2. Call it once the device threads have been joined.
int first_failure(const std::vector<device_outcome>& outcomes) {
  int first = -1;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].ok && (first < 0 || outcomes[i].order < outcomes[static_cast<size_t>(first)].order)) {
      first = static_cast<int>(i);
    }
  }
  return first;
}

}  // namespace sim::exec_detail
