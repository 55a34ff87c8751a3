#include "spawn/subscript.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "options/uflags.h"
#include "platform/mutex.h"

namespace {

// The clause key as compared: "_" read as "-".
ustring clause_key(const ustring& clause, ustring& value) {
  int32_t eq = clause.find_char(0, '=');
  if (eq < 0) {
    value = ustring();
    return clause.replace_char('_', '-');
  }
  value = clause.substr(static_cast<uint64_t>(eq) + 1, 0);
  return clause.substr(0, static_cast<uint64_t>(eq)).replace_char('_', '-');
}

// The unsigned decimal at the start of a text (blanks skipped); 0 when it has none. Beyond what a
// wait in milliseconds can hold the largest such wait is taken.
uint32_t read_seconds(const ustring& value) {
  const char* p = value.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > UINT32_MAX / 1000) return UINT32_MAX / 1000;
  }
  return static_cast<uint32_t>(n);
}

// A script name is one plain element of a path, in either separator.
bool plain_file_name(const ustring& name) {
  return !name.isempty() && !name.contains_char('/') && !name.contains_char('\\') && !name.is_dot_or_dotdot();
}

// The real path of the script stays inside the real scripts folder: no link leads out of it.
bool inside_folder(const std::string& folder, const std::string& file) {
  char real_folder[PATH_MAX], real_file[PATH_MAX];
  if (!realpath(folder.c_str(), real_folder) || !realpath(file.c_str(), real_file)) return false;
  std::string prefix = std::string(real_folder) + "/";
  return std::strncmp(real_file, prefix.c_str(), prefix.size()) == 0 &&
         std::strchr(real_file + prefix.size(), '/') == nullptr;
}

// Scripts of the Windows script host: no interpreter for them on this system.
bool script_host_file(const ustring& name) {
  const ustring ext = name.extension();
  return ext.equals_nocase(".vbs") || ext.equals_nocase(".js");
}

// The names an "env" clause may set: the clause prefix and then letters, digits and underscores.
// Clauses come with the work order, and a name outside that space may change what runs rather
// than what the script is told (where the loader, a shell or an interpreter finds code and
// configuration to run before the script's own: LD_*, PATH, BASH_ENV, PYTHONUSERBASE, HOME,
// OPENSSL_CONF ...), or override a value the runner and the hooks set (VELMORA_TARGET ...). No
// list of the dangerous names is ever complete; the prefix is.
bool clause_may_set(const ustring& name) {
  const std::string text = name.to_std();
  const size_t prefix = std::strlen(subscript::CLAUSE_ENV_PREFIX);
  if (text.size() <= prefix || text.compare(0, prefix, subscript::CLAUSE_ENV_PREFIX) != 0) return false;
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_", prefix) ==
         std::string::npos;
}

}  // namespace

subscript::subscript(const client_config_flags* options, const stringlist& script, const stringlist& clauses)
    : options_(options) {
  for (const ustring& clause : clauses) read_clause(clause);
  if (script.size() == 1 && !stringlist_args_) {
    for (const ustring& piece : script[0].split_quoted(' ', true))
      if (!piece.isempty()) script_.push_back(piece);
  } else {
    script_ = script;
  }
}

subscript::~subscript() = default;

bool subscript::read_boolean(const ustring& value, bool& setting) {
  const ustring v = value.trim(2, ' ');
  if (value.isempty() || v.equals_nocase("yes") || v.equals_nocase("true") || v.equals_nocase("1")) {
    setting = true;
  } else if (v.equals_nocase("no") || v.equals_nocase("false") || v.equals_nocase("0")) {
    setting = false;
  } else {
    output::msg(output::WARNING, "<7002>Cannot parse subscript boolean clause value '%s'", value.c_str());
    return false;
  }
  return true;
}

