// The enrollment members of sslcertificate: private keys, the signing request of this host and
// PKCS#12 bundles.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "base/private_file.h"
#include "net/certlock.h"
#include "net/certpath.h"
#include "net/netsys.h"
#include "net/sslcertificate.h"
#include "text/format.h"

namespace detail_enroll {

// These deleters let the functions below return early at any failed step while the library objects
// made so far are still freed.
struct ctx_free {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct req_free {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct name_free {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
// pop_free releases the extensions in the stack as well as the stack itself, so an extension must
// not be freed separately once it has been pushed.
struct exts_free {
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
struct x509_free {
  void operator()(X509* p) const { X509_free(p); }
};
// As with the extensions, the certificates belong to the stack and go with it.
struct certs_free {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct bio_free {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct p12_free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_free>;
using req_ptr = std::unique_ptr<X509_REQ, req_free>;
using name_ptr = std::unique_ptr<X509_NAME, name_free>;
using exts_ptr = std::unique_ptr<STACK_OF(X509_EXTENSION), exts_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using certs_ptr = std::unique_ptr<STACK_OF(X509), certs_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using p12_ptr = std::unique_ptr<PKCS12, p12_free>;

// Guards the single subject that subject_setting() hands out by reference; hold it for as long as
// that reference is used.
std::mutex subject_lock;
// A function-local static is built at first use, so it does not depend on the order in which
// globals are initialised.
sslcertificate::request_subject& subject_setting() {
  static sslcertificate::request_subject subject;
  return subject;
}

// One subjectAltName extension for an entry such as "IP:10.0.0.1" or "DNS:host".
bool add_alt_name(STACK_OF(X509_EXTENSION) * extensions, const std::string& entry) {
  // The library parses the entry text, so a malformed address comes back as null and the function
  // answers false.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, entry.c_str());
  if (!ext) return false;
  // A successful push hands the extension to the stack; after a failed one it still belongs to
  // this function and is freed here.
  if (!sk_X509_EXTENSION_push(extensions, ext)) {
    X509_EXTENSION_free(ext);
    return false;
  }
  return true;
}

// An address text without the square brackets an IPv6 literal may carry.
std::string bare_address(const ustring& text) {
  std::string t = text.to_std();
  // "[::1]" has five characters and becomes the middle three, "::1"; text without both brackets is
  // left as it is. The size test comes first because front() and back() need a non-empty string,
  // and a lone bracket is not a pair.
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  return t;
}

}  // namespace detail_enroll

void sslcertificate::set_request_subject(const request_subject& subject) {
  std::lock_guard<std::mutex> hold(detail_enroll::subject_lock);
  detail_enroll::subject_setting() = subject;
}

// Returns a copy that is complete before the lock is released, so the caller can read it without
// locking.
sslcertificate::request_subject sslcertificate::get_request_subject() {
  std::lock_guard<std::mutex> hold(detail_enroll::subject_lock);
  return detail_enroll::subject_setting();
}

// RSA goes straight to key generation, while EC and DSA first generate parameters and build the
// key context from them. Both ways meet at the key generator's initialisation. A null result has
// already been logged through record_error.
sslcertificate::key_ptr sslcertificate::generate_key(const ustring& key_type) {
  using namespace detail_enroll;
  const ustring type = key_type.lower();
  int id;
  if (type.equals("ecdsa")) {
    id = EVP_PKEY_EC;
  } else if (type.equals("rsa")) {
    id = EVP_PKEY_RSA;
  } else if (type.equals("dsa")) {
    id = EVP_PKEY_DSA;
  } else {
    record_error(format_string_std("sslcertificate::generate_key unsupported key type '%s'", key_type.c_str()).c_str());
    return key_ptr();
  }
  auto fail = [](const char* message) {
    record_error(message);
    return key_ptr();
  };

  ctx_ptr key_ctx;
  key_ptr params;
  if (id == EVP_PKEY_RSA) {
    key_ctx.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!key_ctx) return fail("sslcertificate::generate_key error generating RSA EVP_KEY_CTX");
  } else {
    ctx_ptr param_ctx(EVP_PKEY_CTX_new_id(id, nullptr));
    if (!param_ctx) return fail("sslcertificate::generate_key error generating parameter EVP_KEY_CTX");
    // Initialising selects the operation the context is for, so it has to come before the curve or
    // size is set. These library calls can also answer with negative values, hence the tests for
    // <= 0 instead of for 0.
    if (EVP_PKEY_paramgen_init(param_ctx.get()) <= 0)
      return fail("sslcertificate::generate_key error initializing parameter generation");
    if (id == EVP_PKEY_EC) {
      if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(param_ctx.get(), NID_secp384r1) <= 0)
        return fail("sslcertificate::generate_key error initializing ECDSA parameter generation");
    } else if (EVP_PKEY_CTX_set_dsa_paramgen_bits(param_ctx.get(), 2048) <= 0) {
      return fail("sslcertificate::generate_key error initializing DSA parameter generation");
    }
    // Starts as null so that the library allocates the object; params then takes ownership.
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_paramgen(param_ctx.get(), &made) <= 0)
      return fail("sslcertificate::generate_key error generating parameters");
    params.reset(made);
    key_ctx.reset(EVP_PKEY_CTX_new(params.get(), nullptr));
    if (!key_ctx) return fail("sslcertificate::generate_key error initializing key context");
  }
  if (EVP_PKEY_keygen_init(key_ctx.get()) <= 0)
    return fail("sslcertificate::generate_key error initializing key generator");
  // Only RSA sets its size here, and only after the generator is initialised. For EC and DSA the
  // size is already fixed by the parameters.
  if (id == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_keygen_bits(key_ctx.get(), 3072) <= 0)
    return fail("sslcertificate::generate_key error generating RSA key bits");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(key_ctx.get(), &key) <= 0) return fail("sslcertificate::generate_key error generating key");
  return key_ptr(key);
}

// Builds the key, the request, its subject and its alternative names in memory, signs the request
// and only then writes both files. A failure at any step before storing therefore leaves an
// existing request and key as they were.
bool sslcertificate::create_csr(const ustring& folder, const ustring& key_type, const ustring& common_name,
                                const stringlist& extra_addresses) {
  using namespace detail_enroll;
  if (folder.isempty()) {
    debug::printf("sslcertificate::create_csr certificate path parameter is empty");
    return false;
  }
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as the folder.
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    debug::printf("sslcertificate::create_csr certificate path '%s' does not exist", folder.c_str());
    return false;
  }
  auto fail = [](const std::string& message) {
    record_error(message.c_str());
    return false;
  };

