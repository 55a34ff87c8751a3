// The Windows stand-ins that read the simulated SQL Server's estate: registry views, WMI, the
// cluster API and the shell, and the choice of the SMO helper build that the registry and WMI
// lead the product to (the version check and its build order, as the product makes them).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/ag.h"
#include "sim/estate.h"
#include "sim/faults.h"
#include "sim/files.h"
#include "sim/sample.h"
#include "sim/services.h"
#include "sim/sim_test_support.h"
#include "sim/tsv.h"
#include "standins/win/clusapi.h"
#include "standins/win/registry_w.h"
#include "standins/win/shell.h"
#include "standins/win/wide_text.h"
#include "standins/win/wmi.h"

namespace {

// Gives each test its own estate in a temporary directory and points QKSQL_SIM_ROOT at it.
// TearDown clears the faults and both environment variables, since the variables belong to the
// process and would otherwise reach the next test.
class estate_fixture : public ::testing::Test {
 protected:
  void make(const std::string& sample) {
    sim::init_estate({dir.path(), sample, ""});
    ::setenv("QKSQL_SIM_ROOT", dir.path().c_str(), 1);
  }
  void TearDown() override {
    sim::faults::set("");
    ::unsetenv("QKSQL_SIM_ROOT");
    ::unsetenv("QKSQL_SIM_HOST");
  }
  // Rewrites this host's registry rows.
  void registry_rows(const std::vector<std::vector<std::string>>& rows) {
    // The file is written anew, so rows of the sample and of earlier calls are gone. The path
    // names SQLDEMO, so a test running as another host does not see these rows.
    sim::tsv_doc doc;
    auto& t = doc.table("registry", {"view", "key", "value_name", "type", "data"});
    for (const auto& r : rows) t.rows.push_back(r);
    sim::write_file_atomic(dir / "hosts/SQLDEMO/registry.tsv", doc.text());
  }
  sim_test::temp_dir dir;
};

std::string u8(const char16_t* s) {
  std::string out;
  wide_text::to_utf8(s, &out);
  return out;
}

// The value names of the assembly key in one view, as the SMO version check reads them;
// nullopt-like "!" + code when the key does not open.
std::vector<std::string> assembly_names(bool view32) {
  // Naming the view outright keeps the result independent of whether the process is 32-bit or
  // 64-bit.
  const uint32_t sam = KEY_READ | (view32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Installer\\Assemblies\\Global\\", 0, sam, &key);
  if (rc != ERROR_SUCCESS) {
    // Tried only when the first spelling fails, so a code returned below is the one from this
    // second attempt.
    rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Software\\Classes\\Installer\\Assemblies\\Global\\", 0, sam, &key);
  }
  if (rc != ERROR_SUCCESS) return {"!" + std::to_string(rc)};
  DWORD count = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                                            nullptr, nullptr, nullptr));
  std::vector<std::string> out;
  for (DWORD i = 0; i < count; ++i) {
    char16_t name[16383];
    // Set again for each value, because the call takes the buffer size here and writes the name's
    // length back.
    DWORD len = 16383;
    if (RegEnumValueW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) out.push_back(u8(name));
  }
  char16_t name[4];
  DWORD len = 4;
  // An index equal to the count must answer the end of the list and not a size error, even though
  // this buffer holds only 4 characters.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(key, count, name, &len, nullptr, nullptr, nullptr, nullptr));
  RegCloseKey(key);
  return out;
}

// The SMO bit set of both views (2: SMO 9, 4: 10, 8: 11, 16: 12).
int smo_bits() {
  int bits = 0;
  for (bool view32 : {true, false}) {
    for (const auto& name : assembly_names(view32)) {
      // The comma ends the assembly's short name, so longer names such as
      // Microsoft.SqlServer.SmoExtended are passed over.
      if (name.find("Microsoft.SqlServer.Smo,") == std::string::npos) continue;
      if (name.find("Version=\"9.0") != std::string::npos) bits |= 2;
      if (name.find("version=\"10.0") != std::string::npos) bits |= 4;
      if (name.find("version=\"11.0") != std::string::npos) bits |= 8;
      if (name.find("version=\"12.0") != std::string::npos) bits |= 16;
    }
  }
  return bits;
}

