/*
 * Gives callers the Linux side of the optional Windows libraries: process counters are read from
 * /proc, links are made with symlink(), and the directory and wireless calls answer E_FAIL after
 * clearing the out pointer they were given. Callers reach the wrappers through the set that get()
 * builds; the wrappers' constructors trace their state, and WinPsapi settles there whether it is
 * usable. Calls on one wrapper run one at a time under its own lock. Apart from that set, a
 * Windows library name can be turned into a .so path beside the program and loaded.
 */
#include "platform/optional_libraries.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/xflag.h"
#include "platform/native_path.h"

namespace {

// Never returns an empty string: "/srv/app/qk" gives "/srv/app", "/qk" gives "/", and a failed
// readlink gives ".".
std::string program_folder() {
  char path[4096];
  // readlink() writes no terminating zero, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string p = path;
  size_t cut = p.rfind('/');
  return cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
}

std::string proc_file(uint32_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

}  // namespace

ustring optional_library_file(const ustring& windows_name) {
  std::string stem = windows_name.c_str();
  size_t slash = stem.find_last_of("/\\");
  // Dropping the folder part, with either separator, keeps the result inside the program's folder.
  if (slash != std::string::npos) stem.erase(0, slash + 1);
  // The length test leaves a bare ".dll" as it is, so the stem never becomes empty here.
  if (stem.size() > 4 && strcasecmp(stem.c_str() + stem.size() - 4, ".dll") == 0) stem.resize(stem.size() - 4);
  for (char& c : stem) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string folder = program_folder();
  if (folder.back() != '/') folder += '/';
  return ustring(folder + "lib" + stem + ".so");
}

void* load_optional_library(const ustring& windows_name) {
  // The path holds a '/', so dlopen() does not search the system's library folders. RTLD_NOW makes
  // unresolved functions fail here instead of at a later call.
  return dlopen(optional_library_file(windows_name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

WinPsapi::WinPsapi() {
  mutex_scope hold(lock_);
  // The flag is read once, at construction; with it set the wrapper stays unusable and traces
  // nothing.
  if (xflag_bit(18, 0x800)) return;
  usable_ = access("/proc/self/status", R_OK) == 0;
  debug::printf(usable_ ? "PSAPI was loaded, VMSize statistics are enabled."
                        : "PSAPI could not be loaded, VMSize statistics are disabled.");
}

bool WinPsapi::pagefile_usage(uint32_t pid, uint32_t& mib) {
  mutex_scope hold(lock_);
  mib = 0;
  if (!usable_) return false;
  std::ifstream in(proc_file(pid, "status"));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long kib = 0;
    if (sscanf(line.c_str(), "VmSwap: %llu kB", &kib) == 1) {
      // Rounds down: 5000 kB gives 4 MiB, anything below 1024 kB gives 0.
      mib = static_cast<uint32_t>(kib >> 10);
      return true;
    }
  }
  return false;  // the counters could not be read: no figure rather than a false 0
}

bool WinPsapi::processor_time(uint32_t pid, double& seconds) {
  mutex_scope hold(lock_);
  seconds = 0;
  if (pid == 0) return false;
  std::ifstream in(proc_file(pid, "stat"));
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the name: state is field 3, utime 14, stime 15, starttime 22.
  if (f.size() < 20) return true;
  // f[0] is field 3, so field n is f[n - 3]: 14 is f[11], 15 is f[12] and 22 is f[19].
  unsigned long long utime = strtoull(f[11].c_str(), nullptr, 10);
  unsigned long long stime = strtoull(f[12].c_str(), nullptr, 10);
  unsigned long long start = strtoull(f[19].c_str(), nullptr, 10);
  long ticks = sysconf(_SC_CLK_TCK);
  // With 100 ticks a second, utime 250 and stime 50 give 3.0 seconds.
  if (start != 0 && ticks > 0) seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  return true;
}

WinActiveDS::WinActiveDS() {
  mutex_scope hold(lock_);
  debug::printf("ActiveDS could not be loaded, MAPI code will have problems.");
}

HRESULT WinActiveDS::get_object(const ustring&, const void*, void** object) {
  mutex_scope hold(lock_);
  if (object) *object = nullptr;
  return E_FAIL;
}

HRESULT WinActiveDS::open_object(const ustring&, const ustring&, const ustring&, uint32_t, const void*, void** object) {
  mutex_scope hold(lock_);
  if (object) *object = nullptr;
  return E_FAIL;
}

WinKernel32::WinKernel32() {
  mutex_scope hold(lock_);
  debug::printf("Kernel32 Vista extensions were loaded.");
}

// The folder flag is ignored because a Linux link does not record what kind of target it has. An
// existing link path is not replaced; symlink() fails and the answer is 0.
int WinKernel32::create_symbolic_link(const ustring& link, const ustring& target, bool) {
  mutex_scope hold(lock_);
  std::string native_link, native_target, why;
  if (!native_path::map(link.c_str(), native_link, &why) || !native_path::map(target.c_str(), native_target, &why)) {
    debug::error("WinKernel32::create_symbolic_link %s", why.c_str());
    return 0;
  }
  return symlink(native_target.c_str(), native_link.c_str()) == 0 ? 1 : 0;
}

WinWlanapi::WinWlanapi() {
  mutex_scope hold(lock_);
  debug::printf("Wlanapi could not be loaded, wireless connections will not be detected.");
}

HRESULT WinWlanapi::open_handle(uint32_t, uint32_t*, void** client) {
  mutex_scope hold(lock_);
  if (client) *client = nullptr;
  return E_FAIL;
}

HRESULT WinWlanapi::enum_interfaces(void*, void** interfaces) {
  mutex_scope hold(lock_);
  if (interfaces) *interfaces = nullptr;
  return E_FAIL;
}

void WinWlanapi::free_memory(void*) {
  mutex_scope hold(lock_);
  debug::printf("Could not free memory, WlanFreeMemory not loaded.");
}

HRESULT WinWlanapi::close_handle(void*) {
  mutex_scope hold(lock_);
  return E_FAIL;
}

WinExplicitLoadedDLLs& WinExplicitLoadedDLLs::get() {
  // Built once, also when first asked for on two threads; lives to the end of the process.
  static WinExplicitLoadedDLLs* set = [] {
    // The members' constructors run first, so their trace lines come before the closing one.
    auto* s = new WinExplicitLoadedDLLs;
    debug::printf("Explicit loading of Windows DLLs is complete.");
    return s;
  }();
  return *set;
}
