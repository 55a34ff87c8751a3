// Live sessions of an instance (sessions/<pid>-<n>), so single-user checks work across
// processes. A session of a process that has ended no longer counts, even when its file is left.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "estate.h"

namespace sim {

struct session_info {
  std::string id;  // "<pid>-<n>"
  int64_t pid = 0;
  std::string login;
  std::string app;
};

// Registers a session; returns its id.
std::string session_open(const instance& inst, const std::string& login, const std::string& app);
void session_close(const instance& inst, const std::string& id);
// Sessions whose process still runs (files of ended processes are removed on the way).
std::vector<session_info> sessions_live(const instance& inst);

}  // namespace sim
