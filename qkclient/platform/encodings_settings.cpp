/*
 * Turns an encodings setting into the two process-wide code pages. The setting text is trimmed and
 * then either parsed directly or used as a path whose file is read and parsed, and both ways end
 * in parse_setting_element. Failures along the way all become an empty optional, which the callers
 * treat like a missing key and answer with a default page.
 */
#include "platform/encodings_settings.h"

#include <sys/stat.h>

#include <fstream>
#include <rapidxml.hpp>
#include <sstream>

#include "base/strassoc.h"
#include "platform/native_path.h"

// Takes its own copy because rapidxml parses in place, writing into the buffer and pointing its
// nodes at it. Names and values are therefore copied into the element before text goes away.
std::optional<element_shape> parse_setting_element(std::string text) {
  rapidxml::xml_document<> doc;
  try {
    doc.parse<rapidxml::parse_default>(text.data());
  } catch (const rapidxml::parse_error&) {
    return std::nullopt;
  }
  rapidxml::xml_node<>* node = doc.first_node();
  if (!node) return std::nullopt;
  element_shape e(ustring(std::string(node->name(), node->name_size())));
  for (auto* a = node->first_attribute(); a; a = a->next_attribute())
    e.set(ustring(std::string(a->name(), a->name_size())), ustring(std::string(a->value(), a->value_size())));
  return e;
}

std::optional<element_shape> load_encodings_settings(const ustring& setting) {
  std::string text = setting.to_std();
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return std::nullopt;
  // A non-blank was found above, so the second search cannot fail. Only spaces are trimmed, not
  // tabs or line breaks.
  text = text.substr(begin, text.find_last_not_of(' ') - begin + 1);
  if (text[0] == '<' && text.find("encodings") == 1) return parse_setting_element(text);
  std::string native;
  if (!native_path::map(text.c_str(), native, nullptr)) return std::nullopt;
  struct stat st {};
  if (stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(native, std::ios::binary);
  std::stringstream bytes;
  // Inserting an empty file's buffer sets the fail bit, so an empty file also gives none.
  if (!in || !(bytes << in.rdbuf())) return std::nullopt;
  return parse_setting_element(bytes.str());
}

bool get_encodings_setting(const ustring& setting, const ustring& key, int32_t& value) {
  std::optional<element_shape> e = load_encodings_settings(setting);
  // Points into e, which must stay alive until the value is converted.
  const ustring* v = e ? e->get(key) : nullptr;
  if (!v) return false;
  value = strassoc::to_int(*v);
  return true;
}

int32_t apply_encodings_settings(const ustring& setting) {
  // The page is untouched when the key is missing, so the default has to be assigned here.
  if (!get_encodings_setting(setting, "fs-paths", fs_paths_codepage)) fs_paths_codepage = CP_UTF8_PAGE;
  if (!get_encodings_setting(setting, "names", names_codepage)) names_codepage = CP_UTF8_PAGE;
  return names_codepage;
}

namespace encodings_detail {

int32_t page_of(const std::optional<element_shape>& element, const ustring& key) {
  if (!element) return CP_UTF8_PAGE;
  if (const ustring* v = element->get(key)) return strassoc::to_int(*v);
  if (const ustring* v = element->get("codepage-ansi")) return strassoc::to_int(*v);
  return CP_UTF8_PAGE;
}

}  // namespace encodings_detail
