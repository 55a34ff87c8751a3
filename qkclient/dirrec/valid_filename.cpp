/*
 * Turns an outside name into one file-name element by replacing bytes in place.
 */
#include "dirrec/valid_filename.h"

#include <cstring>
#include <string>

ustring make_valid_filename(const ustring& name) {
  std::string out(name.c_str(), static_cast<size_t>(name.bytelength()));
  // The unsigned cast keeps bytes from 0x80 up, negative where char is signed, from counting as
  // control bytes.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\\/:*?\"<>|", c)) c = '_';
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return ustring(out.c_str(), static_cast<int32_t>(out.size()));
}
