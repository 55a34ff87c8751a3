/*
 * Queries Windows Management Instrumentation and turns the answers into XML elements, a machine
 * name, a VMware check and a list of volumes. Each operation opens a com_scope, then a connection
 * to a namespace, and walks the objects of a class through connection::each, which hands them to a
 * visitor. The constructor runs its queries once and keeps the results in the elements that
 * system_text() and system_file() later print; the static methods query anew on each call and keep
 * nothing. COM must outlive the connection, so the scope is declared first and destroyed last.
 */
#include "sqlplugin/sql/wmi.h"

#include <cstdio>
#include <initializer_list>
#include <string>

#include "base/debug.h"
#include "base/xflag.h"
#include "file/filemem.h"
#include "sqlplugin/sql/sql_text.h"
#include "standins/win/com.h"
#include "standins/win/wmi.h"
#include "text/entities.h"

namespace {

// The dot stands for the local machine, so no query goes over the network to another host.
const char16_t kCimv2[] = u"\\\\.\\root\\cimv2";
const char16_t kDedup[] = u"\\\\.\\Root\\Microsoft\\Windows\\Deduplication";

// RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
// EOAC_NONE.
constexpr uint32_t kAuthnDefault = 0xFFFFFFFFu, kAuthzNone = 0, kAuthnLevelDefault = 0, kImpersonate = 3, kEoacNone = 0;
// WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_SHALLOW.
constexpr int32_t kEnumFlags = 0x31;

const std::initializer_list<const char16_t*> kComputerSystem = {
    u"Domain", u"Manufacturer", u"Model", u"Name", u"PartOfDomain", u"PrimaryOwnerName", u"UserName"};
// detect_vmware() reads this same list and then looks for "SerialNumber"; without that name here
// it would find no virtual machine.
const std::initializer_list<const char16_t*> kBios = {u"Manufacturer", u"Name", u"SerialNumber"};
const std::initializer_list<const char16_t*> kDiskDrive = {
    u"InterfaceType",   u"Manufacturer", u"Model",        u"Partitions", u"PNPDeviceID", u"SCSIBus",
    u"SCSILogicalUnit", u"SCSIPort",     u"SCSITargetId", u"Signature",  u"Size"};
const std::initializer_list<const char16_t*> kDiskPartition = {
    u"Name", u"BlockSize", u"DiskIndex", u"Index", u"NumberOfBlocks", u"PrimaryPartition", u"StartingOffset", u"Size"};

// Bit 0x8000 of debug word 21: no WMI call at all.
bool switched_off() { return xflag_bit(21, 0x8000); }

// The developer traces: bit 0x400000 of debug word 19.
bool tracing() { return xflag_bit(19, 0x400000); }

// Clears the pointer as well, so a second release does nothing. The connection depends on this:
// its constructor may drop the services and its destructor then releases them again.
template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// A connection to a WMI namespace through the locator; null services when any step failed.
struct connection {
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;

  // When blanket is set, the security settings are put on this one proxy. In this file that goes
  // with com_scope(false), while com_scope(true) sets them for the process and goes with blanket
  // false.
  connection(const char16_t* name_space, bool blanket) {
    if (CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_ALL, IID_IWbemLocator, reinterpret_cast<void**>(&locator)) <
            0 ||
        !locator)
      return;
    // ConnectServer takes a BSTR, which carries its length in front of the text, so a plain
    // literal will not do. The caller keeps ownership and frees it after the call.
    BSTR ns = SysAllocString(name_space);
    HRESULT hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(ns);
    // The blanket is tried only after a successful connect, when services is there to receive it.
    // If it fails the services are dropped, so callers have a single thing to test: services is
    // null or usable.
    if (hr < 0 || (blanket && CoSetProxyBlanket(services, kAuthnDefault, kAuthzNone, nullptr, kAuthnLevelDefault,
                                                kImpersonate, nullptr, kEoacNone) < 0))
      release(services);
  }
  ~connection() {
    // The services came from the locator and go first, in reverse order of creation.
    release(services);
    release(locator);
  }
  // A copy would hold the same raw pointers and release them a second time.
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // The objects of a class, one at a time; the visitor receives each.
  template <class F>
  int64_t each(const char16_t* klass, F&& visit) {
    // A failed connection counts as a class without objects, so callers may call this without
    // testing services first.
    if (!services) return 0;
    IEnumWbemClassObject* objects = nullptr;
    BSTR name = SysAllocString(klass);
    HRESULT hr = services->CreateInstanceEnum(name, kEnumFlags, nullptr, &objects);
    SysFreeString(name);
    if (hr < 0 || !objects) return 0;
    int64_t count = 0;
    for (;;) {
      IWbemClassObject* object = nullptr;
      uint32_t returned = 0;
      // The end of the list is not an error code: Next then succeeds with returned at 0, which is
      // why the count is tested too. The wait has no time limit, so a provider that does not
      // answer holds the calling thread.
      if (objects->Next(WBEM_INFINITE, 1, &object, &returned) < 0 || returned == 0 || !object) break;
      ++count;
      visit(object);
      // The object belongs to this loop and lives only for the visit; a visitor that wants to keep
      // something must copy it out.
      object->Release();
    }
    objects->Release();
    return count;
  }
};

