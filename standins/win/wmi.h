// WMI as the version checks and machine reports query it. With a machine root chosen
// (wmi_standin::set_machine_root, $QKSQL_WMI_ROOT), or without a simulated estate, the machine
// classes answer from that Linux system tree ("/" by default; standins/win/wmi_machine.h) and
// there is no SQL Server product and no deduplicated volume. Otherwise everything is answered from
// the estate of the simulated SQL Server for this host ($QKSQL_SIM_ROOT, $QKSQL_SIM_HOST):
//   ROOT\CIMV2, the one WQL text of the engine check: one Win32_Product per instance of the host;
//   \\.\root\cimv2 Win32_ComputerSystem, Win32_BIOS, Win32_DiskDrive, Win32_DiskPartition: the
//     host's facts (hosts/<HOST>/host.conf table wmi overrides them; one drive per mapped letter);
//   \\.\Root\Microsoft\Windows\Deduplication MSFT_DedupVolume: the wmi rows of that class.
// Any other query text is WBEM_E_INVALID_QUERY. The fault point "wmi" (selector query=<class or
// text>) answers `missing` (no objects), `fail code=N`, or `too_late` (CoInitializeSecurity).
// Objects are reference counted; each may be used by one thread at a time. BSTRs are
// length-prefixed UTF-16.
#pragma once

#include <cstdint>

#include "standins/win/com.h"

using BSTR = char16_t*;

BSTR SysAllocString(const char16_t* text);
uint32_t SysStringLen(BSTR text);
void SysFreeString(BSTR text);
HRESULT VarBstrCat(BSTR left, BSTR right, BSTR* result);

inline constexpr uint16_t VT_EMPTY = 0;
inline constexpr uint16_t VT_I4 = 3;
inline constexpr uint16_t VT_BSTR = 8;
inline constexpr uint16_t VT_BOOL = 11;
inline constexpr int16_t VARIANT_TRUE = -1;
inline constexpr int16_t VARIANT_FALSE = 0;

struct VARIANT {
  uint16_t vt;
  uint16_t reserved1, reserved2, reserved3;
  union {
    int32_t lVal;
    int16_t boolVal;
    BSTR bstrVal;
    int64_t llVal;
  };
};
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);

inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr int32_t WBEM_INFINITE = -1;
inline constexpr uint32_t COINIT_MULTITHREADED = 0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 2;
inline constexpr uint32_t CLSCTX_ALL = 0x17;

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
inline constexpr CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {DC12A687-737F-11CF-884D-00AA004B2E24}
inline constexpr IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

HRESULT CoInitializeEx(void* reserved, uint32_t model);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
HRESULT CoInitializeSecurity(void* descriptor, int32_t services, void* service_list, void* reserved,
                             uint32_t authn_level, uint32_t imp_level, void* auth_list, uint32_t capabilities,
                             void* reserved3);
HRESULT CoSetProxyBlanket(IUnknown* proxy, uint32_t authn_service, uint32_t authz_service, char16_t* principal,
                          uint32_t authn_level, uint32_t imp_level, void* auth_info, uint32_t capabilities);

class IWbemClassObject : public IUnknown {
 public:
  // The property's value (VT_BSTR, VT_I4 or VT_BOOL); WBEM_E_NOT_FOUND for another name.
  virtual HRESULT Get(const char16_t* name, int32_t flags, VARIANT* value, int32_t* type, int32_t* flavor) = 0;

 protected:
  ~IWbemClassObject() = default;
};

class IEnumWbemClassObject : public IUnknown {
 public:
  // One object a call; WBEM_S_FALSE with *returned 0 at the end.
  virtual HRESULT Next(int32_t timeout, uint32_t count, IWbemClassObject** objects, uint32_t* returned) = 0;

 protected:
  ~IEnumWbemClassObject() = default;
};

class IWbemServices : public IUnknown {
 public:
  virtual HRESULT ExecQuery(BSTR language, BSTR query, int32_t flags, void* context, IEnumWbemClassObject** out) = 0;
  virtual HRESULT CreateInstanceEnum(BSTR klass, int32_t flags, void* context, IEnumWbemClassObject** out) = 0;

 protected:
  ~IWbemServices() = default;
};

class IWbemLocator : public IUnknown {
 public:
  virtual HRESULT ConnectServer(BSTR name_space, BSTR user, BSTR password, BSTR locale, int32_t flags, BSTR authority,
                                void* context, IWbemServices** out) = 0;

 protected:
  ~IWbemLocator() = default;
};

// The factory CoCreateInstance uses for CLSID_WbemLocator.
HRESULT wmi_create_locator(REFIID iid, void** object);

namespace wmi_standin {
// CoInitialize calls not yet balanced by CoUninitialize on this thread.
int com_depth();
}  // namespace wmi_standin
