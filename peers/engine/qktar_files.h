// qktar_files: the restore to files. Every listed stream of the named backup is written to
// <target>/<server>/<database>/<stream key>.bak, the server's "\" parting server and instance
// into two folders, as preservepaths asks. The target folder is a Windows-form path through the
// drive mapping (this stand-in's drives come from QKTAR_DRIVES="E=/folder;F=/other") or a native
// one; every element below it comes from the backup and is joined with
// the confined join, and no folder below the target may be a symbolic link, so nothing is written
// outside the target. A file is written as "<name>.qktar-part", checked against the stream's
// SHA-256, synced and renamed into place (replacing an existing file with overwrite=always); a
// failed or cancelled run leaves no part file behind.
#pragma once

#include "peers/engine/qktar_kind_io.h"

// The file a stream is restored to below the target root (native), or nullopt with the reason
// when a name element is refused by the confined join.
std::optional<std::string> restore_file_path(const std::string& root, const std::string& stream_name, std::string& why);

kind_outcome run_restore_files(const kind_request& request, data_path& dp);
