// Lists and maps of paths and the browse-request match.
#include "base/debug.h"
#include "path/upath.h"

// Each path is written in quotes and followed by a space, the last one included: 'C:\a' 'C:\b' and
// then a space. An empty list gives an empty text.
ustring upath_list_text(const upath_list& list) {
  std::string text;
  for (const upath& p : list) {
    text += '\'';
    text += p.image("\\").c_str();
    text += "' ";
  }
  return ustring(text);
}

stringlist upath_list_to_stringlist(const upath_list& list) {
  stringlist out;
  out.reserve(static_cast<int32_t>(list.size()));
  for (const upath& p : list) out.push_back(p.image("\\"));
  return out;
}

// Appends to whatever the list already holds, parsing each text as a Windows path (kind 2). The
// result is the number of texts, not the length of the list.
int32_t upath_list_from_stringlist(upath_list& list, const stringlist& texts) {
  for (const ustring& text : texts) list.push_back(upath(text, 2));
  return texts.size();
}

void dump_upath_list(const ustring& title, const upath_list& list) {
  debug::printf("%s", title.c_str());
  for (const upath& p : list) debug::printf("   %s", p.image("\\").c_str());
}

void dump_upath_map(const ustring& title, const upath_map& map) {
  debug::printf("%s", title.c_str());
  for (const auto& [key, value] : map)
    debug::printf("   '%s' -> '%s'", key.image("\\").c_str(), value.image("\\").c_str());
}

void dump_upath_list_map(const ustring& title, const upath_list_map& map) {
  debug::printf("%s", title.c_str());
  for (const auto& [key, list] : map) {
    debug::printf("   '%s'", key.image("\\").c_str());
    for (const upath& p : list) debug::printf("        %s", p.image("\\").c_str());
  }
}

bool browse_request_path_matches(const ustring& request_path, const upath& path) {
  // An empty request parses to a path without elements, and the base comparison calls two such
  // paths equal, so this case is turned away before compare() runs.
  if (path.isroot() && request_path.isempty()) return false;
  return upath(request_path, 2).compare(path);
}