void subscript::read_clause(const ustring& clause) {
  ustring value;
  const ustring key = clause_key(clause, value);
  if (key.equals_nocase("desc")) {
    if (!value.isempty()) description_ = value;
  } else if (key.equals_nocase("env")) {
    int32_t eq = value.find_char(0, '=');
    if (eq > 0) {
      const ustring name = value.substr(0, static_cast<uint64_t>(eq));
      if (!clause_may_set(name))
        output::msg(output::WARNING,
                    "Subscript clause may not set the environment variable '%s' (only names beginning %s), ignored",
                    name.c_str(), CLAUSE_ENV_PREFIX);
      else
        setenv(name, value.substr(static_cast<uint64_t>(eq) + 1, 0));
    }
  } else if (key.equals_nocase("exit-on-error")) {
    if (read_boolean(value, exit_on_error_)) exit_on_error_given_ = true;
  } else if (key.equals_nocase("skip-on-error")) {
    read_boolean(value, skip_on_error_);
  } else if (key.equals_nocase("stringlist-args") || key.equals_nocase("list")) {
    read_boolean(value, stringlist_args_);
  } else if (key.equals_nocase("use-cscript")) {
    read_boolean(value, use_cscript_);
  } else if (key.equals_nocase("use-cscript-raw")) {
    read_boolean(value, use_cscript_raw_);
  } else if (key.equals_nocase("timeout-seconds")) {
    if (!value.isempty()) timeout_seconds_ = read_seconds(value);
  } else if (key.equals_nocase("create-stdout-pipe")) {
    read_boolean(value, create_stdout_pipe_);
  } else if (key.equals_nocase("create-stderr-pipe")) {
    read_boolean(value, create_stderr_pipe_);
  } else {
    output::msg(output::WARNING, "<7003>Unknown subscript clause directive '%s', ignored", key.c_str());
  }
}

void subscript::set_exit_on_error(bool value) {
  if (!exit_on_error_given_) exit_on_error_ = value;
}

void subscript::setenv(const ustring& name, const ustring& value) {
  if (!name.isempty()) environment_.set(name, value);
}

int subscript::answer() const {
  if (cancelled_) return GO_ON;
  if (exit_on_error_) return result_ != 0 ? STOP : GO_ON;
  if (skip_on_error_) return result_ != 0 ? SKIP : GO_ON;
  return GO_ON;
}

int subscript::run() {
  if (script_.isempty() || script_[0].isempty()) return GO_ON;
  const ustring& name = script_[0];
  const ustring sysdir = options_ ? options_->sysdir : ustring();
  debug::printf("subscript::run(\"%s\", \"%s\", \"%s\")", name.c_str(), description_.c_str(), sysdir.c_str());

  if (!plain_file_name(name)) {
    output::msg(output::ERROR, "<6030>Cannot execute %s script: Name cannot include a directory path (\"%s\")",
                description_.c_str(), name.c_str());
    return exit_on_error_ ? STOP : GO_ON;
  }
  result_ = 0;

  std::string folder = sysdir.to_std();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += "/scripts";
  const std::string path = folder + "/" + name.to_std();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !inside_folder(folder, path)) {
    output::msg(output::ERROR, "<7923>Cannot execute '%s' script: File not in path:%s", name.c_str(), path.c_str());
    result_ = 1;
  }

  // The script is its own program: its "#!" line names the interpreter.
  arglist args;
  args.exename(ustring(path));
  if (result_ == 0) {
    for (int32_t i = 1; i < script_.size(); ++i) args.add_text(script_[static_cast<uint64_t>(i)]);
    const ustring image = args.image(false);
    for (const char* c = FORBIDDEN; *c; ++c) {
      if (image.contains_char(*c)) {
        output::msg(output::ERROR, "Illegal script invocation syntax: found %c: characters %s are not allowed.", *c,
                    FORBIDDEN);
        return GO_ON;
      }
    }
    setenv("VELMORA_SCRIPT_DESCRIPTION", description_);
    setenv("VELMORA_VARDIR", options_ ? options_->vardir : ustring());
    setenv("VELMORA_BINDIR", options_ ? options_->bindir : ustring());
    setenv("VELMORA_SYSDIR", sysdir);
    output::msg(output::INFO, "<5916>Executing %s '%s'", description_.c_str(), image.c_str());
    result_ = spawn_and_process(args);
  }
  return answer();
}

