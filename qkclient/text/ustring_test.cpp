#include "text/ustring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"

namespace {

// A data-block stream over a byte vector, shaped like the file layer's reader and writer.
struct byte_stream {
  std::vector<unsigned char> bytes;
  size_t offset = 0;
  void write(const void* p, int32_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  int32_t read(void* p, int32_t n) {
    memcpy(p, bytes.data() + offset, static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
    return n;
  }
};

class ustring_test : public ::testing::Test {
 protected:
  void SetUp() override { debug::addsrcfileexception("ustring", MSG_ERR_INVALID_PARAMETERS); }
  void TearDown() override { debug::removesrcfileexception("ustring"); }
};

TEST_F(ustring_test, empty_forms_hold_no_body) {
  const ustring forms[] = {ustring(),       ustring(static_cast<const char*>(nullptr)),
                           ustring(""),     ustring("", 5),
                           ustring('x', 0), ustring('x', -3)};
  for (const ustring& s : forms) {
    EXPECT_EQ(s.body(), nullptr);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.bytelength(), 0);
    EXPECT_TRUE(s.isempty());
    EXPECT_EQ(s.first_char(), 0);
    EXPECT_EQ(s.last_char(), 0);
  }
}

TEST_F(ustring_test, counted_constructors) {
  ustring padded("abc", 5);
  EXPECT_EQ(padded.bytelength(), 5);
  EXPECT_STREQ(padded.c_str(), "abc");
  EXPECT_EQ(padded[3], 0);
  EXPECT_EQ(padded[4], 0);

  ustring zero("abc", 0);  // a body of length 0 still reads as empty
  EXPECT_NE(zero.body(), nullptr);
  EXPECT_TRUE(zero.isempty());

  ustring xs('x', 3);
  EXPECT_STREQ(xs.c_str(), "xxx");
  EXPECT_EQ(ustring(std::string("std")).to_std(), "std");
  EXPECT_EQ(ustring("\xc3\xa9z").last_char(), 'z');
  EXPECT_EQ(ustring("\xc3\xa9z").first_char(), 0xc3);
}

// The shape of the file layer's data block.
struct fake_block {
  int32_t size() const { return n; }
  const void* constdata() const { return bytes; }
  const char* bytes;
  int32_t n;
};

TEST_F(ustring_test, from_filemem_takes_the_block_as_strncpy_does) {
  EXPECT_EQ(ustring::from_filemem<fake_block>(nullptr).body(), nullptr);
  fake_block none{"abc", 0};
  EXPECT_EQ(ustring::from_filemem(&none).body(), nullptr);
  fake_block no_bytes{nullptr, 3};
  EXPECT_EQ(ustring::from_filemem(&no_bytes).body(), nullptr);
  fake_block text{"abc", 3};
  EXPECT_STREQ(ustring::from_filemem(&text).c_str(), "abc");
  // Copying stops at the first 0 byte; the body keeps the block's size.
  fake_block inner_zero{"ab\0cd", 5};
  ustring s = ustring::from_filemem(&inner_zero);
  EXPECT_EQ(s.bytelength(), 5);
  EXPECT_EQ(std::string(s.c_str(), 5), std::string("ab\0\0\0", 5));
  fake_block leading_zero{"\0x", 2};
  EXPECT_EQ(ustring::from_filemem(&leading_zero).bytelength(), 2);
}

TEST_F(ustring_test, copies_share_one_body) {
  ustring* first = new ustring("shared");
  ustring second(*first);
  EXPECT_EQ(first->body(), second.body());
  EXPECT_EQ(second.body()->refcount(), 2);
  delete first;
  EXPECT_STREQ(second.c_str(), "shared");
  EXPECT_EQ(second.body()->refcount(), 1);

  ustring third = second;
  third = second;  // same body: no count change
  const ustring& same = third;  // through a reference: compilers warn about a plain self-assignment
  third = same;
  EXPECT_EQ(second.body()->refcount(), 2);
}

TEST_F(ustring_test, assigning_own_text_is_safe) {
  ustring s("abcdef");
  s = s.c_str() + 2;
  EXPECT_STREQ(s.c_str(), "cdef");
  s = "";
  EXPECT_EQ(s.body(), nullptr);
}

TEST_F(ustring_test, index_past_the_end_is_an_assertion) {
  ustring s("abc");
  EXPECT_EQ(s[2], 'c');
  EXPECT_THROW(s[3], server_exception);
  EXPECT_THROW(ustring()[0], server_exception);
}

TEST_F(ustring_test, scrub_overwrites_the_shared_body) {
  ustring secret("pwd");
  ustring other = secret;
  secret.scrub();
  EXPECT_TRUE(secret.isempty());
  EXPECT_STREQ(other.c_str(), "***");
}

TEST_F(ustring_test, getbuffer_makes_a_fresh_body) {
  ustring s("old");
  ustring keep = s;
  char* p = s.getbuffer(4);
  memcpy(p, "new!", 4);
  EXPECT_STREQ(s.c_str(), "new!");
  EXPECT_STREQ(keep.c_str(), "old");
  EXPECT_EQ(s.c_str()[4], 0);
}

TEST_F(ustring_test, text_stream_form) {
  std::ostringstream out;
  ustring("hello").write(out);
  EXPECT_EQ(out.str(), std::string("5\nhello"));
  ustring back;
  std::istringstream in(out.str());
  ASSERT_TRUE(back.read(in));
  EXPECT_STREQ(back.c_str(), "hello");

  std::ostringstream empty_out;
  ustring().write(empty_out);
  EXPECT_EQ(empty_out.str(), "0\n");
}

TEST_F(ustring_test, text_stream_bad_lengths) {
  ustring s("keep");
  std::istringstream negative("-1\nabc");
  EXPECT_THROW(s.read(negative), server_exception);
  // A length the stream cannot back fails without allocating it, and leaves the string empty.
  ustring t("keep");
  std::istringstream short_stream("2000000000\nabc");
  EXPECT_FALSE(t.read(short_stream));
  EXPECT_TRUE(t.isempty());
}

TEST_F(ustring_test, data_block_form_vectors) {
  byte_stream hi;
  ustring("hi").write_stream(hi);
  EXPECT_EQ(hi.bytes, (std::vector<unsigned char>{2, 0, 0, 0, 'h', 'i'}));
  EXPECT_EQ(ustring("hi").stream_length(), 6);

  byte_stream empty;
  ustring().write_stream(empty);
  EXPECT_EQ(empty.bytes, (std::vector<unsigned char>{0, 0, 0, 0}));

  byte_stream both;
  ustring("first").write_stream(both);
  ustring().write_stream(both);
  ustring back1(both), back2(both);
  EXPECT_STREQ(back1.c_str(), "first");
  EXPECT_TRUE(back2.isempty());
  EXPECT_EQ(both.offset, both.bytes.size());
}

TEST_F(ustring_test, data_block_length_beyond_the_stream) {
  // A reader that throws at the end of its bytes, as the file layer's readers do, and remembers
  // the largest read it was asked for.
  struct short_reader {
    std::vector<unsigned char> bytes;
    size_t offset = 0;
    int32_t largest = 0;
    int32_t read(void* p, int32_t n) {
      largest = std::max(largest, n);
      if (static_cast<size_t>(n) > bytes.size() - offset) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
      memcpy(p, bytes.data() + offset, static_cast<size_t>(n));
      offset += static_cast<size_t>(n);
      return n;
    }
  };
  // 2000000000 announced, 3 bytes there: the read fails long before that much is allocated.
  short_reader r{{0x00, 0x94, 0x35, 0x77, 'a', 'b', 'c'}};
  EXPECT_THROW(ustring s(r), server_exception);
  EXPECT_LE(r.largest, 1 << 16);

  // A string longer than one step still reads back whole.
  byte_stream big;
  std::string text(200000, 'x');
  text[150000] = 'y';
  ustring(text).write_stream(big);
  ustring back(big);
  EXPECT_EQ(back.bytelength(), 200000);
  EXPECT_EQ(back[150000], 'y');
  EXPECT_EQ(big.offset, big.bytes.size());
}

// A reader that comes back short without throwing (it answers what it delivered) fails the read
// at its first missing byte: a 4-byte stream announcing 200 bytes or 1 GiB is no string, and
// what it made the reader allocate stays within one step.
TEST_F(ustring_test, data_block_short_read_fails) {
  struct quiet_reader {
    std::vector<unsigned char> bytes;
    size_t offset = 0;
    int64_t asked = 0;
    int32_t read(void* p, int32_t n) {
      asked += n;
      size_t give = std::min(static_cast<size_t>(n), bytes.size() - offset);
      memcpy(p, bytes.data() + offset, give);
      offset += give;
      return static_cast<int32_t>(give);
    }
  };
  auto le32 = [](uint32_t v) {
    return std::vector<unsigned char>{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                      static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  };
  for (uint32_t announced : {200u, 70000u, 1u << 30}) {
    SCOPED_TRACE(announced);
    quiet_reader r{le32(announced)};
    r.bytes.insert(r.bytes.end(), {'a', 'b'});
    if (announced == 200) r.bytes.resize(4 + 199, 'c');  // one byte short
    EXPECT_THROW(ustring s(r), server_exception);
    EXPECT_LE(r.asked, 4 + (1 << 16));
  }
  // The length itself cut short.
  quiet_reader two{{7, 0}};
  EXPECT_THROW(ustring s(two), server_exception);
  // Whole, the same reader reads.
  quiet_reader whole{le32(3)};
  whole.bytes.insert(whole.bytes.end(), {'x', 'y', 'z'});
  EXPECT_STREQ(ustring(whole).c_str(), "xyz");
}

TEST_F(ustring_test, strerror_text) { EXPECT_STREQ(ustrerror(ENOENT).c_str(), strerror(ENOENT)); }

}  // namespace

TEST(ustring_hash, fixed_values) {
  EXPECT_EQ(ustring().hashvalue(), 0u);
  EXPECT_EQ(ustring("a").hashvalue(), 1469u);
  EXPECT_EQ(ustring("ab").hashvalue(), 1581u);
  EXPECT_EQ(ustring("abcdef").hashvalue(), 26363u);
  EXPECT_EQ(ustring("\xe9").hashvalue(), 4294967085u);  // bytes count as signed values
  EXPECT_EQ(ustring("0123456789abcdefXYZ").hashvalue(), 2873606u);
  // Beyond 16 bytes only the 12 bytes at each end take part.
  EXPECT_EQ(ustring("012345678901abcdef012345678901").hashvalue(),
            ustring("012345678901ABCDEF012345678901").hashvalue());
}
