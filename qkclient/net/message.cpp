/*
 * Fields are kept as bytes at fixed offsets in the three blocks of a msg, and the methods here
 * pack and unpack them. Setters and non-const getters go through b(), which allocates a body for
 * an empty handle; isok, image and copy test the handle themselves, so asking them leaves it
 * empty. The text helpers take a msg for the same reason. The data-size limit belongs to no
 * message: it is a maximum plus a change window, where changingmaxmessagedatasize opens the
 * window, setmaxmessagedatasize then moves the maximum, and the checks turn to the window only for
 * sizes above the maximum.
 */
#include "net/message.h"

#include <atomic>
#include <ctime>
#include <string>

#include "base/debug.h"
#include "text/format.h"

namespace {

constexpr uint32_t kDefaultMaxDataSize = 65536 - 124;
// How long an announced change of the maximum lets both sizes pass.
constexpr int64_t kChangeWindowSeconds = 300;

std::atomic<uint32_t> max_message_data_size{kDefaultMaxDataSize};
// The change window as one word, so a reader sees its end and its maximum together: the end in
// seconds since 1970 in the high half (0: no window), the maximum it lets pass in the low half.
std::atomic<uint64_t> flux_window{0};

// An end of 1000300 with a maximum of 131072 is the word 0x000F436C00020000: the shift gives
// 0xF436C back, the cast in window_max gives 0x20000.
uint32_t window_end(uint64_t window) { return static_cast<uint32_t>(window >> 32); }
uint32_t window_max(uint64_t window) { return static_cast<uint32_t>(window); }

// Null means the system clock.
std::atomic<message_clock::clock_fn> g_message_clock{nullptr};

// The lettered flag bits in the order the flag text shows them.
struct flag_letter {
  uint32_t mask;
  char letter;
};
// The order of the rows is the order of the letters in the text. Bits without a row, such as
// 0x4000 and the pad count, print nothing, and the priority pair 0xC00 is printed separately.
constexpr flag_letter kFlagLetters[] = {
    {0x1, 'A'},    {0x2, 'N'},    {0x4, 'B'},    {0x8, 'S'},     {0x10, 'P'},
    {0x20, 'W'},   {0x40, 'R'},   {0x80, 'D'},   {0x100, 'E'},   {0x200, 'X'},
    {0x1000, 'C'}, {0x2000, 'T'}, {0x8000, 'U'}, {0x10000, 'M'}, {0x20000, 'F'},
};

// Codes 0 and 2 both read as normal (1), code 1 as low (0), code 3 as high (2). The result is thus
// never above 2, which flagimage_of needs to index its three texts.
uint32_t priority_of(uint32_t flags) {
  const uint32_t code = (flags & MSG_FLAG_PRIORITY) >> 10;
  return code == 0 ? 1 : code - 1;
}

// A flag word of 0x00700C50 gives "PR:H:7": P and R from 0x50, code 3 from 0xC00, thread 7 from
// the top 12 bits.
ustring flagimage_of(const msg& m) {
  const uint32_t flags = load_le32(m.body + message::B_FLAGS);
  std::string text;
  for (const flag_letter& f : kFlagLetters)
    if (flags & f.mask) text += f.letter;
  static const char* const kPriority[] = {":L", ":N", ":H"};
  text += kPriority[priority_of(flags)];
  // Reads the extra block directly, because message::xthread() would set flag X as a side effect
  // and so change the message being described.
  const uint32_t thread = (flags & MSG_FLAG_EXTRA) ? load_le32(m.extra + message::X_XTHREAD) : flags >> 20;
  text += ':';
  text += std::to_string(thread);
  return ustring(text.c_str());
}

double seq_of(const msg& m) {
  double v;
  // Copied bytewise, since a byte array promises no alignment for a double.
  memcpy(&v, m.header + message::H_SEQ, sizeof v);
  return v;
}

// The number is in host order, so 0x7F000001 prints as 127.0.0.1. The port stays 0 and is
// therefore not shown.
ustring ipv4_image(uint32_t address) {
  ipaddr4 a;
  a.address = address;
  return a.image();
}

}  // namespace

// A zeroed field would read as node 0, so the value for no node has to be stored explicitly.
msg::msg() { store_le32(extra + message::X_ORIGINNODE, tnodeid::NONE); }

message_clock::clock_fn message_clock::set(clock_fn clock) { return g_message_clock.exchange(clock); }

int64_t message_clock::now() {
  // The pointer is loaded once into a local, so a set(nullptr) from another thread cannot fall
  // between the test and the call.
  if (clock_fn clock = g_message_clock.load()) return clock();
  return static_cast<int64_t>(time(nullptr));
}

// ---- construction ----

message::message(int32_t command) {
  // Has to come before the cast to 16 bits, which would turn 0x10000 into command 0.
  QK_ASSERT(int(command) < 0x10000, "message");
  setcommand(static_cast<uint16_t>(command));
}

message::message(lowpriority_t, int32_t command) : message(command) { setpriority(0); }

