// A work order's own log for tests: keeps every line with its kind, safe to write from the spawn
// thread while the test reads after the thread's end.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ctl/ctl_state.h"

class recorded_log : public ctl_worklog {
 public:
  void write(int kind, const ustring& line) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines.emplace_back(kind, line.to_std());
  }
  std::vector<std::pair<int, std::string>> lines;

 private:
  std::mutex lock_;
};
