/*
 * Answers lookups over the instance's database and file rows by linear scan, and turns those rows
 * into a TSV document and back. The two column lists serve both directions: to_doc writes cells by
 * position, while from_doc reads them by column name. Loading goes generation, databases, files,
 * because file rows are checked against the databases already loaded. The first malformed value
 * ends the load with a sim_error that names the source, so a caller never gets a half-filled
 * catalog.
 */
#include "catalog.h"

#include "estate.h"
#include "sim_error.h"
#include "simtime.h"

namespace sim {

namespace {

// The order here is the order of the cells that to_doc pushes for a database. A column added or
// moved in one place must be added or moved in the other, or values land under the wrong heading.
// from_doc looks cells up by name, so a new column also needs its own read there.
const std::vector<std::string> kDatabaseColumns = {"database_id",
                                                   "name",
                                                   "database_guid",
                                                   "family_guid",
                                                   "recovery_fork_guid",
                                                   "state_desc",
                                                   "is_in_standby",
                                                   "recovery_model",
                                                   "owner",
                                                   "create_date",
                                                   "compatibility_level",
                                                   "user_access",
                                                   "is_read_only",
                                                   "source_database_id",
                                                   "is_system",
                                                   "ag_name",
                                                   "ag_joined",
                                                   "restore_incomplete"};
// Same contract as the database columns: to_doc fills these cells by position.
const std::vector<std::string> kFileColumns = {"database_id",   "file_id",    "type",
                                               "data_space_id", "filegroup",  "logical_name",
                                               "physical_name", "size_pages", "state"};

// Turns parse failure into an exception; what carries the document and row, so the message points
// at the bad cell's row.
guid read_guid(const std::string& text, const std::string& what) {
  guid g;
  if (!parse_guid(text, &g)) throw sim_error(what + ": '" + text + "' is not a GUID");
  return g;
}

}  // namespace

// The first match wins. The pointer goes into the databases vector, so adding or removing rows can
// leave it dangling; copy the row if it must outlive such a change.
const database_row* catalog::find(std::string_view name, bool case_sensitive) const {
  for (const auto& d : databases) {
    if (case_sensitive ? d.name == name : iequals(d.name, name)) return &d;
  }
  return nullptr;
}

database_row* catalog::find(std::string_view name, bool case_sensitive) {
  // Casting const away is legal because this overload runs on a non-const catalog; the search
  // itself stays in one place.
  return const_cast<database_row*>(static_cast<const catalog*>(this)->find(name, case_sensitive));
}

// Returns null for an unknown id. from_doc relies on that to reject file rows without a database.
const database_row* catalog::find_id(int id) const {
  for (const auto& d : databases) {
    if (d.database_id == id) return &d;
  }
  return nullptr;
}

// Returns copies in catalog order, so the result stays usable after the catalog is changed or
// dropped. An unknown id gives an empty vector, not an error.
std::vector<file_row> catalog::files_of(int database_id) const {
  std::vector<file_row> out;
  for (const auto& f : files) {
    if (f.database_id == database_id) out.push_back(f);
  }
  return out;
}

int catalog::next_database_id() const {
  // Starting at 4 keeps ids 1 to 4 for the system databases, which database::create numbers
  // itself. An empty catalog gives 5; ids 1, 2, 3, 4 and 7 give 8, so gaps are not filled. The id
  // of a removed row can come back if it was the highest.
  int id = 4;
  for (const auto& d : databases) id = std::max(id, d.database_id);
  return id + 1;
}

tsv_doc catalog::to_doc() const {
  tsv_doc doc;
  auto& c = doc.table("catalog", {"generation"});
  c.add_row()[0] = std::to_string(generation);
  auto& dbs = doc.table("databases", kDatabaseColumns);
  for (const auto& d : databases) {
    // The cells must follow kDatabaseColumns one for one. Numbers, GUIDs, flags and ticks become
    // text here, in forms that from_doc parses back.
    dbs.rows.push_back({std::to_string(d.database_id), d.name, d.database_guid.text(), d.family_guid.text(),
                        d.recovery_fork_guid.text(), d.state_desc, bool_text(d.is_in_standby), d.recovery_model,
                        d.owner, ticks_text(d.create_date), std::to_string(d.compatibility_level), d.user_access,
                        bool_text(d.is_read_only), std::to_string(d.source_database_id), bool_text(d.is_system),
                        d.ag_name, bool_text(d.ag_joined), bool_text(d.restore_incomplete)});
  }
  auto& fs = doc.table("files", kFileColumns);
  for (const auto& f : files) {
    // The cells must follow kFileColumns one for one.
    fs.rows.push_back({std::to_string(f.database_id), std::to_string(f.file_id), f.type,
                       std::to_string(f.data_space_id), f.filegroup, f.logical_name, f.physical_name,
                       std::to_string(f.size_pages), f.state});
  }
  return doc;
}

catalog catalog::from_doc(const tsv_doc& doc) {
  catalog c;
  const auto& gen = doc.require_one("catalog", {"generation"});
  c.generation = to_uint(gen.at(0, "generation"), doc.source + ": generation");
  const auto& dbs = doc.require("databases", kDatabaseColumns);
  for (size_t i = 0; i < dbs.rows.size(); ++i) {
    // Rows are counted from 1 in messages, so the first data row is reported as row 1.
    std::string what = doc.source + ": database row " + std::to_string(i + 1);
    auto v = [&](const char* col) -> const std::string& { return dbs.at(i, col); };
    database_row d;
    d.database_id = static_cast<int>(to_int(v("database_id"), what + " database_id"));
    d.name = v("name");
    d.database_guid = read_guid(v("database_guid"), what);
    d.family_guid = read_guid(v("family_guid"), what);
    d.recovery_fork_guid = read_guid(v("recovery_fork_guid"), what);
    d.state_desc = v("state_desc");
    d.is_in_standby = to_bool(v("is_in_standby"), what + " is_in_standby");
    d.recovery_model = v("recovery_model");
    // Checked at load because later code compares the text exactly: database::checkpoint truncates
    // the log for "SIMPLE" and nothing else, so a misspelt value would otherwise quietly act like
    // FULL.
    if (d.recovery_model != "FULL" && d.recovery_model != "SIMPLE" && d.recovery_model != "BULK_LOGGED") {
      throw sim_error(what + ": recovery_model '" + d.recovery_model + "' is not FULL, SIMPLE or BULK_LOGGED");
    }
    d.owner = v("owner");
    if (!parse_ticks(v("create_date"), &d.create_date)) throw sim_error(what + ": bad create_date");
    d.compatibility_level = static_cast<int>(to_int(v("compatibility_level"), what + " compatibility_level"));
    d.user_access = v("user_access");
    d.is_read_only = to_bool(v("is_read_only"), what + " is_read_only");
    d.source_database_id = static_cast<int>(to_int(v("source_database_id"), what + " source_database_id"));
    d.is_system = to_bool(v("is_system"), what + " is_system");
    d.ag_name = v("ag_name");
    d.ag_joined = to_bool(v("ag_joined"), what + " ag_joined");
    d.restore_incomplete = to_bool(v("restore_incomplete"), what + " restore_incomplete");
    c.databases.push_back(std::move(d));
  }
  const auto& fs = doc.require("files", kFileColumns);
  for (size_t i = 0; i < fs.rows.size(); ++i) {
    std::string what = doc.source + ": file row " + std::to_string(i + 1);
    auto v = [&](const char* col) -> const std::string& { return fs.at(i, col); };
    file_row f;
    f.database_id = static_cast<int>(to_int(v("database_id"), what + " database_id"));
    f.file_id = static_cast<int>(to_int(v("file_id"), what + " file_id"));
    f.type = v("type");
    // Later code picks files by these exact texts, for example the log by "LOG" and the data files
    // by "ROWS".
    if (f.type != "ROWS" && f.type != "LOG" && f.type != "FILESTREAM") {
      throw sim_error(what + ": type '" + f.type + "' is not ROWS, LOG or FILESTREAM");
    }
    f.data_space_id = static_cast<int>(to_int(v("data_space_id"), what + " data_space_id"));
    f.filegroup = v("filegroup");
    f.logical_name = v("logical_name");
    f.physical_name = v("physical_name");
    f.size_pages = static_cast<uint32_t>(to_uint(v("size_pages"), what + " size_pages"));
    f.state = v("state");
    // Needs the databases loop to have finished first. One orphan file row rejects the whole
    // catalog.
    if (!c.find_id(f.database_id)) throw sim_error(what + ": database_id " + v("database_id") + " is not in databases");
    c.files.push_back(std::move(f));
  }
  return c;
}

}  // namespace sim
