/*
 * Builds, reads and logs messages that each wrap one XML element, whose tag names the type and
 * whose attributes hold the fields. Accessors take attribute numbers, which attr_key turns into
 * names from a table built once, and work directly on that element. Constructors given a type
 * number alone allocate an id from process, thread and a running ordinal; those wrapping an
 * element, a file or a text set none. Requests and events stay plain records until to_message
 * turns them into such an element. For logging, log_image masks secrets in its output only,
 * whereas mask_passwords overwrites values in the tree itself.
 */
#include "ctl/ctl_message.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "base/debug.h"
#include "base/hashcode.h"
#include "base/threaddata.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "options/flag_secrets.h"
#include "options/uapp.h"
#include "platform/threadbase.h"
#include "text/format.h"
#include "text/secretmask.h"

namespace {

// Both the starting value and the value taken up again after the counter wraps, so the ordinals 0
// to 31 do not come up by counting.
constexpr uint32_t kFirstOrdinal = 32;

std::atomic<uint32_t> process_ordinal{kFirstOrdinal};
std::atomic<uint32_t> content_counter{0};

// Returns the value before the step, so the first call gives 32 and leaves 33. At 4294967295 the
// sum wraps to 0 and 32 is stored instead. A failed exchange reloads value, so next has to be
// worked out again inside the loop. Relaxed order is enough because the counter guards no other
// data.
uint32_t next_process_ordinal() {
  uint32_t value = process_ordinal.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = value + 1 == 0 ? kFirstOrdinal : value + 1;
  } while (!process_ordinal.compare_exchange_weak(value, next, std::memory_order_relaxed));
  return value;
}

// The process and thread ids of message ids, asked of the system once per process and thread: a
// round trip would otherwise spend two system calls on them. A forked child forgets them (the
// forking thread is its only one).
std::atomic<uint32_t> known_process_id{0};
thread_local uint32_t known_thread_id = 0;

// Runs in the child right after fork. Without it the child would put its parent's process id, and
// the forking thread's old id, into its own messages.
void forget_ids_in_child() {
  known_process_id.store(0, std::memory_order_relaxed);
  known_thread_id = 0;
}

// Zero means not yet asked. Two threads may both get here at first, which does no harm since both
// store the same id.
uint32_t message_process_id() {
  uint32_t id = known_process_id.load(std::memory_order_relaxed);
  if (id != 0) return id;
  // The static makes the registration happen once per process. It comes before the id is stored,
  // so a stored id cannot survive a fork. A child inherits the handler and need not register
  // again.
  static const int registered = pthread_atfork(nullptr, nullptr, &forget_ids_in_child);
  (void)registered;
  id = static_cast<uint32_t>(getpid());
  known_process_id.store(id, std::memory_order_relaxed);
  return id;
}

// Needs no lock or atomic, as every thread has its own copy of the cached id.
uint32_t message_thread_id() {
  if (known_thread_id == 0) known_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
  return known_thread_id;
}

// Turns a missing name into the text "unassigned", so callers get a printable text for any number;
// is_type only selects the wording of the trace.
ustring name_or_unassigned(const char* name, bool is_type, int32_t number) {
  if (name) return ustring(name);
  if (ctl_message_trace()) {
    if (is_type)
      debug::printf("ctl_message::type::image() value %d out of range", number);
    else
      debug::printf("ctl_message::attr::image() value %d out of range", number);
  }
  return ustring("unassigned");
}

const ustring& attr_key(int32_t a);
// Declared ahead because type_image uses it before its definition.
const ustring* type_key(int32_t number);

}  // namespace

// ---- Message ids ----

