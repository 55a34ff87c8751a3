// The control channel's keys for the fuzz targets that decipher: the key file's lines written to a
// private temporary file (0600), loaded once, and the file removed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ctl/ctl_keys.h"
#include "text/ustring.h"

inline void fuzz_load_keys(const char* key_file_text) {
  char path[] = "/tmp/fuzz_keysXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) abort();
  const size_t n = strlen(key_file_text);
  if (write(fd, key_file_text, n) != static_cast<ssize_t>(n)) abort();
  fchmod(fd, 0600);
  close(fd);
  const bool ok = ctl_keys::load(ustring(path));
  unlink(path);
  if (!ok) abort();
}
