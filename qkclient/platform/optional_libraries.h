// The optional system libraries: one wrapper per library that says whether it is usable and
// forwards calls to it, built once as the process-wide set WinExplicitLoadedDLLs. Here each
// wrapper stands on the Linux service that does the same work (process counters from /proc,
// symbolic links) or answers "not usable" with the Windows failure values. Every call of a wrapper
// holds that wrapper's lock; the set is built exactly once, on first use, from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/hresult.h"
#include "platform/mutex.h"
#include "text/ustring.h"

// The native file of an optional library named by its Windows name: "qksqlsmo12.dll" is
// "libqksqlsmo12.so" in the program's folder.
ustring optional_library_file(const ustring& windows_name);
// Loads it; null when it is not there (the caller's feature then reports failure).
void* load_optional_library(const ustring& windows_name);

class WinPsapi {
 public:
  WinPsapi();
  virtual ~WinPsapi() = default;
  bool usable() const { return usable_; }
  // The process's pagefile (swap) use in MiB; false when the counters cannot be read.
  bool pagefile_usage(uint32_t pid, uint32_t& mib);
  // User plus system processor time in seconds; false for pid 0 or a process that cannot be read.
  bool processor_time(uint32_t pid, double& seconds);

 private:
  mutex lock_;
  bool usable_ = false;
};

class WinActiveDS {
 public:
  WinActiveDS();
  virtual ~WinActiveDS() = default;
  bool usable() const { return false; }
  // Directory-service objects do not exist here: E_FAIL. Arguments are never traced.
  HRESULT get_object(const ustring& path, const void* iid, void** object);
  HRESULT open_object(const ustring& path, const ustring& user, const ustring& password, uint32_t flags,
                      const void* iid, void** object);

 private:
  mutex lock_;
};

class WinKernel32 {
 public:
  WinKernel32();
  virtual ~WinKernel32() = default;
  bool usable() const { return true; }
  // 1 when the link was made, 0 on failure (errno set).
  int create_symbolic_link(const ustring& link, const ustring& target, bool target_is_folder);

 private:
  mutex lock_;
};

// The interface list enum_interfaces hands out (freed through free_memory): each interface's
// description and its state (1 connected, 7 authenticating, as the wireless service numbers them).
struct wlan_interface_list {
  struct entry {
    ustring description;
    int32_t state = 0;
  };
  std::vector<entry> interfaces;
};

class WinWlanapi {
 public:
  WinWlanapi();
  virtual ~WinWlanapi() = default;
  bool usable() const { return false; }
  HRESULT open_handle(uint32_t client_version, uint32_t* negotiated_version, void** client);
  // Hands out a wlan_interface_list.
  HRESULT enum_interfaces(void* client, void** interfaces);
  void free_memory(void* memory);
  // Closes a client handle that open_handle gave.
  HRESULT close_handle(void* client);

 private:
  mutex lock_;
};

class WinExplicitLoadedDLLs {
 public:
  WinExplicitLoadedDLLs() = default;
  virtual ~WinExplicitLoadedDLLs() = default;
  // The process-wide set, built on the first call.
  static WinExplicitLoadedDLLs& get();

  WinPsapi psapi;
  WinActiveDS activeds;
  WinKernel32 kernel32;
  WinWlanapi wlanapi;
};

inline WinPsapi& win_psapi() { return WinExplicitLoadedDLLs::get().psapi; }
inline WinActiveDS& win_activeds() { return WinExplicitLoadedDLLs::get().activeds; }
inline WinKernel32& win_kernel32() { return WinExplicitLoadedDLLs::get().kernel32; }
inline WinWlanapi& win_wlanapi() { return WinExplicitLoadedDLLs::get().wlanapi; }