ustring ctl_messageid::allocate_message_ordinal() {
  const uint32_t process = message_process_id();
  uint32_t thread;
  uint32_t ordinal;
  threaddata* td = debug::current_thread();
  // A thread whose threaddata has an owner takes both the thread part and the ordinal from that
  // owner. Any other thread uses its system id and the counter shared by the whole process.
  if (td && td->owner) {
    thread = td->owner->running_id();
    ordinal = td->owner->next_counter_value();
  } else {
    thread = message_thread_id();
    ordinal = next_process_ordinal();
  }
  // A zero ordinal is traced but still used. The shared counter yields it only after
  // set_process_counter(0), since its wrap skips to 32.
  if (ordinal == 0 && ctl_message_trace())
    debug::printf("ctl_messageid::allocate_message_ordinal Zero ordinal allocated");
  // For example, process 1200 with thread 1203 and ordinal 32 gives "1200/1203/32".
  return format_string_std("%u/%u/%u", process, thread, ordinal);
}

// The value given is itself the next ordinal handed out, not the one before it. Threads that
// number through an owner are not affected.
void ctl_messageid::set_process_counter(uint32_t value) { process_ordinal.store(value, std::memory_order_relaxed); }

// ---- Names ----

ustring ctl_message::type_image(int32_t number) {
  // Named numbers are answered from the table; the rest go through name_or_unassigned, which also
  // writes the trace.
  if (const ustring* name = type_key(number)) return *name;
  return name_or_unassigned(ctl_names::type_name(number), true, number);
}

ustring ctl_message::attr_image(int32_t number) {
  return name_or_unassigned(ctl_names::attr_name(number), false, number);
}

// An unknown name becomes type::error, so a caller cannot tell it from a message that really has
// the error type.
int32_t ctl_message::type_of_name(const ustring& name) {
  int32_t n = ctl_names::type_number(name.c_str());
  return n < 0 ? type::error : n;
}

int32_t ctl_message::attr_of_name(const ustring& name) {
  int32_t n = ctl_names::attr_number(name.c_str());
  return n < 0 ? attr::error : n;
}

namespace {

// The names of the numbers 0 to last as texts, made once (an empty text where a number has no
// name): every accessor and every new message goes through a number.
const std::vector<ustring>* name_texts(int32_t last, const char* (*name_of)(int32_t)) {
  // Never deleted: attr_key and type_key hand out references and pointers into this table, and
  // these must not dangle while the process exits.
  auto* v = new std::vector<ustring>();
  // The last number is included, so the table has last + 1 entries and a number serves directly as
  // its index.
  for (int32_t i = 0; i <= last; ++i) {
    const char* name = name_of(i);
    v->emplace_back(name ? ustring(name) : ustring());
  }
  return v;
}

const ustring& attr_key(int32_t a) {
  static const std::vector<ustring>* keys = name_texts(ctl_attr::end_of_attr_enum, &ctl_names::attr_name);
  static const ustring unassigned("unassigned");
  // The bounds check must precede the indexing. Every number out of range shares the one name
  // "unassigned", so values set under two such numbers would overwrite each other.
  if (a < 0 || a > ctl_attr::end_of_attr_enum) {
    (void)ctl_message::attr_image(a);  // the trace
    return unassigned;
  }
  return (*keys)[static_cast<size_t>(a)];
}

// Null for a number without a name.
const ustring* type_key(int32_t number) {
  static const std::vector<ustring>* names = name_texts(ctl_mtype::end_of_mtype_enum, &ctl_names::type_name);
  if (number < 0 || number > ctl_mtype::end_of_mtype_enum) return nullptr;
  const ustring& name = (*names)[static_cast<size_t>(number)];
  // The table marks a missing name with an empty text; turning that into null lets type_image fall
  // back to "unassigned".
  return name.isempty() ? nullptr : &name;
}

}  // namespace

// ---- Construction ----

ctl_message::ctl_message(int32_t type_number) : ctl_message(type_number, ctl_messageid::allocate_message_ordinal()) {}

// The type becomes the tag of the element, from which get_type later reads it back; no separate
// type field is kept.
ctl_message::ctl_message(int32_t type_number, const ustring& mid) : xml(new xml_message(type_image(type_number))) {
  set_mid(mid);
}

