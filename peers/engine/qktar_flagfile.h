// qktar_flagfile: the engine's flag file (--flagfile=), the one place secrets reach it. The file
// must be a regular file, not a symbolic link, owned by the effective user, without group or
// other permission bits, at most 64 KiB; otherwise the run ends with EXIT_LOCAL_PERMISSIONS. Its
// lines follow the flag-file grammar: one argument per line, "#" starts a comment line.
// Reading leaves the file alone; the engine removes it once read (qktar_main), a one-shot
// hand-over. Pure function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/engine/qktar_args_table.h"

struct flagfile_contents {
  int32_t run_status = 0;  // 0 or EXIT_LOCAL_PERMISSIONS
  std::string message;     // names the file and the cause
  std::vector<parsed_arg> args;
};

inline constexpr int64_t FLAGFILE_MAX_BYTES = 64 * 1024;

flagfile_contents read_flagfile(const std::string& path);