  key_ptr key = generate_key(key_type);
  if (!key)
    return fail(
        format_string_std("sslcertificate::create_csr error creating EVP_PKEY for keytype='%s'", key_type.c_str())
            .to_std());
  req_ptr request(X509_REQ_new());
  // The request receives only the public part; the key object stays with this function for signing
  // and storing later.
  if (!request || X509_REQ_set_pubkey(request.get(), key.get()) != 1)
    return fail("sslcertificate::create_csr error creating X509_REQ object");
  name_ptr name(X509_NAME_new());
  if (!name) return fail("sslcertificate::create_csr error creating X509_NAME object");

  const ustring host = netsys::resolve_currhostname();
  const ustring cn = common_name.isempty() ? ustring(kBackupClientName) : common_name;
  const request_subject subject = get_request_subject();
  // The array order is the order of the entries in the subject. CN occurs twice, first the host
  // name and then the given or default common name, so code that reads a single CN has to know
  // which one it gets.
  const std::pair<const char*, ustring> entries[] = {{"C", subject.country},
                                                     {"ST", subject.state},
                                                     {"L", subject.locality},
                                                     {"O", subject.organization},
                                                     {"OU", subject.unit},
                                                     {"CN", host},
                                                     {"CN", cn}};
  for (const auto& [field, value] : entries) {
    // An empty value is left out and not added as an empty entry; with an unknown host name the
    // subject has one CN.
    if (value.isempty()) continue;
    // The first -1 has the library measure the text up to its terminator, the second appends at
    // the end and 0 starts a new name component. The library also applies its length limits, such
    // as exactly two characters for C, so an unsuitable setting ends the request here.
    if (X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1)
      return fail("sslcertificate::create_csr error adding subject name to the request");
  }
  // The request takes a copy of the name, so the local one is still freed by its own pointer.
  if (X509_REQ_set_subject_name(request.get(), name.get()) != 1)
    return fail("sslcertificate::create_csr error adding subject name to the request");