// Here the first text is a tag name. The constructor that takes a single ustring treats it as the
// text of a message instead.
ctl_message::ctl_message(const ustring& name, const ustring& mid) : xml(new xml_message(name)) { set_mid(mid); }

// Wraps the element itself, not a clone, so changes made through this message show up in the tree
// it belongs to. A null element is replaced by a new one of type error, which keeps xml set.
ctl_message::ctl_message(const xml_messagep& element)
    : xml(element ? element : xml_messagep(new xml_message(type_image(type::error)))) {}

ctl_message::ctl_message(fileref file, bool full) : xml(new xml_message(std::move(file), full)) {}

ctl_message::ctl_message(const ustring& text) : xml(new xml_message(text, true, false)) {}

ctl_message::~ctl_message() {
  if (ctl_message_trace()) debug::printf("ctl_message::~ctl_message");
}

// ---- Generic attribute access ----

void ctl_message::set_attr(int32_t a, const ustring& value) { xml->set(attr_key(a), value); }
void ctl_message::set_bool(int32_t a, bool value) { xml->set_bool(attr_key(a), value); }
void ctl_message::set_int(int32_t a, int32_t value) { xml->set_int(attr_key(a), value); }
void ctl_message::set_short(int32_t a, int16_t value) { xml->set_short(attr_key(a), value); }
void ctl_message::set_long(int32_t a, int32_t value) { xml->set_long(attr_key(a), value); }
void ctl_message::set_ushort(int32_t a, uint16_t value) { xml->set_ushort(attr_key(a), value); }
void ctl_message::set_uint(int32_t a, uint32_t value) { xml->set_uint(attr_key(a), value); }
void ctl_message::set_ulong(int32_t a, uint32_t value) { xml->set_ulong(attr_key(a), value); }
// Written as signed decimal text, so -1 is stored as "-1".
void ctl_message::set_int64(int32_t a, int64_t value) { set_attr(a, format_string_std("%" PRId64, value)); }
void ctl_message::set_double(int32_t a, double value, int32_t decimals) {
  xml->set_double(attr_key(a), value, decimals);
}
// Written without a fraction or an exponent: 10000000000.0 becomes "10000000000". The value is
// rounded, not cut off, so 2.7 becomes "3".
void ctl_message::set_whole(int32_t a, double value) { set_attr(a, format_string_std("%.0f", value)); }
void ctl_message::set_datetime(int32_t a, datetime value) { xml->set_datetime(attr_key(a), value, true); }
void ctl_message::set_timespan(int32_t a, timespan value) { xml->set_timespan(attr_key(a), value); }
void ctl_message::set_host_port(int32_t a, const ustring& host, int32_t port) {
  set_attr(a, format_string_std("%s:%d", host.c_str(), port));
}

ustring ctl_message::get_attr(int32_t a) const { return xml->get_unescaped(attr_key(a)); }
bool ctl_message::has_attr(int32_t a) const { return xml->exists(attr_key(a)); }
int32_t ctl_message::get_int(int32_t a) const { return strassoc::to_int(get_attr(a)); }
// Written signed; read as the unsigned form and taken back, so every written value reads back.
int64_t ctl_message::get_int64(int32_t a) const { return static_cast<int64_t>(strassoc::to_uint64(get_attr(a))); }
// An absent or empty attribute reads as 0.0 without reaching the conversion.
double ctl_message::get_double(int32_t a) const {
  ustring v = get_attr(a);
  return v.isempty() ? 0.0 : strassoc::to_double(v);
}
// Looked up from the tag on each call; a tag that is no known type name reads as type::error.
int32_t ctl_message::get_type() const { return type_of_name(xml->tag); }
// The fallback answers for an absent attribute, and is also handed on to the element's own reader
// for one that is present.
bool ctl_message::get_bool_attr(int32_t a, bool fallback) const {
  if (!has_attr(a)) return fallback;
  return xml->get_bool(attr_key(a), fallback);
}

