// The SMO helper binding: choice of the build, loading by absolute path, the 31 entry points,
// helper sessions and the reporting of the helper's error texts.
#include "sqlplugin/sql/smo_binding.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnectimpl.h"
#include "text/functrace.h"

namespace smo {

const char* const kEntryNames[31] = {
    "SMO_New",
    "SMO_Delete",
    "SMO_Connect",
    "SMO_GetInstances",
    "SMO_Detect",
    "SMO_Free_wsarray",
    "SMO_Free_replicasinfo_array",
    "SMO_Free_dbinfo_array",
    "SMO_Free_filegroup_array",
    "SMO_Free_file_array",
    "SMO_Disconnect",
    "SMO_GetVersion",
    "SMO_GetDatabases",
    "SMO_GetReplicasInfo",
    "SMO_GetDatabasesInfo",
    "SMO_GetDatabaseSize",
    "SMO_ExecuteWithResults",
    "SMO_ExecuteWithBool",
    "SMO_GetLastBackupTimes",
    "SMO_GetLastRestoreTime",
    "SMO_GetDatabaseLogNames",
    "SMO_GetDatabaseDataNames",
    "SMO_GetErrors",
    "SMO_GetSQLServicesInfo",
    "SMO_GetSQLServiceState",
    "SMO_HandleSQLServices",
    "SMO_GetDatabaseStatusRecoveryModel",
    "SMO_GetDatabaseState",
    "SMO_GetNamedMarks",
    "SMO_GetLastBackupLSN",
    "SMO_GetColumn",
};

namespace {

struct binding {
  std::mutex lock;
  void* module = nullptr;  // the loaded build; never unloaded
  bool bound = false;      // all 31 entry points found
  entry_points table{};
};

binding& the_binding() {
  static binding b;
  return b;
}

// The file of a build named by its Windows name ("qksqlsmo12.dll" is libqksqlsmo12.so) in the
// binary folder. The folder must be absolute: a helper is never looked up on a search path.
ustring build_file(const char* dll) {
  std::string stem(dll);
  stem = stem.substr(0, stem.rfind('.'));
  ustring dir = sql_options().bindir;
  if (dir.isempty() || dir.first_char() != '/') return ustring();
  return dir.concat(ustring("lib" + stem + ".so"), '/');
}

// Why a file or folder may not be trusted with this program's rights: another owner than this
// user or root, or writable by anyone but its owner. Empty when it may be.
std::string untrusted(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string("cannot be examined (") + std::strerror(errno) + ")";
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "is owned by user " + std::to_string(st.st_uid) + ", not by this user or root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("is writable by others than its owner (mode ") + mode + ")";
  }
  return std::string();
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// dlopen of the build; null with errno set when it cannot be (or may not be) loaded.
void* load_build(const ustring& path) {
  if (path.isempty()) {
    errno = ENOENT;
    return nullptr;
  }
  // A helper that another user may replace, or one in a folder another user may change, would run
  // that user's code with this program's rights: the file named, the file it really is and both
  // their folders must be this user's or root's and writable by nobody else.
  char real[PATH_MAX] = "";
  if (::realpath(path.c_str(), real)) {
    const std::string named = path.c_str();
    for (const std::string& part : {named, folder_of(named), std::string(real), folder_of(real)}) {
      const std::string cause = untrusted(part);
      if (cause.empty()) continue;
      if (part == named || part == real)
        output::msg(output::MSG_ERROR, "The SMO managed DLL '%s' %s; not loaded.", part.c_str(), cause.c_str());
      else
        output::msg(output::MSG_ERROR, "The folder '%s' of the SMO managed DLL '%s' %s; not loaded.", part.c_str(),
                    path.c_str(), cause.c_str());
      errno = EPERM;
      return nullptr;
    }
  }
  void* module = ::dlopen(real[0] != '\0' ? real : path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    debug::printf("dlopen('%s'): %s", path.c_str(), why ? why : "");
    if (errno == 0) errno = ENOENT;
  }
  return module;
}

// One step of the build choice: loads the build when its test holds.
bool try_build(binding& b, const char* dll, const char* detected, const char* loaded, int loaded_kind,
               const char* failed_fmt, int failed_kind) {
  output::msg(output::MSG_INFO, "%s", detected);
  const ustring path = build_file(dll);
  errno = 0;
  b.module = load_build(path);
  if (b.module) {
    output::msg(loaded_kind, "%s", loaded);
    output::msg(output::MSG_DEBUG, "SMO managed DLL path: '%s'", path.c_str());
    return true;
  }
  output::msg(failed_kind, failed_fmt, errno, path.isempty() ? dll : path.c_str());
  return false;
}

void choose_and_load(binding& b) {
  const int32_t bits = sqlconnectimpl::check_smo_version();
  output::msg(output::MSG_INFO, "Start checking for SMO DLL version 12...");
  if ((bits & 16) && sqlconnectimpl::is_SqlServ_2014()) {
    if (try_build(b, "qksqlsmo12.dll", "SMO DLL version 12 detected.", "SMO 2012 managed DLL loaded.", output::MSG_INFO,
                  "Unable to load SMO 2012 managed DLL: %d, dll path = '%s'.", output::MSG_WARNING))
      return;
  }
  if ((bits & 8) && sqlconnectimpl::is_SqlServ_2011()) {
    if (try_build(b, "qksqlsmo11.dll", "SMO DLL version 11 detected.", "SMO 2011 managed DLL loaded.", output::MSG_INFO,
                  "Unable to load SMO 2011 managed DLL: %d, dll path = '%s'.", output::MSG_WARNING))
      return;
  }
  output::msg(output::MSG_INFO, "Start checking for SMO DLL version 10...");
  if (((bits & 4) || bits > 4) && sqlconnectimpl::is_SqlServ_2008()) {
    if (try_build(b, "qksqlsmo08.dll", "SMO DLL version 10 detected.", "SMO 2008 managed DLL loaded.",
                  output::MSG_DEBUG, "Unable to load SMO 2008 managed DLL: %d, dll path = '%s'.", output::MSG_WARNING))
      return;
  }
  if (bits & 2) {
    if (try_build(b, "qksqlsmo.dll", "SMO DLL version 9 detected.", "SMO 2005 managed DLL loaded.", output::MSG_DEBUG,
                  "Unable to load SMO 2005 managed DLL: %d, dll path = '%s'.", output::MSG_ERROR))
      return;
  }
  output::msg(output::MSG_ERROR, "Unable to load any of SMO managed DLL files.");
}

}  // namespace

const entry_points& api() { return the_binding().table; }

}  // namespace smo

