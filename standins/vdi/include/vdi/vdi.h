// The Virtual Device Interface as the product sees it: the configuration and command records, the
// result codes and the two client interfaces with their COM method names. The set is obtained from
// CoCreateInstance (standins/win/com.h) or vdi_create_client_set. A set object is used by the
// thread that created it; each device object by one transfer thread at a time; SignalAbort and
// Close may be called from any thread.
#pragma once

#include <cstdint>

#include "vdi/com_base.h"

struct VDConfig {
  uint32_t deviceCount;
  uint32_t features;
  uint32_t prefixZoneSize;
  uint32_t alignment;
  uint32_t softFileMarkBlockSize;
  uint32_t EOMWarningSize;
  uint32_t serverTimeOut;
  uint32_t blockSize;
  uint32_t maxIODepth;
  uint32_t maxTransferSize;
  uint32_t bufferAreaSize;
};
static_assert(sizeof(VDConfig) == 44);

struct VDC_Command {
  uint32_t commandCode;
  uint32_t size;
  uint64_t position;
  uint8_t* buffer;
};
static_assert(sizeof(VDC_Command) == 24);

// Command codes.
inline constexpr uint32_t VDC_Read = 1;
inline constexpr uint32_t VDC_Write = 2;
inline constexpr uint32_t VDC_ClearError = 3;
inline constexpr uint32_t VDC_Flush = 12;

// Feature bits of VDConfig::features as the server fills them.
inline constexpr uint32_t VDF_WriteMedia = 0x10000;  // the server writes: a backup
inline constexpr uint32_t VDF_ReadMedia = 0x20000;   // the server reads: a restore

inline constexpr uint32_t VD_INFINITE = 0xFFFFFFFFu;

// Result codes (facility 0x77).
inline constexpr HRESULT VD_E_NOTOPEN = static_cast<HRESULT>(0x80770002u);
inline constexpr HRESULT VD_E_TIMEOUT = static_cast<HRESULT>(0x80770003u);
inline constexpr HRESULT VD_E_ABORT = static_cast<HRESULT>(0x80770004u);
inline constexpr HRESULT VD_E_SECURITY = static_cast<HRESULT>(0x80770005u);
inline constexpr HRESULT VD_E_INVALID = static_cast<HRESULT>(0x80770006u);
inline constexpr HRESULT VD_E_INSTANCE_NAME = static_cast<HRESULT>(0x80770007u);
inline constexpr HRESULT VD_E_NOTSUPPORTED = static_cast<HRESULT>(0x80770009u);
inline constexpr HRESULT VD_E_MEMORY = static_cast<HRESULT>(0x8077000Au);
inline constexpr HRESULT VD_E_UNEXPECTED = static_cast<HRESULT>(0x8077000Bu);
inline constexpr HRESULT VD_E_PROTOCOL = static_cast<HRESULT>(0x8077000Cu);
inline constexpr HRESULT VD_E_OPEN = static_cast<HRESULT>(0x8077000Du);
inline constexpr HRESULT VD_E_CLOSE = static_cast<HRESULT>(0x8077000Eu);
inline constexpr HRESULT VD_E_RESOURCE = static_cast<HRESULT>(0x8077000Fu);

// {40700425-0080-11D2-851F-00C04FC21759}
inline constexpr CLSID CLSID_MSSQL_ClientVirtualDeviceSet = {
    0x40700425, 0x0080, 0x11D2, {0x85, 0x1F, 0x00, 0xC0, 0x4F, 0xC2, 0x17, 0x59}};
// {D0E6EB07-7A62-11D2-8573-00C04FC21759}
inline constexpr IID IID_IClientVirtualDeviceSet2 = {
    0xD0E6EB07, 0x7A62, 0x11D2, {0x85, 0x73, 0x00, 0xC0, 0x4F, 0xC2, 0x17, 0x59}};

class IClientVirtualDevice : public IUnknown {
 public:
  // The next command of the server; VD_E_TIMEOUT when none came in time, VD_E_CLOSE once the
  // server has finished, VD_E_ABORT after an abort.
  virtual HRESULT GetCommand(uint32_t timeout_ms, VDC_Command** command) = 0;
  // Hands a command back with its Windows completion code (0 = done) and the bytes moved.
  virtual HRESULT CompleteCommand(VDC_Command* command, uint32_t completion_code, uint32_t bytes_transferred,
                                  uint64_t position) = 0;

 protected:
  ~IClientVirtualDevice() = default;
};

class IClientVirtualDeviceSet : public IUnknown {
 public:
  virtual HRESULT Create(const char16_t* name, VDConfig* config) = 0;
  // Waits until the server has opened the set and copies its configuration.
  virtual HRESULT GetConfiguration(uint32_t timeout_ms, VDConfig* config) = 0;
  virtual HRESULT OpenDevice(const char16_t* name, IClientVirtualDevice** device) = 0;
  // Ends the set. With devices still transferring: VD_E_OPEN, and the set is aborted.
  virtual HRESULT Close() = 0;
  virtual HRESULT SignalAbort() = 0;

 protected:
  ~IClientVirtualDeviceSet() = default;
};

class IClientVirtualDeviceSet2 : public IClientVirtualDeviceSet {
 public:
  // instance null or empty: the default instance of this host.
  virtual HRESULT CreateEx(const char16_t* instance, const char16_t* name, VDConfig* config) = 0;

 protected:
  ~IClientVirtualDeviceSet2() = default;
};

// A new client set (reference count 1) for IID_IClientVirtualDeviceSet2 or IID_IUnknown;
// E_NOINTERFACE (0x80004002) for any other interface.
HRESULT vdi_create_client_set(REFIID iid, void** object);
