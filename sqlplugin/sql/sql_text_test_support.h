// Shared by the SQL access tests: a ustring as std::string, for readable comparisons.
#pragma once

#include <string>

#include "text/ustring.h"

namespace sql_test {

inline std::string s(const ustring& u) { return u.to_std(); }

}  // namespace sql_test
