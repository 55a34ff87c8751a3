// The tests' view of the SMO helper: a build loaded with dlopen and its 31 entry points bound by
// name, as the product binds them, plus UTF-16 helpers and a client for virtual device sets.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qksqlsmo.h"
#include "sim/abi_support.h"
#include "sim/device_test_support.h"
#include "vdi/vdi.h"

namespace smo_test {

#define QKSQLSMO_ENTRY_POINTS(X)                                                                                      \
  X(SMO_New)                                                                                                          \
  X(SMO_Delete) X(SMO_Connect) X(SMO_GetInstances) X(SMO_Detect) X(SMO_Free_wsarray) X(SMO_Free_replicasinfo_array)   \
      X(SMO_Free_dbinfo_array) X(SMO_Free_filegroup_array) X(SMO_Free_file_array) X(SMO_Disconnect) X(SMO_GetVersion) \
          X(SMO_GetDatabases) X(SMO_GetReplicasInfo) X(SMO_GetDatabasesInfo) X(SMO_GetDatabaseSize)                   \
              X(SMO_ExecuteWithResults) X(SMO_ExecuteWithBool) X(SMO_GetLastBackupTimes) X(SMO_GetLastRestoreTime)    \
                  X(SMO_GetDatabaseLogNames) X(SMO_GetDatabaseDataNames) X(SMO_GetErrors) X(SMO_GetSQLServicesInfo)   \
                      X(SMO_GetSQLServiceState) X(SMO_HandleSQLServices) X(SMO_GetDatabaseStatusRecoveryModel)        \
                          X(SMO_GetDatabaseState) X(SMO_GetNamedMarks) X(SMO_GetLastBackupLSN) X(SMO_GetColumn)

struct helper {
  void* module = nullptr;
  std::string missing;  // the first entry point not found
#define QKSQLSMO_MEMBER(name) decltype(&::name) name = nullptr;
  QKSQLSMO_ENTRY_POINTS(QKSQLSMO_MEMBER)
#undef QKSQLSMO_MEMBER

  explicit helper(const char* path) {
    module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) return;
#define QKSQLSMO_BIND(name)                                           \
  name = reinterpret_cast<decltype(&::name)>(::dlsym(module, #name)); \
  if (!name && missing.empty()) missing = #name;
    QKSQLSMO_ENTRY_POINTS(QKSQLSMO_BIND)
#undef QKSQLSMO_BIND
  }
  ~helper() {
    if (module) ::dlclose(module);
  }
};

inline std::u16string w(const std::string& s) { return sim::abi::to_utf16(s); }
inline std::string u8(const char16_t* s) {
  std::string out;
  size_t bad = 0;
  sim::abi::to_utf8(s, &out, &bad);
  return out;
}
// The texts of a helper array, freed.
inline std::vector<std::string> take(const helper& h, char16_t** a) {
  std::vector<std::string> out;
  for (char16_t** p = a; p && *p; ++p) out.push_back(u8(*p));
  h.SMO_Free_wsarray(&a);
  return out;
}
inline std::vector<std::string> errors(const helper& h, void* session) {
  std::vector<std::string> out;
  for (char16_t** p = h.SMO_GetErrors(session); p && *p; ++p) out.push_back(u8(*p));
  return out;
}
inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct statement_result {
  bool ok = false;
  std::vector<std::string> messages;
};

// Runs one BACKUP or RESTORE batch on its own thread (as the product's T-SQL thread does) while
// this thread serves the device set named set_name with one store per device.
inline statement_result run_with_devices(const helper& h, void* session, const std::string& tsql,
                                         const std::string& set_name, std::vector<std::string>* stores) {
  IClientVirtualDeviceSet2* set = nullptr;
  EXPECT_EQ(0, vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set)));
  VDConfig config{};
  config.deviceCount = static_cast<uint32_t>(stores->size());
  std::u16string name = w(set_name);
  EXPECT_EQ(0, set->CreateEx(nullptr, name.c_str(), &config));
  statement_result r;
  std::atomic<bool> done{false};
  std::thread tsql_thread([&] {
    std::u16string text = w(tsql);
    char16_t** messages = nullptr;
    r.ok = h.SMO_ExecuteWithResults(session, text.c_str(), &messages) != 0;
    r.messages = take(h, messages);
    done = true;
  });
  std::vector<std::thread> devices;
  while (!done) {
    if (set->GetConfiguration(100, &config) != 0) continue;
    for (uint32_t i = 0; i < config.deviceCount; ++i) {
      IClientVirtualDevice* dev = nullptr;
      std::u16string dname = i == 0 ? name : w(set_name + "_" + std::to_string(i));
      EXPECT_EQ(0, set->OpenDevice(dname.c_str(), &dev));
      devices.emplace_back(serve_device, dev, &(*stores)[i]);
    }
    break;
  }
  for (auto& t : devices) t.join();
  tsql_thread.join();
  set->Close();
  set->Release();
  return r;
}

// The device clause of a batch: the set name, then "<set>_1"...
inline std::string device_list(const std::string& set_name, size_t n) {
  std::string out = "virtual_device=N'" + set_name + "'";
  for (size_t i = 1; i < n; ++i) out += ", virtual_device=N'" + set_name + "_" + std::to_string(i) + "'";
  return out;
}

// escape_sql_literal and the declaration of @dbname, as the product writes them.
inline std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}
inline std::string declare(const std::string& db) {
  return "declare @dbname as nvarchar(" + std::to_string(escaped(db).size()) + "); set @dbname=N'" + escaped(db) + "';";
}

}  // namespace smo_test