// The major versions of the engines WMI lists.
std::vector<std::string> engine_majors() {
  // Majors keep the order in which they are first met, without duplicates, so callers can compare
  // them with a fixed list. The calls follow the usual WMI order: COM, security, locator,
  // connection, proxy blanket, query.
  std::vector<std::string> out;
  EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  EXPECT_EQ(S_OK, CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr));
  IWbemLocator* locator = nullptr;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)));
  IWbemServices* services = nullptr;
  BSTR ns = SysAllocString(u"ROOT\\CIMV2");
  EXPECT_EQ(S_OK, locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services));
  SysFreeString(ns);
  EXPECT_EQ(S_OK, CoSetProxyBlanket(services, 10, 0, nullptr, 3, 3, nullptr, 0));
  BSTR wql = SysAllocString(u"WQL");
  BSTR q = SysAllocString(
      u"Select * FROM Win32_Product WHERE Vendor = 'Microsoft Corporation' AND Name LIKE '%SQL Server%Database Engine "
      u"Services'");
  IEnumWbemClassObject* e = nullptr;
  EXPECT_EQ(S_OK, services->ExecQuery(wql, q, 0x30, nullptr, &e));
  SysFreeString(wql);
  SysFreeString(q);
  IWbemClassObject* obj = nullptr;
  uint32_t got = 0;
  // EXPECT_EQ does not leave the function, so e may still be null after a failed query; the loop
  // and the release below both test for it.
  while (e && e->Next(WBEM_INFINITE, 1, &obj, &got) == S_OK && got == 1) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(S_OK, obj->Get(u"Version", 0, &v, nullptr, nullptr));
    std::string version = u8(v.bstrVal);
    // Version 12.0.2000.8 gives 12; a text without a dot is kept whole, as find then answers npos.
    std::string major = version.substr(0, version.find('.'));
    if (std::find(out.begin(), out.end(), major) == out.end()) out.push_back(major);
    VariantClear(&v);
    obj->Release();
  }
  if (e) e->Release();
  services->Release();
  locator->Release();
  // Balances CoInitializeEx once the interfaces are released; without it the thread's depth would
  // stay raised for later tests.
  CoUninitialize();
  return out;
}

// The helper build the product would load, by the order of its version check.
std::string chosen_build() {
  // Newest first: versions 12, 11 and 10 need an SMO bit and a matching engine, while SMO 9 is the
  // fallback without an engine test. Bits 24 with engines 12 and 11 choose qksqlsmo12.dll; bits 8
  // with engine 12 alone fall through to the empty string.
  const int bits = smo_bits();
  auto majors = engine_majors();
  auto has = [&](const char* m) { return std::find(majors.begin(), majors.end(), m) != majors.end(); };
  if ((bits & 16) && has("12")) return "qksqlsmo12.dll";
  if ((bits & 8) && has("11")) return "qksqlsmo11.dll";
  // A newer SMO also serves a version 10 engine: bits 16 with engine 10 alone pass through the
  // second half of the test. Bits 2 alone do not.
  if (((bits & 4) || bits > 4) && has("10")) return "qksqlsmo08.dll";
  if (bits & 2) return "qksqlsmo.dll";
  return "";
}

// The optional-library name mapping: "qksqlsmo12.dll" is libqksqlsmo12.so.
std::string native_name(const std::string& dll) { return "lib" + dll.substr(0, dll.rfind('.')) + ".so"; }

