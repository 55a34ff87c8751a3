/*
 * Both calls only report a failed assertion; the range list stays unchanged.
 */
#include "file/iovector.h"

#include "file/filecheck.h"

void iovector::add(const char* bytes, int32_t length) { FILE_ASSERT(false, "false", "iovector"); }

int32_t iovector::transfer(int descriptor) {
  FILE_ASSERT(false, "false", "iovector");
  return -1;
}
