/*
 * Checks the XML text of records and the values read back from them. The expected lines list
 * attributes in the order the element writes them, which is not the order in which they were set.
 * The last test also starts the debug log, to see the assertion raised by a constructor given the
 * wrong type.
 */
#include "diag/output_xml.h"

#include <gtest/gtest.h>

#include "capture.h"
#include "diag/debug.h"

namespace {

using mtype = output_xml::mtype;
using mattr = output_xml::mattr;

TEST(output_xml, records_and_their_text) {
  // Level 0 is left out of the record, so no level attribute appears.
  output_xmlp full(new output_xml(mtype::log, 6673, 3, 130944736002500000LL, 0));
  EXPECT_EQ(full->image().to_std(), "<log id=\"6673\" timestamp=\"130944736002500000\" sev=\"3\" />\n");
  output_xmlp def(new output_xml(mtype::msg, 12, ustring("a <b> & \"c\"")));
  EXPECT_EQ(def->image().to_std(), "<msg txt=\"a &lt;b&gt; &amp; &quot;c&quot;\" id=\"12\" />\n");
  output_xmlp cat(new output_xml(mtype::msgheader, "1.0", "UTF-8", "de", "AT"));
  EXPECT_EQ(cat->image().to_std(), "<msgheader language=\"de\" region=\"AT\" version=\"1.0\" encoding=\"UTF-8\" />\n");
  EXPECT_EQ(output_xml(mtype::none).image().to_std(), "<none />\n");
}

TEST(output_xml, typed_arguments_and_readers) {
  // Eight values go in through mattr::arg and take numbers 1 to 8, so next_arg ends at 9; interim
  // has its own name and uses up no number.
  output_xml r(mtype::log, 1);
  r.set_text(mattr::arg, "t&x");
  r.set_int(mattr::arg, -5);
  // Above INT32_MAX, so a signed conversion would show up as a negative number.
  r.set_uint(mattr::arg, 4000000000u);
  r.set_short(mattr::arg, -3);
  r.set_ushort(mattr::arg, 65535);
  r.set_int64(mattr::arg, -9000000000LL);
  r.set_double(mattr::arg, 0.5);
  r.set_double_digits(mattr::arg, 2.0 / 3, 3);
  r.set_bool(mattr::interim, true);
  EXPECT_EQ(r.next_arg(), 9);
  EXPECT_EQ(r.image().to_std(),
            "<log arg7=\"0.500000\" arg8=\"0.667\" interim=\"true\" id=\"1\" arg1=\"t&amp;x\" arg2=\"-5\" "
            "arg3=\"4000000000\" arg4=\"-3\" arg5=\"65535\" arg6=\"-9000000000\" />\n");
  // Reads back as it was set, although the image holds the escaped form.
  EXPECT_EQ(r.get_text(1).to_std(), "t&x");
  EXPECT_EQ(r.get_int(2), -5);
  EXPECT_EQ(r.get_int64(6), -9000000000LL);
  EXPECT_EQ(r.get_int(mattr::id), 1);
  EXPECT_TRUE(r.get_bool(mattr::interim, false));
  EXPECT_TRUE(r.get_bool(mattr::path, true));  // absent: the default
  EXPECT_EQ(r.get_int(mattr::level), 0);
  EXPECT_TRUE(r.has_arg(8));
  EXPECT_FALSE(r.has_arg(9));
  EXPECT_TRUE(r.has_attr(mattr::interim));
  EXPECT_FALSE(r.has_attr(mattr::level));
}

TEST(output_xml, wide_numbers_read_as_the_tables_read_theirs) {
  output_xml r(mtype::log, 1);
  // These land in arg1 to arg5 in order: two values too wide for 64 bits, digits followed by
  // letters, a leading space, and no digits at all.
  for (const char* text : {"99999999999999999999", "-99999999999999999999", "12abc", " 7", "abc"})
    r.set_text(mattr::arg, text);
  EXPECT_EQ(r.get_int64(1), INT64_MAX);  // saturated, as the string tables saturate
  EXPECT_EQ(r.get_int64(2), INT64_MIN);
  EXPECT_EQ(r.get_int64(3), 12);
  EXPECT_EQ(r.get_int64(4), 7);
  EXPECT_EQ(r.get_int64(5), 0);
}

TEST(output_xml, names_types_and_wrong_construction) {
  // The end marker of mtype is 6, so 9 lies outside the name table.
  EXPECT_STREQ(output_xml::image_of(static_cast<mtype>(9)), "unassigned");
  EXPECT_STREQ(output_xml::image_of(mattr::env_locale_cs), "env-locale-cs");
  EXPECT_EQ(output_xml::type_of_name("logheader"), mtype::logheader);
  EXPECT_EQ(output_xml::type_of_name("nothing"), mtype::unknown);
  EXPECT_TRUE(output_xml(mtype::msg, 3, ustring("x")).is_type(mtype::msg));

  debug::create("qkxml");
  {
    // The capture sits in its own block so that it is gone before debug::destroy runs.
    line_capture lines;
    output_xml wrong(mtype::msg, 5);
    EXPECT_TRUE(lines.contains("INTERNAL ERROR: <0001> assert error (ty == type::log), output_xml line"));
  }
  debug::destroy();
}

}  // namespace