  exts_ptr extensions(sk_X509_EXTENSION_new_null());
  if (!extensions) return fail("sslcertificate::create_csr error adding subjectAltName to the request");
  int32_t addresses = 0;
  netsys::addrlist own;
  // A host that does not resolve is no error at this point, since the extra addresses may still
  // supply what the request needs.
  if (!host.isempty() && netsys::resolve(host, netsys::hints(), own)) {
    for (const ipaddr& a : own.addresses) {
      const std::string text = bare_address(netsys::address_text(a));
      debug::printf("sslcertificate::create_csr SAN ip='%s'", text.c_str());
      // The brackets are removed first because the library's "IP:" form takes a bare IPv6 address.
      if (!add_alt_name(extensions.get(), "IP:" + text))
        return fail(
            format_string_std("sslcertificate::create_csr error creating IP Address('%s') subjectAltName extension",
                              text.c_str())
                .to_std());
      ++addresses;
    }
  }
  for (int32_t i = 0; i < extra_addresses.size(); ++i) {
    const std::string text = bare_address(extra_addresses[i]);
    debug::printf("sslcertificate::create_csr SAN additional ip='%s'", text.c_str());
    // Extra entries must be addresses: a host name here is refused by the "IP:" form and ends the
    // whole request. Nothing compares them with the host's own addresses, so one found in both
    // lists is entered twice.
    if (!add_alt_name(extensions.get(), "IP:" + text))
      return fail(format_string_std("sslcertificate::create_csr error creating additional IP Address('%s') "
                                    "subjectAltName extension",
                                    text.c_str())
                      .to_std());
    ++addresses;
  }
  // At least one address is required and the DNS name does not count. An unresolvable host with no
  // extras stops here with 0, while the same host with one extra address goes on with 1.
  if (addresses == 0) {
    output::msg(1, "No IP addresses found for the signing request.");
    return false;
  }
  // A missing host name is only reported; the request goes on with its addresses alone.
  if (host.isempty()) {
    output::msg(2, "No DNS name found for the signing request.");
  } else if (!add_alt_name(extensions.get(), "DNS:" + host.to_std())) {
    return fail(
        format_string_std("sslcertificate::create_csr error creating DNS('%s') subjectAltName extension", host.c_str())
            .to_std());
  }
  // Has to come before signing, because the signature covers the extensions; adding one afterwards
  // would make it invalid.
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1)
    return fail("sslcertificate::create_csr error adding subjectAltName to the request");

  // One fixed digest per key type; P-384 keys sign with the hash of the same strength.
  const EVP_MD* digest = nullptr;
  // generate_key makes only these three kinds, so a new key type there needs its digest here or it
  // ends in the default branch.
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_DSA:
    case EVP_PKEY_RSA:
      digest = EVP_sha256();
      break;
    case EVP_PKEY_EC:
      digest = EVP_sha384();
      break;
    default:
      return fail("sslcertificate::create_csr error checking public key for a valid digest");
  }
  // On success the signing call returns the signature's length and not 1, so any positive value is
  // good.
  if (X509_REQ_sign(request.get(), key.get(), digest) <= 0) return fail("create_csr: error signing request");

  // The request and then the key, under one hold of the lock.
  certlock lock;
  // Taken only now, so that key generation and name lookup do not keep other holders waiting.
  if (!lock.held()) return false;
  // If the request cannot be stored, the function stops before touching the key file, and an
  // existing key survives. The key goes to key_path_, which need not lie in the folder given for
  // the request.
  if (!store_request(request.get(), certpath_join(folder, kRequestFileName))) return false;
  return store_key(key.get(), key_path_);
}