// Rows hold the key without the trailing backslash that assembly_names opens it with, so the
// registry lookup has to treat both as the same key.
const std::string kKey = "Software\\Classes\\Installer\\Assemblies\\Global";
// The two versions are separate arguments because smo_bits looks at the file version for SMO 9 and
// at the assembly version for the rest.
std::string assembly(const char* file_version, const char* version) {
  return std::string("Microsoft.SqlServer.Smo,fileVersion=\"") + file_version + "\",version=\"" + version +
         "\",culture=\"neutral\",publicKeyToken=\"0000000000000000\",processorArchitecture=\"MSIL\"";
}

using standin_win_registry = estate_fixture;

TEST_F(standin_win_registry, views_of_the_assembly_key_come_from_the_estate) {
  make("default");
  // Both views count together: the 32-bit one gives 8 for SMO 11, as the next check shows, so the
  // 16 has to come from the 64-bit one.
  EXPECT_EQ(smo_bits(), 8 | 16);
  EXPECT_EQ(assembly_names(true), std::vector<std::string>{assembly("11.0.2100.60", "11.0.0.0")});
  // A view without rows for the key does not open, with and without the leading backslash.
  registry_rows({{"32", kKey, assembly("10.50.1600.1", "10.0.0.0"), "REG_MULTI_SZ", ""},
                 {"32", kKey, assembly("9.00.1399.06", "10.0.0.0"), "REG_MULTI_SZ", ""}});
  EXPECT_EQ(assembly_names(false), std::vector<std::string>{"!2"});
  // 10.50 sets the SMO 10 bit only; a 9.0 that stands only in the file version with a capital V
  // is the SMO 9 pattern.
  EXPECT_EQ(smo_bits(), 4 | 2);
  registry_rows({{"64", kKey, "Microsoft.SqlServer.Smo,fileVersion=\"12.0.1\",version=\"9.0.242.0\"", "", ""}});
  // Here 9.0 follows a small v and 12.0 a capital one, the reverse of what the patterns want, so
  // no bit is set.
  EXPECT_EQ(smo_bits(), 0);
  // The 64-bit row written above is still there, so the code 2 comes from the fault and not from
  // an absent key.
  sim::faults::set("registry view=64 -> missing");
  EXPECT_EQ(assembly_names(false), std::vector<std::string>{"!2"});
  sim::faults::set("registry view=64 -> fail code=5");
  EXPECT_EQ(assembly_names(false), std::vector<std::string>{"!5"});
}

TEST_F(standin_win_registry, enumeration_follows_the_size_protocol) {
  make("default");
  HKEY key = nullptr;
  // The mixed case of this path also checks that key names compare without regard to case.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\classes\\Installer\\Assemblies\\Global", 0,
                                         KEY_READ | KEY_WOW64_64KEY, &key));
  char16_t small[10];
  DWORD len = 10;
  // The assembly names are far longer than 10 characters, so the call must report the short buffer
  // instead of cutting the name.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key, 0, small, &len, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
}

using standin_win_wmi = estate_fixture;

TEST_F(standin_win_wmi, the_engine_query_lists_each_instance_of_the_host) {
  make("default");
  // The order is the one WMI lists the instances in, as engine_majors does not sort.
  EXPECT_EQ(engine_majors(), (std::vector<std::string>{"12", "11"}));
  sim::faults::set("wmi class=Win32_Product -> missing");
  // The query itself must still answer S_OK, which engine_majors checks; it just yields no
  // products.
  EXPECT_EQ(engine_majors(), std::vector<std::string>{});
  sim::faults::set("wmi query=CoInitializeSecurity -> too_late");
  EXPECT_EQ(RPC_E_TOO_LATE, CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr));
}

