// A whole engine conversation through the engine pipe controller: the engine (a small test engine
// that speaks the control channel) calls back on the local listener, gets its sub-work order,
// reads a backup stream from the controller's descriptor, and its status and wrap-up reach the
// supervisor's receive queue before the manager's exit report.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "ctl/qktarpipe.h"
#include "options/dbplugin_flags.h"
#include "platform/sysio.h"
#include "scratch_folder.h"

namespace {

const std::string kProbe = CTL_ENGINE_PROBE;

class idle_sup : public ctl_sup {
 public:
  using ctl_sup::ctl_sup;
  ~idle_sup() override { join(); }
  void body() override {}
};

class engine_pipe_conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QK_TIME_SCALE", "100", 1);
    // The body-cipher keys of both ends, from one private key file.
    const std::string keys = dir.write("qkkeys.conf",
                                       "ctl_body_key=00112233445566778899aabbccddeeff\n"
                                       "agent_capsule_key=ffeeddccbbaa99887766554433221100\n");
    ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
    ::setenv("QK_KEYFILE", keys.c_str(), 1);
    ASSERT_TRUE(ctl_keys::load(ustring(keys.c_str())));
    ASSERT_EQ(::mkdir((dir / "var").c_str(), 0700), 0);
    const std::string probe_dir = kProbe.substr(0, kProbe.rfind('/'));
    options.bindir = ustring(probe_dir.c_str());
    options.vardir = ustring((dir / "var").c_str());
    settings.options = &options;
    // The probe calls back at once; a machine under load may take its time to start it (the start
    // wait also bounds the call-back).
    settings.subprocesstimeoutsecs = 60000;
    sup_state = ctl_statep(
        new ctl_state(id_record(), pidtype("SQL", 3006), widtype("SUP", 0), ustring(), ctl_queuep(), ctl_queuep()));
    table.set_sup(ctl_supp(new idle_sup(&sup_options, &table, sup_state)));
    listener = ctl_listenp(new ctl_listen(&table));
    table.set_listen(listener);
    listener->start();
    ASSERT_GT(table.get_listen_port(5000), 0);
  }
  void TearDown() override { ctl_keys::clear(); }

  scratch_folder dir;
  client_config_flags sup_options;
  dbplugin_config_flags options;
  qktarpipe_settings settings;
  ctl_table table;
  ctl_statep sup_state;
  ctl_listenp listener;
};

TEST_F(engine_pipe_conversation, a_backup_stream_with_its_status_and_wrap_up) {
  ctl_messagep order(new ctl_message(ctl_mtype::snapup));
  order->set_pid(pidtype("SQL", 3006));
  order->set_wid(widtype("AGT-1", 3));
  const uint64_t total = 100ull << 20;
  {
    qksql_qktarpipe_ctl pipe(&table, order, qktarpipe::writes_stdin, settings);
    pipe.set_engine_name(ustring(kProbe.substr(kProbe.rfind('/') + 1).c_str()));
    ASSERT_TRUE(pipe.start());
    std::vector<char> buf(1 << 20, 'q');
    for (uint64_t done = 0; done < total; done += buf.size())
      ASSERT_TRUE(sysio::write_all(pipe.get_stdin(), buf.data(), buf.size()));
    pipe.close_stdio();
    int32_t code = -1;
    EXPECT_TRUE(pipe.wait(code));
    EXPECT_EQ(code, 0);
  }
  // What reached the supervisor: the status and a copy of the wrap-up as they came, then the last
  // wrap-up and the manager's exit.
  std::vector<int32_t> types;
  ctl_messagep wrapup;
  for (;;) {
    ctl_messagep m;
    ctl_queuep reply;
    if (sup_state->recv_queue()->dequeue(m, reply, 10) != ctl_queue::dequeued_ret) break;
    types.push_back(m->get_type());
    if (m->get_type() == ctl_mtype::status_wrapup_summary) wrapup = m;
    if (m->get_type() == ctl_mtype::ctl_man_exit) break;
  }
  EXPECT_EQ(types, (std::vector<int32_t>{ctl_mtype::workorder_status, ctl_mtype::status_wrapup_summary,
                                         ctl_mtype::status_wrapup_summary, ctl_mtype::ctl_man_exit}));
  ASSERT_TRUE(wrapup);
  xml_messagep summary = wrapup->get_res_status_wrapup_summary();
  ASSERT_TRUE(summary);
  EXPECT_STREQ(summary->get("bytes").c_str(), std::to_string(total).c_str());
}

}  // namespace
