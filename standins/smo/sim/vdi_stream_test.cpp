// The pieces the BACKUP and RESTORE statements are made of, end to end: a database's pages and
// log written as a stream through three virtual devices straight into the command buffers, kept
// by a client, then read back through the devices and checked family by family.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "clock.h"
#include "database.h"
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

// The product's side of one device: stores what the server writes, or serves it back.
void client_loop(IClientVirtualDevice* dev, std::string* store, bool backup) {
  size_t at = 0;
  VDC_Command* cmd = nullptr;
  while (dev->GetCommand(10000, &cmd) == 0) {
    uint32_t bytes = 0, code = 0;
    if (cmd->commandCode == VDC_Write && backup) {
      store->append(reinterpret_cast<char*>(cmd->buffer), cmd->size);
      bytes = cmd->size;
    } else if (cmd->commandCode == VDC_Read && !backup) {
      bytes = static_cast<uint32_t>(std::min<size_t>(cmd->size, store->size() - at));
      std::memcpy(cmd->buffer, store->data() + at, bytes);
      at += bytes;
      if (bytes < cmd->size) code = 38;
    }
    dev->CompleteCommand(cmd, code, bytes, 0);
  }
}

// Runs the client side of a set: creates it, serves every device on its own thread.
struct client_side {
  IClientVirtualDeviceSet2* set = nullptr;
  std::vector<std::thread> threads;
  HRESULT create(uint32_t n, const char16_t* instance) {
    vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set));
    VDConfig config{};
    config.deviceCount = n;
    return set->CreateEx(instance, device_names(n)[0].c_str(), &config);
  }
  void serve(std::vector<std::string>* stores, bool backup) {
    VDConfig config{};
    ASSERT_EQ(0, set->GetConfiguration(10000, &config));
    for (uint32_t i = 0; i < config.deviceCount; ++i) {
      IClientVirtualDevice* dev = nullptr;
      ASSERT_EQ(0, set->OpenDevice(device_names(config.deviceCount)[i].c_str(), &dev));
      threads.emplace_back(client_loop, dev, &(*stores)[i], backup);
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
    std::thread product([&] { client.serve(&stores, true); });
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

  // Restore: each device reads exactly what its reader wants next, in block multiples.
  {
    client_side client;
    ASSERT_EQ(0, client.create(n, u"MSSQLSERVER"));
    std::thread product([&] { client.serve(&stores, false); });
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
    std::vector<std::thread> devices;
    for (uint32_t f = 0; f < n; ++f) {
      devices.emplace_back([&, f] {
        vdi::server_device& dev = set->device(f);
        family_reader& r = *readers[f];
        while (r.want() > 0) {
          vdi::slot* s = nullptr;
          vdi::completion prev;
          ASSERT_EQ(0, dev.acquire(&s, &prev));
          size_t size = std::min<size_t>(round_up(r.want(), kBlock), kTransfer);
          ASSERT_EQ(0, dev.issue(s, VDC_Read, static_cast<uint32_t>(size), 0));
          vdi::completion done;
          ASSERT_EQ(0, dev.collect(&s, &done));
          ASSERT_TRUE(done.ok());
          ASSERT_TRUE(r.consume(vdi::slot_buffer(s), done.bytes)) << r.error().text;
        }
        EXPECT_TRUE(r.finish()) << r.error().text;
      });
    }
    for (auto& t : devices) t.join();
    set->close();
    client.end();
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