int32_t subscript::spawn_and_process(const arglist& args) {
  int32_t r = 0;
  const upath executable(args[0], 1);
  if (use_cscript_ || use_cscript_raw_ || script_host_file(executable.image())) {
    // The Windows script host has no counterpart here: the script cannot be started.
    r = ENOEXEC;
    output::msg(output::WARNING, "<6028>Failed to run '%s' %s", args[0].c_str(),
                "(scripts for the Windows script host cannot run on this system)");
  } else {
    r = spawn(executable, args, environment_, environment_.size() > 0 ? 1 : 0);
  }
  if (r != 0) {
    debug::printf("subscript::spawn_and_process spawn failed with '%s'", ustrerror(r).c_str());
    return r;
  }
  int32_t error = 0;
  debug::printf("subscript::wait calling wait");
  // A time-out of 0 waits without limit; a scaled one stays at least a millisecond.
  uint32_t timeout_ms = 0;
  if (timeout_seconds_ > 0) {
    int64_t ms = qk_scaled_ms(static_cast<int64_t>(timeout_seconds_) * 1000);
    timeout_ms = static_cast<uint32_t>(ms < 1 ? 1 : ms);
  }
  int32_t code = wait_or_cancel(error, timeout_ms);
  debug::printf("subscript::wait back from wait error_num:%d wait_error:%d", code, error);
  ran_ = error == 0 && !cancelled_;
  int32_t result = 0;
  if (cancelled_) {
    result = EXIT_CANCELED;
  } else if (error == qkspawn::WAIT_TIMED_OUT) {
    debug::printf("subscript::spawn_and_process wait timeout");
    debug::printf("subscript::spawn_and_process killing script subprocess");
    process_->kill();
    debug::printf("subscript::spawn_and_process kill issued");
    // Reaped, so no zombie is left behind; the kill ended the whole group.
    int32_t ignored = 0;
    process_->wait(ignored, static_cast<uint32_t>(qk_scaled_ms(qkspawn::KILL_GRACE_MS)) + 1);
    timed_out_ = true;
    result = EXIT_SCRIPTTIMEOUT;
  } else if (error != 0) {
    debug::printf("subscript::spawn_and_process wait failed with '%s'", ustrerror(error).c_str());
    result = -1;
  } else {
    result = code;
  }
  // With a time-out or a cancel, a program the script left behind holding its output does not hold
  // up the run.
  if (timeout_ms > 0 || cancelled_) qkspawnpipe::drain_after(*process_, {stdout_reader_.get(), stderr_reader_.get()});
  log_output();
  if (cancelled_)
    output::msg(output::WARNING, "Script %s was ended: the run is cancelled", description_.c_str());
  else if (timed_out_)
    output::msg(output::INFO, "<7060>Timeout on script %s", description_.c_str());
  else
    output::msg(output::INFO, "<5917>Back from %s, exit code %d", description_.c_str(), result);
  return result;
}