// The text of a property when it is one; false otherwise.
bool text_property(IWbemClassObject* object, const char16_t* name, ustring& out) {
  VARIANT v;
  VariantInit(&v);
  bool ok = object->Get(name, 0, &v, nullptr, nullptr) >= 0 && v.vt == VT_BSTR;
  // The text is copied before VariantClear frees the string. On failure out keeps its old value,
  // so callers should look at the result first.
  if (ok) out = from_utf16(v.bstrVal);
  VariantClear(&v);
  return ok;
}

// The properties of one object, in the order of the names: numbers and switches as attributes,
// texts as child elements; a property that cannot be read or has another type is left out.
void add_properties(const xml_messagep& element, const std::initializer_list<const char16_t*>& names,
                    IWbemClassObject* object) {
  for (const char16_t* name : names) {
    VARIANT v;
    VariantInit(&v);
    // A property that cannot be read skips only itself; the remaining names are still tried.
    if (object->Get(name, 0, &v, nullptr, nullptr) < 0) continue;
    const ustring key = from_utf16(name);
    if (v.vt == VT_I4) {
      // The longest value, "-2147483648", takes 11 characters and the closing zero, so 16 bytes
      // are enough.
      char number[16];
      snprintf(number, sizeof number, "%d", static_cast<int>(v.lVal));
      element->set(key, number);
    } else if (v.vt == VT_BSTR) {
      xml_messagep child = new xml_message(key);
      // The text is stored with its markup characters turned into entities; a reader that wants
      // the raw value has to unescape it, as detect_vmware() does.
      child->set_text(xml_message::convert_toentity(from_utf16(v.bstrVal), false));
      element->add_child(child);
    } else if (v.vt == VT_BOOL) {
      // A true VARIANT_BOOL is -1, not 1, so the value is tested for being non-zero.
      element->set(key, v.boolVal ? "true" : "false");
    }
    VariantClear(&v);
  }
}

// The objects of a class, each as a new child of the tag (or all into the parent itself).
int64_t enumerate(connection& c, const char16_t* klass, const char* child_tag, const xml_messagep& parent,
                  const std::initializer_list<const char16_t*>& names) {
  return c.each(klass, [&](IWbemClassObject* object) {
    // Without a tag the properties go straight into the parent, which suits classes that describe
    // the one machine, such as its BIOS.
    if (!child_tag) {
      add_properties(parent, names, object);
      return;
    }
    xml_messagep child = new xml_message(child_tag);
    add_properties(child, names, object);
    parent->add_child(child);
  });
}

// COM for the span of one operation, with the process's security set up for the queries that ask
// for it.
struct com_scope {
  bool ok;
  // CoInitialize also succeeds when the thread already has COM, and that call must be balanced as
  // well; only a failed one must not be. security_ok has its default of true before this body
  // runs, so it turns false only when security was asked for and refused.
  explicit com_scope(bool security) : ok(CoInitialize(nullptr) >= 0) {
    if (ok && security)
      security_ok = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, kAuthnLevelDefault, kImpersonate, nullptr,
                                         kEoacNone, nullptr) >= 0;
  }
  ~com_scope() {
    if (ok) CoUninitialize();
  }
  com_scope(const com_scope&) = delete;
  com_scope& operator=(const com_scope&) = delete;
  bool security_ok = true;
};

}  // namespace

// The elements are created before any early return, so the accessors and system_text() have all
// five to work with even when the queries are switched off or COM fails.
WMI::WMI()
    : system_(new xml_message("WindowsSystem")),
      bios_(new xml_message("System")),
      logical_disks_(new xml_message("LogicalDisks")),
      partitions_(new xml_message("Partitions")),
      physical_drives_(new xml_message("PhysicalDrives")) {
  if (switched_off()) {
    if (tracing()) debug::printf("WMI::WMI() avoiding any WMI calls");
    return;
  }
  if (tracing()) debug::printf("WMI::WMI()");
  com_scope com(false);
  if (!com.ok) return;
  connection c(kCimv2, true);
  if (!c.services) return;
  drive_count_ = enumerate(c, u"Win32_DiskDrive", "PhysicalDrive", physical_drives_, kDiskDrive);
  partition_count_ = enumerate(c, u"Win32_DiskPartition", "Partition", partitions_, kDiskPartition);
  enumerate(c, u"Win32_ComputerSystem", nullptr, system_, kComputerSystem);
  enumerate(c, u"Win32_BIOS", nullptr, bios_, kBios);
}

WMI::~WMI() {
  if (tracing()) debug::printf("WMI::~WMI()");
}

