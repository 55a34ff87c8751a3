// Message keys: the key a message carries or the one made up from its own ids.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "ctl/ctl_message.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_message_key_tests {

namespace {

// The text is a whole XML element, so each case states the type by its tag and the ids by its
// attributes.
ctl_messagep parse(const char* text) { return ctl_messagep(new ctl_message(ustring(text))); }

// Keeps an absent attribute apart from one that is present but empty; getkey treats the two
// differently, since it tests has_attr and not the value.
std::string attr_or_none(const ctl_message& m, int32_t a) {
  return m.has_attr(a) ? m.get_attr(a).to_std() : std::string("(none)");
}

// Each row has no key attribute, so getkey has to build one. The plug-in kind is the number modulo
// 1000: 3016 gives 16 and 2039 gives 39, which add targetCid, while 3012 gives 12, which drops it.
TEST(ctl_message_key, made_up_keys_follow_the_message_type_and_plugin_kind) {
  struct row {
    const char* message;
    const char* key;
  };
  // For 3039 with targetCid '0', getkey still passes the "0" on; it is make_key that leaves the
  // client part out.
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
    // A fresh message for each row, because getkey writes the key it makes into the message.
    ctl_messagep m = parse(r.message);
    line_capture lines;
    EXPECT_EQ(m->getkey().to_std(), r.key) << r.message;
    // getkey stores a made-up key through setkey, which fills both attributes with the same text,
    // so a later call finds them equal and reports no mismatch.
    EXPECT_EQ(attr_or_none(*m, ctl_attr::key), r.key) << r.message;
    EXPECT_EQ(attr_or_none(*m, ctl_attr::last_ctl_man_key), r.key) << r.message;
    EXPECT_TRUE(lines.contains(std::string("ctl_message::getkey making up my key for (") +
                               m->xml->tag.c_str() + ") = '" + r.key + "'"))
        << r.message;
    // Asked again, the key is read back and nothing further is made up.
    lines.clear();
    // The second call leaves through the has_attr(key) branch. The capture is emptied first, as
    // the trace line of the first call would otherwise still be found.
    EXPECT_EQ(m->getkey().to_std(), r.key);
    EXPECT_FALSE(lines.contains("making up"));
  }
}

// The pid and wid here would give 3012-W1, but getkey skips the building step for this type. The
// key stays empty, and setkey is called only for a key that is not empty.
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
    // The ids would make 3012-W1, yet the carried key is returned as it stands. A mismatch is only
    // reported: it neither changes the result nor stops the call.
    EXPECT_EQ(m->getkey().to_std(), "3012-A");
    EXPECT_TRUE(lines.contains("Key from plug-in does not match key from plug-in manager ('3012-A' != '3012-B')"));
    // The early return passes setkey by, so the differing manager key is left in the message.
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
    // An absent manager key is no mismatch, and reading a carried key does not fill it in.
    EXPECT_FALSE(m->has_attr(ctl_attr::last_ctl_man_key));
  }
}

TEST(ctl_message_key, setkey_writes_both_attributes_and_overwrites_the_manager_key) {
  ctl_messagep m = parse("<snapup key='old' last_ctl_man_key='old'/>");
  line_capture lines;
  // Unlike getkey, which keeps a key already present, setkey replaces it; the trace line is what
  // still shows the old manager key.
  EXPECT_TRUE(m->setkey(ustring("3012-W1")));
  EXPECT_EQ(m->get_attr(ctl_attr::key).to_std(), "3012-W1");
  EXPECT_EQ(m->get_attr(ctl_attr::last_ctl_man_key).to_std(), "3012-W1");
  EXPECT_TRUE(lines.contains("ctl_message::setkey overwriting last_ctl_man_key (old:'old' new:'3012-W1')"));
}

}  // namespace

