// Captures the lines the diagnostics layer writes while in scope, so tests can check exact texts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class line_capture {
 public:
  line_capture();
  ~line_capture();
  line_capture(const line_capture&) = delete;
  line_capture& operator=(const line_capture&) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line contains the text.
  bool contains(const std::string& text) const;
  void clear();

 private:
  static void hook(void* data, int flags, const char* line);
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  void* old_data_ = nullptr;
  void (*old_hook_)(void*, int, const char*) = nullptr;
};