TEST_F(standin_win_wmi, machine_classes_and_refused_queries) {
  make("default");
  IWbemLocator* locator = nullptr;
  // Calls the factory directly, so this test depends neither on CoCreateInstance nor on COM being
  // initialised on the thread.
  ASSERT_EQ(S_OK, wmi_create_locator(IID_IWbemLocator, reinterpret_cast<void**>(&locator)));
  IWbemServices* services = nullptr;
  // Same namespace as in engine_majors, but with the local machine prefix and in lower case; both
  // spellings have to connect.
  BSTR ns = SysAllocString(u"\\\\.\\root\\cimv2");
  ASSERT_EQ(S_OK, locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services));
  SysFreeString(ns);
  struct row {
    const char16_t* klass;
    const char16_t* property;
    std::string value;
  };
  const row rows[] = {{u"Win32_ComputerSystem", u"Name", "SQLDEMO"},
                      {u"Win32_ComputerSystem", u"Workgroup", "WORKGROUP"},
                      {u"Win32_BIOS", u"SerialNumber", "SIM-SQLDEMO"},
                      {u"Win32_DiskDrive", u"Model", "QK Simulated Disk C"},
                      {u"Win32_DiskPartition", u"Name", "Disk #0, Partition #0"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(u8(r.klass));
    BSTR k = SysAllocString(r.klass);
    IEnumWbemClassObject* e = nullptr;
    ASSERT_EQ(S_OK, services->CreateInstanceEnum(k, 0x31, nullptr, &e));
    SysFreeString(k);
    IWbemClassObject* obj = nullptr;
    uint32_t got = 0;
    ASSERT_EQ(S_OK, e->Next(WBEM_INFINITE, 1, &obj, &got));
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(S_OK, obj->Get(r.property, 0, &v, nullptr, nullptr));
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(u8(v.bstrVal), r.value);
    VariantClear(&v);
    // VariantClear has left v empty, so it can be passed in again.
    EXPECT_EQ(WBEM_E_NOT_FOUND, obj->Get(u"NoSuchProperty", 0, &v, nullptr, nullptr));
    obj->Release();
    // Each class in the table has exactly one instance here, so the second Next must end the list
    // and set the count to 0.
    EXPECT_EQ(WBEM_S_FALSE, e->Next(WBEM_INFINITE, 1, &obj, &got));
    EXPECT_EQ(got, 0u);
    e->Release();
  }
  BSTR wql = SysAllocString(u"WQL");
  BSTR other = SysAllocString(u"Select * FROM Win32_Product");
  IEnumWbemClassObject* e = nullptr;
  // The class is the one engine_majors asks for, but without its WHERE clause; the refusal must
  // come from ExecQuery and not from a later Next.
  EXPECT_EQ(WBEM_E_INVALID_QUERY, services->ExecQuery(wql, other, 0, nullptr, &e));
  SysFreeString(wql);
  SysFreeString(other);
  BSTR joined = nullptr;
  BSTR a = SysAllocString(u"ab"), b = SysAllocString(u"cde");
  ASSERT_EQ(S_OK, VarBstrCat(a, b, &joined));
  // 2 + 3 characters. The result is a string of its own, so all three are freed.
  EXPECT_EQ(SysStringLen(joined), 5u);
  SysFreeString(a);
  SysFreeString(b);
  SysFreeString(joined);
  services->Release();
  locator->Release();
}

using standin_win_cluster = estate_fixture;

