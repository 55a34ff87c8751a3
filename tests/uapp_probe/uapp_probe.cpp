// uapp_probe <case> [flags...]: a program of the product in miniature. It starts through the
// application object as every program does, reads its flags (one: --verbose) and then, in its
// run, ends the way the case names:
//   clean   writes "name=<short name> type=<type> version=<version>" and succeeds
//   fail    returns EXIT_MISC
//   throw   throws a standard exception out of the run
//   abort   cancels through the application (EXIT_ABORT)
//   wait    writes "waiting", then waits for a cancel (SIGINT or SIGTERM) and returns 0
//   reported  reports its success as final, writes "reported", waits for a cancel and returns 0;
//           once the application is down, a SIGTERM of its own lands before the process ends
//   fault   writes to a page that may not be touched
// The tests run it as a child and check its exit status: the low byte of the run status.
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/exitcodes.h"
#include "options/flags.h"
#include "options/uapp.h"
#include "options/uflags.h"

namespace {

class probe_flags : public uflags {
 public:
  probe_flags() { add_flag(new boolflag(&verbose, "verbose", "More output.", 2, false), ""); }
  bool verbose = false;
};

class probe_app : public uapp {
 public:
  probe_app(int argc, char** argv) : uapp(argc, argv) {}

  int32_t run() override {
    if (what == "clean") {
      printf("name=%s type=%d version=%s\n", short_name().c_str(), program_type_of_name(ustring(argv()[0])),
             get_version_text().c_str());
      return 0;
    }
    if (what == "fail") return EXIT_MISC;
    if (what == "throw") throw std::runtime_error("probe failure");
    if (what == "abort") {
      cancel();
      return 0;
    }
    if (what == "wait") {
      printf("waiting\n");
      fflush(stdout);
      if (!wait_for_cancel(60000)) return EXIT_MISC;
      return 0;
    }
    if (what == "reported") {
      set_reported_status(EXIT_OK);
      printf("reported\n");
      fflush(stdout);
      if (!wait_for_cancel(60000)) return EXIT_MISC;
      return 0;
    }
    if (what == "fault") {
      // A page that may not be touched: a real access fault, which no sanitizer reports first.
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) return EXIT_MISC;
      *static_cast<volatile int*>(page) = 1;
      return 0;
    }
    fprintf(stderr, "unknown case '%s'\n", what.c_str());
    return EXIT_BAD_FLAGS;
  }

  std::string what;
};

}  // namespace

int main(int argc, char** argv) {
  probe_app app(argc, argv);
  app.init(argc > 0 ? argv[0] : "uapp_probe", buildinfo::KIND_RELEASE);
  app.what = argc > 1 ? argv[1] : "";
  {
    probe_flags flags;
    // A bad flag ends the process here with EXIT_BAD_FLAGS, before the run.
    flags.parse_command_line(argc, argv, ustring());
  }
  const int status = app.finish(app.saferun());
  if (app.what == "reported") raise(SIGTERM);
  return status;
}
