// The SQL access tests' fixture: a simulated SQL Server estate in a scratch folder, the settings
// pointing at the helper builds, the process's helper binding forgotten before and after each
// test, and the estate journal, whose "query" lines hold the exact T-SQL the server received.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "sim/estate.h"
#include "sim/faults.h"
#include "sim/files.h"
#include "sim/journal.h"
#include "sim/msdb.h"
#include "sim/sample.h"
#include "sim/sim_test_support.h"
#include "sim/simtime.h"
#include "sim/tsv.h"
#include "sqlplugin/sql/sql_file.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sqlconnectimpl.h"
#include "sqlplugin/sql/upath_sql.h"

namespace sql_test {

// Seconds since 1970 as msdb writes its dates.
inline std::string msdb_time(int64_t unix_seconds) { return sim::ticks_text(sim::ticks_from_unix(unix_seconds)); }

// Appends one msdb backupset row to the instance: its ids from the row's number, the given columns
// set, every other column NULL.
inline void append_backupset(sim::instance inst, const std::vector<std::pair<const char*, std::string>>& values) {
  const auto& columns = sim::msdb_columns("backupset");
  sim::msdb(inst).append("backupset", [&](uint64_t id) {
    std::vector<std::string> row(columns.size(), sim::kNull);
    auto put = [&](const char* column, const std::string& value) {
      for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == column) row[i] = value;
    };
    put("backup_set_id", std::to_string(id));
    put("media_set_id", std::to_string(id));
    for (const auto& [column, value] : values) put(column, value);
    return row;
  });
}

// The data folder of the simulated instances' default files.
inline constexpr char kDataFolder[] = "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\DATA\\";

// The target of the sample database SQLDEMO/Sales with the key (e.g. "f-1"; empty for the
// database itself): its row files in PRIMARY and ARCHIVE and its log, in the default data folder.
inline upath_sql sales_target(const std::string& key) {
  upath_sql t(ustring("SQLDEMO/Sales/" + key), 3, ustring("/"), false);
  sql_file_group primary("PRIMARY");
  primary.files.emplace_back(ustring("Sales"), upath(ustring(kDataFolder) + "Sales.mdf"), ustring(kSqlFileRows));
  sql_file_group archive("ARCHIVE");
  archive.files.emplace_back(ustring("Sales_Archive"), upath(ustring(kDataFolder) + "Sales_Archive.ndf"),
                             ustring(kSqlFileRows));
  t.file_groups = {primary, archive};
  t.log_files.emplace_back(ustring("Sales_log"), upath(ustring(kDataFolder) + "Sales_log.ldf"), ustring(kSqlFileLog));
  return t;
}

// An assembly value name as the installer writes it.
inline std::string assembly(const char* file_version, const char* version) {
  return std::string("Microsoft.SqlServer.Smo,fileVersion=\"") + file_version + "\",version=\"" + version +
         "\",culture=\"neutral\",publicKeyToken=\"0000000000000000\",processorArchitecture=\"MSIL\"";
}
inline const char kAssemblyKey[] = "Software\\Classes\\Installer\\Assemblies\\Global";

class estate_test : public ::testing::Test {
 protected:
  // sample: "", "default" or "ag": the estate in a new folder, a copy of the one this process made
  // first (sim_test::init_estate_copy). A test changes only its own copy.
  void make(const std::string& sample) {
    estate.reset();
    scratch = std::make_unique<sim_test::temp_dir>();
    mark_ = 0;
    sim_test::init_estate_copy({dir().path(), sample, "SQLDEMO"});
    ::setenv("QKSQL_SIM_ROOT", dir().path().c_str(), 1);
    estate = std::make_unique<sim::estate>(dir().path());
  }
  void SetUp() override {
    sql_options() = sql_settings();
    sql_options().bindir = QKSQLSMO_DIR;
    smo_binding_reset_for_tests();
  }
  void TearDown() override {
    sim::faults::set("");
    ::unsetenv("QKSQL_SIM_ROOT");
    ::unsetenv("QKSQL_SIM_HOST");
    smo_binding_reset_for_tests();
    sql_options() = sql_settings();
  }
  // Replaces this host's registry rows of the assembly key: (view, value name).
  void registry(const std::vector<std::pair<std::string, std::string>>& rows) {
    sim::tsv_doc doc;
    auto& t = doc.table("registry", {"view", "key", "value_name", "type", "data"});
    for (const auto& r : rows) t.rows.push_back({r.first, kAssemblyKey, r.second, "REG_MULTI_SZ", ""});
    sim::write_file_atomic(dir() / "hosts/SQLDEMO/registry.tsv", doc.text());
  }
  // Rewrites the version of an instance of SQLDEMO.
  void set_version(const std::string& instance, const std::string& from, const std::string& to) {
    const std::string path = dir() / ("hosts/SQLDEMO/instances/" + instance + "/instance.conf");
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    sim::write_file_atomic(path, text);
  }
  void add_instance(const std::string& name, const std::string& version, int port) {
    sim::instance_spec spec;
    spec.host = "SQLDEMO";
    spec.name = name;
    spec.version = version;
    spec.port = port;
    sim::add_instance(*estate, spec);
  }
  // The journal's lines of a kind since the mark.
  std::vector<std::string> journal(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& line : sim::journal_read(dir().path(), mark_))
      if (line.kind == kind) out.push_back(line.text);
    return out;
  }
  // Starts a new journal window.
  void mark() {
    auto lines = sim::journal_read(dir().path(), 0);
    mark_ = lines.empty() ? 0 : lines.back().number;
  }

  const sim_test::temp_dir& dir() const { return *scratch; }

  std::unique_ptr<sim_test::temp_dir> scratch;
  std::unique_ptr<sim::estate> estate;
  uint64_t mark_ = 0;
};

}  // namespace sql_test
