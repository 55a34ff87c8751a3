// Creating estates: an empty one (one host, one default instance with its system databases) or
// the sample estate: SQLDEMO with its default instance (Sales, HumanResources, Inventory) and
// REPORTING (ReportServer, ReportServerTempDB), each user database with a short workload and one
// mark; "ag" adds SQLNODE1, SQLNODE2 and SQLNODE3 in cluster SQLCLU with availability group
// AGSALES (Orders).
// Creating an estate is not meant to race with other users of the same root.
#pragma once

#include <string>

#include "estate.h"

namespace sim {

struct init_options {
  std::string root;
  std::string sample;  // "" (no sample), "default" or "ag"
  std::string host = "SQLDEMO";
};

void init_estate(const init_options& o);

struct instance_spec {
  std::string host;
  std::string name = "MSSQLSERVER";
  std::string version = "12.0.2000.8";
  std::string edition = "Developer Edition (64-bit)";
  int port = 1433;
  std::string auth = "windows";
  std::string collation = "SQL_Latin1_General_CP1_CI_AS";
  uint32_t lsn_start_vlf = 20;
};

// Adds an instance with master, tempdb, model and msdb to a host of an existing estate.
instance add_instance(const estate& e, const instance_spec& spec);

}  // namespace sim
