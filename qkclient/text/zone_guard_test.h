// Pins the time zone for a test and restores the previous one.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

class zone_guard {
 public:
  explicit zone_guard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~zone_guard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  zone_guard(const zone_guard&) = delete;
  zone_guard& operator=(const zone_guard&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};