int32_t subscript::spawn(const upath& executable, const arglist& args, const qkspawn::vartable& vars, int env_mode) {
  if (process_) {
    debug::printf("subscript::spawn() processp object already allocated!");
    return -1;
  }
  if (args.size() == 0) {
    debug::printf("subscript::spawn() empty arglist!");
    return -1;
  }
  if (executable.isempty()) {
    debug::printf("subscript::spawn() empty exepathname!");
    return -1;
  }
  debug::printf("subscript::spawn() exepathname:%s args:%s", executable.image().c_str(), args.image(true).c_str());
  uint32_t flags = 0;
  if (create_stdout_pipe_) flags |= qkspawn::stdout_pipe;
  if (create_stderr_pipe_) flags |= qkspawn::stderr_pipe;
  process_ = std::make_unique<qkspawn>(executable, args, upath(), flags);
  // Its log lines and its status show the script's own exit code.
  process_->set_own_exit_codes(true);
  int fds[3] = {-1, -1, -1};
  uint32_t r = process_->spawn(&vars, env_mode, fds);
  if (r != 0) {
    output::msg(output::WARNING, "<6028>Failed to run '%s' %s", executable.image().c_str(),
                ustrerror(static_cast<int>(r)).c_str());
    return static_cast<int32_t>(r);
  }
  if (fds[1] >= 0) stdout_reader_ = std::make_unique<qkspawnpipe>(fds[1], "stdout", true);
  if (fds[2] >= 0) stderr_reader_ = std::make_unique<qkspawnpipe>(fds[2], "stderr", true);
  return 0;
}

bool subscript::cancel_requested() const {
  if (cancel_event_made() && cancel_event().is_set()) return true;
  return cancel_.requested && cancel_.requested();
}

int32_t subscript::wait_or_cancel(int32_t& error, uint32_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  // How often a running script looks for a cancel; its own end is seen at once.
  constexpr uint32_t kCancelSliceMs = 100;
  const int64_t delay_ms = cancel_.delay_ms > 0 ? cancel_.delay_ms : qk_scaled_ms(qkspawn::KILL_GRACE_MS);
  const auto start = clock::now();
  auto deadline = timeout_ms > 0 ? start + std::chrono::milliseconds(timeout_ms) : clock::time_point::max();
  // Started once the run was cancelled already (the end scripts of a cancelled run): it may do its
  // work, within the delay a told script has.
  const bool cancelled_before = cancel_requested();
  if (cancelled_before) deadline = std::min(deadline, start + std::chrono::milliseconds(delay_ms));
  for (;;) {
    const auto now = clock::now();
    uint32_t slice = kCancelSliceMs;
    if (deadline != clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      slice = static_cast<uint32_t>(std::clamp<int64_t>(left, 1, kCancelSliceMs));
    }
    const int32_t code = wait(error, slice);
    if (error != qkspawn::WAIT_TIMED_OUT) return code;
    const bool cancel_now = !cancelled_before && cancel_requested();
    if (!cancel_now) {
      if (clock::now() < deadline) continue;
      if (!cancelled_before) return code;  // the time-out, with WAIT_TIMED_OUT
    }
    // Told to stop now, its whole process group; what is left after the delay is killed.
    debug::printf("subscript::wait_or_cancel %s: ending the script",
                  cancel_now ? "the run is cancelled" : "the cancelled run's delay is over");
    cancelled_ = true;
    process_->kill(delay_ms);
    return wait(error, static_cast<uint32_t>(qk_scaled_ms(qkspawn::KILL_GRACE_MS)) + 1);
  }
}

int32_t subscript::wait(int32_t& error, uint32_t timeout_ms) {
  error = 0;
  if (!process_) return -1;
  return process_->wait(error, timeout_ms);
}

void subscript::log_output() {
  if (stdout_reader_) stdout_reader_->join();
  if (stderr_reader_) stderr_reader_->join();
  auto show = [this](const std::unique_ptr<qkspawnpipe>& reader, const char* begin, const char* end) {
    if (!reader || reader->output().size() <= 0) return;
    output::msg(output::INFO, begin, description_.c_str());
    output::msg(output::INFO4, "%s", reader->output().to_ustring().c_str());
    output::msg(output::INFO, "%s", end);
  };
  show(stderr_reader_, "<6033>Begin STDERR from %s:", "<6034>End of STDERR");
  show(stdout_reader_, "<6031>Begin STDOUT from %s:", "<6032>End of STDOUT");
}

