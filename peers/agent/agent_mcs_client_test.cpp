// Serve mode's forwarding of ad-hoc requests against the administrator-server stand-in: the work
// order it answers with, and each way of not getting one.
#include "peers/agent/agent_mcs_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_message.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_keys_test_support.h"
#include "peers/mcs/mcs_server.h"

namespace agent_mcs_client_tests {

// An ad-hoc request as the plug-in's command-line mode makes it from its work order.
ctl_messagep adhoc_request_for(const char* work_order_text) {
  // The work order is parsed from text and wrapped in the request, so the request's work order id
  // is expected to be the one in the text, such as CLI-1.
  ctl_messagep work_order(new ctl_message(ustring(work_order_text)));
  ctl_messagep request(new ctl_message(static_cast<int32_t>(ctl_mtype::adhoc_request)));
  request->set_arg_adhoc_request(work_order);
  return request;
}

// The password flag is there to be looked for later: its value must not turn up in what the server
// receives.
constexpr const char* kBackup =
    "<snapup pid=\"SQL\" pidnum=\"3006\" wid=\"CLI-1\"><directives><flag name=\"password\" value=\"pw-secret\" "
    "type=\"password\"/></directives><targetlist><path name=\"SQLSIM/sales\"/></targetlist></snapup>";
constexpr const char* kRestore =
    "<restore pid=\"SQL\" pidnum=\"3006\" wid=\"CLI-2\"><targetlist><path "
    "name=\"SQLSIM/sales\"/></targetlist></restore>";

class serve_forward {
 public:
  explicit serve_forward(const std::string& rules) {
    mcs::options o;
    std::string error;
    o.rules.parse(rules, error);
    server_ = std::make_unique<mcs::server>(o);
    started_ = server_->start();
  }
  bool ok() const { return keys_.ok() && started_; }
  // Each call makes its own agent_info, so the failure count compared inside forward_adhoc_request
  // is not shared between requests. The port is asked of the running server, since no fixed one is
  // set here.
  agent_standin::adhoc_forward forward(const ctl_messagep& request, int32_t ack_timeout_s = 10) {
    agent_info info("127.0.0.1", server_->port(), 0, nullptr);
    info.set_use_ssl(false);
    agent_standin::mcs_request_options o;
    o.cid = id_record("CID-7");
    o.ack_timeout_s = ack_timeout_s;
    return agent_standin::forward_adhoc_request(request, info, o);
  }
  mcs::server& server() { return *server_; }

