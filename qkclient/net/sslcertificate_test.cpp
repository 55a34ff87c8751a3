/*
 * Runs the certificate and key file functions against real files in a scratch folder. The fixture
 * starts the TLS layer with that folder as the certificate folder, so the paths a sslcertificate
 * object hands out lead into it, while the static readers and writers take a path of the caller's
 * choice. Tests write through the writers, read back through the loaders, and compare content,
 * mode bits and captured log lines. libterm has to follow each libinit, since a libinit on a
 * started layer returns at once and keeps the former folder.
 */
#include "net/sslcertificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/xflag.h"
#include "capture.h"
#include "net/sslcontext.h"
#include "net/testca_test.h"
#include "scratch_folder.h"

namespace {

// stat follows links, so a link counts as present when its target exists.
bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A missing file gives 0, so a comparison with an expected mode fails instead of reading an unset
// struct.
unsigned file_mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process's certificate folder is a scratch folder for each test.
class sslcertificate_test : public ::testing::Test {
 protected:
  // The folder is still empty here: libinit finds nothing to load and succeeds because verifypeer
  // is false. With true, the missing chain.pem would make it fail.
  void SetUp() override { ASSERT_EQ(sslcontext::libinit(false, "high", dir.path()), 0u); }
  void TearDown() override {
    sslcontext::libterm();
    // The flag words belong to the process, so a bit set by one test would reach the next.
    xflag[31] = 0;
  }
  // Built before SetUp runs and destroyed after TearDown, so the folder outlasts the TLS layer
  // that points to it.
  scratch_folder dir;
  testca::issued ca = testca::make_ca();
};

TEST_F(sslcertificate_test, all_four_files_make_the_set) {
  sslcertificate certs;
  EXPECT_EQ(certs.federated_key_path().to_std(), dir / "federated.key");
  // The check stands before the write, so the set is tested with none, one and two files present;
  // the check after the loop covers three.
  for (const char* name : {"cert.pem", "key.pem", "chain.pem"}) {
    EXPECT_FALSE(certs.has_certificates()) << name;
    dir.write(name, "x");
  }
  EXPECT_FALSE(certs.has_certificates());
  // The files hold just "x", so has_certificates judges by presence and not by parsing.
  dir.write("federated.key", "x");
  EXPECT_TRUE(certs.has_certificates());
  // This bit makes the answer false although the four files are still in place.
  xflag[31] = 0x10;
  EXPECT_FALSE(certs.has_certificates());
}

TEST_F(sslcertificate_test, certificates_written_read_and_described) {
  testca::spec s;
  s.common_names = {"host.b.c", "velmora backup client"};
  s.serial = 0x1234;
  testca::issued leaf = testca::make_cert(s, &ca);
  sslcertificate certs;
  ASSERT_TRUE(sslcertificate::write_certificate(leaf.cert, certs.certificate_path(), "w"));
  EXPECT_EQ(file_mode(dir / "cert.pem"), 0644u);
  X509* back = sslcertificate::load_certificate(certs.certificate_path());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(X509_cmp(back, leaf.cert), 0);
  X509_free(back);
  // The serial comes back as hexadecimal text without a prefix: 0x1234 gives "1234", and the small
  // serial of the chain below is padded to "01".
  EXPECT_EQ(sslcertificate::get_serial(certs.certificate_path()).to_std(), "1234");
  EXPECT_TRUE(certs.is_qk_certificate());
  // A missing file yields an empty serial, which callers can tell from a real one.
  EXPECT_TRUE(sslcertificate::get_serial(dir / "none.pem").isempty());

  // The chain: every certificate of the text, the first replacing the file, the others appended.
  testca::issued other = testca::make_ca("Other CA");
  // The leaf stands last, so the chain serial "01" expected below shows that the last certificate
  // is not the one described.
  std::string text = testca::pem(ca.cert) + testca::pem(other.cert) + testca::pem(leaf.cert);
  dir.write("chain.pem", "old");
  ASSERT_TRUE(certs.save_certificates(true, text));
  EXPECT_EQ(slurp(dir / "chain.pem"), text);
  ustring chain_serial, cert_serial;
  certs.get_serials(chain_serial, cert_serial);
  EXPECT_EQ(chain_serial.to_std(), "01");
  EXPECT_EQ(cert_serial.to_std(), "1234");
  // A text without certificates writes nothing.
  EXPECT_TRUE(certs.save_certificates(true, "no certificates here"));
  EXPECT_EQ(slurp(dir / "chain.pem"), text);
}

TEST_F(sslcertificate_test, a_certificate_without_the_product_name) {
  testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
  sslcertificate certs;
  // No cert.pem exists yet: a missing certificate gives the same answer as one without the name.
  EXPECT_FALSE(certs.is_qk_certificate());
  sslcertificate::write_certificate(leaf.cert, certs.certificate_path(), "w");
  EXPECT_FALSE(certs.is_qk_certificate());
}

TEST_F(sslcertificate_test, keys_are_private_from_the_start) {
  EVP_PKEY* ec = testca::make_key();
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  sslcertificate certs;
  ASSERT_TRUE(sslcertificate::write_key(ec, certs.key_path()));
  EXPECT_EQ(file_mode(dir / "key.pem"), 0600u);
  EXPECT_EQ(sslcertificate::get_certificate_key_type(certs.key_path()).to_std(), "ecdsa");
  EVP_PKEY* back = sslcertificate::load_key(certs.key_path(), false);
  ASSERT_NE(back, nullptr);
  // EVP_PKEY_eq also has negative results for keys it cannot compare, so the test is for exactly 1
  // and not for a true value.
  EXPECT_EQ(EVP_PKEY_eq(back, ec), 1);
  EVP_PKEY_free(back);
  // Writing over an existing key replaces it, as the changed type shows.
  ASSERT_TRUE(sslcertificate::write_key(rsa, certs.key_path()));
  EXPECT_EQ(sslcertificate::get_certificate_key_type(certs.key_path()).to_std(), "rsa");
  EXPECT_TRUE(sslcertificate::get_certificate_key_type(dir / "none.pem").isempty());
  // The public part, and the public part from text.
  ASSERT_TRUE(sslcertificate::write_public_key(ec, dir / "pub.pem"));
  EXPECT_EQ(file_mode(dir / "pub.pem"), 0644u);
  EVP_PKEY* pub = sslcertificate::load_public_key(dir / "pub.pem");
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, ec), 1);
  EVP_PKEY_free(pub);
  // This overload takes the PEM text itself and must reproduce it byte for byte.
  EXPECT_TRUE(sslcertificate::write_public_key(ustring(slurp(dir / "pub.pem")), dir / "pub2.pem"));
  EXPECT_EQ(slurp(dir / "pub2.pem"), slurp(dir / "pub.pem"));
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
}

