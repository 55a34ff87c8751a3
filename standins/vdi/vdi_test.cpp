// The virtual device protocol: a client thread per device serving commands the way the product's
// transfer loop does, against server threads that drive the devices as a statement would.
#include "vdi/vdi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "vdi/server.h"

// clang's ThreadSanitizer run-time is linked into the program whole, operator new included, so the
// program cannot replace it there: the heap is counted through the run-time's allocation hook
// instead, which sees every allocation (malloc's too).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QK_COUNT_THROUGH_SANITIZER_HOOK 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

// The replacement below pairs malloc with free; GCC cannot see that through inlined deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Heap allocations made by threads that have switched counting on.
thread_local bool count_allocations = false;
// One total for all threads. A difference taken around one thread's run therefore includes what
// other counting threads allocated meanwhile, so it proves something only when it is zero.
std::atomic<uint64_t> allocations{0};

}  // namespace

#ifdef QK_COUNT_THROUGH_SANITIZER_HOOK
namespace {

// The hook sees allocations of the whole program; the thread's own flag picks out those made on
// the data path. Relaxed order is enough for a plain count.
void count_allocation(const volatile void*, size_t) {
  if (count_allocations) allocations.fetch_add(1, std::memory_order_relaxed);
}
void ignore_free(const volatile void*) {}
// The initializer of this constant does the installing, as part of the program's static
// initialization.
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free);

}  // namespace
#else
void* operator new(size_t size) {
  if (count_allocations) allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may answer null for size 0, while operator new must return a usable pointer, so at
  // least one byte is asked for.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced as well, so that both ways of deleting end in free, the partner of
// malloc above.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

constexpr uint32_t kBlock = 512;
// The smallest transfer size valid_sizes accepts, which keeps the buffer area of 64 devices at 128
// * 64 KiB = 8 MiB.
constexpr uint32_t kTransfer = 65536;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;

// Device 0 bears the name of the set, because open_set looks the set up by devices[0]. The others
// are vd_1, vd_2 and so on; their names are plain ASCII, so each char widens to one UTF-16 unit.
std::u16string device_name(const std::u16string& set, uint32_t i) {
  if (i == 0) return set;
  std::string n = "vd_" + std::to_string(i);
  return std::u16string(n.begin(), n.end());
}

// One value per block, so data from another device or a neighbouring block shows up: device 1 at
// position 1024 gives 31 + 2 = 33. The value wraps at 256, so positions 128 KiB apart look alike.
uint8_t pattern(uint32_t device, uint64_t position) { return static_cast<uint8_t>(device * 31 + position / kBlock); }

struct client_set_holder {
  IClientVirtualDeviceSet2* set = nullptr;
  // Only the status of CreateEx is returned, for the tests to judge; failing to get the object at
  // all is reported here.
  HRESULT create(const char16_t* name, uint32_t devices, const char16_t* instance = nullptr) {
    EXPECT_EQ(0, vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set)));
    VDConfig config{};
    config.deviceCount = devices;
    return set->CreateEx(instance, name, &config);
  }
  // Closes before it releases, since a release alone leaves the set registered. A test that has
  // done both itself sets the pointer to null to skip this.
  ~client_set_holder() {
    if (set) {
      set->Close();
      set->Release();
    }
  }
};

// What the client's transfer loop saw on one device.
struct served {
  // The status that ended the loop; VD_E_CLOSE is the normal end.
  HRESULT end = 0;
  uint64_t bytes = 0;
  uint32_t commands = 0;
  bool cleared = false;
  bool pattern_ok = true;
  uint64_t allocations = 0;
};

