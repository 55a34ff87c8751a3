// uflags: the option set, the one object per process that knows every flag by name. It registers
// flags with their aliases and environment defaults, reads the command line, flag files, strings
// and XML flag elements (options/uflags_parse.cpp, uflags_xml.cpp), keeps the plain arguments and
// an echo of what was applied, reports bad input, and prints help and usage (uflags_help.cpp).
//
// Thread safety: none of its own. It is filled on the start-up thread; later, work-order flags are
// applied by the one thread that handles the work order. Ending the process on a bad flag or after
// help happens only while the program starts, on the thread that built the option set: once
// end_startup() has run, or on any other thread, a bad flag is counted in `errors` and the caller
// decides (a work order then fails).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "diag/log_element.h"
#include "options/baseflag.h"
#include "options/flag_xml.h"
#include "text/stringlist.h"

class boolflag;
class stringflag;
class levelflag;
class pathflag;

class uflags {
 public:
  uflags();
  virtual ~uflags();
  uflags(const uflags&) = delete;
  uflags& operator=(const uflags&) = delete;

  // ---- Virtual operations, in the order derived tables rely on.
  // Registers a flag under its name and applies its environment default.
  virtual void add_flag(baseflag* flag, const char* envname);
  // The text and a line end on the output stream.
  virtual void usage_line(const ustring& text);
  // An error (or, with bit 0x200 of debug word 10, a warning) about the input.
  virtual void report(const ustring& message);
  virtual void usage_head() {}
  virtual void usage_tail() {}
  virtual bool parse_command_line(int argc, const char* const* argv, const ustring& lookfor);
  // A flag file: false when it cannot be opened, may not be trusted, or is nested too deeply.
  virtual bool parsefile(const ustring& path);
  // The arguments held in a block of text, one per line (the file layer's blocks arrive as their
  // text); false for an empty block.
  virtual bool parse_fileref(const ustring& content);
  virtual bool parse_string(const ustring& text, char sep);
  virtual bool parse_one(const ustring& arg, const ustring& lookfor, bool keep);
  virtual bool parse_xml_flags(const std::vector<flag_element>& elements);
  virtual bool parse_xml_file(const ustring& path);
  virtual void print_usage(bool as_xml);
  virtual void print_short_usage();

  // ---- Registration and look-up.
  // Enters an alias ("-x" in help for one byte, "--alias" otherwise).
  void add_alias(baseflag* flag, const ustring& alias);
  void apply_env_default(baseflag* flag, const char* envname);
  // The flag of a name or a prefix of it; count 1 for an exact or unique match, 2 or more for an
  // ambiguous prefix; null when no flag has the name.
  baseflag* find_flag(const ustring& name, int32_t* count = nullptr) const;
  baseflag* find_letter(char letter, int32_t* count = nullptr) const;
  bool flag_was_set(const ustring& name) const;
  bool remove_flag(const ustring& name);
  // Every flag under its own name, in name-table order, each once.
  std::vector<baseflag*> flags_in_order() const;

  // ---- Reading arguments (one argument; the pieces of the readers above).
  bool parse_arg(const ustring& arg, const ustring& lookfor, bool keep);
  bool set_flag_by_name(const ustring& name, const ustring& value, const ustring& lookfor);
  // "Invalid flag: \"--%s\"" with the name, and " (the nearest flag is --%s)" when a flag's name is
  // that near; inside a flag file a name that is not shaped like one is left out, so no line of an
  // arbitrary file is echoed.
  ustring invalid_name_message(const ustring& name) const;
  // The name of the flag a mistyped name most likely meant (at most two letters off); empty when
  // none is that near.
  ustring nearest_flag_name(const ustring& name) const;
  bool set_flag_by_letter(char letter, const ustring& value, const ustring& lookfor);
  bool set_value(baseflag* flag, const ustring& value, bool echo, char letter);
  // Evaluates the selector at the cursor ("[a,!b]") and moves past it; true when the flag applies
  // to the tool (the program's name when tool is empty). A selector without its "]" is not a
  // selector: invalid is set and the result is false.
  bool tool_selector(const char*& cursor, const ustring& tool, bool* invalid = nullptr);
  // The flags set aside for other tools that the tool's selector chooses ("tool_none": all), without
  // their dashes. Unless the channel they travel on is encrypted, secret values are masked.
  stringlist forward_ignored_flags(const ustring& tool, bool encrypted_channel = false);

  // ---- XML and text forms.
  log_element flags_to_xml(const ustring& tag, int32_t pidnum, bool only_set) const;
  log_element directives_xml() const;
  // Appends "--name=value\n" for every flag that shows a usage default.
  void flags_to_text(ustring& out) const;

