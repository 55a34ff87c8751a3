/*
 * Pins the UTF-8 routines to fixed byte vectors: decoding, validation, stepping, encoding, length
 * counts and both conversions. Tables of rows cover well-formed and ill-formed sequences, and the
 * conversion tests add round trips and buffers that are too small. The routines set an error flag
 * but do not clear it, so tests that reuse one must reset it before a call whose flag they check.
 * Buffers start zero-filled where the result is read back as terminated text, because the
 * converters write no terminator.
 */
#include "text/utfhelp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text_test_support.h"

namespace {

using texttest::scope;

TEST(utfhelp, decode_char_vectors) {
  struct row {
    std::string bytes;
    uint32_t value;
    bool error;
  } rows[] = {
      {"\xC3\xA9", 0xE9, false},
      {"\xC3\x41", 0xFFEF, true},
      // Only well-formed sequences decode: a stray continuation byte, the bytes 0xFE and 0xFF,
      // overlong forms and forms longer than four bytes are errors.
      {"\xFE", 0xFFEF, true},
      {"\xFF\x80\x80\x80\x80\x80", 0xFFEF, true},
      {"\x80", 0xFFEF, true},
      {"\xBF", 0xFFEF, true},
      {std::string("\xC0\x80", 2), 0xFFEF, true},
      {"\xC0\xAF", 0xFFEF, true},
      {"\xC1\xBF", 0xFFEF, true},
      {"\xE0\x80\xAF", 0xFFEF, true},
      {"\xF0\x80\x80\xAF", 0xFFEF, true},
      {"\xF4\x90\x80\x80", 0xFFEF, true},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0xFFEF, true},
      {"\xFC\x80\x80\x80\x80\xAF", 0xFFEF, true},
      {"\xED\xA0\x80", 0xD800, false},  // an encoded surrogate is kept
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, false},
      {"\xF0\x9F\x98\x80", 0x1F600, false},
      {"a", 'a', false},
      {std::string("\xE2\x82", 2), 0xFFEF, true},  // cut by the terminator
  };
  for (const row& r : rows) {
    // Declared inside the loop so that an error from one row cannot carry over to the next.
    bool error = false;
    EXPECT_EQ(utfhelp::decode_char(r.bytes.c_str(), &error), r.value) << r.bytes;
    EXPECT_EQ(error, r.error) << r.bytes;
  }
}

TEST(utfhelp, validity_and_flags) {
  struct row {
    std::string bytes;
    bool valid;
  } rows[] = {
      {std::string("\xC0\x80", 2), false},
      {"\xE0\x80\x80", false},
      {"\xE0\xA0\x80", true},
      {"\xED\xA0\x80", true},  // encoded surrogates are accepted
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xC3", false},
      {"\x80", false},
      {"abc", true},
      // After F4 the second byte is still a continuation byte, not just one below 0x90.
      {"\xF4\x11\xA9\xB4", false},
      {"\xF4\x7F\x80\x80", false},
      {"\xF4\x80\x80\x80", true},
  };
  // The size is passed explicitly, so the lone "\xC3" fails because its lead asks for two bytes
  // and one is left.
  for (const row& r : rows)
    EXPECT_EQ(utfhelp::is_valid_utf8(r.bytes.data(), static_cast<int64_t>(r.bytes.size())), r.valid) << r.bytes;
  // With a count of 0 the bad byte is not looked at.
  EXPECT_TRUE(utfhelp::is_valid_utf8("\xC3", 0));
  // A 0 byte inside the counted text is ordinary ASCII here, not an end.
  EXPECT_TRUE(utfhelp::is_valid_utf8(std::string("a\0b", 3).data(), 3));

  // The values are written as plain numbers because they are kept in a body's flags, so
  // renumbering the constants has to fail here.
  EXPECT_EQ(utfhelp::check_flags("abc", -1), 1u);
  EXPECT_EQ(utfhelp::check_flags("\xC3\xA9", 2), 2u);
  EXPECT_EQ(utfhelp::check_flags("\xE9", 1), 8u);
  // For null text the count of 5 is ignored.
  EXPECT_EQ(utfhelp::check_flags(nullptr, 5), 1u);
}