// The product's loop: read/write/clear-error/flush/other, until an error code ends it.
served serve(IClientVirtualDevice* device, uint32_t index, uint32_t timeout_ms = 10000) {
  served s;
  uint64_t before = allocations.load();
  // Counting is switched on for this thread only, and covers the calls to the device as well as
  // the handling of the buffers.
  count_allocations = true;
  for (;;) {
    VDC_Command* cmd = nullptr;
    HRESULT hr = device->GetCommand(timeout_ms, &cmd);
    if (hr != 0) {
      s.end = hr;
      break;
    }
    ++s.commands;
    uint32_t code = 0;
    uint32_t bytes = 0;
    switch (cmd->commandCode) {
      case VDC_Write:  // the server wrote: check its bytes
        // Compares the first byte of each block, as the server side fills a block with a single
        // value.
        for (uint32_t off = 0; off < cmd->size; off += kBlock) {
          if (cmd->buffer[off] != pattern(index, cmd->position + off)) s.pattern_ok = false;
        }
        bytes = cmd->size;
        break;
      case VDC_Read:  // the server reads: fill in place
        // Writes whole blocks, which stays inside the command because issue accepts a read only
        // when its size is a multiple of the block size.
        for (uint32_t off = 0; off < cmd->size; off += kBlock) {
          std::memset(cmd->buffer + off, pattern(index, cmd->position + off), kBlock);
        }
        bytes = cmd->size;
        break;
      case VDC_ClearError:
        s.cleared = true;
        break;
      case VDC_Flush:
        break;
      default:
        // An unknown command is still completed, with an error code and 0 bytes, so the server's
        // ring keeps moving and the loop goes on.
        code = ERROR_NOT_SUPPORTED;
    }
    s.bytes += bytes;
    hr = device->CompleteCommand(cmd, code, bytes, 0);
    if (hr != 0) {
      s.end = hr;
      break;
    }
  }
  // Both ways out of the loop pass here, so the thread does not go on counting after its run.
  count_allocations = false;
  s.allocations = allocations.load() - before;
  return s;
}

struct server_run {
  HRESULT end = 0;
  bool pattern_ok = true;
  std::vector<vdi::completion> odd;  // completions other than success
  uint64_t allocations = 0;
};

// One device of a statement: `commands` transfers of `size` bytes, then optionally an extra
// command, then flush. Backup fills buffers; restore checks what the client read.
server_run drive(vdi::server_device& dev, uint32_t index, bool backup, uint32_t commands, uint32_t size,
                 uint32_t extra_code = 0) {
  server_run r;
  // Allocated before counting starts. The two extra places are for the optional command and the
  // flush.
  std::vector<uint64_t> positions(commands + 2);  // by issue number; completions come back in that order
  uint64_t issued = 0;
  uint64_t completed = 0;
  uint64_t position = 0;
  uint64_t before = allocations.load();
  count_allocations = true;
  // Takes completions from both acquire and collect. A command code of 0 means acquire found a
  // free slot and nothing has completed. With a ring of 2, the third acquire brings back command
  // 0, which is matched with positions[0].
  auto check = [&](const vdi::completion& c, vdi::slot* s) {
    if (c.command_code == 0) return;
    const uint64_t at = positions[completed++];
    if (!c.ok()) r.odd.push_back(c);
    if (!backup && c.command_code == VDC_Read) {
      // The buffer is read while the server owns the slot; the next issue would hand it to the
      // client to be overwritten.
      for (uint32_t off = 0; off < c.requested; off += kBlock) {
        if (vdi::slot_buffer(s)[off] != pattern(index, at + off)) r.pattern_ok = false;
      }
    }
  };
  // Sends one command. False stops the run and leaves the failing status in r.end.
  auto step = [&](uint32_t code, uint32_t bytes) -> bool {
    vdi::slot* s = nullptr;
    vdi::completion prev;
    r.end = dev.acquire(&s, &prev);
    if (r.end != 0) return false;
    // Must come before the buffer is filled or issued again, as it may still hold the data of the
    // earlier command.
    check(prev, s);
    if (backup && code == VDC_Write) {
      for (uint32_t off = 0; off < bytes; off += kBlock) {
        std::memset(vdi::slot_buffer(s) + off, pattern(index, position + off), kBlock);
      }
    }
    positions[issued++] = position;
    r.end = dev.issue(s, code, bytes, position);
    position += bytes;
    return r.end == 0;
  };
  bool ok = true;
  for (uint32_t i = 0; ok && i < commands; ++i) ok = step(backup ? VDC_Write : VDC_Read, size);
  if (ok && extra_code) ok = step(extra_code, 0);
  if (ok) ok = step(VDC_Flush, 0);
  // Collects what is still in flight after the flush. This loop is skipped if a step failed, so
  // that r.end keeps the first error.
  while (ok) {
    vdi::slot* s = nullptr;
    vdi::completion done;
    HRESULT hr = dev.collect(&s, &done);
    // The status 1 says that the ring is empty, which is the normal end and leaves r.end at 0.
    if (hr == 1) break;
    if (hr != 0) {
      r.end = hr;
      break;
    }
    check(done, s);
  }
  count_allocations = false;
  r.allocations = allocations.load() - before;
  return r;
}

