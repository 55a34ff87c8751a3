/*
 * Collects diagnostics lines by standing in as the layer's line hook from construction to
 * destruction; the mutex lets threads log while a test reads.
 */
#include "capture.h"

#include "base/debug.h"

line_capture::line_capture() { old_hook_ = debug::set_line_hook(&line_capture::hook, this, &old_data_); }

// Captures that overlap must end in reverse order, or an ended one is put back as the hook.
line_capture::~line_capture() { debug::set_line_hook(old_hook_, old_data_); }

void line_capture::hook(void* data, int, const char* line) {
  auto* self = static_cast<line_capture*>(data);
  std::lock_guard<std::mutex> hold(self->lock_);
  self->lines_.emplace_back(line);
}

std::vector<std::string> line_capture::lines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

bool line_capture::contains(const std::string& text) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void line_capture::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.clear();
}