 private:
  // Declared before server_, so the keys exist before the server is made and outlive it on
  // destruction.
  test_keys keys_;
  std::unique_ptr<mcs::server> server_;
  bool started_ = false;
};

TEST(standin_agent_forward, the_work_order_comes_back_under_the_requests_message_id) {
  serve_forward serve("");
  ASSERT_TRUE(serve.ok());
  for (const char* text : {kBackup, kRestore}) {
    const ctl_messagep request = adhoc_request_for(text);
    const agent_standin::adhoc_forward f = serve.forward(request);
    ASSERT_TRUE(f.reply);
    EXPECT_EQ(f.errnum, 0);
    // Comparing pointers is enough, because the loop runs over these same two constants.
    const bool restore = text == kRestore;
    EXPECT_EQ(f.reply->get_type(), restore ? ctl_mtype::restore : ctl_mtype::snapup);
    // The server's work order comes with an id of its own making; this holds only because
    // forward_adhoc_request overwrites it.
    EXPECT_EQ(f.reply->get_mid(), request->get_mid());
    EXPECT_EQ(f.reply->get_wid().image(), restore ? "CLI-2" : "CLI-1");
    EXPECT_TRUE(f.reply->element()->find_path("targetlist/path"));
    EXPECT_EQ(f.line, std::string("adhoc request wid=") + (restore ? "CLI-2" : "CLI-1") + " -> workorder");
  }
  // What reached the server: an adhoc request of the client, its secrets taken out. The server
  // records an exchange when its connection ends, which under load need not be in the order of
  // the requests: the first request's exchange is found by its work order id.
  ASSERT_TRUE(serve.server().wait_for(2, 10000));
  const std::vector<mcs::exchange> all = serve.server().exchanges();
  const auto first = std::find_if(all.begin(), all.end(), [](const mcs::exchange& x) { return x.wid == "CLI-1"; });
  // Stops the test before the iterator is dereferenced if no exchange carries the first request's
  // id.
  ASSERT_NE(first, all.end());
  const mcs::exchange& e = *first;
  EXPECT_EQ(e.command, "adhoc");
  EXPECT_EQ(e.type, "request");
  EXPECT_NE(e.message.find("cid=\"CID-7\""), std::string::npos) << e.message;
  // The password was in the request that went in, so its absence here shows that the scrubbed
  // clone was sent and not the request itself.
  EXPECT_EQ(e.message.find("pw-secret"), std::string::npos) << e.message;
}

// Covers the error exits that follow a send: the server's own errno, an answer that does not
// parse, a closed connection, a silent server and, last, a port with no listener. The close and
// silent cases both give CR_ERROR, since the connection itself was made and the failure count did
// not move.
TEST(standin_agent_forward, each_way_of_getting_no_work_order) {
  struct no_order {
    const char* rule;
    int32_t errnum;
    const char* errdesc;
  };
  const no_order cases[] = {
      {"adhoc error:5:no such client", 5, "no such client"},
      {"adhoc garbage", CR_INVALID_MESSAGE, "the administrator server's answer does not parse"},
      {"adhoc close", CR_ERROR, "no answer from the administrator server"},
      {"adhoc silent", CR_ERROR, "no answer from the administrator server"},
  };
  for (const no_order& c : cases) {
    SCOPED_TRACE(c.rule);
    serve_forward serve(c.rule);
    ASSERT_TRUE(serve.ok());
    const ctl_messagep request = adhoc_request_for(kBackup);
    // The silent rule makes the client sit out the whole wait, so it is cut from 10 seconds to 1.
    const agent_standin::adhoc_forward f = serve.forward(request, 1);
    ASSERT_TRUE(f.reply);
    EXPECT_EQ(f.errnum, c.errnum);
    int32_t errnum = 0;
    ustring type, status, errdesc;
    // The error is read back out of the reply as the plug-in would read it, because errnum in the
    // struct and the errno inside the message are set separately and must agree.
    ASSERT_TRUE(f.reply->get_res_adhoc_request(errnum, type, status, errdesc));
    EXPECT_EQ(errnum, c.errnum);
    EXPECT_EQ(errdesc, c.errdesc);
    EXPECT_EQ(f.reply->get_mid(), request->get_mid());
  }
  // Nobody listening.
  tcpsockp gone = ctl_test::listener();
  // Opening a listener and closing it again yields a port number on which nothing is listening, so
  // the connection is refused.
  const int32_t port = gone->address().port_;
  gone->close();
  // The keys held by each serve_forward went away with the loop's scope, so this part needs its
  // own.
  test_keys keys;
  agent_info info("127.0.0.1", port, 0, nullptr);
  info.set_use_ssl(false);
  const agent_standin::adhoc_forward f =
      agent_standin::forward_adhoc_request(adhoc_request_for(kBackup), info, agent_standin::mcs_request_options());
  // This is the one case where the failure count rises during the send, which turns a null answer
  // into 33 instead of 1.
  EXPECT_EQ(f.errnum, CR_NO_CONNECTION);
  EXPECT_EQ(f.line, "adhoc request wid=CLI-1 -> error 33: administrator server unreachable");
}

// The rule makes the server answer with a different work order id. Forwarding replaces the message
// id only, so the new id reaches the plug-in unchanged, with the id it asked for beside it in
// requestwid.
TEST(standin_agent_forward, another_wid_is_passed_on_for_the_plugin_to_judge) {
  serve_forward serve("adhoc/request requestwid\n");
  ASSERT_TRUE(serve.ok());
  const agent_standin::adhoc_forward f = serve.forward(adhoc_request_for(kBackup));
  ASSERT_TRUE(f.reply);
  EXPECT_EQ(f.reply->get_wid().image(), "CLI-1-mcs#1");
  EXPECT_EQ(f.reply->element()->get_unescaped("requestwid"), "CLI-1");
}

}  // namespace agent_mcs_client_tests