class vdi_protocol : public ::testing::Test {
 protected:
  // The registry and the resolver belong to the process, so a set or a resolver left by an earlier
  // test would otherwise change this one.
  void SetUp() override {
    vdi::testing::reset();
    vdi::set_instance_resolver(nullptr);
  }
  void TearDown() override { vdi::testing::reset(); }

  // The time-outs are finite so that a lost wake-up fails the test rather than hanging it.
  static vdi::open_params params(const std::u16string& set, uint32_t devices, bool backup) {
    vdi::open_params p;
    for (uint32_t i = 0; i < devices; ++i) p.devices.push_back(device_name(set, i));
    p.backup = backup;
    p.block_size = kBlock;
    p.max_transfer_size = kTransfer;
    p.open_timeout_ms = 10000;
    p.io_timeout_ms = 10000;
    return p;
  }
};

// Opens every device from the client side after GetConfiguration, as the product's tasks do.
std::vector<IClientVirtualDevice*> open_all(IClientVirtualDeviceSet2* set, const std::u16string& name, uint32_t devices,
                                            VDConfig* config) {
  std::vector<IClientVirtualDevice*> out(devices);
  // Blocks until open_set has filled the configuration, so the caller must already have the
  // statement running on another thread.
  EXPECT_EQ(0, set->GetConfiguration(10000, config));
  // open_set in turn waits for these opens; the last one lets it return.
  for (uint32_t i = 0; i < devices; ++i) EXPECT_EQ(0, set->OpenDevice(device_name(name, i).c_str(), &out[i]));
  return out;
}

// 128 threads under the thread sanitizer on a loaded machine can take far longer than the usual
// wait to start; the waits of this test only bound a hang.
constexpr uint32_t kBusyMachineMs = 120000;

TEST_F(vdi_protocol, transfers_complete_on_every_device_both_ways) {
  struct row {
    uint32_t devices;
    bool backup;
    uint32_t buffer_count;
  };
  // A buffer count of 0 means two per device. The row with 7 buffers for 3 devices covers a count
  // that does not divide evenly: rings of 2, with one buffer left over.
  const row rows[] = {{1, true, 0}, {3, true, 0}, {64, true, 0}, {1, false, 0}, {3, false, 7}, {64, false, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.devices) + (r.backup ? " devices, backup" : " devices, restore"));
    vdi::testing::reset();
    const std::u16string name = u"SQLDEMO_Sales_42";
    client_set_holder client;
    ASSERT_EQ(0, client.create(name.c_str(), r.devices));
    const uint64_t areas = vdi::testing::buffer_areas_allocated();

    std::unique_ptr<vdi::server_set> server;
    // Starts as a failure, so that a statement that never stored its result cannot pass for a
    // success.
    HRESULT opened = -1;
    std::thread statement([&] {
      auto p = params(name, r.devices, r.backup);
      p.buffer_count = r.buffer_count;
      p.io_timeout_ms = kBusyMachineMs;
      opened = vdi::open_set(p, &server);
    });
    VDConfig config{};
    auto devices = open_all(client.set, name, r.devices, &config);
    // The join comes before opened and server are read, since the other thread writes both.
    statement.join();
    ASSERT_EQ(0, opened);
    EXPECT_EQ(r.devices, config.deviceCount);
    EXPECT_EQ(r.backup ? VDF_WriteMedia : VDF_ReadMedia, config.features);
    EXPECT_EQ(kBlock, config.blockSize);
    EXPECT_EQ(kTransfer, config.maxTransferSize);
    EXPECT_EQ(areas + 1, vdi::testing::buffer_areas_allocated());

    // Sized before any thread starts: each thread writes its own element through a reference,
    // which a growing vector would invalidate.
    std::vector<served> clients(r.devices);
    std::vector<server_run> servers(r.devices);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < r.devices; ++i) {
      threads.emplace_back([&, i] { clients[i] = serve(devices[i], i, kBusyMachineMs); });
      // Each device gets its own transfer size, from 4 blocks for device 0 to 67 blocks (34304
      // bytes) for device 63, all within the 65536 allowed.
      threads.emplace_back([&, i] { servers[i] = drive(server->device(i), i, r.backup, 5, 4 * kBlock + i * kBlock); });
    }
    // Threads alternate client and server, so the odd ones are the servers. They are joined first
    // because the clients end only when close is called, and closing needs every server to have
    // finished.
    for (uint32_t i = 0; i < r.devices; ++i) threads[2 * i + 1].join();
    server->close();
    for (uint32_t i = 0; i < r.devices; ++i) threads[2 * i].join();
    for (uint32_t i = 0; i < r.devices; ++i) {
      SCOPED_TRACE("device " + std::to_string(i));
      EXPECT_EQ(VD_E_CLOSE, clients[i].end);
      EXPECT_EQ(6u, clients[i].commands);  // five transfers and the flush
      // For device 2 this is 5 * 6 * 512 = 15360 bytes; the flush adds none.
      EXPECT_EQ(5u * (4 + i) * kBlock, clients[i].bytes);
      EXPECT_TRUE(clients[i].pattern_ok);
      EXPECT_EQ(0, servers[i].end);
      EXPECT_TRUE(servers[i].pattern_ok);
      EXPECT_TRUE(servers[i].odd.empty());
    }
    // Close succeeds here since the server has finished and the clients have drained their
    // devices. Clearing the pointer then keeps the holder from closing and releasing a second
    // time.
    EXPECT_EQ(0, client.set->Close());
    client.set->Release();
    client.set = nullptr;
    EXPECT_EQ(0u, vdi::testing::open_sets());
  }
}

