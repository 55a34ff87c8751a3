// buildinfo: the running program and its surroundings in eleven texts (the application's name, when
// it was built, its version, the operating system, the processor type, the control-message format
// version and the versions of the TLS, zlib and LZO libraries), as the version output, the user-log
// header and the registration with the administrator server report them.
// A plain value built once by its creator; the OS texts name the system the program runs on
// ("Linux", "Linux <kernel release>"), as uname gives them.
// The machine probe is set before other threads start.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "text/element_shape.h"
#include "text/ustring.h"

// The application version every build of this program announces.
ustring buildinfo_version_text();

class buildinfo {
 public:
  // Build kinds and their application versions.
  enum : int32_t { KIND_NO_VERSION = 0, KIND_1 = 1, KIND_RELEASE = 2 };

  // Eleven empty texts.
  buildinfo() = default;
  // Every field, for the named application, with the application version of this build.
  explicit buildinfo(const ustring& appname);
  // Every field, without an application name, with the version of the build kind.
  explicit buildinfo(int32_t build_kind);
  // The eleven fields in the stream form; fields the stream does not hold stay empty.
  explicit buildinfo(std::istream& in);

  // "NO_VERSION", "7.2.1-32", "7.2.101-32", or "VERSION_NOT_SET" for any other kind.
  void set_appversion(int32_t build_kind);
  void set_appname(const ustring& name) { appname_ = name; }

  ustring appname() const { return appname_; }
  ustring appversion() const { return appversion_; }
  ustring osname() const { return osname_; }
  ustring msgversion() const { return msgversion_; }
  ustring osversion() const { return osversion_; }
  ustring sslversion() const { return sslversion_; }
  ustring zlibversion() const { return zlibversion_; }
  ustring lzoversion() const { return lzoversion_; }
  ustring processortype() const { return processortype_; }
  // The build's date, a blank and its time.
  ustring date() const;

  // Stream form: each field in the text-stream form of ustring and a line break, in field order.
  void write(std::ostream& out) const;
  // False when the stream ends before the eleventh field; the fields read so far are kept.
  bool read(std::istream& in);

  // The "build" element: the eleven fields as attributes, in field order.
  element_shape element() const;

  // Where the processor type comes from: the machine name of uname by default. A probe answers
  // false when it cannot tell; tests put their own.
  using machine_probe = bool (*)(std::string& machine);
  static void set_machine_probe(machine_probe probe);
  // The processor type of a machine name in the names Windows gives ("AMD64", "x86", "ARM64");
  // other names as they are.
  static ustring processor_type_of(const std::string& machine);

 private:
  void fill();

  ustring appname_, date_, time_, appversion_, osname_, osversion_, processortype_, msgversion_, sslversion_,
      zlibversion_, lzoversion_;
};

// "version=... date=... msg=... SSL=... Zlib=... LZO=... platform=... OS=... Processor=...", one line.
ustring version_report_line(const buildinfo& info);
// Nine labelled lines, each value in column 16, the first after two blanks, the last ending the text.
ustring version_report_text(const buildinfo& info);
