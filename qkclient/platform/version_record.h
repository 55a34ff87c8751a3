// version_record: a product version "major.minor.release-build" with an optional build number
// ("_B"), hotfix number ("_HF") and short tag, as the administrator server announces it in the
// control-message attribute "mcs_version"; parsed from and written as text.
//
// Thread safety: a plain value; the four constant records never change and may be read anywhere.
#pragma once

#include <cstdint>

#include "text/ustring.h"

struct version_record {
  static constexpr int TAG_SIZE = 32;

  version_record() = default;
  constexpr version_record(uint16_t major_, uint16_t minor_, uint16_t release_, uint16_t build_)
      : major(major_), minor(minor_), release(release_), build(build_) {}
  // Copies the four main numbers only; build number, hotfix and tag start empty.
  version_record(const version_record& other)
      : major(other.major), minor(other.minor), release(other.release), build(other.build) {}
  version_record& operator=(const version_record&) = default;
  // All zero, then parse.
  explicit version_record(const ustring& text);

  // All-or-nothing: a text that is not a version leaves the record unchanged and gives false.
  bool parse(const ustring& text);
  // "%hu.%hu.%hu-%hu": the four main numbers.
  ustring image() const;
  // The image, then "_B<n>", "_HF<n>" and "_<tag>" for the parts that are set. Parses back to
  // the same record.
  ustring text() const;
  bool equals(const version_record& other) const;
  // Below 7.1.0-0 by major, minor, release, build and build number; hotfix and tag take no part.
  bool is_older_than_7_1() const;
  // Whether the record is worth sending as "mcs_version": a known major/minor and a build.
  bool is_mcs_version_writable() const;

  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t release = 0;
  uint16_t build = 0;
  uint16_t bnum = 0;
  uint32_t hotfix = 0;
  char tag[TAG_SIZE] = {};  // zero-padded; a tag of exactly 32 bytes has no terminating zero
};

// The bytes of a 32-byte field up to its first zero byte (all 32 when there is none).
ustring ustring_from_field32(const char* field);
// At most 32 bytes of text into the field, the rest padded with zero bytes.
void copy_ustring_to_field32(const ustring& text, char* field);

// The versions the program compares the administrator server's version with.
extern const version_record version_7_0_0;
extern const version_record version_7_1_0;
extern const version_record version_7_0_100;
extern const version_record version_7_1_100;
