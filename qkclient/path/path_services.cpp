// The dispatch of the path services to the installed table.
#include "path/path_services.h"

#include <atomic>

#include "base/exceptions.h"

namespace path_services {
namespace {

// Passes each path question to the table installed at that moment, loading the atomic pointer anew
// per call, so a newly installed table answers from the next call on; the pointer starts at
// posix_table.
std::atomic<const table*> g_table{&posix_table};

}  // namespace

// Just the pointer is stored, so the table must outlive its use.
void install(const table* services) { g_table.store(services ? services : &posix_table); }

uint32_t GetFileAttributes(const upath& path) { return g_table.load()->GetFileAttributes(path); }

int32_t GetReparsePointInfo(const upath& path, upath& target, uint32_t& tag, upath& second) {
  return g_table.load()->GetReparsePointInfo(path, target, tag, second);
}

bool getVolumeGuid(const upath& path, upath& guid) { return g_table.load()->getVolumeGuid(path, guid); }

int32_t volume_fs_kind(const upath& path) { return g_table.load()->volume_fs_kind(path); }

ustring getfullpathname(const upath& path) { return g_table.load()->getfullpathname(path); }

ustring last_error_text() {
  platerror error;
  // Captured first, before another system call can replace the error.
  error.capture();
  return error.describe();
}

}  // namespace path_services
