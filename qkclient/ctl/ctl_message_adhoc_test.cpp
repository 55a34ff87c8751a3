// Ad hoc work orders: carrying a work order in an adhoc_request, scrubbing, custom actions.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "ctl/ctl_message.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_message_adhoc_tests {

namespace {

// Parses the text into a message that the returned pointer owns, so each call starts from a tree
// that no other test has changed.
ctl_messagep parse(const std::string& text) { return ctl_messagep(new ctl_message(ustring(text.c_str()))); }

// Serializes the whole element, so two results can be compared to show that nothing changed. The
// output puts attribute values in double quotes even where the input used single ones, which is
// why the searches below look for name="id" and not name='id'.
std::string text_of(const ctl_messagep& m) { return m->xml->write_to_string().to_std(); }

// One password flag sits in each of the four sections that scrubbing visits, and a fifth in
// free-form, which it does not visit. The id flags stand in two different sections, and keep is an
// ordinary flag that has to survive. The vorsasid is empty while the escaped ticket holds id 77,
// so scrubbing has to take the value from the ticket.
const char* const kSnapup =
    "<snapup mid='1/2/33' cid='C1' pid='SQL' pidnum='3006' wid='MOD-7#2' vorsasid='' "
    "ticket=\"&lt;session-ticket id='77' user='sa'/&gt;\">"
    "<directives><flag name='sqlpassword' value='s3cret' type='password'/><flag name='id' value='5'/>"
    "<flag name='keep' value='1'/></directives>"
    "<proxyDirectives><flag name='proxypw' value='p' type='password'/></proxyDirectives>"
    "<catalog><flag name='catpw' value='c' type='password'/><flag name='id' value='6'/></catalog>"
    "<browse-from-catalog><flag name='bpw' value='b' type='password'/></browse-from-catalog>"
    "<free-form><flag name='ffpw' value='f' type='password'/></free-form>"
    "</snapup>";

TEST(ctl_message_adhoc, a_work_order_goes_into_an_adhoc_request_with_its_header_and_children) {
  ctl_messagep wo = parse(kSnapup);
  // The request starts with a mid of its own, 5/5/50, so finding 1/2/33 afterwards proves that the
  // header copy replaced it.
  ctl_messagep req(new ctl_message(ctl_mtype::adhoc_request, ustring("5/5/50")));
  ASSERT_TRUE(req->set_arg_adhoc_request(wo));
  EXPECT_EQ(req->get_attr(ctl_attr::type).to_std(), "request");
  EXPECT_EQ(req->get_mid().to_std(), "1/2/33");
  EXPECT_EQ(req->get_attr(ctl_attr::cid).to_std(), "C1");
  EXPECT_EQ(req->get_attr(ctl_attr::wid).to_std(), "MOD-7#2");
  // The key is made of the pid number and the wid: 3006 and MOD-7#2 give 3006-MOD-7#2.
  EXPECT_EQ(req->get_attr(ctl_attr::key).to_std(), "3006-MOD-7#2");
  EXPECT_EQ(req->get_attr(ctl_attr::msgver).to_std(), "1");
  EXPECT_EQ(req->get_attr(ctl_attr::inherit_dataset).to_std(), "false");
  EXPECT_EQ(req->get_attr(ctl_attr::ack).to_std(), "true");
  // The sizes must agree before the loop indexes both vectors; the request had no children of its
  // own.
  ASSERT_EQ(req->xml->children.size(), wo->xml->children.size());
  for (size_t i = 0; i < wo->xml->children.size(); ++i)
    EXPECT_EQ(req->xml->children[i].get(), wo->xml->children[i].get()) << "shared, not copied";

  ctl_messagep restore = parse("<restore pid='SQL' pidnum='3006' wid='R1'/>");
  ctl_messagep req2(new ctl_message(ctl_mtype::adhoc_request, ustring("5/5/51")));
  ASSERT_TRUE(req2->set_arg_adhoc_request(restore));
  EXPECT_EQ(req2->get_attr(ctl_attr::type).to_std(), "restore");

  // Neither a backup nor a restore, or no work order: the request stays as it was.
  for (const ctl_messagep& other : {parse("<validate pid='SQL' pidnum='3006' wid='V1'/>"), ctl_messagep()}) {
    ctl_messagep req3(new ctl_message(ctl_mtype::adhoc_request, ustring("5/5/52")));
    // Taken after construction and before the call, so the comparison also catches a type
    // attribute written ahead of the refusal.
    const std::string before = text_of(req3);
    line_capture lines;
    EXPECT_FALSE(req3->set_arg_adhoc_request(other));
    EXPECT_EQ(text_of(req3), before);
    // A null work order is refused without a trace line, so the text is looked for only when there
    // was a message of the wrong type.
    if (other) {
      EXPECT_TRUE(lines.contains("ctl_message::set_arg_adhoc_request given non backup/restore workorder for request!"));
    }
  }
}

TEST(ctl_message_adhoc, scrub_takes_out_passwords_ids_and_the_ticket) {
  ctl_messagep m = parse(kSnapup);
  ctl_message::scrub_adhoc_workorder(m);
  const std::string text = text_of(m);
  // The first needle is a flag's value and the next three are flag names, so both the secret and
  // the flag that held it must be gone.
  for (const char* gone : {"s3cret", "proxypw", "catpw", "bpw", "name=\"id\"", "session-ticket"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in " << text;
  // Password flags outside the four sections stay; the other flags stay too.
  for (const char* kept : {"ffpw", "name=\"keep\""}) EXPECT_NE(text.find(kept), std::string::npos) << kept;
  // The ticket attribute itself stays and only its text is emptied, hence one check for presence
  // and one for content.
  EXPECT_TRUE(m->has_attr(ctl_attr::ticket));
  EXPECT_EQ(m->get_ticket().to_std(), "");
  // This holds only because scrubbing reads the id from the ticket before it empties the ticket.
  EXPECT_EQ(m->get_vorsasid().to_std(), "77");

  // A vorsasid already present is kept.
  std::string with_id = kSnapup;
  // 11 is the length of vorsasid='' with its two quotes, so the whole empty attribute is swapped
  // for the filled one.
  with_id.replace(with_id.find("vorsasid=''"), 11, "vorsasid='900'");
  ctl_messagep kept = parse(with_id);
  ctl_message::scrub_adhoc_workorder(kept);
  EXPECT_EQ(kept->get_vorsasid().to_std(), "900");
}

TEST(ctl_message_adhoc, scrub_refusals_leave_the_message_as_it_was) {
  struct row {
    std::string message;
    const char* trace;
  };
  // The first row has an accepted type but the console's pid; the second has a type that scrubbing
  // does not take. Both carry a ticket and a password flag, so a refusal that came too late would
  // show in the text.
  const row rows[] = {
      {"<adhoc_request pid='scc' pidnum='101' ticket='t'><directives><flag name='p' value='v' type='password'/>"
       "</directives></adhoc_request>",
       "ctl_message::scrub_adhoc_workorder don't process adhoc requests from scc"},
      {"<validate pid='SQL' pidnum='3006' ticket='t'><directives><flag name='p' value='v' type='password'/>"
       "</directives></validate>",
       "ctl_message::scrub_adhoc_workorder bad message type"},
  };
  for (const row& r : rows) {
    ctl_messagep m = parse(r.message);
    const std::string before = text_of(m);
    line_capture lines;
    ctl_message::scrub_adhoc_workorder(m);
    EXPECT_EQ(text_of(m), before);
    EXPECT_TRUE(lines.contains(r.trace)) << r.message;
  }
  // A fresh capture for the null message, where there is no text to compare and the trace is the
  // only sign of the refusal.
  line_capture lines;
  ctl_message::scrub_adhoc_workorder(ctl_messagep());
  EXPECT_TRUE(lines.contains("ctl_message::scrub_adhoc_workorder null message"));

  // An adhoc request from another plug-in is scrubbed.
  ctl_messagep other = parse(
      "<adhoc_request pid='SQL' pidnum='3006' ticket='t'><directives><flag name='p' value='v' type='password'/>"
      "</directives></adhoc_request>");
  ctl_message::scrub_adhoc_workorder(other);
  EXPECT_EQ(text_of(other).find("password"), std::string::npos);
}

// n work orders, each but the last holding the next in its only "echo" child; every one carries
// a password flag.
std::string echo_chain(int n) {
  // The closing tags are put in front of those gathered so far, so the innermost element closes
  // first. For n = 2, close grows from </echo></snapup> to </snapup></echo></snapup>.
  std::string open, close;
  for (int i = 0; i < n; ++i) {
    open += "<snapup pid='SQL' pidnum='3006' wid='W" + std::to_string(i) + "'><directives><flag name='p" +
            std::to_string(i) + "' value='secret" + std::to_string(i) + "' type='password'/></directives>";
    if (i + 1 < n) open += "<echo>";
    close = (i + 1 < n ? "</echo></snapup>" : "</snapup>") + close;
  }
  return open + close;
}

TEST(ctl_message_adhoc, nested_echoes_are_scrubbed_and_their_depth_is_bounded) {
  {
    ctl_messagep m = parse(echo_chain(3));
    ctl_message::scrub_adhoc_workorder(m);
    EXPECT_EQ(text_of(m).find("secret"), std::string::npos) << text_of(m);
    // The innermost order, W2, must still be there: its secret was taken out, not the order
    // itself.
    EXPECT_NE(text_of(m).find("wid=\"W2\""), std::string::npos);
  }
  {
    // An echo with two children is not scrubbed.
    ctl_messagep m = parse(
        "<snapup pid='SQL' pidnum='3006'><echo><snapup><directives><flag name='p' value='inner' type='password'/>"
        "</directives></snapup><other/></echo></snapup>");
    // The outer snapup is cleaned, but the walk stops at an echo that does not have exactly one
    // child, so the inner value remains.
    ctl_message::scrub_adhoc_workorder(m);
    EXPECT_NE(text_of(m).find("inner"), std::string::npos);
  }
  {
    // Deeper than the bound (and still within what the parser takes): every level down to the
    // bound is scrubbed and what lies below is removed, so no password travels on.
    const int levels = ctl_message::MAX_ECHO_DEPTH + 10;
    // With a bound of 64 this gives 74 orders, W0 to W73. The loop cleans W0 to W63 and then drops
    // the echo of W63, which takes W64 and all below it away.
    ctl_messagep m = parse(echo_chain(levels));
    // Without this check a chain that failed to parse would pass the search for secrets, simply
    // because it holds none.
    ASSERT_EQ(m->xml->tag.to_std(), "snapup") << "the chain must parse";
    line_capture lines;
    ctl_message::scrub_adhoc_workorder(m);
    const std::string text = text_of(m);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // The closing quote belongs to the needle, so a shorter number cannot match the start of a
    // longer one.
    EXPECT_NE(text.find("wid=\"W" + std::to_string(ctl_message::MAX_ECHO_DEPTH - 1) + "\""), std::string::npos);
    EXPECT_EQ(text.find("wid=\"W" + std::to_string(ctl_message::MAX_ECHO_DEPTH) + "\""), std::string::npos);
    EXPECT_TRUE(lines.contains("echo nested deeper than 64 levels removed"));
  }
}

TEST(ctl_message_adhoc, custom_action_only_on_work_order_types) {
  for (int32_t t : {ctl_mtype::snapup, ctl_mtype::restore, ctl_mtype::validate}) {
    ctl_message m(t);
    EXPECT_TRUE(m.enter_customaction_attr(ustring("rebuild")));
    EXPECT_EQ(m.get_attr(ctl_attr::customaction).to_std(), "rebuild");
    EXPECT_EQ(m.get_customaction_attr().to_std(), "rebuild");
  }
  ctl_message m(ctl_mtype::cancel);
  EXPECT_FALSE(m.enter_customaction_attr(ustring("rebuild")));
  EXPECT_FALSE(m.has_attr(ctl_attr::customaction));
  // The attribute is written directly, past the type check, so the empty answer below comes from
  // the getter's refusal and not from a missing attribute.
  m.set_attr(ctl_attr::customaction, ustring("x"));
  EXPECT_EQ(m.get_customaction_attr().to_std(), "");
}

}  // namespace

}  // namespace ctl_message_adhoc_tests
