#include "dirrec/mapiprofile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "dirrec/mapi_bind.h"
#include "dirrec/path_probes.h"
#include "options/client_config_flags.h"
#include "path/upath.h"
#include "standins/win/registry.h"

namespace {

constexpr const char* kProfileFolderKey = "Software\\Microsoft\\Windows Messaging Subsystem";
// The profiles' folder, inside the var folder: whoever could write there could read or plant the
// credentials of the mail server a profile names.
constexpr const char* kProfileFolderName = "mapiprofiles";
constexpr const char* kExchangeService = "MSEMS";
constexpr const char* kAgentProgram = "qkagent.exe";
constexpr const char* const kAgentServiceKeys[] = {"SYSTEM\\CurrentControlSet\\Services\\qkbackup",
                                                   "SYSTEM\\CurrentControlSet\\Services\\Velmora Client Agent"};
constexpr uint32_t kAgentKeyRights =
    win_registry::KEY_QUERY_VALUE | win_registry::KEY_CREATE_SUB_KEY | win_registry::KEY_SET_VALUE;

void profile_real_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::atomic<createuserprofile::sleeper> profile_sleeper{profile_real_sleep};

// "Entering function %s" now, "Leaving function %s" when the scope ends, unless skipped.
class profile_function_trace {
 public:
  explicit profile_function_trace(const char* name) : name_(name) { debug::printf("Entering function %s", name_); }
  ~profile_function_trace() {
    if (!skip_) debug::printf("Leaving function %s", name_);
  }
  profile_function_trace(const profile_function_trace&) = delete;
  profile_function_trace& operator=(const profile_function_trace&) = delete;
  void skip_leaving() { skip_ = true; }

 private:
  const char* name_;
  bool skip_ = false;
};

// The value points at the text, which must outlive it.
SPropValue profile_string_prop(ULONG tag, const char* text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<char*>(text);
  return v;
}

SPropValue profile_long_prop(ULONG tag, int32_t value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = value;
  return v;
}

// Makes the folder, or takes the one there, as this user's alone (0700): a link planted in its place
// is not followed, and a folder of another owner is refused. 0, or an errno value.
int profile_private_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (st.st_uid != geteuid())
    error = EPERM;
  else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)
    error = errno;
  close(fd);
  return error;
}

}  // namespace

createuserprofile::~createuserprofile() {
  if (service_rows) FreeProws(service_rows);
  if (service_table) service_table->Release();
  if (service_admin) service_admin->Release();
  if (profile_admin) profile_admin->Release();
}

void createuserprofile::set_sleeper(sleeper sleep) { profile_sleeper.store(sleep ? sleep : profile_real_sleep); }

ustring createuserprofile::profile_folder() {
  const client_config_flags* options = config_flags();
  if (!options || options->vardir.isempty()) return ustring();
  std::string folder(options->vardir.c_str());
  if (folder.back() != '/') folder += '/';
  return ustring((folder + kProfileFolderName).c_str());
}

bool createuserprofile::tempprofilelocaton() {
  profile_function_trace trace("createuserprofile::tempprofilelocaton");
  const ustring folder = profile_folder();
  if (folder.isempty()) {
    debug::printf("createuserprofile::tempprofilelocaton no var folder for the MAPI profiles");
    return false;
  }
  if (const int error = profile_private_folder(folder.c_str())) {
    debug::printf("createuserprofile::tempprofilelocaton the MAPI profile folder %s cannot be made private: %s",
                  folder.c_str(), ustrerror_text(error).c_str());
    return false;
  }
  CoInitialize(nullptr);
  win_registry::hkey key = 0;
  bool set = false;
  long r = win_registry::open_key("HKEY_LOCAL_MACHINE", kProfileFolderKey, kAgentKeyRights, &key);
  if (r != win_registry::ERROR_SUCCESS) {
    debug::printf("regkey.open failed return code: %ld", r);
  } else {
    r = win_registry::set_value(key, "ProfileDirectory", win_registry::REG_SZ, folder.c_str(),
                                static_cast<uint32_t>(folder.bytelength() + 1));
    if (r != win_registry::ERROR_SUCCESS) {
      debug::printf("SetStringValue failed return code: %ld", r);
    } else {
      debug::printf("regkey value successfully set");
      set = true;
    }
    win_registry::close_key(key);
  }
  CoUninitialize();
  return set;
}

