// utfhelp: the stateless UTF-8 routines (classification, validation, stepping, decoding, encoding)
// and the built-in UTF-8 <-> UTF-16 converter that needs no operating-system help.
// Nothing here allocates, keeps state or locks: every routine is re-entrant.
#pragma once

#include <cstdint>

namespace utfhelp {

// Decoders give this for a sequence they cannot decode (not U+FFFD: the stored data relies on it).
constexpr uint32_t error_char = 0xFFEF;

// Classification values kept in the low four bits of a body's flags.
enum : uint32_t { flags_7bit = 1, flags_utf8 = 2, flags_not_utf8 = 8, flags_check_performed_mask = 0xF };

// Sequence length announced by a lead byte (1 to 6; continuation bytes count 1).
int char_bytes(const char* p);
// Bytes of the UTF-8 form of a code point (1 to 6).
int codepoint_bytes(uint32_t cp);
// The code point of the sequence at p, or error_char; sets *error (never clears it) for any
// sequence that is not well-formed: a bad or missing continuation byte, a stray continuation
// byte, 0xFE or 0xFF, an overlong form, a form longer than four bytes or a value above U+10FFFF.
// Encoded surrogates (ED A0 80 ...) decode to their own values.
uint32_t decode_char(const char* p, bool* error);
// The next character of NUL-terminated text; never steps past the terminator.
const char* next_char(const char* p);
// The start of the character before pos; start must be the start of the text.
const char* prev_char(const char* start, const char* pos);
// Whether n (1 to 4) bytes form one well-formed sequence.
bool is_valid_sequence(const unsigned char* p, int n);
bool is_valid_utf8(const char* p, int64_t n);
bool has_8bit(const char* p, int64_t n);
// 1, 2 or 8 as above; n = -1 for NUL-terminated text.
uint32_t check_flags(const char* p, int64_t n);
// 1 to 4 bytes of a code point up to 0x10FFFF; returns the count (also stored in *count if given).
int encode_utf8(uint32_t cp, int* count, unsigned char out[4]);
// 1 to 6 bytes, the first in the lowest 8 bits.
uint64_t encode_packed(uint32_t cp);

int64_t utf8_length_of_utf16(const char16_t* text);
int64_t utf8_length_of_utf32(const uint32_t* text);
int64_t utf16_length_of_utf8(const char* text, bool* error);
// Units the whole text needs (possibly more than size), or -1 for bad arguments or a bad sequence.
// Writes no terminator.
int64_t utf8_to_utf16(const char* text, char16_t* out, int64_t size, bool* error);
// Bytes the whole text needs, or -1 for bad arguments. Writes no terminator; stops silently at the
// end of the buffer, possibly inside a character.
int64_t utf16_to_utf8(const char16_t* text, char* out, int64_t size);

}  // namespace utfhelp
