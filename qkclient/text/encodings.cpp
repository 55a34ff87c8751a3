/*
 * Resolves the identifiers 0 to 3 through a small changeable table and names pages from a fixed
 * description table, checked against what iconv can open. codepage_name joins the two:
 * encoding_name passes it a resolved encoding number, and the report reaches it through
 * add_codepage_attributes. The page table is global to the process and has no lock, so a change
 * shows in every later name and report.
 */
#include "text/encodings.h"

#include <iconv.h>

#include <string>

#include "text/codepage.h"
#include "text/format.h"

namespace {

// The pages the identifiers 0 to 3 stand for: a Western system's.
int32_t g_system_pages[4] = {1252, 437, 10000, 1252};

// text points to a string literal, so description_of can hand it out without a copy or an owner.
struct page_description {
  int32_t page;
  const char* text;
};

// The display names of the pages the converter knows, as the system describes them.
constexpr page_description kDescriptions[] = {
    {437, "OEM - United States"},
    {737, "OEM - Greek 437G"},
    {775, "OEM - Baltic"},
    {850, "OEM - Multilingual Latin I"},
    {852, "OEM - Latin II"},
    {855, "OEM - Cyrillic"},
    {857, "OEM - Turkish"},
    {860, "OEM - Portuguese"},
    {861, "OEM - Icelandic"},
    {862, "OEM - Hebrew"},
    {863, "OEM - Canadian French"},
    {865, "OEM - Nordic"},
    {866, "OEM - Russian"},
    {869, "OEM - Modern Greek"},
    {874, "ANSI/OEM - Thai"},
    {932, "ANSI/OEM - Japanese Shift-JIS"},
    {936, "ANSI/OEM - Simplified Chinese GBK"},
    {949, "ANSI/OEM - Korean"},
    {950, "ANSI/OEM - Traditional Chinese Big5"},
    {1200, "Unicode UTF-16, little endian"},
    {1201, "Unicode UTF-16, big endian"},
    {1250, "ANSI - Central Europe"},
    {1251, "ANSI - Cyrillic"},
    {1252, "ANSI - Latin I"},
    {1253, "ANSI - Greek"},
    {1254, "ANSI - Turkish"},
    {1255, "ANSI - Hebrew"},
    {1256, "ANSI - Arabic"},
    {1257, "ANSI - Baltic"},
    {1258, "ANSI/OEM - Viet Nam"},
    {10000, "MAC - Roman"},
    {12000, "Unicode UTF-32, little endian"},
    {20127, "US-ASCII"},
    {20866, "Russian - KOI8"},
    {20932, "JIS X 0208-1990 & 0212-1990"},
    {21866, "Ukrainian - KOI8-U"},
    {28591, "ISO 8859-1 Latin I"},
    {28592, "ISO 8859-2 Central Europe"},
    {28593, "ISO 8859-3 Latin 3"},
    {28594, "ISO 8859-4 Baltic"},
    {28595, "ISO 8859-5 Cyrillic"},
    {28596, "ISO 8859-6 Arabic"},
    {28597, "ISO 8859-7 Greek"},
    {28598, "ISO 8859-8 Hebrew"},
    {28599, "ISO 8859-9 Latin 5"},
    {28603, "ISO 8859-13 Latin 7"},
    {28605, "ISO 8859-15 Latin 9"},
    {50220, "ISO-2022 Japanese"},
    {51932, "EUC - Japanese"},
    {51936, "EUC - Simplified Chinese"},
    {51949, "EUC - Korean"},
    {54936, "GB18030 Simplified Chinese"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

// Expects a resolved page: the identifiers 0 to 3 are not in the table and give null.
const char* description_of(int32_t page) {
  for (const page_description& d : kDescriptions)
    if (d.page == page) return d.text;
  return nullptr;
}

// Whether the converter can open the page: the program knows it and iconv has it.
bool convertible(int32_t page) {
  if (page == CP_UTF8_PAGE) return true;
  const char* name = codepage_iconv_name(page);
  if (!name) return false;
  iconv_t cd = iconv_open("UTF-16LE", name);
  // iconv_open reports failure as -1 cast to the handle type, so a null test would miss it.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // The handle only proves that the conversion exists; without the close each lookup would leak
  // one.
  iconv_close(cd);
  return true;
}

}  // namespace

// Looks up once only: if identifier 0 were set to 1, the result would be 1, not 437.
int32_t system_codepage(int32_t page) { return page >= 0 && page <= 3 ? g_system_pages[page] : page; }

// Other identifiers are ignored. The page is stored unchecked; one without a name shows up later
// as false from codepage_name.
void set_system_codepage(int32_t id, int32_t page) {
  if (id >= 0 && id <= 3) g_system_pages[id] = page;
}

int32_t encoding_codepage(int32_t encoding) {
  if (encoding == -1) return fs_paths_codepage;
  if (encoding == -2) return names_codepage;
  return CP_UTF8_PAGE;
}

bool codepage_name(int32_t page, ustring& name) {
  int32_t real = system_codepage(page);
  const char* description = description_of(real);
  // Runs before name is touched, so a caller's text survives a false result, and applies to the
  // short form of older systems too.
  if (!description || !convertible(real)) return false;
  // Systems older than the extended page information name a page by its number only.
  if (os_version_kind() < 7)
    name = format_string("codepage-%d", page);
  else
    name = format_string("%d (%s)", real, description);
  return true;
}

bool encoding_name(int32_t encoding, ustring& name) { return codepage_name(resolve_codepage(encoding), name); }

// The number is written as passed, while the name is that of the resolved page: identifier 0 gives
// "0" beside "1252 (ANSI - Latin I)". Without a name the second attribute is left out, not set
// empty.
void add_codepage_attributes(element_shape& element, int32_t page, const char* suffix) {
  std::string key = std::string("codepage-") + suffix;
  element.set(ustring(key), format_string("%u", static_cast<uint32_t>(page)));
  ustring name;
  if (codepage_name(page, name) && !name.isempty()) element.set(ustring(key + "-name"), name);
}

// The order of the calls is the order of the attributes, with mac before oem although their
// identifiers run the other way.
element_shape encodings_report() {
  element_shape e("encodings");
  add_codepage_attributes(e, CP_ANSI_ID, "ansi");
  add_codepage_attributes(e, CP_MAC_ID, "mac");
  add_codepage_attributes(e, CP_OEM_ID, "oem");
  add_codepage_attributes(e, CP_THREAD_ID, "thread");
  e.set("fs-paths", format_string("%u", static_cast<uint32_t>(fs_paths_codepage)));
  e.set("names", format_string("%u", static_cast<uint32_t>(names_codepage)));
  return e;
}