TEST_F(sslcertificate_test, writers_refuse_without_the_lock_and_readers_go_on) {
  testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
  // Written while the lock can still be taken, so that the reader at the end has a file to load.
  sslcertificate::write_certificate(leaf.cert, dir / "cert.pem", "w");
  // The certificate folder is gone for the lock: no lock directory can be made.
  sslcontext::libterm();
  scratch_folder other;
  // Starting with a folder that does not exist succeeds; the writers are the ones that fail, when
  // they need the lock there.
  ASSERT_EQ(sslcontext::libinit(false, "high", other / "missing"), 0u);
  EXPECT_FALSE(sslcertificate::write_certificate(leaf.cert, dir / "new.pem", "w"));
  EXPECT_FALSE(sslcertificate::write_key(leaf.key, dir / "newkey.pem"));
  // The target folder exists and is writable, so an absent file shows that the refusal comes
  // before anything is created.
  EXPECT_FALSE(file_exists(dir / "new.pem"));
  EXPECT_FALSE(file_exists(dir / "newkey.pem"));
  X509* back = sslcertificate::load_certificate(dir / "cert.pem");
  EXPECT_NE(back, nullptr);
  X509_free(back);
}

TEST_F(sslcertificate_test, argument_and_library_failures_are_logged) {
  line_capture lines;
  EXPECT_FALSE(sslcertificate::write_certificate(nullptr, dir / "a.pem", "w"));
  EXPECT_EQ(sslcertificate::load_certificate(""), nullptr);
  dir.write("junk.pem", "junk");
  EXPECT_EQ(sslcertificate::load_certificate(dir / "junk.pem"), nullptr);
  EXPECT_TRUE(lines.contains("sslcertificate::write_certificate X509 certificate parameter is NULL"));
  EXPECT_TRUE(lines.contains("sslcertificate::load_certificate certificate file parameter is empty"));
  // The slash binds tighter than the plus, so the path is joined first and then appended to the
  // message.
  EXPECT_TRUE(lines.contains("sslcertificate::load_certificate error reading certificate from '" + dir / "junk.pem"));
  EXPECT_TRUE(lines.contains("sslcertificate::record_error SSL error:'"));
  // A file that cannot be created.
  EXPECT_FALSE(sslcertificate::write_certificate(testca::make_ca().cert, dir / "no/such/dir.pem", "w"));
}

