// XML and text forms of flags: flag elements applied as arguments, XML flag files through the
// installed parser, and the flags written back (fixed vectors).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options/flags_fixture.h"

namespace {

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
  EXPECT_EQ(table_.verbose, 4);
  EXPECT_EQ(table_.label.to_std(), "q r");
  EXPECT_FALSE(table_.force);
  EXPECT_TRUE(table_.password.isempty());
  ASSERT_EQ(table_.args.size(), 2);
  EXPECT_EQ(table_.args[0].to_std(), "v");
  EXPECT_EQ(table_.args[1].to_std(), "v=x");
  std::string text = out();
  EXPECT_EQ(text.rfind("Error in flags <flag value=\"1\"/>\n"
                       "Error in flags <option name=\"force\"/>\n"
                       "Error in flags <other name=\"password\" value=\"****",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("pw\""), std::string::npos);
  EXPECT_EQ(table_.errors, 0);
}

class fake_parser : public flag_xml_parser {
 public:
  bool parse_children(const ustring& document, std::vector<flag_element>& children) override {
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
  uflags::set_xml_parser(&parser);
  EXPECT_FALSE(table_.parse_xml_file((dir_ / "none.xml").c_str()));
  EXPECT_FALSE(table_.parse_xml_file(bad.c_str()));
  EXPECT_TRUE(table_.parse_xml_file(good.c_str()));
  uflags::set_xml_parser(nullptr);
  EXPECT_EQ(table_.count, 9);
  EXPECT_TRUE(table_.force);
  EXPECT_EQ(out(), "");
}

TEST_F(flags_test, flags_written_back_as_xml_and_text) {
  uflags set;
  set.set_streams(out_, err_);
  ustring secret, hash;
  int32_t n = 0;
  set.add_flag(new hiddenstringflag(&secret, "sqlpassword", "The password.", 2, ""), "");
  set.add_flag(new stringflag(&hash, "worktickethash", "Ticket hash.", 13, ""), "");
  set.add_flag(new intflag(&n, "count", "How many.", 2, 0, 0, 0), "");
  set.parse_string("--sqlpassword=pw --worktickethash=abc --count=3", ' ');

  EXPECT_EQ(set.flags_to_xml("directives", 3006, true).write_to_string("\n", true),
            "<directives>\n"
            "  <flag name=\"count\" value=\"3\" pidnum=\"3006\" />\n"
            "  <flag name=\"sqlpassword\" value=\"****************\" pidnum=\"3006\" />\n"
            "  <flag name=\"worktickethash\" value=\"****************\" pidnum=\"3006\" />\n"
            "</directives>\n");
  EXPECT_EQ(set.flags_to_xml("x", 1, false).children().size(), 11u);

  ustring text;
  set.flags_to_text(text);
  EXPECT_EQ(text.to_std(),
            "--count=3\n"
            "--sqlpassword=****************\n"
            "--worktickethash=****************\n");
}

TEST_F(flags_test, directives_describe_every_flag) {
  uflags set;
  EXPECT_EQ(set.directives_xml().write_to_string("\n", true),
            "<directives>\n"
            "  <flag name=\"flagfile\" id=\"flagfile\" type=\"textbox\" desc=\"Specify a file that contains a list "
            "of options.\" order=\"1\" />\n"
            "  <flag name=\"help\" id=\"help\" type=\"checkbox\" desc=\"Print this message.\" order=\"2\" />\n"
            "  <flag name=\"helpx\" id=\"helpx\" type=\"checkbox\" desc=\"Print help including extended flags.\" "
            "order=\"3\" />\n"
            "  <flag name=\"helpxml\" id=\"helpxml\" type=\"checkbox\" desc=\"Print this message in XML.\" "
            "order=\"4\" />\n"
            "  <flag name=\"memman\" id=\"memman\" type=\"textbox\" desc=\"Memory debugging mode.\" order=\"5\" />\n"
            "  <flag name=\"memmantrigger\" id=\"memmantrigger\" type=\"textbox\" desc=\"Extra memory debugging "
            "mode.\" order=\"6\" />\n"
            "  <flag name=\"uflagsdebug\" id=\"uflagsdebug\" type=\"integer\" desc=\"Debug flag parsing.\" "
            "order=\"7\" />\n"
            "  <flag name=\"usage\" id=\"usage\" type=\"checkbox\" desc=\"Print a list of available flags. Flag "
            "descriptions are not included.\" order=\"8\" />\n"
            "</directives>\n");
}

}  // namespace
