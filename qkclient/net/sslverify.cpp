// The verification of a TLS peer: the library judges the chain against the trusted certificates,
// then the peer's own certificate must name what the connection reached: the host name it dialled
// (RFC 6125: the name entries, a wild card only as the whole left-most label) or its address (the
// address entries of the subject alternative names).
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "net/netsys.h"
#include "net/sslcertificate.h"
#include "net/sslcontext.h"

namespace sslverify_detail {

// X509_NAME_oneline cuts the text to the buffer and terminates it. A null name gives an empty
// string because the first byte is cleared beforehand.
ustring name_line(X509_NAME* name) {
  char buf[256];
  buf[0] = 0;
  if (name) X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// The bytes belong to the BIO and carry no terminator, so they are copied by length, and the
// callers free the BIO only afterwards.
ustring bio_string(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? ustring(std::string(data, static_cast<size_t>(n))) : ustring();
}

// X509_get0_serialNumber returns a pointer into the certificate, so only the BIO is freed here.
ustring serial_text(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return ustring();
  i2a_ASN1_INTEGER(bio, X509_get0_serialNumber(cert));
  ustring out = bio_string(bio);
  BIO_free(bio);
  return out;
}

ustring time_text(const ASN1_TIME* t) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return ustring();
  ASN1_TIME_print(bio, t);
  ustring out = bio_string(bio);
  BIO_free(bio);
  return out;
}

// Called for date errors with the certificate at fault, which may be null.
void validity(X509* cert) {
  if (!cert) return;
  output::msg(output::ERROR, "Certificate is valid from '%s' to '%s'", time_text(X509_get0_notBefore(cert)).c_str(),
              time_text(X509_get0_notAfter(cert)).c_str());
}

// Whether the text is an address literal (then the address entries decide, not the names).
bool is_address_text(const ustring& host) {
  ASN1_OCTET_STRING* a = a2i_IPADDRESS(host.c_str());
  if (!a) {
    // A failed parse leaves an entry in the thread's OpenSSL error queue, where a later
    // SSL_get_error could take it for a connection error.
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(a);
  return true;
}

}  // namespace sslverify_detail

using namespace sslverify_detail;

// OpenSSL calls this at each successful step along the chain and at each error; returning 0
// rejects the certificate. On success the naming check decides, on an error the reason is logged
// and the answer stays 0.
int sslcertificate::verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (preverify_ok) {
    debug::printf("sslcertificate::verify_callback Certificate pre-verification suceeded");
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    int n = chain ? sk_X509_num(chain) : 0;
    debug::printf("sslcertificate::verify_callback %d certificates in certificate chain", n);
    if (n == 0 || !ssl) return 0;
    // Element 0 is the peer's own certificate whatever depth is being reported. With a chain of
    // certificate and CA, the call for the CA and the call for the certificate both examine
    // element 0.
    return verify_certificate_ip(ssl, sk_X509_value(chain, 0));
  }
  // The certificate at fault can be null, which is why the issuer and validity output below allow
  // for it.
  X509* current = X509_STORE_CTX_get_current_cert(store);
  if (!current) debug::printf("sslcertificate::verify_callback current_cert is NULL");
  int err = X509_STORE_CTX_get_error(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  const char* text = X509_verify_cert_error_string(err);
  debug::printf("sslcertificate::verify_callback Velmora server certificate verification error %d at depth %d: %s", err,
                depth, text);
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: {
      // The name is in OpenSSL's one-line form, for example '/CN=Stranger CA'.
      ustring issuer = current ? name_line(X509_get_issuer_name(current)) : ustring();
      debug::printf("sslcertificate::verify_callback issuer='%s'", issuer.c_str());
      output::msg(output::ERROR, "Certificate issuer '%s' could not be validated.", issuer.c_str());
      break;
    }
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      output::msg(output::ERROR, "Certificate 'from' date is not yet valid.");
      debug::printf("sslcertificate::verify_callback Certificate 'from' date is not yet valid.");
      validity(current);
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      output::msg(output::ERROR, "Certificate usage date is not valid.");
      debug::printf("sslcertificate::verify_callback Certificate usage date is no longer valid.");
      validity(current);
      break;
    default:
      debug::printf("sslcertificate::verify_callback default err=%d store->error=%d", err,
                    X509_STORE_CTX_get_error(store));
      output::msg(output::ERROR, "Velmora server certificate verification error %d at depth %d: %s", err, depth, text);
      break;
  }
  return 0;
}

