// Test support: an option table against its reference list, a tab-separated file of one flag per
// line (name, class, default image, range, help level, help sections, tool type, environment
// variable, comma-separated aliases, usage placeholder, description; "#" starts a comment line).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "options/flags.h"
#include "options/uflags_ext.h"

struct option_row {
  std::string name, cls, def, range, level, sections, tool, env, aliases, placeholder, desc;
};

inline std::vector<option_row> read_option_rows(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<option_row> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
    f.resize(11);
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]});
  }
  return rows;
}

// The flag of the row's name against every column but the class and the environment variable:
// its value shows default_image, a help section "-" means no help record, a placeholder "-" none,
// an integer flag without a range has the maximum 0.
inline void expect_flag_as_listed(const uflags_ext& table, const option_row& r, const std::string& default_image) {
  int32_t n = 0;
  baseflag* f = table.find_flag(r.name.c_str(), &n);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name.c_str(), r.name.c_str());
  EXPECT_EQ(f->value_image().c_str(), default_image);
  EXPECT_EQ(f->helplevel, std::stoi(r.level));
  EXPECT_STREQ(f->placeholder.c_str(), r.placeholder == "-" ? "" : r.placeholder.c_str());
  EXPECT_STREQ(f->desc.c_str(), r.desc.c_str());
  const flaginfo* info = table.info(r.name.c_str());
  if (r.sections == "-") {
    EXPECT_EQ(info, nullptr);
  } else {
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->sections, std::stoi(r.sections));
    EXPECT_EQ(info->tool_types.front(), std::stoi(r.tool));
  }
  std::string altnames;
  std::stringstream al(r.aliases);
  for (std::string a; std::getline(al, a, ',');) {
    altnames += (a.size() == 1 ? ", -" : ", --") + a;
    EXPECT_EQ(table.find_flag(a.c_str()), f) << a;
  }
  EXPECT_STREQ(f->altnames.c_str(), altnames.c_str());
  if (auto* i = dynamic_cast<intflag*>(f); i && !r.range.empty()) {
    EXPECT_EQ(std::to_string(i->min) + ".." + std::to_string(i->max), r.range);
  } else if (i && r.cls == "intflag") {
    EXPECT_EQ(i->max, 0) << "no range";
  }
}
