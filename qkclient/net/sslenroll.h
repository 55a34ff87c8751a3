// Enrollment of this machine's certificate: a private key of a chosen type (EC on P-384, RSA 3072
// or DSA 2048), a certificate signing request for the current host written with its key, and a
// PKCS#12 bundle of a certificate, its private key and its chain. Every path is given by the
// caller; key and bundle files are written whole, mode 0600, renamed into place.
//
// Results are reported by value (null, false) and log lines, never by exception; a crypto-library
// failure is followed in the debug log by the entries of its error queue. Every object made along
// the way is freed on every way out.
//
// Thread safety: the operations may run on any thread; the request-subject settings are set at
// start-up, before other threads use them.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "text/stringlist.h"
#include "text/ustring.h"

class sslenroll {
 public:
  // The subject entries C, ST, L, O and OU of a request; an empty value is left out.
  struct request_subject {
    ustring country = "US";
    ustring state;
    ustring locality;
    ustring organization = "Velmora";
    ustring unit;
  };
  static void set_request_subject(const request_subject& subject);
  static request_subject get_request_subject();

  struct key_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;

  static constexpr const char* kDefaultCommonName = "Velmora Backup Client";
  static constexpr const char* kBundleFriendlyName = "Velmora Trusted Client";
  static constexpr const char* kRequestFileName = "qkclient.csr";

  // "ecdsa", "rsa" or "dsa" (letter case ignored); null after a log line for any other text or a
  // library failure.
  static key_ptr generate_key(const ustring& key_type);

  // A new key and a request for this host signed with it: the request goes to folder/qkclient.csr,
  // then (only when that was written) the key to key_path. Subject C, ST, L, O, OU, CN = the host's
  // full name, CN = common_name ("Velmora Backup Client" when empty); one subjectAltName extension
  // per entry: "IP:" each address of the host, "IP:" each extra address, "DNS:" the host name.
  static bool create_csr(const ustring& folder, const ustring& key_type, const ustring& common_name,
                         const stringlist& extra_addresses, const ustring& key_path);

  // A PKCS#12 bundle without password, friendly name "Velmora Trusted Client": the private key,
  // the certificate and the chain's certificates in file order, written in DER to bundle_path.
  static bool write_pkcs12(const ustring& certificate_path, const ustring& key_path, const ustring& chain_path,
                           const ustring& bundle_path);

  // The message as a trace line, then one trace line per entry of the library's error queue
  // (each at most 128 bytes), emptying the queue.
  static void record_error(const char* message);
};
