#include "net/message.h"

#include <atomic>

#include "base/debug.h"
#include "text/format.h"

staticmessageinfo* messageinfo = nullptr;

namespace {

std::atomic<uint32_t> max_message_data_size{65412};

// The lettered flag bits in the order the flag text shows them.
struct flag_letter {
  uint32_t mask;
  char letter;
};
constexpr flag_letter kFlagLetters[] = {
    {0x1, 'A'},    {0x2, 'N'},    {0x4, 'B'},    {0x8, 'S'},     {0x10, 'P'},
    {0x20, 'W'},   {0x40, 'R'},   {0x80, 'D'},   {0x100, 'E'},   {0x200, 'X'},
    {0x1000, 'C'}, {0x2000, 'T'}, {0x8000, 'U'}, {0x10000, 'M'}, {0x20000, 'F'},
};

uint32_t priority_of(uint32_t flags) {
  uint32_t code = (flags >> 10) & 3;
  return code == 0 ? 1 : code - 1;
}

ustring flagimage_of(const msg& m) {
  uint32_t flags = load_le32(m.body + message::B_FLAGS);
  std::string text;
  for (const flag_letter& f : kFlagLetters)
    if (flags & f.mask) text += f.letter;
  static const char* const kPriority[] = {":L", ":N", ":H"};
  text += kPriority[priority_of(flags)];
  uint32_t thread = (flags & MSG_FLAG_EXTRA) ? load_le32(m.extra + message::X_XTHREAD) : flags >> 20;
  text += ':';
  text += std::to_string(thread);
  return ustring(text.c_str());
}

double seq_of(const msg& m) {
  double v;
  memcpy(&v, m.header + message::H_SEQ, 8);
  return v;
}

// The names the message layer itself relies on; the storage-protocol layer names the rest.
struct named_command {
  int32_t number;
  const char* name;
};
constexpr named_command kNamedCommands[] = {
    {0, "NO_MESSAGE"}, {1, "HASH_IS_PRESENT"}, {2, "ADD_HASH_DATA"}, {368, "ADD_COMP_DATA"}};

// The names of the error codes the transport itself sets; the storage-protocol layer names the rest.
ustring error_name(uint8_t error) {
  switch (error) {
    case MSG_ERR_MISC:
      return "MSG_ERR_MISC";
    case MSG_ERR_NONE:
      return "MSG_ERR_NONE";
    case MSG_ERR_RECVFAILED:
      return "MSG_ERR_RECVFAILED";
    default:
      return format_string_std("MSG_ERR(%d)", error);
  }
}

}  // namespace

msg::msg() { store_le32(extra + message::X_ORIGINNODE, 0xFFFFFFFFu); }

message::message(int32_t command) {
  QK_ASSERT(command >= 0 && command < 0x10000, "message");
  setcommand(static_cast<uint16_t>(command));
}

void message::unshare() {
  if (body_.isnull()) body_ = new msg;
}

double message::seq() { return seq_of(b()); }

void message::setseq(double v) { memcpy(b().header + H_SEQ, &v, 8); }

void message::setcommand(uint16_t v) {
  b().body[B_COMMAND] = uint8_t(v);
  b().body[B_COMMAND + 1] = uint8_t(v >> 8);
}

hashcode message::hash() {
  hashcode h;
  memcpy(h.data(), b().body + B_HASH, 20);
  return h;
}

void message::setrecvfailed(uint8_t failure_kind) {
  setflags(MSG_FLAG_ERROR | MSG_FLAG_RESPONSE);
  seterror(MSG_ERR_RECVFAILED);
  setkind(failure_kind);
}

bool message::isok() const {
  if (body_.isnull()) return false;
  return body_->body[B_ERROR] == MSG_ERR_NONE && (load_le32(body_->body + B_FLAGS) & MSG_FLAG_ERROR) == 0;
}

uint32_t message::getpriority() { return priority_of(flags()); }

