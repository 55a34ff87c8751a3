// The 31 entry points of the SMO helper, one source for the four builds (QKSQLSMO_GEN 9 to 12):
// each converts texts and arrays and calls the simulated server's session (sim/session.h). A
// build of generation G connects only to instances of major version G or lower. Misuse of the
// interface (an unknown handle, one session on two threads, a call before connecting, invalid
// UTF-16) is answered with Msg 59003/59004 and a journal line instead of undefined behaviour.
// The build with QKSQLSMO_THROWS (for the product's tests) throws a C++ exception out of every
// query, statement and machine-level call instead of answering.
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>

#include "qksqlsmo.h"
#include "sim/abi_support.h"
#include "sim/estate.h"
#include "sim/journal.h"
#include "sim/session.h"
#include "sim/sim_error.h"
#include "sim/vdi_bridge.h"

#ifndef QKSQLSMO_GEN
#error "QKSQLSMO_GEN must name the SMO generation of the build (9 to 12)"
#endif

// extern "C" keeps the names unmangled, so that they can be looked up by their plain text. The
// export test compares the symbol table with the interface's list, so a new entry point has to be
// added in both places.
#define QKSQLSMO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace sim;

// One session as the caller sees it. The caller holds only the address, and handles() decides
// whether that address is still valid.
struct handle {
  explicit handle() : session(QKSQLSMO_GEN) {}
  smo_session session;
  std::mutex use;  // held by the call in progress: a second thread finds it taken
  // The error lines of the latest call only. The next call on the handle clears them, so a caller
  // has to fetch them before it does anything else.
  std::vector<std::string> errors;
  // The array last returned by SMO_GetErrors. It belongs to the handle and is freed by the next
  // SMO_GetErrors or by SMO_Delete, not by the caller.
  char16_t** error_array = nullptr;
};

// Guards the set of live handles. It is also held while a call or a delete tries for the handle's
// own lock, so a handle cannot be deleted between being found and being locked.
std::mutex handles_mu;
// The live sessions. A plain static: the builds are unloaded with dlclose, which must leave
// nothing behind.
std::set<handle*>& handles() {
  static std::set<handle*> h;
  return h;
}

// The (empty) errors of calls on unknown handles.
char16_t* stray_errors[1] = {nullptr};

// Writes nothing when no root is set. A journal that cannot be written is ignored, since a failed
// note must neither change the answer of a call nor send an exception to the caller.
void journal(const std::string& kind, const std::string& text) {
  const char* root = std::getenv("QKSQL_SIM_ROOT");
  if (root && *root) {
    try {
      journal_append(root, kind, text);
    } catch (const std::exception&) {
    }
  }
}

// For places where no error line can be put on a handle, because the handle itself may be the one
// that was refused.
std::string misuse(const std::string& what) { return message_line(make_message("59003", {what})); }

