// The pieces the BACKUP and RESTORE statements are made of, end to end: a database's pages and
// log written as a stream through three virtual devices straight into the command buffers, kept
// by a client, then read back through the devices and checked family by family.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "database.h"
#include "device_pump.h"
#include "estate.h"
#include "sample.h"
#include "sim_test_support.h"
#include "stream_reader.h"
#include "stream_writer.h"
#include "vdi/server.h"
#include "vdi/vdi.h"
#include "vdi_bridge.h"
#include "workload.h"

namespace sim {
namespace {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kTransfer = 65536;

std::vector<std::u16string> device_names(uint32_t n) {
  std::vector<std::u16string> out = {u"SQLDEMO_Sales_1"};
  for (uint32_t i = 1; i < n; ++i) out.push_back(u"vd_" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  return out;
}

// The product's side of one device in a backup: stores what the server writes.
void client_loop(IClientVirtualDevice* dev, std::string* store) {
  VDC_Command* cmd = nullptr;
  while (dev->GetCommand(10000, &cmd) == 0) {
    uint32_t bytes = 0;
    if (cmd->commandCode == VDC_Write) {
      store->append(reinterpret_cast<char*>(cmd->buffer), cmd->size);
      bytes = cmd->size;
    }
    dev->CompleteCommand(cmd, 0, bytes, 0);
  }
}

// Runs the client side of a set: creates it, serves every device on its own thread (a backup's).
struct client_side {
  IClientVirtualDeviceSet2* set = nullptr;
  std::vector<std::thread> threads;
  HRESULT create(uint32_t n, const char16_t* instance) {
    vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set));
    VDConfig config{};
    config.deviceCount = n;
    return set->CreateEx(instance, device_names(n)[0].c_str(), &config);
  }
  void serve(std::vector<std::string>* stores) {
    VDConfig config{};
    ASSERT_EQ(0, set->GetConfiguration(10000, &config));
    for (uint32_t i = 0; i < config.deviceCount; ++i) {
      IClientVirtualDevice* dev = nullptr;
      ASSERT_EQ(0, set->OpenDevice(device_names(config.deviceCount)[i].c_str(), &dev));
      threads.emplace_back(client_loop, dev, &(*stores)[i]);
    }
  }
  void end() {
    for (auto& t : threads) t.join();
    set->Close();
    set->Release();
  }
};

TEST(vdi_stream, a_database_goes_out_and_back_through_three_devices) {
  sim_test::temp_dir dir;
  init_estate({dir.path(), "default", ""});
  ::setenv("QKSQL_SIM_ROOT", dir.path().c_str(), 1);
  install_vdi_resolver();
  estate e(dir.path());
  instance inst = e.resolve_server("SQLDEMO");
  run_workload(inst, "Sales", {});
  const uint32_t n = 3;

  client_side unknown;
  EXPECT_EQ(VD_E_INSTANCE_NAME, unknown.create(n, u"NOSUCH"));
  unknown.set->Release();

  // Backup: the plan is made under the shared database lock; each device thread writes its
  // family straight into the slot buffers.
  std::vector<std::string> stores(n);
  {
    client_side client;
    ASSERT_EQ(0, client.create(n, nullptr));
    std::thread product([&] { client.serve(&stores); });
    database db(inst, inst.find_database("Sales"), database::access::shared);
    std::vector<page_run> runs;
    for (const auto& f : db.files()) {
      if (f.type == "ROWS") runs.push_back({static_cast<uint32_t>(f.file_id), 0, db.state().used[f.file_id]});
    }
    media_header h;
    h.set_uuid = new_guid();
    h.database_name = "Sales";
    stream_plan plan = make_plan(h, runs, "", "", kBlock, kTransfer, n);
    vdi::open_params p;
    p.devices = device_names(n);
    p.block_size = kBlock;
    p.max_transfer_size = kTransfer;
    std::unique_ptr<vdi::server_set> set;
    ASSERT_EQ(0, vdi::open_set(p, &set));
    product.join();
    std::vector<std::thread> devices;
    std::mutex read_mu;  // one database object: its reads are serialised
    for (uint32_t f = 0; f < n; ++f) {
      devices.emplace_back([&, f] {
        vdi::server_device& dev = set->device(f);
        family_writer w(plan, f);
        auto send = [&](const std::function<size_t(uint8_t*)>& fill) {
          vdi::slot* s = nullptr;
          vdi::completion prev;
          ASSERT_EQ(0, dev.acquire(&s, &prev));
          EXPECT_TRUE(prev.command_code == 0 || prev.ok());
          size_t size = fill(vdi::slot_buffer(s));
          ASSERT_EQ(0, dev.issue(s, VDC_Write, static_cast<uint32_t>(size), 0));
        };
        send([&](uint8_t* b) {
          std::memcpy(b, w.header_bytes().data(), w.header_size());
          return w.header_size();
        });
        uint64_t k;
        while (w.next_chunk(&k)) {
          send([&](uint8_t* b) {
            return w.write_chunk(k, b, [&](uint32_t file, uint32_t first, uint32_t count, uint8_t* out) {
              std::lock_guard<std::mutex> hold(read_mu);
              db.read_pages(file, first, count, out);
            });
          });
        }
        send([&](uint8_t* b) { return w.write_trailer(b, sim_clock(e).next()); });
        vdi::slot* s = nullptr;
        vdi::completion done;
        while (dev.collect(&s, &done) == 0) EXPECT_TRUE(done.ok());
      });
    }
    for (auto& t : devices) t.join();
    set->close();
    client.end();
  }

  // Restore, through the statement's own reading: each device keeps both its buffers busy, so the
  // client is handed the next read while it still holds the one before, and every read asks for
  // the family's next unit at its position.
  {
    client_side client;
    ASSERT_EQ(0, client.create(n, u"MSSQLSERVER"));
    // Per device: the reads of a whole transfer (a chunk's), and those the next read came during.
    std::vector<uint64_t> chunk_reads(n, 0), held_two(n, 0);
    std::thread product([&] {
      VDConfig config{};
      ASSERT_EQ(0, client.set->GetConfiguration(10000, &config));
      for (uint32_t i = 0; i < n; ++i) {
        IClientVirtualDevice* dev = nullptr;
        ASSERT_EQ(0, client.set->OpenDevice(device_names(n)[i].c_str(), &dev));
        client.threads.emplace_back([&, dev, i] {
          const std::string& store = stores[i];
          uint64_t at = 0;
          VDC_Command* held = nullptr;
          bool waited_in_vain = false;
          for (;;) {
            VDC_Command* cmd = held;
            held = nullptr;
            if (!cmd && dev->GetCommand(10000, &cmd) != 0) return;
            ASSERT_EQ(static_cast<uint32_t>(VDC_Read), cmd->commandCode);
            EXPECT_EQ(at, cmd->position);
            const auto bytes = static_cast<uint32_t>(std::min<size_t>(cmd->size, store.size() - at));
            // Before a chunk's read is answered, the read after it.
            if (cmd->size == kTransfer) {
              ++chunk_reads[i];
              if (!waited_in_vain && dev->GetCommand(2000, &held) == 0)
                ++held_two[i];
              else
                waited_in_vain = true;
            }
            std::memcpy(cmd->buffer, store.data() + at, bytes);
            at += bytes;
            dev->CompleteCommand(cmd, bytes < cmd->size ? 38 : 0, bytes, 0);
          }
        });
      }
    });
    vdi::open_params p;
    p.devices = device_names(n);
    p.backup = false;
    p.block_size = kBlock;
    p.max_transfer_size = kTransfer;
    std::unique_ptr<vdi::server_set> set;
    ASSERT_EQ(0, vdi::open_set(p, &set));
    product.join();
    std::vector<std::unique_ptr<family_reader>> readers;
    for (uint32_t f = 0; f < n; ++f) readers.push_back(std::make_unique<family_reader>(nullptr));
    std::vector<exec_detail::device_outcome> outcomes(n);
    std::vector<std::vector<uint8_t>> leftovers(n);
    const exec_detail::device_faults none;
    exec_detail::run_devices(*set, outcomes, [&](uint32_t f) {
      exec_detail::read_header(*set, f, readers[f].get(), &leftovers[f], none, &outcomes[f]);
      exec_detail::read_rest(*set, f, readers[f].get(), &leftovers[f], none, &outcomes[f]);
    });
    set->close();
    client.end();
    for (uint32_t f = 0; f < n; ++f) {
      SCOPED_TRACE("family " + std::to_string(f));
      EXPECT_TRUE(outcomes[f].ok) << outcomes[f].why;
      EXPECT_EQ(stores[f].size(), outcomes[f].bytes);
      EXPECT_GT(chunk_reads[f], 2u);
      EXPECT_EQ(chunk_reads[f], held_two[f]);
    }
    std::vector<const family_reader*> all;
    uint64_t pages = 0;
    for (const auto& r : readers) {
      all.push_back(r.get());
      pages += r->pages_seen();
    }
    EXPECT_EQ(0, check_set(all).msg) << check_set(all).text;
    database db(inst, inst.find_database("Sales"), database::access::shared);
    uint64_t used = 0;
    for (const auto& [id, u] : db.state().used) used += u;
    EXPECT_EQ(used, pages);
  }
  vdi::set_instance_resolver(nullptr);
  ::unsetenv("QKSQL_SIM_ROOT");
}

}  // namespace
}  // namespace sim
