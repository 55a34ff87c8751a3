// The typed flags on their own: accepted texts, stored values, images and the messages of rejected
// texts, as one table per family.
#include "options/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diag/output.h"
#include "options/enum_tables.h"
#include "options/flags_fixture.h"
#include "options/period.h"
#include "text/datetime.h"

namespace {

// One case of the typed flag table. The test builds the flag, feeds it the values, then compares
// the last result, both texts and the collected messages. A new case needs a new row and no new
// code.
struct value_row {
  const char* name;
  std::function<baseflag*()> make;  // a new flag whose variable the row's closure owns
  std::vector<std::string> values;  // applied in order
  // The result of the last value alone. Earlier rejections show up in message: 101, -1 and 0
  // against the range 0..100 give two error lines and still end with true.
  bool last_ok;
  std::string image;
  // Read after the values were applied, so it shows the current value and not the one given to the
  // constructor.
  std::string usage_default;
  std::string message;  // the reports of all values, "Error: " lines
};

// The closures below build their flags on these variables, so rows share them. That works because
// the constructors of the number and text flags write their default first. The list flags append
// instead, which is why the test clears g_list itself.
int32_t g_int = 0;
bool g_bool = false;
uint64_t g_u64 = 0;
ustring g_text;
stringlist g_list;

// Built once, on the first call. Row order does not matter as long as each row starts from its
// constructor's default. The expected texts follow from applying the values in turn: "+4", "4+16"
// and "+x" on a debugflag go from 0 to 4, then 20, and stay at 20.
const std::vector<value_row>& rows() {
  static const std::vector<value_row> r = {
      {"int_base_detection", [] { return new intflag(&g_int, "n", "", 2, 0, 0, 0); }, {"0x10"}, true, "16", "[16]", ""},
      {"int_octal_and_trailing_text",
       [] { return new intflag(&g_int, "n", "", 2, 0, 0, 0); },
       {"010", " 12abc"},
       true,
       "12",
       "[12]",
       ""},
      {"int_min_without_max_is_no_range",
       [] { return new intflag(&g_int, "n", "", 2, 0, 5, 0); },
       {"1"},
       true,
       "1",
       "[1]",
       ""},
      {"int_range_inclusive",
       [] { return new intflag(&g_int, "n", "", 2, 7, 0, 100); },
       {"101", "-1", "0"},
       true,
       "0",
       "",
       "Error: Value 101 is out of range (0..100) for 'n' flag.\n"
       "Error: Value -1 is out of range (0..100) for 'n' flag.\n"},
      {"int_max_accepted",
       [] { return new intflag(&g_int, "n", "", 2, 7, 0, 100); },
       {"100"},
       true,
       "100",
       "[100]",
       ""},
      {"int_not_a_number",
       [] { return new intflag(&g_int, "n", "", 2, 7, 0, 0); },
       {"x1"},
       false,
       "7",
       "[7]",
       "Error: Value 'x1' is not a valid number for 'n' flag.\n"},
      {"bool_words",
       [] { return new boolflag(&g_bool, "b", "", 2, false); },
       {"TRUE", "off", "On"},
       true,
       "true",
       "[True]",
       ""},
      {"bool_bare_and_rejected",
       [] { return new boolflag(&g_bool, "b", "", 2, false); },
       {"", "yes"},
       false,
       "true",
       "[True]",
       "Error: Invalid boolean value 'yes' for 'b' flag\n"},
      {"level_counts_bare_occurrences",
       [] { return new levelflag(&g_int, "verbose", "", 2); },
       {"", "", "", "0", ""},
       true,
       "1",
       "[1]",
       ""},
      {"debug_word_replace_then_or",
       [] { return new debugflag(&g_int, "x00", "", 1); },
       {"+4", "4+16", "+x"},
       true,
       "20",
       "[20]",
       ""},
      {"tristate_words",
       [] { return new tristateflag(&g_int, "t", ""); },
       {"Default", "ENABLE", "maybe"},
       false,
       "enable",
       "[enable]",
       "Error: \"maybe\" is not a valid tri-state value.  Choices are \"disable\", \"enable\", \"default\"\n"},
      {"tristate_no", [] { return new tristateflag(&g_int, "t", ""); }, {"no"}, true, "disable", "[disable]", ""},
      {"parallel_type_is_case_sensitive",
       [] { return new paralleltypeflag(&g_int, "p", ""); },
       {"by-volume", "By-Target"},
       false,
       "by-volume",
       "[by-volume]",
       "Error: \"By-Target\" is not a valid parallel-type flag.  Choices are \"by-target\", \"by-volume\".\n"},
      {"backup_type_names",
       [] { return new bkuptypeflag(&g_int, "k", ""); },
       {"synthetic_full", "full"},
       false,
       "synthetic_full",
       "[7]",
       "Error: \"full\" is not a valid backuptype flag.  Choices are \"incremental, differential, level0_full, "
       "incremental_full, differential_full, synthetic_full\".\n"},
      {"longlong_hex_test_and_wrap",
       [] { return new longlongflag(&g_u64, "q", "", 2); },
       {"ff", "-1"},
       true,
       "18446744073709551615",
       "[18446744073709551615]",
       ""},
      {"longlong_rejects",
       [] { return new longlongflag(&g_u64, "q", "", 2); },
       {"", "12z", "0x1F"},
       true,
       "31",
       "[31]",
       "Error: Value required for 'q' flag.\nError: Value '12z' is not a valid number for 'q' flag.\n"},
      {"expires_in_days", [] { return new periodflag(&g_u64, "expires", ""); }, {"weeks=2"}, true, "14", "[14]", ""},
      {"expires_rejects_units",
       [] { return new periodflag(&g_u64, "expires", ""); },
       {"days=3", "fortnights=2", ""},
       false,
       "3",
       "[3]",
       "Error: \"fortnights=2\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, MONTHS=N, or YEARS=N\n"
       "Error: Value required for 'expires' flag.\n"},
      {"expires_counts_beyond_32_bits_and_bad_plain_numbers_are_refused",
       [] { return new periodflag(&g_u64, "expires", ""); },
       {"days=3", "days=4294967297", "days=4294967296", "months=4294967297", "weeks=99999999999999999999", "-5", "ff"},
       false,
       "3",
       "[3]",
       "Error: \"days=4294967297\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, MONTHS=N, or YEARS=N\n"
       "Error: \"days=4294967296\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, MONTHS=N, or YEARS=N\n"
       "Error: \"months=4294967297\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, MONTHS=N, or YEARS=N\n"
       "Error: \"weeks=99999999999999999999\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, MONTHS=N, or "
       "YEARS=N\n"
       "Error: \"-5\" is not a valid period for 'expires' flag.\n"
       "Error: Value 'ff' is not a valid number for 'expires' flag.\n"},
      {"expires_zero_count", [] { return new periodflag(&g_u64, "expires", ""); }, {"7", "DAYS=0"}, true, "0", "", ""},
      {"string_marker_shows_no_default",
       [] { return new stringflag(&g_text, "s", "", 2, ustring("\x0A\x0C\x03\x04")); },
       {},
       true,
       "\x0A\x0C\x03\x04",
       "",
       ""},
      // A folder of this machine stays a native path ("/tmp/qk" is not "\tmp\qk"); a drive or a
      // share keeps its Windows form for the drive mapping.
      {"path_keeps_a_native_folder",
       [] { return new pathflag(&g_text, "p", "", 2, ""); },
       {"/tmp//qk\\\\var/"},
       true,
       "/tmp/qk/var/",
       "[/tmp/qk/var/]",
       ""},
      {"path_keeps_the_form_of_a_share",
       [] { return new pathflag(&g_text, "p", "", 2, ""); },
       {"\\\\srv//a/\\b"},
       true,
       "\\\\srv\\a\\b",
       "[\\\\srv\\a\\b]",
       ""},
      {"path_keeps_the_form_of_a_drive",
       [] { return new pathflag(&g_text, "p", "", 2, ""); },
       {"C:/qk//var"},
       true,
       "C:\\qk\\var",
       "[C:\\qk\\var]",
       ""},
      {"encrypt_keeps_the_previous_type",
       [] { return new encryptflag(&g_text, "encrypt", "", "tls"); },
       {"ssl:abc", "TLS"},
       false,
       "ssl:abc",
       "[ssl:abc]",
       "Error: \"TLS\" is not a valid encryption type.\n"},
      {"hidden_long_value",
       [] { return new hiddenstringflag(&g_text, "pw", "", 2, ""); },
       {"12345678901234567890"},
       true,
       "****************",
       "[****************]",
       ""},
      {"hidden_short_value",
       [] { return new hiddenstringflag(&g_text, "pw", "", 2, ""); },
       {"12345"},
       true,
       "****************",
       "[*****]",
       ""},
      {"list_pieces_and_quotes",
       [] { return new listflag(&g_list, "l", "", true, 2, ""); },
       {"a", " \"b,c\" , 'd' "},
       true,
       "a,b,c,d",
       "[a,b,c,d]",
       ""},
      {"list_without_split",
       [] { return new listflag(&g_list, "l", "", false, 2, "x,y"); },
       {"a,b"},
       true,
       "x,y,a,b",
       "[x,y,a,b]",
       ""},
      {"single_list_keeps_default_and_last",
       [] { return new singlelistflag(&g_list, "l", "", 2, "x"); },
       {"y", "y"},
       true,
       "x,y",
       "[x,y]",
       ""},
  };
  return r;
}

TEST_F(flags_test, typed_flags_parse_store_show_and_report) {
  // With exit on error a rejected value would end the run; these rows need the parser to return
  // false and go on.
  table_.exitonerror = false;
  for (const value_row& r : rows()) {
    // Adds the row's name to a failure, which would otherwise point at the same line for all rows.
    SCOPED_TRACE(r.name);
    // Has to happen before make(), because the list constructors put their default into the list:
    // clearing later would lose the "x" that single_list_keeps_default_and_last expects.
    g_list.clear();
    baseflagp f(r.make());
    // Starts as true for the row without values, which checks the constructor's default alone.
    bool ok = true;
    // Each pass overwrites ok, so just the last result is left. The stored value carries over from
    // one text to the next: "TRUE", "off", "On" ends at true.
    for (const std::string& v : r.values) ok = f->parse_value(v.c_str(), &table_);
    EXPECT_EQ(ok, r.last_ok);
    EXPECT_EQ(f->value_image().to_std(), r.image);
    EXPECT_EQ(f->usage_default().to_std(), r.usage_default);
    // The row expects its own lines and no others, so out() has to hand over what was reported
    // since the previous call. Calling it for rows without errors as well keeps the rows apart.
    EXPECT_EQ(out(), r.message);
  }
}

// Checks what the usage and the option parser learn from a flag without parsing anything: its
// placeholder, its type name and whether it needs a value.
TEST(flag_kinds, placeholders_types_and_takes_value) {
  int32_t i = 0;
  bool b = false;
  ustring s;
  stringlist l;
  struct kind_row {
    baseflagp flag;
    const char* placeholder;
    const char* xml_type;
    // False for the kinds that mean something when given bare: a boolflag turns on, a levelflag
    // counts up, and a logflag keeps its text and raises the message level.
    bool takes_value;
  };
  // The integer flags share i, and a braced list is built from first to last. So i goes through 0,
  // 0 and 2 before the enumflag at the end writes its own default, which is checked after the
  // loop. Another integer flag added behind it would break that check.
  const kind_row kinds[] = {
      {new boolflag(&b, "b", "", 2, false), "", "checkbox", false},
      {new intflag(&i, "i", "", 2, 0, 0, 0), "N", "integer", true},
      {new levelflag(&i, "l", "", 2), "", "integer", false},
      {new tristateflag(&i, "t", ""), "N", "pulldown", true},
      {new stringflag(&s, "s", "", 2, ""), "NAME", "textbox", true},
      {new logflag(&s, "log", "", ""), "NAME", "textbox", false},
      {new hiddenstringflag(&s, "h", "", 2, ""), "NAME", "password", true},
      {new listflag(&l, "l", "", true, 2, ""), "STRING", "stringlist", true},
      {new enumflag<client_config_enums::view_type>(&i, "view", ""), "NAME", "enum", true},
  };
  for (const kind_row& k : kinds) {
    // The flag's own name serves as the label of a failure.
    SCOPED_TRACE(k.flag->name.c_str());
    EXPECT_EQ(k.flag->placeholder.to_std(), k.placeholder);
    EXPECT_EQ(k.flag->xml_type().to_std(), k.xml_type);
    EXPECT_EQ(k.flag->takes_value(), k.takes_value);
  }
  // Index 3 is the tristateflag, so a row inserted before it shifts this check to another kind.
  EXPECT_EQ(kinds[3].flag->helplevel, 13);
  EXPECT_EQ(i, 4);  // the view flag's default is carried by no name
}

TEST_F(flags_test, enumerations_by_name) {
  table_.exitonerror = false;
  // -1 is no default of these flags, so finding 4 in view below proves that the constructor wrote
  // it.
  int32_t view = -1, dest = -1, zone = -1, fmt = -1;
  baseflagp v(new enumflag<client_config_enums::view_type>(&view, "view", ""));
  baseflagp d(new enumflag<client_config_enums::restore_options_type>(&dest, "restore-destination", ""));
  baseflagp z(new enumflag<utar_flags_enums::logzone_type>(&zone, "logtimezone", ""));
  baseflagp f(new enumflag<utar_flags_enums::logformat_type>(&fmt, "logtimeformat", ""));
  EXPECT_EQ(view, 4);
  // A default that no name carries gives an empty text both in the usage and as the image, instead
  // of a bare number.
  EXPECT_EQ(v->usage_default().to_std(), "");
  EXPECT_EQ(v->value_image().to_std(), "");
  EXPECT_EQ(v->helplevel, 13);
  dest = 0;  // the option table sets "none" once its flags are declared
  EXPECT_EQ(d->value_image().to_std(), "none");
  // Names match without regard to case: "Plugin" finds "plugin" and stores 1.
  EXPECT_TRUE(v->parse_value("Plugin", &table_));
  EXPECT_EQ(view, 1);
  // A refused name must leave the value alone, so view has to stay at the 1 stored just before.
  EXPECT_FALSE(v->parse_value("list", &table_));
  EXPECT_EQ(view, 1);
  EXPECT_TRUE(z->parse_value("gmt", &table_));
  EXPECT_EQ(zone, 2);
  EXPECT_EQ(z->value_image().to_std(), "gmt");
  // An empty text is no bare occurrence for an enumflag; it is refused like an unknown name.
  EXPECT_FALSE(f->parse_value("", &table_));
  // Covers both rejections so far, in the order they were made. It also takes these lines out of
  // the way, so the last check sees its own message alone.
  EXPECT_EQ(out(),
            "Error: \"list\" is not a valid view value, legal values are \"filelist\", \"plugin\", \"raw\", "
            "\"redirect\"\n"
            "Error: \"\" is not a valid logtimeformat value, legal values are \"default\", \"iso\"\n");
  // An enumeration without values has no legal names to list, so the flag must fall back to its
  // own message.
  enum class empty_enum : int32_t {};
  int32_t e = 0;
  baseflagp none(new enumflag<empty_enum>(&e, "nothing", ""));
  EXPECT_FALSE(none->parse_value("x", &table_));
  EXPECT_EQ(out(), "Error: \"nothing\" flag does not accept any values\n");
}

TEST(flag_kinds, periods_other_than_expires_are_points_in_time) {
  uint64_t when = 0;
  periodflag p(&when, "since", "");
  // Taken before the parse, so the flag's own clock reading is the same or slightly later. The
  // difference below is therefore one week less the time between the two readings.
  uint64_t before = datetime::now_ticks();
  // No owner is needed here: a report without one goes to stderr.
  ASSERT_TRUE(p.parse_value("weeks=1", nullptr));
  // Two seconds of tolerance cover that gap on a slow machine. Ticks are compared as doubles
  // because EXPECT_NEAR works on them.
  EXPECT_NEAR(static_cast<double>(before - when), 7.0 * datetime::TICKS_PER_DAY, 2.0 * datetime::TICKS_PER_SECOND);
  // Months keep the day of the month; the last day of a month stays the last day.
  uint64_t result = 0;
  int32_t days = 0;
  datetime jan31(2015, 1, 31);
  // One month after 31 January 2015 would be 31 February. The result has to fall back to the 28th,
  // as 2015 is no leap year.
  ASSERT_TRUE(period::calculate_period(jan31.ticks(), period::MONTHS, 1, result, days, false));
  datetime_fields f;
  datetime::to_fields(datetime::from_ticks(result).to_local(), f);
  // Month and day count from 0 in these fields, hence the + 1 on both.
  EXPECT_EQ(f.month + 1, 2);
  EXPECT_EQ(f.day + 1, 28);
  // A count that fits 32 bits can still be too long a period: 100000 days must be refused and not
  // cut short.
  EXPECT_FALSE(period::calculate_period(jan31.ticks(), period::DAYS, 100000, result, days, false));
  int32_t unit = 0, count = 0;
  // The unit matches in mixed case, and the count may be written in hex: 0x10 is 16.
  EXPECT_TRUE(period::parse_units("Months=0x10", unit, count));
  EXPECT_EQ(count, 16);
  // Neither side of the '=' may be missing.
  EXPECT_FALSE(period::parse_units("=3", unit, count));
  EXPECT_FALSE(period::parse_units("days=", unit, count));
  // The lowest 32-bit number is still a valid count for this parser. Refusing negative periods is
  // left to the flag, which can then name itself in the message.
  EXPECT_TRUE(period::parse_units("days=-2147483648", unit, count));
  EXPECT_EQ(count, INT32_MIN);
  // One step past either end of the 32-bit range is refused, not clamped as intflag's reader does
  // internally.
  EXPECT_FALSE(period::parse_units("days=2147483648", unit, count));
  EXPECT_FALSE(period::parse_units("days=-2147483649", unit, count));
}

TEST(flag_kinds, output_switching_flags_change_the_user_log) {
  // Must come before the flags are parsed: without an instance they store their values and leave
  // the levels alone.
  output::create("qktest");
  bool quiet = false, debug = false;
  int32_t verbose = 0;
  outmodflag q(&quiet, "quiet", "", 2);
  outmodflag d(&debug, "debug", "", 2);
  verbflag v(&verbose, "verbose", "");
  ASSERT_TRUE(q.parse_value("", nullptr));
  // Levels 0 to 7 after a bare "quiet". Level 4 is 1 here although 2 and 3 went to 0.
  const int32_t quiet_levels[8] = {1, 1, 0, 0, 1, 0, 0, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(output::level(k), quiet_levels[k]) << k;
  // Turning quiet off sets verbosity 4, which brings levels 2 and 3 back to 1 and leaves the last
  // three at 0.
  ASSERT_TRUE(q.parse_value("false", nullptr));
  const int32_t loud_levels[8] = {1, 1, 1, 1, 1, 0, 0, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(output::level(k), loud_levels[k]) << k;
  // Two bare occurrences count to 2, and each one passes the new total on to the output.
  v.parse_value("", nullptr);
  v.parse_value("", nullptr);
  EXPECT_EQ(output::level(output::MSG_VERBOSE), 2);
  d.parse_value("on", nullptr);
  // Tracing also raises the informational level to 9, well above the 1 it had before.
  EXPECT_EQ(output::level(output::MSG_INFO), 9);
  EXPECT_EQ(output::level(output::MSG_DEBUG), 1);
  // The instance is shared by the whole process. Left in place, it would make flags parsed by
  // later tests switch real output.
  output::destroy();
}

}  // namespace
