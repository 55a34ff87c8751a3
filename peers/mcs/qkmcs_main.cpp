// qkmcs: the administrator-server stand-in as a program. What it takes is the usage text below,
// which "qkmcs --help" prints. Errors go to the standard error; --log=FILE writes the trace of every
// exchange there.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "ctl/ctl_keys.h"
#include "diag/debug.h"
#include "net/sslcontext.h"
#include "peers/common/program_text.h"
#include "peers/common/standin_common.h"
#include "peers/mcs/mcs_server.h"

namespace {

// Turns the command line into server options, prepares the trace, the key and TLS, then runs one
// server until a signal ends it. main answers help and version itself and gives everything else to
// run, which goes through its stages in a fixed order and leaves by fail at the first one that
// does not work. The key and the certificates are loaded before the server starts, because its
// messages and connections depend on them. The listening line is printed only after a successful
// start, so whoever reads it can connect at once.
constexpr const char* kUsageText =
    R"(usage: qkmcs --port=P [--tls --certdir=DIR] [--etcdir=DIR] [--policy=FILE] [--journal-dir=DIR]
             [--binary-command=NAME]... [--read-timeout=S] [--log=FILE]
       qkmcs --help | --version

The administrator-server stand-in: it answers the agent's messages (the ad-hoc requests of qksql
runs from a shell that "qkagent serve --mcs=127.0.0.1:P" forwards, and the reports of "qkagent
run --mcs=..."), one message per connection, as its policy says. It listens on 127.0.0.1:P (P 0: a
free port) and, with --tls, on P+2000 for TLS with the certificate folder's cert.pem, key.pem and
chain.pem; it prints "qkmcs listening on 127.0.0.1:P" (with " tls 127.0.0.1:T") once it accepts,
and serves until SIGTERM or SIGINT.

  --policy=FILE         the answers and faults: one rule a line, "<selector> <action>" (a
                        command, command/type, greeting or *; ack, error:N:TEXT, silent, garbage,
                        close, delay:S, plain, no-continue:N, and for ad-hoc requests echo,
                        template:FILE, wrong-wid or requestwid); without a rule a message is
                        acknowledged and an ad-hoc request answered with its own work order
  --journal-dir=DIR     one document per exchange, secrets masked
  --binary-command=NAME a command whose payload is binary (once per command)
  --read-timeout=S      the longest wait for a message's rest (seconds)
  --etcdir=DIR          where the key file qkkeys.conf is (the current folder); $QK_KEYFILE names
                        another; its agent_capsule_key enciphers the messages
  --log=FILE            the trace of every exchange

Exit codes: 0 after SIGTERM or SIGINT; 2 a wrong argument or policy; 8 no key, or no port to
listen on.
)";

// Does not end the process: it prints the reason and returns the exit byte, so a caller writes
// "return fail(...)".
int fail(int32_t status, const std::string& why) {
  fprintf(stderr, "qkmcs: %s\n", why.c_str());
  return standin::exit_byte(status);
}

using standin::value_of;
using standin::whole_number;

// Arguments are taken from left to right. A repeated --port or --log replaces the earlier one,
// while each --binary-command adds a name to a set, so duplicates do no harm.
int run(const std::vector<std::string>& args) {
  mcs::options o;
  std::string certdir, etcdir = ".", log, value;
  for (const std::string& a : args) {
    if (value_of(a, "port", value)) {
      if (!whole_number(value, 0, 65535, o.port)) return fail(EXIT_BAD_FLAGS, "--port must be 0 to 65535: " + value);
    } else if (a == "--tls") {
      o.tls = true;
    } else if (value_of(a, "certdir", value)) {
      certdir = value;
    } else if (value_of(a, "etcdir", value)) {
      etcdir = value;
    } else if (value_of(a, "log", value)) {
      log = value;
    } else if (value_of(a, "journal-dir", value)) {
      o.journal_dir = value;
    } else if (value_of(a, "binary-command", value)) {
      o.binary_commands.insert(value);
    } else if (value_of(a, "read-timeout", value)) {
      if (!whole_number(value, 1, 86400, o.read_timeout_s))
        return fail(EXIT_BAD_FLAGS, "--read-timeout must be 1 to 86400 seconds: " + value);
    } else if (value_of(a, "policy", value)) {
      const std::optional<std::string> text = standin::read_file(value);
      if (!text) return fail(EXIT_BAD_FLAGS, "cannot read the policy " + value);
      std::string error;
      if (!o.rules.parse(*text, error)) return fail(EXIT_BAD_FLAGS, "policy " + value + ": " + error);
    } else {
      return fail(EXIT_BAD_FLAGS, "unexpected argument '" + a + "'");
    }
  }
  // Checked after the loop so that --tls and --certdir may come in either order.
  if (o.tls && certdir.empty()) return fail(EXIT_BAD_FLAGS, "--tls needs --certdir");
  debug::create("qkmcs");
  debug::set_tracing(!log.empty());
  if (!log.empty()) {
    // Append mode keeps the traces of earlier runs.
    FILE* trace = fopen(log.c_str(), "a");
    if (!trace) return fail(EXIT_BAD_FLAGS, "cannot open the log " + log);
    debug::redirect(trace);
  }

  const ustring keyfile = ctl_keys::keyfile_path(ustring(etcdir));
  if (!ctl_keys::load(keyfile)) return fail(EXIT_CONNECT, "no capsule key: " + ctl_keys::load_error().to_std());
  if (o.tls && sslcontext::libinit(true, "high", ustring(certdir)) != 0)
    return fail(EXIT_CONNECT, "TLS cannot start with the certificates of " + certdir);

  // The signals that end the server are taken by sigwait only (every thread inherits the mask).
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Must come before the server starts its threads. A signal that arrives during the start stays
  // pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // Writing to a connection the client has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  mcs::server server(o);
  if (!server.start()) return fail(EXIT_CONNECT, server.error());
  if (o.tls)
    printf("qkmcs listening on 127.0.0.1:%d tls 127.0.0.1:%d\n", server.port(), server.tls_port());
  else
    printf("qkmcs listening on 127.0.0.1:%d\n", server.port());
  // Output to a pipe is buffered in full, so without the flush a parent waiting for this line
  // would not see it.
  fflush(stdout);
  int signal_number = 0;
  sigwait(&ending, &signal_number);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (standin::answered_help_or_version(argc, argv, kUsageText, "qkmcs", "the administrator-server stand-in")) return 0;
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
