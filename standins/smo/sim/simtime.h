// Times of the simulated server: FILETIME ticks (100 ns since 1601-01-01) of its wall clock,
// written in files and messages as "yyyy-mm-dd hh:mm:ss" (".mmm" added when not whole seconds).
// Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

inline constexpr int64_t kTicksPerSecond = 10000000;
inline constexpr int64_t kUnixEpochTicks = 116444736000000000;

int64_t ticks_from_unix(int64_t seconds);
int64_t unix_from_ticks(int64_t ticks);
int64_t real_now_ticks();
std::string ticks_text(int64_t ticks);
// Accepts "yyyy-mm-dd hh:mm:ss[.fff]", "yyyy-mm-ddThh:mm:ss" and a plain tick count.
bool parse_ticks(std::string_view text, int64_t* out);

}  // namespace sim