// Reads the certificate, key and chain first, encodes the bundle in memory and hands the finished
// bytes to one write, so bad input is found before the output path is touched.
bool sslcertificate::write_pkcs12(const ustring& certificate_path, const ustring& key_path, const ustring& chain_path,
                                  const ustring& bundle_path) {
  using namespace detail_enroll;
  const std::pair<const ustring*, const char*> required[] = {
      {&certificate_path, "sslcertificate::write_pkcs12 cert file parameter is empty"},
      {&key_path, "sslcertificate::write_pkcs12 private key file parameter is empty"},
      {&chain_path, "sslcertificate::write_pkcs12 chain file parameter is empty"},
      {&bundle_path, "sslcertificate::write_pkcs12 PKCS file parameter is empty"}};
  // Checked in parameter order, and only the first empty path is reported.
  for (const auto& [value, message] : required) {
    if (value->isempty()) {
      debug::printf("%s", message);
      return false;
    }
  }
  auto fail = [](const std::string& message) {
    record_error(message.c_str());
    return false;
  };

  x509_ptr certificate(load_certificate(certificate_path));
  if (!certificate) return fail("sslcertificate::write_pkcs12 bad certificate");
  key_ptr key(load_key(key_path, false));
  if (!key) return fail("sslcertificate::write_pkcs12 bad private key");

  bio_ptr chain(BIO_new_file(chain_path.c_str(), "r"));
  if (!chain)
    return fail(format_string_std("sslcertificate::write_pkcs12 error opening '%s'", chain_path.c_str()).to_std());
  certs_ptr list(sk_X509_new_null());
  if (!list) return fail("sslcertificate::write_pkcs12 error creating certificate list");
  // Reads certificates until the library finds no further PEM start line, keeping file order. A
  // chain of two gives two objects and a null on the third read.
  for (;;) {
    X509* c = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
    if (!c) {
      const unsigned long code = ERR_peek_last_error();
      // "No start line" is how the end of the file shows itself. Other errors mean a damaged
      // block, and a partly read chain must not go into a bundle.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        // The normal end leaves an entry in the error queue; if it stayed, a later failure would
        // log it as if it were a cause.
        ERR_clear_error();
        break;
      }
      return fail(format_string_std("sslcertificate::write_pkcs12 error reading '%s'", chain_path.c_str()).to_std());
    }
    // The list owns the certificate only after a successful push, so a failed one has to be freed
    // here.
    if (!sk_X509_push(list.get(), c)) {
      X509_free(c);
      return fail("sslcertificate::write_pkcs12 error creating certificate list");
    }
  }
  const int count = sk_X509_num(list.get());
  debug::printf("sslcertificate::write_pkcs12 found %d certificates in '%s'", count, chain_path.c_str());
  // A file with no certificate at all also ends the loop by "no start line", so it is caught by
  // the count and not by the read.
  if (count == 0)
    return fail(
        format_string_std("sslcertificate::write_pkcs12 no certificates found in '%s'", chain_path.c_str()).to_std());

  // The bundle holds the private key without a password: it is written whole, 0600, so no other
  // user can read it and a failure leaves no part of it behind.
  certlock lock;
  if (!lock.held()) return false;
  // The null password leaves the bundle without one, and the zeros select the library's default
  // algorithms and iteration counts. The library also compares key and certificate, so a pair that
  // does not belong together gives null.
  p12_ptr bundle(PKCS12_create(nullptr, kBundleFriendlyName, key.get(), certificate.get(), list.get(), 0, 0, 0, 0, 0));
  if (!bundle) return fail("sslcertificate::write_pkcs12 error creating pkcs12 object");
  // Encoding goes to memory because the bytes contain the private key and should reach the disk
  // only through write_private_file.
  bio_ptr mem(BIO_new(BIO_s_mem()));
  if (!mem || i2d_PKCS12_bio(mem.get(), bundle.get()) != 1)
    return fail(
        format_string_std("sslcertificate::write_pkcs12 error writing pkcs12 file '%s'", bundle_path.c_str()).to_std());
  std::string bytes = bio_text(mem.get());
  // Empty output counts as a failure without calling the writer, so no empty bundle is created.
  const int res = bytes.empty() ? -1 : write_private_file(bundle_path.c_str(), bytes.data(), bytes.size());
  // Saved at once, since the cleanup and logging that follow may change errno.
  const int err = errno;
  // Wipes this copy of the private key before either way out, success or failure.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (res != 0) {
    record_error(
        format_string_std("sslcertificate::write_pkcs12 error creating output file '%s'", bundle_path.c_str()).c_str());
    // The saved errno means something only if a write was tried; with empty bytes it would be left
    // over from some earlier call.
    if (!bytes.empty()) debug::printf("sslcertificate::write_pkcs12 '%s': %s", bundle_path.c_str(), strerror(err));
    return false;
  }
  return true;
}
