// The product's side of one virtual device in the simulator's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "vdi/vdi.h"

// Keeps what a backup writes to the device in store, and serves it back to a restore.
inline void serve_device(IClientVirtualDevice* dev, std::string* store) {
  size_t at = 0;
  VDC_Command* cmd = nullptr;
  while (dev->GetCommand(30000, &cmd) == 0) {
    uint32_t bytes = 0, code = 0;
    if (cmd->commandCode == VDC_Write) {
      store->append(reinterpret_cast<char*>(cmd->buffer), cmd->size);
      bytes = cmd->size;
    } else if (cmd->commandCode == VDC_Read) {
      bytes = static_cast<uint32_t>(std::min<size_t>(cmd->size, store->size() - at));
      std::memcpy(cmd->buffer, store->data() + at, bytes);
      at += bytes;
      if (bytes < cmd->size) code = 38;
    }
    dev->CompleteCommand(cmd, code, bytes, 0);
  }
}
