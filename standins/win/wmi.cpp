/*
 * Serves WMI queries through reference-counted COM-shaped objects. A locator picks the data source
 * and namespace and returns a services object; that object builds the complete list of property
 * sets for a class and wraps it in an enumerator, which hands the sets out as objects one at a
 * time. Values leave through VARIANTs whose strings are length-prefixed allocations the caller
 * frees. Fault injection applies to the estate source and to CoInitializeSecurity, not to the
 * machine source.
 */
#include "standins/win/wmi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/estate.h"
#include "sim/faults.h"
#include "sim/files.h"
#include "sim/journal.h"
#include "sim/tsv.h"
#include "standins/win/wide_text.h"
#include "standins/win/wmi_machine.h"

// ---- BSTR and VARIANT ----

BSTR SysAllocString(const char16_t* text) {
  // Null stays null here, and SysStringLen and SysFreeString both accept it.
  if (text == nullptr) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  // The block holds a 4-byte length, the characters and a terminator. For "abc" that is 4 + 4 * 2
  // = 12 bytes; the length says 6, without the terminator, and the caller gets the address 4 bytes
  // into the block.
  auto* block = static_cast<uint8_t*>(std::malloc(4 + (n + 1) * sizeof(char16_t)));
  uint32_t bytes = static_cast<uint32_t>(n * sizeof(char16_t));
  std::memcpy(block, &bytes, 4);
  auto* out = reinterpret_cast<char16_t*>(block + 4);
  std::memcpy(out, text, (n + 1) * sizeof(char16_t));
  return out;
}

uint32_t SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t bytes = 0;
  // The prefix counts bytes, so a stored 6 comes back as 3 characters. The text must come from
  // SysAllocString, since a plain literal has no prefix in front of it.
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - 4, 4);
  return bytes / sizeof(char16_t);
}

void SysFreeString(BSTR text) {
  // Steps back to the address malloc returned; freeing the text pointer itself would corrupt the
  // heap.
  if (text) std::free(reinterpret_cast<uint8_t*>(text) - 4);
}

HRESULT VarBstrCat(BSTR left, BSTR right, BSTR* result) {
  if (result == nullptr) return E_INVALIDARG;
  // A null operand joins as empty text. Both inputs stay the caller's to free, and the result is a
  // new allocation.
  std::u16string joined(left ? left : u"", SysStringLen(left));
  joined.append(right ? right : u"", SysStringLen(right));
  *result = SysAllocString(joined.c_str());
  return S_OK;
}

void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof(VARIANT));
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  // Only a VT_BSTR owns memory. The tag is read first, so the VARIANT must have been initialized;
  // resetting it afterwards makes a second clear harmless.
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

// ---- COM security (the thread set-up is com_init.cpp's) ----

namespace {
std::string estate_root() {
  const char* r = std::getenv("QKSQL_SIM_ROOT");
  // Unset and empty variables look the same to callers: both mean that there is no estate.
  return r && *r ? r : "";
}
}  // namespace

HRESULT CoInitializeSecurity(void*, int32_t, void*, void*, uint32_t, uint32_t, void*, uint32_t, void*) {
  std::string root = estate_root();
  if (!root.empty()) {
    if (auto f = sim::faults::check(root, "wmi", {{"query", "CoInitializeSecurity"}})) {
      // This action has its own fixed status; another action answers with the status number of the
      // fault.
      if (f->action == "too_late") return RPC_E_TOO_LATE;
      return static_cast<HRESULT>(f->number("code", static_cast<int64_t>(0x80004005u)));
    }
  }
  return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, uint32_t, uint32_t, char16_t*, uint32_t, uint32_t, void*, uint32_t) {
  // Only the proxy is looked at; the security settings have no effect here.
  return proxy ? S_OK : E_INVALIDARG;
}

// ---- objects ----

