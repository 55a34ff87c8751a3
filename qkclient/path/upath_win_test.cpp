/*
 * Checks Windows paths from text to typed elements and back to text, then the edits that must keep
 * element types right, and last the text handed to system calls. Elements are compared as text
 * with the type number in brackets, such as "C:(5) a(7)", which makes a wrong start index visible
 * as a wrong type. The system-call tests change the process-wide Windows version, so they have a
 * fixture of their own that restores it.
 */
#include "path/upath_win.h"

#include <gtest/gtest.h>

#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "capture.h"
#include "path/path_test_support.h"
#include "platform/osversion.h"
#include "standins/win/winversion.h"

namespace {

// The Windows grammar: text -> typed elements and flags, and the images back, with "\" and "/"
// alike as separators.
TEST(upath_win, grammar_table) {
  // One text and what must come of it. "C:" is absolute but "C:a" is not, so only the first gets
  // the "\\?\" prefix in the long form. A share turns into the UNC form there, and "\\?\UNC\srv"
  // without a share keeps "?" as its prefix and reads "srv" as an entry.
  struct row {
    const char* text;
    const char* elements;
    uint32_t flags;
    const char* image;      // with "\"
    const char* long_form;  // with "\" and the long form
  } rows[] = {
      {"C:\\a\\b", "C:(5) a(7) b(7)", 4, "C:\\a\\b", "\\\\?\\C:\\a\\b"},
      {"C:\\", "C:(5)", 1 | 2 | 4, "C:\\", "\\\\?\\C:\\"},
      {"C:", "C:(5)", 4, "C:", "\\\\?\\C:"},
      {"C:a", "C:a(7)", 0, "C:a", "C:a"},
      {"a\\b\\", "a(7) b(7)", 2, "a\\b\\", "a\\b\\"},
      {"\\a", "a(7)", 1 | 4, "\\a", "\\\\?\\a"},
      {"\\", "", 1 | 2 | 4, "\\", "\\"},
      {"\\\\srv\\shr\\d", "srv(2) shr(3) d(7)", 4, "\\\\srv\\shr\\d", "\\\\?\\UNC\\srv\\shr\\d"},
      {"\\\\?\\C:\\a", "?(1) C:(5) a(7)", 4, "\\\\?\\C:\\a", "\\\\?\\C:\\a"},
      {"\\\\.\\C:", ".(1) C:(5)", 4, "\\\\.\\C:", "\\\\.\\C:"},
      {"\\\\?\\UNC\\srv\\shr\\d", "srv(2) shr(3) d(7)", 4, "\\\\srv\\shr\\d", "\\\\?\\UNC\\srv\\shr\\d"},
      {"\\\\?\\UNC\\srv", "?(1) srv(7)", 4, "\\\\?\\srv", "\\\\?\\srv"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\a",
       "?(1) GLOBALROOT(6) Device(6) HarddiskVolumeShadowCopy1(6) a(7)", 4,
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\a",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\a"},
      {"\\\\?\\Volume{1234}\\a\\", "?(1) Volume{1234}(4) a(7)", 2 | 4, "\\\\?\\Volume{1234}\\a\\",
       "\\\\?\\Volume{1234}\\a\\"},
      {"\\\\.\\Volume{1234}", ".(1) Volume{1234}(7)", 4, "\\\\.\\Volume{1234}", "\\\\.\\Volume{1234}"},
  };
  for (const row& r : rows) {
    // The same expectations hold for both spellings, so the separator used in the text leaves no
    // trace in the elements, flags or images.
    for (const std::string& text : {std::string(r.text), with_slashes(r.text)}) {
      SCOPED_TRACE(text);
      const upath p(text.c_str());
      EXPECT_EQ(typed_elements(p), r.elements);
      EXPECT_EQ(p.impl().flag_bits(), r.flags);
      EXPECT_STREQ(p.image("\\").c_str(), r.image);
      EXPECT_STREQ(p.image("\\", true).c_str(), r.long_form);
      // The length counts bytes without a terminator and has to agree with the image it is used to
      // size.
      EXPECT_EQ(p.image_length(), static_cast<int32_t>(strlen(r.image)));
    }
  }
}

// The separator argument replaces whichever one the text used, and empty tokens vanish: "a//b"
// gives "a/b".
TEST(upath_win, images_with_other_separators_and_the_exceptions) {
  struct row {
    const char* text;
    const char* separator;
    const char* image;
  } rows[] = {
      {"C:\\a\\b", "/", "C:/a/b"},
      // The device names keep their backslashes whatever the separator.
      {"\\\\?\\GLOBALROOT\\Device\\X", "/", "//?\\GLOBALROOT\\Device\\X"},
      // A doubled separator after the drive leaves no trace in the image.
      {"C:\\\\a", "\\", "C:\\a"},
      // An empty share token: the server and an entry.
      {"\\\\srv\\\\x", "\\", "\\\\srv\\x"},
      {"", "\\", ""},
      {"a//b", "/", "a/b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_STREQ(upath(r.text).image(r.separator).c_str(), r.image);
  }
  // That entry becomes the share when the image is read again: the one case where a parsed path's
  // image does not give back the same elements (the image itself stays the same).
  const upath once("\\\\srv\\\\x");
  EXPECT_EQ(typed_elements(once), "srv(2) x(7)");
  const upath again(once.image("\\"));
  EXPECT_EQ(typed_elements(again), "srv(2) x(3)");
  EXPECT_STREQ(again.image("\\").c_str(), "\\\\srv\\x");
}

TEST(upath_win, editing_keeps_types_consistent) {
  upath p("C:\\a");
  // Removing the only entry must also set the start of type 7 back to -1; a stale index would
  // point past the last element.
  p.pop_back();
  EXPECT_EQ(typed_elements(p), "C:(5)");
  EXPECT_EQ(p.impl().first_index_of(upath::elem_entry), -1);
  EXPECT_STREQ(p.image("\\").c_str(), "C:");

  // The first element removed: the others keep their types.
  upath q("\\\\?\\C:\\a\\b");
  // Each start has to move down by one: the drive from 1 to 0 and the entries from 2 to 1. The
  // absolute flag goes with the removed prefix.
  q.pop_front();
  EXPECT_EQ(typed_elements(q), "C:(5) a(7) b(7)");
  EXPECT_EQ(q.impl().flag_bits(), 0u);

  // The elements are "?" at 0, the three device names at 1 to 3, and "a" and "b" at 4 and 5. Types
  // are known only by their starts, so the last device name is the one before the first entry.
  const upath r("\\\\?\\GLOBALROOT\\Device\\X\\a\\b");
  EXPECT_EQ(r.impl().first_index_of(upath::elem_globalroot), 1);
  EXPECT_EQ(r.impl().last_index_of(upath::elem_globalroot), 3);
  EXPECT_EQ(r.impl().last_index_of(upath::elem_entry), 5);
  EXPECT_EQ(r.impl().last_index_of(upath::elem_drive), -1);
  // Type 9 lies outside the nine starts (0 to 8) and must give -1 rather than read beyond them.
  EXPECT_EQ(r.impl().first_index_of(9), -1);
}

TEST(upath_win, subpath_by_position_keeps_or_drops_flags) {
  const upath p("C:\\a\\b");
  // Both indexes are inclusive, so (1, 1) is one element. With entries only, the absolute flag is
  // dropped and "a" stands as a relative path.
  const upath entries = p.subpath(1, 1, true);
  EXPECT_EQ(typed_elements(entries), "a(7)");
  EXPECT_EQ(entries.impl().flag_bits(), 0u);
  EXPECT_STREQ(entries.image("\\").c_str(), "a");
  const upath typed = p.subpath(0, 1);
  EXPECT_EQ(typed_elements(typed), "C:(5) a(7)");
  EXPECT_STREQ(typed.image("\\").c_str(), "C:\\a");
  const upath trailing("C:\\a\\b\\");
  // The range reaches the last element, so the trailing separator is kept even with entries only.
  EXPECT_TRUE(trailing.subpath(1, 1, true).ends_with_separator());
  // Indexes outside the path are clamped. translate_path depends on this: it passes the element
  // count, one past the last index, as the end.
  EXPECT_EQ(typed_elements(p.subpath(-5, 99)), "C:(5) a(7) b(7)");
}

// The type is used as an index into the starts, so 9 and -1 must both be refused before anything
// is stored; the size of 0 confirms that no element was added.
TEST(upath_win, unknown_types_are_refused) {
  upath_win w;
  line_capture lines;
  EXPECT_FALSE(w.push_back("x", 9));
  EXPECT_FALSE(w.push_back("x", -1));
  EXPECT_TRUE(lines.contains("upath_win::push_back() element type 9!"));
  EXPECT_EQ(w.size(), 0);
  EXPECT_TRUE(w.push_back("", upath::elem_entry));  // texts are not checked at this level
  EXPECT_EQ(w.size(), 1);
}

// The whole list is compared, so an extra, missing or reordered line fails. The server makes the
// path absolute, yet startsWithDirSep is false: the two leading separators belong to the share
// form.
TEST(upath_win, dump_shows_elements_flags_and_starts) {
  line_capture lines;
  upath("\\\\srv\\shr\\d\\").dump("share");
  const std::vector<std::string> expected = {
      "-- dumping share upath --",
      "  upath elements:",
      "    0: 'srv'",
      "    1: 'shr'",
      "    2: 'd'",
      "  upath attrs:",
      "    isAbs=true, startsWithDirSep=false, endsWithDirsep=true",
      "  upath.image() = '\\\\srv\\shr\\d\\'",
      "  upath starts:",
      "  none=-1, wwp=-1, uncServer=0, uncShare=1, drive=-1, volume=-1, entries=2, globalroot=-1",
  };
  EXPECT_EQ(lines.lines(), expected);
}

class upath_win_calls : public ::testing::Test {
 protected:
  // The version set by a test is process-wide and the information derived from it is kept, so both
  // are dropped for the next test.
  void TearDown() override {
    win_version::reset();
    win_os_version_info::discard();
  }
};

// The prefix needs both an absolute path and the long_form argument: "a/b" only has its separator
// changed. In the wide text the two UTF-8 bytes c3 a4 become the single unit 00e4.
TEST_F(upath_win_calls, system_call_text_is_the_long_form_of_absolute_paths) {
  const upath p("C:\\a\\b");
  EXPECT_STREQ(p.patha("CreateFile", true, true).c_str(), "\\\\?\\C:\\a\\b");
  EXPECT_STREQ(p.patha("CreateFile", true, false).c_str(), "C:\\a\\b");
  EXPECT_STREQ(upath("a/b").patha("CreateFile", true, true).c_str(), "a\\b");
  EXPECT_STREQ(upath("\\\\srv\\shr").patha("CreateFile", false, true).c_str(), "\\\\?\\UNC\\srv\\shr");
  const uwstring wide = upath("C:\\\xc3\xa4").pathw("CreateFile", false, true);
  EXPECT_EQ(std::u16string(wide.c_str()), u"\\\\?\\C:\\\u00e4");
  // Other kinds: their "\" image.
  EXPECT_STREQ(upath("/a/b", 1).patha("CreateFile", true, true).c_str(), "\\a\\b");
  EXPECT_EQ(std::u16string(upath("/a/b", 5).pathw("CreateFile", true, true).c_str()), u"/a/b");
}

TEST_F(upath_win_calls, releases_before_nt_get_no_long_form) {
  win_version::identity old;
  old.platform_id = 1;
  old.major = old.actual_major = 4;
  old.minor = old.actual_minor = 10;
  win_version::set(old);
  // Drops what was derived from the earlier version, so that get() works from the identity just
  // set.
  win_os_version_info::discard();
  // Stops the test if the old version did not take effect, since the short text below would then
  // prove nothing about it.
  ASSERT_LT(win_os_version_info::get()->kind(), 7);
  EXPECT_STREQ(upath("C:\\a").patha("CreateFile", true, true).c_str(), "C:\\a");
}

// A different bit of the same debug word from the one that stops translation: this one overrides
// long_form, although the path is absolute and the argument true.
TEST_F(upath_win_calls, debug_word_switches_the_long_form_off) {
  xflag_guard guard(13, 0x80000);
  EXPECT_STREQ(upath("C:\\a").patha("CreateFile", true, true).c_str(), "C:\\a");
}

}  // namespace