TEST(utfhelp, stepping) {
  // Characters start at offsets 0, 1 and 3, and the terminator is at 6.
  const char* text = "a\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(utfhelp::next_char(text), text + 1);
  EXPECT_EQ(utfhelp::next_char(text + 1), text + 3);
  EXPECT_EQ(utfhelp::next_char(text + 3), text + 6);
  EXPECT_EQ(utfhelp::next_char(text + 6), text + 6);  // stays on the terminator
  EXPECT_EQ(utfhelp::next_char(text + 4), text + 6);  // from a continuation byte to the end
  EXPECT_EQ(utfhelp::next_char(nullptr), nullptr);
  const char* cut = "\xE2\x82";
  EXPECT_EQ(utfhelp::next_char(cut), cut + 2);  // never past the terminator

  EXPECT_EQ(utfhelp::prev_char(text, text + 6), text + 3);
  EXPECT_EQ(utfhelp::prev_char(text, text + 3), text + 1);
  // At the start there is nothing before, and the position stays.
  EXPECT_EQ(utfhelp::prev_char(text, text), text);
  scope s;
  // Offset 7 is one past the terminator, so the range check in prev_char fails; the throw is
  // expected while s is alive.
  EXPECT_THROW(utfhelp::prev_char(text, text + 7), server_exception);
}

TEST(utfhelp, encoders) {
  unsigned char out[4];
  int n = 0;
  EXPECT_EQ(utfhelp::encode_utf8(0x20AC, &n, out), 3);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(out[0], 0xE2);
  EXPECT_EQ(out[2], 0xAC);
  // The count pointer may be null; the return value carries the same number.
  EXPECT_EQ(utfhelp::encode_utf8(0x1F600, nullptr, out), 4);
  EXPECT_EQ(out[0], 0xF0);
  EXPECT_EQ(out[3], 0x80);

  EXPECT_EQ(utfhelp::encode_packed('A'), 0x41u);
  // The first byte, C3, sits in the lowest eight bits, so the number reads in reverse of the byte
  // order.
  EXPECT_EQ(utfhelp::encode_packed(0xE9), 0xA9C3u);
  EXPECT_EQ(utfhelp::encode_packed(0x20AC), 0xAC82E2u);
  EXPECT_EQ(utfhelp::encode_packed(0x1F600), 0x80989FF0u);
  // All 31 value bits are set: the lead is 0xFC | 1 = 0xFD, followed by five BF bytes. The 48 bits
  // need the 64-bit result.
  EXPECT_EQ(utfhelp::encode_packed(0x7FFFFFFF), 0xBFBFBFBFBFFDull);  // six bytes
  EXPECT_EQ(utfhelp::codepoint_bytes(0x7F), 1);
  // 0x200000 and 0x4000000 are the first values that need five and six bytes.
  EXPECT_EQ(utfhelp::codepoint_bytes(0x200000), 5);
  EXPECT_EQ(utfhelp::codepoint_bytes(0x4000000), 6);
}

TEST(utfhelp, lengths) {
  // One, two and three bytes.
  EXPECT_EQ(utfhelp::utf8_length_of_utf16(u"a\u00e9\u20ac"), 6);
  EXPECT_EQ(utfhelp::utf8_length_of_utf16(u"\U0001F600"), 4);
  const char16_t lone[] = {0xD800, 'x', 0};
  // The unpaired surrogate takes three bytes and the 'x' one; it must not swallow the unit after
  // it.
  EXPECT_EQ(utfhelp::utf8_length_of_utf16(lone), 4);
  EXPECT_EQ(utfhelp::utf8_length_of_utf16(nullptr), 0);
  const uint32_t wide[] = {0x41, 0x10FFFF, 0x200000, 0x7FFFFFFF, 0};
  EXPECT_EQ(utfhelp::utf8_length_of_utf32(wide), 1 + 4 + 5 + 6);

  bool error = false;
  // One unit for the letter and two for the surrogate pair.
  EXPECT_EQ(utfhelp::utf16_length_of_utf8("a\xF0\x9F\x98\x80", &error), 3);
  EXPECT_FALSE(error);
  // The flag is still false from the call before, so the error seen next comes from this one. The
  // five bytes count as a single unit.
  EXPECT_EQ(utfhelp::utf16_length_of_utf8("\xF8\x88\x80\x80\x80", &error), 1);  // above 0x10FFFF
  EXPECT_TRUE(error);
}

