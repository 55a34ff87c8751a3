// The work order: reading its sections, applying its option sections, checking its identity
// attributes, merging it into sub work orders, and its session ticket.
#include "xml/workorder.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/xflag.h"
#include "options/client_config_flags.h"
#include "options/uflags.h"
#include "options/workorder_flags.h"
#include "text/format.h"
#include "xml/pinpid_xml.h"
#include "xml/xml_predicates.h"

// Null until a reader is installed. Without one a secure ticket cannot be read:
// get_sessionticket_attr gives an empty text and get_session_ticket_version gives -1. Older
// tickets do not need it.
bool (*workorder_secure_ticket_reader)(const ustring& ticket, secure_ticket_facts& out) = nullptr;

namespace {

// Turns exit-on-error off for a scope and restores it.
class exit_on_error_off {
 public:
  // There may be no option set; the guard then does nothing, at either end of its scope.
  exit_on_error_off() : options_(process_options()) {
    if (options_) {
      saved_ = options_->exitonerror;
      options_->exitonerror = false;
    }
  }
  ~exit_on_error_off() {
    if (options_) options_->exitonerror = saved_;
  }
  // A copy would write the saved value back a second time, at the end of its own lifetime.
  exit_on_error_off(const exit_on_error_off&) = delete;
  exit_on_error_off& operator=(const exit_on_error_off&) = delete;

 private:
  uflags* options_;
  // Read only when options_ is set, and in that case the constructor has already replaced this
  // value.
  bool saved_ = true;
};

// A flag argument's bare name: without leading dashes, a "[program]" selector and any "=value".
ustring bare_flag_name(const ustring& arg) {
  // A view into the argument's bytes that is narrowed from both ends. "--[sql]run-before=x.cmd"
  // becomes "[sql]run-before=x.cmd", then "run-before=x.cmd", then "run-before".
  std::string_view s(arg.c_str(), static_cast<size_t>(arg.bytelength()));
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // A selector that is never closed uses up the whole text, so the name comes out empty and
    // matches no hook prefix.
    s.remove_prefix(close == std::string_view::npos ? s.size() : close + 1);
  }
  // Without "=" the find gives npos, and substr then keeps everything.
  s = s.substr(0, s.find('='));
  return ustring(s.data(), static_cast<int>(s.size()));
}

// The user-script hook flags (run-at-*, run-before-*, run-after-* and their clauses, in either
// spelling) name programs the plug-in will run, so a work order that sets one is always noted.
void note_hook(const ustring& label, const ustring& arg) {
  const ustring name = bare_flag_name(arg);
  for (const char* prefix : {"run-at", "run-before", "run-after", "run_at", "run_before", "run_after"}) {
    // rfind with position 0 can match only at the start, so a name that merely contains "run-at"
    // further on is not noted. The comparison is in lower case, but the message shows the name as
    // it was written.
    if (name.lower().to_std().rfind(prefix, 0) == 0) {
      output::msg(output::INFO, "Work order %s asks to set the script hook --%s", label.c_str(), name.c_str());
      // One line per flag is enough. Noting is all that happens: the flag is still passed on to
      // the option set by the callers.
      return;
    }
  }
}

// "%d" read of a decimal text: false when no number starts the text.
bool read_decimal(const ustring& text, int32_t& out) { return sscanf(text.c_str(), "%d", &out) == 1; }

}  // namespace

// ---- Construction ----

workorder::workorder(const xml_messagep& message) : message_(message) { read_sections(); }

// Starts an order with its identity attributes only and reads no sections. No cid is set here, and
// check() asks for one.
workorder::workorder(const ustring& message_type, const pidtype& pid, const widtype& wid)
    : message_(new xml_message(message_type)) {
  message_->set("pid", pid.name);
  message_->set("pidnum", format_string("%d", pid.number));
  message_->set("wid", wid.image());
}

workorder::~workorder() {
  for (xml_messagep& s : sections_) s.clear();
  message_.clear();
}

// Not the same question as parse_failed_, which read_sections raises only when there is no message
// at all. This also covers a message that is held but did not parse.
bool workorder::unusable() const { return !message_.get() || !message_->valid; }

