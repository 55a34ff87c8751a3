/*
 * Turns the XML text of a secure session ticket into typed fields, or takes the fields directly,
 * and judges whether they form an acceptable ticket. For text, parse first proves that the
 * required elements and attributes are present and only then fills the members; isvalid then
 * judges the values. The two outcomes are kept apart, as complete and valid, and are settled
 * during construction. An accepted ticket can be turned into a plain sessionticket. Other layers
 * reach the readers at the end through function pointers set during static initialisation.
 */
#include "net/securesessionticket.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/debug.h"
#include "options/name_tables.h"
#include "xml/workorder.h"

namespace tn = ticket_names;

namespace {

// Leading decimal digits; 0 when there are none.
uint32_t read_u32(const ustring& text) {
  unsigned value = 0;
  if (sscanf(text.c_str(), "%u", &value) != 1) value = 0;
  return value;
}

// Same rule in 64 bits; SCNu64 supplies the conversion that matches uint64_t on the platform. A
// session id without digits becomes 0, which isvalid rejects.
uint64_t read_u64(const ustring& text) {
  uint64_t value = 0;
  if (sscanf(text.c_str(), "%" SCNu64, &value) != 1) value = 0;
  return value;
}

// Each table needs exactly six names, because element_complete walks six entries and a shorter
// list would end in null pointers. The order decides which missing attribute is logged first.
constexpr const char* kTicketAttributes[6] = {tn::serial_number, tn::client_id,        tn::client_ip,
                                              tn::server_ip,     tn::valid_time_start, tn::valid_time_end};
constexpr const char* kPayloadAttributes[6] = {tn::version, tn::id,          tn::zel_id,
                                               tn::path,    tn::permissions, tn::overtime};
constexpr const char* kSignatureAttributes[6] = {tn::signer_id,      tn::signature,     tn::auth_key_id,
                                                 tn::auth_algorithm, tn::auth_key_size, tn::hash_algorithm};

// Logs a missing element and hands the null pointer on, so callers have to test isnull before they
// dereference the result.
xml_messagep required_child(const xml_message& parent, const char* name) {
  xml_messagep child = parent.find_child(ustring(name));
  if (child.isnull()) debug::printf("securesessionticket::securesessionticket %s element is missing", name);
  return child;
}

}  // namespace

bool is_secure_ticket_text(const ustring& text) {
  const char* p = text.c_str();
  const char* found = strstr(p, tn::secure_st_connection);
  // The name must start at the second character, right after the opening bracket. Leading white
  // space or an XML declaration therefore gives false, and so does empty text. The match is
  // case-sensitive, while parse accepts the root tag in either case.
  return found && found == p + 1;
}

securesessionticket::securesessionticket(const ustring& text) {
  // A failed parse leaves before either flag is set. Past this point the ticket is complete even
  // if isvalid then refuses its values.
  if (!parse(text)) return;
  complete_ = true;
  valid_ = isvalid();
}

securesessionticket::securesessionticket(uint32_t version, uint32_t serial_number, const id_record& client,
                                         const ustring& client_ip, const ustring& server_ip, int64_t valid_from,
                                         int64_t valid_until, uint32_t payload_version, uint64_t sessionid,
                                         uint64_t systemid, const ustring& path, const ustring& permission_names,
                                         bool overtime, const signature_block& signatures)
    : version_(version),
      serial_number_(serial_number),
      client_(client),
      client_ip_(client_ip),
      server_ip_(server_ip),
      valid_from_(valid_from),
      valid_until_(valid_until),
      payload_version_(payload_version),
      sessionid_(sessionid),
      systemid_(systemid),
      path_(path),
      permissions_(account_rights_names(permission_names)),
      overtime_(overtime),
      signatures_(signatures) {
  // There is no text to be incomplete here, so both flags take the verdict on the values. It runs
  // in the body because isvalid reads the members, which must all be initialised first.
  valid_ = complete_ = isvalid();
}

// Tests presence only and stops at the first gap; what the values mean is judged later by isvalid.
bool securesessionticket::element_complete(const xml_message& element, const char* const names[6]) {
  for (int i = 0; i < 6; ++i) {
    if (!element.exists(ustring(names[i]))) {
      debug::printf("securesessionticket::element_complete %s attribute is missing", names[i]);
      return false;
    }
  }
  return true;
}

