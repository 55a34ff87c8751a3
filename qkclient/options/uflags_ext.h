// uflags_ext: the option set with per-flag registration data for the per-operation help: each flag
// may carry a section mask (which help sections list it) and a tool type (1 every program, any
// other number the one program of that application type). A flag registered without this data is
// listed in no help section.
//
// Thread safety: as uflags (filled on the start-up thread, read afterwards).
#pragma once

#include <cstdint>
#include <map>

#include "options/uflags.h"

// Help sections of the per-operation help.
enum flag_section : int32_t {
  SECTION_COMMON = 1,
  SECTION_ACCOUNT = 2,
  SECTION_BROWSE = 4,
  SECTION_BACKUP = 8,
  SECTION_RESTORE = 16,
  SECTION_LOGGING = 32,
};

struct flaginfo {
  int32_t sections = 0;
  int32_t tooltype = 0;
};

class uflags_ext : public uflags {
 public:
  using uflags::add_flag;
  // Records the flag's registration data under its name, then registers it as uflags does.
  void add_flag(baseflag* flag, const char* envname, int32_t sections, int32_t tooltype);
  // Marks a declared flag as common (section 1, tool type 1); nothing when no flag has the name.
  void mark_flag_common(const ustring& name);
  // The registration data of a flag name (any case); null when it has none.
  const flaginfo* info(const ustring& name) const;

 private:
  struct nocase_less {
    bool operator()(const ustring& a, const ustring& b) const { return a.less_nocase(b); }
  };
  std::map<ustring, flaginfo, nocase_less> info_;
};