void workorder::read_sections() {
  if (!message_.get()) {
    parse_failed_ = true;
    debug::printf("workorder::read_sections unable to read sections");
    return;
  }
  // A reference, so the erase below takes the old section out of the message itself and not just
  // out of sections_.
  std::vector<xml_messagep>& body = message_->children;
  // A deprecated section beside its current form is dropped: the current form wins.
  for (const auto& [old_name, new_name] : legacy_section_names()) {
    auto old_child = std::find_if(body.begin(), body.end(), isElement(old_name));
    // Both forms must be present. An old section on its own stays and goes through
    // convert_deprecated_xml below. Dropping comes before the loop because a later child of the
    // same type overwrites the slot, so an old form standing behind the current one would
    // otherwise win.
    if (old_child != body.end() && message_->find_child(new_name).get()) body.erase(old_child);
  }
  for (const xml_messagep& child : body) {
    xml_messagep section = convert_deprecated_xml(child);
    if (!section.get()) continue;
    // Looked up after the conversion, so the slot follows the converted tag. An unknown section
    // costs a warning and does not fail the order.
    section_type type = section_type_of_name(section->tag);
    if (type.is_section())
      sections_[type.value] = section;
    else
      output::msg(output::WARNING, "<6788>Found unknown section '%s' in workorder, ignoring", section->tag.c_str());
  }
  parse_failed_ = false;
}

// ---- Sections ----

xml_messagep workorder::get_section(section_type type) const {
  // The type value is used as an array index below, so one that is no section has to be turned
  // away first.
  if (!type.is_section()) {
    debug::printf("workorder::get_section(%d) Unknown section type specified", type.value);
    return xml_messagep();
  }
  return sections_[type.value];
}

// True means that an earlier section was replaced. False covers both a first set and a refused
// element, so the answer does not tell whether the element was taken; get_section does.
bool workorder::set_section(section_type type, const xml_messagep& element) {
  if (!type.is_section()) {
    debug::printf("workorder::set_section(%d) Unknown section type specified", type.value);
    return false;
  }
  // A null element gets an empty tag here, so the comparison below needs no null check of its own.
  const ustring tag = element.get() ? element->tag : ustring();
  // The tag must map to this type and also be spelled exactly as the type's own name. Another name
  // that maps to the same type is not enough.
  if (section_type_of_name(tag).value != type.value || !(tag == section_type_image(type))) {
    debug::printf("workorder::set_section(%d) secttype != %s", type.value, tag.c_str());
    return false;
  }
  const bool replaced = sections_[type.value].get() != nullptr;
  if (replaced)
    debug::printf("workorder::set_section(%d) Section '%s' already existed", type.value,
                  section_type_image(type).c_str());
  // Only the slot changes; the message's own children stay as they are. merge_into_message takes
  // sections from the slots and therefore hands on the new one.
  sections_[type.value] = convert_deprecated_xml(element);
  return replaced;
}

// Without a client configuration nothing is ignored. Each call that finds a match prints the
// message again, so parse() asks once per section.
bool workorder::ignore_section(section_type type) const {
  const client_config_flags* options = config_flags();
  if (!options) return false;
  const stringlist& ignored = options->ignore_workorder_section;
  const ustring name = section_type_image(type);
  for (int32_t i = 0; i < ignored.size(); ++i) {
    if (ignored[static_cast<uint64_t>(i)] == name) {
      output::msg(output::INFO, "<7263>Ignoring section '%s' in workorder", name.c_str());
      return true;
    }
  }
  return false;
}

xml_messagep workorder::get_vmware() const {
  const xml_messagep& section = sections_[section_type::vmware];
  // A copy, so what the caller changes in it does not reach this order. get_section, in contrast,
  // hands out the shared element.
  return section.get() ? section->clone(true) : xml_messagep();
}

bool workorder::set_vmware(const xml_messagep& element) { return set_section(section_type::vmware, element); }

void workorder::get_storage_plugin(ustring& name, int32_t& ordinal) const {
  // The defaults are set first so that each early return below leaves a complete pair, "qktar" and
  // 1.
  name = "qktar";
  ordinal = 1;
  const xml_messagep& section = sections_[section_type::storage_plugin];
  // Only the first child is considered; further ones are not looked at.
  if (!section.get() || section->children.empty()) return;
  // The section carries the plug-in description document as its element.
  const xml_messagep& description = section->children.front();
  if (!description.get() || !description->valid || !(description->tag == ustring("plugin-description"))) return;
  // A program name from the work order, never a path: anything but a bare file name is refused.
  const pinpid_xml plugin(description);
  const ustring exe = plugin.get_exe();
  // Leaves before either output is touched, so the ordinal of a refused plug-in is never combined
  // with the default name.
  if (exe.isempty()) return;
  name = exe;
  ordinal = plugin.get_pid_ordinal();
}

