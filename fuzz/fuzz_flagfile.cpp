// Flag files and the text-line reader under them: any bytes read as a flag file must parse without
// fault, leave no file open on the stack, and every line the reader hands out is trimmed, free of
// comments and at most 2047 bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "options/flags.h"
#include "options/uflags.h"
#include "text/escapes.h"

namespace {

class fuzz_table : public uflags {
 public:
  fuzz_table() {
    add_flag(new boolflag(&b, "force", "", 2, false), "");
    add_alias(find_flag("force"), "f");
    add_flag(new intflag(&i, "count", "", 2, 0, 0, 100), "");
    add_flag(new hiddenstringflag(&s, "password", "", 2, ""), "");
    add_alias(find_flag("password"), "P");
    add_flag(new listflag(&l, "include", "", true, 2, ""), "");
    add_flag(new debugflag(&d, "x00", "", 0), "");
    // A flag file may not reach other files of the machine from here.
    remove_flag("flagfile");
    exitonerror = false;
    exitafterhelp = false;
    set_flagfile_owner_check(false);
  }
  bool b = false;
  int32_t i = 0;
  ustring s;
  stringlist l;
  int32_t d = 0;
};

}  // namespace

int fuzz_flagfile(const uint8_t* data, size_t size) {
  fuzz_setup();
  static FILE* sink = fopen("/dev/null", "w");
  static char path[] = "/tmp/fuzz_flagfile_XXXXXX";
  static int fd = mkstemp(path);
  FUZZ_CHECK(fd >= 0);

  // The line reader on the bytes.
  if (FILE* mem =
          fmemopen(const_cast<uint8_t*>(size ? data : reinterpret_cast<const uint8_t*>("")), size ? size : 1, "r")) {
    for (ustring line = read_text_line(mem, true); !line.isempty(); line = read_text_line(mem, true)) {
      FUZZ_CHECK(line.bytelength() <= 2047);
      FUZZ_CHECK(!line.contains_char('#'));
      int first = line.first_char(), last = line.last_char();
      FUZZ_CHECK(first != ' ' && first != '\t');
      FUZZ_CHECK(last != ' ' && last != '\t' && last != '\r' && last != '\n');
    }
    fclose(mem);
  }

  // The same bytes as a flag file, then as a string and a text block.
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  fuzz_table t;
  t.set_streams(sink, sink);
  t.parsefile(path);
  FUZZ_CHECK(t.filestack.isempty());
  ustring text = fuzz_text(data, size);
  t.parse_string(text, ' ');
  t.parse_fileref(text);
  FUZZ_CHECK(t.i >= 0 && t.i <= 100);
  return 0;
}
