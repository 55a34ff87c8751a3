// Tests only: a certificate authority made at test time, the certificates it issues (names,
// address entries, validity window) and the files of a certificate folder.
#pragma once

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testca {

inline EVP_PKEY* make_key() { return EVP_EC_gen("P-256"); }

struct issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  issued() = default;
  issued(const issued&) = delete;
  issued& operator=(const issued&) = delete;
  issued(issued&& o) noexcept : key(o.key), cert(o.cert) { o.key = nullptr, o.cert = nullptr; }
  ~issued() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

struct spec {
  std::vector<std::string> common_names;
  std::vector<std::string> alt_names;  // "IP:..." or "DNS:..."
  long not_before = -3600;             // seconds from now
  long not_after = 86400;
  bool ca = false;
  long serial = 2;
};

// A certificate of the spec for a new key, signed by the issuer (itself when none).
inline issued make_cert(const spec& s, const issued* issuer) {
  issued out;
  out.key = make_key();
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), s.serial);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), s.not_before);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), s.not_after);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  for (const std::string& cn : s.common_names)
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
  X509* signer_cert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(signer_cert));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer_cert, out.cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) X509_add_ext(out.cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (s.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!s.alt_names.empty()) {
    std::string list;
    for (const std::string& a : s.alt_names) list += (list.empty() ? "" : ",") + a;
    add(NID_subject_alt_name, list);
  }
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
  return out;
}

inline issued make_ca(const char* name = "Test CA") {
  spec s;
  s.common_names = {name};
  s.ca = true;
  s.serial = 1;
  return make_cert(s, nullptr);
}

// A certificate with one 16-byte address entry holding the IPv4-mapped form of 127.0.0.1.
inline void add_mapped_loopback(issued& c, const issued& issuer) {
  unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(ip, mapped, 16);
  GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  sk_GENERAL_NAME_push(names, gn);
  X509_add1_ext_i2d(c.cert, NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE);
  GENERAL_NAMES_free(names);
  X509_sign(c.cert, issuer.key, EVP_sha256());
}

inline std::string pem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

inline bool write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  fwrite(text.data(), 1, text.size(), f);
  return fclose(f) == 0;
}

inline bool write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  return fclose(f) == 0;
}

// cert.pem, key.pem and chain.pem (the CA) in the folder.
inline void write_folder(const std::string& dir, const issued& leaf, const issued& ca) {
  write_text(dir + "/cert.pem", pem(leaf.cert));
  write_key(dir + "/key.pem", leaf.key);
  write_text(dir + "/chain.pem", pem(ca.cert));
}

// A server certificate for this machine's loopback addresses and the name localhost.
inline spec loopback_spec() {
  spec s;
  s.common_names = {"localhost"};
  s.alt_names = {"IP:127.0.0.1", "IP:::1", "DNS:localhost"};
  return s;
}

}  // namespace testca
