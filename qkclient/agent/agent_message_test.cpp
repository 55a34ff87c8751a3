/*
 * Checks agent_message through its public interface: what the constructors put into a message, the
 * name tables, the identifier setters and getters, and the rules for errors, acknowledgement and
 * greeting. Most cases are table rows run through one loop, with SCOPED_TRACE naming the failing
 * row. Written messages are compared as whole text, which also pins attribute order and escaping;
 * where only the presence of attributes matters, sorted names are compared instead.
 */
#include "agent/agent_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file/fileref.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace agent_message_tests {

std::string text_of(agent_message& m) { return m.write_to_string("\n", true).to_std(); }

// Sorting makes the comparison independent of the order in which the attribute table hands out its
// keys.
std::vector<std::string> names_of(const agent_message& m) {
  std::vector<std::string> names;
  for (const ustring& k : m.keys()) names.push_back(k.to_std());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(agent_message, made_messages_carry_the_version_parsed_ones_what_their_text_carried) {
  agent_message tagged(ustring("hello"));
  EXPECT_EQ(text_of(tagged), "<hello msgver=\"1\" />\n");
  EXPECT_TRUE(tagged.is_valid());

  agent_message empty;
  EXPECT_EQ(names_of(empty), std::vector<std::string>{"msgver"});
  EXPECT_TRUE(empty.getcommand().isempty());

  // The target id "0" and the empty third id must both vanish from the text, while the UUID stays.
  agent_message kind(XAM_WORKORDER, id_record("c1", "0", "", "u9"));
  EXPECT_EQ(text_of(kind), "<workorder msgver=\"1\" cid=\"c1\" targetUUID=\"u9\" />\n");

  agent_message parsed(agent_message::from_text, "<ack errno=\"3\" ack=\"yes\"/>");
  EXPECT_TRUE(parsed.is_valid());
  EXPECT_EQ(parsed.getcommand().to_std(), "ack");
  // No "msgver" in the list: parsing must not add the version the text lacked.
  EXPECT_EQ(names_of(parsed), (std::vector<std::string>{"ack", "errno"}));
  EXPECT_EQ(parsed.result, CR_SUCCESS);
  EXPECT_EQ(parsed.timeout, -1);
  EXPECT_TRUE(parsed.local_address.isnull());

  fileref file;
  file.from_ustring("<status type=\"x\"/>");
  agent_message from_file(file);
  EXPECT_EQ(from_file.getcommand().to_std(), "status");
  EXPECT_EQ(names_of(from_file), std::vector<std::string>{"type"});
  EXPECT_TRUE(from_file.get_fileref().isnull());  // the file is not kept as the source
}

TEST(agent_message, kind_and_result_names) {
  const std::vector<std::string> kinds = {"XAM_NO_MESSAGE ", "client", "plugin",  "workorder",
                                          "adhoc",           "browse", "wub",     "status",
                                          "logdir",          "hello",  "message", "XAM_LAST_VALUE "};
  // Twelve names cover kinds 0 to 11, so the two checks after the loop probe the first value
  // beyond each end.
  for (int32_t k = 0; k < static_cast<int32_t>(kinds.size()); ++k) EXPECT_EQ(xam_kind_image(k).to_std(), kinds[k]);
  EXPECT_EQ(xam_kind_image(12).to_std(), "UNKNOWN");
  EXPECT_EQ(xam_kind_image(-1).to_std(), "UNKNOWN");

  // Codes 34 to 36 are enumerators without a printed name; 3 and -1 are not codes at all. Both
  // groups must give the same fallback.
  const struct {
    int32_t code;
    const char* name;
  } results[] = {{0, "CR_SUCCESS             "},
                 {1, "CR_ERROR               "},
                 {2, "CR_ALREADY_REGISTERED  "},
                 {4, "CR_CID_NOT_FOUND       "},
                 {8, "CR_SAID_NOT_FOUND      "},
                 {16, "CR_INCOMPATIBLE_VERSION"},
                 {33, "CR_NO_CONNECTION       "},
                 {34, "UNKNOWN"},
                 {35, "UNKNOWN"},
                 {36, "UNKNOWN"},
                 {37, "CR_LAST_MESSAGE        "},
                 {3, "UNKNOWN"},
                 {-1, "UNKNOWN"}};
  for (const auto& r : results) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(cr_image(r.code).to_std(), r.name);
    // The fallback is not padded, so the fixed width is checked for real names only.
    if (std::string(r.name) != "UNKNOWN") EXPECT_EQ(cr_image(r.code).bytelength(), 23);
  }
}

