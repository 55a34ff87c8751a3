/*
 * Checks the process-wide TLS context from outside: how it starts and ends, which cipher lists a
 * strength gives, how changes are detected and how protocol records are traced, along with path
 * joining and the socket library's start. Most cases walk a table of rows, with SCOPED_TRACE
 * naming the row that failed. The context outlives a test body, so the cases that start it share a
 * fixture that ends it afterwards and lends them a scratch folder for certificates. Expected log
 * lines are read through a line_capture, which is made before the call under test.
 */
#include "net/sslcontext.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "base/exitcodes.h"
#include "base/xflag.h"
#include "capture.h"
#include "net/certpath.h"
#include "net/sockimpl.h"
#include "net/testca_test.h"
#include "scratch_folder.h"

namespace {

// A context left running would make the next libinit answer 0 and change nothing, so a later case
// would run with the earlier folder and strength.
class sslcontext_test : public ::testing::Test {
 protected:
  void TearDown() override {
    // started() is asked instead of gctx() because a holder can exist without a context, and that
    // holder has to go too.
    if (sslcontext::started()) sslcontext::libterm();
    // The debug switches are global as well; a value left at index 18 would make later cases skip
    // their certificate files.
    xflag[18] = 0;
  }
  scratch_folder dir;
};

// Slashes on both sides of the joint collapse to one: "/etc/qk//" and "/cert.pem" meet with three
// and keep one. The root folder stays "/", an empty folder adds no slash, so the name stays
// relative, and an empty name gives the folder alone.
TEST(certpath, joins_with_exactly_one_slash) {
  struct row {
    const char *folder, *name, *joined;
  } rows[] = {{"/etc/qk", "cert.pem", "/etc/qk/cert.pem"},
              {"/etc/qk/", "cert.pem", "/etc/qk/cert.pem"},
              {"/etc/qk//", "/cert.pem", "/etc/qk/cert.pem"},
              {".", "key.pem", "./key.pem"},
              {"/", "chain.pem", "/chain.pem"},
              {"", "chain.pem", "chain.pem"},
              {"/etc/qk", "", "/etc/qk"}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.folder) + " + " + r.name);
    EXPECT_STREQ(certpath_join(r.folder, r.name).c_str(), r.joined);
  }
}

// With combine, "low" and "medium" get the stronger lists in front, from HIGH down to the named
// one. "legacy" and "insecure" stand alone in spite of their lower index. "cleartext" gives an
// empty list with combine but its own list without.
TEST(sslcontext_presets, cipher_lists_by_strength) {
  // Expected values are built from preset(), so the rows check choice and order and need no change
  // when a suite is added to a list.
  auto list = [](int i) { return sslcontext::preset(i).to_std(); };
  struct row {
    const char* strength;
    bool combine;
    std::string expected;
  } rows[] = {
      {"MEDIUM", false, list(sslcontext::MEDIUM)},
      {"low", true, list(sslcontext::HIGH) + ":" + list(sslcontext::MEDIUM) + ":" + list(sslcontext::LOW)},
      {"medium", true, list(sslcontext::HIGH) + ":" + list(sslcontext::MEDIUM)},
      {"legacy", true, list(sslcontext::LEGACY)},
      {"insecure", true, list(sslcontext::INSECURE)},
      {"High", true, list(sslcontext::HIGH)},
      {"cleartext", true, ""},
      {"cleartext", false, list(sslcontext::CLEARTEXT)},
      {"bogus", true, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.strength);
    EXPECT_EQ(sslcontext::getciphers(r.strength, r.combine).to_std(), r.expected);
  }
  EXPECT_EQ(sslcontext::defaultserverciphers().to_std(), list(sslcontext::LEGACY));
  // Every list refuses anonymous suites; the given strings stand in front.
  for (int i = 0; i < sslcontext::PRESETS; ++i) EXPECT_NE(list(i).find(":!aNULL"), std::string::npos) << i;
  // rfind with position 0 can match only at the start of the string, so this is a prefix test.
  EXPECT_EQ(list(sslcontext::HIGH).rfind("ECDHE-ECDSA-AES256-GCM-SHA384:", 0), 0u);
  EXPECT_TRUE(sslcontext::islow("LOW"));
}

// The fallback belongs to the call without combine: there an unknown name logs an error and gets
// the HIGH list, while "bogus" with combine in the table above gives an empty one.
TEST(sslcontext_presets, an_unknown_strength_is_an_error_and_uses_high) {
  line_capture lines;
  EXPECT_EQ(sslcontext::getciphers("strong", false).to_std(), sslcontext::preset(sslcontext::HIGH).to_std());
  EXPECT_TRUE(lines.contains("sslcontext::getciphers cipherlist strong not found use default high"));
}

