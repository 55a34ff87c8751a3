/*
 * Answers the Windows version questions from one process-wide identity record. Tests replace the
 * record through set and reset, and each query works on a copy taken under the lock, so it never
 * mixes two identities. Two queries in a row may still see different identities if a set comes
 * between them.
 */
#include "standins/win/winversion.h"

#include <unistd.h>

#include <mutex>

namespace win_version {
namespace {

struct state {
  std::mutex lock;
  identity id;
};

state& st() {
  // The state is never destroyed, so queries stay valid while other static objects are torn down
  // at exit.
  static state* s = new state;
  return *s;
}

identity snapshot() {
  state& s = st();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.id;
}

}  // namespace

identity current() { return snapshot(); }

void set(const identity& id) {
  state& s = st();
  std::lock_guard<std::mutex> hold(s.lock);
  s.id = id;
}

void reset() { set(identity{}); }

bool get_version(version_record& r) {
  identity id = snapshot();
  // The size checks all come before the first write, so a refused record keeps its old contents.
  if (r.size == EXTENDED_SIZE && !id.extended_record) return false;
  if (r.size == BASIC_SIZE && !id.basic_record) return false;
  if (r.size != EXTENDED_SIZE && r.size != BASIC_SIZE) return false;
  r.major = id.major;
  r.minor = id.minor;
  r.build = id.build;
  r.platform_id = id.platform_id;
  r.service_pack = id.service_pack;
  if (r.size == EXTENDED_SIZE) {
    r.sp_major = id.sp_major;
    r.sp_minor = id.sp_minor;
    r.suite_mask = id.suite_mask;
    r.product_type = id.product_type;
  }
  return true;
}

const void* kernel32_handle() {
  // Only the address matters: it serves as a handle that is not null and stays the same for the
  // whole run.
  static const char module_tag = 0;
  return snapshot().kernel32 ? &module_tag : nullptr;
}

bool has_native_system_info() { return snapshot().native_system_info; }

void get_system_info(system_info& out, bool native) {
  identity id = snapshot();
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // An identity with 0 processors takes the online count of the real machine, and 1 if that cannot
  // be had.
  out.processors = id.processors ? id.processors : static_cast<uint32_t>(online > 0 ? online : 1);
  // A 32-bit view of a 64-bit machine sees an x86 processor.
  out.processor_architecture =
      native ? id.processor_architecture : (id.processor_architecture == 9 ? 0 : id.processor_architecture);
  long page = sysconf(_SC_PAGESIZE);
  out.page_size = static_cast<uint32_t>(page > 0 ? page : 4096);
}

bool version_at_least(uint32_t major, uint32_t minor, uint16_t sp_major) {
  identity id = snapshot();
  // The first part that differs decides: actual 10.0 against 6.3 is true on 10 > 6, and the minor
  // 0 is not compared with 3.
  if (id.actual_major != major) return id.actual_major > major;
  if (id.actual_minor != minor) return id.actual_minor > minor;
  return id.sp_major >= sp_major;
}

bool version_exactly(uint32_t major, uint32_t minor, uint16_t sp_major, uint16_t sp_minor) {
  identity id = snapshot();
  return id.actual_major == major && id.actual_minor == minor && id.sp_major >= sp_major && id.sp_minor >= sp_minor;
}

bool has_product_info() { return snapshot().product_info_entry; }

uint32_t product_info(uint32_t, uint32_t, uint16_t, uint16_t) { return snapshot().product_info; }

int server_r2_metric() { return snapshot().server_r2; }

}  // namespace win_version
