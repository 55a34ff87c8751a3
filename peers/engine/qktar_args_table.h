// qktar_args_table: the command lines the engine stand-in accepts, as data, and their check. This
// is the drift catcher between the plug-in and its engine: names match exactly (no abbreviation,
// no one-letter form, no tool selector, no repeat), every value has its rule, and an argument not
// listed for the run is refused with EXIT_BAD_FLAGS. Secrets are refused on argv; they travel
// only in the flag file. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class run_kind { A, B, C, D, E, F, G, H, P1, P2, P3, P4 };

const char* run_kind_name(run_kind kind);  // "A" .. "P4"

// One argument as given: "--name=value" (has_value), "--name" or a bare word (name empty).
struct parsed_arg {
  std::string text;  // as given
  std::string name;
  std::string value;
  bool has_value = false;
  bool bare_word() const { return name.empty(); }
};
parsed_arg split_arg(const std::string& text);

// The outcome of a check: status 0, or EXIT_BAD_FLAGS with the one stderr line, and the notes the
// journal keeps (an empty-value form accepted outside strict mode, for instance).
struct args_verdict {
  int32_t run_status = 0;
  std::string message;
  std::vector<std::string> notes;
  bool ok() const { return run_status == 0; }
};

// The names that are secrets: accepted only from the flag file.
bool is_secret_name(const std::string& name);

// The plain run an argument vector asks for (by its run option); nullopt when it names none or
// more than one.
std::optional<run_kind> plain_run_of(const std::vector<parsed_arg>& args);

// Checks argv (without the program name) for the run. strict refuses the bare form of a text
// option (an empty value that arrived at all). from_file are the flag file's arguments, which may
// add secrets and anything argv may carry for the run.
args_verdict check_args(run_kind kind, const std::vector<parsed_arg>& args, const std::vector<parsed_arg>& from_file,
                        bool strict);

// A managed command line before its sub-work order says which kind it is: each argument must be
// allowed for some managed kind (A-G), or the whole line must be the browse loop's (H).
args_verdict check_managed_family(const std::vector<parsed_arg>& args, const std::vector<parsed_arg>& from_file,
                                  bool strict);

// The value of the last argument of the name (argv, then the flag file); nullopt when absent.
std::optional<std::string> arg_value(const std::vector<parsed_arg>& args, const std::string& name);
bool has_arg(const std::vector<parsed_arg>& args, const std::string& name);
