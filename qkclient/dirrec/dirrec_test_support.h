// Test support of the directory records and elements: a debug object with tracing on whose lines
// are captured (a failed assertion is reported and returns, as in the program), the flag words the
// element code reads cleared before and after each test, and blocks written and compared as hex.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/hashcode.h"
#include "base/xflag.h"
#include "capture.h"
#include "diag/debug.h"
#include "dirrec/direlem.h"
#include "file/filemem.h"
#include "file/fileref.h"

// "0a 1b ff": the block's bytes in lower-case hex, one blank between bytes; "" for no bytes.
inline std::string hex_of(const fileref& f) {
  std::string out;
  const int32_t n = f.size();
  for (int32_t i = 0; i < n; ++i) {
    unsigned char b = 0;
    f.getdata(i, 1, &b);
    char two[4];
    snprintf(two, sizeof two, "%02x", b);
    if (i > 0) out += ' ';
    out += two;
  }
  return out;
}

// A memory block of the bytes written as hex, blanks ignored ("01 00 ff" or "0100ff").
inline fileref block_of(const std::string& hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      bytes += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  fileref f;
  f.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  return f;
}

// n copies of the byte, as hex.
inline std::string hex_run(int n, const char* byte) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += byte;
  }
  return out;
}

// A hash of 20 copies of the byte.
inline hashcode hash_filled(unsigned char b) {
  hashcode h;
  for (int i = 0; i < hashcode::SIZE; ++i) h.data()[i] = b;
  return h;
}

// An empty growable memory block: a listing or a stream to append to.
inline fileref growable_block() {
  fileref f;
  f.attach(new filelist(0));
  return f;
}

// A Unix file a.txt of 5 bytes, hash 11..11, mtime 0x5F000000, mode 0100644, owner 1000, group 100.
inline DIRELEM unix_file_element() {
  DIRELEM e;
  e.set_hash(hash_filled(0x11), false);
  e.set_file_name("a.txt");
  e.set_base_mtime(0x5F000000);
  e.set_sizes(5);
  e.mark_extended_block();
  e.set_unixreg(0x81A4, 1000, 100);
  return e;
}

// A path of this machine, as the element code reads local files.
inline upath local_path(const std::string& p) { return upath(ustring(p.c_str()), 1, true); }

// The data of the element's first record of the kind, as hex; "none" without one.
inline std::string record_hex(const DIRELEM& e, int32_t kind) {
  dirrecref r = e.impl().find(kind);
  return r ? hex_of(r->get_data()) : "none";
}

// The kinds of the list's records in order, each followed by a blank.
inline std::string record_kinds(const direlemimpl& impl) {
  std::string out;
  for (uint64_t i = 0; i < impl.record_count(); ++i) out += std::to_string(impl.record_at(i)->kind()) + " ";
  return out;
}

class dirrec_test : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_flags();
    debug::create("qktest");
    debug::set_tracing(true);
    if (FILE* sink = fopen("/dev/null", "w")) {
      sink_ = sink;
      debug::redirect(sink_);
    }
  }
  void TearDown() override {
    debug::destroy();
    if (sink_) fclose(sink_);
    clear_flags();
  }
  static void clear_flags() {
    for (int word : {2, 6, 11, 12, 15, 18, 19, 21, 30}) xflag[word] = 0;
  }

  line_capture lines_;
  FILE* sink_ = nullptr;
};
