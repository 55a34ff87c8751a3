// The one exception type of the simulator: its text names the thing and the cause
// ("database 'Sales' does not exist on server SQLDEMO"). Tools print it and exit non-zero.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

class sim_error : public std::runtime_error {
 public:
  explicit sim_error(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace sim
