// Request and event objects read from received ctl_request and ctl_event messages. A peer that
// sends one the channel cannot take (another type, no key, an undefined kind) is at fault: the
// object reports it and is marked invalid, and the caller drops it.
#include "base/debug.h"
#include "ctl/ctl_message.h"
#include "text/format.h"

void ctl_message::basic_message::invalid(const char* why) {
  valid_ = false;
  debug::error("%s", why);
}

bool ctl_message::basic_message::read_basic(const ctl_messagep& message, int32_t expected, const char* caller) {
  type = message ? message->get_type() : 0;
  if (!message || !message->check_message_type(expected)) {
    invalid(format_string_std("%s bad message", caller).c_str());
    return false;
  }
  key = message->getkey();
  if (key.isempty()) {
    invalid(format_string_std("%s message without a key", caller).c_str());
    return false;
  }
  originapp = message->get_attr(attr::originapp);
  originprocid = static_cast<uint32_t>(message->get_int(attr::processid));
  return true;
}

ctl_message::ctl_request::ctl_request(const ctl_messagep& message)
    : basic_message(0, ustring()), id(0) {
  if (!read_basic(message, ctl_mtype::ctl_request, "ctl_request::ctor")) return;
  id = message->get_int(attr::type);
  // No request kind is defined: every request read from a peer is refused here.
  invalid("ctl_request::ctor invalid request type");
}

ctl_message::ctl_event::ctl_event(const ctl_messagep& message) : basic_message(0, ustring()), id(0) {
  if (!read_basic(message, ctl_mtype::ctl_event, "ctl_event::ctor")) return;
  id = message->get_int(attr::type);
  status = message->get_attr(attr::status);
  trigger = message->get_attr(attr::trigger);
  if (id != target_completed) invalid("ctl_event::ctor invalid event type");
}