// One session call: checks the handle and the thread, clears the errors, and turns failures into
// error lines.
class call {
 public:
  // Each refusal leaves the object in a state where ok() is false, and the entry point then
  // returns its failure value. The handle is looked up first, then locked, then cleared, so a call
  // that is refused for its handle or its thread leaves the errors of the running call alone.
  call(void* h, const char* name, bool needs_connection = true) : name_(name) {
    std::lock_guard<std::mutex> hold(handles_mu);
    // The pointer is only compared with the known ones. It is not dereferenced before it has been
    // found, so any value can be passed.
    if (!handles().count(static_cast<handle*>(h))) {
      journal("abi", std::string(name) + ": handle " + std::to_string(reinterpret_cast<uintptr_t>(h)) +
                         " was not made by SMO_New");
      return;
    }
    // Does not wait: a second thread is turned away at once. The lock lasts as long as this object
    // does, so the block that holds the call object is the time the session is in use.
    use_ = std::unique_lock<std::mutex>(static_cast<handle*>(h)->use, std::try_to_lock);
    if (!use_.owns_lock()) {
      journal("abi", std::string(name) + ": the session is in use by another thread");
      // h_ stays null, so this refusal can be seen only in the journal. An error line would have
      // to go into a list that the other thread is using.
      return;
    }
    h_ = static_cast<handle*>(h);
    h_->errors.clear();
#ifdef QKSQLSMO_THROWS
    // The throwing build: connects and ends sessions, and throws from every query and statement.
    if (needs_connection && std::string_view(name) != "SMO_GetVersion")
      throw std::runtime_error(std::string(name) + " threw (the throwing helper build)");
#endif
    // Here the handle is good, so the caller can read the reason with SMO_GetErrors. ok_ alone
    // turns the call into a refusal.
    if (needs_connection && !h_->session.connected()) {
      add(make_message("59003", {std::string(name) + " before a successful SMO_Connect"}));
      journal("abi", std::string(name) + " before a successful SMO_Connect");
      ok_ = false;
    }
  }
  // Must be checked before h(), text() or add(), which use h_ without a test.
  bool ok() const { return h_ != nullptr && ok_; }
  handle& h() { return *h_; }
  // The line names the session's server, and that name is empty as long as no connection was made.
  void add(const sql_message& m) { h_->errors.push_back(error_line(m, h_->session.server_name())); }
  void add_line(const std::string& line) { h_->errors.push_back(line); }
  // A UTF-8 argument; false (with Msg 59004) for invalid UTF-16.
  bool text(const char16_t* s, std::string* out) {
    // Receives the index of the first bad unit, which goes into the message: "S", a lone 0xD800
    // and "x" give 1.
    size_t bad = 0;
    if (abi::to_utf8(s, out, &bad)) return true;
    add(make_message("59004", {name_, std::to_string(bad)}));
    journal("abi", std::string(name_) + ": invalid UTF-16");
    return false;
  }
  void failed(const std::exception& e) {
    // A server failure can carry several messages, and each becomes a line of its own in the same
    // order. Any other exception becomes one line with Msg 59007.
    if (auto* f = dynamic_cast<const sql_failure*>(&e)) {
      for (const auto& m : f->messages()) add(m);
    } else {
      add(make_message("59007", {e.what()}));
    }
  }

 private:
  const char* name_;
  std::unique_lock<std::mutex> use_;
  handle* h_ = nullptr;
  bool ok_ = true;
};

// Runs when the library is loaded, and so before any entry point can be called.
__attribute__((constructor)) void on_load() { install_vdi_resolver(); }

// Machine-level calls report into their own error array.
bool machine_text(const char16_t* s, std::string* out, std::vector<std::string>* errors, const char* name) {
#ifdef QKSQLSMO_THROWS
  throw std::runtime_error(std::string(name) + " threw (the throwing helper build)");
#endif
  // The machine-level calls have no handle, so a bad text is noted in the list that the caller
  // gets back as its error array.
  size_t bad = 0;
  if (abi::to_utf8(s, out, &bad)) return true;
  errors->push_back(message_line(make_message("59004", {name, std::to_string(bad)})));
  return false;
}

}  // namespace

QKSQLSMO_EXPORT void* SMO_New(int32_t iface) {
  // Compared as unsigned, so that a value with the top bit set still matches after it was passed
  // as a signed number.
  if (static_cast<uint32_t>(iface) != QKSQLSMO_IFACE) return nullptr;
  auto* h = new handle;
  std::lock_guard<std::mutex> hold(handles_mu);
  handles().insert(h);
  return h;
}

// Checks and removes the handle under handles_mu but destroys it after the lock is released, so
// that ending a session does not hold up calls on other handles.
QKSQLSMO_EXPORT void SMO_Delete(void* p) {
  handle* h = nullptr;
  {
    std::lock_guard<std::mutex> hold(handles_mu);
    if (!handles().count(static_cast<handle*>(p))) {
      journal("abi", "SMO_Delete of a handle SMO_New did not make");
      return;
    }
    h = static_cast<handle*>(p);
    // A session in use stays alive and registered. Nothing is returned to say so, and the handle
    // remains valid for a later SMO_Delete.
    if (!h->use.try_lock()) {
      journal("abi", "SMO_Delete of a session in use by another thread");
      return;
    }
    // A locked mutex must not be destroyed. No call can take it in between, since the call class
    // needs handles_mu first and that is still held here.
    h->use.unlock();
    // From here on the address counts as unknown, so a second SMO_Delete of it only writes a
    // journal line.
    handles().erase(h);
  }
  abi::free_wsarray(&h->error_array, false);
  delete h;
}