  // ---- Start-up and the process's end.
  // Program start is over: from now on no bad flag and no help printer ends the process.
  void end_startup();
  // Whether a report or a help printer may end the process now.
  bool may_exit() const;
  // Ends the process with the status of the code (the low byte on this system). Tests replace it;
  // when the replacement returns, the caller carries on.
  using exit_fn = void (*)(int32_t code);
  static exit_fn set_exit_hook(exit_fn hook);
  void end_process(int32_t code);
  // Where usage, reports and traces go (standard output and error by default).
  void set_streams(FILE* out, FILE* err);
  // Flag files must belong to the running user or root and not be writable by group or others;
  // off reads them regardless.
  void set_flagfile_owner_check(bool on) { check_owner_ = on; }
  // The XML parser of XML flag files (the XML layer installs it); null for none.
  static void set_xml_parser(flag_xml_parser* parser);
  static flag_xml_parser* xml_parser();
  // A path given to a flag (perhaps with backslashes, or in a drive or UNC form) in the form this
  // system opens: drive and UNC forms stay for the drive mapping, any other path has its
  // backslashes turned into "/".
  static ustring native_flag_path(const ustring& path);
  // A folder or file of this machine as the path flags hold it: every run of "/" and "\" becomes
  // one "/" ("/tmp//qk\var" is "/tmp/qk/var"); a drive or UNC form keeps backslashes for the
  // drive mapping ("C:/qk//var" is "C:\qk\var", "\\srv//a" is "\\srv\a").
  static ustring native_folder(const ustring& path);
  // A name joined under such a folder, in the folder's form ("/opt/qk" and "bin" give "/opt/qk/bin").
  static ustring folder_join(const ustring& folder, const ustring& name);

  // A value as it may be shown: 16 asterisks for a secret flag's non-empty value.
  static ustring shown_value(const baseflag* flag, const ustring& value);
  // An argument with the value of a secret flag masked. With unresolved_too (the parse traces), a
  // name that resolves to no single flag has its value masked too: it may be a secret flag's name
  // mistyped. Flags forwarded to another program keep their values (they are no flags here).
  ustring masked_arg(const ustring& arg, bool unresolved_too = false) const;

  // ---- Fields.
  bool help = false;
  bool helpx = false;
  bool helpxml = false;
  bool usage = false;
  ustring memman;
  ustring memmantrigger;
  stringlist setflags;
  stringlist args;
  ustring firstarg;
  ustring cmdline;
  ustring progname;
  ustring usagetext;
  int8_t helplevel = 9;
  bool exitonerror = true;
  bool exitafterhelp = true;
  bool velmoraonly = true;
  bool collapse = true;
  bool rawargs = false;
  int32_t errors = 0;
  int32_t toolnum = 0;
  stringlist givennames;
  std::deque<char> pending;
  ustring flagfile;
  stringlist filestack;
  stringlist ignored;
  bool pathargs = false;
  int32_t debuglevel = 0;

 protected:
  void trace(const char* fmt, ...) QK_PRINTF(2, 3);
  FILE* out_ = stdout;
  FILE* err_ = stderr;

 private:
  struct entry {
    ustring key;
    baseflagp flag;
    int32_t isalias;
  };
  static int chain_of(int byte) { return byte & 0x7F; }
  // Inserts or re-points a key; true when a key of another flag existed (and now names this one).
  bool insert(const ustring& key, baseflag* flag, int32_t isalias);
  void set_firstarg();
  void help_work();
  bool listed(const baseflag* flag) const;
  // A flag file opened for reading ("r" or "rb"), or null when it cannot be opened or may not be
  // trusted (owner or write permissions, with a warning); st receives its status.
  FILE* open_flagfile(const ustring& path, const char* mode, struct stat& st) const;

  std::vector<entry> names_[128];
  std::thread::id startup_thread_;
  bool started_ = false;
  bool check_owner_ = true;
};

// The option set of the process: the innermost base of the option table, registered by its
// constructor (null before and after).
uflags* process_options();
// Enters an alias of a flag into the process's option set.
void add_alias(baseflag* flag, const ustring& alias);
// The parse of a retired flag: the Info message "The flag --%s is no longer supported and will be
// ignored." (when the user log exists), and success, so its value is accepted and dropped.
bool deprecated_flag(const baseflag* flag);
// The integer behind an integer flag's variable in base 10; the second form gives the empty text
// for 0 (a flag that was never given a value prints nothing).
class intflag;
ustring int_flag_image(const intflag& flag);
ustring int_flag_image_or_empty(const intflag& flag);
