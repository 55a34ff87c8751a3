#include "file/filerefstream.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exceptions.h"
#include "file/file_test_support.h"

namespace {

class filerefstream_test : public file_test {};

TEST_F(filerefstream_test, fields_round_trip) {
  filerefwriter w(0);
  w.write_int32(-2);
  uint16_t two = 0x0102;
  uint64_t eight = 0x0807060504030201ULL;
  char eighteen[18];
  for (int i = 0; i < 18; ++i) eighteen[i] = static_cast<char>(i);
  w.write2(&two);
  w.write8(&eight);
  w.write18(eighteen);
  w.write("tail", 4);
  EXPECT_EQ(w.position(), 36);
  EXPECT_EQ(content(w.block()).substr(0, 6), std::string("\xfe\xff\xff\xff\x02\x01", 6));
  EXPECT_STREQ(w.block().describe().c_str(), "filelist(36 of 32768)");

  filerefreader r(w.block());
  EXPECT_EQ(r.read_int32(), -2);
  uint16_t two_back = 0;
  uint64_t eight_back = 0;
  char eighteen_back[18];
  r.read2(&two_back);
  r.read8(&eight_back);
  r.read18(eighteen_back);
  char tail[4];
  r.read(tail, 4);
  EXPECT_EQ(two_back, two);
  EXPECT_EQ(eight_back, eight);
  EXPECT_EQ(std::string(eighteen_back, 18), std::string(eighteen, 18));
  EXPECT_EQ(std::string(tail, 4), "tail");

  // Reading past the end refuses instead of delivering bytes that are not there.
  EXPECT_THROW(r.read(tail, 1), server_exception);
  EXPECT_TRUE(saw("assert error (offset + size <= block.size()), filerefstream line"));
  EXPECT_EQ(r.position(), 36);
  filerefreader none{fileref()};
  EXPECT_THROW(none.read_int32(), server_exception);
}

// The string's data-block form: a little-endian int32 length, then the bytes.
TEST_F(filerefstream_test, string_stream_form) {
  struct row {
    ustring text;
    std::string stored;
  } rows[] = {
      {"abc", std::string("\x03\x00\x00\x00"
                          "abc",
                          7)},
      {"", std::string(4, '\0')},
      {ustring(std::string(300, 'x')), std::string("\x2c\x01\x00\x00", 4) + std::string(300, 'x')},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.stored.size());
    filerefwriter w(0);
    r.text.write_stream(w);
    EXPECT_EQ(content(w.block()), r.stored);
    filerefreader reader(bytes(r.stored));
    ustring back(reader);
    EXPECT_EQ(back.to_std(), r.text.to_std());
  }

  struct bad {
    const char* name;
    std::string stored;
  } bads[] = {
      {"length longer than the bytes", std::string("\x05\x00\x00\x00"
                                                   "abc",
                                                   7)},
      {"length cut short", std::string("\x05\x00", 2)},
      {"a length far past the block", std::string("\xff\xff\xff\x7f"
                                                  "abc",
                                                  7)},
      {"a negative length", std::string("\xff\xff\xff\xff"
                                        "abc",
                                        7)},
  };
  for (const bad& b : bads) {
    SCOPED_TRACE(b.name);
    filerefreader reader(bytes(b.stored));
    EXPECT_THROW(ustring back(reader), server_exception);
  }
}

}  // namespace