QKSQLSMO_EXPORT int32_t SMO_Connect(void* p, const char16_t* server, const char16_t* login, const char16_t* password,
                                    int32_t timeout_secs, const char16_t* app) {
  // false, because this is the call that makes the connection.
  call c(p, "SMO_Connect", false);
  if (!c.ok()) return 0;
  std::string s, l, pw, a;
  // Stops at the first bad text, so just one Msg 59004 is reported.
  if (!c.text(server, &s) || !c.text(login, &l) || !c.text(password, &pw) || !c.text(app, &a)) return 0;
  try {
    c.h().session.connect(s, l, pw, timeout_secs, a);
    return 1;
  } catch (const std::exception& e) {
    c.failed(e);
    // Added after the server's own messages, so the first error is the cause and the last one
    // names the server.
    c.add_line("Failed to connect to server " + s + ".");
    return 0;
  }
}

QKSQLSMO_EXPORT int32_t SMO_GetInstances(const char16_t* machine, char16_t*** names, char16_t*** errors,
                                         uint8_t cluster, int32_t arch) {
  std::vector<std::string> errs, out;
  std::string m;
  // Starts at -1, so a failed search differs from a machine that has no instances, which gives 0.
  int32_t n = -1;
  if (machine_text(machine, &m, &errs, "SMO_GetInstances")) {
    try {
      out = machine_instances(m, cluster != 0, arch);
      n = static_cast<int32_t>(out.size());
    } catch (const std::exception& e) {
      errs.push_back(e.what());
    }
  }
  // Both arrays are handed out whatever happened, so the caller frees the same things on each
  // path. A null address means that the caller does not want that one.
  if (names) *names = abi::new_wsarray(out);
  if (errors) *errors = abi::new_wsarray(errs);
  return n;
}

