// The seeds a seeded test runs: the ones CI runs, or those an environment variable names ("7" or
// "1-20"), so a soak can run more and a failure's seed can be run again alone.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace testseeds {

inline std::vector<uint64_t> seeds_of(const char* variable, std::vector<uint64_t> seeds) {
  if (const char* env = getenv(variable)) {
    seeds.clear();
    const std::string text = env;
    const size_t dash = text.find('-');
    const uint64_t first = std::stoull(text.substr(0, dash));
    const uint64_t last = dash == std::string::npos ? first : std::stoull(text.substr(dash + 1));
    for (uint64_t seed = first; seed <= last; ++seed) seeds.push_back(seed);
  }
  return seeds;
}

}  // namespace testseeds