// ---- Named accessors ----

void ctl_message::set_ticket(const ustring& ticket) { set_attr(attr::ticket, ticket); }
void ctl_message::set_sessionid(const ustring& id) { set_attr(attr::sessionid, id); }
void ctl_message::set_wid(const widtype& wid) { set_attr(attr::wid, wid.image(true)); }

void ctl_message::set_pid(const pidtype& pid) {
  set_attr(attr::pid, pid.name);
  set_int(attr::pidnum, pid.number);
}

// The client id is always written, the three further parts only where set. An unset part does not
// remove an attribute left by an earlier call.
void ctl_message::set_cid(const id_record& cid) {
  set_attr(attr::cid, cid.client_id);
  static constexpr int32_t kMore[] = {attr::targetCid, attr::vcCid, attr::targetUUID};
  for (int i = 2; i <= 4; ++i)
    if (cid.is_set(i)) set_attr(kMore[i - 2], cid.image(i));
}

void ctl_message::set_ack(bool ack) { set_bool(attr::ack, ack); }
void ctl_message::set_mid(const ustring& mid) { set_attr(attr::mid, mid); }
ustring ctl_message::get_mid() const { return get_attr(attr::mid); }
int32_t ctl_message::get_msgver() const { return get_int(attr::msgver); }
void ctl_message::set_client_id(const ustring& v) { set_attr(attr::client_id, v); }
void ctl_message::set_client_name(const ustring& v) { set_attr(attr::client_name, v); }
void ctl_message::set_initiator_agent_ip(const ustring& v) { set_attr(attr::initiator_agent_ip, v); }
void ctl_message::set_conn_key(const ustring& v) { set_attr(attr::conn_key, v); }
void ctl_message::set_last_ctl_man_key(const ustring& v) { set_attr(attr::last_ctl_man_key, v); }

// Needs a nonzero build and a nonzero major or minor: 0.1 with build 5 is written, while 0.0 with
// build 5 and 8.1 with build 0 are refused. A refusal returns false and leaves the attribute as it
// was.
bool ctl_message::set_mcs_version(const version_record& v) {
  if (!((v.major != 0 || v.minor != 0) && v.build != 0)) return false;
  set_attr(attr::mcs_version, v.text());
  return true;
}

void ctl_message::set_requestwid(const widtype& wid) { set_attr(attr::requestwid, wid.image(true)); }
void ctl_message::set_vorsasid(const ustring& v) { set_attr(attr::vorsasid, v); }
void ctl_message::clear_inherit_dataset() { set_attr(attr::inherit_dataset, "false"); }

// The same wid image is written under both wid and targetwid. An empty requester leaves
// requestfrom untouched.
void ctl_message::set_targetwid(const pidtype& pid, const widtype& wid, const ustring& requester) {
  set_pid(pid);
  ustring image = wid.image(true);
  set_attr(attr::wid, image);
  set_attr(attr::targetwid, image);
  if (!requester.isempty()) set_attr(attr::requestfrom, requester);
}

void ctl_message::set_error_reply(const id_record& cid, const pidtype& pid, const widtype& wid, int32_t error_number,
                                  const ustring& description) {
  // The flag bit only suppresses setting ack here; it does not write ack as false.
  if (!xflag_bit(27, 0x800)) set_ack(true);
  set_cid(cid);
  set_pid(pid);
  set_wid(wid);
  set_int(attr::errno_attr, error_number);
  if (!description.isempty()) set_attr(attr::errdesc, description);
}

// The number keeps the caller's value when the attribute is absent, so it must be initialised
// before the call. The description is always reset, and is empty when there is none.
void ctl_message::get_error(int32_t& number, ustring& description) const {
  if (has_attr(attr::errno_)) number = get_int(attr::errno_);
  description = ustring();
  if (has_attr(attr::errdesc)) description = get_attr(attr::errdesc);
}

