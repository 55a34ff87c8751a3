// Hardware addresses from getifaddrs: the packet-family entries of the adapters that are not
// loopback, in the order the system lists them.
#include "platform/tmacaddr.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/debug.h"
#include "base/exceptions.h"
#include "text/format.h"

// Copies each fitting adapter's address over the one before, so when the list ends before entry n
// the last copy stays. With n = 5 and two adapters, taken ends at 1 and the second address
// remains.
tmacaddr::tmacaddr(int32_t n) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Copied at once, because later library calls may change errno.
    int err = errno;
    // The address stays zero; a machine whose adapters cannot be listed is no reason to stop.
    debug::printf("tmacaddr::tmacaddr() Could not retrieve Mac Address, return error=%d, errmsg=%s", err,
                  strerror(err));
    return;
  }
  int32_t taken = -1;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // Adapters whose hardware address is not 6 bytes long are passed over and do not count towards
    // n.
    if (ll->sll_halen != 6) continue;
    memcpy(bytes_, ll->sll_addr, 6);
    if (++taken >= n) break;
  }
  // The list belongs to this function and is freed only after the chosen bytes are copied out.
  freeifaddrs(list);
  debug::printf("macAddr=%s", mac_address_image().c_str());
}

tmacaddr tmacaddr::parse(const ustring& text) {
  tmacaddr out;
  if (text.isempty()) return out;
  const char* p = text.c_str();
  for (int piece = 0; piece < 6; ++piece) {
    uint32_t value = 0;
    for (; *p && *p != ':'; ++p) {
      if (!isxdigit(static_cast<unsigned char>(*p))) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
      int digit =
          isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
      value = value * 16 + static_cast<uint32_t>(digit);
      // Checked after each digit, so value is at most 255 before the multiplication and cannot
      // overflow: "fff" goes 15, 255, 4095 and throws, while leading zeros as in "000ff" do no
      // harm.
      if (value > 255) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
    }
    out.bytes_[piece] = static_cast<uint8_t>(value);
    bool last = piece == 5;
    // The first five pieces must stop at a colon and the sixth at the terminating zero.
    if (last != (*p == 0)) throw server_exception(MSG_ERR_INVALID_PARAMETERS);  // not six pieces
    if (!last) ++p;
  }
  // Catches a zero byte inside the text, where the scan stops before the text's full length.
  if (static_cast<int32_t>(p - text.c_str()) != text.bytelength()) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
  return out;
}

ustring tmacaddr::mac_address_image() const {
  return format_string("%02X:%02X:%02X:%02X:%02X:%02X", bytes_[0], bytes_[1], bytes_[2], bytes_[3], bytes_[4],
                       bytes_[5]);
}

bool tmacaddr::isnull() const {
  for (uint8_t b : bytes_)
    if (b) return false;
  return true;
}

bool tmacaddr::operator==(const tmacaddr& other) const { return memcmp(bytes_, other.bytes_, sizeof bytes_) == 0; }
