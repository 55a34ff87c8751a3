// A full backup of one database and its restore under a new name, through the plug-in's data
// path: the T-SQL command thread runs the statement on a virtual device set, and each device's
// transfer moves its stream to or from an engine stream run, a child process with the device's
// pipe on its standard input (backup) or output (restore) and the stream's file of the store on
// the other. It stands in for the plug-in's backup and restore jobs until their shell drives them.
//
//   qksql_roundtrip --bindir=DIR --store=DIR --server=NAME --database=NAME --newname=NAME [--streams=N]
//
// The simulated estate is the one QKSQL_SIM_ROOT names. Exits 0 when both statements and every
// transfer succeeded; otherwise a non-zero status with a line naming what failed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "options/uapp.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sqlcommand.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/sql/sqlvdi.h"

namespace {

constexpr uint32_t kWaitMs = 60000;
constexpr int32_t kMaxStreams = 64;

struct job {
  std::string server, database, newname, store;
  int32_t streams = 3;
};

// The --name=value of argv, or "".
std::string option(int argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  return "";
}

std::string stream_file(const job& j, int32_t id) {
  std::string file = j.store;
  file += "/";
  file += j.database;
  file += "_f-1_" + std::to_string(id) + ".dat";
  return file;
}

// Runs one BACKUP or RESTORE of the target through a set of j.streams devices, one engine stream
// per device. Empty on success, else what failed; *bytes gets the bytes moved.
std::string transfer(const job& j, int32_t type, const upath_sql& target, const sql_settings& options,
                     uint64_t* bytes) {
  const bool backup = type == SQLCMD_BACKUP;
  std::string set_name = j.server;
  set_name += backup ? "_backup_" : "_restore_";
  set_name += j.database;
  sqlvdi set("", set_name, j.streams);
  if (!set.is_ready()) return "the virtual device set " + set_name + " could not be created";
  stringlist devices;
  for (int32_t id = 0; id < j.streams; ++id) devices.push_back(set.device(id)->get_name());
  sqlcommand command(true, ustring(j.server), "", "", 15);
  if (!command.prepare(type, options, target, devices, "")) return "the statement could not be prepared";
  command.start();
  command.step_issued(static_cast<int32_t>(kWaitMs));

  std::vector<std::string> failures(static_cast<size_t>(j.streams));
  std::vector<uint64_t> moved(static_cast<size_t>(j.streams));
  std::vector<std::thread> transfers;
  for (int32_t id = 0; id < j.streams; ++id) {
    transfers.emplace_back([&, id] {
      std::string& failure = failures[static_cast<size_t>(id)];
      engine_stream engine(stream_file(j, id), backup, kWaitMs);
      sql_vd& vd = *set.device(id);
      if (!engine.error().empty()) {
        failure = engine.error();
      } else if (!vd.open_device(kWaitMs)) {
        failure = "device " + std::string(vd.get_name().c_str()) + " was not opened";
      } else if (!vd.performTransfer(engine.pipe(), kWaitMs)) {
        failure = "the transfer of device " + std::string(vd.get_name().c_str()) + " failed";
      }
      if (const int32_t code = engine.finish(); failure.empty() && code != EXIT_OK)
        failure = "the engine stream of device " + std::to_string(id) + " ended with " + std::to_string(code);
      moved[static_cast<size_t>(id)] = vd.get_bytes_transferred();
    });
  }
  for (auto& t : transfers) t.join();
  command.join();
  *bytes = 0;
  for (uint64_t n : moved) *bytes += n;
  if (!command.connected()) return "no connection to " + j.server;
  if (!command.succeeded()) return "the statement failed (see the lines above)";
  for (const auto& f : failures)
    if (!f.empty()) return f;
  return "";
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
    j.store = option(argc(), argv(), "store");
    const std::string bindir = option(argc(), argv(), "bindir");
    if (const std::string n = option(argc(), argv(), "streams"); !n.empty()) j.streams = std::atoi(n.c_str());
    if (j.server.empty() || j.database.empty() || j.newname.empty() || j.store.empty() || bindir.empty() ||
        j.streams < 1 || j.streams > kMaxStreams) {
      fprintf(stderr,
              "usage: qksql_roundtrip --bindir=DIR --store=DIR --server=NAME --database=NAME --newname=NAME "
              "[--streams=1..%d]\n",
              kMaxStreams);
      return EXIT_BAD_FLAGS;
    }
    sql_options().bindir = bindir;
    return roundtrip(j) ? EXIT_OK : EXIT_MISC;
  }

 private:
  static bool failed(const std::string& what, const std::string& cause) {
    fprintf(stderr, "qksql_roundtrip: %s: %s\n", what.c_str(), cause.c_str());
    return false;
  }

  bool roundtrip(const job& j) {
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
    if (std::string e = transfer(j, SQLCMD_BACKUP, target, options, &bytes); !e.empty())
      return failed("backup of " + j.database, e);
    printf("backup: %s/%s, full, %d streams, %llu bytes into %s\n", j.server.c_str(), j.database.c_str(), j.streams,
           static_cast<unsigned long long>(bytes), j.store.c_str());

    options.newdbname = ustring(j.newname);
    for (auto& group : target.file_groups)
      for (auto& file : group.files)
        file.set_new_location(ustring(renamed(file.get_path().image().c_str(), j.database, j.newname)));
    for (auto& file : target.log_files)
      file.set_new_location(ustring(renamed(file.get_path().image().c_str(), j.database, j.newname)));
    if (std::string e = transfer(j, SQLCMD_RESTORE, target, options, &bytes); !e.empty())
      return failed("restore to " + j.newname, e);
    printf("restore: %llu bytes from %d streams into %s/%s\n", static_cast<unsigned long long>(bytes), j.streams,
           j.server.c_str(), j.newname.c_str());
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  roundtrip_app app(argc, argv);
  app.init(argc > 0 ? argv[0] : "qksql_roundtrip", buildinfo::KIND_RELEASE);
  return app.finish(app.saferun());
}
