// COM's thread set-up, which the mail-store code makes too: apart from the WMI stand-in, whose
// queries read the simulated SQL Server's estate, so the programs without SQL Server never load it.
#include "standins/win/wmi.h"

namespace {
thread_local int com_init_depth = 0;
}  // namespace

namespace wmi_standin {
int com_depth() { return com_init_depth; }
}  // namespace wmi_standin

HRESULT CoInitializeEx(void*, uint32_t) {
  ++com_init_depth;
  return S_OK;
}
HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
void CoUninitialize() {
  if (com_init_depth > 0) --com_init_depth;
}
