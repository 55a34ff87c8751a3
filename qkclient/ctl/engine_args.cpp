/*
 * Turns ids and options into an engine's arguments. Both add functions append to the caller's
 * list, so the order of calls sets the order on the command line. Ids reach the log-file name only
 * through id_file_name.
 */
#include "ctl/engine_args.h"

#include <string>

#include "options/uflags.h"

ustring id_file_name(const ustring& text) {
  std::string name(text.c_str(), static_cast<size_t>(text.bytelength()));
  for (char& c : name) {
    // Bytes above 0x7f fail every range whether char is signed or not.
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' ||
                      c == '.' || c == '_' || c == '-';
    if (!kept) c = '_';
  }
  // A zero byte within the length has become "_" by now, so c_str() cannot cut the name short.
  return ustring(name.c_str());
}

// The ids trade types for the call: ("AGT-1", 3) and ("SQL", 3006) give "AGT-1#3-3006-SQL".
ustring engine_log_key(const widtype& wid, const pidtype& pid) {
  // The key maker of the id types joins any two name-and-number ids; here the work-order id leads.
  return id_file_name(pidtype(wid.name, wid.seq).make_key(widtype(pid.name, pid.number), -1));
}

void add_ctl_args(arglist& args, const ustring& ctl_interface, int32_t callback_port, const pidtype& pid,
                  const widtype& wid, const ustring& suffix, const flags_account& options, const ustring& prefix) {
  args.add_int(ustring("ctlcallport"), callback_port);
  args.add(ustring("ctlinterface"), ctl_interface);
  args.add(ustring("check-stdin-path"), ustring("false"));
  ustring name = id_file_name(prefix) + engine_log_key(wid, pid);
  // The suffix is joined as given, so callers pass a plain word such as "qktar".
  if (!suffix.isempty()) name = name + "." + suffix;
  name = name + ".log";
  const ustring vardir = uflags::native_flag_path(options.vardir);
  args.add(ustring("logfile"), vardir.isempty() ? name : vardir + "/" + name);
}

void add_engine_args(arglist& args, const ustring& exe_name, const flags_account& options) {
  args.exename(exe_name);
  args.add(ustring("vardir"), options.vardir);
  args.add(ustring("bindir"), options.bindir);
  args.add(ustring("sysdir"), options.sysdir);
  args.add(ustring("acnt"), options.account);
  args.add(ustring("id"), options.id);
  // The true marks the value secret; take_secrets must run after this to move it off the line.
  args.add(ustring("ap"), options.password, true);
  args.add(ustring("server"), options.server);
  // Tests whether the flag was given, not its value, so an explicit 0 is passed on too.
  if (options.flag_was_set(ustring("informationals"))) args.add_int(ustring("informationals"), options.informationals);
  if (options.noinformationals) args.add_flag(ustring("noinformationals"));
  if (options.nowarnings) args.add_flag(ustring("nowarnings"));
  if (options.nostdout) args.add_flag(ustring("nostdout"));
  if (options.quiet) args.add_flag(ustring("quiet"));
}
