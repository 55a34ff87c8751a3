// memman_probe <case> [--memman=MODE]: selects its memory mode as every program of the product does
// (MEMMAN or "--memman="), then either carries real objects through the allocator ("objects") or
// misuses one block in the way the case names. Before the misuse it writes "misuse: <case>" to the
// standard error stream, so a test can tell that the end came from the misuse itself. Without a
// fault it shuts the memory manager down and exits 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/memman.h"
#include "base/tassoc.h"
#include "options/memmode.h"
#include "text/ustring.h"

namespace {

char* block(uint64_t size) {
  auto* p = static_cast<char*>(safemalloc(size, "probe", false));
  if (!p) {
    fprintf(stderr, "no block of %llu bytes\n", static_cast<unsigned long long>(size));
    _Exit(2);
  }
  memset(p, 'a', size);
  return p;
}

void misuse(const char* what) {
  fprintf(stderr, "misuse: %s\n", what);
  fflush(stderr);
}

// Shared strings and a locked table, made, copied and dropped: every block comes from the mode's
// allocator and goes back to it.
int objects() {
  tassoc<ustring, ustring> table;
  for (int k = 0; k < 500; ++k) {
    ustring key = ustring("key-") + ustring(std::to_string(k));
    table.set(key, key + ustring("-value"));
  }
  ustring value;
  bool found = table.lookup(ustring("key-499"), value);
  table.clear();
  if (!found || value != ustring("key-499-value")) {
    fprintf(stderr, "objects: wrong value\n");
    return 3;
  }
  fprintf(stderr, "objects: ok\n");
  return 0;
}

int run(const std::string& what) {
  if (what == "objects") return objects();
  if (what == "overrun") {
    char* p = block(10);
    misuse("overrun");
    p[10] = 'x';
    return 0;
  }
  if (what == "underrun") {
    char* p = block(10);
    misuse("underrun");
    p[-5] = 'x';  // the last byte of the guard's digest, right before the marker word
    safefree(p, false);
    return 0;
  }
  if (what == "read-after-free") {
    char* p = block(10);
    safefree(p, false);
    misuse("read-after-free");
    volatile char c = p[0];
    (void)c;
    return 0;
  }
  if (what == "write-after-free") {
    char* p = block(10);
    safefree(p, false);
    misuse("write-after-free");
    p[0] = 'x';
    safefree(block(10), false);  // the next block of the class
    return 0;
  }
  if (what == "double-free") {
    char* p = block(10);
    safefree(p, false);
    misuse("double-free");
    safefree(p, false);
    return 0;
  }
  fprintf(stderr, "unknown case %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: memman_probe <objects|overrun|underrun|read-after-free|write-after-free|double-free>\n");
    return 2;
  }
  init_memory_mode(argc, argv, "memman_probe");
  int rc = run(argv[1]);
  memman::shutdown();
  return rc;
}