TEST(utfhelp, unpaired_surrogate_round_trip) {
  const char16_t lone[] = {0xD800, 0};
  char narrow[8] = {};
  // 0xD800 splits into 0xD, 0x20 and 0, which gives ED A0 80. Both directions accept it, so an
  // unpaired surrogate survives the round trip.
  EXPECT_EQ(utfhelp::utf16_to_utf8(lone, narrow, sizeof narrow), 3);
  EXPECT_EQ(std::string(narrow), "\xED\xA0\x80");

  char16_t back[4] = {};
  bool error = false;
  EXPECT_EQ(utfhelp::utf8_to_utf16(narrow, back, 4, &error), 1);
  EXPECT_FALSE(error);
  EXPECT_EQ(back[0], 0xD800);
}

TEST(utfhelp, pairs_and_buffer_limits) {
  char16_t wide[4] = {};
  bool error = false;
  EXPECT_EQ(utfhelp::utf8_to_utf16("\xF0\x9F\x98\x80", wide, 4, &error), 2);
  EXPECT_EQ(wide[0], 0xD83D);
  EXPECT_EQ(wide[1], 0xDE00);
  char narrow[8] = {};
  // The zero third unit of wide ends the input for the way back.
  EXPECT_EQ(utfhelp::utf16_to_utf8(wide, narrow, sizeof narrow), 4);
  EXPECT_EQ(std::string(narrow), "\xF0\x9F\x98\x80");

  // One unit of room: the pair is cut after its first unit, and the count is still 2.
  char16_t one[2] = {0, 0x7777};
  EXPECT_EQ(utfhelp::utf8_to_utf16("\xF0\x9F\x98\x80", one, 1, &error), 2);
  EXPECT_EQ(one[0], 0xD83D);
  // The marker value shows that nothing is written beyond the given size.
  EXPECT_EQ(one[1], 0x7777);

  char two[3] = {0, 0, 0x55};
  // Three bytes are needed and two fit: the character is cut, the count stays 3, and the marker
  // after the buffer is untouched.
  EXPECT_EQ(utfhelp::utf16_to_utf8(u"\u20ac", two, 2), 3);
  EXPECT_EQ(static_cast<unsigned char>(two[0]), 0xE2);
  EXPECT_EQ(static_cast<unsigned char>(two[1]), 0x82);
  EXPECT_EQ(two[2], 0x55);

  // A null buffer or a size of 0 is an argument error, even though the text itself is fine.
  EXPECT_EQ(utfhelp::utf8_to_utf16("a", nullptr, 4, &error), -1);
  EXPECT_EQ(utfhelp::utf8_to_utf16("a", wide, 0, &error), -1);
  EXPECT_EQ(utfhelp::utf16_to_utf8(nullptr, narrow, 4), -1);
}

// The converter flags every sequence that is not well-formed, so that the caller converts such
// text with the strict system converter instead; each bad byte counts as one unit.
TEST(utfhelp, converter_flags_ill_formed_text) {
  // The literals are split because a hex escape takes in every hex digit that follows: without the
  // break, the 'e' of "etc" would join \xAF. In the first row two dots, one error character and
  // three letters make 6 units.
  struct row {
    const char* text;
    int64_t units;
  } rows[] = {{"..\xC0\xAF"
               "etc",
               6},
              {"a\x80"
               "b",
               3},
              {"\xFE"
               "abcde",
               6},
              {"\xFF", 1},
              {"\xE0\x80\xAF", 1},
              {"\xF8\x88\x80\x80\x80", 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    bool error = false;
    EXPECT_EQ(utfhelp::utf16_length_of_utf8(r.text, &error), r.units);
    EXPECT_TRUE(error);
    char16_t wide[16] = {};
    // Cleared again so that the second call has to set it by itself.
    error = false;
    EXPECT_EQ(utfhelp::utf8_to_utf16(r.text, wide, 16, &error), -1);
    EXPECT_TRUE(error);
  }
}

TEST(utfhelp, cut_sequence_gives_one_error_char) {
  char16_t wide[4] = {};
  bool error = false;
  // Both bytes are consumed in one step that ends at the terminator, hence one unit and not two.
  EXPECT_EQ(utfhelp::utf16_length_of_utf8("\xE2\x82", &error), 1);
  EXPECT_TRUE(error);
  error = false;
  EXPECT_EQ(utfhelp::utf8_to_utf16("x\xE2\x82", wide, 4, &error), -1);
  EXPECT_TRUE(error);
  // The return value is -1, yet the walk has run to the end: the buffer holds the 'x' and the
  // error character.
  EXPECT_EQ(wide[0], 'x');
  EXPECT_EQ(wide[1], 0xFFEF);
}

}  // namespace
