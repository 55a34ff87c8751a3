#include "ctl/engine_args.h"

#include <string>

ustring engine_log_key(const widtype& wid, const pidtype& pid) {
  // The key maker of the id types joins any two name-and-number ids; here the work-order id leads.
  std::string key = pidtype(wid.name, wid.seq).make_key(widtype(pid.name, pid.number), -1).c_str();
  for (char& c : key)
    if (c == '/') c = '_';
  return ustring(key.c_str());
}

void add_ctl_args(arglist& args, const ustring& ctl_interface, int32_t callback_port, const pidtype& pid,
                  const widtype& wid, const ustring& suffix, const flags_account& options, const ustring& prefix) {
  args.add_int(ustring("ctlcallport"), callback_port);
  args.add(ustring("ctlinterface"), ctl_interface);
  args.add(ustring("check-stdin-path"), ustring("false"));
  ustring name = prefix + engine_log_key(wid, pid);
  if (!suffix.isempty()) name = name + "." + suffix;
  name = name + ".log";
  args.add(ustring("logfile"), options.vardir.isempty() ? name : options.vardir + "/" + name);
}

void add_engine_args(arglist& args, const ustring& exe_name, const flags_account& options) {
  args.exename(exe_name);
  args.add(ustring("vardir"), options.vardir);
  args.add(ustring("bindir"), options.bindir);
  args.add(ustring("sysdir"), options.sysdir);
  args.add(ustring("acnt"), options.account);
  args.add(ustring("id"), options.id);
  args.add(ustring("ap"), options.password, true);
  args.add(ustring("server"), options.server);
  if (options.flag_was_set(ustring("informationals"))) args.add_int(ustring("informationals"), options.informationals);
  if (options.noinformationals) args.add_flag(ustring("noinformationals"));
  if (options.nowarnings) args.add_flag(ustring("nowarnings"));
  if (options.nostdout) args.add_flag(ustring("nostdout"));
  if (options.quiet) args.add_flag(ustring("quiet"));
}