namespace {

// The run status of a failed script's or command's result: a run status 0x2000nnnn as it is, the
// program's own exit code b (when it ran) as 0x20000000 | b, anything else EXIT_MISC.
int32_t run_status_of(int32_t result, bool ran) {
  if ((result & 0xFFFFFF00) == 0x20000000 && result != 0x20000000) return result;
  if (ran && result > 0 && result <= 0xff) return static_cast<int32_t>(0x20000000u | static_cast<uint32_t>(result));
  return EXIT_MISC;
}

// Ends the process after a failed script or command: the run records its status, then the option
// object's exit ends the process.
void end_process_after(int32_t status) {
  RunStage::current().set_exit(status, "script failure", true);
  if (uflags* o = process_options()) {
    o->end_process(status);
  } else {
    std::fflush(nullptr);
    std::exit(process_exit_status(status));
  }
}

int env_mode_of(const qkspawn::vartable* vars) { return vars && vars->size() > 0 ? 1 : 0; }

void after_command(const ustring& description, int code, bool stop_on_failure) {
  output::msg(output::INFO, "<5917>Back from %s, exit code %d", description.c_str(), code);
  if (!stop_on_failure || code == 0) return;
  output::msg(output::ERROR, "<5918>Execution of %s exited with failure %d", description.c_str(), code);
  output::msg(output::ERROR, "<5919>Exiting qktar");
  end_process_after(run_status_of(code, true));
}

}  // namespace

int run_subscript_hook(const client_config_flags* options, const qkspawn::vartable& vars, const stringlist& script,
                       const stringlist& clauses, const ustring& hook, const subscript::cancel_watch& cancel) {
  if (script.isempty()) return subscript::GO_ON;
  subscript s(options, script, clauses);
  s.set_cancel_watch(cancel);
  for (const ustring& name : vars.keys()) {
    ustring value;
    if (!name.isempty() && vars.lookup(name, value)) s.setenv(name, value);
  }
  int r = s.run();
  if (r != subscript::STOP) return r;
  output::msg(output::ERROR, "<7001>Exiting %s with %s script failure %ld", hook.c_str(), s.description().c_str(),
              static_cast<long>(s.result()));
  end_process_after(run_status_of(s.result(), s.script_ran()));
  return subscript::STOP;
}

int subscript_run_command_nopipes(const ustring& banner, const ustring& description, const arglist& args,
                                  const qkspawn::vartable* vars, uint32_t timeout_secs, bool stop_on_failure) {
  output::msg(output::INFO, "%s", banner.c_str());
  debug::printf("Running %s '%s'", description.c_str(), args.image(true).c_str());
  int code = qkspawn::run_and_wait_nopipes(upath(args[0], 1), args, timeout_secs, vars, env_mode_of(vars), true);
  after_command(description, code, stop_on_failure);
  return code;
}

int subscript_run_command(const ustring& banner, const ustring& description, const arglist& args,
                          const qkspawn::vartable* vars, uint32_t timeout_secs, bool stop_on_failure) {
  output::msg(output::INFO, "%s", banner.c_str());
  debug::printf("Running %s '%s'", description.c_str(), args.image(true).c_str());
  fileref out, err;
  int code = qkspawn::run_and_wait(upath(args[0], 1), args, out, err, vars, ustring(), ustring(), ustring(),
                                   env_mode_of(vars), std::min(timeout_secs, UINT32_MAX / 1000) * 1000, true);
  if (out.size() > 0) {
    output::msg(output::INFO, "<6031>Begin STDOUT from %s:", description.c_str());
    output::msg(output::INFO4, "%s", out.to_ustring().c_str());
    output::msg(output::INFO, "<6032>End of STDOUT");
  }
  if (err.size() > 0) {
    output::msg(output::INFO, "<6033>Begin STDERR from %s:", description.c_str());
    output::msg(output::INFO4, "%s", err.to_ustring().c_str());
    output::msg(output::INFO, "<6034>End of STDERR");
  }
  after_command(description, code, stop_on_failure);
  return code;
}
