// store_seed: fills a store from a fixture document, so tests and the demo start from known
// backups. The fixture:
//   <seed>
//     <account name="ACME/sql" id="agent1" password-file="pw" retention_days="30" require_ticket="false"/>
//     <backup ref="p1" account="ACME/sql" kind="partial|cumulative|view" hidden="true" label="weekly"
//             ctime="2026-11-02 12:00:00" expires="..." plugin="3006" backup_type="level0_full">
//       <stream fullname="..." size="65536" fill="7"/>     (or text="..." or file="...")
//       <file ref="p1" fullname="..."/>                      (a view entry; or acnt= labelnum=)
//       <comment name="sqlmeta.xml" file="sqlmeta.xml"/>     (copied byte for byte)
//     </backup>
//   </seed>
// Files are named relative to the fixture's folder; passwords come only from files. Times are the
// engine's local time form. Every backup is staged and committed like an engine run's.
#pragma once

#include <map>
#include <string>

#include "peers/engine/store/local_store.h"

// Answers the label number each backup's ref got; throws store_error.
std::map<std::string, uint64_t> seed_store(local_store& store, const std::string& fixture_path);

// A password file: regular, not a link, owned by the user, no group/other bits; its first line.
// Throws store_error (EXIT_LOCAL_PERMISSIONS) otherwise.
std::string read_password_file(const std::string& path);

// The stream bytes of fill seed n: a fixed pseudo-random sequence, so tests can rebuild them.
std::string fill_bytes(uint64_t seed, uint64_t size);