TEST_F(vdi_protocol, the_data_path_allocates_nothing) {
  const std::u16string name = u"alloc";
  client_set_holder client;
  ASSERT_EQ(0, client.create(name.c_str(), 2));
  std::unique_ptr<vdi::server_set> server;
  std::thread statement([&] { ASSERT_EQ(0, vdi::open_set(params(name, 2, true), &server)); });
  VDConfig config{};
  auto devices = open_all(client.set, name, 2, &config);
  statement.join();
  served c0, c1;
  server_run s0, s1;
  std::thread t0([&] { c0 = serve(devices[0], 0); }), t1([&] { c1 = serve(devices[1], 1); });
  // With two slots per device, 200 transfers and a flush reuse each slot about a hundred times, so
  // the wait inside acquire is covered too.
  std::thread t2([&] { s0 = drive(server->device(0), 0, true, 200, kTransfer); });
  std::thread t3([&] { s1 = drive(server->device(1), 1, true, 200, kTransfer); });
  t2.join();
  t3.join();
  server->close();
  t0.join();
  t1.join();
  // The four runs overlap and share one counter, so an allocation in one can appear in several
  // results; a sum of zero still means that none was made.
  EXPECT_EQ(0u, c0.allocations + c1.allocations);
  EXPECT_EQ(0u, s0.allocations + s1.allocations);
  EXPECT_TRUE(s0.pattern_ok && s1.pattern_ok);
  EXPECT_EQ(201u, c0.commands);
}