HRESULT createuserprofile::init(bool as_service) {
  profile_function_trace trace("createuserprofile::init");
  nt_service = as_service;
  if (uint32_t bound = mapi_bind()) {
    output::msg(output::ERROR, "<8943>init Mapi32 failed");
    trace.skip_leaving();
    return static_cast<HRESULT>(bound);
  }
  MAPIINIT_0 block{0, MAPI_NT_SERVICE | 0x6};
  HRESULT hr = MAPIInitialize(nt_service ? &block : nullptr);
  service_table = nullptr;
  service_rows = nullptr;
  service_admin = nullptr;
  profile_admin = nullptr;
  return hr;
}

HRESULT createuserprofile::createmapiprofile(const ustring& mailbox, const ustring& server, const ustring& name,
                                             int32_t version) {
  profile_function_trace trace("createuserprofile::createmapiprofile");
  output::msg(output::INFO, "<8944>Inside createmapiprofile ...");
  // A profile this object made before goes first, with the objects that served it.
  release_profile();
  HRESULT hr = MAPIAdminProfiles(&profile_admin);
  if (hr != 0) {
    output::msg(
        output::ERROR,
        "<8945>MAPIAdminProfiles failed error Ox%x - Check if Microsoft MAPI and CDO Tools 1.2.1 are installed!",
        static_cast<uint32_t>(hr));
    trace.skip_leaving();
    return 1;
  }
  profile_name = name;
  profile_admin->DeleteProfile(profile_name.c_str(), 0);  // a leftover of an earlier run, if any

  hr = profile_admin->CreateProfile(profile_name.c_str(), nullptr, 0, 0);
  if (hr != 0) {
    output::msg(output::ERROR, "<8946>CreateProfile failed return value: 0x%x", static_cast<uint32_t>(hr));
    debug::printf("CreateProfile failed return value: 0x%x", static_cast<uint32_t>(hr));
    trace.skip_leaving();
    return 1;
  }
  hr = profile_admin->AdminServices(profile_name.c_str(), nullptr, 0, 0, &service_admin);
  if (hr != 0) {
    output::msg(output::ERROR, "<8947>AdminServices failed");
    debug::printf("AdminServices failed");
    trace.skip_leaving();
    return 1;
  }
  if (service_admin->CreateMsgService(kExchangeService, kExchangeService, 0, 0) != 0) {
    output::msg(output::ERROR, "<8948>Create Message Service failed");
    return 1;
  }
  if (service_admin->GetMsgServiceTable(0, &service_table) != 0) {
    output::msg(output::ERROR, "<8949>Get Message Service Table failed");
    return 1;
  }
  SizedSPropTagArray<2> columns = {2, {PR_SERVICE_NAME, PR_SERVICE_UID}};
  SPropValue wanted = profile_string_prop(PR_SERVICE_NAME, kExchangeService);
  SRestriction restriction{};
  restriction.rt = RES_CONTENT;
  restriction.res.resContent = {FL_FULLSTRING, PR_SERVICE_NAME, &wanted};
  if (HrQueryAllRows(service_table, columns.get(), &restriction, &service_rows) != 0) {
    output::msg(output::ERROR, "<8950>HrQueryAllRows failed");
    return 1;
  }
  // A library may answer success without a row set: that is no row either.
  if (!service_rows || service_rows->cRows == 0) {
    output::msg(output::ERROR, "<8951>The entry MSEMS service is not properly configured");
    return 1;
  }
  output::msg(output::INFO, "<8952>MSEMS entry found - %d", static_cast<int32_t>(service_rows->cRows));

  const SPropValue properties[] = {profile_long_prop(PR_PROFILE_UI_STATE, 0x4000),
                                   profile_long_prop(PR_PROFILE_CONNECT_FLAGS, 0x8001),
                                   profile_string_prop(PR_PROFILE_UNRESOLVED_SERVER, server.c_str()),
                                   profile_string_prop(PR_PROFILE_UNRESOLVED_NAME, mailbox.c_str())};
  const int shift = version == 8 ? 1 : version == 14 ? 0 : 2;
  const ULONG count = static_cast<ULONG>(4 - shift);
  debug::printf("Setting %d properties on MAPI profile (shift: %d).", static_cast<int32_t>(count), shift);

  const SPropValue& uid_column = service_rows->aRow[0].lpProps[1];
  MAPIUID uid{};
  if (uid_column.ulPropTag == PR_SERVICE_UID && uid_column.Value.bin.cb == sizeof uid.ab)
    memcpy(uid.ab, uid_column.Value.bin.lpb, sizeof uid.ab);
  uint32_t waited = 0;
  do {
    output::msg(output::INFO, "<8953>createmapiprofile sleeping 10 secs");
    debug::printf("createmapiprofile sleeping 10 secs");
    profile_sleeper.load()(RETRY_MS);
    waited += RETRY_MS;
    hr = service_admin->ConfigureMsgService(&uid, 0, 0, count, properties + shift);
    if (hr == 0) break;
    output::msg(output::INFO, "<8954>createmapiprofile: ConfigureMsgService failed: 0x%x\n", static_cast<uint32_t>(hr));
    debug::printf("createmapiprofile: ConfigureMsgService failed: 0x%x\n", static_cast<uint32_t>(hr));
    output::msg(output::INFO, "<8955>Retry: createmapiprofile sleeping in total %d", static_cast<int32_t>(waited));
  } while (waited <= RETRY_TOTAL_MS);

  if (hr == MAPI_E_NETWORK_ERROR) {
    const char* text =
        "Unable to create MAPI profile due to a network issue: possible DNS lookup or configuration problem. Try "
        "adding an entry with Exchange server IP and hostname to %SystemRoot%\\system32\\drivers\\etc\\hosts file. "
        "If your network is not using IPv6, make sure to completely disable all IPv6 services as described in "
        "https://support.microsoft.com/kb/929852";
    output::msg(output::WARNING, "%s", text);
    debug::printf("%s", text);
  }
  if (hr >= 0)
    output::msg(output::INFO, "<8957>createmapiprofile successfull");
  else
    output::msg(output::INFO, "<10681>createmapiprofile failed");
  debug::printf("createmapiprofile %s", hr >= 0 ? "successfull" : "failed");
  return hr;
}