// ---- Option sections ----

std::vector<workorder_flag_element> workorder::flag_records(const xml_messagep& section) {
  std::vector<workorder_flag_element> records;
  if (!section.get()) return records;
  records.reserve(section->children.size());
  for (const xml_messagep& child : section->children) {
    if (!child.get()) continue;
    // Option sections hold flag elements only; anything else in them is passed over here, so a
    // stray element from outside never reaches the option set.
    if (!child->tag.equals("flag")) {
      debug::printf("workorder::flag_records skipping <%s> element in <%s>", child->tag.c_str(), section->tag.c_str());
      continue;
    }
    workorder_flag_element record;
    record.tag = child->tag;
    // A field is filled only when its attribute exists. For the name this lets parsexmlflags tell
    // a missing one from an empty one before it dereferences it.
    if (child->exists("pidnum")) record.pidnum = child->get_unescaped("pidnum");
    if (child->exists("name")) record.name = child->get_unescaped("name");
    if (child->exists("value")) record.value = child->get_unescaped("value");
    // The text form is only for an error line: never with a secret in it.
    record.text = child->masked_text();
    records.push_back(std::move(record));
  }
  return records;
}

// The return value says only whether there was a section. Refused flags are reported through
// bad_flags_, which is raised here and never lowered, so the caller has to clear it first.
bool workorder::parsexmlflags(const xml_messagep& section, const ustring& label) {
  if (!section.get()) {
    debug::printf("workorder::parsexmlflags null message for '%s'", label.c_str());
    return false;
  }
  debug::printf("workorder::parsexmlflags '%s'", label.c_str());
  std::vector<workorder_flag_element> records = flag_records(section);
  // Runs before the option set sees the records, so a hook is noted even when its flag is then
  // refused.
  for (const workorder_flag_element& r : records)
    if (r.name) note_hook(label, *r.name);
  if (!flags_from_workorder_xml(records, label)) bad_flags_ = true;
  return true;
}

