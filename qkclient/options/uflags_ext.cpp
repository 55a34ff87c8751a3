// Help by operation: the flag information records, the flags of one program and the sections.
#include "options/uflags_ext.h"

#include <algorithm>
#include <iterator>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "options/flag_secrets.h"
#include "options/uapp.h"
#include "text/format.h"

namespace {

// One block of the help text; bit is matched against the section mask of a flag's information
// record.
struct help_section {
  int32_t bit;
  const char* heading;
  // Listed whatever the operation, or only with no operation or its own.
  const char* operation;
};

// print_help walks this table from top to bottom, so its order is the order of the printed
// sections.
const help_section kHelpSections[] = {
    {SECTION_COMMON, "\nCommon options:", nullptr},
    {SECTION_ACCOUNT, "\nAccount options:", nullptr},
    {SECTION_LOGGING, "\nLogging options:", nullptr},
    {SECTION_BROWSE, "\nBrowse options [for --operation=browse]:", "browse"},
    {SECTION_BACKUP, "\nBackup options [for --operation=backup]:", "backup"},
    {SECTION_RESTORE, "\nRestore options [for --operation=restore]:", "restore"},
};

struct operation_usage {
  const char* name;
  const char* usage;
};

// Doubles as the list of known operations for has_operation_help and print_help. Each usage text
// is a format that receives one argument, the program name, so it must hold exactly one %s.
const operation_usage kOperationUsage[] = {
    {"browse", "\nUsage: %s --operation=browse [Options] [Browse path]"},
    {"backup",
     "\nUsage: %s --operation=backup --id=<username> --password=<password> --server=<address> --acnt=<machine> "
     "[Options] [Backup targets]"},
    {"restore",
     "\nUsage: %s --operation=restore --id=<username> --password=<password> --server=<address> --acnt=<machine> "
     "--labelnum=<Backup label number> [Options] [Restore targets]"},
};

}  // namespace

bool uflags_ext::has_operation_help(const ustring& operation) {
  return std::any_of(std::begin(kOperationUsage), std::end(kOperationUsage),
                     [&operation](const operation_usage& op) { return operation.equals_nocase(op.name); });
}

// Compares literally: TOOL_ALL is no wildcard here, so callers that want flags for all programs
// ask for it separately.
bool flaginfo::serves(int32_t tool) const {
  return std::find(tool_types.begin(), tool_types.end(), tool) != tool_types.end();
}

uflags_ext::~uflags_ext() {
  mutex_scope hold(info_lock_);
  info_.clear();
  tool_supported_flags_.clear();
}

// The lock covers only the information record, which replaces an earlier one of the same name.
// Registration runs after it is released, as that may parse an environment value.
void uflags_ext::add_flag(baseflag* flag, const char* envname, int32_t section_mask, int32_t tool_type) {
  if (!flag) return;
  {
    mutex_scope hold(info_lock_);
    info_[flag->name] = flaginfop(new flaginfo(section_mask, tool_type));
  }
  add_flag(flag, envname);
}

// Accepts a unique prefix, but files the record under the flag's full name. The new record
// replaces the old one, so sections and tools given earlier are lost. An unknown or ambiguous name
// changes nothing.
void uflags_ext::mark_common(const ustring& name) {
  int32_t n = 0;
  baseflag* flag = find_flag(name, &n);
  if (!flag || n != 1) return;
  mutex_scope hold(info_lock_);
  info_[flag->name] = flaginfop(new flaginfo(SECTION_COMMON, TOOL_ALL));
}

// The pointer is valid only while the map keeps this record; adding the flag again, marking it
// common or removing it ends that. Prefixes and aliases are not resolved here.
const flaginfo* uflags_ext::info(const ustring& name) const {
  mutex_scope hold(info_lock_);
  auto it = info_.find(name);
  return it == info_.end() ? nullptr : it->second.get();
}

// Returns an owning pointer, so the record stays alive for the caller even if the map entry is
// replaced meanwhile.
flaginfop uflags_ext::info_of(const baseflag* flag) const {
  if (!flag) return flaginfop();
  mutex_scope hold(info_lock_);
  auto it = info_.find(flag->name);
  return it == info_.end() ? flaginfop() : it->second;
}

// False when the flag has no record. A tool added twice is stored twice, which does not change
// what serves() answers.
bool uflags_ext::add_tool(const baseflag* flag, int32_t tool_type) {
  flaginfop info = info_of(flag);
  if (!info) return false;
  mutex_scope hold(info_lock_);
  info->tool_types.push_back(tool_type);
  return true;
}

// A flag already collected for help stays in that list, but without its record its section mask is
// 0 and print() passes over it.
bool uflags_ext::remove_flag(const ustring& name) {
  {
    mutex_scope hold(info_lock_);
    info_.erase(name);
  }
  return uflags::remove_flag(name);
}

// Hiding affects only the help listing in print(); the flag stays registered and can still be set.
bool uflags_ext::hide_flag(const ustring& name) {
  int32_t n = 0;
  baseflag* flag = find_flag(name, &n);
  if (!flag || n != 1) return false;
  hidden_.push_back(flag);
  return true;
}