// On false the caller's reason is unchanged.
bool ctl_message::get_reason(int32_t& reason) const {
  if (!has_attr(attr::reason)) return false;
  reason = get_int(attr::reason);
  return true;
}

// The token is not an attribute of the message but the value attribute of its "token" child.
// Without that child or attribute the result is false and the caller's text stays as it was.
bool ctl_message::get_token(ustring& token) const {
  xml_messagep t = xml->find_child("token");
  if (!t || !t->exists("value")) return false;
  token = t->get_unescaped("value");
  return true;
}

bool ctl_message::get_res_workorder_status(xml_messagep& child, bool& finished) const {
  // Set before the children are counted, so finished is valid even when the method returns false.
  // Only child depends on the result.
  finished = has_attr(attr::finishUTC);
  if (xml->children.size() != 1) {
    if (ctl_message_trace()) debug::printf("ctl_message::get_res_workorder_status wrong number of children");
    return false;
  }
  child = xml->children[0];
  return true;
}

// The two values belong to separate attributes; both are overwritten on each call.
void ctl_message::stamp_duration(datetime when, timespan duration) {
  set_datetime(attr::timestamp, when);
  set_timespan(attr::cumlative_duration, duration);
}

void ctl_message::stamp_conn(datetime when, const ustring& conn_key) {
  set_datetime(attr::timestamp, when);
  set_conn_key(conn_key);
}

void ctl_message::set_browse_request(const ustring& path, const id_record& cid, const pidtype& pid, bool logs_subdir,
                                     bool ignoresize, bool supportbundle) {
  set_attr(attr::path, path);
  set_cid(cid);
  set_pid(pid);
  set_bool(attr::browseclientlogssubdir, logs_subdir);
  set_bool(attr::ignoresize, ignoresize);
  set_bool(attr::supportbundle, supportbundle);
  set_ack(true);
}

// Stores the key twice, under key and under last_ctl_man_key. The result is false only when there
// is no element to write to, which basic_to_message treats as a failed conversion.
bool ctl_message::setkey(const ustring& key) {
  if (ctl_message_trace()) debug::printf("ctl_message::setkey mess:%d key:'%s'", xml ? 1 : 0, key.c_str());
  if (!xml) return false;
  set_attr(attr::key, key);
  // Must run before set_last_ctl_man_key, or the old value would already be gone from the log
  // line. It is logged whether or not message tracing is on.
  if (has_attr(attr::last_ctl_man_key))
    debug::printf("ctl_message::setkey overwriting last_ctl_man_key (old:'%s' new:'%s')",
                  get_attr(attr::last_ctl_man_key).c_str(), key.c_str());
  set_last_ctl_man_key(key);
  return true;
}

// ---- Children and keys ----

void ctl_message::add_child(const ctl_messagep& other) {
  // Only the wrapped element joins the tree, and a null message adds nothing.
  if (other) xml->add_child(other->xml);
}

void ctl_message::add_child(const xml_messagep& element) {
  if (element) xml->add_child(element);
}

void ctl_message::add_children(const xml_messagep& parent) {
  if (!parent) return;
  // Adds the children one by one; the parent element itself and its attributes are not taken over.
  for (const xml_messagep& c : parent->children) xml->add_child(c);
}

// The written length: textsize counts the terminating 0 of the text as well.
int64_t ctl_message::text_size() const { return xml->textsize(0) - 1; }

void ctl_message::dump(const ustring& label) const { xml->dump(label); }

// The counter in front makes repeated calls differ even for an unchanged message, so only the part
// after the dash can be compared as content. The hash covers the whole written text, the mid
// attribute included.
ustring ctl_message::content_id() const {
  uint32_t n = content_counter.fetch_add(1, std::memory_order_relaxed);
  ustring text = xml->write_to_string();
  hashcode h;
  lowhash::hash_buffer(h, text.c_str(), text.bytelength());
  return format_string_std("%u-%s", n, h.to_hex().lower().c_str());
}