// True only for a definite match: X509_check_host returns 0 for no match and a negative value for
// an error, and both count as false.
bool sslcertificate::verify_host(X509* cert, const ustring& host) {
  if (!cert || host.isempty()) return false;
  char* matched = nullptr;
  // The flag turns down a wild card that is part of a label: "web*.example.test" does not match
  // "web1.example.test", while "*.example.test" does match "db.example.test". The library looks at
  // the common name only when the certificate has no DNS entries.
  int r = X509_check_host(cert, host.c_str(), static_cast<size_t>(host.bytelength()),
                          X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, &matched);
  if (r == 1) debug::printf("sslcertificate::verify_host Server Name %s matches %s", host.c_str(), matched);
  // The library allocates the matched name on success. Otherwise the pointer is still null, which
  // OPENSSL_free accepts.
  OPENSSL_free(matched);
  return r == 1;
}

// Returns 1 or 0, which verify_callback hands to the library as its verdict. A dialled host name
// is tried first, then the address reached, and either one is enough.
int sslcertificate::verify_certificate_ip(SSL* ssl, X509* cert) {
  X509_NAME* subject = cert ? X509_get_subject_name(cert) : nullptr;
  if (!subject) {
    debug::printf("sslcertificate::verify_certificate_ip Unable to get certificate subject name");
    return 0;
  }
  debug::printf(
      "sslcertificate::verify_certificate_ip Examining certificate:\n    Subject:\n    %s\n    Issuer: %s\n    "
      "Serial: %s\n",
      name_line(subject).c_str(), name_line(X509_get_issuer_name(cert)).c_str(), serial_text(cert).c_str());
  // The address and name travel with the SSL object in its ex data, which must be set before the
  // handshake. Without them there is nothing to compare, so the peer is refused.
  const sslpeer* peer = static_cast<const sslpeer*>(SSL_get_ex_data(ssl, sslcontext::exdataindex()));
  if (!peer) {
    debug::printf(
        "sslcertificate::verify_certificate_ip Error: Unable to extract server address from SSL connection "
        "data");
    output::msg(output::ERROR, "Unable to extract server address from SSL connection data");
    return 0;
  }
  // An address literal skips the name check. A name that does not match is not final: control goes
  // on to the address entries.
  if (!peer->host.isempty() && !is_address_text(peer->host)) {
    debug::printf("sslcertificate::verify_certificate_ip Host Name='%s'", peer->host.c_str());
    if (verify_host(cert, peer->host)) {
      debug::printf("sslcertificate::verify_certificate_ip Verified Certificate based on Host Name");
      return 1;
    }
  }
  debug::printf("sslcertificate::verify_certificate_ip CN Name field did not match Hostname - Checking SA Names");
  // An IPv4 peer matches a 4-byte entry or its 16-byte mapped form; an IPv6 peer a 16-byte entry.
  ustring text = netsys::address_text(peer->address);
  // X509_check_ip compares entries of the given length only, so the 16-byte form cannot match a
  // 4-byte entry, and a second call is needed for IPv4.
  bool match = X509_check_ip(cert, peer->address.bytes, 16, 0) == 1;
  uint32_t v4;
  // v4 is set only for an IPv4 peer. Its bytes are compared as they lie in memory, so they must be
  // in network order: 127, 0, 0, 1 for 127.0.0.1.
  if (!match && peer->address.ipv4_value(v4))
    match = X509_check_ip(cert, reinterpret_cast<const unsigned char*>(&v4), 4, 0) == 1;
  debug::printf("sslcertificate::verify_certificate_ip Comparing %s with the address entries: %s", text.c_str(),
                match ? "match" : "no match");
  if (match) {
    debug::printf("sslcertificate::verify_certificate_ip Certificate successfully verified");
    return 1;
  }
  // The user is told only when this connection asked for verification; the 0 goes back in both
  // cases.
  if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) output::msg(output::ERROR, "Certificate could not be verified.");
  return 0;
}
