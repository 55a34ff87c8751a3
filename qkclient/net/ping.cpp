/*
 * Sends ICMP echo requests over IPv4 and judges what comes back, in two independent forms.
 * pingsock opens its endpoint in the constructor, then sends and receives in separate steps and
 * answers with a small integer. ping runs a whole probe inside its constructor and leaves flags,
 * measurements and an error text in its fields. Both mark their packets with the process id and a
 * fresh sequence number, because a raw socket also delivers ICMP traffic that belongs to others.
 * The detail_ping helpers check lengths before packet fields are read.
 */
#include "net/ping.h"

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/runstage.h"
#include "net/ipaddr.h"
#include "net/netsys.h"
#include "platform/mutex.h"
#include "text/format.h"

namespace detail_ping {

// One counter for each pingsock edition, index 1 being ipv4_only. They start at zero, so the first
// sequence number handed out is 1.
std::atomic<uint16_t> sequence_counters[2];
std::atomic<uint16_t> probe_counter{0};

// Only the low 16 bits fit the ICMP id field: process 70000 becomes 4464. Processes 65536 apart
// share an id, and then only the sequence number tells their packets apart.
uint16_t process_id16() { return static_cast<uint16_t>(getpid() & 0xFFFF); }

// The tick count: milliseconds of the monotonic clock, truncated to 32 bits.
uint32_t tick_ms() {
  using namespace std::chrono;
  // The value wraps after about 49.7 days. Callers subtract as unsigned 32-bit numbers, which
  // stays right across the wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Copies bytes because a packet field may be misaligned for a direct read. There is no byte swap:
// ids are also written in memory order and come back unchanged in the echo.
uint16_t read16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// The payload must be in place before this call, since the checksum covers the whole packet. It is
// computed with its own field set to zero and stored last.
void finish_request(uint8_t* packet, size_t size, uint16_t id, uint16_t sequence) {
  packet[icmp::TYPE] = icmp::ECHO_REQUEST;
  packet[icmp::CODE] = 0;
  memcpy(packet + icmp::ID, &id, 2);
  memcpy(packet + icmp::SEQ, &sequence, 2);
  memset(packet + icmp::CHECKSUM, 0, 2);
  const uint16_t sum = icmp::checksum(packet, size);
  memcpy(packet + icmp::CHECKSUM, &sum, 2);
}

// The host read as a dotted address, else the first address of the IPv4 name lookup.
bool resolve_ipv4(const ustring& host, uint32_t& network_value) {
  if (netsys_common::parse_dotted(host, network_value)) return true;
  netsys4::hostentry entry;
  if (!netsys4::gethostbyname(host, entry) || entry.addresses.empty()) return false;
  network_value = entry.addresses.front().network_value();
  return true;
}

// Where the request that an ICMP error message quotes starts: after the outer IP header, the
// 8-byte ICMP header and the quoted IP header. False when the packet is too short to hold the
// quoted request's first 8 bytes, so nothing beyond the received bytes is ever read.
bool quoted_request(const uint8_t* packet, int64_t size, size_t header, size_t& at) {
  // With two plain 20-byte IP headers the quoted IP header starts at 28 and the quoted request at
  // 48, so the packet must hold at least 56 bytes. The output offset is meaningful only when the
  // result is true.
  const size_t quoted_ip = header + icmp::HEADER;
  if (size < static_cast<int64_t>(quoted_ip + 1)) return false;
  const size_t quoted_header = icmp::ip_header_length(packet + quoted_ip);
  // An IPv4 header is at least 20 bytes long, so a smaller length means the quoted bytes are no
  // usable header.
  if (quoted_header < 20) return false;
  at = quoted_ip + quoted_header;
  return size >= static_cast<int64_t>(at + icmp::HEADER);
}

// The IP header length, or 0 when the packet cannot hold a whole IP header and an ICMP header.
size_t checked_header(const uint8_t* packet, int64_t size) {
  if (size < 1) return 0;
  const size_t header = icmp::ip_header_length(packet);
  // The size is compared as a signed number. A plain 20-byte header needs 28 bytes in all, and a
  // longer header with options raises that.
  if (header < 20 || size < static_cast<int64_t>(header + icmp::HEADER)) return 0;
  return header;
}

// The event is looked at only once it has been made.
bool cancelled() { return cancel_event_made() && cancel_event().is_set(); }

}  // namespace detail_ping

// ---- pingsock

uint16_t pingsock::next_sequence(edition e) {
  return static_cast<uint16_t>(detail_ping::sequence_counters[e == ipv4_only ? 1 : 0].fetch_add(1) + 1);
}

// A timeout of 0 becomes 2 seconds. When the protocol is unknown, the host does not resolve or the
// address is refused, the constructor returns with socket_ still null; the sequence number is used
// up all the same.
pingsock::pingsock(const ustring& host, int32_t timeout, edition e, std::unique_ptr<icmp_endpoint> endpoint)
    : timeout_(timeout == 0 ? 2 : timeout), id_(detail_ping::process_id16()), sequence_(next_sequence(e)) {
  netsys_common::protoentry protocol;
  if (!netsys_common::getprotobyname(protocol)) return;
  if (!detail_ping::resolve_ipv4(host, destination_)) return;
  const uint32_t last_byte = ntohl(destination_) & 0xFF;
  if (last_byte == 0 || last_byte == 255) return;
  socket_ = endpoint ? std::move(endpoint) : icmp_endpoint::make_raw();
  const int rc = socket_->open(protocol.number);
  if (rc < 0) debug::printf("pingsock::pingsock no raw socket (%s)", ustrerror_text(-rc).c_str());
}

pingsock::~pingsock() {
  // The pointer is null when the constructor returned early.
  if (socket_) socket_->close();
}

void pingsock::build_request(uint16_t id, uint16_t sequence, uint8_t (&out)[REQUEST_SIZE]) {
  memset(out, FILL, sizeof out);
  detail_ping::finish_request(out, sizeof out, id, sequence);
}

bool pingsock::send() {
  if (!has_socket()) return false;
  uint8_t request[REQUEST_SIZE];
  build_request(id_, sequence_, request);
  const int64_t sent = socket_->send_to(request, sizeof request, destination_);
  if (sent < 0) {
    debug::warn("pingsock::send sendto failed dest=%s (%s)",
                ipaddr::from_ipaddr4(ipaddr4(destination_, 0)).image().c_str(),
                ustrerror_text(static_cast<int>(-sent)).c_str());
    return false;
  }
  if (sent < static_cast<int64_t>(sizeof request)) {
    debug::warn("pingsock::send malformed packet ss=%d len=%llu", static_cast<int>(sent),
                static_cast<unsigned long long>(sizeof request));
    return false;
  }
  return true;
}

// Gives 1 for our reply and 0 for a packet that is not ours. Negative results are -1 for no
// socket, no packet in time or a failed wait, -2 for a failed receive, -3 for a packet too short,
// -4 when the request's time to live ran out and -5 for other ICMP types.
int32_t pingsock::recv() {
  if (!has_socket() || socket_->wait_readable(timeout_ * 1000) <= 0) return -1;
  uint8_t packet[RECEIVE_SIZE];
  uint32_t sender = 0;
  const int64_t got = socket_->recv_from(packet, sizeof packet, sender);
  if (got < 0) {
    debug::warn("pingsock::recv failed (%s)", ustrerror_text(static_cast<int>(-got)).c_str());
    return -2;
  }
  return interpret(packet, got, id_, sequence_);
}

int32_t pingsock::interpret(const uint8_t* packet, int64_t size, uint16_t id, uint16_t sequence) {
  const size_t header = detail_ping::checked_header(packet, size);
  if (header == 0) {
    debug::warn("pingsock::recv too small bytes=%d", static_cast<int>(size));
    return -3;
  }
  const uint8_t* message = packet + header;
  const uint16_t packet_id = detail_ping::read16(message + icmp::ID);
  const uint16_t packet_seq = detail_ping::read16(message + icmp::SEQ);
  auto not_ours = [&]() {
    debug::printf("pingsock::recv wrong reply id=%d seq=%d echoid=%d echoseq=%d", packet_id, packet_seq, id, sequence);
    return 0;
  };
  switch (message[icmp::TYPE]) {
    case icmp::ECHO_REPLY:
      return packet_id == id && packet_seq == sequence ? 1 : not_ours();
    // The outer header of an error message does not carry our id, so the match is made on the
    // request quoted inside it.
    case icmp::TIME_EXCEEDED: {
      size_t at = 0;
      if (detail_ping::quoted_request(packet, size, header, at) && detail_ping::read16(packet + at + icmp::ID) == id &&
          detail_ping::read16(packet + at + icmp::SEQ) == sequence)
        return -4;
      return not_ours();
    }
    case icmp::ECHO_REQUEST:
      // A raw socket here also sees the requests others send to this machine, and on the
      // loopback its own: none of them answers us.
      return not_ours();
    default:
      return -5;
  }
}

int32_t pingsock::probe() {
  // Counted in milliseconds: whole seconds would end a one-second probe at the next tick of the
  // clock, however early in the second someone else's packet came.
  const uint32_t start = detail_ping::tick_ms();
  if (!send()) return -1;
  int32_t result;
  // Only a packet that is not ours keeps the loop going. The clock is checked between packets and
  // each recv may wait the full timeout again, so a 2-second probe can last nearly 4 seconds.
  do {
    result = recv();
    if (result == 1) return 1;
  } while (result == 0 && static_cast<int64_t>(detail_ping::tick_ms() - start) < int64_t{timeout_} * 1000);
  return result;
}

int32_t pingsock::ping(const ustring& host, int32_t timeout, edition e, std::unique_ptr<icmp_endpoint> endpoint) {
  pingsock socket(host, timeout, e, std::move(endpoint));
  if (!socket.has_socket()) return -1;
  return socket.probe();
}

// ---- ping

void ping::build_request(uint16_t id, uint16_t sequence, uint32_t tick, uint8_t (&out)[REQUEST_SIZE]) {
  // The order matters: the tick overwrites the first four payload bytes, and finish_request then
  // sums the finished payload.
  memset(out, 'A', sizeof out);
  memcpy(out + icmp::HEADER, &tick, 4);
  detail_ping::finish_request(out, sizeof out, id, sequence);
}

// Takes the code of a destination-unreachable message. Codes without a case, such as 8 to 10 or
// 15, get the general text at the end.
const char* ping::unreachable_text(int32_t code) {
  switch (code) {
    case 0:
      return " Destination's Network Unreachable - A Router or Firewall may be misconfigured, or your gateway setting "
             "may be wrong";
    case 1:
      return " Destination Host Unreachable - It may be turned off or misconfigured.";
    case 2:
      return " IP Protocol not available - Check this computer's network configuration.";
    case 3:
      return " IP Protocol or port not available on Destination node - Check configuration at destination.";
    case 4:
      return " This packet is too large for the MTU limit at some point in the communication chain. Check "
             "configurations along route.";
    case 5:
      return " Source Route failed.";
    case 6:
      return " A Router is claiming that the destination network does not exist. Check configurations along route.";
    case 7:
      return " The destination network does not exist. Check network configuration at or near destination.";
    case 11:
      return " Some link in the communication chain does not support IP (V4). Check configurations along route.";
    case 12:
      return " A Router at some point in the communication chain cannot forward this packet because the route to the "
             "destination does not support IP (V4).";
    case 13:
      return " An Administrator has prohibited routing this packet to the destination by applying filtering at a "
             "Router. Check configurations (firewalls) along route.";
    case 14:
      return " Requested precedence level of this traffic is denied service from this source to the destination. "
             "Check configurations along route.";
    default:
      return " Destination Unreachable - A router or Firewall may be misconfigured or your gateway setting may be "
             "wrong";
  }
}

ping::ping(const ustring& host, const ustring& source, std::unique_ptr<icmp_endpoint> endpoint)
    : host_(host), source_(source) {
  uint32_t address = 0;
  if (!detail_ping::resolve_ipv4(host, address)) {
    set_error(format_string_std("Unable to resolve hostname %s(Check your DNS setting and server)", host.c_str()));
    return;
  }
  host_address_ = netsys_common::dotted_quad(address);
  std::unique_ptr<icmp_endpoint> socket = endpoint ? std::move(endpoint) : icmp_endpoint::make_raw();
  const int32_t result = probe(*socket, address);
  // An echo reply outweighs error bits. A plain timeout sets neither kind of bit, so the path
  // counts as usable while answered_ stays false; a request that could not be sent makes both
  // false.
  path_ok_ = (result & ECHO_REPLY) != 0 || (result & (ERROR_ANSWER | NOT_SENT)) == 0;
  answered_ = (result & ECHO_REPLY) != 0;
}

// Failures up to and including the send return NOT_SENT, and once the socket is open each of those
// returns closes it first.
int32_t ping::probe(icmp_endpoint& socket, uint32_t address) {
  int rc = socket.open(IPPROTO_ICMP);
  if (rc < 0) {
    set_error(format_string_std("WSASocket() failed with error code: %d", -rc));
    return NOT_SENT;
  }
  if ((rc = socket.set_ttl(TTL)) < 0) {
    set_error(format_string_std("Program malfunction, failed to set time to live with error code: %d", -rc));
    socket.close();
    return NOT_SENT;
  }
  // A socket reported readable may still have nothing to deliver; nonblocking mode turns that into
  // EAGAIN below instead of an unlimited wait.
  if ((rc = socket.set_nonblocking()) < 0) {
    set_error(format_string_std("Program malfunction, could not make socket nonblocking: %d", -rc));
    socket.close();
    return NOT_SENT;
  }
  if (!source_.isempty()) {
    uint32_t local = 0;
    // INADDR_LOOPBACK is a host-order constant, while resolve_ipv4 gives network order, hence the
    // htonl.
    if (!detail_ping::resolve_ipv4(source_, local)) local = htonl(INADDR_LOOPBACK);
    socket.bind(local);
  }

  const uint16_t id = detail_ping::process_id16();
  const uint16_t sequence = static_cast<uint16_t>(detail_ping::probe_counter.fetch_add(1) + 1);
  // This one reading goes into the packet and is also the base for the receive deadline and the
  // reply time.
  const uint32_t sent_tick = detail_ping::tick_ms();
  uint8_t request[REQUEST_SIZE];
  build_request(id, sequence, sent_tick, request);
  const int64_t sent = socket.send_to(request, sizeof request, address);
  if (sent < 0) {
    socket.close();
    set_error(sent == -ETIMEDOUT ? ustring("timed out on send")
                                 : format_string_std("sendto failed with error code %d", static_cast<int>(-sent)));
    return NOT_SENT;
  }
  if (sent < static_cast<int64_t>(sizeof request)) {
    set_error(format_string_std("Wrote %lld bytes", static_cast<long long>(sent)));
    socket.close();
    return NOT_SENT;
  }

  int32_t result = 0;
  for (int foreign = 0;;) {
    if (detail_ping::cancelled()) break;
    const int64_t remaining = 6000 - static_cast<int64_t>(detail_ping::tick_ms() - sent_tick);
    // The budget is 6000 ms from sending, but a wait is never shorter than 500 ms. After 2000 ms
    // it waits 4000; after 5800 ms, with 200 left, it still waits 500. MAX_FOREIGN therefore
    // bounds how long unrelated packets can stretch the loop.
    const int32_t wait = remaining >= 500 && remaining <= 6000 ? static_cast<int32_t>(remaining) : 500;
    const int ready = socket.wait_readable(wait);
    if (ready == 0) {
      set_error("timed out on receive");
      break;
    }
    if (ready < 0) {
      set_error(format_string_std("select failed with error code %d", -ready));
      result |= ERROR_ANSWER;
      break;
    }
    uint8_t packet[RECEIVE_SIZE];
    uint32_t sender = 0;
    const int64_t got = socket.recv_from(packet, sizeof packet, sender);
    if (got < 0) {
      if (got == -EAGAIN || got == -EWOULDBLOCK || got == -ETIMEDOUT) {
        set_error("timed out on receive ");
      } else {
        set_error(format_string_std("recvfrom failed with error code %d", static_cast<int>(-got)));
        result |= ERROR_ANSWER;
      }
      break;
    }
    const int32_t found = interpret(packet, got, sender, id, sequence, sent_tick);
    result |= found;
    // The foreign counter goes up only for packets that are not ours, because the tests before it
    // end the loop in the other cases.
    if (found != NOT_OURS || detail_ping::cancelled() || ++foreign >= MAX_FOREIGN) break;
  }
  socket.close();
  // The run is being cancelled (a cancel status is the same set of codes).
  return runstage::is_cancel_code(runstage::exit_code()) ? STOPPING : result;
}

int32_t ping::interpret(const uint8_t* packet, int64_t size, uint32_t sender, uint16_t id, uint16_t sequence,
                        uint32_t sent_tick) {
  // Set for each packet before it is judged, so after unrelated traffic the last packet received
  // decides the value.
  reply_time_ = static_cast<int32_t>(detail_ping::tick_ms() - sent_tick);
  const size_t header = detail_ping::checked_header(packet, size);
  if (header == 0) {
    set_error(format_string_std("Too few bytes from %s", netsys_common::dotted_quad(sender).c_str()));
    return 0;
  }
  const uint8_t* message = packet + header;
  const uint8_t type = message[icmp::TYPE];
  const uint8_t code = message[icmp::CODE];
  const bool direct = type == icmp::ECHO_REPLY && detail_ping::read16(message + icmp::ID) == id &&
                      detail_ping::read16(message + icmp::SEQ) == sequence;
  // Echo messages carry data, not a quoted request; error messages quote the packet they answer.
  size_t at = 0;
  // quoted_request must succeed before the two reads after it, since it both sets the offset and
  // proves that those bytes were received.
  const bool quoting =
      type != icmp::ECHO_REPLY && type != icmp::ECHO_REQUEST && detail_ping::quoted_request(packet, size, header, at) &&
      detail_ping::read16(packet + at + icmp::ID) == id && detail_ping::read16(packet + at + icmp::SEQ) == sequence;
  if (direct || (type == icmp::TIME_EXCEEDED && quoting)) {
    // The destination in the outer IP header is the address of this machine that the answer was
    // sent to.
    memcpy(&local_address_, packet + icmp::IP_DEST, 4);
    local_address_text_ = netsys_common::dotted_quad(local_address_);
    if (type == icmp::TIME_EXCEEDED && code == 0) {
      set_error("time to live expired ");
      return TTL_EXPIRED;
    }
    // Counted back from 256: a reply that arrives with a time to live of 250 gives 6.
    hops_ = 256 - packet[icmp::IP_TTL_AT];
    // A real reply carries both bits, so success has to be tested with ECHO_REPLY, as the
    // constructor does; TTL_EXPIRED alone means that the request expired on the way.
    return ECHO_REPLY | TTL_EXPIRED;
  }
  if (quoting && type == icmp::DEST_UNREACHABLE) {
    set_error(unreachable_text(code));
    return ERROR_ANSWER;
  }
  if (quoting) {
    set_error(format_string_std("non-echo type %drecvd", type));
    return ERROR_ANSWER;
  }
  return NOT_OURS;
}
