// The 32-bit status values that Windows-shaped services answer and that the version record raises.
#pragma once

#include <cstdint>

#include "standins/win/com.h"

constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