TEST_F(vdi_protocol, clear_error_and_unknown_commands_reach_the_server_with_their_codes) {
  struct row {
    uint32_t code;
    uint32_t expected_completion;
    bool cleared;
  };
  // 77 is none of the codes that serve handles, so it reaches the default branch and comes back
  // with ERROR_NOT_SUPPORTED.
  const row rows[] = {{VDC_ClearError, 0, true}, {77, ERROR_NOT_SUPPORTED, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    vdi::testing::reset();
    client_set_holder client;
    ASSERT_EQ(0, client.create(u"codes", 1));
    std::unique_ptr<vdi::server_set> server;
    std::thread statement([&] { EXPECT_EQ(0, vdi::open_set(params(u"codes", 1, true), &server)); });
    VDConfig config{};
    auto devices = open_all(client.set, u"codes", 1, &config);
    statement.join();
    served c;
    std::thread t([&] { c = serve(devices[0], 0); });
    // The server side runs on the test's own thread, so close can follow as soon as drive has
    // collected everything.
    server_run s = drive(server->device(0), 0, true, 2, kBlock, r.code);
    server->close();
    t.join();
    EXPECT_EQ(r.cleared, c.cleared);
    EXPECT_EQ(VD_E_CLOSE, c.end);
    if (r.expected_completion == 0) {
      EXPECT_TRUE(s.odd.empty());
    } else {
      // The extra command asks for 0 bytes and gets 0, so it counts as odd through its completion
      // code alone. The transfers and the flush around it must not be listed.
      ASSERT_EQ(1u, s.odd.size());
      EXPECT_EQ(r.code, s.odd[0].command_code);
      EXPECT_EQ(r.expected_completion, s.odd[0].code);
    }
  }
}

TEST_F(vdi_protocol, an_abort_on_either_side_ends_both) {
  enum side { client_abort, server_abort, client_close };
  for (side who : {client_abort, server_abort, client_close}) {
    SCOPED_TRACE(who);
    vdi::testing::reset();
    client_set_holder client;
    ASSERT_EQ(0, client.create(u"abort", 2));
    std::unique_ptr<vdi::server_set> server;
    std::thread statement([&] { EXPECT_EQ(0, vdi::open_set(params(u"abort", 2, true), &server)); });
    VDConfig config{};
    auto devices = open_all(client.set, u"abort", 2, &config);
    statement.join();
    // The server has one command in flight that nobody completes.
    vdi::slot* s = nullptr;
    vdi::completion prev;
    ASSERT_EQ(0, server->device(0).acquire(&s, &prev));
    ASSERT_EQ(0, server->device(0).issue(s, VDC_Write, kBlock, 0));
    VDC_Command* cmd = nullptr;
    // Takes the command without completing it, so the collect below has something in flight to
    // wait for.
    ASSERT_EQ(0, devices[0]->GetCommand(1000, &cmd));
    HRESULT server_wait = 0;
    std::thread waiter([&] {
      vdi::completion done;
      vdi::slot* back = nullptr;
      server_wait = server->device(0).collect(&back, &done);
    });
    HRESULT client_wait = 0;
    std::thread other([&] {
      VDC_Command* none = nullptr;
      // Waits without a limit on a device that gets no command, so only the abort can end it.
      client_wait = devices[1]->GetCommand(VD_INFINITE, &none);
    });
    // Gives both threads time to block, so that the abort has to wake them. If one starts late it
    // finds the set already aborted and gets the same answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (who == client_abort) {
      EXPECT_EQ(0, client.set->SignalAbort());
    }
    if (who == server_abort) server->abort();
    if (who == client_close) {
      // The server has not finished, so Close reports the open devices and aborts the set, which
      // must wake both sides like an explicit abort.
      EXPECT_EQ(VD_E_OPEN, client.set->Close());
    }
    waiter.join();
    other.join();
    // The abort must be what ended the wait: the 10 s time-out from params would give VD_E_TIMEOUT
    // instead.
    EXPECT_EQ(VD_E_ABORT, server_wait);
    EXPECT_EQ(VD_E_ABORT, client_wait);
    EXPECT_TRUE(server->aborted());
    // A command taken before the abort can no longer be completed.
    EXPECT_EQ(VD_E_ABORT, devices[0]->CompleteCommand(cmd, 0, kBlock, 0));
    vdi::slot* again = nullptr;
    // Device 1 had no command from the server, yet it is refused too: an abort covers the whole
    // set, not one device.
    EXPECT_EQ(VD_E_ABORT, server->device(1).acquire(&again, &prev));
  }
}