// The availability-group test of the discovery code: is name the network name of a group?
std::string group_of_network_name(const char16_t* server) {
  // A name that opens no cluster falls back to the cluster of this host. Only when both fail is
  // the answer "standalone" with the error of the second call; an empty answer means that a
  // cluster was found but no group in it has this network name.
  HCLUSTER c = OpenCluster(server);
  if (!c) c = OpenCluster(nullptr);
  if (!c) return "standalone " + std::to_string(GetLastError());
  std::string found;
  HCLUSENUM e = ClusterOpenEnum(c, CLUSTER_ENUM_GROUP);
  for (DWORD i = 0;; ++i) {
    DWORD len = 0;
    // Size query: success and ERROR_MORE_DATA both mean that the index exists. The length leaves
    // out the terminator, so buffer and second length are one larger: AGSALES has 7 characters and
    // gets 8.
    DWORD rc = ClusterEnum(e, i, nullptr, nullptr, &len);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
    std::u16string group(len + 1, u'\0');
    ++len;
    if (ClusterEnum(e, i, nullptr, group.data(), &len) != ERROR_SUCCESS) break;
    // The resource is looked up under the group's own name, as an availability group's resource is
    // named like its group; groups without such a resource are skipped.
    HRESOURCE r = OpenClusterResource(c, group.c_str());
    if (!r) continue;
    DWORD bytes = 0;
    // This size is in bytes, unlike the enumeration's lengths in characters, hence the division by
    // 2 below.
    ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, nullptr, 0, &bytes);
    std::u16string type(bytes / 2, u'\0');
    EXPECT_EQ(ERROR_SUCCESS, ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0,
                                                    type.data(), bytes, &bytes));
    if (u8(type.c_str()) == "SQL Server Availability Group") {
      HGROUP g = OpenClusterGroup(c, group.c_str());
      HGROUPENUM ge = ClusterGroupOpenEnum(g, CLUSTER_GROUP_ENUM_CONTAINS);
      for (DWORD k = 0;; ++k) {
        char16_t name[256];
        // Set anew on each turn, since the call overwrites the buffer size with the name's length.
        DWORD n = 256;
        if (ClusterGroupEnum(ge, k, nullptr, name, &n) != ERROR_SUCCESS) break;
        HRESOURCE nr = OpenClusterResource(c, name);
        std::vector<uint8_t> props(1024);
        DWORD got = 0;
        if (ClusterResourceControl(nr, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, props.data(), 1024,
                                   &got) == ERROR_SUCCESS) {
          char16_t* value = nullptr;
          // Contained resources are asked whatever their type; one without a Name property answers
          // an error here and is passed over, which leaves the listener's network name to be
          // compared.
          if (ResUtilFindSzProperty(props.data(), got, u"Name", &value) == ERROR_SUCCESS) {
            if (sim::iequals(u8(value), u8(server))) found = u8(group.c_str());
            LocalFree(value);
          }
        }
        CloseClusterResource(nr);
      }
      ClusterGroupCloseEnum(ge);
      CloseClusterGroup(g);
    }
    CloseClusterResource(r);
  }
  ClusterCloseEnum(e);
  CloseCluster(c);
  return found;
}

