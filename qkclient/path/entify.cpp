#include "path/entify.h"

#include "base/debug.h"
#include "path/upath.h"

ustring entify_name(const ustring& text) {
  // The "_" go first, so the "_" of the "_2F" sequences is never escaped again. A text of nothing
  // but "/" leaves nothing.
  return text.trim(1, '/').replace_all("_", "_5F").replace_all("/", "_2F");
}

ustring unentify_name(const ustring& text) {
  // The exact inverse order: "_5F2F" (the escaped "_2F") holds no "_2F" to replace first.
  return text.trim(2, '/').replace_all("_2F", "/").replace_all("_5F", "_");
}

void split_entified_name(const ustring& text, ustring& name, ustring& rest) {
  const int32_t cut = text.bytelength() > 1 ? text.find_char(1, '/') : -1;
  if (cut < 0) {
    name = unentify_name(text);
    rest = ustring();
    return;
  }
  const ustring first = text.substr(0, static_cast<uint64_t>(cut));
  rest = text.substr(static_cast<uint64_t>(cut));
  name = unentify_name(first);
}

ustring unentify_leading_name(const ustring& text) {
  ustring name, rest;
  split_entified_name(text, name, rest);
  return name + rest;
}

ustring ndmp_session_c::entify_path(const ustring& path, const ustring& volume) {
  const upath p(path, 2);
  const upath v(volume, 2);
  if (p.numelems() < v.numelems()) {
    debug::printf("ndmp_session_c::entify_path() restore path is shorter than volume path (path: %s, volume %s)",
                  p.image("\\").c_str(), v.image("\\").c_str());
    return path;
  }
  const upath rest = p.subpath(v.numelems(), p.numelems(), false);
  return entify_name(volume).path_append(rest.image("\\"));
}