message::message(highpriority_t, int32_t command) : message(command) { setpriority(2); }

message::message(msg* body) {
  if (!body) return;
  // The reference is added here and then handed to counted(), which takes it over without adding
  // another. A body straight from new therefore comes back with count 1, which is what the report
  // below looks for.
  const int32_t count = body->addref();
  body_ = refcounter<msg>::counted(body);
  if (count <= 1) debug::error("message::message refcount too small count=%d this=%p", count, static_cast<void*>(this));
}

// Makes no copy of a body that other handles hold as well: a setter called through one handle
// changes what all of them see. A separate body comes from copy().
void message::unshare() {
  if (!body_.isnull()) return;
  body_ = refcounter<msg>::first(new msg);
}

message message::copy(bool keepdata) const {
  message out;
  if (body_.isnull()) return out;
  out.body_ = refcounter<msg>::first(new msg(*body_));
  // Drops only the new body's reference to the data block; the source keeps its own.
  if (!keepdata) out.body_->data.release();
  return out;
}

// ---- fields and flags ----

double message::seq() { return seq_of(b()); }

void message::setseq(double v) { memcpy(b().header + H_SEQ, &v, sizeof v); }

hashcode message::hash() {
  hashcode h;
  memcpy(h.data(), b().body + B_HASH, sizeof(hashcode));
  return h;
}

void message::setrecvfailed() {
  setresponse();
  seterror(MSG_ERR_RECVFAILED);
}

// Also works on an empty handle, as setflags gives it a body first, so a failure reply can be made
// up where no message arrived.
void message::setrecvfailed(uint8_t failure_kind) {
  setflags(MSG_FLAG_ERROR);
  setrecvfailed();
  setkind(failure_kind);
}

bool message::setwflag(bool on) {
  const bool before = testflags(MSG_FLAG_W);
  if (on)
    setflags(MSG_FLAG_W);
  else
    clearflags(MSG_FLAG_W);
  return before;
}

uint32_t message::getpriority() { return priority_of(flags()); }

void message::setpriority(uint32_t priority) {
  QK_ASSERT(priority <= 2, "message");
  // The old code must be cleared first: or-ing normal (binary 10) over low (01) would give 11,
  // which reads as high.
  setflagword((flags() & ~MSG_FLAG_PRIORITY) | ((priority + 1) & 3) << 10);
}

// The assertions' texts are the expressions as written.
// clang-format off
uint32_t message::getthread() {
  const uint32_t ret = flags() >> 20;
  QK_ASSERT(ret <= ((1<<(12))-1), "message");
  return ret;
}

void message::setthread(uint32_t thread_) {
  // Without this check the mask below would quietly store thread 4096 as 0.
  QK_ASSERT(thread_ <= ((1<<(12))-1), "message");
  setflagword((flags() & ~MSG_FLAG_THREAD) | (thread_ & MAX_THREAD) << 20);
}
// clang-format on

bool message::isok() const {
  if (body_.isnull()) return false;
  return body_->body[B_ERROR] == MSG_ERR_NONE && (load_le32(body_->body + B_FLAGS) & MSG_FLAG_ERROR) == 0;
}

// Command 2 with MSG_ERR_NONE gets past isok only when flag E is set, so for that command the
// reply counts as a success in spite of E.
bool message::issuccess() {
  if (isok()) return true;
  const uint16_t c = command();
  const uint8_t e = error();
  return (c == 1 && e == MSG_ERR_MISC) || (c == 2 && (e == MSG_ERR_NONE || e == MSG_ERR_UNNECESSARY)) ||
         (c == 368 && e == MSG_ERR_ENTER_INCOMPLETE);
}

// ---- the type table and the attributes ----

void message::initstaticmessageinfo() {
  // A second call finds the table and does nothing. No lock is taken, so callers must not race on
  // the first call.
  if (!messageinfo) messageinfo = staticmessageinfo::build_table();
}

// A mismatch in the table is only logged; the answer stays true.
bool message::isupdatemessage() {
  const staticmessageinfo& entry = getmessageinfo(command());
  if (!entry.has(staticmessageinfo::UPDATE)) return false;
  if (!entry.has(staticmessageinfo::CONTROLLER))
    debug::error("message::isupdatemessage should also be a controller msg %s", image().c_str());
  return true;
}

bool message::iscontrollermessage() {
  const staticmessageinfo& entry = getmessageinfo(command());
  if (!entry.has(staticmessageinfo::CONTROLLER)) return false;
  if (entry.has(staticmessageinfo::WAITFORSTRIPETOSYNC))
    debug::error("message::iscontrollermessage is also waitforstripetosync msg %s", image().c_str());
  if (entry.has(staticmessageinfo::MANAGE))
    debug::error("message::iscontrollermessage is also manage msg %s", image().c_str());
  // Unlike the two checks above, this looks at the message's own flags, so the same command may be
  // reported for one message and not for another.
  if (testflags(MSG_FLAG_NOREDIRECT)) debug::error("message::iscontrollermessage with NOREDIRECT %s", image().c_str());
  return true;
}

