// COM activation for the Windows-shaped stand-ins: CoCreateInstance hands out the object of the
// stand-in that serves a class id (the virtual device set and the WMI locator; more classes register through
// win_com::register_class). Any thread.
#pragma once

#include <cstdint>

#include "vdi/com_base.h"

inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;

inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

// A new object of class clsid for interface iid. REGDB_E_CLASSNOTREG for a class no stand-in
// serves or a context without CLSCTX_INPROC_SERVER; CLASS_E_NOAGGREGATION with an outer object.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object);

namespace win_com {

using factory = HRESULT (*)(REFIID iid, void** object);
// Makes clsid creatable (replacing an earlier factory of that class).
void register_class(const CLSID& clsid, factory make);

}  // namespace win_com
