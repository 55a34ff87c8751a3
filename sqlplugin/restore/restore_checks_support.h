// Small helpers the restore checks share: the seconds values of the metadata document, the
// connection settings of the options, and the removal of every entry of excluded databases.
#pragma once

#include <cstdint>
#include <memory>

#include "sqlplugin/sql/upath_sql.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class qksql_config_flags;
class sqlconnect;

namespace restore_checks {

// A decimal seconds text of the metadata document; 0 when missing or not a number.
int64_t seconds_value(const ustring& text);

// A connection to the server with the options' authentication (Windows authentication when
// ntorsqlauth is "ntauthentication" in any case, else sqllogin and sqlpassword) and time-out.
std::unique_ptr<sqlconnect> connect(const qksql_config_flags& options, const ustring& server);

// A target's server and database as the user names them: their own characters (no entity form),
// without the backup key.
ustring shown_database(const upath_sql& target);

// Whether a database's escaped image ("server/database") is in the list, without regard to case.
bool excluded(const stringlist& images, const upath_sql& entry);

// The entries whose database is not excluded, in order; each removed one is traced with its key.
upath_sql_list without_excluded(const upath_sql_list& list, const stringlist& images);

// The Errors more than one check writes for a database it drops (the database's escaped image):
// the backup holding the point in time is not selected (11957), the point or mark lies after the
// last backup, a differential, and needs a tail-log backup (14303), the mark is not in the
// selected backups (11964).
void point_not_selected(const ustring& image);
void tail_log_required(const ustring& image);
void mark_not_present(const ustring& image, const ustring& mark);

}  // namespace restore_checks
