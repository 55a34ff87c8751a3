/*
 * Collects the facts that identify a build (program version, compile time, system, processor,
 * message format and library versions) and renders them for reports. Two constructors gather them
 * from the running process through fill() and then set the program version; the third takes them
 * from a stream that write() produced, so they describe the build that wrote it. The processor
 * probe is the one piece of shared mutable state, held in an atomic that fill() consults each
 * time. The report functions at the end only format an object already filled.
 */
#include "platform/buildinfo.h"

#include <lzo/lzoconf.h>
#include <openssl/crypto.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <atomic>
#include <istream>
#include <ostream>
#include <string>

#include "text/format.h"

namespace {

constexpr const char* kVersionText = "7.2.101-32";
// The control-message format version.
constexpr int kMsgMajor = 13;
constexpr int kMsgMinor = 10;

bool uname_machine(std::string& machine) {
  utsname u{};
  if (uname(&u) != 0 || !u.machine[0]) return false;
  machine = u.machine;
  return true;
}

// Never null: it starts at uname_machine, and set_machine_probe puts that back when handed null.
std::atomic<buildinfo::machine_probe> g_machine_probe{&uname_machine};

// The operating system the program runs on, as uname names it: its name ("Linux") and its name
// with the kernel's release ("Linux 6.1.0-18-amd64"). The Windows identity the plug-in's own code
// consults (the version record) is a stand-in; the reports name the system itself.
void uname_system(ustring& name, ustring& version) {
  utsname u{};
  if (uname(&u) != 0 || !u.sysname[0]) {
    name = version = ustring("Unknown");
    return;
  }
  name = ustring(u.sysname);
  // Without a release the version is just the name, so no trailing space is left.
  version = u.release[0] ? ustring((std::string(u.sysname) + " " + u.release).c_str()) : name;
}

// Takes a plain integer, so a value outside the known kinds is possible and gives
// "VERSION_NOT_SET".
const char* version_of_kind(int32_t kind) {
  switch (kind) {
    case buildinfo::KIND_NO_VERSION:
      return "NO_VERSION";
    case buildinfo::KIND_1:
      return "7.2.1-32";
    case buildinfo::KIND_RELEASE:
      return kVersionText;
    default:
      return "VERSION_NOT_SET";
  }
}

}  // namespace

ustring buildinfo_version_text() { return ustring(kVersionText); }

buildinfo::buildinfo(const ustring& appname) : appname_(appname) {
  fill();
  appversion_ = kVersionText;
}

buildinfo::buildinfo(int32_t build_kind) {
  fill();
  set_appversion(build_kind);
}

buildinfo::buildinfo(std::istream& in) { read(in); }

// Leaves appname_ and appversion_ alone; the constructors set those. The date and time are those
// of compiling this source file, so they stay unchanged when only other sources are rebuilt.
void buildinfo::fill() {
  date_ = __DATE__;
  time_ = __TIME__;
  uname_system(osname_, osversion_);
  std::string machine;
  machine_probe probe = g_machine_probe.load(std::memory_order_relaxed);
  processortype_ = probe && probe(machine) ? processor_type_of(machine) : ustring("Unknown");
  msgversion_ = format_string("%d-%d", kMsgMajor, kMsgMinor);
  // The library calls here and below ask the libraries loaded at run time, which can differ from
  // the headers compiled against.
  sslversion_ = format_string("TLSv1   %s", OpenSSL_version(OPENSSL_VERSION));
  zlibversion_ = format_string("%s", zlibVersion());
  lzoversion_ = format_string("%s %s", lzo_version_string(), lzo_version_date());
}

void buildinfo::set_appversion(int32_t build_kind) { appversion_ = version_of_kind(build_kind); }

ustring buildinfo::date() const { return date_ + " " + time_; }

void buildinfo::set_machine_probe(machine_probe probe) {
  // Relaxed order is enough, as the pointer publishes no other data.
  g_machine_probe.store(probe ? probe : &uname_machine, std::memory_order_relaxed);
}

// The match is exact and case-sensitive: "x86_64" gives "AMD64", while a name not in the table,
// such as "riscv64", comes back unchanged.
ustring buildinfo::processor_type_of(const std::string& machine) {
  static const struct {
    const char* machine;
    const char* type;
  } names[] = {{"x86_64", "AMD64"}, {"amd64", "AMD64"}, {"i386", "x86"},      {"i486", "x86"},
               {"i586", "x86"},     {"i686", "x86"},    {"aarch64", "ARM64"}, {"arm64", "ARM64"}};
  for (const auto& n : names)
    if (machine == n.machine) return ustring(n.type);
  return ustring(machine);
}

// The field order is the stream format: read() must list the same fields in the same order.
void buildinfo::write(std::ostream& out) const {
  for (const ustring* f : {&appname_, &date_, &time_, &appversion_, &osname_, &osversion_, &processortype_,
                           &msgversion_, &sslversion_, &zlibversion_, &lzoversion_}) {
    f->write(out);
    out << '\n';
  }
}

// Stops at the first field that fails; the fields before it already hold their new values.
bool buildinfo::read(std::istream& in) {
  for (ustring* f : {&appname_, &date_, &time_, &appversion_, &osname_, &osversion_, &processortype_, &msgversion_,
                     &sslversion_, &zlibversion_, &lzoversion_}) {
    // ustring::read never takes more than the stream delivers, whatever length it announces.
    if (!f->read(in)) return false;
  }
  return true;
}

// Date and time stay separate here, whereas date() joins them for the reports.
element_shape buildinfo::element() const {
  element_shape e("build");
  e.set("appname", appname_);
  e.set("date", date_);
  e.set("time", time_);
  e.set("appversion", appversion_);
  e.set("osname", osname_);
  e.set("osversion", osversion_);
  e.set("processortype", processortype_);
  e.set("msgversion", msgversion_);
  e.set("sslversion", sslversion_);
  e.set("zlibversion", zlibversion_);
  e.set("lzoversion", lzoversion_);
  return e;
}

ustring version_report_line(const buildinfo& info) {
  return ustring("version=") + info.appversion() + " date=" + info.date() + " msg=" + info.msgversion() +
         " SSL=" + info.sslversion() + " Zlib=" + info.zlibversion() + " LZO=" + info.lzoversion() +
         " platform=" + info.osname() + " OS=" + info.osversion() + " Processor=" + info.processortype();
}

// Labels are padded to 13 characters so that the values line up. The line break goes before each
// line but the first, and the last one is added on return.
ustring version_report_text(const buildinfo& info) {
  const std::pair<const char*, ustring> lines[] = {
      {"version:     ", info.appversion()},    {"build date:  ", info.date()},
      {"msg format:  ", info.msgversion()},    {"SSL:         ", info.sslversion()},
      {"Zlib:        ", info.zlibversion()},   {"LZO:         ", info.lzoversion()},
      {"platform:    ", info.osname()},        {"OS version:  ", info.osversion()},
      {"Processor:   ", info.processortype()},
  };
  ustring text("  ");
  bool first = true;
  for (const auto& [label, value] : lines) {
    if (!first) text = text + "\n  ";
    first = false;
    text = text + label + value;
  }
  return text + "\n";
}
