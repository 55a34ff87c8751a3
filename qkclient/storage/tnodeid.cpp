/*
 * Converts three kinds of identifier between text and value: 16-bit data centre numbers, 32-bit
 * node ids that carry a data centre in their upper half, and server-system ids made of a creation
 * time and a hardware address. Bad text does not throw from the constructors; it is logged or
 * skipped and leaves a none or initial value, so callers have to check the result. The node id
 * parser relies on the data centre parser for the part before the dot.
 */
#include "storage/tnodeid.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/debug.h"

namespace {

// The text read as hexadecimal with "%x"; 0 when nothing could be read.
uint32_t read_hex(const char* text) {
  unsigned value = 0;
  if (sscanf(text, "%x", &value) != 1) value = 0;
  return value;
}

std::string upper_hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%X", value);
  return text;
}

}  // namespace

// ---- Data centres ----

std::string tdatacenter::exception::describe() const {
  return "Bad datacenterid " + std::string(tdatacenter(value).image().c_str()) + "\n" + uexception::describe();
}

bool tdatacenter::isdatacenterimage(const ustring& text) { return !text.isempty() && text.ishexstring(); }

tdatacenter::tdatacenter(const ustring& text) {
  if (isdatacenterimage(text)) {
    // Only the low 16 bits are kept, so "12345" gives 0x2345.
    value = static_cast<uint16_t>(read_hex(text.c_str()) & 0xFFFF);
  } else {
    debug::error("tdatacenter::tdatacenter bad image '%s'", text.c_str());
    value = NONE;
  }
}

ustring tdatacenter::image() const {
  if (value == NONE) return ustring("(none)");
  return ustring(upper_hex(value));
}

// ---- Node ids ----

std::string tnodeid::exception::describe() const {
  return "Bad nodeid " + std::string(tnodeid(value).image().c_str()) + "\n" + uexception::describe();
}

// Two forms are accepted: one hexadecimal number, or two joined by a dot.
bool tnodeid::isnodeidimage(const ustring& text) {
  if (text.ishexstring()) return true;
  const char* p = text.c_str();
  const char* dot = strchr(p, '.');
  if (!dot) return false;
  return ustring(p, static_cast<int>(dot - p)).ishexstring() && ustring(dot + 1).ishexstring();
}

tnodeid::tnodeid(const ustring& text) {
  if (text.isempty()) return;
  if (!isnodeidimage(text)) {
    debug::error("tnodeid::tnodeid bad image '%s'", text.c_str());
    return;
  }
  const char* p = text.c_str();
  const char* dot = strchr(p, '.');
  if (dot) {
    ustring dc(p, static_cast<int>(dot - p));
    ustring id(dot + 1);
    debug::assertfailed(tdatacenter::isdatacenterimage(dc) && id.ishexstring(),
                        "tdatacenter::isdatacenterimage(dc) && id.ishexstring()", "tnodeid", __LINE__);
    // "1.2A" gives 0x0001002A. The part after the dot is cut to 16 bits, so it cannot spill into
    // the data centre.
    value = static_cast<uint32_t>(tdatacenter(dc).value) << 16 | (read_hex(id.c_str()) & 0xFFFF);
  } else {
    // Without a dot the text is the whole 32-bit value: "12A" is read as 0x12A, and image() prints
    // it as "0.12A".
    value = read_hex(p);
  }
}

ustring tnodeid::image() const {
  if (value == NONE) return ustring("(none)");
  return ustring(upper_hex(value >> 16) + "." + upper_hex(value & 0xFFFF));
}

// ---- Server-system ids ----

tzelid::tzelid(const ustring& text) {
  const char* p = text.c_str();
  const char* at = strrchr(p, '@');
  ustring head = at ? ustring(p, static_cast<int>(at - p)) : text;
  if (head.isempty() || !head.isnumber()) return;
  unsigned created = 0;
  if (sscanf(head.c_str(), "%u", &created) != 1) created = 0;
  if (!at) {
    createtime = created;
    return;
  }
  try {
    // The address is parsed before the time is stored: if parse throws, neither member has been
    // set, and no half-read id remains.
    address = tmacaddr::parse(ustring(at + 1));
    createtime = created;
  } catch (const uexception&) {
    debug::printf("tzelid::tzelid bad hardware address in '%s'", p);
  }
}

bool tzelid::isvalid() const { return createtime != 0 && !address.isnull(); }

// A null address matches any address with the same time. Equality is therefore not transitive: one
// id without an address can equal two ids that differ from each other.
bool tzelid::operator==(const tzelid& other) const {
  if (createtime != other.createtime) return false;
  if (address == other.address) return true;
  if (address.isnull() || other.address.isnull()) {
    debug::printf("tzelid::operator== using createtime only");
    return true;
  }
  return false;
}

ustring tzelid::image() const {
  return ustring(std::to_string(createtime) + "@" + address.mac_address_image().c_str());
}