bool sqlconnectimpl_smo::InitDll() {
  functrace trace("sqlconnectimpl_smo::InitDll");
  smo::binding& b = smo::the_binding();
  std::lock_guard<std::mutex> hold(b.lock);
  if (b.module) {
    debug::printf("SMO dll already loaded.");
    return b.bound;
  }
  smo::choose_and_load(b);
  if (!b.module) {
    output::msg(output::MSG_ERROR, "Unable to load SMO managed DLL: (symbol %s not found)", smo::kEntryNames[0]);
    return false;
  }
  void* slots[31];
  for (int i = 0; i < 31; ++i) {
    slots[i] = ::dlsym(b.module, smo::kEntryNames[i]);
    if (!slots[i]) {
      output::msg(output::MSG_ERROR, "Unable to load SMO managed DLL: (symbol %s not found)", smo::kEntryNames[i]);
      return false;
    }
  }
  std::memcpy(&b.table, slots, sizeof b.table);
  b.bound = true;
  return true;
}

void smo_binding_reset_for_tests() {
  smo::binding& b = smo::the_binding();
  std::lock_guard<std::mutex> hold(b.lock);
  // The old build stays mapped: entry points of sessions still open keep working.
  b.module = nullptr;
  b.bound = false;
  b.table = smo::entry_points{};
}

void smo_report_errors(const char* label, char16_t** errors, const ustring& hint) {
  if (!errors) return;
  for (char16_t** e = errors; *e; ++e)
    output::msg(output::MSG_ERROR, "%s %s%s", label, from_utf16(*e).c_str(), hint.c_str());
}

sqlconnectimpl_smo::sqlconnectimpl_smo() {
  if (!InitDll()) {
    output::msg(output::MSG_INFO, "InitDll failed.");
    return;
  }
  debug::printf("===> SMO_New()");
  try {
    handle_ = smo::api().SMO_New(smo::kInterface);
  } catch (...) {
    output::msg(output::MSG_ERROR, "Error creating new SMO object. SMO disabled.");
    handle_ = nullptr;
  }
  debug::printf("<=== SMO_New()");
}

sqlconnectimpl_smo::~sqlconnectimpl_smo() {
  if (!handle_) return;
  try {
    smo::api().SMO_Disconnect(handle_);
    smo::api().SMO_Delete(handle_);
  } catch (...) {
    output::msg(output::MSG_ERROR, "Error ending the SMO session.");
  }
}

void sqlconnectimpl_smo::log_errors(const char* label) {
  if (!handle_) return;
  char16_t** errors = smo::api().SMO_GetErrors(handle_);
  if (!quiet_) {
    smo_report_errors(label, errors);
    return;
  }
  last_error_.clear();
  wsarray_to_list(errors, last_error_, ustring(label) + " (kept quiet) ");
}

void sqlconnectimpl_smo::wsarray_to_list(char16_t** array, stringlist& list, const ustring& prefix) {
  if (!array) return;
  for (char16_t** e = array; *e; ++e) {
    const ustring text = from_utf16(*e);
    list.push_back(text);
    debug::printf("%s%s", prefix.c_str(), text.c_str());
  }
}

bool sqlconnectimpl_smo::execute_with_results_raw(const std::u16string& tsql, char16_t*** messages) {
  return smo::api().SMO_ExecuteWithResults(handle_, tsql.c_str(), messages) != 0;
}
