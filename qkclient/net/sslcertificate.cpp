// The certificate files: presence, loading into a connection, PEM reading and writing.
#include "net/sslcertificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/private_file.h"
#include "base/xflag.h"
#include "net/certlock.h"
#include "net/certpath.h"
#include "net/sslcontext.h"
#include "text/format.h"

namespace sslcertificate_detail {

// Follows links, so a dangling link counts as absent. A stat that fails for another reason, such
// as a folder that may not be searched, also gives false.
bool exists(const ustring& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool tracing_certs() { return xflag_bit(30, 0x2000); }

// The bytes of an existing regular file, read without following a link; false when the file is
// not there (or is a link or not a regular file, errno set).
bool read_existing(const ustring& path, std::string& bytes) {
  // O_NOFOLLOW makes the open fail when the last path component is a link. O_NONBLOCK keeps the
  // open of a FIFO from waiting for a writer, so the type check below is reached and can turn it
  // down.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    ok = false;
    errno = EINVAL;
  }
  char buffer[4096];
  // ok is tested before read, so after a failed read there is no further call that could replace
  // its errno. An interrupted read is tried again, and a read of 0 bytes is the end of the file.
  // On failure bytes may already hold part of the content.
  for (ssize_t n; ok && (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (ok) bytes.append(buffer, static_cast<size_t>(n));
  }
  // close may change errno, and write_pem_file depends on it: ENOENT means there is nothing to
  // append to, while another value stops the write.
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

// Replaces the file with the bytes as one step: a new file beside it (made exclusively, so never
// an existing file or a link planted there), given its mode, flushed and renamed over the path.
// 0, or -1 with errno set and nothing left behind.
int replace_file(const ustring& path, const std::string& bytes, mode_t mode) {
  // mkostemp needs the six X characters at the end and writes the chosen name over them in temp.
  // The new file is in the target's own folder because rename cannot move a file between file
  // systems.
  std::string temp = std::string(path.c_str()) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  // err holds the first failure, and each later step except close runs only while it is 0. fchmod
  // sets the mode exactly, without the umask that applies when a file is created.
  int err = fchmod(fd, mode) == 0 ? 0 : errno;
  for (size_t done = 0; err == 0 && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the data, so done moves on by what was accepted. A result of 0
    // becomes EIO, otherwise the loop could repeat without progress.
    if (n <= 0)
      err = n < 0 ? errno : EIO;
    else
      done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // whose content never reached the disk.
  if (err == 0 && fsync(fd) != 0) err = errno;
  // The descriptor is closed on failure too, but an error from close is kept only when nothing
  // failed earlier.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err == 0) return 0;
  // unlink can change errno as well, so the saved cause is put back after it.
  unlink(temp.c_str());
  errno = err;
  return -1;
}

// Writes one PEM object with the writer: in mode "a" after what the file holds, otherwise in place
// of it. The file is replaced whole (see replace_file), so a link planted at the path is replaced,
// not followed, and a failed write leaves the old file as it was.
template <class Writer>
bool write_pem_file(const char* op, const char* what, const ustring& path, const char* mode, mode_t perm,
                    Writer write) {
  // The object is encoded in memory first. If the encoding fails, the function returns before the
  // file at the path is read or replaced.
  sslcertificate::slotset slots;
  slots.bio = BIO_new(BIO_s_mem());
  if (!slots.bio || write(slots.bio) != 1) {
    sslcertificate::record_error(
        format_string_std("sslcertificate::%s error writing %s '%s'", op, what, path.c_str()).c_str());
    return false;
  }
  std::string bytes;
  errno = 0;
  // In append mode the old content is put in front of the new object and the whole is written
  // again. A missing file (ENOENT) just leaves bytes empty, so appending also creates the file.
  // Any other read error stops here, since going on would replace content that could not be read.
  if (mode && mode[0] == 'a' && !read_existing(path, bytes) && errno != ENOENT) {
    debug::printf("sslcertificate::%s error reading %s '%s' to append to it: %s", op, what, path.c_str(),
                  ustrerror_text(errno).c_str());
    return false;
  }
  char* pem = nullptr;
  // pem points into the BIO's own buffer, which slots frees on return, so the data is copied into
  // bytes and pem itself is not freed.
  const long n = BIO_get_mem_data(slots.bio, &pem);
  if (n > 0) bytes.append(pem, static_cast<size_t>(n));
  if (replace_file(path, bytes, perm) != 0) {
    debug::printf("sslcertificate::%s error creating %s '%s': %s", op, what, path.c_str(),
                  ustrerror_text(errno).c_str());
    return false;
  }
  return true;
}

}  // namespace sslcertificate_detail

using namespace sslcertificate_detail;

// Returns a copy, so the text stays valid after the BIO is freed. An empty BIO gives an empty
// string.
std::string sslcertificate::bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// ---- slot set ----

sslcertificate::slotset::slotset() : extensions(sk_X509_EXTENSION_new_null()) {}

// The library's free functions accept null, and setting each slot to null afterwards is what makes
// a second call harmless. The extension stack is freed with its entries, while certs loses only
// the stack, so its certificates need another owner. A cleared set has no extension stack, unlike
// a newly built one.
void sslcertificate::slotset::clear() {
  EVP_PKEY_free(key);
  X509_REQ_free(request);
  X509_NAME_free(name);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  EVP_PKEY_CTX_free(param_ctx);
  EVP_PKEY_free(params);
  EVP_PKEY_CTX_free(key_ctx);
  X509_free(cert);
  BIO_free_all(bio);
  sk_X509_free(certs);
  key = nullptr;
  request = nullptr;
  name = nullptr;
  extensions = nullptr;
  param_ctx = nullptr;
  params = nullptr;
  key_ctx = nullptr;
  cert = nullptr;
  bio = nullptr;
  certs = nullptr;
}

// ---- the object ----

sslcertificate::sslcertificate() {
  OPENSSL_init_ssl(0, nullptr);
  // The four paths are worked out here, once per object. load_certificates asks for the folder
  // again only when it is given an alternative one.
  ustring dir = sslcontext::pemdir();
  cert_path_ = certpath_join(dir, "cert.pem");
  key_path_ = certpath_join(dir, "key.pem");
  chain_path_ = certpath_join(dir, "chain.pem");
  federated_path_ = certpath_join(dir, "federated.key");
}

sslcertificate::~sslcertificate() = default;

bool sslcertificate::has_certificates() {
  // With this flag set the answer is false whatever is on disk, and neither the lock nor the files
  // are touched.
  if (xflag_bit(31, 0x10)) {
    if (tracing_certs()) debug::printf("sslcertificate::has_certificates certificates are xflag disabled.");
    return false;
  }
  certlock lock;
  // Only presence is tested: a file that is empty or does not parse still counts. One missing file
  // of the four makes the answer false.
  return exists(cert_path_) && exists(key_path_) && exists(chain_path_) && exists(federated_path_);
}

// Chooses the three paths, then loads the chain and the certificate with its key as two
// independent steps, so a failure in the first does not skip the second. Failures are logged and
// shown as a message, and nothing is returned to the caller.
void sslcertificate::load_certificates(SSL* ssl, bool loadchain, bool loadcert, bool verify,
                                       const ustring& alt_cert_dir) {
  if (!ssl) {
    if (tracing_certs()) debug::printf("sslcertificate::load_certificates ssl is NULL");
    return;
  }
  if (tracing_certs())
    debug::printf("sslcertificate::load_certificates loadchain=%d loadcert=%d verify=%d alt_cert_dir='%s'",
                  loadchain ? 1 : 0, loadcert ? 1 : 0, verify ? 1 : 0, alt_cert_dir.c_str());
  ustring chain = chain_path_, cert = cert_path_, key = key_path_;
  // An alternative folder switches both loads on, whatever the caller passed. With "site1", for
  // example, the chain is read from site1/chain.pem below the certificate folder, and
  // loadchain=false has no effect.
  if (!alt_cert_dir.isempty()) {
    ustring dir = certpath_join(sslcontext::pemdir(), alt_cert_dir);
    chain = certpath_join(dir, "chain.pem");
    cert = certpath_join(dir, "cert.pem");
    key = certpath_join(dir, "key.pem");
    loadchain = loadcert = true;
  }
  certlock lock;
  // A chain file that does not exist is skipped without an error; only one that is there and
  // cannot be loaded is reported.
  if (loadchain && exists(chain)) {
    debug::printf("sslcertificate::load_certificate loading '%s'", chain.c_str());
    // The trusted certificates of this connection only: the shared context keeps its own.
    X509_STORE* store = X509_STORE_new();
    // SSL_set0_verify_cert_store takes over the store when it succeeds, so the store is freed here
    // only on failure. Freeing it after success would leave the connection with a dangling
    // pointer. The free also accepts the null left by a failed allocation.
    if (!store || X509_STORE_load_file(store, chain.c_str()) != 1 || SSL_set0_verify_cert_store(ssl, store) != 1) {
      X509_STORE_free(store);
      record_error("sslcertificate::load_certificate error loading chain");
      output::msg(output::ERROR, "SSL verification chain could not be loaded '%s'.", chain.c_str());
    }
  }
  if (loadcert && exists(cert) && exists(key)) {
    debug::printf("sslcertificate::load_certificate loading '%s' '%s'", cert.c_str(), key.c_str());
    // The certificate goes in first, then the key, and the last call checks that the two belong
    // together. The certificate file may hold further chain certificates after the connection's
    // own one.
    if (SSL_use_certificate_chain_file(ssl, cert.c_str()) != 1 ||
        SSL_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_check_private_key(ssl) != 1) {
      record_error("sslcertificate::load_certificate error loading keys");
      output::msg(output::ERROR, "SSL certificate/key not found or invalid key. '%s' '%s'", cert.c_str(), key.c_str());
    }
  }
  // With an alternative folder the connection keeps the verification mode it already has, and
  // verify then appears only in the trace line.
  if (alt_cert_dir.isempty()) sslcontext::setverifymode(nullptr, ssl, verify);
}

// ---- reading ----

X509* sslcertificate::load_certificate(const ustring& path) {
  if (path.isempty()) {
    debug::printf("sslcertificate::load_certificate certificate file parameter is empty");
    return nullptr;
  }
  certlock lock;
  // Declared after the lock, so it is destroyed first: the file is closed while the lock is still
  // in place.
  slotset slots;
  slots.bio = BIO_new(BIO_s_file());
  if (!slots.bio) {
    record_error("sslcertificate::load_certificate error creating BIO");
    return nullptr;
  }
  if (BIO_read_filename(slots.bio, path.c_str()) != 1) {
    record_error(format_string_std("sslcertificate::load_certificate error opening file '%s", path.c_str()).c_str());
    return nullptr;
  }
  // Reads the first certificate in the file and ignores what follows. The result is not put into a
  // slot, so it outlives this function and the caller must free it with X509_free.
  X509* cert = PEM_read_bio_X509(slots.bio, nullptr, nullptr, nullptr);
  if (!cert)
    record_error(
        format_string_std("sslcertificate::load_certificate error reading certificate from '%s", path.c_str()).c_str());
  return cert;
}

// Reads a public or a private key from a PEM file, each with its own PEM reader, so a file of the
// other kind gives null. The caller owns the result and frees it with EVP_PKEY_free.
EVP_PKEY* sslcertificate::load_key(const ustring& path, bool public_key) {
  int pub = public_key ? 1 : 0;
  if (path.isempty()) {
    debug::printf("sslcertificate::load_key key file is empty public_key=%d", pub);
    return nullptr;
  }
  certlock lock;
  slotset slots;
  slots.bio = BIO_new(BIO_s_file());
  if (!slots.bio) {
    record_error(format_string_std("sslcertificate::load_key error creating BIO public_key=%d", pub).c_str());
    return nullptr;
  }
  if (BIO_read_filename(slots.bio, path.c_str()) != 1) {
    record_error(format_string_std("sslcertificate::load_key error opening file '%s', public_key=%d", path.c_str(), pub)
                     .c_str());
    return nullptr;
  }
  // A private key is read without a pass phrase: the empty one refuses an encrypted file.
  EVP_PKEY* key = public_key ? PEM_read_bio_PUBKEY(slots.bio, nullptr, nullptr, nullptr)
                             : PEM_read_bio_PrivateKey(slots.bio, nullptr, nullptr, const_cast<char*>(""));
  if (!key)
    record_error(
        format_string_std("sslcertificate::load_key error reading key from '%s', public_key=%d", path.c_str(), pub)
            .c_str());
  return key;
}

ustring sslcertificate::get_serial(const ustring& path) {
  slotset slots;
  slots.cert = load_certificate(path);
  if (!slots.cert) {
    debug::printf("sslcertificate::get_serial unable to load '%s'", path.c_str());
    return ustring();
  }
  slots.bio = BIO_new(BIO_s_mem());
  // Prints the serial in hexadecimal, two digits per byte: 4660 becomes "1234" and 10 becomes
  // "0A". The serial number belongs to the certificate and is not freed separately.
  if (!slots.bio || i2a_ASN1_INTEGER(slots.bio, X509_get0_serialNumber(slots.cert)) <= 0) return ustring();
  return ustring(bio_text(slots.bio));
}

void sslcertificate::get_serials(ustring& chain_serial, ustring& cert_serial) {
  // The two files are read one after the other, each by its own load_certificate call. If one
  // cannot be read, its text is empty and the other is still filled in.
  chain_serial = get_serial(chain_path_);
  cert_serial = get_serial(cert_path_);
}

ustring sslcertificate::get_certificate_key_type(const ustring& path) {
  slotset slots;
  slots.key = load_key(path, false);
  if (!slots.key) return ustring();
  switch (EVP_PKEY_get_base_id(slots.key)) {
    case EVP_PKEY_DSA:
      return "dsa";
    case EVP_PKEY_RSA:
      return "rsa";
    case EVP_PKEY_EC:
      return "ecdsa";
    // Another key type, such as Ed25519, gives the same empty text as a key that could not be
    // loaded, but with a log line of its own.
    default:
      record_error("sslcertificate::get_certificate_key_type error checking key for a valid digest");
      return ustring();
  }
}

bool sslcertificate::is_qk_certificate() {
  slotset slots;
  slots.cert = load_certificate(cert_path_);
  if (!slots.cert) return false;
  X509_NAME* subject = X509_get_subject_name(slots.cert);
  // A subject can hold several common names, and each is tried until one matches. The search
  // continues after index i, so it starts at -1 to include entry 0, and a negative result ends it.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    // A name that cannot be converted is skipped. Nothing was allocated for it, so there is
    // nothing to free, and the loop condition moves on to the next entry.
    if (n < 0) continue;
    ustring cname(reinterpret_cast<const char*>(utf8), n);
    OPENSSL_free(utf8);
    debug::printf("sslcertificate::is_qk_certificate cname='%s'", cname.c_str());
    // The whole name must equal one of the two constants, ignoring letter case; a longer name that
    // merely contains one does not match.
    if (cname.compare_nocase(kBackupClientName) == 0 || cname.compare_nocase(kReplicateClientName) == 0) {
      debug::printf("sslcertificate::is_qk_certificate MATCH cname='%s'", cname.c_str());
      return true;
    }
  }
  return false;
}

void sslcertificate::record_error(const char* message) {
  // The message goes through "%s" because callers build it from file paths, and a percent sign in
  // a path must not be read as a format.
  debug::printf("%s", message);
  unsigned long e;
  char text[128];
  // Each ERR_get_error call removes the oldest entry of this thread's queue. Emptying it keeps
  // these errors from being reported again with a later operation.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    debug::printf("sslcertificate::record_error SSL error:'%s'", text);
  }
}

// ---- writing ----

bool sslcertificate::write_certificate(X509* cert, const ustring& path, const char* mode) {
  if (!cert) {
    debug::printf("sslcertificate::write_certificate X509 certificate parameter is NULL");
    return false;
  }
  if (path.isempty()) {
    debug::printf("sslcertificate::write_certificate certificate file parameter is empty");
    return false;
  }
  if (tracing_certs())
    debug::printf("sslcertificate::write_certificate X509 certificate file='%s' mode='%s'", path.c_str(), mode);
  certlock lock;
  // Checked before the file is read or written. In append mode the old content is read and the
  // file replaced under this one lock, so another holder cannot change it in between.
  if (!lock.held()) return false;
  return write_pem_file("write_certificate", "certificate file", path, mode, 0644,
                        [cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

// Splits the PEM text into certificates and writes them to the target one by one, in the order of
// the text. A read or write error ends the loop with false, and the certificates written before it
// remain in the file.
bool sslcertificate::save_certificates(bool chain, const ustring& pem) {
  const ustring& target = chain ? chain_path_ : cert_path_;
  bool ok = false;
  int count = 0;
  if (pem.isempty()) {
    debug::printf("sslcertificate::write_certificate certificate parameter is empty");
  } else if (target.isempty()) {
    debug::printf("sslcertificate::write_certificate certificate file parameter is empty");
  } else {
    slotset slots;
    // The BIO reads pem's own bytes without copying them, so pem must stay unchanged for as long
    // as slots exists.
    slots.bio = BIO_new_mem_buf(pem.c_str(), pem.bytelength());
    if (!slots.bio) {
      record_error("sslcertificate::write_certificate error creating BIO memory buffer");
    } else {
      for (ok = true; ok;) {
        X509* cert = PEM_read_bio_X509(slots.bio, nullptr, nullptr, nullptr);
        if (!cert) {
          // The error is only peeked at, so that it stays in the queue for record_error if it
          // turns out to be a real one.
          unsigned long e = ERR_peek_last_error();
          // The PEM reader reports the end of the text as "no start line". That is the normal way
          // out of this loop, so the error is dropped and ok stays true.
          if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            if (tracing_certs())
              debug::printf("sslcertificate::write_certificate wrote %d certificates to '%s'", count, target.c_str());
          } else {
            record_error("sslcertificate::write_certificate error reading x509 certificate");
            ok = false;
          }
          break;
        }
        // The first certificate replaces the old file and the later ones are appended: three
        // certificates are written with "w", "a", "a".
        ok = write_certificate(cert, target, count == 0 ? "w" : "a");
        // write_certificate does not take the certificate over, so it is freed here whether the
        // write succeeded or not.
        X509_free(cert);
        if (!ok)
          record_error("sslcertificate::write_certificate error writing x509 certificate");
        else
          ++count;
      }
    }
  }
  if (!ok) debug::printf("sslcertificate::save_certificates unable to save file '%s'", target.c_str());
  return ok;
}

bool sslcertificate::write_key(EVP_PKEY* key, const ustring& path) {
  if (!key) {
    debug::printf("sslcertificate::write_key private key parameter is NULL");
    return false;
  }
  if (path.isempty()) {
    debug::printf("sslcertificate::write_key key file parameter is empty");
    return false;
  }
  certlock lock;
  // store_key runs only when the lock is held; otherwise the result is false and the file is not
  // touched.
  return lock.held() && store_key(key, path);
}

// Makes no checks of its own: the caller must pass a key and a path and hold the lock. The null
// cipher passed to the PEM writer is what leaves the key unencrypted.
bool sslcertificate::store_key(EVP_PKEY* key, const ustring& path) {
  slotset slots;
  slots.bio = BIO_new(BIO_s_mem());
  if (!slots.bio || PEM_write_bio_PrivateKey(slots.bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    record_error(format_string_std("sslcertificate::write_key error writing key file '%s'", path.c_str()).c_str());
    return false;
  }
  std::string text = bio_text(slots.bio);
  // A new 0600 file renamed into place: the key is never readable by others, nor half written.
  int res = write_private_file(path.c_str(), text.data(), text.size());
  // Wipes this copy of the private key before the result is looked at, so that it happens on
  // failure as well. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
  // that is about to be freed.
  OPENSSL_cleanse(&text[0], text.size());
  if (res != 0) {
    debug::printf("sslcertificate::write_key error creating key file '%s': %s", path.c_str(),
                  ustrerror_text(errno).c_str());
    return false;
  }
  return true;
}

bool sslcertificate::write_public_key(EVP_PKEY* key, const ustring& path) {
  if (!key) {
    debug::printf("sslcertificate::write_public_key key parameter is NULL");
    return false;
  }
  if (path.isempty()) {
    debug::printf("sslcertificate::write_public_key key file parameter is empty");
    return false;
  }
  certlock lock;
  if (!lock.held()) return false;
  return write_pem_file("write_public_key", "key file", path, "w", 0644,
                        [key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

// Parses the text and hands the key to the other overload, which encodes it again. The file
// therefore holds a newly written PEM block and not the caller's text, and text that does not
// parse is refused before the file is touched.
bool sslcertificate::write_public_key(const ustring& pem, const ustring& path) {
  if (pem.isempty()) {
    debug::printf("sslcertificate::write_public_key key parameter is empty");
    return false;
  }
  slotset slots;
  slots.bio = BIO_new_mem_buf(pem.c_str(), pem.bytelength());
  if (!slots.bio) {
    record_error("sslcertificate::write_public_key error creating BIO memory buffer");
    return false;
  }
  slots.key = PEM_read_bio_PUBKEY(slots.bio, nullptr, nullptr, nullptr);
  if (!slots.key) {
    record_error("sslcertificate::write_public_key error reading key from memory");
    return false;
  }
  if (!write_public_key(slots.key, path)) {
    record_error("sslcertificate::write_public_key error writing public key");
    return false;
  }
  return true;
}

bool sslcertificate::write_certificate_request(X509_REQ* request, const ustring& path) {
  if (!request) {
    debug::printf("sslcertificate::write_certificate_request request parameter is NULL");
    return false;
  }
  if (path.isempty()) {
    debug::printf("sslcertificate::write_certificate_request certificate file parameter is empty");
    return false;
  }
  certlock lock;
  return lock.held() && store_request(request, path);
}

// Like store_key, relies on its caller for the null and empty checks and for the lock.
bool sslcertificate::store_request(X509_REQ* request, const ustring& path) {
  return write_pem_file("write_certificate_request", "certificate request file", path, "w", 0644,
                        [request](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request); });
}

void sslcertificate::remove_certificates() {
  certlock lock;
  // The federated key is not in the list and stays on disk. A file that cannot be removed, or is
  // already gone, is logged and the loop goes on to the next.
  for (const ustring* path : {&cert_path_, &key_path_, &chain_path_})
    if (unlink(path->c_str()) != 0)
      debug::printf("sslcertificate::remove_certificates failed to remove '%s': %s", path->c_str(),
                    ustrerror_text(errno).c_str());
}