namespace {

using wmi_standin::properties;
using wmi_standin::property;

// Shared reference counting for the COM objects below. Each is born with one reference, which
// belongs to whoever receives the new pointer, so creators do not call AddRef. Because the last
// Release deletes the object, it must be created with new.
template <class Base>
class counted : public Base {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // The decremented value is kept in a local, so just one thread can see 0, and the member is
    // not read again after the delete.
    uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Release deletes through this class, so the destructor must be virtual for the members of the
  // derived class to be destroyed too.
  virtual ~counted() = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

class object final : public counted<IWbemClassObject> {
 public:
  explicit object(properties p) : props_(std::move(p)) {}
  HRESULT Get(const char16_t* name, int32_t, VARIANT* value, int32_t* type, int32_t* flavor) override {
    std::string n;
    if (!wide_text::to_utf8(name, &n)) return E_INVALIDARG;
    // Names match without regard to case and the first match wins. The value, type and flavor
    // outputs are each optional.
    for (const auto& [key, p] : props_) {
      if (!sim::iequals(key, n)) continue;
      if (value) {
        // Overwrites the VARIANT without freeing what it held, so a caller that reuses one has to
        // call VariantClear first.
        VariantInit(value);
        value->vt = p.type;
        // Each Get allocates a new string, which the caller releases with VariantClear; it
        // outlives this object.
        if (p.type == VT_BSTR) value->bstrVal = SysAllocString(wide_text::to_utf16(p.text).c_str());
        if (p.type == VT_I4) value->lVal = p.number;
        // COM's true is -1, so the stored 1 must be translated and not copied.
        if (p.type == VT_BOOL) value->boolVal = p.number ? VARIANT_TRUE : VARIANT_FALSE;
      }
      if (type) *type = p.type;
      if (flavor) *flavor = 0;
      return S_OK;
    }
    return WBEM_E_NOT_FOUND;
  }

 private:
  properties props_;
};

// Owns the finished property sets and a position that only moves forward. The timeout is ignored
// because there is nothing to wait for.
class enumerator final : public counted<IEnumWbemClassObject> {
 public:
  explicit enumerator(std::vector<properties> objects) : objects_(std::move(objects)) {}
  HRESULT Next(int32_t, uint32_t count, IWbemClassObject** out, uint32_t* returned) override {
    if (out == nullptr || returned == nullptr || count == 0) return E_INVALIDARG;
    *returned = 0;
    if (next_ >= objects_.size()) return WBEM_S_FALSE;
    out[0] = new object(objects_[next_++]);
    *returned = 1;
    // At most one object comes back per call. A request for 5 fills out[0], sets *returned to 1
    // and answers WBEM_S_FALSE, so such a caller has to go by *returned and not take that status
    // as the end.
    return count == 1 ? S_OK : WBEM_S_FALSE;
  }