TEST_F(vdi_protocol, set_creation_is_checked) {
  client_set_holder a;
  // The number of devices must be from 1 to 64; this and the next two cases try 0, 65 and the
  // limit itself.
  EXPECT_EQ(VD_E_INVALID, a.create(u"zero", 0));
  client_set_holder b;
  EXPECT_EQ(VD_E_INVALID, b.create(u"many", 65));
  client_set_holder c;
  EXPECT_EQ(0, c.create(u"max", 64));

  // Compares the key form, so the lower-case name used below is also recognised as the unknown
  // instance.
  vdi::set_instance_resolver([](std::u16string_view i) { return vdi::instance_key(i) != u"NOSUCH"; });
  client_set_holder d;
  EXPECT_EQ(VD_E_INSTANCE_NAME, d.create(u"x", 1, u"nosuch"));
  client_set_holder e;
  EXPECT_EQ(0, e.create(u"x", 1, u"SQLDEMO\\Reporting"));
  EXPECT_EQ(u"REPORTING", vdi::instance_key(u"SQLDEMO\\Reporting"));
  EXPECT_EQ(u"MSSQLSERVER", vdi::instance_key(u""));
}

TEST_F(vdi_protocol, a_leaked_set_keeps_its_name_taken) {
  IClientVirtualDeviceSet2* leaked = nullptr;
  ASSERT_EQ(0, vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&leaked)));
  VDConfig config{};
  config.deviceCount = 1;
  ASSERT_EQ(0, leaked->CreateEx(nullptr, u"leak", &config));
  leaked->Release();  // never closed
  // The last reference is gone, but the registry still holds the set: only closing takes it out.
  EXPECT_EQ(1u, vdi::testing::open_sets());
  client_set_holder again;
  EXPECT_EQ(VD_E_INVALID, again.create(u"leak", 1));
  client_set_holder other_instance;
  // Sets are registered under instance and name together, so the same name is free on another
  // instance.
  EXPECT_EQ(0, other_instance.create(u"leak", 1, u"REPORTING"));
}

TEST_F(vdi_protocol, configuration_waits_and_times_out) {
  client_set_holder client;
  ASSERT_EQ(0, client.create(u"cfg", 1));
  IClientVirtualDevice* dev = nullptr;
  // The device names come with the server's configuration, so no device can be opened before the
  // statement has arrived.
  EXPECT_EQ(VD_E_PROTOCOL, client.set->OpenDevice(u"cfg", &dev));
  VDConfig config{};
  // This time-out does no harm to the set: the open_set below still finds it and gets as far as
  // waiting for the devices.
  EXPECT_EQ(VD_E_TIMEOUT, client.set->GetConfiguration(30, &config));
  // The server does not find devices the client never opens.
  auto p = params(u"cfg", 1, true);
  p.open_timeout_ms = 30;
  std::unique_ptr<vdi::server_set> server;
  // The statement configures the set, waits 30 ms for a device that is not opened, and aborts the
  // set.
  EXPECT_EQ(VD_E_TIMEOUT, vdi::open_set(p, &server));
  // The abort wins over the configuration that the statement has already filled in.
  EXPECT_EQ(VD_E_ABORT, client.set->GetConfiguration(30, &config));
}

TEST_F(vdi_protocol, the_server_finds_only_matching_sets) {
  client_set_holder client;
  ASSERT_EQ(0, client.create(u"pair", 2));
  std::unique_ptr<vdi::server_set> server;
  EXPECT_EQ(vdi::E_SET_MISSING, vdi::open_set(params(u"other", 2, true), &server));
  // These refusals come before open_set marks the set as attached, so the same set can still be
  // opened by the correct statement below.
  EXPECT_EQ(VD_E_NOTSUPPORTED, vdi::open_set(params(u"pair", 3, true), &server));
  auto p = params(u"pair", 2, true);
  // Within the range of 512 to 65536 but not a power of 2, so it is refused before the registry is
  // searched.
  p.block_size = 1000;
  EXPECT_EQ(VD_E_NOTSUPPORTED, vdi::open_set(p, &server));
  // A device not in the statement's list cannot be opened.
  std::thread statement([&] { vdi::open_set(params(u"pair", 2, true), &server); });
  VDConfig config{};
  ASSERT_EQ(0, client.set->GetConfiguration(10000, &config));
  IClientVirtualDevice* dev = nullptr;
  EXPECT_EQ(VD_E_INVALID, client.set->OpenDevice(u"vd_7", &dev));
  EXPECT_EQ(0, client.set->OpenDevice(u"pair", &dev));
  // A device can be opened once only; the refused second call must not count towards the two that
  // open_set waits for.
  EXPECT_EQ(VD_E_PROTOCOL, client.set->OpenDevice(u"pair", &dev));
  EXPECT_EQ(0, client.set->OpenDevice(u"vd_1", &dev));
  statement.join();
  ASSERT_TRUE(server);
  // The first statement still holds the set, so a second one is turned away even with matching
  // parameters.
  EXPECT_EQ(VD_E_RESOURCE, vdi::open_set(params(u"pair", 2, true), &server));
}

