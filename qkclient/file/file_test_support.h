// The fixture of the file layer's tests. The layer sits below the diagnostics library, so a
// failed assertion would end the test binary; the fixture stands in the least of the diagnostics
// table, so assertions, errors and traces are written as lines (captured here) and return, as they
// do in the program. Tests check both the lines and what the operation did afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/debug_table.h"
#include "base/hashcode.h"
#include "base/output.h"
#include "capture.h"
#include "file/fileref.h"
#include "file/item_record.h"

namespace file_test_detail {

inline std::string expand(const char* prefix, const char* fmt, va_list args) {
  char text[4096];
  vsnprintf(text, sizeof text, fmt, args);
  return std::string(prefix) + text;
}

inline void write_line(int flags, const char* body, size_t length) {
  debug::detail::call_hook(flags, std::string(body, length).c_str());
}
inline void error(const char* fmt, va_list args) {
  debug::detail::call_hook(debug::LINE_ERROR, expand("ERROR: <0001> ", fmt, args).c_str());
}
inline void fatal(const char* fmt, va_list args) {
  debug::detail::call_hook(debug::LINE_ERROR, expand("FATAL ERROR: <0001> ", fmt, args).c_str());
}
inline void internal(const char* fmt, va_list args) {
  debug::detail::call_hook(debug::LINE_ERROR, expand("INTERNAL ERROR: <0001> ", fmt, args).c_str());
}
inline void warn(const char* fmt, va_list args) {
  debug::detail::call_hook(0, expand("WARN: <0000> ", fmt, args).c_str());
}
inline void destroy() { debug::detail::set_instance(nullptr); }
inline void post(int kind, const char* fmt, va_list args, bool) {
  std::string prefix = std::string(output::kind_name(kind)) + ": ";
  debug::detail::call_hook(0, expand(prefix.c_str(), fmt, args).c_str());
}

// Whether the stand-in answers that a user log exists (its messages are captured as "Kind: text").
inline bool user_log = true;
inline bool user_log_exists() { return user_log; }

inline const debug::table kTable = {write_line, error, fatal, internal, warn, destroy, post, nullptr, user_log_exists};

// Any address stands for the object: nothing reads through it.
inline char object_stand_in;

}  // namespace file_test_detail

class file_test : public ::testing::Test {
 protected:
  void SetUp() override {
    debug::detail::install(&file_test_detail::kTable);
    debug::detail::set_instance(reinterpret_cast<debug::object*>(&file_test_detail::object_stand_in));
    // The digest provider's one start-up line is not the test's.
    init_cryptoapi_provider();
    lines_.clear();
  }
  void TearDown() override { debug::detail::set_instance(nullptr); }

  bool saw(const std::string& text) const { return lines_.contains(text); }
  std::vector<std::string> lines() const { return lines_.lines(); }
  void forget() { lines_.clear(); }

  // A filemem holding the bytes.
  static fileref bytes(const std::string& b) {
    fileref f;
    f.from_bytes(b.data(), static_cast<int32_t>(b.size()));
    return f;
  }
  // All the bytes of a block.
  static std::string content(const fileref& f) {
    std::string out(static_cast<size_t>(f.size()), '\0');
    if (!out.empty()) f.getall(out.data());
    return out;
  }

 private:
  line_capture lines_;
};

// The item record of a file being restored: its facts as set, and the handles it was asked to give
// its attributes to; ok decides the answer.
class test_item_record : public item_record {
 public:
  bool windows_item() const override { return windows; }
  uint32_t attributes() const override { return attribute_word; }
  int64_t size() const override { return bytes; }
  int64_t mtime() const override { return seconds; }
  bool set_file_attributes(int32_t handle) override {
    handles.push_back(handle);
    return ok;
  }
  int32_t take_restored_handle() override { return std::exchange(made, -1); }

  bool windows = true;
  uint32_t attribute_word = 0;
  int64_t bytes = 0;
  int64_t seconds = 0;
  bool ok = true;
  std::vector<int32_t> handles;
  int32_t made = -1;  // the descriptor of a file the item's creation made
};
