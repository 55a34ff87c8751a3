// Encodings: naming code pages, the machine's code-page catalogue and the "encodings" report of the
// machine's pages and the two configured pages ("fs-paths" and "names", text/codepage.h). The
// settings that change the configured pages are read in platform/encodings_settings.h.
//
// The catalogue stands in for the system's: the identifiers 0 (ANSI), 1 (OEM), 2 (Macintosh) and
// 3 (the thread's ANSI page) stand for settable pages, 1252, 437, 10000 and 1252 unless set; a page
// has a name when the program knows it and the converter can open it.
//
// Thread safety: the catalogue is set at start-up, before threads convert text; everything else
// only reads.
#pragma once

#include <cstdint>

#include "text/element_shape.h"
#include "text/ustring.h"

// The identifiers of the machine's own pages.
enum : int32_t { CP_ANSI_ID = 0, CP_OEM_ID = 1, CP_MAC_ID = 2, CP_THREAD_ID = 3 };

// The page an identifier 0 to 3 stands for; any other number as it is.
int32_t system_codepage(int32_t page);
// Sets the page an identifier 0 to 3 stands for.
void set_system_codepage(int32_t id, int32_t page);

// -1 gives the "fs-paths" page, -2 the "names" page, any other number 65001.
int32_t encoding_codepage(int32_t encoding);
// The page's name, "NNNN (Description)"; false when the page is unknown or cannot be converted.
bool codepage_name(int32_t page, ustring& name);
// The name of an encoding number resolved as the conversions resolve it (-1, -2, other negatives).
bool encoding_name(int32_t encoding, ustring& name);

// Sets "codepage-<suffix>" to the page and, when it has a name, "codepage-<suffix>-name" to it.
void add_codepage_attributes(element_shape& element, int32_t page, const char* suffix);
// The "encodings" element: the four identifiers with their names (ansi, mac, oem, thread), then
// "fs-paths" and "names".
element_shape encodings_report();
