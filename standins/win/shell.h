// ShellExecuteW as the service handling starts an instance by its program: when program is the
// sqlservr.exe of an instance of this host, that instance starts (single-user when the
// parameters hold "-m") and the answer is 42; any other program answers 2 (file not found).
// Any thread.
#pragma once

#include <cstdint>

inline constexpr int32_t SW_HIDE = 0;

intptr_t ShellExecuteW(void* window, const char16_t* verb, const char16_t* program, const char16_t* parameters,
                       const char16_t* folder, int32_t show);
