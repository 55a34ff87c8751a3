// Encodings settings: set the "fs-paths" and "names" pages (text/codepage.h) from a setting that
// is either an inline "encodings" element or the path (Windows form through the drive mapping, or
// native) of an XML file; a report written by encodings_report on one machine is itself a usable
// setting. Readers take "fs-paths" and "names" as the two pages and "codepage-ansi" as the page of
// a file that lacks them. Settings are read as elements (text/element_shape.h).
//
// Thread safety: the apply operations run at start-up, before other threads convert text.
// File is the file layer's block type: isnull(), size() and read(offset, count, destination).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "text/codepage.h"
#include "text/element_shape.h"
#include "text/ustring.h"

// The first element of an XML text, with its attributes' values unescaped; none when the text holds
// no element or is not XML.
std::optional<element_shape> parse_setting_element(std::string text);

// The setting's element; none for an empty (or blank) setting, a path that names no file, or a file
// that cannot be read or parsed. A setting that opens with "<encodings" is inline, any other a path.
std::optional<element_shape> load_encodings_settings(const ustring& setting);
// True, with the value ("%d", 0 when not a number), when the setting has the key; value unchanged
// otherwise.
bool get_encodings_setting(const ustring& setting, const ustring& key, int32_t& value);
// Sets both pages from the setting, each 65001 when the setting lacks it; answers the "names" page.
int32_t apply_encodings_settings(const ustring& setting);

// One page from a file: the key's value, else the file's "codepage-ansi", else 65001 (also for an
// empty or missing file).
template <class File>
void read_codepage_setting(const ustring& key, int32_t& page, const File& file);
// Sets both pages from the setting, taking each page the setting lacks from the file.
template <class File>
void apply_encodings_settings_from(const ustring& setting, const File& file);

// ---- Templates ----

namespace encodings_detail {
// The page the element gives for the key (falling back to "codepage-ansi"), or 65001.
int32_t page_of(const std::optional<element_shape>& element, const ustring& key);
}  // namespace encodings_detail

template <class File>
void read_codepage_setting(const ustring& key, int32_t& page, const File& file) {
  page = CP_UTF8_PAGE;
  int32_t n = file.isnull() ? 0 : file.size();
  if (n <= 0) return;
  std::string bytes(static_cast<size_t>(n), '\0');
  file.read(0, n, bytes.data());
  page = encodings_detail::page_of(parse_setting_element(std::move(bytes)), key);
}

template <class File>
void apply_encodings_settings_from(const ustring& setting, const File& file) {
  if (!get_encodings_setting(setting, "fs-paths", fs_paths_codepage))
    read_codepage_setting("fs-paths", fs_paths_codepage, file);
  if (!get_encodings_setting(setting, "names", names_codepage)) read_codepage_setting("names", names_codepage, file);
}
