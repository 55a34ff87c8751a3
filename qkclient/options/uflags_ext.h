// uflags_ext: the option set with help organised by operation and by program. A flag registered
// through the four-argument add_flag carries a flaginfo record: the help sections it belongs to
// and the programs (tool types) that support it. print_help then prints, for one program, the
// usage line of the chosen operation and the supported flags grouped into the sections Common,
// Account, Logging, Browse, Backup and Restore. Every option table of the program derives from it.
//
// Thread safety: the flag information table has a lock of its own; the list of supported flags
// is filled by the first print_help, on the thread that prints help (the start-up thread).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/countptr.h"
#include "options/uflags.h"
#include "platform/mutex.h"

// Help sections of the per-operation help, as bits of a flag's section mask; other bits (0x40)
// belong to no heading.
enum flag_section : int32_t {
  SECTION_COMMON = 0x01,
  SECTION_ACCOUNT = 0x02,
  SECTION_BROWSE = 0x04,
  SECTION_BACKUP = 0x08,
  SECTION_RESTORE = 0x10,
  SECTION_LOGGING = 0x20,
};

// The help registration of one flag.
class flaginfo : public countptr {
 public:
  QK_ALLOC_TAG("flaginfo")
  flaginfo(int32_t mask, int32_t tool) : sections(mask), tool_types{tool} {}
  bool serves(int32_t tool) const;

  int32_t sections;
  // The application types of the programs that support the flag; 1 means every program. The
  // first is the one given at registration.
  std::vector<int32_t> tool_types;
};
using flaginfop = refcounter<flaginfo>;

class uflags_ext : public uflags {
 public:
  // The tool type of a flag every program supports.
  static constexpr int32_t TOOL_ALL = 1;

  uflags_ext() = default;
  ~uflags_ext() override;

  using uflags::add_flag;
  // Records the flag's help sections and its one tool type (replacing an earlier record of the
  // name), then registers it through the virtual add_flag.
  void add_flag(baseflag* flag, const char* envname, int32_t section_mask, int32_t tool_type);
  // Puts a flag registered without a record (exact name or unique prefix) into the Common section
  // of every program.
  void mark_common(const ustring& name);
  // Adds a program to the flag's record; false when the flag has none.
  bool add_tool(const baseflag* flag, int32_t tool_type);
  // Drops the flag's record and its names; true when a name was removed.
  bool remove_flag(const ustring& name);
  // Keeps the flag of the name (exact or unique prefix) out of the sections; false for none.
  bool hide_flag(const ustring& name);
  int32_t get_section_mask(const baseflag* flag) const;
  // The registration of a flag name (any case); null when it has none. Valid while the record is.
  const flaginfo* info(const ustring& name) const;
  bool is_common_flag(const baseflag* flag) const;

  // Appends the flags the program supports (records listing 1 or the type), in name order.
  void collect_tool_flags(int32_t tool_type);
  const std::vector<baseflagp>& tool_flags(int32_t tool_type);
  // Writes the rows of one group (common or the program's own) of the sections in the mask.
  bool print(int32_t section_mask, bool common_group);
  // The help of the running application (uapp::current(): its name as invoked shows in the usage
  // lines, and its program type chooses the flags listed): with operation_specific on, for the
  // operation the flag "operation" holds. Without an application the name is empty and only the
  // flags of every program are listed. Ends the process with EXIT_BAD_FLAGS when exit-after-help
  // is on.
  virtual void print_help(bool operation_specific);
  // Whether the operation-specific help knows the operation (any case): it has a usage of its own.
  static bool has_operation_help(const ustring& operation);

 private:
  flaginfop info_of(const baseflag* flag) const;

  struct nocase_less {
    bool operator()(const ustring& a, const ustring& b) const { return a.less_nocase(b); }
  };
  mutable mutex info_lock_;
  std::map<ustring, flaginfop, nocase_less> info_;  // by flag name
  std::vector<baseflagp> tool_supported_flags_;
  std::vector<const baseflag*> hidden_;
};
