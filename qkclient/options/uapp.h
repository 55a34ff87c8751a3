// The running application: every program of the product is one uapp. init sets the process up
// (memory mode, crash handler, cancel on SIGINT and SIGTERM, build information, the TLS library,
// the debug log and the user log), saferun runs the program's own work and turns whatever
// escapes it into a run status, and the destructor takes it all down again.
//
// One per process, and possibly none (library tests): the run stage and the cancel then act on the
// process defaults. init and the destructor run on the main thread, before other threads start and
// after they have ended; the application registers itself as the provider of RunStage::current(),
// so the lower layers reach its run stage. cancel and wait_for_cancel may be called from any
// thread (and cancel from the SIGINT/SIGTERM watcher).
//
// A program's entry:
//   int main(int argc, char** argv) {
//     my_app app(argc, argv);          // a uapp whose run() does the work
//     app.init(argv[0], buildinfo::KIND_RELEASE);
//     ... read the flags ...
//     return app.finish(app.saferun());
//   }
#pragma once

#include <atomic>
#include <cstdint>

#include "base/qk_printf.h"
#include "base/runstage.h"
#include "platform/buildinfo.h"
#include "text/ustring.h"

class uapp {
 public:
  // Each leaves the short name empty.
  uapp();
  uapp(int argc, char** argv);
  uapp(int32_t app_type, int32_t version_kind, int argc, char** argv);
  // As above with type 0, then init(name, version_kind).
  uapp(const char* name, int32_t version_kind, int argc, char** argv);
  uapp(const char* name, int32_t version_kind);
  virtual ~uapp();

  uapp(const uapp&) = delete;
  uapp& operator=(const uapp&) = delete;

  // The program's own work; its result is the run status.
  virtual int32_t run() = 0;
  virtual RunStage& run_stage() { return RunStage::process_default(); }

  // The start-up; name null: the program name of the application type.
  void init(const char* name, int32_t version_kind);
  // Runs run() after the start-up checks; whatever escapes becomes EXIT_UNHANDLEDEXCEPTION (unless
  // a failure status is recorded already) and a report in every log.
  int32_t saferun();
  // The process exit status of a run: the run's result, or when that is success the status the
  // run stage recorded (a cancel), as its low byte; a success the run has reported already (see
  // set_reported_status) stays one. Takes the application down first, so the logs are closed
  // before the process ends.
  int finish(int32_t run_result);
  // The run's status as its final report gave it (a plug-in's final summary, sent to its peer):
  // a success reported is the exit status whatever the run stage records after it (a SIGTERM that
  // lands once the work is over and said so). Any thread.
  void set_reported_status(int32_t status);

  // The current application; null when there is none.
  static uapp* current();
  // The version text of the current application; of this build when there is none.
  static ustring get_version_text();

  // Records EXIT_ABORT with "uapp cancel", then sets the process-wide cancel event, which nothing
  // resets: once the event is set the run stage has already left "running".
  static void cancel();
  // Waits for the cancel event; 0 waits without limit. True when it is set.
  static bool wait_for_cancel(uint32_t milliseconds);

  // True when NOSIGHANDLERS lists this program's short name (comma-separated, any case).
  bool no_signal_handlers() const;
  // Arms a memory-manager trigger "tag,t,count,bytes"; a text of any other shape is reported on
  // the standard error stream and arms nothing.
  static bool set_memman_trigger(const char* text);

  int32_t app_type() const { return app_type_; }
  int argc() const { return argc_; }
  char** argv() const { return argv_; }
  const buildinfo& build_info() const { return build_; }
  const ustring& short_name() const { return short_name_; }

  // The steps of the start-up that stand alone.
  static void set_binary_streams();
  void install_exception_handlers();
  static void init_tls_library();
  static void release_tls_library();
  static void close_user_log();
  void set_build_info(const ustring& name, int32_t version_kind);

  // The TLS library's global start and end, installed by the transport layer; without them the
  // library starts on first use and nothing is released here.
  using tls_action = void (*)();
  static void set_tls_library(tls_action init, tls_action release);

  // The self-tests of saferun: 64-bit numbers through the formatter and the scanner, and through
  // the string layer's own conversion. False when either check fails.
  static bool stdio_64bit_ok();
  static bool ustring_64bit_ok();

 protected:
  static void set_current(uapp* app);

 private:
  void start_memory_manager(const ustring& program_name);
  void tear_down();
  // A success is the run's reported status (set_reported_status).
  bool success_reported() const;

  int32_t app_type_ = 0;
  int argc_ = 0;
  char** argv_ = nullptr;
  buildinfo build_;
  ustring short_name_;
  bool initialised_ = false;
  bool torn_down_ = false;
  std::atomic<bool> reported_{false};
  std::atomic<int32_t> reported_status_{0};
};

// The product's program names and their application-type numbers (qksql is 11). A name is taken
// without folder (split at '/' and '\') and extension, and compared without regard to case; an
// unknown name gives 0, types 0, 1 and unknown numbers the empty name.
int32_t program_type_of_name(const ustring& name);
ustring program_name_of_type(int32_t type);
// The program name without folder and extension; the extension is cut from the last component
// only ("./qksql" is "qksql", "a.b/qksql" is "qksql").
ustring program_short_name(const ustring& name);

// The text as an Error in the debug log and in the user log, whichever exist; without either on
// the standard error stream and the standard output.
void report_to_all_logs(const char* fmt, ...) QK_PRINTF(1, 2);
