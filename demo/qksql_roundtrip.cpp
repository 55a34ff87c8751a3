// A full backup of one database and its restore under a new name, through the plug-in's data
// path: the T-SQL command thread runs the statement on a virtual device set, and each device's
// transfer moves its stream to or from one engine run, started by the engine pipe controller as a
// managed child of the control channel: the backup's engines keep the streams in the store, the
// restore's engines send them back. It stands in for the plug-in's backup and restore jobs until
// their shell drives them.
//
//   qksql_roundtrip --install=DIR --store=DIR --account=NAME --id=ID --password-file=FILE
//                   --server=NAME --database=NAME --newname=NAME [--streams=N]
//
// The install folder holds bin/ (the SMO helper builds and the engine), etc/qkkeys.conf (the
// control channel's keys) and var/ (the engines' logs and flag files). The password file must be
// private to the user. The simulated estate is the one QKSQL_SIM_ROOT names. Exits 0 when both
// statements and every transfer succeeded; otherwise a non-zero status with a line naming what
// failed. SIGINT or SIGTERM cancels the run: every engine that runs is told and, the cancel delay
// later, ended; the run then exits with the signal's run status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "options/uapp.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sqlcommand.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/sql/sqlvdi.h"

namespace {

constexpr uint32_t kWaitMs = 60000;
constexpr int32_t kMaxStreams = 64;

struct job {
  std::string server, database, newname;
  int32_t streams = 3;
};

// The --name=value of argv, or "".
std::string option(int argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  return "";
}

// The password of a private file (a regular file of this user, closed to everybody else): its
// first line. False with the cause otherwise.
bool read_password(const std::string& path, std::string& password, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    why = std::string("cannot open ") + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_size > 4096) {
    ::close(fd);
    why = path + " is not a private file of this user (0600, at most 4 KiB)";
    return false;
  }
  char buf[4097];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n < 0) {
    why = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  password.assign(buf, static_cast<size_t>(n));
  password = password.substr(0, password.find_first_of("\r\n"));
  if (password.empty()) {
    why = path + " holds no password";
    return false;
  }
  return true;
}

// Runs one BACKUP or RESTORE of the target through a set of j.streams devices, one engine run per
// device. A backup fills labels with the backup each stream became; a restore reads each stream
// from there. Empty on success, else what failed; *bytes gets the bytes moved.
std::string transfer(const job& j, engine_site& site, int32_t type, const upath_sql& target,
                     const sql_settings& options, std::vector<uint64_t>& labels, uint64_t* bytes) {
  const bool backup = type == SQLCMD_BACKUP;
  std::string set_name = j.server;
  set_name += backup ? "_backup_" : "_restore_";
  set_name += j.database;
  auto set = std::make_unique<sqlvdi>("", set_name, j.streams);
  if (!set->is_ready()) return "the virtual device set " + set_name + " could not be created";
  stringlist devices;
  for (int32_t id = 0; id < j.streams; ++id) devices.push_back(set->device(id)->get_name());
  sqlcommand command(true, ustring(j.server), "", "", 15);
  if (!command.prepare(type, options, target, devices, "")) return "the statement could not be prepared";
  command.start();
  command.step_issued(static_cast<int32_t>(kWaitMs));

  std::vector<std::string> failures(static_cast<size_t>(j.streams));
  std::vector<uint64_t> moved(static_cast<size_t>(j.streams));
  labels.resize(static_cast<size_t>(j.streams));
  std::vector<std::thread> transfers;
  for (int32_t id = 0; id < j.streams; ++id) {
    transfers.emplace_back([&, id] {
      const size_t i = static_cast<size_t>(id);
      std::string& failure = failures[i];
      engine_stream engine(site, set_name, id, engine_stream::stream_name(j.server, j.database, "f-1", id), backup,
                           labels[i]);
      sql_vd& vd = *set->device(id);
      if (!engine.started()) {
        failure = engine.error();
      } else if (!vd.open_device(kWaitMs)) {
        failure = "device " + std::string(vd.get_name().c_str()) + " was not opened";
      } else if (!vd.performTransfer(engine.pipe(), kWaitMs)) {
        failure = "the transfer of device " + std::string(vd.get_name().c_str()) + " failed";
      }
      if (std::string e = engine.finish(failure.empty()); !e.empty()) failure += (failure.empty() ? "" : "; ") + e;
      moved[i] = vd.get_bytes_transferred();
      if (failure.empty() && engine.bytes() != moved[i])
        failure = "the engine of stream " + std::to_string(id) + " counted " + std::to_string(engine.bytes()) +
                  " bytes, the device moved " + std::to_string(moved[i]);
      if (backup) labels[i] = engine.labelnum();
    });
  }
  for (auto& t : transfers) t.join();
  // A stream that failed, or was never served (its engine did not start, the run was cancelled),
  // leaves the statement waiting on its device: the set is closed first, which aborts the statement.
  for (const auto& f : failures)
    if (!f.empty()) set.reset();
  command.join();
  *bytes = 0;
  for (uint64_t n : moved) *bytes += n;
  if (!command.connected()) return "no connection to " + j.server;
  // A stream that failed is named beside a statement that failed: an engine that ended early makes
  // the statement fail as well.
  std::string failure = command.succeeded() ? "" : "the statement failed (see the lines above)";
  for (const auto& f : failures)
    if (!f.empty()) return failure.empty() ? f : failure + "; " + f;
  return failure;
}

