// Ad hoc work orders: a work order carried inside an adhoc_request, the cleaning of what must not
// travel on with one, and the custom-action attribute of work-order messages.
#include <vector>

#include "base/debug.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_message.h"
#include "xml/workorder.h"

namespace {

// The sections whose password flags are taken out, in the order they are visited.
const std::vector<workorder::section_type>& password_sections() {
  static const std::vector<workorder::section_type> sections = {
      workorder::section_type::directives, workorder::section_type::proxy_directives, workorder::section_type::catalog,
      workorder::section_type::browse_from_catalog};
  return sections;
}

// Whether the message is one of the three work-order types, tested in the order snapup,
// restore, validate (each failed test leaves its trace).
bool is_action_type(const ctl_message& m) {
  return m.check_message_type(ctl_mtype::snapup) || m.check_message_type(ctl_mtype::restore) ||
         m.check_message_type(ctl_mtype::validate);
}

// Cleans one work order (not its echo); false when it was left alone.
bool scrub_one(const ctl_messagep& m) {
  if (!m) {
    debug::printf("ctl_message::scrub_adhoc_workorder null message");
    return false;
  }
  const int32_t t = m->get_type();
  if (t != ctl_mtype::snapup && t != ctl_mtype::restore && t != ctl_mtype::adhoc_request) {
    debug::printf("ctl_message::scrub_adhoc_workorder bad message type");
    return false;
  }
  if (t == ctl_mtype::adhoc_request && m->get_pid() == console_pid.get()) {
    debug::printf("ctl_message::scrub_adhoc_workorder don't process adhoc requests from scc");
    return false;
  }
  if (ctl_message_trace()) debug::printf("ctl_message::scrub_adhoc_workorder");

  workorder wo(m->xml);
  if (m->get_vorsasid().isempty()) m->set_vorsasid(wo.get_sessionticket_attr("id"));
  std::vector<xml_messagep> passwords;
  wo.collect_password_flags(passwords, &password_sections());  // also empties the ticket
  wo.removeflag("id");
  wo.merge_into_message(m->xml);
  return true;
}

// The work order an "echo" child carries: its only child element; empty otherwise.
xml_messagep echoed(const ctl_messagep& m) {
  xml_messagep echo = m->xml->find_child("echo");
  if (!echo || echo->children.size() != 1) return xml_messagep();
  return echo->children[0];
}

}  // namespace

bool ctl_message::set_arg_adhoc_request(const ctl_messagep& work_order) {
  lenient(type::adhoc_request);
  if (!work_order) return false;
  const int32_t t = work_order->get_type();
  if (t == type::snapup) {
    set_attr(attr::type, "request");
  } else if (t == type::restore) {
    set_attr(attr::type, "restore");
  } else {
    debug::printf("ctl_message::set_arg_adhoc_request given non backup/restore workorder for request!");
    return false;
  }
  copy_header_from(*work_order);
  add_children(work_order->xml);
  set_attr(attr::msgver, "1");
  clear_inherit_dataset();
  set_ack(true);
  return true;
}

void ctl_message::scrub_adhoc_workorder(const ctl_messagep& message) {
  // Each echo level is cleaned in turn, by a loop, so that no nesting reaches the stack.
  ctl_messagep m = message;
  for (int32_t level = 0; scrub_one(m); ++level) {
    xml_messagep inner = echoed(m);
    if (!inner) return;
    if (level + 1 >= MAX_ECHO_DEPTH) {
      debug::printf("ctl_message::scrub_adhoc_workorder echo nested deeper than %d levels removed", MAX_ECHO_DEPTH);
      std::vector<xml_messagep>& children = m->xml->children;
      std::erase_if(children, [](const xml_messagep& c) { return c && c->tag == ustring("echo"); });
      return;
    }
    m = ctl_messagep(new ctl_message(inner));
  }
}

bool ctl_message::enter_customaction_attr(const ustring& action) {
  if (!is_action_type(*this)) {
    if (ctl_message_trace())
      debug::warn("ctl_message::enter_customaction_attr Invalid ctl_message type to enter custom_action attribute");
    return false;
  }
  set_attr(attr::customaction, action);
  return true;
}

ustring ctl_message::get_customaction_attr() const {
  if (!is_action_type(*this)) {
    if (ctl_message_trace())
      debug::warn("ctl_message::get_customaction_attr Invalid ctl_message type to access custom_action attribute");
    return ustring();
  }
  return get_attr(attr::customaction);
}
