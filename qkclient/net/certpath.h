// The one joiner of the certificate folder's disk paths: the TLS context, the certificate files,
// their lock and the key and bundle writers build every path in that folder through it, so they
// all name the same file. A plain function: any thread.
#pragma once

#include <string>

#include "text/ustring.h"

// The folder and the name joined with exactly one '/' (the name alone for an empty folder, the
// folder alone for an empty name; the root folder "/" keeps its one slash).
inline ustring certpath_join(const ustring& folder, const ustring& name) {
  std::string head = folder.to_std(), tail = name.to_std();
  if (head.empty()) return name;
  if (tail.empty()) return folder;
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  size_t skip = tail.find_first_not_of('/');
  tail = skip == std::string::npos ? std::string() : tail.substr(skip);
  if (head != "/") head += '/';
  return ustring(head + tail);
}
