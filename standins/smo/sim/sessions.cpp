/*
 * Keeps one small file per open session under the instance's sessions folder, so that separate
 * processes can see each other's sessions. session_open writes the file and session_close deletes
 * it by id. sessions_live reads the folder back and compares each recorded start time with the one
 * /proc gives now, dropping files that no longer match.
 */
#include "sessions.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "sim_error.h"

namespace sim {
namespace {

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), "" when the
// process does not exist. With the pid it identifies the process even after pid reuse.
std::string start_time(int64_t pid) {
  std::string stat;
  try {
    if (!read_file_if_exists("/proc/" + std::to_string(pid) + "/stat", &stat)) return {};
  } catch (const sim_error&) {
    return {};
  }
  // The command name in field 2 may itself hold spaces and parentheses, so the search runs from
  // the end; field 3 starts two characters after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) pos = stat.find(' ', pos) + 1;
  if (pos == 0 || pos >= stat.size()) return {};
  return stat.substr(pos, stat.find(' ', pos) - pos);
}

const std::vector<std::string> kSessionColumns = {"pid", "start_time", "login", "app"};

}  // namespace

std::string session_open(const instance& inst, const std::string& login, const std::string& app) {
  static std::atomic<uint64_t> counter{0};
  std::string dir = inst.dir() + "/sessions";
  make_dirs(dir);
  // The counter is shared by all threads of the process, so the second session of process 4711
  // gets "4711-2".
  std::string id = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
  tsv_doc doc;
  doc.table("session", kSessionColumns).rows.push_back({std::to_string(::getpid()), start_time(::getpid()), login, app});
  write_file_atomic(dir + "/" + id, doc.text());
  return id;
}

void session_close(const instance& inst, const std::string& id) {
  std::string path = confined_join(inst.dir() + "/sessions", id);
  ::unlink(path.c_str());
}

std::vector<session_info> sessions_live(const instance& inst) {
  std::vector<session_info> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(inst.dir() + "/sessions", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find(".tmp.") != std::string::npos) continue;
    std::string text;
    // Another process may close its session between the listing and this read, so a file that has
    // gone is skipped.
    if (!read_file_if_exists(entry.path().string(), &text)) continue;
    tsv_doc doc = tsv_doc::parse(text, entry.path().string());
    const auto& t = doc.require("session", kSessionColumns);
    if (t.rows.size() != 1) continue;
    session_info s;
    s.id = name;
    s.pid = to_int(t.at(0, "pid"), entry.path().string());
    s.login = t.at(0, "login");
    s.app = t.at(0, "app");
    // An ended process yields "" here and a reused pid yields a later start time; both differ from
    // the recorded value.
    if (start_time(s.pid) != t.at(0, "start_time")) {
      ::unlink(entry.path().c_str());
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace sim
