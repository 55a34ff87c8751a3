#include "options/option_loading.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "diag/debug.h"
#include "diag/output.h"
#include "options/uapp.h"
#include "platform/uwrapper.h"

namespace {

ustring g_program_path_override;

// A pre-scan: the whole command line, applying only the flag of that name.
void prescan(client_config_flags& flags, int argc, const char* const* argv, const char* name) {
  flags.parse_command_line(argc, argv, name);
}

// A native path split at its last "/": the folder ("/" for "/qksql", empty for a bare name) and the
// last name.
std::pair<ustring, ustring> split_at_last_name(const ustring& path) {
  const int32_t k = path.rfind_char('/');
  if (k < 0) return {ustring(), path};
  return {k == 0 ? ustring("/") : path.substr(0, static_cast<uint64_t>(k)), path.substr(static_cast<uint64_t>(k) + 1)};
}

}  // namespace

ustring program_file_path() {
  if (!g_program_path_override.isempty()) return g_program_path_override;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ustring();
  path[n] = 0;
  return ustring(path);
}

void set_program_file_path(const ustring& path) { g_program_path_override = path; }

ustring home_folder(const ustring& given) {
  if (!given.isempty()) return given;
  return uflags::native_folder(uwrapper::getenv("HOMEDRIVE").path_append(uwrapper::getenv("HOMEPATH")));
}

void apply_log_rotation(const client_config_flags& flags) {
  if (flags.rotatelogsize > 0) output::set_rotation(flags.rotatelogcount, flags.rotatelogsize);
}

void setup_log_options(client_config_flags& flags, int argc, const char* const* argv) {
  prescan(flags, argc, argv, "logfile");
  const ustring logname = program_name_of_type(flags.apptype) + ".log";
  if (flags.logfile.isempty() && flags.flag_was_set("logfile"))
    flags.logfile = uflags::folder_join(flags.vardir, logname);
  prescan(flags, argc, argv, "logtimeformat");
  prescan(flags, argc, argv, "logtimezone");
  output::set_time_format(flags.logtimeformat, flags.logtimezone);
  debug::set_stamp_format(flags.logtimeformat, flags.logtimezone);
  prescan(flags, argc, argv, "rotatelogsize");
  prescan(flags, argc, argv, "rotatelogcount");
  apply_log_rotation(flags);
  if (flags.logfile.isempty()) return;
  // "Logging to %s" follows only a file that really opened; a failure has been reported.
  if (!output::open_user_log(uflags::native_flag_path(flags.logfile), false)) flags.logfile = ustring();
}

bool read_option_files(client_config_flags& flags, int argc, const char* const* argv) {
  flags.apptype = APPTYPE_QKSQL;
  for (const char* name : {"velmoraonly", "uflagsdebug", "ignoreconfig", "version"}) prescan(flags, argc, argv, name);
  if (flags.version) flags.ignoreconfig = true;
  prescan(flags, argc, argv, "sysdir");

  const ustring home = home_folder(ustring());
  flags.bindir = home;
  flags.vardir = uflags::folder_join(home, ".velmoradata");
  // A program in a folder bin* of an install tree: bin, var and etc of that tree.
  const ustring folder = split_at_last_name(uflags::native_folder(program_file_path())).first;
  const auto [install, bin] = split_at_last_name(folder);
  if (!install.isempty() && bin.substr(0, 3).equals_nocase("bin")) {
    flags.bindir = uflags::folder_join(install, "bin");
    flags.vardir = uflags::folder_join(install, "var");
    flags.sysdir = uflags::folder_join(install, "etc");
  }
  prescan(flags, argc, argv, "vardir");

  setup_log_options(flags, argc, argv);
  const bool log_was_empty = flags.logfile.isempty();
  if (flags.version) return false;
  debug::printf("Config: VARDIR=%s, HOMEDIR=%s\n", flags.vardir.c_str(), home.c_str());
  if (flags.ignoreconfig) {
    output::msg(output::MSG_INFO, "Ignoring config files");
    return true;
  }

  // The folders as they stand now: a vardir set inside a flag file moves none of the later files.
  const ustring vardir = flags.vardir;
  const ustring common = "velmora.cmd";
  const ustring own = program_name_of_type(flags.apptype) + ".cmd";
  bool any = false;
  for (const auto& [folder, name] : {std::pair{vardir, common}, {home, common}, {vardir, own}, {home, own}}) {
    if (folder.isempty()) continue;
    any = flags.parsefile(uflags::folder_join(folder, name)) || any;
  }

  if (log_was_empty && !flags.logfile.isempty()) {
    apply_log_rotation(flags);
    // A log named only in a flag file: the debug log stays where it is.
    const bool open = output::open_log(uflags::native_flag_path(flags.logfile), false, false) && output::is_logging();
    if (!open) flags.logfile = ustring();
    if (open && flags.version) output::msg(output::MSG_INFO, "Logging to %s", flags.logfile.c_str());
  }
  return any;
}

bool client_config_flags::read_program_cmdfile() {
  if (ignoreconfig || vardir.isempty()) return true;
  return parsefile(uflags::folder_join(vardir, program_name_of_type(apptype) + ".cmd"));
}