 private:
  std::vector<properties> objects_;
  size_t next_ = 0;
};

// The type tag says which field counts: the string for VT_BSTR, the number for VT_I4 and VT_BOOL.
property text(std::string v) { return {VT_BSTR, std::move(v), 0}; }
property i4(int32_t v) { return {VT_I4, "", v}; }
property boolean(bool v) { return {VT_BOOL, "", v ? 1 : 0}; }

// ExecQuery compares this text exactly, including case and spacing, so it has to change together
// with the callers' query.
const char* kEngineQuery =
    "Select * FROM Win32_Product WHERE Vendor = 'Microsoft Corporation' AND Name LIKE '%SQL Server%Database Engine "
    "Services'";

std::string product_name(const std::string& version) {
  // atoi stops at the first dot: "10.50.1600" gives 10, and its prefix "10.5" then selects 2008
  // R2, while "10.0.1600" gives 2008. Majors outside 8 to 11 are named 2014.
  int major = std::atoi(version.c_str());
  bool r2 = version.rfind("10.5", 0) == 0;
  const char* year = major == 8    ? "2000"
                     : major == 9  ? "2005"
                     : major == 10 ? (r2 ? "2008 R2" : "2008")
                     : major == 11 ? "2012"
                                   : "2014";
  return std::string("SQL Server ") + year + " Database Engine Services";
}

// The host.conf wmi rows of a class: (property, value) in file order.
std::vector<std::pair<std::string, std::string>> host_rows(const sim::estate& e, const std::string& klass) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string conf;
  // No host.conf, or one without a wmi table, simply means that there are no rows.
  if (!sim::read_file_if_exists(e.host_dir(e.this_host()) + "/host.conf", &conf)) return out;
  sim::tsv_doc doc = sim::tsv_doc::parse(conf, "host.conf");
  const sim::tsv_table* t = doc.find("wmi");
  for (size_t i = 0; t && i < t->rows.size(); ++i) {
    if (sim::iequals(t->at(i, "class"), klass)) out.emplace_back(t->at(i, "property"), t->at(i, "value"));
  }
  return out;
}

// Lays the host's rows over the default properties. A row with an unknown name is appended as
// text, and since later rows search the grown list, the last row for a name wins.
void apply_overrides(properties* p, const std::vector<std::pair<std::string, std::string>>& rows) {
  for (const auto& [name, value] : rows) {
    property* found = nullptr;
    for (auto& [key, prop] : *p) {
      if (sim::iequals(key, name)) found = &prop;
    }
    if (!found) {
      p->emplace_back(name, text(value));
      continue;
    }
    if (found->type == VT_BSTR) found->text = value;
    // The property keeps its type and the text is converted to it; a text with no leading number
    // becomes 0.
    if (found->type == VT_I4) found->number = std::atoi(value.c_str());
    // Only the exact texts "true" and "1" switch the property on; any other text switches it off.
    if (found->type == VT_BOOL) found->number = value == "true" || value == "1";
  }
}

// Builds every object of a class at once. An unknown class gives an empty list, so callers that
// must refuse it check the name beforehand. The host's rows override the computer system and BIOS
// defaults, but not the disks or products.
std::vector<properties> instances_of(const sim::estate& e, const std::string& klass) {
  const std::string host = e.this_host();
  std::vector<properties> out;
  if (sim::iequals(klass, "Win32_ComputerSystem")) {
    properties p = {{"Domain", text("")},
                    {"Workgroup", text("WORKGROUP")},
                    {"Manufacturer", text("QK Simulated Hardware")},
                    {"Model", text("Simulated SQL Server host")},
                    {"Name", text(host)},
                    {"PartOfDomain", boolean(false)},
                    {"PrimaryOwnerName", text("Administrator")},
                    {"UserName", text(host + "\\Administrator")}};
    apply_overrides(&p, host_rows(e, klass));
    out.push_back(std::move(p));
  } else if (sim::iequals(klass, "Win32_BIOS")) {
    properties p = {{"Manufacturer", text("QK Simulated Hardware")},
                    {"Name", text("Simulated BIOS")},
                    {"SerialNumber", text("SIM-" + host)}};
    apply_overrides(&p, host_rows(e, klass));
    out.push_back(std::move(p));
  } else if (sim::iequals(klass, "Win32_DiskDrive") || sim::iequals(klass, "Win32_DiskPartition")) {
    int32_t index = 0;
    // Both disk classes walk the drives in the same order, so DiskIndex of a partition equals the
    // number in its drive's PNPDeviceID.
    for (const auto& [letter, folder] : e.host(host).drives) {
      if (sim::iequals(klass, "Win32_DiskDrive")) {
        out.push_back({{"InterfaceType", text("SCSI")},
                       {"Manufacturer", text("(Standard disk drives)")},
                       {"Model", text("QK Simulated Disk " + letter)},
                       {"Partitions", i4(1)},
                       {"PNPDeviceID", text("SCSI\\DISK&VEN_QK&PROD_SIMDISK\\" + std::to_string(index))},
                       {"SCSIBus", i4(0)},
                       {"SCSILogicalUnit", i4(0)},
                       {"SCSIPort", i4(0)},
                       {"SCSITargetId", i4(index)},
                       {"Signature", i4(0x51000000 + index)},
                       {"Size", text("107372805120")}});
      } else {
        // The figures agree with each other: 209713152 blocks of 512 bytes are 107373133824 bytes.
        // They are texts because such sizes do not fit in a 32-bit VT_I4.
        out.push_back({{"Name", text("Disk #" + std::to_string(index) + ", Partition #0")},
                       {"BlockSize", text("512")},
                       {"DiskIndex", i4(index)},
                       {"Index", i4(0)},
                       {"NumberOfBlocks", text("209713152")},
                       {"PrimaryPartition", boolean(true)},
                       {"StartingOffset", text("1048576")},
                       {"Size", text("107373133824")}});
      }
      ++index;
    }
  } else if (sim::iequals(klass, "MSFT_DedupVolume")) {
    for (const auto& [name, value] : host_rows(e, klass)) {
      // Each Volume row is one deduplicated volume; rows with other property names add nothing.
      if (sim::iequals(name, "Volume")) out.push_back({{"Volume", text(value)}, {"Enabled", boolean(true)}});
    }
  } else if (sim::iequals(klass, "Win32_Product")) {
    for (const auto& inst : e.instances(host)) {
      const std::string version = inst.conf().version;
      out.push_back({{"Name", text(product_name(version))},
                     {"Vendor", text("Microsoft Corporation")},
                     {"Version", text(version)},
                     {"InstallLocation", text("C:\\Program Files\\Microsoft SQL Server\\")}});
    }
  }
  return out;
}

// The connected namespace, which decides the classes and queries a services object accepts.
enum class space { cimv2, dedup };

// Answers from the simulated estate under root, or (machine set) from the machine's own system
// tree under root, where no SQL Server and no deduplicated volume exist.
class services final : public counted<IWbemServices> {
 public:
  services(std::string root, space s, bool machine = false) : root_(std::move(root)), space_(s), machine_(machine) {}
  HRESULT ExecQuery(BSTR language, BSTR query, int32_t, void*, IEnumWbemClassObject** out) override {
    std::string lang, q;
    if (!out || !wide_text::to_utf8(language, &lang) || !wide_text::to_utf8(query, &q)) return E_INVALIDARG;
    *out = nullptr;
    // The query is recognized by its text and not parsed, so an equivalent query written
    // differently is refused too.
    if (lang != "WQL" || q != kEngineQuery || space_ != space::cimv2) {
      sim::journal_append(root_, "wmi", "query refused: " + q);
      return WBEM_E_INVALID_QUERY;
    }
    return answer("Win32_Product", q, out);
  }
  HRESULT CreateInstanceEnum(BSTR klass, int32_t, void*, IEnumWbemClassObject** out) override {
    std::string k;
    if (!out || !wide_text::to_utf8(klass, &k)) return E_INVALIDARG;
    *out = nullptr;
    // Win32_Product is not in this list, so products can be reached only through ExecQuery.
    const bool known = space_ == space::dedup
                           ? sim::iequals(k, "MSFT_DedupVolume")
                           : sim::iequals(k, "Win32_ComputerSystem") || sim::iequals(k, "Win32_BIOS") ||
                                 sim::iequals(k, "Win32_DiskDrive") || sim::iequals(k, "Win32_DiskPartition");
    if (!known) return WBEM_E_INVALID_CLASS;
    return answer(k, k, out);
  }