TEST(agent_message, identifier_setters_write_only_what_says_something) {
  // The rows also pin the image of a work-order id: ("W", 4) gives "W#4", ("W", 0) gives "W#0",
  // ("W", -1) gives just "W", and a default id gives an empty "wid" that is still written.
  const struct {
    const char* name;
    id_record ids;
    pidtype pid;
    widtype wid;
    std::string text;
  } rows[] = {
      {"every id", id_record("c", "t", "v", "u"), pidtype("SQL", 3006), widtype("W", 4),
       "<m pid=\"SQL\" msgver=\"1\" pidnum=\"3006\" vcCid=\"v\" targetCid=\"t\" cid=\"c\" wid=\"W#4\" targetUUID=\"u\" "
       "/>\n"},
      {"empty client id, ids of 0 and empty, unset plug-in", id_record("", "0", "", "0"), pidtype(ustring(), -1),
       widtype("W", -1), "<m msgver=\"1\" cid=\"\" wid=\"W\" />\n"},
      {"the agent's plug-in id", id_record("c"), pidtype("agent", 0), widtype("W", 0),
       "<m pid=\"agent\" msgver=\"1\" pidnum=\"0\" cid=\"c\" wid=\"W#0\" />\n"},
      {"a named plug-in without a number", id_record("c"), pidtype("x", -1), widtype(),
       "<m pid=\"x\" msgver=\"1\" pidnum=\"-1\" cid=\"c\" wid=\"\" />\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    agent_message m(ustring("m"));
    m.set_ids(r.ids, r.pid, r.wid);
    EXPECT_EQ(text_of(m), r.text);
  }

  agent_message m(ustring("m"));
  m.set_ack();
  // The empty address goes first, while no "ipaddr" exists yet; after a real address the check for
  // its absence would prove nothing.
  m.set_ipaddr(ipaddr());
  EXPECT_FALSE(m.exists("ipaddr"));
  // The port is given so that the expected text can show it is left out.
  m.set_ipaddr(ipaddr("10.1.2.3", 28001));
  // The value is set unescaped; the markup characters and quotes become entities only in the
  // written text.
  m.set("errormessage", "a <b> & \"c\"");
  EXPECT_EQ(text_of(m),
            "<m ack=\"yes\" ipaddr=\"10.1.2.3\" msgver=\"1\" errormessage=\"a &lt;b&gt; &amp; &quot;c&quot;\" />\n");
}

TEST(agent_message, identifier_getters) {
  // The entity for character 38 is an ampersand, so reading the client id as "c&1" shows that the
  // getters replace entities.
  agent_message m(agent_message::from_text,
                  "<m cid=\"c&#38;1\" targetCid=\"t\" pid=\"SQL\" pidnum=\"3006\" wid=\"SNAP#2\" />");
  id_record ids;
  pidtype pid;
  widtype wid;
  m.get_ids(ids, pid, wid);
  EXPECT_EQ(ids.client_id.to_std(), "c&1");
  EXPECT_EQ(ids.target_client_id.to_std(), "t");
  EXPECT_TRUE(ids.vc_client_id.isempty() && ids.target_uuid.isempty());
  EXPECT_EQ(pid, pidtype("SQL", 3006));
  EXPECT_EQ(wid, widtype("SNAP", 2));

  // The rows cover a number without a name, a name without a number, an unreadable number and
  // neither attribute. Only the last gives -1; the second and third give 0.
  const struct {
    const char* text;
    const char* name;
    int32_t number;
  } pids[] = {
      {"<m pidnum=\"7\"/>", "", 7},
      {"<m pid=\"SQL\"/>", "SQL", 0},
      {"<m pid=\"SQL\" pidnum=\"x\"/>", "SQL", 0},
      {"<m cid=\"c\"/>", "", -1},
  };
  for (const auto& p : pids) {
    SCOPED_TRACE(p.text);
    // The temporary message is gone after this statement, which is fine because get_pid returns
    // its result by value.
    const pidtype got = agent_message(agent_message::from_text, p.text).get_pid();
    EXPECT_EQ(got.get_name().to_std(), p.name);
    EXPECT_EQ(got.number, p.number);
  }
}

TEST(agent_message, errno_ack_and_greeting_rules) {
  // An unreadable "errno" counts as 0, and "yes", "1" and "TRUE" all ask for an acknowledgement
  // while an empty value does not. The last row lacks its closing bracket, so its attributes must
  // be ignored although they are there to read.
  const struct {
    const char* text;
    int32_t error;
    bool ack;
  } rows[] = {
      {"<ack errno=\"12\" ack=\"yes\"/>", 12, true}, {"<ack ack=\"1\"/>", 0, true}, {"<ack ack=\"TRUE\"/>", 0, true},
      {"<ack errno=\"x\" ack=\"no\"/>", 0, false},   {"<ack ack=\"\"/>", 0, false}, {"<ack/>", 0, false},
      {"<ack errno=\"12\" ack=\"yes\"", -1, false},  // does not parse
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    agent_message m(agent_message::from_text, r.text);
    EXPECT_EQ(m.get_errno(), r.error);
    EXPECT_EQ(m.needs_ack(), r.ack);
  }

  // The command is compared with its letter case, so "Browse" and "LOGDIR" fall under the general
  // rule and wait for the greeting.
  for (const char* command : {"browse", "logdir"}) EXPECT_FALSE(agent_message(ustring(command)).listenfirst());
  for (const char* command : {"Browse", "LOGDIR", "workorder", "client"})
    EXPECT_TRUE(agent_message(ustring(command)).listenfirst()) << command;
}

TEST(agent_message, handles_share_one_message) {
  agent_messagep a(new agent_message(XAM_CLIENT, id_record("c")));
  agent_messagep b = a;
  // Written through one handle and read through the other: copying a handle must not copy the
  // message.
  b->result = CR_NO_CONNECTION;
  EXPECT_EQ(a->result, CR_NO_CONNECTION);
  EXPECT_EQ(a->getcommand().to_std(), "client");
}

}  // namespace agent_message_tests
