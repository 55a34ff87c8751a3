// writer_mark: names of files and folders that tell which process made them. A run that ends
// without cleaning up (killed, crashed) leaves behind what only it would have removed: flag files
// with secrets, a merge's work-order folder. Each such name carries its writer's mark, so that a
// later run removes what writers proven gone left, and never what a running writer still uses.
//
// Name form: "<stem>-p<process id>.<creation time>-<six letters or digits><tail>", the six
// characters being the random part that mkstemps or mkdtemp fills in ("XXXXXX" in the template).
// The creation time is the process's (proccntl::running_since): a process id used again by
// another process comes with another time, so a mark never names a later process.
//
// Thread safety: every call may run on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace writer_mark {

// The mark of this process, "-p<pid>.<creation time>-": the text a name's template holds right
// before its "XXXXXX".
std::string of_self();

// The writer a name marks: true, with its process id and creation time, when name is
// "<stem>-p<pid>.<time>-" + six letters or digits + tail; false for any other name.
bool read(const std::string& name, const std::string& tail, uint32_t& pid, uint64_t& since);

// True when the name marks a writer that has ended: its process id runs no more, or runs with
// another creation time. False for a running writer and for a name without a mark.
bool writer_gone(const std::string& name, const std::string& tail);

}  // namespace writer_mark
