// The backup chain check of msdb: within a recovery fork each log backup starts where the
// previous one ended, begins_log_chain marks only chain starts (a log that spans a full's
// checkpoint), and each differential's base is a non-copy-only full's checkpoint. The chain of
// an availability-group database joins the msdb rows of every replica (in time order, each line
// naming its server). Any thread.
#pragma once

#include <string>
#include <vector>

#include "estate.h"

namespace sim {

struct chain_report {
  std::vector<std::string> lines;   // one per backup, in order
  std::vector<std::string> breaks;  // empty when the chain holds
};

chain_report check_chain(const instance& inst, const std::string& database_name);

}  // namespace sim
