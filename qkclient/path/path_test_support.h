// Helpers of the path tests: element listings, separator swaps, debug-word guards and a scratch
// folder mapped as a drive.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/xflag.h"
#include "path/upath.h"
#include "path/upath_base.h"
#include "platform/native_path.h"

// "C:(5) a(7)": each element's text and type.
inline std::string typed_elements(const upath& p) {
  std::string out;
  for (int32_t i = 0; i < p.numelems(); ++i) {
    ustring text;
    int type = 0;
    p.element(i, text, type);
    if (!out.empty()) out += ' ';
    out += text.c_str();
    out += "(" + std::to_string(type) + ")";
  }
  return out;
}

inline std::string with_slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Sets bits of a debug word for a scope.
class xflag_guard {
 public:
  xflag_guard(int word, uint32_t bits) : word_(word), old_(xflag[word]) { xflag[word] |= bits; }
  ~xflag_guard() { xflag[word_] = old_; }
  xflag_guard(const xflag_guard&) = delete;
  xflag_guard& operator=(const xflag_guard&) = delete;

 private:
  int word_;
  uint32_t old_;
};

// A private scratch folder, mapped as a drive for its life and removed with its files afterwards.
class scratch_drive {
 public:
  explicit scratch_drive(const char* drive = "T:") : drive_(drive) {
    char tmpl[] = "/tmp/qk_path_XXXXXX";
    path_ = mkdtemp(tmpl);
    native_path::set_drive(drive_.c_str(), path_.c_str());
  }
  ~scratch_drive() {
    native_path::remove_drive(drive_.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratch_drive(const scratch_drive&) = delete;
  scratch_drive& operator=(const scratch_drive&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string drive_;
  std::string path_;
};
