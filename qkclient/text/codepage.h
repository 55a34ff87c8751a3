// Code pages: the numbers every narrow/wide conversion takes, the converter switch between the
// built-in UTF-8 converter and the system converter, and the system converter itself (iconv for the
// Windows code pages, a strict decoder for UTF-8).
//
// Thread safety: the conversions keep no state. The two configured pages and the version probe
// are set once at start-up, before threads that convert text run, and read without a lock.
#pragma once

#include <cstdint>

constexpr int32_t CP_UTF8_PAGE = 65001;

// The pages of the "fs-paths" (-1) and "names" (-2) encodings; 65001 until configured.
extern int32_t fs_paths_codepage;
extern int32_t names_codepage;

// 0 and above: that page; -1 and -2 the configured pages; any other negative number 65001.
int32_t resolve_codepage(int32_t codepage);

// Whether the built-in converter serves the (resolved) page: only 65001 ever, chosen by the
// forcing flag words and, without them, by the operating-system version once its record exists.
bool UseVelmoraConverter(int32_t codepage);

// The operating-system version record registers how to read its version kind; until it does, the
// record counts as not created. The probe answers the kind (Vista and newer are 16 and above).
void set_os_version_probe(int (*probe)());
// The version kind the probe answers; 0 until a record exists.
int os_version_kind();

// The iconv name of a Windows code page, or null for a page the program does not know. The
// identifiers 0 to 3 stand for the machine's pages (text/encodings.h).
const char* codepage_iconv_name(int32_t page);

// The system converter, with the counting conventions of the Windows calls it stands for: the
// input is NUL-terminated and the counts include the terminator. With no output buffer the result is
// the count needed; otherwise the count written. 0 on failure, with errno saying why (EINVAL for an
// unknown page, ENOBUFS for a buffer too small, whose bytes are then written as far as they fit).
// Undecodable input becomes U+FFFD (narrow to wide) or '?' (wide to narrow) as the system does.
int64_t system_to_utf16(int32_t page, const char* text, char16_t* out, int64_t outsize);
int64_t system_from_utf16(int32_t page, const char16_t* text, char* out, int64_t outsize);