// Gives, for example, "corp.local\PC1" for domain "corp.local" and name "PC1".
ustring WMI::get_domain_and_machine() {
  if (tracing()) debug::printf("WMI::get_domain_and_machine() called");
  if (switched_off()) {
    if (tracing()) debug::printf("WMI::get_domain_and_machine() avoiding any WMI calls");
    return ustring();
  }
  ustring result;
  com_scope com(true);
  if (com.ok && com.security_ok) {
    connection c(kCimv2, false);
    bool first = true;
    c.each(u"Win32_ComputerSystem", [&](IWbemClassObject* object) {
      // The visitor has no means to end the enumeration, so objects after the first are passed
      // over here.
      if (!first) return;
      first = false;
      ustring domain, name;
      // The workgroup is asked for only when the domain is unreadable, not a text, or empty. If
      // both fail, the result stays empty.
      if ((!text_property(object, u"Domain", domain) || domain.isempty()) &&
          (!text_property(object, u"Workgroup", domain) || domain.isempty()))
        return;
      result = domain + "\\";
      if (text_property(object, u"Name", name) && !name.isempty()) result += name;
    });
  }
  if (tracing()) debug::printf("WMI::get_domain_and_machine() exiting 0x%x", 0u);
  return result;
}

// "VMware-56 4d-AB" gives "564dab". The digits are not checked, so a serial of just "VMware-" is
// accepted with an empty uuid. A serial without the prefix leaves uuid empty, because it is
// cleared first.
bool WMI::vmware_uuid(const ustring& serial, ustring& uuid) {
  static const char kPrefix[] = "VMware-";
  // sizeof counts the closing zero, hence the 1 taken off: 8 - 1 = 7 characters to compare. The
  // length test comes first so that the comparison does not read beyond a shorter serial.
  const int32_t n = static_cast<int32_t>(sizeof kPrefix) - 1;
  uuid = ustring();
  if (serial.bytelength() < n || std::string(serial.c_str(), static_cast<size_t>(n)) != kPrefix) return false;
  std::string digits;
  for (const char* p = serial.c_str() + n; *p; ++p)
    if (*p != ' ' && *p != '-') digits += *p;
  uuid = ustring(digits).lower();
  return true;
}

bool WMI::detect_vmware(int32_t& a, int32_t& b, ustring& uuid) {
  if (tracing()) debug::printf("WMI::detect_vmware() called");
  if (switched_off()) {
    if (tracing()) debug::printf("WMI::detect_vmware() avoiding any WMI calls");
    return false;
  }
  a = b = 0;
  uuid = ustring();
  xml_messagep info = new xml_message("VMINFO");
  {
    // The inner block closes the connection and COM before the answer is examined; info is plain
    // XML by then and needs neither.
    com_scope com(false);
    if (!com.ok) return false;
    connection c(kCimv2, true);
    if (!c.locator) return false;
    enumerate(c, u"Win32_BIOS", nullptr, info, kBios);
  }
  xml_messagep serial = info->find_child("SerialNumber");
  // add_properties() stored the serial with entities, so it is unescaped before the prefix and
  // digits are read.
  bool found = serial && vmware_uuid(xml_unescape(serial->get_text()), uuid);
  if (tracing()) debug::printf("WMI::detect_vmware() %d", found ? 1 : 0);
  return found;
}

std::vector<upath> WMI::get_dedup_volume_list() {
  if (tracing()) debug::printf("WMI::get_dedup_volume_list() called");
  std::vector<upath> volumes;
  if (switched_off()) {
    if (tracing()) debug::printf("WMI::get_dedup_volume_list() avoiding any WMI calls");
    return volumes;
  }
  com_scope com(true);
  if (com.ok && com.security_ok) {
    connection c(kDedup, false);
    if (c.services) {
      c.each(u"MSFT_DedupVolume", [&](IWbemClassObject* object) {
        VARIANT enabled;
        VariantInit(&enabled);
        // Only a readable, boolean and true Enabled lets the volume in; a missing or differently
        // typed property counts as off.
        bool on = object->Get(u"Enabled", 0, &enabled, nullptr, nullptr) >= 0 && enabled.vt == VT_BOOL &&
                  enabled.boolVal != 0;
        VariantClear(&enabled);
        ustring volume;
        if (!on || !text_property(object, u"Volume", volume)) return;
        if (tracing()) debug::printf("get_dedup_volume_list_impl() Volume = %s", volume.c_str());
        volumes.emplace_back(volume, 2);
      });
    }
  }
  if (tracing()) debug::printf("WMI::get_dedup_volume_list() Num of volumes = %d", static_cast<int>(volumes.size()));
  for (size_t i = 0; tracing() && i < volumes.size(); ++i)
    debug::printf("WMI::get_dedup_volume_list() exiting 0x%x", 0u);
  return volumes;
}

ustring WMI::system_text() {
  ustring text;
  // The list holds addresses so that the loop does not copy the element pointers. The order here
  // is the order of the document.
  for (const xml_messagep* e : {&bios_, &system_, &physical_drives_, &logical_disks_, &partitions_})
    text += (*e)->write_to_string("\n", true);
  return text;
}

// The five texts are siblings, and an XML document needs a single root, which the Machine tags
// supply.
fileref WMI::system_file() {
  fileref file;
  file.attach(new filelist(1000));
  file.append("<Machine>");
  file.append_string(system_text());
  file.append("</Machine>");
  return file;
}