void message::setpriority(uint32_t priority) {
  QK_ASSERT(priority <= 2, "message");
  setflagword((flags() & ~MSG_FLAG_PRIORITY) | ((priority + 1) & 3) << 10);
}

ustring message::flagimage() { return flagimage_of(b()); }

ustring message::image() const {
  if (body_.isnull()) return "null message";
  const msg& m = *body_;
  uint32_t flags = load_le32(m.body + B_FLAGS);
  int32_t command = m.body[B_COMMAND] | m.body[B_COMMAND + 1] << 8;
  ustring text;
  if (flags & MSG_FLAG_EXTRA) {
    uint64_t stripe, target;
    memcpy(&stripe, m.extra + X_STRIPEID, 8);
    memcpy(&target, m.extra + X_TARGETSTRIPEID, 8);
    uint32_t addr = load_le32(m.extra + X_ORIGINADDR);
    int32_t pri = messageinfo ? messageinfo[command < staticmessageinfo::COMMANDS ? command : 478].value : 0;
    text = format_string_std(
        "%s=%d %s stripeid=%llx targetstripeid=%llx origin=[%x,%u.%u.%u.%u] seq=%.0f flags=%s "
        "kind=%d pri=%u",
        commandname(command).c_str(), command, (flags & MSG_FLAG_RESPONSE) ? "FROM" : "TO",
        static_cast<unsigned long long>(stripe), static_cast<unsigned long long>(target),
        load_le32(m.extra + X_ORIGINNODE), addr & 0xFF, (addr >> 8) & 0xFF, (addr >> 16) & 0xFF, addr >> 24, seq_of(m),
        flagimage_of(m).c_str(), m.body[B_KIND], static_cast<unsigned>(pri));
  } else {
    text = format_string_std("%s=%d serial=%u seq=%.0f flags=%s kind=%d", commandname(command).c_str(), command,
                             load_le32(m.header + H_SERIAL), seq_of(m), flagimage_of(m).c_str(), m.body[B_KIND]);
  }
  if (flags & MSG_FLAG_RESPONSE) text = text + " rsp=" + error_name(m.body[B_ERROR]);
  return text;
}

ustring message::commandname(int32_t command) {
  const staticmessageinfo* entry = nullptr;
  if (messageinfo) entry = &messageinfo[command >= 0 && command < staticmessageinfo::COMMANDS ? command : 478];
  if (!entry || entry->name.isempty()) return format_string_std("UNKNOWN(%d)", command);
  return entry->name;
}

uint32_t message::getmaxmessagedatasize() { return max_message_data_size.load(std::memory_order_relaxed); }

void message::setmaxmessagedatasize(uint32_t size) { max_message_data_size.store(size, std::memory_order_relaxed); }

bool message::checkmaxmessagedatasize(uint32_t size) { return size <= getmaxmessagedatasize(); }

uint32_t message::atleastmaxmessagedatasize(uint32_t size) {
  uint32_t maximum = getmaxmessagedatasize();
  return maximum < size ? size : maximum;
}

void message::initstaticmessageinfo() {
  if (messageinfo) return;
  staticmessageinfo* table = staticmessageinfo::create_table();
  if (!table) return;
  for (int32_t n = 0; n < staticmessageinfo::COMMANDS; ++n) table[n] = staticmessageinfo::made_for(n);
  for (const named_command& c : kNamedCommands) table[c.number].name = c.name;
  messageinfo = table;
}

// ---- the type table's storage ----

staticmessageinfo staticmessageinfo::made_for(int32_t command) {
  staticmessageinfo entry;
  entry.name = format_string_std("UNKNOWN(%d)", command);
  entry.flags[STANDARD] = 1;
  return entry;
}

staticmessageinfo* staticmessageinfo::create_table() {
  staticmessageinfo* table = new staticmessageinfo[COMMANDS];
  const staticmessageinfo first = made_for(0);
  for (int32_t n = 0; n < COMMANDS; ++n) table[n] = first;
  return table;
}

void staticmessageinfo::release_table(staticmessageinfo* table) { delete[] table; }