TEST_F(standin_win_cluster, discovery_over_the_estate_cluster) {
  make("ag");
  ::setenv("QKSQL_SIM_HOST", "SQLNODE1", 1);
  EXPECT_EQ(group_of_network_name(u"AGSALESL"), "AGSALES");
  // SQLNODE2 is a node, so a cluster is found, but it is no listener's name: the answer is empty
  // and not "standalone".
  EXPECT_EQ(group_of_network_name(u"SQLNODE2"), "");
  // A group created later is a cluster group at once, with its listener's network name.
  sim::ag_create_spec spec;
  spec.name = "AGNEW";
  spec.listener = "AGNEWL";
  spec.replicas = {"SQLNODE2", "SQLNODE1"};
  sim::create_ag(sim::estate(dir.path()), spec);
  EXPECT_EQ(group_of_network_name(u"AGNEWL"), "AGNEW");
  HCLUSTER c = OpenCluster(u"sqlclu");
  ASSERT_NE(c, nullptr);
  HNODE n = OpenClusterNode(c, u"SQLNODE2");
  EXPECT_NE(n, nullptr);
  CloseClusterNode(n);
  EXPECT_EQ(OpenClusterNode(c, u"SQLDEMO"), nullptr);
  // Read directly after the failed open, before another call can replace it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLUSTER_NODE_NOT_FOUND));
  EXPECT_EQ(OpenClusterResource(c, u"nothing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NOT_FOUND));
  // The retry loop of bringing a resource online sees the scripted results, then success.
  sim::faults::set("cluster.online name=AGSALES -> results list=997,5023,0");
  HRESOURCE r = OpenClusterResource(c, u"AGSALES");
  // The scripted 997 and 5023 are the values of ERROR_IO_PENDING and ERROR_INVALID_STATE; each
  // call takes the next entry.
  EXPECT_EQ(OnlineClusterResource(r), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(OnlineClusterResource(r), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_EQ(OnlineClusterResource(r), 0u);
  // The fault covers cluster.online alone, so going offline gives the default 0.
  EXPECT_EQ(OfflineClusterResource(r), 0u);
  CloseClusterResource(r);
  CloseCluster(c);
  EXPECT_EQ(OpenCluster(u"ELSEWHERE"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  ::setenv("QKSQL_SIM_HOST", "SQLDEMO", 1);
  // 1060 is ERROR_SERVICE_DOES_NOT_EXIST, from the second open with a null name; the first open's
  // error for the unknown name is overwritten by it.
  EXPECT_EQ(group_of_network_name(u"SQLDEMO"), "standalone 1060");
}

using standin_win_shell = estate_fixture;

TEST_F(standin_win_shell, starting_the_engine_image_starts_its_instance) {
  make("default");
  sim::estate e(dir.path());
  sim::instance inst = e.resolve_server("SQLDEMO");
  // Stopped first, so that the running state checked below can only come from ShellExecuteW.
  sim::stop_service(inst, false);
  const std::u16string image = wide_text::to_utf16("\"" + sim::engine_image(inst) + "\"");
  // ShellExecuteW reports success by a value above 32; 2 means file not found, here for an image
  // that belongs to no instance.
  EXPECT_EQ(2, ShellExecuteW(nullptr, u"open", u"C:\\Windows\\notepad.exe", u"", nullptr, SW_HIDE));
  EXPECT_EQ(42, ShellExecuteW(nullptr, u"open", image.c_str(), u"-sMSSQLSERVER -m", nullptr, SW_HIDE));
  EXPECT_EQ(sim::state_of(inst, false), "running");
  // Follows from the -m switch, which starts SQL Server in single-user mode; -s names the
  // instance.
  EXPECT_TRUE(inst.conf().single_user);
}

using standin_win_smo_choice = estate_fixture;

TEST_F(standin_win_smo_choice, registry_and_engines_choose_the_build) {
  make("default");
  struct row {
    const char* name;
    std::vector<std::vector<std::string>> registry;
    std::string build;
  };
  // The sample row must stay first: its empty registry list leaves the sample's rows in place,
  // while each later row replaces the table and nothing restores it.
  const row rows[] = {
      {"sample: SMO 11 and 12, engines 12 and 11", {}, "qksqlsmo12.dll"},
      {"SMO 11 only", {{"64", kKey, assembly("11.0.2100.60", "11.0.0.0"), "", ""}}, "qksqlsmo11.dll"},
      {"SMO 9 only: no engine test", {{"32", kKey, assembly("9.00.1399.06", "9.0.242.0"), "", ""}}, "qksqlsmo.dll"},
      {"nothing installed", {{"64", "Software\\Other", "x", "", ""}}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.registry.empty()) registry_rows(r.registry);
    // The engines stay 12 and 11 throughout; only the registry changes. SMO 11 alone gives bits 8
    // and so the version 11 build, although engine 12 is listed too.
    std::string build = chosen_build();
    EXPECT_EQ(build, r.build);
    if (build.empty()) continue;
    std::string path = std::string(QKSQLSMO_DIR) + "/" + native_name(build);
    // RTLD_NOW resolves the library's undefined functions at load time, so a missing one fails
    // here and not at a later call.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(module, "SMO_New"), nullptr);
    ::dlclose(module);
  }
}

}  // namespace
