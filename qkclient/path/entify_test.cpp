/*
 * Checks the escaping of names in both directions, the cut of a text after its escaped first part,
 * and the restore path whose volume becomes one element. The tables pair inputs with exact
 * results, so a change in the order of the replacements or in the trimming shows up here.
 */
#include "path/entify.h"

#include <gtest/gtest.h>

#include "capture.h"

namespace {

TEST(entify, escapes_and_their_inverse) {
  struct row {
    const char* text;
    const char* entified;
  } rows[] = {
      {"/vol/my_vol/", "_2Fvol_2Fmy_5Fvol"},
      {"", ""},
      {"///", ""},
      {"a_b", "a_5Fb"},
      {"_2F", "_5F2F"},
      {"plain", "plain"},
      {"/a//b", "_2Fa_2F_2Fb"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_STREQ(entify_name(r.text).c_str(), r.entified);
  }
  // "_5F2F" guards the order: it holds no "_2F", so only "_5F" is replaced and "_2F" results; the
  // other order would go on to "/". "_41" and "_2f" show that no other sequence, nor lower case,
  // is decoded.
  struct back {
    const char* text;
    const char* plain;
  } backs[] = {
      {"_5F2F", "_2F"}, {"_2F_5F", "/_"}, {"/x/", "x"}, {"_41", "_41"}, {"_2f", "_2f"}, {"_", "_"},
  };
  for (const back& b : backs) {
    SCOPED_TRACE(b.text);
    EXPECT_STREQ(unentify_name(b.text).c_str(), b.plain);
  }
  // Round trips of texts without a trailing "/": the leading ones come back as they were.
  for (const char* text : {"/vol/vol0", "a_b/c_2F_5F", "_", "x", "//lead"}) {
    SCOPED_TRACE(text);
    EXPECT_STREQ(unentify_name(entify_name(text)).c_str(), text);
  }
}

TEST(entify, split_at_the_first_inner_separator) {
  ustring name, rest;
  // The search starts at the second byte, so the leading "/" is not the cut; it is trimmed from
  // the name afterwards.
  split_entified_name("/_2Fvol_2Fvol0/dir/f", name, rest);
  EXPECT_STREQ(name.c_str(), "/vol/vol0");
  EXPECT_STREQ(rest.c_str(), "/dir/f");
  split_entified_name("_2Fvol_5Fa", name, rest);
  EXPECT_STREQ(name.c_str(), "/vol_a");
  EXPECT_STREQ(rest.c_str(), "");
  // A text of one byte is not searched at all and goes whole to unentify_name, which trims it to
  // nothing.
  split_entified_name("/", name, rest);
  EXPECT_STREQ(name.c_str(), "");
  EXPECT_STREQ(rest.c_str(), "");
  EXPECT_STREQ(unentify_leading_name("/_2Fvol_2Fvol0/dir/f").c_str(), "/vol/vol0/dir/f");
}

TEST(entify, restore_path_with_its_volume_as_one_element) {
  // The volume has two elements, so the first two of the path's four are dropped and "dir" and "f"
  // remain.
  EXPECT_STREQ(ndmp_session_c::entify_path("/vol/vol0/dir/f", "/vol/vol0").c_str(), "_2Fvol_2Fvol0\\dir\\f");
  // Exactly the volume's elements: the image of the empty rest.
  EXPECT_STREQ(ndmp_session_c::entify_path("/vol/vol0", "/vol/vol0").c_str(), "_2Fvol_2Fvol0\\");
  // The path has no leading "/", yet the name starts with "_2F" because it is built from the
  // volume text, not from the path.
  EXPECT_STREQ(ndmp_session_c::entify_path("vol/vol0", "/vol/vol0").c_str(), "_2Fvol_2Fvol0");
  // Whether the leading elements equal the volume is not tested.
  EXPECT_STREQ(ndmp_session_c::entify_path("/x/y/z", "/vol/vol0").c_str(), "_2Fvol_2Fvol0\\z");
  line_capture lines;
  // The path comes back exactly as passed in; only the debug line shows it with backslashes.
  EXPECT_STREQ(ndmp_session_c::entify_path("/vol", "/vol/vol0").c_str(), "/vol");
  EXPECT_TRUE(lines.contains(
      "ndmp_session_c::entify_path() restore path is shorter than volume path (path: \\vol, volume \\vol\\vol0)"));
}

}  // namespace
