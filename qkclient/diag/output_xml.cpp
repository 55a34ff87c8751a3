/*
 * Builds and reads log records held as one named element with text attributes. The constructors
 * that take a type name the element after it and fill in that type's attributes. The typed setters
 * turn values into text and meet in set_raw, where attr_name picks the attribute's name and
 * numbers the arguments. Readers go the other way: they look the name up, unescape the value and
 * convert it, with a fallback for a missing one. Reading a whole record from XML text needs a
 * parser installed through set_parser beforehand.
 */
#include "diag/output_xml.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/strassoc.h"
#include "diag/debug.h"
#include "platform/buildinfo.h"
#include "text/entities.h"

namespace {

// Indexed by the enum's value, so both tables must keep the order of the enumerators, end marker
// included. The strings are what a record shows, such as "env-locale-cs" with hyphens.
const char* const kTypeNames[] = {"none", "unknown", "msgheader", "logheader", "msg", "log", "end_of_mtype_enum"};
const char* const kAttrNames[] = {
    "none",     "id",       "platform", "process_id", "version",       "tz",
    "language", "region",   "txt",      "sev",        "timestamp",     "level",
    "arg",      "encoding", "path",     "interim",    "env-locale-cs", "end_of_mattr_enum"};

// Formats into 512 bytes and cuts off what does not fit. Numbers and argument names come through
// here; set_text hands its value to set_raw directly, so long texts are not cut.
std::string text_of(const char* fmt, ...) QK_PRINTF(1, 2);
std::string text_of(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

std::atomic<output_xml::text_parser> g_text_parser{nullptr};

}  // namespace

void output_xml::set_parser(text_parser parser) { g_text_parser.store(parser); }

output_xml::output_xml(const ustring& text) {
  if (text.charlength() < 3) return;
  // Loaded once, so the null test and the call use the same pointer even if set_parser runs in
  // between.
  text_parser parse = g_text_parser.load();
  if (!parse) {
    debug::printf("output_xml: no XML parser is linked; the record is left empty");
    return;
  }
  // Parsed into a local first, so a failed parse leaves element_ empty whatever the parser had
  // already filled in.
  log_element parsed;
  if (parse(text, parsed)) element_ = std::move(parsed);
}

// A wrong type is reported through the debug log: output_xml_test passes msg here and finds the
// assert line there.
output_xml::output_xml(mtype ty, int32_t id) : element_(image_of(ty)) {
  debug::assertfailed(ty == mtype::log, "ty == type::log", "output_xml", __LINE__);
  set_int(mattr::id, id);
}

output_xml::output_xml(mtype ty, int32_t id, int32_t sev, int64_t timestamp, int32_t level) : element_(image_of(ty)) {
  debug::assertfailed(ty == mtype::log, "ty == type::log", "output_xml", __LINE__);
  set_int(mattr::id, id);
  set_int(mattr::sev, sev);
  set_int64(mattr::timestamp, timestamp);
  // Left out at 0 or below; get_int then reads the missing level as 0.
  if (level > 0) set_int(mattr::level, level);
}

output_xml::output_xml(mtype ty, const ustring& process_id, const ustring& tz, const ustring& platform)
    : element_(image_of(ty)) {
  debug::assertfailed(ty == mtype::logheader, "ty == type::logheader", "output_xml", __LINE__);
  set_text(mattr::process_id, process_id);
  set_text(mattr::version, buildinfo_version_text());
  set_text(mattr::tz, tz);
  // The code-set text of the environment's locale: nothing fills it in this program.
  set_text(mattr::platform, platform);
}

output_xml::output_xml(mtype ty, int32_t id, const ustring& text) : element_(image_of(ty)) {
  debug::assertfailed(ty == mtype::msg, "ty == type::msg", "output_xml", __LINE__);
  set_int(mattr::id, id);
  set_text(mattr::txt, text);
}

output_xml::output_xml(mtype ty, const ustring& version, const ustring& encoding, const ustring& language,
                       const ustring& region)
    : element_(image_of(ty)) {
  debug::assertfailed(ty == mtype::msgheader, "ty == type::msgheader", "output_xml", __LINE__);
  set_text(mattr::version, version);
  set_text(mattr::encoding, encoding);
  set_text(mattr::language, language);
  set_text(mattr::region, region);
}

output_xml::output_xml(mtype ty) : element_(image_of(ty)) {}

// The bound includes the end marker, which has its own entry in the table. A negative value, or 7
// and above, gives "unassigned".
const char* output_xml::image_of(mtype ty) {
  auto i = static_cast<int32_t>(ty);
  return i >= 0 && i <= static_cast<int32_t>(mtype::end_of_mtype_enum) ? kTypeNames[i] : "unassigned";
}

const char* output_xml::image_of(mattr a) {
  auto i = static_cast<int32_t>(a);
  return i >= 0 && i <= static_cast<int32_t>(mattr::end_of_mattr_enum) ? kAttrNames[i] : "unassigned";
}

// Case is ignored. A null name matches nothing and gives unknown.
output_xml::mtype output_xml::type_of_name(const char* name) {
  for (int32_t i = 0; i <= static_cast<int32_t>(mtype::end_of_mtype_enum); ++i)
    if (name && strcasecmp(name, kTypeNames[i]) == 0) return static_cast<mtype>(i);
  return mtype::unknown;
}

std::string output_xml::arg_name(int32_t n) const { return text_of("%s%d", "arg", n); }

// A call for mattr::arg uses up a number, so a setter must come here just once per value: the
// first gives arg1, the second arg2. Other attributes have a fixed name.
std::string output_xml::attr_name(mattr a) {
  if (a == mattr::arg) return arg_name(next_arg_++);
  return image_of(a);
}

void output_xml::set_raw(mattr a, const std::string& text) { element_.set(attr_name(a), text); }

void output_xml::set_text(mattr a, const ustring& value) { set_raw(a, value.to_std()); }
void output_xml::set_int(mattr a, int32_t value) { set_raw(a, text_of("%d", value)); }
void output_xml::set_uint(mattr a, uint32_t value) { set_raw(a, text_of("%u", value)); }
void output_xml::set_ulong(mattr a, uint32_t value) { set_raw(a, text_of("%u", value)); }
void output_xml::set_short(mattr a, int16_t value) { set_raw(a, text_of("%hd", value)); }
void output_xml::set_ushort(mattr a, uint16_t value) { set_raw(a, text_of("%hu", value)); }
void output_xml::set_long(mattr a, int32_t value) { set_raw(a, text_of("%d", value)); }
void output_xml::set_int64(mattr a, int64_t value) { set_raw(a, text_of("%lld", static_cast<long long>(value))); }
void output_xml::set_double(mattr a, double value) { set_raw(a, text_of("%f", value)); }
// The upper clamp keeps the text inside text_of's buffer: the largest double has 309 digits before
// the point, so sign, point and 99 decimals make 410 characters. A negative count becomes 0, since
// printf treats a negative precision as absent and would print six decimals.
void output_xml::set_double_digits(mattr a, double value, int digits) {
  set_raw(a, text_of("%.*f", digits < 0 ? 0 : (digits > 99 ? 99 : digits), value));
}
void output_xml::set_bool(mattr a, bool value) { set_raw(a, value ? "true" : "false"); }

// For mattr::arg this looks for a plain "arg", a name the setters do not write; numbered arguments
// are found through has_arg and the readers that take a number.
bool output_xml::has_attr(mattr a) const { return element_.has(image_of(a)); }
bool output_xml::has_arg(int32_t n) const { return element_.has(arg_name(n)); }

// A missing attribute and an empty one both give an empty string, so callers that must tell them
// apart need has_attr or has_arg.
std::string output_xml::value_of(const std::string& name) const {
  const std::string* v = element_.get(name);
  return v ? xml_unescape(ustring(*v)).to_std() : std::string();
}

ustring output_xml::get_text(mattr a) const { return ustring(value_of(image_of(a))); }
ustring output_xml::get_text(int32_t arg) const { return ustring(value_of(arg_name(arg))); }

// Numbers read as the string tables read theirs: the leading number, saturated, 0 for none.
int32_t output_xml::get_int(mattr a) const { return strassoc::to_int(get_text(a)); }

int32_t output_xml::get_int(int32_t arg) const { return strassoc::to_int(get_text(arg)); }

uint32_t output_xml::get_uint(mattr a) const { return strassoc::to_uint(get_text(a)); }

double output_xml::get_double(mattr a) const { return strassoc::to_double(get_text(a)); }

int64_t output_xml::get_int64(mattr a) const { return strassoc::to_int64(get_text(a)); }

int64_t output_xml::get_int64(int32_t arg) const { return strassoc::to_int64(get_text(arg)); }

// Takes true and false in upper or lower case, and 1 and 0. Other text, such as "yes", gives def
// just as a missing value does.
bool output_xml::get_bool(mattr a, bool def) const {
  std::string v = value_of(image_of(a));
  if (strcasecmp(v.c_str(), "true") == 0 || v == "1") return true;
  if (strcasecmp(v.c_str(), "false") == 0 || v == "0") return false;
  return def;
}

ustring output_xml::image() const { return ustring(element_.write_to_string("\n", true)); }