// Applies the sections one after another to the option set. A bad flag does not stop the run: it
// is remembered, the remaining sections are still applied, and EXIT_BAD_FLAGS is returned at the
// end.
int32_t workorder::parse() {
  if (parse_failed_) {
    debug::printf("workorder::parse unable to parse workorder");
    return EXIT_MISC;
  }
  // A flag the option set refuses fails the work order (the option set has reported it), except in
  // the catalogue sections, which are read with exit-on-error off.
  bool bad_flags = false;
  auto apply = [this, &bad_flags](section_type type, const char* label, const char* failure,
                                  bool bad_flag_fails = true) {
    // An ignored section is neither applied nor counted as a failure. An absent one only leads to
    // debug lines.
    if (ignore_section(type)) return;
    // The member carries over from one section to the next. Without this reset a bad flag in the
    // catalog section, which is tolerated, would be charged to the free-form section after it.
    bad_flags_ = false;
    if (!parsexmlflags(sections_[type.value], label))
      debug::printf("workorder::parse(): Unable to parse <%s>", failure);
    if (bad_flags_ && bad_flag_fails) {
      debug::printf("workorder::parse(): invalid flag(s) in <%s>", failure);
      bad_flags = true;
    }
  };
  apply(section_type::directives, "workorder directives", "directives");
  // Proxy directives are for the proxying plug-in kinds only; this plug-in is not one of them.
  const int32_t kind = WORKORDER_PIDNUM % 1000;
  if (kind == 16 || kind == 19 || kind == 39 || kind == 35 || kind == 42)
    apply(section_type::proxy_directives, "workorder proxydirectives", "proxyDirectives");
  if (xflag_bit(20, 0x40000)) {
    // The guard lasts until the closing brace, so exit-on-error is back to its former value before
    // the next section.
    exit_on_error_off hold;
    apply(section_type::browse_from_catalog, "workorder browse catalog", "browse-from-catalog", false);
  }
  {
    // The bare block exists for this guard: the free-form section after it must run with the
    // former exit-on-error setting.
    exit_on_error_off hold;
    apply(section_type::catalog, "workorder catalog", "catalog", false);
  }
  apply(section_type::free_form, "workorder free-form", "free-form");
  if (!ignore_section(section_type::cmd) && sections_[section_type::cmd].get()) {
    // This section is a command line in plain text, not a list of flag elements. Newlines at its
    // end are stripped so that they do not stick to the last argument.
    std::string text = sections_[section_type::cmd]->get_text().to_std();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const ustring line(text);
    // The pieces serve only to note script hooks; the option set is given the unsplit line.
    stringlist pieces = line.split_quoted(' ');
    for (int32_t i = 0; i < pieces.size(); ++i) note_hook("workorder cmd", pieces[static_cast<uint64_t>(i)]);
    if (!args_from_workorder_text(line)) {
      debug::printf("workorder::parse(): invalid flag(s) in <cmd>");
      bad_flags = true;
    }
  }
  if (!ignore_section(section_type::agent_directives)) {
    // The same steps as in apply, apart from its debug line for an absent section. The reset is
    // needed here too, and a bad flag fails the order.
    bad_flags_ = false;
    parsexmlflags(sections_[section_type::agent_directives], "workorder agent directives");
    if (bad_flags_) {
      debug::printf("workorder::parse(): invalid flag(s) in <agent_directives>");
      bad_flags = true;
    }
  }
  client_config_flags* options = config_flags();
  // Done before the bad-flag answer below, so the session id reaches the options even when the
  // order is about to fail.
  if (options && message_.get() && message_->exists("sessionid"))
    options->worktickethash = message_->get_unescaped("sessionid");
  // The option set has reported each bad flag; the work order fails as a bad command line does.
  if (bad_flags) return EXIT_BAD_FLAGS;
  return 0;
}

// ---- Check ----

int32_t workorder::check(ustring& errdesc) const {
  // Looks at the message's own attributes only. It applies no options and does not depend on
  // parse() having run.
  debug::printf("workorder::check begin");
  errdesc = "Success";
  int32_t result = 0;
  if (unusable()) {
    output::msg(output::ERROR, "<5229>Unable to parse workorder.");
    errdesc = "Unable to parse workorder";
    // The checks below still run, and an identity error replaces both this number and its text.
    // With no message at all cid stays empty, so the answer is 6207 and not 1.
    result = 1;
  }
  ustring cid, pid_name, pidnum_text;
  bool has_pidnum = false;
  widtype wid;
  if (message_.get()) {
    cid = message_->get_unescaped("cid");
    wid = widtype::parse(message_->get_unescaped("wid"));
    pid_name = message_->get_unescaped("pid");
    has_pidnum = message_->exists("pidnum");
    pidnum_text = message_->get_unescaped("pidnum");
  }
  // The number starts at 0 and keeps that value when the attribute is absent or does not read.
  pidtype pid(pid_name, 0);
  // A plug-in number that is absent or does not read as a number is no plug-in number at all.
  const bool pidnum_readable = has_pidnum && read_decimal(pidnum_text, pid.number);
  // The first failing test decides the answer, in the order CID, WID, PID. A "0" counts as missing
  // for the first two.
  if (cid.isempty() || cid == ustring("0")) {
    output::msg(output::ERROR, "<5462>Error in workorder message - missing CID.");
    errdesc = "Missing/Invalid CID";
    result = 6207;
  } else if (wid.name.isempty() || wid.name == ustring("0")) {
    output::msg(output::ERROR, "<5202>Error in workorder message - missing WID.");
    errdesc = "Missing/Invalid WID";
    result = 3;
  } else if (pid_name.isempty() && !pidnum_readable) {
    // Reached only when both are lacking: a plug-in name or a readable number is enough on its
    // own.
    output::msg(output::ERROR, "<5463>Error in workorder %s message - missing PID.", wid.image().c_str());
    errdesc = "Missing PID";
    result = 4;
  } else if (pid_name == ustring(" NODATA ")) {
    // This name is refused even beside a readable number. The comparison includes the blanks on
    // both sides.
    output::msg(output::ERROR, "<5785>Workorder %s message - invalid PID '%s'.", wid.image().c_str(),
                pid.image_number_first().c_str());
    output::msg(output::WARNING,
                "<5786>Please check that this client has a plugin installed to handle the workorder dataset.");
    errdesc = "Invalid PID";
    result = 4;
  }
  debug::printf("workorder::check returns errnum:%d errdesc:%s", result, errdesc.c_str());
  return result;
}

