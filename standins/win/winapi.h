// The Windows shapes the estate-backed stand-ins share (registry views, WMI, the cluster API,
// the shell): handle types, status codes and the thread's last error. Values only, except the
// last error, which is per thread.
#pragma once

#include <cstdint>

using LSTATUS = long;
using DWORD = uint32_t;

inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_INVALID_HANDLE = 6;
inline constexpr long ERROR_INVALID_DATA = 13;
inline constexpr long ERROR_INVALID_PARAMETER = 87;
inline constexpr long ERROR_MORE_DATA = 234;
inline constexpr long ERROR_NO_MORE_ITEMS = 259;
inline constexpr long ERROR_IO_PENDING = 997;
inline constexpr long ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr long RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr long ERROR_RESOURCE_NOT_FOUND = 5007;
inline constexpr long ERROR_INVALID_STATE = 5023;
inline constexpr long ERROR_CLUSTER_NODE_NOT_FOUND = 5042;

DWORD GetLastError();
void SetLastError(DWORD code);