namespace {

// The reply takes its tag from the request's type, then copy_header_from copies mid, cid, pid, wid
// and key. Other attributes, such as path, stay behind.
TEST(ctl_message_key, a_reply_carries_the_header_and_key_of_its_request) {
  ctl_messagep request =
      parse("<browse_contents mid='9/8/40' cid='C1' targetCid='T2' pid='x' pidnum='3016' wid='ignored' path='/'/>");
  ctl_messagep reply(new ctl_message(request));
  EXPECT_EQ(reply->xml->tag.to_std(), "browse_contents");
  EXPECT_EQ(reply->get_mid().to_std(), "9/8/40");
  EXPECT_EQ(reply->get_attr(ctl_attr::cid).to_std(), "C1");
  EXPECT_EQ(reply->get_attr(ctl_attr::targetCid).to_std(), "T2");
  EXPECT_EQ(reply->get_pid(), pidtype(ustring("x"), 3016));
  // The wid is copied as sent, although the browse key is built from the browse work-order id
  // instead.
  EXPECT_EQ(reply->get_attr(ctl_attr::wid).to_std(), "ignored");
  EXPECT_FALSE(reply->has_attr(ctl_attr::path));
  // The request's made-up key was written into the request too.
  EXPECT_EQ(reply->get_attr(ctl_attr::key).to_std(), "3016-Browse-T2");
  // copy_header_from calls getkey on the request itself, which is why it takes a reference that is
  // not const. Kind 16 adds the client: 3016-Browse-T2.
  EXPECT_EQ(request->get_attr(ctl_attr::key).to_std(), "3016-Browse-T2");
  EXPECT_EQ(reply->get_attr(ctl_attr::last_ctl_man_key).to_std(), "3016-Browse-T2");

  // A request without mid gives a reply with an empty one, not a new one.
  ctl_messagep bare = parse("<snapup pid='x' pidnum='3012' wid='W1' key='k'/>");
  ctl_messagep bare_reply(new ctl_message(bare));
  // The mid is set even when the request has none, so the attribute exists with an empty value.
  EXPECT_TRUE(bare_reply->has_attr(ctl_attr::mid));
  EXPECT_EQ(bare_reply->get_mid().to_std(), "");

  // A null request gives an empty tag and skips copy_header_from, so the element exists but has no
  // attributes.
  ctl_messagep nothing(new ctl_message(ctl_messagep()));
  ASSERT_TRUE(nothing->xml);
  EXPECT_EQ(nothing->xml->tag.to_std(), "");
  EXPECT_TRUE(nothing->xml->keys().empty());
}

TEST(ctl_message_key, events_and_requests_read_from_messages) {
  struct row {
    const char* message;
    bool valid;
    const char* report;  // the reported fault of an invalid object
  };
  const row rows[] = {
      {"<ctl_event key='3012-W1' type='1' trigger='db1' status='done' originapp='qkengine' processid='77'/>", true,
       nullptr},
      {"<ctl_event key='3012-W1' type='2'/>", false, "ctl_event::ctor invalid event type"},
      {"<ctl_event key='3012-W1'/>", false, "ctl_event::ctor invalid event type"},
      {"<ctl_request key='3012-W1' type='1'/>", false, "ctl_request::ctor invalid request type"},
      {"<ctl_request key='3012-W1' type='0'/>", false, "ctl_request::ctor invalid request type"},
      {"<snapup key='3012-W1' type='1'/>", false, "ctl_event::ctor bad message"},
      // A key present but empty is not made up: the object cannot be routed.
      {"<ctl_event key='' type='1'/>", false, "ctl_event::ctor message without a key"},
      // Without a key, one is made up from the message's own ids.
      {"<ctl_event pid='x' pidnum='3012' wid='W1' type='1'/>", true, nullptr},
  };
  for (const row& r : rows) {
    line_capture lines;
    ctl_messagep m = parse(r.message);
    // Tests for "not a request" rather than "an event", so that the snapup row reaches the event
    // constructor and is refused there as a bad message.
    const bool is_event = m->get_type() != ctl_mtype::ctl_request;
    if (is_event) {
      ctl_message::ctl_event e(m);
      EXPECT_EQ(e.valid(), r.valid) << r.message;
      // Both valid rows have type='1', the value read as target_completed; one carries its key and
      // the other has it made up.
      if (r.valid) {
        EXPECT_EQ(e.id, ctl_message::ctl_event::target_completed);
        EXPECT_EQ(e.type, ctl_mtype::ctl_event);
        EXPECT_FALSE(e.key.isempty());
      }
    } else {
      ctl_message::ctl_request q(m);
      EXPECT_EQ(q.valid(), r.valid) << r.message;
    }
    // Valid rows hold a null pointer here, so there is no text to look for.
    if (r.report) {
      EXPECT_TRUE(lines.contains(r.report)) << r.message;
    }
  }

  ctl_message::ctl_event e(parse(
      "<ctl_event key='3012-W1' type='1' trigger='db1' status='done' originapp='qkengine' processid='77'/>"));
  EXPECT_EQ(e.key.to_std(), "3012-W1");
  EXPECT_EQ(e.trigger.to_std(), "db1");
  EXPECT_EQ(e.status.to_std(), "done");
  EXPECT_EQ(e.originapp.to_std(), "qkengine");
  // The processid attribute is text in the message and a number in the event.
  EXPECT_EQ(e.originprocid, 77u);

  line_capture lines;
  // The braces matter: with parentheses this line would declare a function taking a function, not
  // an object.
  ctl_message::ctl_event none{ctl_messagep()};
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.type, 0);
  // The key attribute is absent, not empty, so getkey builds one; with key='' in the table above,
  // the empty value is returned and the event refused.
  ctl_message::ctl_event keyless(parse("<ctl_event type='1'/>"));
  EXPECT_TRUE(keyless.valid()) << "a key is made up from the absent ids";
}

TEST(ctl_message_key, an_event_travels_as_a_message_and_back) {
  // The '#' in the key and the space in the trigger have to survive being written out as XML and
  // parsed again.
  ctl_message::ctl_event sent(ustring("3012-W1#0"), ctl_message::ctl_event::target_completed, ustring("db 1"),
                              ustring("ok"));
  ctl_messagep m = sent.to_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->xml->tag.to_std(), "ctl_event");
  EXPECT_EQ(m->get_attr(ctl_attr::last_ctl_man_key).to_std(), "3012-W1#0");
  // Through the text form, as a peer receives it.
  ctl_messagep received = parse(m->xml->write_to_string().c_str());
  ctl_message::ctl_event got(received);
  ASSERT_TRUE(got.valid());
  // Compares the two images, so the check covers whatever image() puts into its text.
  EXPECT_EQ(got.image().to_std(), sent.image().to_std());
}

}  // namespace

}  // namespace ctl_message_key_tests
