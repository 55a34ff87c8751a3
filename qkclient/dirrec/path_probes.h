// The three questions many parts of the program ask about a path on this machine: does it exist,
// is it a file, is it a folder. Each answers from the file system at the moment of the call (at
// most three system calls, nothing cached), so two probes of one path may disagree when the file
// system changes between them. The attribute query is the path layer's (path_services); where it
// fails, a known mount folder is asked again as its mounted volume's root, and an entry whose
// attributes cannot be read is looked for in its folder's listing.
//
// The empty path names nothing: every probe answers false for it. The probes never throw and never
// write to a log; a failed system call is an answer (false), and the last error is left as the
// last call set it. No state of their own: any thread.
#pragma once

#include "path/upath.h"

// The path has attributes; a mount folder listed in "win_mount_points_mapping" whose own
// attributes cannot be read exists when its volume's root can be.
bool upath_exists(const upath& path);
// The path names an existing entry that is not a folder.
bool upath_isfile(const upath& path);
// The path names an existing folder.
bool upath_isdir(const upath& path);

namespace path_probes {

// The attributes of the path's entry as its folder's listing gives them (path_services' attribute
// bits), for an entry whose own attributes cannot be read: false when the folder cannot be listed,
// holds no entry of that name, or the path ends in a separator.
bool find_entry(const upath& path, uint32_t& attributes);

}  // namespace path_probes