// What this machine's TLS library makes of each preset: "low" names only triple-DES suites, which
// the library no longer offers, so it is refused with an error instead of leaving the default list.
TEST(sslcontext_presets, which_presets_the_library_accepts) {
  struct row {
    const char* strength;
    bool accepted;
    bool warns;
  } rows[] = {{"cleartext", true, true}, {"insecure", true, true}, {"legacy", true, false},       {"low", false, false},
              {"medium", true, false},   {"high", true, false},    {"defaultserver", true, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.strength);
    // A new context for each row, so that a list accepted for one strength cannot still be in
    // place when the next is tried.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    line_capture lines;
    EXPECT_EQ(sslcontext::setcipherstrength(ctx, nullptr, r.strength), r.accepted);
    // Both log checks compare with a flag, so a warning that appears for the wrong strength fails
    // just as a missing one does.
    EXPECT_EQ(lines.contains("allows connections without encryption"), r.warns);
    EXPECT_EQ(lines.contains("accepts no cipher of the strength"), !r.accepted);
    SSL_CTX_free(ctx);
  }
}

TEST_F(sslcontext_test, start_without_certificates_and_a_second_start) {
  EXPECT_EQ(sslcontext::libinit(false, "high", dir.path()), 0u);
  ASSERT_NE(sslcontext::gctx(), nullptr);
  EXPECT_EQ(sslcontext::pemdir().to_std(), dir.path());
  EXPECT_FALSE(sslcontext::verifypeer());
  EXPECT_EQ(SSL_CTX_get_verify_mode(sslcontext::gctx()), SSL_VERIFY_NONE);
  EXPECT_TRUE(SSL_CTX_get_quiet_shutdown(sslcontext::gctx()));
  SSL_CTX* first = sslcontext::gctx();
  line_capture lines;
  // All three arguments differ from the first start. The same pointer, verification still off and
  // the chain path still in the first folder show that none was taken over.
  EXPECT_EQ(sslcontext::libinit(true, "low", "/nonexistent"), 0u);
  EXPECT_TRUE(lines.contains("sslcontext::libinit exiting since global_sslctx="));
  EXPECT_EQ(sslcontext::gctx(), first);
  EXPECT_FALSE(sslcontext::verifypeer());
  stringlist files = sslcontext::certfiles();
  ASSERT_EQ(files.size(), 3);
  EXPECT_EQ(files[2].to_std(), dir / "chain.pem");
}

