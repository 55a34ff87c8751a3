// Start-up option loading: before the program does any work it fills the option table from the
// environment (while the table is built), the folder layout around the program, the flag files of
// the var folder and of the home folder, and the command line, and sets up its user log.
//
// The program's entry calls read_option_files once, then parses the whole command line itself;
// so the order of precedence is: environment < vardir/velmora.cmd < home/velmora.cmd <
// vardir/qksql.cmd < home/qksql.cmd < command line < work-order flags. Folders are held as path
// flags hold them: native paths, files joined under them with "/" (uflags::native_folder).
//
// Thread safety: start-up thread only, before other threads exist.
#pragma once

#include "options/client_config_flags.h"

// Derives the folders, sets up the user log and reads the flag files; true when configuration
// files were ignored on request or at least one flag file was read.
bool read_option_files(client_config_flags& flags, int argc, const char* const* argv);
// The user log from the log flags (pre-scanned from the command line); called by read_option_files.
void setup_log_options(client_config_flags& flags, int argc, const char* const* argv);
// The given text when not empty, else HOMEDRIVE and HOMEPATH joined (empty when both are unset).
ustring home_folder(const ustring& given);
// The rotation of the user log from rotatelogsize (MiB, 0 off) and rotatelogcount.
void apply_log_rotation(const client_config_flags& flags);

// The program's own file (from /proc/self/exe); a test may put another path in its place (empty
// restores the real one).
ustring program_file_path();
void set_program_file_path(const ustring& path);