// With pid number 12 and a wid image of "w", the suffix "3" gives "12-w-3". An empty suffix and
// "0" both give "12-w", so the two cannot be told apart in the key.
ustring ctl_message::make_key(const pidtype& pid, const widtype& wid, const ustring& suffix) {
  ustring key = format_string_std("%d-%s", pid.number, wid.image(true).c_str());
  if (!suffix.isempty() && !(suffix == ustring("0"))) key = key + "-" + suffix;
  return key;
}

// Appends to out without clearing it. The new messages wrap the children themselves, so setting an
// attribute on one changes this message's tree.
void ctl_message::children_as_messages(std::vector<ctl_messagep>& out) const {
  for (const xml_messagep& c : xml->children)
    if (c) out.emplace_back(new ctl_message(c));
}

// The tag of a child is not checked: each child counts as a parameter, and its key and value
// attributes are read unescaped. Entries already in the map are not cleared first.
void ctl_message::params_to_map(tassoc<ustring, ustring>& map) const {
  for (const xml_messagep& c : xml->children)
    if (c) map.set(c->get_unescaped("key"), c->get_unescaped("value"));
}

// Writes one pair in the form that params_to_map reads back: a "param" child with the attributes
// key and value.
bool ctl_message::paramlistiter::visit(const ustring& key, const ustring& value) {
  xml_messagep p(new xml_message(ustring("param")));
  p->set("key", key);
  p->set("value", value);
  element_->add_child(p);
  return true;
}

// Both the empty text and a lone "0" count as no id; "00" does not.
bool ctl_message::is_empty_mid(const ustring& mid) {
  return mid.isempty() || (mid.bytelength() == 1 && mid.c_str()[0] == '0');
}

// ---- Logging and copying ----

namespace {

// Walks an element and its descendants without recursion, so that no nesting depth can exhaust the
// stack; visit answers whether to go on below the element.
template <class Visit>
void walk(const xml_messagep& root, Visit visit) {
  // Holds bare pointers, so the caller's root must keep the tree alive and visit must not detach
  // elements still waiting here.
  std::vector<xml_message*> pending{root.get()};
  while (!pending.empty()) {
    xml_message* m = pending.back();
    pending.pop_back();
    if (!m || !visit(*m)) continue;
    // Pushed last to first because the stack gives back the newest entry; the elements are thus
    // visited in document order.
    for (auto c = m->children.rbegin(); c != m->children.rend(); ++c) pending.push_back(c->get());
  }
}

constexpr const char kMasked[] = "****";

// Goes by the type attribute in any letter case, so "Password" counts too.
bool is_password_typed(const xml_message& m) { return m.get_unescaped("type").equals_nocase("password"); }

// The start of an element as the writer writes it ("<tag" and the attributes), with the secrets
// it carries masked: the root's ticket reads "XXX"; every attribute named as a secret, the value of
// a password-typed element and of a flag element whose name names a secret flag (an alias of the
// password flag too) read "****"; so does every attribute of an element that is secret as a whole.
std::string masked_start(const xml_message& m, bool root, bool whole) {
  // The masking is done on a childless copy, so the message being logged keeps its real values.
  xml_messagep head(new xml_message(m.tag));
  xml_message::copy_attributes(*head, m);
  const ustring ticket = attr_key(ctl_message::attr::ticket);
  for (const ustring& name : head->keys()) {
    // The root's ticket is left out here because it gets its own mark below. When the element is
    // secret as a whole there is no such exception.
    if (whole || (!(root && name.equals(ticket)) && is_secret_key(name.to_std()))) head->set_escaped(name, kMasked);
  }
  if (!whole) {
    if (root && head->exists(ticket)) head->set_escaped(ticket, "XXX");
    // On the root, a type of "password" does not mask the value, in line with mask_passwords,
    // which passes over the root as well. The check by flag name applies at every level.
    if (head->exists("value") && ((!root && is_password_typed(m)) || flag_reference_is_secret(m.get_unescaped("name"))))
      head->set_escaped("value", kMasked);
  }
  // A lone element without children or text is written "<tag ... />".
  std::string text = head->write_to_string("", false).to_std();
  // Drops the closing " />", three characters, so that <a b="1" /> becomes <a b="1" and log_image
  // can add either " />" or ">".
  if (text.size() >= 3) text.resize(text.size() - 3);
  return text;
}

}  // namespace