TEST_F(vdi_protocol, time_outs_on_the_data_path) {
  client_set_holder client;
  ASSERT_EQ(0, client.create(u"slow", 1));
  std::unique_ptr<vdi::server_set> server;
  auto p = params(u"slow", 1, true);
  // Applies to the server's waits for completions; the client passes its own time-out to
  // GetCommand.
  p.io_timeout_ms = 30;
  std::thread statement([&] { EXPECT_EQ(0, vdi::open_set(p, &server)); });
  VDConfig config{};
  auto devices = open_all(client.set, u"slow", 1, &config);
  statement.join();
  VDC_Command* cmd = nullptr;
  // A client that finds no command in time may simply ask again: unlike a server time-out, this
  // leaves the set running, as the acquire below shows.
  EXPECT_EQ(VD_E_TIMEOUT, devices[0]->GetCommand(20, &cmd));
  vdi::slot* s = nullptr;
  vdi::completion prev;
  ASSERT_EQ(0, server->device(0).acquire(&s, &prev));
  ASSERT_EQ(0, server->device(0).issue(s, VDC_Write, kBlock, 0));
  // The slot is already issued, which alone would give VD_E_PROTOCOL, but the size is checked
  // first and 513 is not a whole number of blocks.
  EXPECT_EQ(VD_E_INVALID, server->device(0).issue(s, VDC_Write, kBlock + 1, 0));
  vdi::completion done;
  EXPECT_EQ(VD_E_TIMEOUT, server->device(0).collect(&s, &done));  // the client never completes
  // A completion that is overdue ends the whole set, so the client's next call sees an abort too.
  EXPECT_TRUE(server->aborted());
  EXPECT_EQ(VD_E_ABORT, devices[0]->GetCommand(20, &cmd));
}

TEST_F(vdi_protocol, statement_sizes_are_checked) {
  struct row {
    uint32_t block, transfer;
    const char* bad;
  };
  // Both limits pass. 256 and 131072 are powers of 2 out of range, while 1536 is in range but no
  // power of 2. For transfers, 65537 is no multiple of 64 KiB, 8 MiB is one but too large, and 0
  // is refused although its remainder is 0.
  const row rows[] = {{512, 65536, nullptr},
                      {65536, 4u << 20, nullptr},
                      {256, 65536, "BLOCKSIZE"},
                      {131072, 65536, "BLOCKSIZE"},
                      {1536, 65536, "BLOCKSIZE"},
                      {512, 65537, "MAXTRANSFERSIZE"},
                      {512, 8u << 20, "MAXTRANSFERSIZE"},
                      {512, 0, "MAXTRANSFERSIZE"}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.block) + "/" + std::to_string(r.transfer));
    const char* option = nullptr;
    EXPECT_EQ(r.bad == nullptr, vdi::valid_sizes(r.block, r.transfer, &option));
    if (r.bad) {
      // Read only for the bad rows, as valid_sizes leaves the option untouched when both sizes are
      // valid.
      EXPECT_STREQ(r.bad, option);
    }
  }
}

TEST_F(vdi_protocol, the_set_answers_only_its_interfaces) {
  void* object = nullptr;
  const IID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(static_cast<HRESULT>(0x80004002u), vdi_create_client_set(other, &object));
  // A refused interface must leave no stale pointer behind for the caller to release.
  EXPECT_EQ(nullptr, object);
  IClientVirtualDeviceSet2* set = nullptr;
  ASSERT_EQ(0, vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set)));
  IUnknown* unknown = nullptr;
  EXPECT_EQ(0, set->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  // QueryInterface added a reference to the one from creation, so the first release leaves 1 and
  // the second reaches 0.
  EXPECT_EQ(1u, unknown->Release());
  EXPECT_EQ(0u, set->Release());
}

}  // namespace
