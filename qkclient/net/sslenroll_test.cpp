/*
 * Checks key generation, signing requests and PKCS#12 bundles by reading the written files back
 * with OpenSSL's own functions instead of the code under test. Each test runs with the library
 * initialised on its own scratch folder, which also holds the certificate lock. The success tests
 * compare the parsed result piece by piece; the failure tests check that no output file appears,
 * and two of them also look for the logged reason. Host addresses, request subject, tracing,
 * address family and lock wait are shared settings, so a test that changes one resets it before it
 * ends.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "net/certlock.h"
#include "net/ipaddr.h"
#include "net/netsys.h"
#include "net/sslcertificate.h"
#include "net/sslcontext.h"
#include "scratch_folder.h"

namespace {

// Gives 0 when the file cannot be examined, so a comparison with 0600 also fails for a missing
// file. The mask drops the file type bits: a regular file's 0100600 becomes 0600.
mode_t enrolled_file_mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool enrolled_file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Works for the PEM readers that take a file, an object to reuse, a password callback and its
// argument; the last three are null here. A null result means either that the file did not open or
// that it did not parse. The caller frees the object with the function for its type.
template <class T, class F>
T* read_pem(const std::string& path, F reader) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  T* value = reader(f, nullptr, nullptr, nullptr);
  fclose(f);
  return value;
}

// This host resolves to the given addresses through the resolver's test table.
class host_table {
 public:
  explicit host_table(const std::vector<ip6address>& addresses) : name_(netsys::currhostname()) {
    netsys::set_host(name_, addresses);
  }
  // Sets an empty address list for the same name, so the addresses given to the constructor last
  // only as long as this object's scope.
  ~host_table() { netsys::set_host(name_, {}); }
  const ustring& name() const { return name_; }

 private:
  ustring name_;
};

// A self-signed certificate of the key, with the common name.
X509* self_signed(EVP_PKEY* key, const char* cn) {
  // The caller owns the result and frees it with X509_free.
  X509* c = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  // Both times are offsets in seconds from now, so the certificate is valid for one hour from its
  // making.
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_set_pubkey(c, key);
  // The subject name is the certificate's own and is edited in place; the first -1 lets the
  // library take the length of cn from its terminating zero.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Must follow the subject entry, because it copies the name as it stands at that moment; equal
  // names are what make the certificate self-issued.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  // Signing comes last: the signature covers the fields set above, and a later change would
  // invalidate it.
  X509_sign(c, key, EVP_sha256());
  return c;
}

// Writes the certificates one after another in the order given, which is how a chain file holds
// several. They stay the caller's to free.
void write_pem_certs(const std::string& path, const std::vector<X509*>& certs) {
  FILE* f = fopen(path.c_str(), "w");
  for (X509* c : certs) PEM_write_X509(f, c);
  fclose(f);
}

// The certificate folder of the process is a scratch folder: the request's key goes to its key
// path, and the certificate lock lives in it.
class sslenroll_test : public ::testing::Test {
 protected:
  // A result of 0 is success. As an assertion in SetUp, a failure here keeps the test body from
  // running with an uninitialised library.
  void SetUp() override { ASSERT_EQ(sslcontext::libinit(false, "high", folder.path()), 0u); }
  void TearDown() override { sslcontext::libterm(); }
  sslcertificate& certs() {
    // Made on first use, because members of the fixture are constructed before SetUp has
    // initialised the library.
    if (!certs_) certs_ = std::make_unique<sslcertificate>();
    return *certs_;
  }
  scratch_folder folder;
  std::unique_ptr<sslcertificate> certs_;
};

TEST_F(sslenroll_test, key_types) {
  // The type names are passed in upper case here and in lower case for DSA below, so the test also
  // covers that case does not matter.
  sslcertificate::key_ptr ec = sslcertificate::generate_key("ECDSA");
  ASSERT_TRUE(ec);
  EXPECT_EQ(EVP_PKEY_get_base_id(ec.get()), EVP_PKEY_EC);
  char group[64] = {};
  size_t length = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(ec.get(), group, sizeof group, &length), 1);
  // The curve is checked by name because the base id only says that the key is an elliptic curve
  // key, whatever its curve.
  EXPECT_STREQ(group, "secp384r1");

  sslcertificate::key_ptr rsa = sslcertificate::generate_key("RSA");
  ASSERT_TRUE(rsa);
  EXPECT_EQ(EVP_PKEY_get_base_id(rsa.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(rsa.get()), 3072);

  sslcertificate::key_ptr dsa = sslcertificate::generate_key("dsa");
  ASSERT_TRUE(dsa);
  EXPECT_EQ(EVP_PKEY_get_base_id(dsa.get()), EVP_PKEY_DSA);
  EXPECT_EQ(EVP_PKEY_get_bits(dsa.get()), 2048);

  // Tracing is on before the failing call, since the refusal is looked for among the captured
  // debug lines.
  debug::set_tracing(true);
  line_capture lines;
  EXPECT_FALSE(sslcertificate::generate_key("ed25519"));
  EXPECT_TRUE(lines.contains("sslcertificate::generate_key unsupported key type 'ed25519'"));
  debug::set_tracing(false);
}

TEST_F(sslenroll_test, a_signing_request_read_back) {
  host_table host({ip6address::from_ipv4(inet_addr("127.0.0.7"))});
  sslcertificate::request_subject subject{"DE", "Berlin", "Mitte", "Velmora", "Backup"};
  // The subject is set for the class and not for one object, so it is put back to an empty one
  // right after the request is made.
  sslcertificate::set_request_subject(subject);
  stringlist extra;
  extra.push_back("10.0.0.1");
  // An IPv6 address in brackets; it must come back below as the plain address 0:0:0:0:0:0:0:1.
  extra.push_back("[::1]");
  const std::string key_path = folder / "key.pem";
  ASSERT_TRUE(certs().create_csr(ustring(folder.path()), "ecdsa", "", extra));
  sslcertificate::set_request_subject(sslcertificate::request_subject());

  X509_REQ* request = read_pem<X509_REQ>(folder / "qkclient.csr", PEM_read_X509_REQ);
  ASSERT_NE(request, nullptr);
  EVP_PKEY* key = read_pem<EVP_PKEY>(key_path, PEM_read_PrivateKey);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(enrolled_file_mode(key_path), 0600u);
  // The request is signed with the private key, so a successful check with the key read from disk
  // proves that the two files belong together.
  EXPECT_EQ(X509_REQ_verify(request, key), 1);

  // Subject: C, ST, L, O, OU, the host's full name, the default common name.
  const X509_NAME* name = X509_REQ_get_subject_name(request);
  const std::vector<std::pair<int, std::string>> expected = {{NID_countryName, "DE"},
                                                             {NID_stateOrProvinceName, "Berlin"},
                                                             {NID_localityName, "Mitte"},
                                                             {NID_organizationName, "Velmora"},
                                                             {NID_organizationalUnitName, "Backup"},
                                                             {NID_commonName, host.name().to_std()},
                                                             {NID_commonName, "Velmora Backup Client"}};
  // The count is asserted before the loop, which indexes expected by the entry number and would
  // run past its end if the request held more than seven entries.
  ASSERT_EQ(X509_NAME_entry_count(name), static_cast<int>(expected.size()));
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), expected[i].first) << i;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
    // The string is built from pointer and length, as an ASN.1 string carries its own length and
    // need not end in a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
              expected[i].second)
        << i;
  }

  // One subjectAltName extension per entry: the host's address, the two extra ones, the name.
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  ASSERT_EQ(sk_X509_EXTENSION_num(extensions), 4);
  const std::vector<std::string> alt_names = {"IP:127.0.0.7", "IP:10.0.0.1", "IP:0:0:0:0:0:0:0:1",
                                              "DNS:" + host.name().to_std()};
  for (int i = 0; i < 4; ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions, i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
    // Decodes the extension into a new object, which is freed at the end of each round along with
    // the text values made from it.
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    STACK_OF(CONF_VALUE)* values = i2v_GENERAL_NAMES(nullptr, names, nullptr);
    CONF_VALUE* v = sk_CONF_VALUE_value(values, 0);
    const std::string text =
        std::string(v->name) == "IP Address" ? "IP:" + std::string(v->value) : std::string(v->name) + ":" + v->value;
    EXPECT_EQ(text, alt_names[i]) << i;
    sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  EVP_PKEY_free(key);
  X509_REQ_free(request);
}

TEST_F(sslenroll_test, a_request_that_cannot_be_made_writes_no_file) {
  const std::string key_path = folder / "key.pem";
  debug::set_tracing(true);
  line_capture lines;

  EXPECT_FALSE(certs().create_csr("", "ecdsa", "", stringlist()));
  EXPECT_TRUE(lines.contains("sslcertificate::create_csr certificate path parameter is empty"));
  EXPECT_FALSE(certs().create_csr(ustring(folder / "missing"), "ecdsa", "", stringlist()));
  EXPECT_TRUE(
      lines.contains("sslcertificate::create_csr certificate path '" + (folder / "missing") + "' does not exist"));
  EXPECT_FALSE(certs().create_csr(ustring(folder.path()), "x448", "", stringlist()));
  EXPECT_TRUE(lines.contains("sslcertificate::create_csr error creating EVP_PKEY for keytype='x448'"));

  {
    // The host has a usable address here, so the malformed extra entry, with three parts instead
    // of four, is the only reason for the refusal.
    host_table host({ip6address::from_ipv4(inet_addr("127.0.0.7"))});
    stringlist bad;
    bad.push_back("1.2.3");
    EXPECT_FALSE(certs().create_csr(ustring(folder.path()), "ecdsa", "", bad));
    EXPECT_TRUE(lines.contains(
        "sslcertificate::create_csr error creating additional IP Address('1.2.3') subjectAltName extension"));
  }
  {
    // The host resolves to no address the process family can use, and no extra address is given.
    sockaddr_type::set_family_for_tests(AF_INET);
    ip6address v6;
    // The address starts with the bytes 20 01 and ends with 01, so it is a true IPv6 address and
    // of no use to a process limited to IPv4.
    v6.bytes[0] = 0x20;
    v6.bytes[1] = 0x01;
    v6.bytes[15] = 1;
    host_table host({v6});
    EXPECT_FALSE(certs().create_csr(ustring(folder.path()), "ecdsa", "", stringlist()));
    sockaddr_type::set_family_for_tests(0);
    EXPECT_TRUE(lines.contains("No IP addresses found for the signing request."));
  }
  debug::set_tracing(false);
  // Checked once after all five refusals, since none of them may leave a file. The key path is
  // included: a key without its request would be a leftover too.
  EXPECT_FALSE(enrolled_file_exists(folder / "qkclient.csr"));
  EXPECT_FALSE(enrolled_file_exists(key_path));
}

TEST_F(sslenroll_test, a_bundle_read_back) {
  sslcertificate::key_ptr key = sslcertificate::generate_key("ecdsa");
  sslcertificate::key_ptr ca_key = sslcertificate::generate_key("ecdsa");
  ASSERT_TRUE(key && ca_key);
  X509* cert = self_signed(key.get(), "host.example");
  // The two chain certificates share one key but differ in subject name, which is enough for
  // X509_cmp to tell them apart.
  X509* ca1 = self_signed(ca_key.get(), "ca one");
  X509* ca2 = self_signed(ca_key.get(), "ca two");
  const std::string cert_path = folder / "cert.pem", key_path = folder / "key.pem", chain_path = folder / "chain.pem",
                    bundle_path = folder / "bundle.p12";
  write_pem_certs(cert_path, {cert});
  write_pem_certs(chain_path, {ca1, ca2});
  FILE* f = fopen(key_path.c_str(), "w");
  // The null cipher and password arguments write the key unencrypted, so it can be read without a
  // password.
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);

  ASSERT_TRUE(
      sslcertificate::write_pkcs12(ustring(cert_path), ustring(key_path), ustring(chain_path), ustring(bundle_path)));
  EXPECT_EQ(enrolled_file_mode(bundle_path), 0600u);

  FILE* in = fopen(bundle_path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  PKCS12* p12 = d2i_PKCS12_fp(in, nullptr);
  fclose(in);
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* got_key = nullptr;
  X509* got_cert = nullptr;
  // Must start as null so that PKCS12_parse allocates the stack; the key, certificate and stack it
  // returns are freed at the end of the test.
  STACK_OF(X509)* got_chain = nullptr;
  ASSERT_EQ(PKCS12_parse(p12, nullptr, &got_key, &got_cert, &got_chain), 1);
  EXPECT_EQ(EVP_PKEY_eq(got_key, key.get()), 1);
  EXPECT_EQ(X509_cmp(got_cert, cert), 0);
  // The bundle's friendly name for the certificate appears as its alias after parsing; it has a
  // separate length and is compared through it.
  int alias_length = 0;
  const unsigned char* alias = X509_alias_get0(got_cert, &alias_length);
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), alias_length), "Velmora Trusted Client");
  // The client's own certificate is returned apart from the stack, so only the two from the chain
  // file count here.
  ASSERT_EQ(sk_X509_num(got_chain), 2);
  // Both chain certificates come back (the library may list them in either order).
  const bool in_order =
      X509_cmp(sk_X509_value(got_chain, 0), ca1) == 0 && X509_cmp(sk_X509_value(got_chain, 1), ca2) == 0;
  const bool reversed =
      X509_cmp(sk_X509_value(got_chain, 0), ca2) == 0 && X509_cmp(sk_X509_value(got_chain, 1), ca1) == 0;
  EXPECT_TRUE(in_order || reversed);

  sk_X509_pop_free(got_chain, X509_free);
  X509_free(got_cert);
  EVP_PKEY_free(got_key);
  PKCS12_free(p12);
  X509_free(cert);
  X509_free(ca1);
  X509_free(ca2);
}

TEST_F(sslenroll_test, a_bundle_that_cannot_be_made_writes_no_file) {
  sslcertificate::key_ptr key = sslcertificate::generate_key("ecdsa");
  X509* cert = self_signed(key.get(), "host.example");
  const std::string cert_path = folder / "cert.pem", key_path = folder / "key.pem", empty_chain = folder / "chain.pem",
                    bundle = folder / "bundle.p12";
  write_pem_certs(cert_path, {cert});
  X509_free(cert);
  FILE* f = fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  // The file exists and opens but holds no PEM block, so the last row gets past opening and fails
  // on the number of certificates found.
  folder.write("chain.pem", "no certificates here\n");

  // One refused call and the line it must log. Each row spoils a single argument: an empty path, a
  // file of the wrong kind, a missing file or a chain without certificates.
  struct row {
    std::string cert, key, chain, bundle, line;
  } rows[] = {
      {"", key_path, empty_chain, bundle, "sslcertificate::write_pkcs12 cert file parameter is empty"},
      {cert_path, "", empty_chain, bundle, "sslcertificate::write_pkcs12 private key file parameter is empty"},
      {cert_path, key_path, "", bundle, "sslcertificate::write_pkcs12 chain file parameter is empty"},
      {cert_path, key_path, empty_chain, "", "sslcertificate::write_pkcs12 PKCS file parameter is empty"},
      {key_path, key_path, empty_chain, bundle, "sslcertificate::write_pkcs12 bad certificate"},
      {cert_path, cert_path, empty_chain, bundle, "sslcertificate::write_pkcs12 bad private key"},
      {cert_path, key_path, folder / "missing.pem", bundle,
       "sslcertificate::write_pkcs12 error opening '" + (folder / "missing.pem") + "'"},
      {cert_path, key_path, empty_chain, bundle,
       "sslcertificate::write_pkcs12 no certificates found in '" + empty_chain + "'"},
  };
  debug::set_tracing(true);
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
    line_capture lines;
    EXPECT_FALSE(sslcertificate::write_pkcs12(ustring(r.cert), ustring(r.key), ustring(r.chain), ustring(r.bundle)));
    EXPECT_TRUE(lines.contains(r.line));
    EXPECT_FALSE(enrolled_file_exists(bundle));
  }
  debug::set_tracing(false);
}

TEST_F(sslenroll_test, nothing_is_written_while_another_holds_the_certificate_lock) {
  // Gives the signing request a usable address, so that it cannot be refused for lack of one.
  host_table host({ip6address::from_ipv4(inet_addr("127.0.0.7"))});
  sslcertificate::key_ptr key = sslcertificate::generate_key("ecdsa");
  X509* cert = self_signed(key.get(), "host.example");
  const std::string cert_path = folder / "cert.pem", key_path = folder / "key.pem", chain_path = folder / "chain.pem";
  write_pem_certs(cert_path, {cert});
  write_pem_certs(chain_path, {cert});
  X509_free(cert);
  FILE* f = fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  const int32_t saved_wait = certlock::wait_limit_ms;
  // Shortens the wait for the lock to 200 ms, so the two refused calls end quickly; the saved
  // value is restored after them.
  certlock::wait_limit_ms = 200;
  {
    // Holds the lock until the end of this block. It lives in the fixture's folder, so it also
    // stops the request meant for the other folder.
    certlock other;
    ASSERT_TRUE(other.held());
    // The request of a folder of its own: only the lock stands in the way.
    scratch_folder requests;
    EXPECT_FALSE(certs().create_csr(ustring(requests.path()), "ecdsa", "", stringlist()));
    EXPECT_FALSE(enrolled_file_exists(requests / "qkclient.csr"));
    EXPECT_FALSE(sslcertificate::write_pkcs12(ustring(cert_path), ustring(key_path), ustring(chain_path),
                                              ustring(folder / "bundle.p12")));
    EXPECT_FALSE(enrolled_file_exists(folder / "bundle.p12"));
  }
  certlock::wait_limit_ms = saved_wait;
  // The same call with the same files succeeds once the lock is released, which shows that the
  // refusal above came from the lock and not from the input.
  EXPECT_TRUE(sslcertificate::write_pkcs12(ustring(cert_path), ustring(key_path), ustring(chain_path),
                                           ustring(folder / "bundle.p12")));
}

}  // namespace
