#include "options/uflags_ext.h"

void uflags_ext::add_flag(baseflag* flag, const char* envname, int32_t sections, int32_t tooltype) {
  if (!flag) return;
  info_[flag->name] = flaginfo{sections, tooltype};
  uflags::add_flag(flag, envname);
}

void uflags_ext::mark_flag_common(const ustring& name) {
  int32_t n = 0;
  baseflag* flag = find_flag(name, &n);
  if (flag && n == 1 && flag->name.equals_nocase(name)) info_[flag->name] = flaginfo{SECTION_COMMON, 1};
}

const flaginfo* uflags_ext::info(const ustring& name) const {
  auto it = info_.find(name);
  return it == info_.end() ? nullptr : &it->second;
}
