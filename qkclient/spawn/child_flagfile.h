// child_flagfile: the private flag file of one child program. Secrets (passwords, tickets) never go
// on a command line, where every local user can read them: the secret arguments of an argument list
// move into a new file that only this account can read (0600, in a folder nobody else may enter),
// and the command line names the file with --flagfile instead. The child removes the file once it
// has read it (a one-shot hand-over); the object removes it too when it goes, should the child
// never have read it. The file's name marks its writer (process id and creation time), so that a
// later run sweeps the files of writers proven gone: a run killed before its child read its file
// leaves the secret only until then.
//
// File form: one argument per line, "--name=value" as the child would have received it on argv.
//
// Thread safety: one object belongs to one thread.
#pragma once

#include "spawn/arglist.h"
#include "text/ustring.h"

class child_flagfile {
 public:
  child_flagfile() = default;
  ~child_flagfile();
  child_flagfile(const child_flagfile&) = delete;
  child_flagfile& operator=(const child_flagfile&) = delete;

  // Moves every secret argument of args into a new flag file in folder (made 0700 when missing;
  // an existing folder must belong to this account and be closed to everybody else), named
  // "<stem>-p<pid>.<creation time>-XXXXXX.flags", and appends --flagfile="<path>" to args. The
  // folder's files of writers that have ended are removed first. True when args held no secret (nothing is
  // written) or the file was written. False, with args unchanged and the cause in the user log,
  // when the folder is not acceptable, the file cannot be written, or a secret holds a line end
  // (which the file's form cannot carry).
  bool take_secrets(arglist& args, const ustring& folder, const ustring& stem);
  // The folder of the engines' private flag files under a var folder ("flags"; empty when the
  // var folder is).
  static ustring folder_under(const ustring& vardir) { return vardir.isempty() ? ustring() : vardir + "/flags"; }
  // Removes the file now (the destructor does it otherwise).
  void remove();

  const ustring& path() const { return path_; }

 private:
  ustring path_;
};
