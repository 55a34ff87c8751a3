// Test equipment: the least engine that speaks the control channel. Started by the engine pipe
// controller for a backup stream, it calls back on --ctlcallport with --ctlinterface as its key,
// takes the sub-work order, reads its standard input to the end, reports one finished
// workorder_status and a wrap-up whose summary counts the bytes read, closes the conversation with
// an acknowledged shutdown_connection and exits 0. Any other argument is ignored. The body-cipher
// keys come from $QK_KEYFILE, as the plug-in's do. Nothing is written on its standard output.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctl/ctl_callhome.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_names.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_table.h"
#include "net/ipaddr.h"
#include "text/datetime.h"
#include "xml/xml_message.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "ctl_engine_probe: %s\n", what);
  return 7;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Whatever the library prints goes to the error stream: the output stream is not ours.
  ::dup2(2, 1);
  int32_t port = 0;
  std::string key;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--ctlcallport=", 14) == 0) port = std::atoi(argv[i] + 14);
    if (std::strncmp(argv[i], "--ctlinterface=", 15) == 0) key = argv[i] + 15;
  }
  if (port <= 0 || key.empty()) return fail("no call-back port or key");
  if (!ctl_keys::load(ctl_keys::keyfile_path(ustring()))) return fail("no key file");

  const datetime start = datetime::now();
  ctl_table table;
  ctl_statep state(
      new ctl_state(id_record(), pidtype("SQL", 3006), widtype("probe", 0), ustring(), ctl_queuep(), ctl_queuep()));
  ctl_callhome home(&table, state, ipaddr(ustring("127.0.0.1"), port), ustring(key.c_str()));

  ctl_messagep order;
  ctl_queuep reply;
  if (state->deq_recv(order, reply, 30) != ctl_queue::dequeued_ret || !order) return fail("no work order");

  uint64_t bytes = 0;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read the stream");
    bytes += static_cast<uint64_t>(n);
  }

  const ustring order_key = order->getkey();
  const pidtype pid = order->get_pid();
  const widtype wid = order->get_wid();
  const datetime finish = datetime::now();
  ctl_messagep status(new ctl_message(ctl_mtype::workorder_status));
  status->set_res_workorder_status(order->get_cid(), pid, wid, start, 0, ctl_messagep(), ustring("backup"), true,
                                   finish, 0, ustring());
  status->setkey(order_key);
  home.send(status, ctl_queuep());

  xml_messagep summary(new xml_message("SUMMARY"));
  summary->set("bytes", std::to_string(bytes).c_str());
  ctl_messagep wrapup(new ctl_message(ctl_mtype::status_wrapup_summary));
  wrapup->set_res_status_wrapup_summary(order_key, order->get_cid(), pid, wid, start, finish, ustring("Tool qktar"), 0,
                                        summary);
  home.send(wrapup, ctl_queuep());

  ctl_messagep shutdown(new ctl_message(ctl_mtype::shutdown_connection));
  shutdown->set_ack(true);
  ctl_messagep echo;
  if (home.sendrecv(shutdown, echo, 10) != ctl_queue::dequeued_ret) return fail("no shutdown echo");
  home.terminate();
  return 0;
}