int32_t uflags_ext::get_section_mask(const baseflag* flag) const {
  flaginfop info = info_of(flag);
  return info ? info->sections : 0;
}

// Common means serving TOOL_ALL, whatever the section: a flag in the backup section can be common
// too.
bool uflags_ext::is_common_flag(const baseflag* flag) const {
  mutex_scope hold(info_lock_);  // add_tool may grow the list (the lock is recursive)
  flaginfop info = info_of(flag);
  return info && info->serves(TOOL_ALL);
}

// Appends to the list without clearing it. info_of() takes the lock again inside the loop, which
// works because the lock is recursive.
void uflags_ext::collect_tool_flags(int32_t tool_type) {
  mutex_scope hold(info_lock_);
  for (baseflag* flag : flags_in_order()) {
    flaginfop info = info_of(flag);
    if (info && (info->serves(TOOL_ALL) || info->serves(tool_type))) tool_supported_flags_.emplace_back(flag);
  }
}

const std::vector<baseflagp>& uflags_ext::tool_flags(int32_t tool_type) {
  collect_tool_flags(tool_type);
  return tool_supported_flags_;
}

// Lists the collected flags of one section, either those common to all programs or the others, and
// tells whether any line was written so that the caller can print "None".
bool uflags_ext::print(int32_t section_mask, bool common_group) {
  bool printed = false;
  for (size_t i = 0; i < tool_supported_flags_.size(); ++i) {
    baseflag* flag = tool_supported_flags_[i].get();
    const bool common = is_common_flag(flag);
    const bool wanted = common == common_group;
    debug::printf("uflags_ext::print() tool_supported_flags[%u] = %s, is_up = %s", static_cast<unsigned>(i),
                  flag->name.c_str(), wanted ? "true" : "false");
    if ((get_section_mask(flag) & section_mask) == 0 || !wanted) continue;
    // Level 0 lists everything; otherwise a flag above the level is left out, so level 9 hides a
    // flag of level 13.
    if (helplevel != 0 && helplevel < flag->helplevel) continue;
    if (std::find(hidden_.begin(), hidden_.end(), flag) != hidden_.end()) continue;
    ustring shown = ustring("--") + flag->name;
    if (!flag->placeholder.isempty()) shown += ustring("=") + flag->placeholder;
    usage_line(format_string("   \t%-25s %-40s %s", shown.c_str(), flag->desc.c_str(),
                             shown_image(flag, flag->usage_default()).c_str()));
    printed = true;
  }
  return printed;
}

void uflags_ext::print_help(bool operation_specific) {
  const uapp* app = uapp::current();
  const ustring program_name = app ? app->build_info().appname() : ustring();
  const char* program = program_name.c_str();
  // Collected only when the list is empty, because collecting appends; the nested call below
  // therefore reuses the same list.
  if (tool_supported_flags_.empty()) collect_tool_flags(program_type_of_name(program_name));
  debug::printf("uflags_ext::print_help() tool_supported_flags.size()=%u",
                static_cast<unsigned>(tool_supported_flags_.size()));

  ustring operation;
  if (operation_specific) {
    int32_t n = 0;
    baseflag* flag = find_flag("operation", &n);
    if (flag && n == 1) operation = flag->value_image();
  }
  if (!operation.isempty()) {
    const operation_usage* chosen = nullptr;
    for (const operation_usage& op : kOperationUsage)
      if (operation.equals_nocase(op.name)) chosen = &op;
    if (!chosen) {
      usage_line("\nUnknown operation type.");
      // The general help takes no operation, so this recursion goes one level deep. Returning
      // afterwards keeps the sections from being printed twice.
      print_help(false);
      return;
    }
    usage_line(format_string(chosen->usage, program));
  } else {
    usage_line(format_string("\nUsage: %s --operation=<browse|backup|restore> [Options]", program));
    usage_line("\nOperation Types:\n");
    usage_line("\tbrowse   \tShow content for backup");
    usage_line("\tbackup   \tCreate a new backup");
    usage_line("\trestore  \tExtract files from a backup");
    // A validation is a restore work order with the flag validate: nothing is written.
    usage_line("\tvalidate \tCheck that a backup can be read back (--operation=restore --validate)");
  }

  for (const help_section& s : kHelpSections) {
    // With operation "backup" the browse and restore sections are skipped, while those without an
    // operation stay; with no operation all are listed.
    if (s.operation && !operation.isempty() && !operation.equals_nocase(s.operation)) continue;
    usage_line(s.heading);
    const bool common = print(s.bit, true);
    if (common) usage_line("");
    const bool own = print(s.bit, false);
    if (!common && !own) usage_line("None");
  }
  usage_line("\nUse --help --operation=<browse|backup|restore> for operation specific help.\n");
  // Help ends the process only during start-up on the thread that built the option set; otherwise
  // control returns to the caller.
  if (exitafterhelp && may_exit()) end_process(EXIT_BAD_FLAGS);
}