QKSQLSMO_EXPORT uint8_t SMO_Detect(const char16_t* server, const char16_t* ag, const char16_t*, const char16_t*,
                                   char16_t* answer, int32_t, const char16_t*, int32_t arch) {
  std::string s, g;
  std::vector<std::string> errs;
  // This entry point has no place for errors: a bad text, an arch outside 0 to 3, a failure and no
  // listener found all give 0, and what was collected in errs is dropped.
  if (!machine_text(server, &s, &errs, "SMO_Detect") || !machine_text(ag, &g, &errs, "SMO_Detect")) return 0;
  if (arch < 0 || arch > 3) return 0;
  try {
    auto found = detect_listener(g);
    if (!found) return 0;
    abi::copy_to(answer, QKSQLSMO_ANSWER_UNITS, *found);
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

// The free calls take the address of the caller's pointer, so that the pointer itself can be set
// to null.
QKSQLSMO_EXPORT void SMO_Free_wsarray(char16_t*** a) { abi::free_wsarray(a); }
QKSQLSMO_EXPORT void SMO_Free_replicasinfo_array(smo_replica_info*** a) { abi::free_replica_array(a); }
QKSQLSMO_EXPORT void SMO_Free_dbinfo_array(smo_dbinfo*** a) { abi::free_dbinfo_array(a); }
QKSQLSMO_EXPORT void SMO_Free_filegroup_array(smo_filegroup*** a) { abi::free_filegroup_array(a); }
QKSQLSMO_EXPORT void SMO_Free_file_array(smo_file*** a) { abi::free_file_array(a); }

QKSQLSMO_EXPORT void SMO_Disconnect(void* p) {
  // false, so that disconnecting a session that is not connected is not refused with Msg 59003.
  // The handle itself lives on until SMO_Delete.
  call c(p, "SMO_Disconnect", false);
  if (!c.ok()) return;
  try {
    c.h().session.disconnect();
  } catch (const std::exception& e) {
    c.failed(e);
  }
}

QKSQLSMO_EXPORT uint8_t SMO_GetVersion(void* p, int32_t* major, int32_t* minor, int32_t* build) {
  call c(p, "SMO_GetVersion");
  if (!c.ok()) return 0;
  try {
    // Read into locals first, so the caller's variables keep their values when the session throws.
    int a = 0, b = 0, d = 0;
    c.h().session.version(&a, &b, &d);
    if (major) *major = a;
    if (minor) *minor = b;
    if (build) *build = d;
    return 1;
  } catch (const std::exception& e) {
    c.failed(e);
    return 0;
  }
}

QKSQLSMO_EXPORT int32_t SMO_GetDatabases(void* p, uint8_t incl_system, char16_t*** names, uint8_t incl_user,
                                         const char16_t* ag, uint8_t incl_ag_dbs, uint8_t incl_snapshots,
                                         uint8_t sql2012) {
  std::vector<std::string> out;
  int32_t n = 0;
  {
    // The inner block ends the session call before the array is built. The array is made outside
    // it, so a refused call hands out an empty one instead of leaving the caller's pointer unset.
    call c(p, "SMO_GetDatabases");
    std::string g;
    if (c.ok() && c.text(ag, &g)) {
      try {
        out = c.h().session.databases(incl_system, incl_user, g, incl_ag_dbs, incl_snapshots, sql2012);
        n = static_cast<int32_t>(out.size());
      } catch (const std::exception& e) {
        c.failed(e);
      }
    }
  }
  if (names) *names = abi::new_wsarray(out);
  return n;
}

QKSQLSMO_EXPORT int32_t SMO_GetReplicasInfo(void* p, const char16_t* ag, smo_replica_info*** out,
                                            char16_t*** listeners) {
  std::vector<replica_info> rows;
  std::vector<std::string> names;
  {
    call c(p, "SMO_GetReplicasInfo");
    std::string g;
    if (c.ok() && c.text(ag, &g)) {
      try {
        // The listener names come back through the second argument, while the return value counts
        // only the replicas.
        rows = c.h().session.replicas(g, &names);
      } catch (const std::exception& e) {
        c.failed(e);
      }
    }
  }
  if (out) *out = abi::new_replica_array(rows);
  if (listeners) *listeners = abi::new_wsarray(names);
  return static_cast<int32_t>(rows.size());
}

QKSQLSMO_EXPORT int32_t SMO_GetDatabasesInfo(void* p, uint8_t incl_system, smo_dbinfo*** out, const char16_t* db,
                                             const char16_t*, uint8_t incl_ag_dbs, uint8_t sql2012) {
  std::vector<db_info> rows;
  {
    call c(p, "SMO_GetDatabasesInfo");
    std::string d;
    if (c.ok() && c.text(db, &d)) {
      try {
        rows = c.h().session.databases_info(incl_system, d, incl_ag_dbs, sql2012);
      } catch (const std::exception& e) {
        c.failed(e);
      }
    }
  }
  if (out) *out = abi::new_dbinfo_array(rows);
  return static_cast<int32_t>(rows.size());
}

QKSQLSMO_EXPORT uint8_t SMO_GetDatabaseSize(void* p, const char16_t* db, double* data, double* log, uint8_t in_bytes) {
  call c(p, "SMO_GetDatabaseSize");
  std::string d;
  if (!c.ok() || !c.text(db, &d)) return 0;
  try {
    double a = 0, b = 0;
    // false means that there is no such database and is not an exception, so the message has to be
    // added here.
    if (!c.h().session.database_size(d, &a, &b, in_bytes != 0)) {
      c.add(make_message("911", {d}));
      return 0;
    }
    if (data) *data = a;
    if (log) *log = b;
    return 1;
  } catch (const std::exception& e) {
    c.failed(e);
    return 0;
  }
}

QKSQLSMO_EXPORT uint8_t SMO_ExecuteWithResults(void* p, const char16_t* tsql, char16_t*** messages) {
  execute_result r;
  {
    call c(p, "SMO_ExecuteWithResults");
    std::string t;
    if (c.ok() && c.text(tsql, &t)) {
      try {
        r = c.h().session.execute_with_results(t);
      } catch (const sql_failure& f) {
        // Failures go into the message array and not into the session's errors, because the caller
        // reads this array as the output of the statement.
        for (const auto& m : f.messages()) r.messages.push_back(message_line(m));
      } catch (const std::exception& e) {
        r.messages.push_back(message_line(make_message("59007", {e.what()})));
      }
    } else {
      // The call was refused before the statement ran. For an unconnected session or a bad text
      // the real reason is in SMO_GetErrors, and this line sends the reader there.
      r.messages.push_back(misuse("SMO_ExecuteWithResults was refused (see SMO_GetErrors)"));
    }
  }
  if (messages) *messages = abi::new_wsarray(r.messages);
  return r.ok ? 1 : 0;
}

QKSQLSMO_EXPORT uint8_t SMO_ExecuteWithBool(void* p, const char16_t* tsql, char16_t*** messages) {
  bool answer = false;
  std::vector<std::string> lines;
  {
    call c(p, "SMO_ExecuteWithBool");
    std::string t;
    if (c.ok() && c.text(tsql, &t)) {
      try {
        answer = c.h().session.execute_with_bool(t);
      } catch (const sql_failure& f) {
        // Unlike SMO_ExecuteWithResults, this call reports a failure twice, in the message array
        // and in the session's errors, so a caller may look in either.
        for (const auto& m : f.messages()) lines.push_back(message_line(m));
        c.failed(f);
      } catch (const std::exception& e) {
        lines.push_back(message_line(make_message("59007", {e.what()})));
        c.failed(e);
      }
    }
  }
  if (messages) *messages = abi::new_wsarray(lines);
  // 0 stands for "the answer is no" as well as for "the query failed". Only the errors tell them
  // apart.
  return answer ? 1 : 0;
}

QKSQLSMO_EXPORT uint8_t SMO_GetLastBackupTimes(void* p, const char16_t* tsql, int64_t* full, int64_t* log,
                                               int64_t* diff) {
  call c(p, "SMO_GetLastBackupTimes");
  std::string t;
  if (!c.ok() || !c.text(tsql, &t)) return 0;
  try {
    backup_times times = c.h().session.last_backup_times(t);
    if (full) *full = times.full;
    if (log) *log = times.log;
    if (diff) *diff = times.diff;
    return 1;
  } catch (const std::exception& e) {
    c.failed(e);
    return 0;
  }
}

QKSQLSMO_EXPORT uint8_t SMO_GetLastRestoreTime(void* p, const char16_t* tsql, int64_t* restore) {
  call c(p, "SMO_GetLastRestoreTime");
  std::string t;
  if (!c.ok() || !c.text(tsql, &t)) return 0;
  try {
    int64_t v = c.h().session.last_restore_time(t);
    if (restore) *restore = v;
    return 1;
  } catch (const std::exception& e) {
    c.failed(e);
    return 0;
  }
}

QKSQLSMO_EXPORT uint8_t SMO_GetDatabaseLogNames(void* p, const char16_t* db, smo_file*** out) {
  // Without a value there is no such database or the call failed; with an empty list the database
  // exists but has no names to give. The return value depends on this difference.
  std::optional<std::vector<file_name_pair>> names;
  {
    call c(p, "SMO_GetDatabaseLogNames");
    std::string d;
    if (c.ok() && c.text(db, &d)) {
      try {
        names = c.h().session.log_names(d);
        if (!names) c.add(make_message("911", {d}));
      } catch (const std::exception& e) {
        c.failed(e);
      }
    }
  }
  // A missing list becomes an empty array, so the caller has something to free in each case.
  if (out) *out = abi::new_file_array(names.value_or(std::vector<file_name_pair>{}));
  return names ? 1 : 0;
}

QKSQLSMO_EXPORT uint8_t SMO_GetDatabaseDataNames(void* p, const char16_t* db, smo_filegroup*** out) {
  std::optional<std::vector<filegroup_names>> groups;
  {
    call c(p, "SMO_GetDatabaseDataNames");
    std::string d;
    if (c.ok() && c.text(db, &d)) {
      try {
        groups = c.h().session.data_names(d);
        // The same rule as for the log names: no value without an exception means an unknown
        // database.
        if (!groups) c.add(make_message("911", {d}));
      } catch (const std::exception& e) {
        c.failed(e);
      }
    }
  }
  if (out) *out = abi::new_filegroup_array(groups.value_or(std::vector<filegroup_names>{}));
  return groups ? 1 : 0;
}

QKSQLSMO_EXPORT char16_t** SMO_GetErrors(void* p) {
  // Takes the lock itself instead of making a call object, because that would clear the very
  // errors the caller is asking for.
  std::lock_guard<std::mutex> hold(handles_mu);
  if (!handles().count(static_cast<handle*>(p))) {
    journal("abi", "SMO_GetErrors of a handle SMO_New did not make");
    // One static array that is shared by all unknown handles. It is not allocated, so it must not
    // be freed.
    return stray_errors;
  }
  handle* h = static_cast<handle*>(p);
  // The array from the previous SMO_GetErrors dies here, so a caller has to copy its texts before
  // asking again.
  abi::free_wsarray(&h->error_array, false);
  h->error_array = abi::new_wsarray(h->errors, false);
  return h->error_array;
}

QKSQLSMO_EXPORT uint8_t SMO_GetSQLServicesInfo(const char16_t* machine, char16_t*** services, char16_t*** errors) {
  std::vector<std::string> errs, out;
  std::string m;
  bool ok = false;
  if (machine_text(machine, &m, &errs, "SMO_GetSQLServicesInfo")) {
    try {
      out = services_info(m);
      ok = true;
    } catch (const sql_failure& f) {
      // A server failure keeps the "Msg" form of its lines, while any other exception is passed on
      // as plain text.
      for (const auto& msg : f.messages()) errs.push_back(message_line(msg));
    } catch (const std::exception& e) {
      errs.push_back(e.what());
    }
  }
  if (services) *services = abi::new_wsarray(out);
  if (errors) *errors = abi::new_wsarray(errs);
  return ok ? 1 : 0;
}

QKSQLSMO_EXPORT uint8_t SMO_GetSQLServiceState(const char16_t* service, char16_t* state, char16_t*** errors) {
  std::vector<std::string> errs;
  std::string s;
  bool ok = false;
  if (machine_text(service, &s, &errs, "SMO_GetSQLServiceState")) {
    try {
      // Written only on success: when the service cannot be read, the caller's buffer is left as
      // it was.
      abi::copy_to(state, QKSQLSMO_STATE_UNITS, service_state(s));
      ok = true;
    } catch (const std::exception& e) {
      errs.push_back(e.what());
    }
  }
  if (errors) *errors = abi::new_wsarray(errs);
  return ok ? 1 : 0;
}

QKSQLSMO_EXPORT uint8_t SMO_HandleSQLServices(const char16_t* service, const char16_t* action, const char16_t* params,
                                              uint8_t once, char16_t*** errors) {
  std::vector<std::string> errs;
  std::string s, a, p;
  bool ok = false;
  // The texts are checked from left to right and the first bad one ends it, so the service is
  // touched only when all three are valid.
  if (machine_text(service, &s, &errs, "SMO_HandleSQLServices") &&
      machine_text(action, &a, &errs, "SMO_HandleSQLServices") &&
      machine_text(params, &p, &errs, "SMO_HandleSQLServices")) {
    try {
      handle_service(s, a, p, once != 0);
      ok = true;
    } catch (const std::exception& e) {
      errs.push_back(e.what());
    }
  }
  if (errors) *errors = abi::new_wsarray(errs);
  return ok ? 1 : 0;
}

QKSQLSMO_EXPORT uint8_t SMO_GetDatabaseStatusRecoveryModel(void* p, const char16_t* tsql, char16_t* recovery,
                                                           char16_t* status) {
  call c(p, "SMO_GetDatabaseStatusRecoveryModel");
  std::string t;
  if (!c.ok() || !c.text(tsql, &t)) return 0;
  try {
    auto r = c.h().session.status_recovery_model(t);
    // No row for this database: 0 without an error line and with both buffers untouched.
    if (!r) return 0;
    abi::copy_to(recovery, QKSQLSMO_TEXT_UNITS, r->first);
    abi::copy_to(status, QKSQLSMO_TEXT_UNITS, r->second);
    return 1;
  } catch (const std::exception& e) {
    c.failed(e);
    return 0;
  }
}

QKSQLSMO_EXPORT uint8_t SMO_GetDatabaseState(void* p, const char16_t* tsql, char16_t* state) {
  call c(p, "SMO_GetDatabaseState");
  std::string t;
  if (!c.ok() || !c.text(tsql, &t)) return 0;
  try {
    auto r = c.h().session.database_state(t);
    // As above, an empty result gives 0 and no error, so a caller cannot take it for a server
    // failure.
    if (!r) return 0;
    abi::copy_to(state, QKSQLSMO_TEXT_UNITS, *r);
    return 1;
  } catch (const std::exception& e) {
    c.failed(e);
    return 0;
  }
}

QKSQLSMO_EXPORT uint8_t SMO_GetNamedMarks(void* p, const char16_t* tsql, char16_t*** names, char16_t*** times) {
  std::vector<std::string> n, t;
  bool ok = false;
  {
    call c(p, "SMO_GetNamedMarks");
    std::string text;
    if (c.ok() && c.text(tsql, &text)) {
      try {
        c.h().session.named_marks(text, &n, &t);
        ok = true;
      } catch (const std::exception& e) {
        c.failed(e);
      }
    }
  }
  // After a failure both arrays are empty even if some marks were already read. Names and times
  // belong together by index, so half-filled lists must not get out.
  if (names) *names = abi::new_wsarray(ok ? n : std::vector<std::string>{});
  if (times) *times = abi::new_wsarray(ok ? t : std::vector<std::string>{});
  return ok ? 1 : 0;
}

QKSQLSMO_EXPORT uint8_t SMO_GetLastBackupLSN(void* p, const char16_t* tsql, char16_t* lsn) {
  call c(p, "SMO_GetLastBackupLSN");
  std::string t;
  if (!c.ok() || !c.text(tsql, &t)) return 0;
  try {
    auto r = c.h().session.last_backup_lsn(t);
    if (!r) return 0;
    abi::copy_to(lsn, QKSQLSMO_ANSWER_UNITS, *r);
    return 1;
  } catch (const std::exception& e) {
    c.failed(e);
    return 0;
  }
}

#ifndef QKSQLSMO_NO_COLUMN
// The build without this entry point leaves it out entirely, and a caller finds that out when it
// looks up the name.
QKSQLSMO_EXPORT uint8_t SMO_GetColumn(void* p, const char16_t* tsql, const char16_t* column, char16_t*** values) {
  std::vector<std::string> out;
  bool ok = false;
  {
    call c(p, "SMO_GetColumn");
    std::string t, col;
    if (c.ok() && c.text(tsql, &t) && c.text(column, &col)) {
      try {
        // A column the query does not have is a failure with an error line, while a known column
        // of a query without rows succeeds with an empty array.
        out = c.h().session.column(t, col);
        ok = true;
      } catch (const std::exception& e) {
        c.failed(e);
      }
    }
  }
  if (values) *values = abi::new_wsarray(out);
  return ok ? 1 : 0;
}
#endif