// A missing chain matters only when verification is asked for, and a certificate without its key
// does not stop the start. A certificate file that cannot be read as one, or a strength the
// library refuses, fails it even with verification off.
TEST_F(sslcontext_test, start_failures_give_the_tls_status) {
  testca::issued ca = testca::make_ca();
  testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
  struct row {
    const char* name;
    bool verify;
    const char* strength;
    bool cert, key, chain, bad_cert;
    uint32_t status;
    const char* line;
  } rows[] = {
      {"verify without chain", true, "high", true, true, false, false, EXIT_SSL_ERROR,
       "ssl: verifypeer requested, yet CA chain file"},
      {"no chain, no verify", false, "high", true, true, false, false, 0, nullptr},
      {"certificate without key", true, "high", true, false, true, false, 0, nullptr},
      {"invalid certificate", false, "high", true, true, true, true, EXIT_SSL_ERROR,
       "SSL certificate/key not found or invalid."},
      {"refused strength", false, "low", true, true, true, false, EXIT_SSL_ERROR, "accepts no cipher"},
      {"all files, verify", true, "high", true, true, true, false, 0, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets an empty folder, so a file left out of the row is really absent.
    scratch_folder d;
    if (r.cert) testca::write_text(d / "cert.pem", r.bad_cert ? "not a certificate\n" : testca::pem(leaf.cert));
    if (r.key) testca::write_key(d / "key.pem", leaf.key);
    if (r.chain) testca::write_text(d / "chain.pem", testca::pem(ca.cert));
    line_capture lines;
    EXPECT_EQ(sslcontext::libinit(r.verify, r.strength, d.path()), r.status);
    if (r.line) {
      EXPECT_TRUE(lines.contains(r.line));
    }
    // The requested verification setting is kept even when the start failed, so this holds for the
    // error rows too.
    EXPECT_EQ(sslcontext::verifypeer(), r.verify);
    // Needed after each row, not just at the end: the next libinit would otherwise meet the
    // existing context and answer 0.
    sslcontext::libterm();
    EXPECT_EQ(sslcontext::gctx(), nullptr);
  }
}

// A program that starts TLS alone: a peer that closes before the handshake's first write ends
// the handshake, not the process.
TEST_F(sslcontext_test, a_peer_closing_during_a_handshake_does_not_end_the_process) {
  // The handshake runs in a child because a SIGPIPE would otherwise end the whole test program
  // instead of failing one case.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An ignored SIGPIPE may be inherited from the parent. Restoring the default before libinit
    // makes the result depend on what happens from here on.
    signal(SIGPIPE, SIG_DFL);
    if (sslcontext::libinit(false, "high", dir.path()) != 0) _exit(2);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) _exit(3);
    close(ends[1]);
    SSL* ssl = SSL_new(sslcontext::gctx());
    SSL_set_fd(ssl, ends[0]);
    // The exit status tells the outcomes apart: 2 no TLS start, 3 no socket pair, 4 a handshake
    // that claims success, 0 the expected failure. _exit keeps the child from running the test
    // program's exit handlers.
    _exit(SSL_connect(ssl) == 1 ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST_F(sslcontext_test, a_debug_switch_skips_the_certificate_files) {
  // Verification without a chain file is refused in the table of start failures; with this value
  // set the start succeeds and the mode is still VERIFY_ON.
  xflag[18] = 0x20;
  EXPECT_EQ(sslcontext::libinit(true, "high", dir.path()), 0u);
  EXPECT_EQ(SSL_CTX_get_verify_mode(sslcontext::gctx()), sslcontext::VERIFY_ON);
}

TEST_F(sslcontext_test, socket_library_start_only_with_tls) {
  EXPECT_EQ(sockimpl::libinit(false, true, "high", dir.path()), 0u);
  EXPECT_FALSE(sslcontext::started());
  // An empty certificate folder is taken as the current one, ".".
  EXPECT_EQ(sockimpl::libinit(true, false, "high", ""), 0u);
  EXPECT_EQ(sslcontext::pemdir().to_std(), ".");
}

TEST_F(sslcontext_test, the_check_reports_changes_made_behind_the_setters) {
  ASSERT_EQ(sslcontext::libinit(false, "high", dir.path()), 0u);
  EXPECT_TRUE(sslcontext::check_global_context_struct("first"));
  sslcontext::setverify(1);
  EXPECT_TRUE(sslcontext::verifypeer());
  EXPECT_TRUE(sslcontext::setciphers(sslcontext::preset(sslcontext::MEDIUM)));
  EXPECT_TRUE(sslcontext::check_global_context_struct("after setters"));
  // Changed directly in the library, past the setters, so the snapshot still holds 2, the
  // library's default server caching, against the new 0.
  SSL_CTX_set_session_cache_mode(sslcontext::gctx(), SSL_SESS_CACHE_OFF);
  line_capture lines;
  EXPECT_FALSE(sslcontext::check_global_context_struct("label"));
  EXPECT_TRUE(lines.contains("sslcontext::check_global_context_struct(label) MISMATCH comparing"));
  EXPECT_TRUE(lines.contains("   MISMATCH field cache_mode: new=0 old=2"));
  // The cache is still off, yet the check passes: a reported change becomes part of the snapshot
  // and is reported once.
  EXPECT_TRUE(sslcontext::check_global_context_struct("again"));
}

TEST_F(sslcontext_test, lock_table_refuses_indices_out_of_range) {
  ASSERT_EQ(sslcontext::libinit(false, "high", dir.path()), 0u);
  ASSERT_GT(sslcontext::lockcount(), 0);
  line_capture lines;
  // -1 and lockcount() lie just outside the valid range 0 to lockcount() - 1. Each costs one log
  // line and takes no lock, which the release count of 1 below confirms.
  sslcontext::lock(1, -1, "here", 1);
  sslcontext::lock(1, sslcontext::lockcount(), "here", 2);
  EXPECT_EQ(lines.lines().size(), 2u);
  sslcontext::lock(1, 0, "here", 3);
  sslcontext::releaselocks();
  EXPECT_TRUE(lines.contains("sslcontext::releaselocks unlock count=1"));
}

TEST(sslcontext_trace, protocol_record_lines) {
  const unsigned char fatal[] = {2, 40}, three[] = {2, 40, 0}, hello[] = {1, 0, 0}, v2err[] = {0, 0, 2};
  struct row {
    bool sent;
    int version, type;
    const unsigned char* bytes;
    size_t n;
    const char* line;
  } rows[] = {
      {true, 0x0303, 21, fatal, 2, "--> TLS 1.2 Alert, fatal handshake_failure"},
      {false, 0x0301, 21, three, 3, "<-- TLS 1.0 Alert, ???"},
      {true, 0x0303, 22, hello, 3, "--> TLS 1.2 Handshake, ClientHello"},
      {true, 0x0303, 22, hello, 0, "--> TLS 1.2 Handshake???"},
      {false, 0x0302, 20, hello, 1, "<-- TLS 1.1 ChangeCipherSpec"},
      {false, 0x0304, 22, hello, 3, "<-- SSL"},
      {true, 2, 0, v2err, 3, "--> SSL 2.0, ERROR: NO-CERTIFICATE-ERROR"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_STREQ(sslcontext::msg_trace_text(r.sent, r.version, r.type, r.bytes, r.n).c_str(), r.line);
  }
}

}  // namespace