void createuserprofile::release_profile() {
  if (nt_service && profile_admin) profile_admin->DeleteProfile(profile_name.c_str(), 0);
  if (service_rows) FreeProws(service_rows);
  service_rows = nullptr;
  if (service_table) service_table->Release();
  service_table = nullptr;
  if (service_admin) service_admin->Release();
  service_admin = nullptr;
  if (profile_admin) profile_admin->Release();
  profile_admin = nullptr;
  profile_name = ustring();
}

void createuserprofile::cleanup() {
  release_profile();
  MAPIUninitialize();
}

ustring createuserprofile::agent_install_folder(ustring& folder, ustring& work) {
  folder = ustring();
  win_registry::hkey key = 0;
  for (const char* path : kAgentServiceKeys)
    if (win_registry::open_key("HKEY_LOCAL_MACHINE", path, kAgentKeyRights, &key) == win_registry::ERROR_SUCCESS) break;
  if (key == 0) return ustring();
  char value[1024];
  uint32_t type = 0;
  uint32_t size = sizeof value;
  long r = win_registry::query_value(key, "ImagePath", &type, value, &size);
  win_registry::close_key(key);
  if (r != win_registry::ERROR_SUCCESS || (type != win_registry::REG_SZ && type != win_registry::REG_EXPAND_SZ) ||
      size == 0 || value[size - 1] != 0)
    return ustring();
  work = ustring(value);
  ustring found = work;
  int32_t at = work.find(kAgentProgram);
  if (at >= 0) found = work.c_str()[0] == '"' ? ustring(work.c_str() + 1, at - 1) : ustring(work.c_str(), at);
  if (found.bytelength() > 1 && found.c_str()[1] == ':' && upath_exists(upath(found, 2))) folder = found;
  return folder;
}