bool securesessionticket::parse(const ustring& text) {
  xml_message root(text, false, true);
  if (!root.valid) {
    // The ticket is a credential: the log names it by its length and digest only.
    debug::printf("securesessionticket::securesessionticket invalid xml=%s", ticket_log_text(text).c_str());
    return false;
  }
  if (!root.tag.equals_nocase(ustring(tn::secure_st_connection))) {
    debug::printf("securesessionticket::securesessionticket root element is %s not %s", root.tag.c_str(),
                  tn::secure_st_connection);
    return false;
  }
  if (!root.exists(ustring(tn::version))) {
    debug::printf("securesessionticket::securesessionticket %s attribute is missing", tn::version);
    return false;
  }
  xml_messagep ticket = required_child(root, tn::session_ticket);
  // The null test has to come first: the short circuit keeps a missing element from being
  // dereferenced. The checks below follow the same pattern.
  if (ticket.isnull() || !element_complete(*ticket, kTicketAttributes)) return false;
  xml_messagep payload = required_child(root, tn::payload);
  if (payload.isnull()) return false;
  xml_messagep velmora = required_child(*payload, tn::velmora_payload);
  if (velmora.isnull() || !element_complete(*velmora, kPayloadAttributes)) return false;
  xml_messagep signatures = required_child(root, tn::signatures);
  if (signatures.isnull()) return false;
  xml_messagep metadata = required_child(*signatures, tn::signature_metadata);
  if (metadata.isnull() || !element_complete(*metadata, kSignatureAttributes)) return false;

  // Dereferences without a test, which is sound because the checks above have returned for each
  // element that was missing.
  auto value = [](const xml_messagep& e, const char* name) { return e->get_unescaped(ustring(name)); };
  // Members are written from here on and nothing below can fail, so a rejected text leaves no
  // half-filled ticket behind.
  version_ = read_u32(root.get_unescaped(ustring(tn::version)));
  serial_number_ = read_u32(value(ticket, tn::serial_number));
  client_ = id_record(value(ticket, tn::client_id));
  client_ip_ = value(ticket, tn::client_ip);
  server_ip_ = value(ticket, tn::server_ip);
  // Read as 64-bit so that times past 2106 keep their value; every 32-bit time reads the same.
  valid_from_ = static_cast<int64_t>(read_u64(value(ticket, tn::valid_time_start)));
  valid_until_ = static_cast<int64_t>(read_u64(value(ticket, tn::valid_time_end)));
  payload_version_ = read_u32(value(velmora, tn::version));
  sessionid_ = read_u64(value(velmora, tn::id));
  systemid_ = read_u32(value(velmora, tn::zel_id));
  path_ = blkpath(value(velmora, tn::path));
  // The names become a bit mask. If none of them yields a right, the mask is 0 and isvalid refuses
  // the ticket.
  permissions_ = account_rights_names(value(velmora, tn::permissions));
  overtime_ = text_is_true(value(velmora, tn::overtime));
  signatures_.signer_id = value(metadata, tn::signer_id);
  signatures_.signature = value(metadata, tn::signature);
  signatures_.auth_key_id = value(metadata, tn::auth_key_id);
  signatures_.auth_algorithm = value(metadata, tn::auth_algorithm);
  signatures_.auth_key_size = value(metadata, tn::auth_key_size);
  signatures_.hash_algorithm = value(metadata, tn::hash_algorithm);
  return true;
}

// The first rule that fails ends the chain, so a bad ticket logs one reason even if several apply.
// The time limits are inclusive: with a start of 1000 the ticket fails at clock 999 and passes at
// 1000, and an end equal to the start is accepted.
bool securesessionticket::isvalid() const {
  const char* fail = nullptr;
  if (version_ != 2)
    fail = "securesessionticket::isvalid bad session ticket version";
  else if (payload_version_ != 1)
    fail = "securesessionticket::isvalid bad velmora payload version";
  else if (sessionid_ == 0)
    fail = "securesessionticket::isvalid bad sessionid";
  else if (client_.client_id.isempty())
    fail = "securesessionticket::isvalid bad clientid";
  else if (path_.isempty() || !is_valid_name_text(path_.image()))
    fail = "securesessionticket::isvalid bad path";
  else if (permissions_ == 0)
    fail = "securesessionticket::isvalid bad permissions";
  else if (valid_from_ > ticket_clock::now())
    fail = "securesessionticket::isvalid bad start time";
  else if (valid_until_ < valid_from_)
    fail = "securesessionticket::isvalid bad end time";
  if (!fail) return true;
  debug::printf("%s", fail);
  return false;
}

// Ties the ticket to one system by comparing its creation time with the stored system id. When
// they match, the answer is the verdict saved at construction; the clock is not read again.
bool securesessionticket::isvalid(const tzelid& system) const {
  if (system.createtime != systemid_) {
    debug::printf("securesessionticket::isvalid bad zelid %s does not match %lu", system.image().c_str(),
                  static_cast<unsigned long>(systemid_));
    return false;
  }
  return valid_;
}

sessionticket securesessionticket::to_sessionticket() const {
  // Read once so that both ends of the new period rest on the same moment. The period keeps its
  // length but starts now: a ticket for 1000 to 4600 converted at 2000 runs from 2000 to 5600.
  // RIGHT_ENABLED is added to whatever rights the ticket names.
  int64_t now = ticket_clock::now();
  return sessionticket(sessionid_, client_, static_cast<int64_t>(systemid_), overtime_, path_.image(),
                       account_rights_text(permissions_ | RIGHT_ENABLED), now, now + (valid_until_ - valid_from_));
}

// ---- the readers the XML layer calls through its hooks ----

namespace ticket_hooks {
namespace {

// Answers for the structure only: a ticket with all its parts but an unacceptable version still
// passes.
bool check_format(const ustring& ticket) { return securesessionticket(ticket).complete(); }

// Returns true even for text that did not parse, so the caller has to look at out.complete before
// using the id and version.
bool read_facts(const ustring& ticket, secure_ticket_facts& out) {
  const securesessionticket t(ticket);
  out.complete = t.complete();
  out.session_id = t.sessionid();
  out.version = static_cast<int32_t>(t.version());
  return true;
}

// The hooks are plain pointers, zero before any initialiser runs, so the order of start-up does
// not matter.
const bool installed = (xml_secure_ticket_check = &check_format, workorder_secure_ticket_reader = &read_facts, true);

}  // namespace
}  // namespace ticket_hooks

// False until the static initialiser above has run. A call from elsewhere also gives the linker a
// reason to take this object out of a static library; without any reference it could be dropped,
// and the hooks would stay null.
bool secure_ticket_readers_installed() { return ticket_hooks::installed; }
