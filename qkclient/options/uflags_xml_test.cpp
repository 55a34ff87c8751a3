// XML and text forms of flags: flag elements applied as arguments, XML flag files through the
// installed parser, and the flags written back (fixed vectors).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options/flags_fixture.h"

namespace {

// A null name or value means that the attribute is absent, whereas "" would be present and empty;
// has_name and has_value carry the difference. text is the raw element, which is what gets printed
// if the element is passed over.
flag_element element(const char* tag, const char* name, const char* value, const char* text) {
  flag_element e;
  e.tag = tag;
  e.has_name = name != nullptr;
  if (name) e.name = name;
  e.has_value = value != nullptr;
  if (value) e.value = value;
  e.text = text;
  return e;
}

TEST_F(flags_test, xml_flag_elements_apply_as_arguments) {
  std::vector<flag_element> list = {
      element("flag", "verbose", nullptr, ""),
      element("flag", "verbose", "3", ""),
      element("flag", "-v", nullptr, ""),
      element("flag", "v", nullptr, ""),
      element("flag", "v", "x", ""),
      element("flag", "--[!other]label", "q r", ""),
      element("flag", nullptr, "1", "<flag value=\"1\"/>\n"),
      element("option", "force", nullptr, "<option name=\"force\"/>\n"),
      element("other", "password", "pw", "<other name=\"password\" value=\"pw\"/>\n"),
  };
  EXPECT_TRUE(table_.parse_xml_flags(list));
  // "verbose" counts up to 1, "verbose" with value 3 sets 3, and "-v" adds one, which makes 4. The
  // elements named "v" add nothing and turn up as plain arguments below.
  EXPECT_EQ(table_.verbose, 4);
  EXPECT_EQ(table_.label.to_std(), "q r");
  // force is a known flag, but its element has the tag "option", so it is not applied.
  EXPECT_FALSE(table_.force);
  EXPECT_TRUE(table_.password.isempty());
  ASSERT_EQ(table_.args.size(), 2);
  EXPECT_EQ(table_.args[0].to_std(), "v");
  EXPECT_EQ(table_.args[1].to_std(), "v=x");
  std::string text = out();
  // rfind limited to position 0 tests that the text starts with this string. The string stops
  // after four stars, which leaves the length of the mask open.
  EXPECT_EQ(text.rfind("Error in flags <flag value=\"1\"/>\n"
                       "Error in flags <option name=\"force\"/>\n"
                       "Error in flags <other name=\"password\" value=\"****",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("pw\""), std::string::npos);
  EXPECT_EQ(table_.errors, 0);
}

// Looks for one marker and hands back a fixed list, count=9 and force, whatever else the document
// holds. The test therefore covers the way from file to parser to flag values, not the reading of
// XML.
class fake_parser : public flag_xml_parser {
 public:
  bool parse_children(const ustring& document, std::vector<flag_element>& children) override {
    // find gives a negative result when the marker is absent; a refused document leaves children
    // as it was.
    if (document.find("<directives>") < 0) return false;
    children = {element("flag", "count", "9", ""), element("flag", "force", nullptr, "")};
    return true;
  }
};

TEST_F(flags_test, xml_flag_files_go_through_the_installed_parser) {
  std::string good = write("good.xml", "<directives>...</directives>");
  std::string bad = write("bad.xml", "<broken");
  EXPECT_FALSE(table_.parse_xml_file(good.c_str()));  // no parser installed
  fake_parser parser;
  // Just the address of this local object is stored, so it has to be cleared again before the test
  // returns.
  uflags::set_xml_parser(&parser);
  EXPECT_FALSE(table_.parse_xml_file((dir_ / "none.xml").c_str()));
  // This file can be read, but the parser refuses it for lack of the marker; the line above covers
  // a file that does not exist.
  EXPECT_FALSE(table_.parse_xml_file(bad.c_str()));
  EXPECT_TRUE(table_.parse_xml_file(good.c_str()));
  uflags::set_xml_parser(nullptr);
  EXPECT_EQ(table_.count, 9);
  EXPECT_TRUE(table_.force);
  // Refused files are told through the return value, with nothing printed.
  EXPECT_EQ(out(), "");
}

TEST_F(flags_test, flags_written_back_as_xml_and_text) {
  // A separate set without the fixture's flags, so the results below depend on the three flags
  // added here and the built-in ones.
  uflags set;
  set.set_streams(out_, err_);
  ustring secret, hash;
  int32_t n = 0;
  set.add_flag(new hiddenstringflag(&secret, "sqlpassword", "The password.", 2, ""), "");
  set.add_flag(new stringflag(&hash, "worktickethash", "Ticket hash.", 13, ""), "");
  set.add_flag(new intflag(&n, "count", "How many.", 2, 0, 0, 0), "");
  set.parse_string("--sqlpassword=pw --worktickethash=abc --count=3", ' ');

  // Flags come out by name, not in the order they were added. The attributes appear in the reverse
  // of the order in which flags_to_xml sets them: pidnum, value, name.
  EXPECT_EQ(set.flags_to_xml("directives", 3006, true).write_to_string("\n", true),
            "<directives>\n"
            "  <flag pidnum=\"3006\" value=\"3\" name=\"count\" />\n"
            "  <flag pidnum=\"3006\" value=\"****************\" name=\"sqlpassword\" />\n"
            "  <flag pidnum=\"3006\" value=\"****************\" name=\"worktickethash\" />\n"
            "</directives>\n");
  // Without the limit to set flags, the eight built-in ones join the three added here: 3 + 8 = 11.
  EXPECT_EQ(set.flags_to_xml("x", 1, false).children().size(), 11u);

  ustring text;
  set.flags_to_text(text);
  // The built-in flags give no lines because their usage_default is empty.
  EXPECT_EQ(text.to_std(),
            "--count=3\n"
            "--sqlpassword=****************\n"
            "--worktickethash=****************\n");
}

TEST_F(flags_test, directives_describe_every_flag) {
  // No flag is added, so the list is exactly the built-in one, numbered from 1 in name order. The
  // value attribute is missing throughout, since an empty default is left out.
  uflags set;
  EXPECT_EQ(
      set.directives_xml().write_to_string("\n", true),
      "<directives>\n"
      "  <flag order=\"1\" type=\"textbox\" desc=\"Specify a file that contains a list of options.\" id=\"flagfile\" "
      "name=\"flagfile\" />\n"
      "  <flag order=\"2\" type=\"checkbox\" desc=\"Print this message.\" id=\"help\" name=\"help\" />\n"
      "  <flag order=\"3\" type=\"checkbox\" desc=\"Print help including extended flags.\" id=\"helpx\" name=\"helpx\" "
      "/>\n"
      "  <flag order=\"4\" type=\"checkbox\" desc=\"Print this message in XML.\" id=\"helpxml\" name=\"helpxml\" />\n"
      "  <flag order=\"5\" type=\"textbox\" desc=\"Memory debugging mode.\" id=\"memman\" name=\"memman\" />\n"
      "  <flag order=\"6\" type=\"textbox\" desc=\"Extra memory debugging mode.\" id=\"memmantrigger\" "
      "name=\"memmantrigger\" />\n"
      "  <flag order=\"7\" type=\"integer\" desc=\"Debug flag parsing.\" id=\"uflagsdebug\" name=\"uflagsdebug\" />\n"
      "  <flag order=\"8\" type=\"checkbox\" desc=\"Print a list of available flags. Flag descriptions are not "
      "included.\" id=\"usage\" name=\"usage\" />\n"
      "</directives>\n");
}

}  // namespace
