// Formatted text: format_string and its twins, and the fixed texts of numbers.
//
// format_string takes the system's printf dialect: "%I64d"/"%I64u"/"%I64x" for 64-bit integers,
// "%ld"/"%lu" for 32-bit ones, "%Zu"/"%Iu" for sizes, "%S" (and "%ls", "%ws") for UTF-16 text
// (const char16_t*), "%C"/"%lc" for one UTF-16 unit. The compiler cannot check that dialect, so
// format_string_std is the checked twin for standard C formats. Outside text is only ever an
// argument of "%s", never a format.
//
// Texts longer than FORMAT_CAP - 1 bytes are cut there with the warning "Maximum buffer size exceeded
// in ustring::sprintfva()": right for log lines. Text that is executed, sent or stored goes through
// format_string_checked, which refuses such a text instead of cutting it.
//
// Thread safety: no shared state.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/qk_printf.h"
#include "text/ustring.h"

constexpr int32_t FORMAT_CAP = 524288;

ustring format_string(const char* fmt, ...);
// "%s" and "%c" take UTF-16 here, "%S" and "%C" narrow text; the result is UTF-8.
ustring format_string_wide(const char16_t* fmt, ...);
// False, with out empty and an error line, when the text would be longer than the cap.
bool format_string_checked(ustring& out, const char* fmt, ...);
bool vformat_string_checked(ustring& out, const char* fmt, va_list args);
ustring format_string_std(const char* fmt, ...) QK_PRINTF(1, 2);

// Base 10 or 16 (lower-case digits); any other base is an assertion failure and gives "0".
ustring uint64_to_ustring(uint64_t value, int base = 10);
ustring int64_to_ustring(int64_t value, int base = 10);
ustring ulong_to_ustring(uint32_t value);
ustring long_to_ustring(int32_t value);
ustring uint_to_ustring(uint32_t value);
ustring int_to_ustring(int32_t value);
ustring double_to_ustring(double value, int decimals);
// Upper-case digits, '0'-filled to at least width (1 to 32) digits.
ustring hex_to_ustring(uint32_t value, int width);
// Thousands separators in the integer part: "1,234,567.89".
ustring double_to_ustring_grouped(double value, int decimals);
// A byte count in the largest fitting unit up to largest_unit (0 bytes .. 5 PB): "1.50 KB".
ustring size_to_ustring(double bytes, int significant, int largest_unit);