// The file name of a path with the database's name in front replaced by the new name.
std::string renamed(const std::string& path, const std::string& database, const std::string& newname) {
  const size_t slash = path.find_last_of("\\/");
  const std::string folder = path.substr(0, slash + 1);
  std::string file = path.substr(slash + 1);
  if (file.compare(0, database.size(), database) == 0) {
    file.replace(0, database.size(), newname);
  } else {
    file.insert(0, newname + "_");
  }
  return folder + file;
}

class roundtrip_app : public uapp {
 public:
  roundtrip_app(int argc, char** argv) : uapp(argc, argv) {}

  int32_t run() override {
    job j;
    j.server = option(argc(), argv(), "server");
    j.database = option(argc(), argv(), "database");
    j.newname = option(argc(), argv(), "newname");
    const std::string install = option(argc(), argv(), "install");
    const std::string password_file = option(argc(), argv(), "password-file");
    engine_setup setup;
    setup.store = option(argc(), argv(), "store");
    setup.account = option(argc(), argv(), "account");
    setup.id = option(argc(), argv(), "id");
    setup.wait_ms = kWaitMs;
    if (const std::string n = option(argc(), argv(), "streams"); !n.empty()) j.streams = std::atoi(n.c_str());
    if (j.server.empty() || j.database.empty() || j.newname.empty() || install.empty() || setup.store.empty() ||
        setup.account.empty() || setup.id.empty() || password_file.empty() || j.streams < 1 ||
        j.streams > kMaxStreams) {
      fprintf(stderr,
              "usage: qksql_roundtrip --install=DIR --store=DIR --account=NAME --id=ID --password-file=FILE "
              "--server=NAME --database=NAME --newname=NAME [--streams=1..%d]\n",
              kMaxStreams);
      return EXIT_BAD_FLAGS;
    }
    if (std::string why; !read_password(password_file, setup.password, why)) {
      failed("account", why);
      return EXIT_LOCAL_PERMISSIONS;
    }
    setup.bindir = install + "/bin";
    setup.sysdir = install + "/etc";
    setup.vardir = install + "/var";
    sql_options().bindir = setup.bindir;
    engine_site site(setup);
    if (!site.ready()) {
      failed("engine", site.error());
      return EXIT_CONNECT;
    }
    if (roundtrip(j, site)) return EXIT_OK;
    if (!runstage::is_cancel_status()) return EXIT_MISC;
    // The engines were ended on the way; what failed then is the cancel's doing.
    fprintf(stderr, "qksql_roundtrip: the run was cancelled (%s)\n", exit_code_name(runstage::exit_code()).c_str());
    return runstage::exit_code();
  }

 private:
  static bool failed(const std::string& what, const std::string& cause) {
    fprintf(stderr, "qksql_roundtrip: %s: %s\n", what.c_str(), cause.c_str());
    return false;
  }

  bool roundtrip(const job& j, engine_site& site) {
    upath_sql target(ustring(j.server + "/" + j.database + "/f-1"), 3, ustring("/"), false);
    {
      sqlconnect c(true, ustring(j.server), "", "", 15);
      if (!c.is_connected()) return failed("connect", "no connection to " + j.server);
      if (!c.get_database_data_names(target) || !c.get_database_log_names(target))
        return failed("backup", "the files of " + j.database + " could not be read");
    }
    sql_settings options;
    options.primary = true;  // a full backup of the chain, not a copy-only one
    uint64_t bytes = 0;
    std::vector<uint64_t> labels;
    if (std::string e = transfer(j, site, SQLCMD_BACKUP, target, options, labels, &bytes); !e.empty())
      return failed("backup of " + j.database, e);
    printf("backup: %s/%s, full, %llu bytes through %d devices into %d qktar engine runs, stored as backups %s\n",
           j.server.c_str(), j.database.c_str(), static_cast<unsigned long long>(bytes), j.streams, j.streams,
           list(labels).c_str());

    options.newdbname = ustring(j.newname);
    for (auto& group : target.file_groups)
      for (auto& file : group.files)
        file.set_new_location(ustring(renamed(file.get_path().image().c_str(), j.database, j.newname)));
    for (auto& file : target.log_files)
      file.set_new_location(ustring(renamed(file.get_path().image().c_str(), j.database, j.newname)));
    if (std::string e = transfer(j, site, SQLCMD_RESTORE, target, options, labels, &bytes); !e.empty())
      return failed("restore to " + j.newname, e);
    printf("restore: %llu bytes from backups %s through %d qktar engine runs and %d devices into %s/%s\n",
           static_cast<unsigned long long>(bytes), list(labels).c_str(), j.streams, j.streams, j.server.c_str(),
           j.newname.c_str());
    return true;
  }

  static std::string list(const std::vector<uint64_t>& labels) {
    std::string text;
    for (uint64_t l : labels) text += (text.empty() ? "" : ",") + std::to_string(l);
    return text;
  }
};

}  // namespace

int main(int argc, char** argv) {
  roundtrip_app app(argc, argv);
  app.init(argc > 0 ? argv[0] : "qksql_roundtrip", buildinfo::KIND_RELEASE);
  return app.finish(app.saferun());
}