bool message::isclientonlymessage(bool strict) {
  const uint16_t c = command();
  if (c == 280 || c == 346 || c == 410 || c == 411) return true;
  if (strict) return false;
  return c == 357 || c == 373 || c == 407 || (c >= 412 && c <= 416);
}

// ---- texts ----

ustring message::flagimage() { return flagimage_of(b()); }

// Reads the blocks directly throughout, since the accessors would give an empty handle a body or
// set flag X. The long form appears only when X is set and leaves out the serial.
ustring message::image() const {
  if (body_.isnull()) return "null message";
  const msg& m = *body_;
  const uint32_t flags = load_le32(m.body + B_FLAGS);
  const int32_t command = load_le16(m.body + B_COMMAND);
  const bool response = (flags & MSG_FLAG_RESPONSE) != 0;
  ustring text;
  if (flags & MSG_FLAG_EXTRA) {
    text = format_string_std("%s=%d %s stripeid=%s targetstripeid=%s origin=[%s,%s] seq=%.0f flags=%s kind=%d pri=%u",
                             commandname(command).c_str(), command, response ? "FROM" : "TO",
                             tstripeid(load_le64(m.extra + X_STRIPEID)).image().c_str(),
                             tstripeid(load_le64(m.extra + X_TARGETSTRIPEID)).image().c_str(),
                             tnodeid(load_le32(m.extra + X_ORIGINNODE)).image().c_str(),
                             ipv4_image(load_le32(m.extra + X_ORIGINADDR)).c_str(), seq_of(m), flagimage_of(m).c_str(),
                             m.body[B_KIND], static_cast<unsigned>(getmessageinfo(command).priority));
  } else {
    text = format_string_std("%s=%d serial=%u seq=%.0f flags=%s kind=%d", commandname(command).c_str(), command,
                             load_le32(m.header + H_SERIAL), seq_of(m), flagimage_of(m).c_str(), m.body[B_KIND]);
  }
  if (response) text = text + " rsp=" + msgerr_image(m.body[B_ERROR]);
  return text;
}

// ---- the data-size limit ----

uint32_t message::getmaxmessagedatasize() { return max_message_data_size.load(std::memory_order_relaxed); }

void message::setmaxmessagedatasize(uint32_t size) { max_message_data_size.store(size, std::memory_order_relaxed); }

bool message::checkmaxmessagedatasize(uint32_t size) {
  const uint32_t maximum = getmaxmessagedatasize();
  if (size <= maximum) return true;
  uint64_t window = flux_window.load();
  if (window_end(window) == 0 || size > window_max(window)) return false;
  // The end itself is already outside: with an end of 1000300, a check at 1000299 can still pass
  // and one at 1000300 cannot.
  if (window_end(window) <= message_clock::now()) {
    // The window has ended: the first check to find it closes it, unless a new one opened since.
    flux_window.compare_exchange_strong(window, 0);
    return false;
  }
  debug::printf("message::checkmaxmessagedatasize maxsize=%u mmaxmessagedatasize=%u fluxmaxmessagedatasize=%u", size,
                maximum, window_max(window));
  return true;
}

bool message::checkmaxmessagesize(uint32_t total) {
  // Totals up to 94 carry no data and pass at once; subtracting from a smaller total would wrap
  // round to a huge unsigned size.
  return total <= BLOCKS_SIZE || checkmaxmessagedatasize(total - BLOCKS_SIZE);
}

bool message::changingmaxmessagedatasize(uint32_t size) {
  const int64_t now = message_clock::now();
  uint64_t window = flux_window.load();
  // A failed exchange reloads window with the current value, so each new round tests again whether
  // another thread has opened one. Of several threads announcing at once, one succeeds and the
  // others find its window open.
  for (;;) {
    const uint32_t maximum = getmaxmessagedatasize();
    if (window_end(window) > 0 && now < window_end(window)) {
      debug::printf("message::changingmaxmessagedatasize in progress maxsize=%u mmaxmessagedatasize=%u fluxendtime=%u",
                    size, maximum, window_end(window));
      return false;
    }
    const uint32_t end = static_cast<uint32_t>(now + kChangeWindowSeconds);
    // Covers both directions: going from 65412 to 131072 lets 131072 pass, and going from 65412
    // down to 1000 still lets 65412 pass.
    const uint32_t flux = maximum < size ? size : maximum;
    if (flux_window.compare_exchange_weak(window, uint64_t(end) << 32 | flux)) {
      debug::printf(
          "message::changingmaxmessagedatasize maxsize=%u mmaxmessagedatasize=%u fluxmaxmessagedatasize=%u "
          "fluxendtime=%u",
          size, maximum, flux, end);
      return true;
    }
  }
}

// Only computes; neither the maximum nor an open window is changed or consulted beyond reading the
// maximum.
uint32_t message::atleastmaxmessagedatasize(uint32_t size) {
  const uint32_t maximum = getmaxmessagedatasize();
  return maximum < size ? size : maximum;
}
