// qktar_browse: the answers of the browse command loop. A contents listing of a backup is the tree
// the restore expansion walks: dir name=<server> > dir name=<database> [system="true"] >
// file name=<stream key>, names in their logical form ("SQLSIM\INST1"); a path answers the
// children of the node it names ("" the servers). The backup list has one snapup element per
// visible, complete, unexpired backup of the account, newest first. Pure functions of the store.
#pragma once

#include <string>
#include <vector>

#include "peers/engine/qktar_args_table.h"
#include "peers/engine/qktar_kind_io.h"

// The children of the node the path names in the backup's tree ("" or "/": the server dirs);
// empty when the path names nothing. The path may hold numeric character references.
std::vector<xml_messagep> browse_contents(const local_store& store, const backup_record& backup,
                                          const std::string& path);

// The account's visible backups as snapup elements (labelnum, label, ctime, kind, plugin).
std::vector<xml_messagep> snapup_list(const local_store& store, const std::string& account, int64_t now);

// The browse loop's account: the connection options among the engine's own arguments (args: argv
// and its flag file; --path, --id, ap and the session ticket, checked as a plain run checks them);
// without --path, the account the work order names (flag account, or acnt or path) and its
// credentials (flags id and the password-typed password). 0 and the account name, or
// EXIT_AUTH_FAIL / EXIT_INVALIDTICKET and the reason.
int32_t check_browse_account(const local_store& store, const std::vector<parsed_arg>& args, const workorder& order,
                             int64_t now, std::string& account, std::string& why);

// Whether a database name is one of the server's system databases.
bool is_system_database(const std::string& name);
