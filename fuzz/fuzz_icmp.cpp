// Received ICMP packets (IP header included), as a raw socket hands them to ping from the network.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "net/icmp_canned.h"
#include "net/ping.h"

int fuzz_icmp(const uint8_t* data, size_t size) {
  fuzz_setup();
  uint16_t id = 0, sequence = 0;
  if (size >= 4) {
    memcpy(&id, data, 2);
    memcpy(&sequence, data + 2, 2);
  }
  const int32_t r = pingsock::interpret(data, static_cast<int64_t>(size), id, sequence);
  FUZZ_CHECK(r == 1 || r == 0 || r == -3 || r == -4 || r == -5);

  // The same bytes as the one answer a probe receives.
  auto state = std::make_shared<canned_icmp_state>();
  const packet_bytes packet(data, data + size);
  state->replies = {[packet](const packet_bytes&) { return packet; }};
  ping probe("10.1.2.3", "", canned_icmp_endpoint::make(state));
  FUZZ_CHECK(probe.get_error().isempty() || probe.get_error().last_char() == '\n');
  FUZZ_CHECK(!probe.answered() || probe.path_ok());
  return 0;
}