// Changes the tree for good, so it belongs on a copy if the values are still needed. The root is
// skipped, and only value attributes are overwritten, not the text of elements.
void ctl_message::mask_passwords(const xml_messagep& element) {
  walk(element, [&](xml_message& m) {
    if (&m != element.get() && m.exists("value") && is_password_typed(m)) m.set_escaped("value", kMasked);
    return true;
  });
}

void ctl_message::log_image(ustring& out, const char* line_break) const {
  // Written here as the writer writes a tree (two blanks of indentation a level, the line break
  // after each element), one element at a time without recursion and without copying the tree. An
  // element whose tag names a secret (a session ticket, a token) is shown with every value and
  // text masked, its descendants too. Levels deeper than any parser accepts (only a message built
  // here can have them) are not shown: one line says so in their place.
  const std::string suffix = line_break ? line_break : "";
  // One step of the output still to be done. An element with children is pushed a second time with
  // closing set, to write its text and end tag once its children are out.
  struct frame {
    const xml_message* m;
    size_t depth;
    bool whole;  // secret as a whole
    bool closing;
  };
  std::string text;
  std::vector<frame> pending{{xml.get(), 0, false, false}};
  while (!pending.empty()) {
    const frame f = pending.back();
    pending.pop_back();
    const xml_message& m = *f.m;
    const fileref body = m.get_text_fileref();
    const int64_t body_size = body.isnull() ? 0 : body.size();
    const std::string margin(2 * f.depth, ' ');
    const std::string tag = m.tag.to_std();
    if (f.closing) {
      // For a secret element the mask depends on the text being set, not on its length, so an
      // empty text is shown as "****" too.
      if (f.whole && body.isset())
        text += kMasked;
      else if (body_size > 0)
        text += body.to_ustring().to_std();
      else
        text += margin;
      // A text after children runs straight into the end tag; without one, the end tag is indented
      // by the margin to line up with its start tag.
      text += "</" + tag + ">" + suffix;
      continue;
    }
    // Secrecy passes down through the frames, so all descendants of a secret element are masked
    // too. The root's own tag is not tested, so a message is not blanked out because of its type
    // name.
    const bool whole = f.whole || (f.depth > 0 && is_secret_key(tag));
    const bool has_body = whole ? body.isset() : body_size > 0;
    text += margin + masked_start(m, f.depth == 0, whole);
    if (m.children.empty() && !has_body) {
      text += " />" + suffix;
      continue;
    }
    text += ">";
    if (m.children.empty()) {
      text += whole ? std::string(kMasked) : body.to_ustring().to_std();
      text += "</" + tag + ">" + suffix;
      continue;
    }
    text += suffix;
    // Pushed before the children, so it is popped only after all of them and their descendants are
    // written.
    pending.push_back({f.m, f.depth, whole, true});
    // With a limit of 3, depths 0 to 2 would be written, and an element at depth 2 that has
    // children would get the note in their place. Its closing frame is already pending, so the end
    // tag still follows.
    if (f.depth + 1 >= static_cast<size_t>(xml_message::MAX_DEPTH)) {
      text += std::string(2 * (f.depth + 1), ' ') + "<!-- deeper levels not shown -->" + suffix;
      continue;
    }
    // Reversed for document order, as in walk. Null children are dropped here because the loop
    // dereferences every frame.
    for (auto c = m.children.rbegin(); c != m.children.rend(); ++c)
      if (c->get()) pending.push_back({c->get(), f.depth + 1, whole, false});
  }
  out = ustring(text);
}