// ---- Merge ----

xml_messagep workorder::merge_into_message(xml_messagep target) const {
  // The handle is passed by value but its element is shared, so a target that is given is changed
  // in place. Callers still need the return value, because a null target is replaced by a new
  // element carrying this message's tag.
  if (!target.get()) {
    // Nothing to merge into and no tag to build from: the empty handle goes back, and the sections
    // are not merged.
    if (!message_.get()) return target;
    target = new xml_message(message_->tag);
  }
  if (message_.get()) {
    // For attributes the target wins: a sub work order that has its own wid keeps it, and only
    // missing ones are filled in.
    for (const ustring& name : message_->keys())
      if (!target->exists(name)) target->set(name, message_->get_unescaped(name));
  }
  for (int32_t type = section_type::directives; type < section_type::end_of_enum; ++type) {
    const xml_messagep& section = sections_[type];
    if (!section.get()) continue;
    std::vector<xml_messagep>& children = target->children;
    // For sections this order wins, the reverse of the attributes. Every child with the same tag
    // is removed before the push, so exactly one remains however many the target had.
    children.erase(std::remove_if(children.begin(), children.end(), isElement(section->tag)), children.end());
    // A clone, so several targets merged from this order do not share one section element.
    children.push_back(section->clone(true));
  }
  return target;
}

// ---- Session ticket ----

namespace {

// A secure ticket opens with its secure_st_connection element.
bool is_secure_ticket(const ustring& ticket) { return ticket.find("secure_st_connection") == 1; }

// A reader must be installed, it must succeed, and the facts must be complete. The facts may be
// partly filled after a false answer, so callers use them only after true.
bool read_secure_ticket(const ustring& ticket, secure_ticket_facts& facts) {
  return workorder_secure_ticket_reader && workorder_secure_ticket_reader(ticket, facts) && facts.complete;
}

}  // namespace

ustring workorder::get_ticket() const { return message_.get() ? message_->get_unescaped("ticket") : ustring(); }

ustring workorder::get_sessionticket_attr(const ustring& attribute) const {
  const ustring ticket = get_ticket();
  if (ticket.isempty()) return ustring();
  // The element name must stand at offset 1, right behind the opening bracket. A ticket with
  // anything else in front of it is treated as the older form.
  if (is_secure_ticket(ticket)) {
    // Only "id" can be asked of a secure ticket. Other names are answered with an empty text
    // before the ticket is read.
    if (!attribute.equals("id")) {
      debug::printf("workorder::get_sessionticket_attr unable to find '%s' in the secure session ticket",
                    attribute.c_str());
      return ustring();
    }
    secure_ticket_facts facts;
    if (!read_secure_ticket(ticket, facts)) {
      debug::printf("workorder::get_sessionticket_attr invalid XML session ticket");
      return ustring();
    }
    // Given as decimal text, so both ticket forms answer with the same type.
    return ustring(std::to_string(facts.session_id));
  }
  // The older form is itself an element whose attributes hold the values. It is parsed afresh on
  // each call; a ticket that does not parse and an attribute that is absent both give an empty
  // text.
  xml_message older(ticket, true, false);
  if (older.valid && older.exists(attribute)) return older.get_unescaped(attribute);
  return ustring();
}

// -1 stands for no ticket as well as for a secure one that cannot be read. Any other non-empty
// ticket is answered with 1 without being parsed, so 1 does not promise that its attributes can be
// read.
int32_t workorder::get_session_ticket_version() const {
  const ustring ticket = get_ticket();
  if (ticket.isempty()) return -1;
  if (!is_secure_ticket(ticket)) return 1;
  secure_ticket_facts facts;
  if (!read_secure_ticket(ticket, facts)) {
    debug::printf("workorder::get_session_ticket_version invalid XML session ticket");
    return -1;
  }
  return facts.version;
}
