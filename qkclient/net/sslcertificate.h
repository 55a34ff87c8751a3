// The certificate files of this machine and the operations on certificates and keys: whether the
// four files of the certificate folder are present, loading them into one TLS connection, reading
// and writing certificates and keys in PEM, serial numbers and key types, the verification of a
// TLS peer's certificate against the address (and name) the connection reached, and enrollment:
// private keys, a signing request for this host and PKCS#12 bundles (sslenroll.cpp).
//
// Every file operation holds the certificate lock (certlock) while it runs; the writers write
// nothing and answer false when the lock was not obtained, the other operations carry on. Results
// are reported by value (null, false, empty text) and log lines, never by exception.
//
// Thread safety: an sslcertificate object is used by one thread; the static operations and the
// verification callback may run on any thread (the callback on the thread of the handshake). The
// request-subject settings are set at start-up, before other threads use them.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "net/ipaddr.h"
#include "text/stringlist.h"
#include "text/ustring.h"

// What a TLS connection carries under sslcontext::exdataindex for the verification: the address it
// reached and, for a client, the host name it dialled (empty when it dialled an address).
struct sslpeer {
  ip6address address;
  ustring host;
};

class sslcertificate {
 public:
  // The crypto-library objects one operation makes; each slot is null or owns its object, and
  // clear frees them all (safe to call twice). Operations keep a local set, so nothing leaks on an
  // error path. (Keys of every type live in the EVP_PKEY slots.)
  struct slotset {
    slotset();
    ~slotset() { clear(); }
    slotset(const slotset&) = delete;
    slotset& operator=(const slotset&) = delete;
    void clear();

    EVP_PKEY* key = nullptr;
    X509_REQ* request = nullptr;
    X509_NAME* name = nullptr;
    STACK_OF(X509_EXTENSION) * extensions = nullptr;
    EVP_PKEY_CTX* param_ctx = nullptr;
    EVP_PKEY* params = nullptr;
    EVP_PKEY_CTX* key_ctx = nullptr;
    X509* cert = nullptr;
    BIO* bio = nullptr;
    STACK_OF(X509) * certs = nullptr;  // freed without its entries
  };

  // The display names that mark a certificate as one of the product's own.
  static constexpr const char* kBackupClientName = "Velmora Backup Client";
  static constexpr const char* kReplicateClientName = "Velmora Replicate Client";

  sslcertificate();
  ~sslcertificate();
  sslcertificate(const sslcertificate&) = delete;
  sslcertificate& operator=(const sslcertificate&) = delete;

  // All four files (certificate, key, chain, federated key) exist.
  bool has_certificates();
  // Loads the chain and/or the certificate and key into the connection and sets its verification;
  // alt_cert_dir names a folder inside the certificate folder that holds this connection's files.
  void load_certificates(SSL* ssl, bool loadchain, bool loadcert, bool verify, const ustring& alt_cert_dir);

  // ---- files (PEM) ----
  static X509* load_certificate(const ustring& path);
  static EVP_PKEY* load_key(const ustring& path, bool public_key);
  static EVP_PKEY* load_public_key(const ustring& path) { return load_key(path, true); }
  // mode "w" replaces the file, "a" appends; the file is made 0644.
  static bool write_certificate(X509* cert, const ustring& path, const char* mode);
  // Every certificate of the PEM text to the chain file (chain true) or the certificate file.
  bool save_certificates(bool chain, const ustring& pem);
  // The private key, unencrypted, to a new 0600 file renamed into place.
  static bool write_key(EVP_PKEY* key, const ustring& path);
  static bool write_public_key(EVP_PKEY* key, const ustring& path);
  static bool write_public_key(const ustring& pem, const ustring& path);
  static bool write_certificate_request(X509_REQ* request, const ustring& path);
  void remove_certificates();
  static ustring get_serial(const ustring& path);
  // Serial numbers of the chain file's first certificate and of the certificate file.
  void get_serials(ustring& chain_serial, ustring& cert_serial);
  // "dsa", "rsa" or "ecdsa" for the private key in the file; empty otherwise.
  static ustring get_certificate_key_type(const ustring& path);
  bool is_qk_certificate();
  // The message as a trace line, then one line per entry of the library's error queue (emptied).
  static void record_error(const char* message);

  const ustring& certificate_path() const { return cert_path_; }
  const ustring& key_path() const { return key_path_; }
  const ustring& chain_path() const { return chain_path_; }
  const ustring& federated_key_path() const { return federated_path_; }

  // ---- verification ----
  // Installed with verification on; 1 accepts the peer, 0 refuses it.
  static int verify_callback(int preverify_ok, X509_STORE_CTX* store);
  // The peer's own certificate against the connection's peer: the dialled host name (RFC 6125
  // matching, a wild card only as the whole left-most label), then the address entries.
  static int verify_certificate_ip(SSL* ssl, X509* cert);
  // Whether a certificate's name entries fit a host name (RFC 6125).
  static bool verify_host(X509* cert, const ustring& host);

  // ---- enrollment ----
  // The subject entries C, ST, L, O and OU of a signing request; an empty value is left out.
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

  static constexpr const char* kBundleFriendlyName = "Velmora Trusted Client";
  static constexpr const char* kRequestFileName = "qkclient.csr";

  // "ecdsa" (P-384), "rsa" (3072 bits) or "dsa" (2048 bits), letter case ignored; null after a
  // log line for any other text or a library failure.
  static key_ptr generate_key(const ustring& key_type);
  // A new key and a request for this host signed with it: the request goes to folder/qkclient.csr,
  // then (only when that was written) the key to this object's key path, both under the
  // certificate lock. Subject C, ST, L, O, OU, CN = the host's full name, CN = common_name (the
  // backup client's name when empty); one subjectAltName extension per entry: "IP:" each address
  // of the host, "IP:" each extra address, "DNS:" the host name.
  bool create_csr(const ustring& folder, const ustring& key_type, const ustring& common_name,
                  const stringlist& extra_addresses);
  // A PKCS#12 bundle without password, friendly name "Velmora Trusted Client": the private key,
  // the certificate and the chain's certificates in file order, written in DER (0600, whole, under
  // the certificate lock) to bundle_path.
  static bool write_pkcs12(const ustring& certificate_path, const ustring& key_path, const ustring& chain_path,
                           const ustring& bundle_path);

 private:
  // The writers' work once the certificate lock is held.
  static bool store_key(EVP_PKEY* key, const ustring& path);
  static bool store_request(X509_REQ* request, const ustring& path);
  // The bytes a memory BIO holds.
  static std::string bio_text(BIO* bio);

  slotset slots_;
  ustring cert_path_, key_path_, chain_path_, federated_path_;
};