// Allocates no new id, so the copy has whatever mid the clone carries. Callers needing a distinct
// message must set one.
ctl_messagep ctl_message::copy(bool with_children) const {
  return ctl_messagep(new ctl_message(xml->clone(with_children)));
}

// ---- Requests and events ----

ctl_message::basic_message::basic_message(int32_t type_, const ustring& key_)
    : type(type_), key(key_), originprocid(message_process_id()) {
  // Without a current uapp the name stays empty, and the message then carries an empty originapp.
  if (uapp* app = uapp::current()) originapp = app->short_name();
}

ustring ctl_message::basic_message::image() const {
  return format_string_std("mess: type='%s', key='%s', originapp='%s', originprocid='%u'", type_image(type).c_str(),
                           key.c_str(), originapp.c_str(), originprocid);
}

namespace {

// Whether a request kind lies strictly between the first and the last. No kind does today, so
// the check takes the bounds as values: written with the constants, compilers see it never holds.
bool request_kind_defined(int32_t id, int32_t first, int32_t last) { return id > first && id < last; }

}  // namespace

ctl_message::ctl_request::ctl_request(const ustring& key_, int32_t id_)
    : basic_message(ctl_mtype::ctl_request, key_), id(id_) {
  if (!request_kind_defined(id, first_request_id, last_request_id))
    debug::assertfailed(false, "ctl_request::ctor invalid request type", __FILE__, __LINE__);
}

// The base class is named explicitly, since a plain image() would call this same method again.
ustring ctl_message::ctl_request::image() const {
  return format_string_std("request: ID=%d (%s) %s", id, "", basic_message::image().c_str());
}

ctl_message::ctl_event::ctl_event(const ustring& key_, int32_t id_, const ustring& trigger_, const ustring& status_)
    : basic_message(ctl_mtype::ctl_event, key_), id(id_), trigger(trigger_), status(status_) {
  // target_completed is the only event id accepted; another one is reported, but the fields are
  // already set by then.
  if (id != target_completed) debug::assertfailed(false, "ctl_event::ctor invalid event type", __FILE__, __LINE__);
}

ustring ctl_message::ctl_event::image() const {
  return format_string_std("event: ID=%d (%s), trigger='%s' status='%s' %s", id,
                           id == target_completed ? "target_completed" : "", trigger.c_str(), status.c_str(),
                           basic_message::image().c_str());
}

namespace {

// Shared by requests and events. The record's type becomes the tag, while id, the kind within that
// type, goes into the type attribute. Each call creates a message with a new mid, so converting a
// record twice gives two distinct ids. Returns null if the type check or setkey fails.
ctl_messagep basic_to_message(const ctl_message::basic_message& b, int32_t id) {
  ctl_messagep m(new ctl_message(b.type));
  if (!m->check_message_type(b.type) || !m->setkey(b.key)) return ctl_messagep();
  m->set_attr(ctl_attr::originapp, b.originapp);
  // The process id is held unsigned and cast because set_int takes a signed value.
  m->set_int(ctl_attr::processid, static_cast<int32_t>(b.originprocid));
  m->set_int(ctl_attr::type, id);
  return m;
}

}  // namespace

ctl_messagep ctl_message::ctl_request::to_message() const { return basic_to_message(*this, id); }

ctl_messagep ctl_message::ctl_event::to_message() const {
  ctl_messagep m = basic_to_message(*this, id);
  // The conversion may have given null, which is passed on to the caller, who has to check for it.
  if (m) {
    m->set_attr(attr::trigger, trigger);
    m->set_attr(attr::status, status);
  }
  return m;
}
