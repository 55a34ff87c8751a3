// Message keys: the key a message carries or the one made up from its own ids.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "ctl/ctl_message.h"

namespace {

ctl_messagep parse(const char* text) { return ctl_messagep(new ctl_message(ustring(text))); }

std::string attr_or_none(const ctl_message& m, int32_t a) {
  return m.has_attr(a) ? m.get_attr(a).to_std() : std::string("(none)");
}

TEST(ctl_message_key, made_up_keys_follow_the_message_type_and_plugin_kind) {
  struct row {
    const char* message;
    const char* key;
  };
  const row rows[] = {
      // Every other type: the plug-in number and wid.
      {"<snapup pid='mssql' pidnum='3012' wid='W1#2'/>", "3012-W1#2"},
      {"<restore pid='mssql' pidnum='3012' wid='R7'/>", "3012-R7"},
      // The client part only for kinds 16 and 39, and only when targetCid is neither empty nor "0".
      {"<snapup pid='x' pidnum='3016' wid='W1' targetCid='C9'/>", "3016-W1-C9"},
      {"<snapup pid='x' pidnum='2039' wid='W1' targetCid='C9'/>", "2039-W1-C9"},
      {"<snapup pid='x' pidnum='3039' wid='W1' targetCid='0'/>", "3039-W1"},
      {"<snapup pid='x' pidnum='3016' wid='W1'/>", "3016-W1"},
      {"<snapup pid='x' pidnum='3012' wid='W1' targetCid='C9'/>", "3012-W1"},
      // Browse: the browse work-order id whatever wid says.
      {"<browse_contents pid='x' pidnum='3016' wid='other' targetCid='C9'/>", "3016-Browse-C9"},
      {"<browse_contents pid='x' pidnum='3012' targetCid='C9'/>", "3012-Browse"},
      // Cancel: targetwid, not wid.
      {"<cancel pid='x' pidnum='3012' wid='W1' targetwid='T5#3'/>", "3012-T5#3"},
  };
  for (const row& r : rows) {
    ctl_messagep m = parse(r.message);
    line_capture lines;
    EXPECT_EQ(m->getkey().to_std(), r.key) << r.message;
    EXPECT_EQ(attr_or_none(*m, ctl_attr::key), r.key) << r.message;
    EXPECT_EQ(attr_or_none(*m, ctl_attr::last_ctl_man_key), r.key) << r.message;
    EXPECT_TRUE(lines.contains(std::string("ctl_message::getkey making up my key for (") +
                               m->xml->tag.c_str() + ") = '" + r.key + "'"))
        << r.message;
    // Asked again, the key is read back and nothing further is made up.
    lines.clear();
    EXPECT_EQ(m->getkey().to_std(), r.key);
    EXPECT_FALSE(lines.contains("making up"));
  }
}

TEST(ctl_message_key, an_exit_notice_has_no_key_and_gets_none_written) {
  ctl_messagep m = parse("<subprocess_exit_notify pid='x' pidnum='3012' wid='W1'/>");
  EXPECT_EQ(m->getkey().to_std(), "");
  EXPECT_FALSE(m->has_attr(ctl_attr::key));
  EXPECT_FALSE(m->has_attr(ctl_attr::last_ctl_man_key));
}

TEST(ctl_message_key, a_present_key_wins_and_a_different_manager_key_is_reported) {
  {
    ctl_messagep m = parse("<snapup pid='x' pidnum='3012' wid='W1' key='3012-A' last_ctl_man_key='3012-B'/>");
    line_capture lines;
    EXPECT_EQ(m->getkey().to_std(), "3012-A");
    EXPECT_TRUE(lines.contains("Key from plug-in does not match key from plug-in manager ('3012-A' != '3012-B')"));
    EXPECT_EQ(m->get_attr(ctl_attr::last_ctl_man_key).to_std(), "3012-B");
  }
  {
    ctl_messagep m = parse("<snapup pid='x' pidnum='3012' wid='W1' key='3012-A' last_ctl_man_key='3012-A'/>");
    line_capture lines;
    EXPECT_EQ(m->getkey().to_std(), "3012-A");
    EXPECT_FALSE(lines.contains("does not match"));
  }
  {
    ctl_messagep m = parse("<snapup pid='x' pidnum='3012' wid='W1' key='3012-A'/>");
    EXPECT_EQ(m->getkey().to_std(), "3012-A");
    EXPECT_FALSE(m->has_attr(ctl_attr::last_ctl_man_key));
  }
}

TEST(ctl_message_key, setkey_writes_both_attributes_and_overwrites_the_manager_key) {
  ctl_messagep m = parse("<snapup key='old' last_ctl_man_key='old'/>");
  line_capture lines;
  EXPECT_TRUE(m->setkey(ustring("3012-W1")));
  EXPECT_EQ(m->get_attr(ctl_attr::key).to_std(), "3012-W1");
  EXPECT_EQ(m->get_attr(ctl_attr::last_ctl_man_key).to_std(), "3012-W1");
  EXPECT_TRUE(lines.contains("ctl_message::setkey overwriting last_ctl_man_key (old:'old' new:'3012-W1')"));
}

}  // namespace
