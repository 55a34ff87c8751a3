// The flag elements of a work order's option sections: <flag name= value= type= pidnum= />. Read
// by name (optionally addressed to one program as "[program]name" and to one plug-in by pidnum),
// added to the sub work orders the plug-in builds, removed, and taken out when they are secret.
#include <algorithm>
#include <cstdio>

#include "base/debug.h"
#include "options/flag_secrets.h"
#include "options/uapp.h"
#include "text/format.h"
#include "xml/workorder.h"
#include "xml/xml_predicates.h"

namespace {

// "%d" read of a pidnum; 0 (never skipped) when it does not read.
int32_t flag_pidnum(const xml_message& flag) {
  // Reads the leading number only: "3001x" gives 3001, while "x" or an empty value converts
  // nothing and gives 0, which getflag takes as meant for every plug-in.
  int32_t n = 0;
  if (sscanf(flag.get_unescaped("pidnum").c_str(), "%d", &n) != 1) return 0;
  return n;
}

// The comparison ignores letter case, so type='Password' counts as well.
bool is_password_flag(const xml_message& flag) { return flag.get_unescaped("type") == ustring("password"); }

// The value as the trace may show it.
ustring traced_value(const xml_message& flag, const ustring& name) {
  // Two tests are needed because a secret may come without the password type: a flag such as pswd
  // is then recognised by its name alone.
  if (is_password_flag(flag) || flag_reference_is_secret(name)) return "****";
  return flag.get_unescaped("value");
}

}  // namespace

bool workorder::addflag(section_type type, const ustring& name, const ustring& value, int32_t pidnum,
                        const ustring& type_text) {
  // Must come before the slot is indexed: the table has 13 slots, 0 to 12, so end_of_enum (13)
  // would reach past its end.
  if (!type.is_section()) {
    debug::printf("workorder::addflag(%d) Unknown section type specified", type.value);
    return false;
  }
  // A reference to the slot itself, so that an element made on the next line stays in the section
  // table. That element is not attached to the message's body here.
  xml_messagep& section = sections_[type.value];
  if (!section.get()) section = new xml_message(section_type_image(type));
  xml_messagep flag(new xml_message("flag"));
  flag->set("name", name);
  flag->set("value", value);
  flag->set("type", type_text.isempty() ? ustring("string") : type_text);
  // Zero and negative ids are left out, and an element without a pidnum passes getflag's filter
  // for every plug-in.
  if (pidnum > 0) flag->set("pidnum", format_string("%d", pidnum));
  // Appends without looking for an earlier flag of the same name; getflag then answers the newer
  // one, since it takes the last match.
  section->add_child(flag);
  return true;
}

bool workorder::add_agent_directive(const ustring& name, const ustring& value, int32_t pidnum,
                                    const ustring& type_text) {
  return addflag(section_type::agent_directives, name, value, pidnum, type_text);
}

bool workorder::add_proxy_directive(const ustring& name, const ustring& value, int32_t pidnum,
                                    const ustring& type_text) {
  return addflag(section_type::proxy_directives, name, value, pidnum, type_text);
}

// Walks all children without stopping at a match, so the last one in document order wins, even
// when its value is empty. The plain and the "[program]name" form have equal rank: only their
// position decides.
ustring workorder::getflag(const xml_messagep& section, const ustring& name, int32_t pidnum, int32_t app_type) {
  ustring result;
  if (!section.get()) return result;
  ustring addressed;
  if (app_type != 0 && app_type != 1)
    addressed = format_string("[%s]%s", program_name_of_type(app_type).c_str(), name.c_str());
  for (const xml_messagep& child : section->children) {
    if (!child.get()) continue;
    // A caller passing 0 switches the filter off and sees flags addressed to any plug-in.
    // Otherwise an element for 3001 is skipped for 3006, and one with pidnum 0 is kept.
    if (pidnum != 0 && child->exists("pidnum")) {
      const int32_t meant_for = flag_pidnum(*child);
      if (meant_for != 0 && meant_for != pidnum) continue;
    }
    const ustring child_name = child->get_unescaped("name");
    const bool plain = child_name == name;
    // The isempty test matters for application types 0 and 1: addressed is then empty and would
    // otherwise equal the name of a child whose name is empty.
    if (plain || (!addressed.isempty() && child_name == addressed)) {
      const ustring& shown = plain ? name : addressed;
      debug::printf("workorder::getflag found --%s=%s", shown.c_str(), traced_value(*child, shown).c_str());
      result = child->get_unescaped("value");
    }
  }
  return result;
}

// The order of the list is the precedence. An empty value does not end the search, so a flag set
// to "" in agent_directives lets a value from catalog or directives through.
ustring workorder::findflag(const ustring& name, int32_t pidnum, int32_t app_type) const {
  if (name.isempty()) return ustring();
  for (section_type type :
       {section_type::agent_directives, section_type::free_form, section_type::catalog, section_type::directives}) {
    if (!sections_[type.value].get()) continue;
    ustring value = getflag(sections_[type.value], name, pidnum, app_type);
    if (!value.isempty()) return value;
  }
  return ustring();
}

bool workorder::removeflag(const ustring& name) {
  if (name.isempty()) {
    debug::printf("workorder::removeflag empty flagname given");
    return false;
  }
  assoc required;
  required.set("name", name);
  // The predicate is built on a pointer to required, which therefore has to stay in scope until
  // the last section is filtered.
  const matchesAttrs named(&required, false);
  bool removed = false;
  for (section_type type : flag_sections()) {
    xml_messagep& section = sections_[type.value];
    if (!section.get()) continue;
    std::vector<xml_messagep>& children = section->children;
    auto kept_end = std::remove_if(children.begin(), children.end(), named);
    // Has to be read before the erase, which invalidates kept_end. Or-ing keeps a removal from an
    // earlier section when a later one has no match.
    removed = removed || kept_end != children.end();
    children.erase(kept_end, children.end());
  }
  return removed;
}

// Appends to out, so several calls can gather into one list. The elements themselves move, not
// copies of them, and afterwards their sections no longer hold them.
void workorder::collect_password_flags(std::vector<xml_messagep>& out, const std::vector<section_type>* sections) {
  assoc required;
  required.set("type", "password");
  const matchesAttrs secret(&required, false);
  for (section_type type : sections ? *sections : flag_sections()) {
    // A list given by the caller may hold any number, so each type is range-checked before it
    // indexes the table.
    if (!type.is_section()) continue;
    xml_messagep& section = sections_[type.value];
    if (!section.get()) continue;
    std::vector<xml_messagep>& children = section->children;
    // A partition rather than remove_if, because the tail is still needed: remove_if leaves
    // unspecified handles there, whereas here it holds the secret elements. The stable form keeps
    // document order on both sides, on which getflag's last match depends.
    auto first_secret = std::stable_partition(children.begin(), children.end(),
                                              [&secret](const xml_messagep& c) { return !secret(c); });
    out.insert(out.end(), first_secret, children.end());
    children.erase(first_secret, children.end());
  }
  // Done even when no password flag was found. The attribute stays on the message with an empty
  // value.
  if (message_.get()) message_->set("ticket", ustring());
}

// Writes through the handles, so every other holder of these elements sees "****" too. Read the
// real values before calling it.
void workorder::mask_password_flags(std::vector<xml_messagep>& elements) {
  for (const xml_messagep& e : elements)
    if (e.get() && is_password_flag(*e)) e->set("value", "****");
}