namespace agent_mcs_client_tests {

// The two reports of a run the agent drove, as the server receives them, and a refused wrap-up.
TEST(standin_agent_report, wrapup_then_workorder_finished) {
  serve_forward serve("");
  ASSERT_TRUE(serve.ok());
  agent_info info("127.0.0.1", serve.server().port(), 0, nullptr);
  info.set_use_ssl(false);
  agent_standin::mcs_request_options o;
  o.cid = id_record("CID-7");
  std::vector<std::string> lines;
  // An id that did not come from an ad-hoc request: the reports take the id from their caller.
  const widtype wid(ustring("AGT-1-ab"), -1);
  // The status has low byte 0x14, which is 20. It shows up differently in the two reports: as
  // 10020 in the wrap-up, and as 0x20000000 + 20 = 536870932 in workorder_finished.
  EXPECT_TRUE(agent_standin::report_workorder_end(info, o, wid, datetime::from_unix_seconds(1734170000),
                                                  datetime::from_unix_seconds(1734170060), 0x20000014,
                                                  ustring("<SUMMARY bytes=\"10\"/>"), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"report wrap-up -> acknowledged", "report workorder_finished -> sent"}));
  ASSERT_TRUE(serve.server().wait_for(2, 10000));
  // The server journals an exchange when it ends, so the acknowledged wrap-up may come second.
  mcs::exchange wrapup, finished;
  // The conditional picks which variable is assigned to, so the order of the exchanges does not
  // matter; whatever is not a "workorder" lands in finished.
  for (const mcs::exchange& e : serve.server().exchanges()) (e.command == "workorder" ? wrapup : finished) = e;
  EXPECT_EQ(wrapup.type, "wrapup");
  EXPECT_NE(wrapup.message.find("<SUMMARY bytes=\"10\""), std::string::npos) << wrapup.message;
  EXPECT_NE(wrapup.message.find("errorcode=\"10020\""), std::string::npos) << wrapup.message;
  EXPECT_EQ(finished.command, "workorder_finished");
  EXPECT_NE(finished.message.find("errorcode=\"536870932\""), std::string::npos) << finished.message;
  EXPECT_NE(finished.message.find("errorrealm=\"Plugin 3006-SQL\""), std::string::npos) << finished.message;

  // A wrap-up the server refuses fails the reports; without a summary only the end is reported.
  serve_forward refusing("workorder/wrapup error:9:no such work order\n");
  ASSERT_TRUE(refusing.ok());
  agent_info other("127.0.0.1", refusing.server().port(), 0, nullptr);
  other.set_use_ssl(false);
  lines.clear();
  // The result is false although workorder_finished is still sent after the refusal. The refused
  // wrap-up's line comes first, which is why front() is checked.
  EXPECT_FALSE(agent_standin::report_workorder_end(other, o, wid, datetime(), datetime(), 0,
                                                   ustring("<SUMMARY/>"), lines));
  EXPECT_EQ(lines.front(), "report wrap-up -> failed");
  lines.clear();
  // The same refusing server gives success here: with an empty summary no wrap-up is sent, so its
  // rule has nothing to match and a single line is reported.
  EXPECT_TRUE(agent_standin::report_workorder_end(other, o, wid, datetime(), datetime(), 0, ustring(), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"report workorder_finished -> sent"}));
}

}  // namespace agent_mcs_client_tests