 private:
  HRESULT answer(const std::string& klass, const std::string& query, IEnumWbemClassObject** out) {
    // The machine source returns before the estate is opened or a fault is looked up, so it works
    // without either.
    if (machine_) {
      *out = new enumerator(wmi_standin::machine_instances(root_, klass));
      return S_OK;
    }
    // Callers expect status codes from a COM method, so exceptions of the estate are turned into
    // one here.
    try {
      sim::estate e(root_);
      if (auto f = sim::faults::check(root_, "wmi", {{"query", query}, {"class", klass}})) {
        // A "missing" fault is a success with nothing in it: the caller gets S_OK and learns of
        // the absence from the first Next.
        if (f->action != "missing") return static_cast<HRESULT>(f->number("code", static_cast<int64_t>(0x80041001u)));
        *out = new enumerator({});
        return S_OK;
      }
      *out = new enumerator(instances_of(e, klass));
      return S_OK;
    } catch (const std::exception& ex) {
      return static_cast<HRESULT>(0x80041001u);  // WBEM_E_FAILED: the estate cannot be read
    }
  }
  std::string root_;
  space space_;
  bool machine_;
};

class locator final : public counted<IWbemLocator> {
 public:
  // User, password, locale and authority are ignored; the namespace alone decides whether the
  // connection succeeds.
  HRESULT ConnectServer(BSTR name_space, BSTR, BSTR, BSTR, int32_t, BSTR, void*, IWbemServices** out) override {
    std::string ns;
    if (!out || !wide_text::to_utf8(name_space, &ns)) return E_INVALIDARG;
    *out = nullptr;
    // A machine root chosen for the machine facts wins; else the estate answers, else this
    // machine's own tree.
    std::string root = wmi_standin::machine_root();
    // With no machine root and an estate at /e, machine is false and root becomes /e. With
    // neither, machine is true and root is still empty, which the fallback to "/" below handles.
    const bool machine = !root.empty() || estate_root().empty();
    if (!machine) root = estate_root();
    if (machine && root.empty()) root = "/";
    if (sim::iequals(ns, "ROOT\\CIMV2") || sim::iequals(ns, "\\\\.\\root\\cimv2")) {
      *out = new services(root, space::cimv2, machine);
    } else if (sim::iequals(ns, "\\\\.\\Root\\Microsoft\\Windows\\Deduplication") ||
               sim::iequals(ns, "Root\\Microsoft\\Windows\\Deduplication")) {
      *out = new services(root, space::dedup, machine);
    } else {
      return WBEM_E_INVALID_NAMESPACE;
    }
    return S_OK;
  }
};

}  // namespace

HRESULT wmi_create_locator(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Both accepted identifiers get the same pointer. The new locator's first reference belongs to
  // the caller.
  if (!(iid == IID_IWbemLocator) && !(iid == IID_IUnknown)) return E_NOINTERFACE;
  *object = static_cast<IWbemLocator*>(new locator);
  return S_OK;
}