TEST_F(sslcertificate_test, removal_goes_on_past_a_missing_file) {
  dir.write("cert.pem", "x");
  dir.write("chain.pem", "x");
  dir.write("federated.key", "x");
  sslcertificate certs;
  line_capture lines;
  certs.remove_certificates();
  // key.pem was left out above, so its removal is the one that fails.
  EXPECT_TRUE(lines.contains("sslcertificate::remove_certificates failed to remove '" + dir / "key.pem"));
  EXPECT_FALSE(file_exists(dir / "cert.pem"));
  EXPECT_FALSE(file_exists(dir / "chain.pem"));
  // Removal leaves federated.key alone, although has_certificates counts it as part of the set.
  EXPECT_TRUE(file_exists(dir / "federated.key"));
}

// A link planted where a file is written is replaced by the new file; what it pointed at is never
// written, nor its mode changed. An append through a link is refused.
TEST_F(sslcertificate_test, writers_replace_a_planted_link_and_never_write_through_it) {
  testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
  X509_REQ* request = X509_REQ_new();
  ASSERT_EQ(X509_REQ_set_pubkey(request, leaf.key), 1);
  // Success is the size of the signature, not 1.
  ASSERT_GT(X509_REQ_sign(request, leaf.key, EVP_sha256()), 0);
  // Each row puts one writer behind the same signature, so one loop body checks them alike; the
  // name tells which row failed.
  struct writer {
    const char* name;
    std::function<bool(const ustring&)> write;
  } writers[] = {
      {"certificate", [&](const ustring& p) { return sslcertificate::write_certificate(leaf.cert, p, "w"); }},
      {"public key", [&](const ustring& p) { return sslcertificate::write_public_key(leaf.key, p); }},
      {"request", [&](const ustring& p) { return sslcertificate::write_certificate_request(request, p); }},
  };
  const std::string victim = dir / "victim", target = dir / "out.pem";
  for (const writer& w : writers) {
    SCOPED_TRACE(w.name);
    dir.write("victim", "secret");
    // Mode 0600 differs from the 0644 the writers give, so a mode change through the link would
    // show.
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    ASSERT_TRUE(w.write(target));
    EXPECT_EQ(slurp(victim), "secret");
    EXPECT_EQ(file_mode(victim), 0600u);
    struct stat st;
    // lstat looks at the name itself; stat would follow a link that was still there and report its
    // target.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // rfind limited to position 0 is a test for the start of the text.
    EXPECT_EQ(slurp(target).rfind("-----BEGIN ", 0), 0u);
    // symlink fails on an existing name, so the next round needs the path free.
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
  ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
  EXPECT_FALSE(sslcertificate::write_certificate(leaf.cert, target, "a"));
  EXPECT_EQ(slurp(victim), "secret");
  // Nothing of the writers is left beside the files.
  size_t entries = 0;
  // A temporary file left behind by a writer would raise this count.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);  // victim, out.pem and the lock folder
  X509_REQ_free(request);
}

}  // namespace
