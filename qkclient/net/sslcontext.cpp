/*
 * Holds the process's TLS context and watches over its settings. libinit creates the context,
 * loads the certificate, key and chain from the certificate folder, applies verify mode, options
 * and ciphers, and then takes a snapshot of the readable settings; libterm releases this so that
 * libinit can run again. The state sits in one static object reached through global(). A setter
 * that changes the global context refreshes its own group of the snapshot, so a mismatch found by
 * the check points to a change made elsewhere. The lock table and the protocol trace stand beside
 * this and do not alter the context.
 */
#include "net/sslcontext.h"

#include <csignal>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/xflag.h"
#include "net/certpath.h"
#include "net/sockimpl.h"
#include "net/sslcertificate.h"

namespace sslcontext_detail {

// One row of kPresets. Its position is its index, and constants such as CLEARTEXT, LEGACY and HIGH
// are used as subscripts, so moving a row changes what they select. getciphers also relies on the
// rows from "low" to "high" rising in strength.
struct preset_row {
  const char* strength;
  const char* ciphers;
};

// Every list refuses the anonymous suites; only "cleartext" and "insecure" name NULL encryption.
const preset_row kPresets[sslcontext::PRESETS] = {
    {"cleartext", "NULL-SHA:!aNULL"},
    {"insecure", "ALL:NULL-SHA:!aNULL"},
    {"legacy", "EDH-DSS-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:DES-CBC3-SHA:AES128-SHA:AES256-SHA:!aNULL"},
    {"low", "EDH-DSS-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:DES-CBC3-SHA:!aNULL"},
    {"medium",
     "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
     "ECDHE-RSA-AES128-SHA256:AES128-SHA:AECDH-AES128-SHA:!aNULL"},
    {"high",
     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384:"
     "AES256-SHA:!aNULL"},
};

// The settings of the context that the library lets us read, as the check compares them.
struct snapshot {
  // Kept and compared as an address: a replaced cipher list shows as another pointer, while the
  // entries behind it are not looked at.
  const void* ciphers = nullptr;
  uint64_t options = 0;
  uint64_t mode = 0;
  int verify_mode = 0;
  const void* verify_callback = nullptr;
  long cache_mode = 0;
  long cache_size = 0;
  long timeout = 0;
  long max_cert_list = 0;
  long read_ahead = 0;
  int quiet_shutdown = 0;
};

// Bookkeeping for the mutex of the same index: count goes up with each lock and down with each
// unlock, and threadnum is the locking thread. Both are changed while that mutex is held.
struct lockrecord {
  int32_t count = 0;
  uint32_t threadnum = 0;
};

struct state {
  // Can be null while started is true, when the library failed to create a context, so users test
  // both.
  SSL_CTX* ctx = nullptr;
  bool started = false;
  bool verifypeer = false;
  ustring pemdir;
  ustring strength;
  bool trace = false;
  // When false, no snapshot is taken, and the check and the refresh return early.
  bool check = true;
  std::unique_ptr<snapshot> snap;
  std::mutex snap_lock;  // sockets of any thread run the check
  // A mutex can be neither copied nor moved, so the vector holds pointers to them.
  std::vector<std::unique_ptr<std::recursive_mutex>> locks;
  std::vector<lockrecord> lockinfo;
  // Number of usable entries in the two vectors; 0 means that there is no table.
  std::atomic<int32_t> mutcount{0};
};

// A local static is built on the first call, under the language's own guard, so the state is ready
// whichever thread or static initializer asks first.
state& global() {
  static state s;
  return s;
}

// Kernel thread ids are positive, so the 0 in a fresh lockrecord matches no thread.
uint32_t thread_number() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Tells presence, not readability: a file that exists but cannot be read passes here and fails
// when it is loaded.
bool file_exists(const ustring& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Reads the live settings through the library's getters. The callers hold snap_lock, so the copy
// and its comparison or storing form one step.
snapshot take(SSL_CTX* ctx) {
  snapshot s;
  s.ciphers = SSL_CTX_get_ciphers(ctx);
  s.options = SSL_CTX_get_options(ctx);
  s.mode = SSL_CTX_get_mode(ctx);
  s.verify_mode = SSL_CTX_get_verify_mode(ctx);
  s.verify_callback = reinterpret_cast<const void*>(SSL_CTX_get_verify_callback(ctx));
  s.cache_mode = SSL_CTX_get_session_cache_mode(ctx);
  s.cache_size = SSL_CTX_sess_get_cache_size(ctx);
  s.timeout = SSL_CTX_get_timeout(ctx);
  s.max_cert_list = SSL_CTX_get_max_cert_list(ctx);
  s.read_ahead = SSL_CTX_get_read_ahead(ctx);
  s.quiet_shutdown = SSL_CTX_get_quiet_shutdown(ctx);
  return s;
}

void init_locks() {
  state& g = global();
  // From OpenSSL 1.1 on this is a macro that yields 1, so the table has a single entry and 0 is
  // the valid index.
  int n = CRYPTO_num_locks();
  g.locks.clear();
  for (int i = 0; i < n; ++i) g.locks.push_back(std::make_unique<std::recursive_mutex>());
  g.lockinfo.assign(static_cast<size_t>(n), lockrecord());
  // Set last: lock() tests an index against this count, so no index passes before both vectors are
  // filled.
  g.mutcount = n;
}

// The certificate and key into the context, checked to belong together.
bool load_cert(SSL_CTX* ctx, const ustring& cert, const ustring& key) {
  // The order matters: the key check compares the key with the certificate already loaded, and the
  // first failing step ends the chain. The certificate file must hold the own certificate first,
  // then any intermediates.
  return SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

bool load_trust(SSL_CTX* ctx, const ustring& chain) {
  // The two calls add up: peers are judged against the chain file together with the library's
  // default trust locations.
  return SSL_CTX_load_verify_locations(ctx, chain.c_str(), nullptr) == 1 && SSL_CTX_set_default_verify_paths(ctx) == 1;
}

// Empties the calling thread's error queue, oldest entry first. Besides the log this matters for
// later calls, as SSL_get_error can take a stale entry for a failure of its own operation.
void dump_error_queue(const char* label) {
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    debug::printf("%s %s", label, text);
  }
}

const char* const kAlerts[] = {"close_notify",
                               "unexpected_message",
                               "bad_record_mac",
                               "decryption_failed",
                               "record_overflow",
                               "decompression_failure",
                               "handshake_failure",
                               "bad_certificate",
                               "unsupported_certificate",
                               "certificate_revoked",
                               "certificate_expired",
                               "certificate_unknown",
                               "illegal_parameter",
                               "unknown_ca",
                               "access_denied",
                               "decode_error",
                               "decrypt_error",
                               "export_restriction",
                               "protocol_version",
                               "insufficient_security",
                               "internal_error",
                               "user_canceled",
                               "no_renegotiation",
                               "unsupported_extension",
                               "certificate_unobtainable",
                               "unrecognized_name",
                               "bad_certificate_status_response",
                               "bad_certificate_hash_value",
                               "unknown_psk_identity"};
// Runs parallel to kAlerts, linked by position: 40 is at index 6 here and "handshake_failure" is
// at index 6 there. An added code needs its name at the same place.
const int kAlertCodes[] = {0,  10, 20, 21, 22, 30, 40, 42,  43,  44,  45,  46,  47,  48, 49,
                           50, 51, 60, 70, 71, 80, 90, 100, 110, 111, 112, 113, 114, 115};

// For example, 48 is found at index 13 and gives "unknown_ca"; 41 is not in the table and gives
// the question marks.
const char* alert_name(int code) {
  for (size_t i = 0; i < sizeof kAlertCodes / sizeof kAlertCodes[0]; ++i)
    if (kAlertCodes[i] == code) return kAlerts[i];
  return "???";
}

}  // namespace sslcontext_detail

using namespace sslcontext_detail;

// ---- start and end ----

uint32_t sslcontext::libinit(bool verifypeer, const ustring& strength, const ustring& pemdir) {
  state& g = global();
  debug::printf("sslcontext::libinit");
  // While the layer is started a further call drops its arguments; another folder or strength
  // needs libterm first.
  if (g.started) {
    debug::printf("sslcontext::libinit exiting since global_sslctx=%p", static_cast<void*>(&g));
    return 0;
  }
  g.verifypeer = verifypeer;
  g.pemdir = pemdir.isempty() ? ustring(".") : pemdir;
  g.strength = strength;
  // Both flags are read once here, so a later change of the flag words has no effect until the
  // layer is started again.
  g.trace = xflag_bit(19, 0x400);
  g.check = !xflag_bit(6, 0x10);
  // The library of this version allocates before any caller could hand it memory functions, and
  // does its own locking: the lock table below is kept for callers only.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (BIO_sock_init() != 1) {
    debug::error("sslcontext::libinit  Could not initialize socket module");
    exit(1);
  }
  // The library writes to the connection's socket itself: a peer that closes during a handshake or
  // a transfer must give EPIPE there, not end the process.
  signal(SIGPIPE, SIG_IGN);
  init_locks();
  g.started = true;
  g.ctx = SSL_CTX_new(TLS_method());
  if (!g.ctx) {
    debug::error("sslcontext::init  failed to create SSL context");
    dump_error_queue("sslcontext::init");
    return EXIT_SSL_ERROR;
  }
  // Installed whether or not tracing is on; msg_trace itself tests the flag.
  SSL_CTX_set_msg_callback(g.ctx, &sslcontext::msg_trace);
  // A connection keeps its record buffers between records: releasing them when idle made and
  // freed two buffers of a record's size for every message each way.
  SSL_CTX_set_mode(g.ctx, SSL_MODE_AUTO_RETRY);
  // A record is read with one system call (header and body together, and whatever follows it);
  // the TLS sockets then read what the library holds before they wait for the network.
  SSL_CTX_set_read_ahead(g.ctx, 1);
  debug::printf("sslcontext::libinit: verifypeer=%d, encrypt_strength=\"%s\", global_sslctx=%p, global_sslctx->ctx=%p",
                verifypeer ? 1 : 0, strength.c_str(), static_cast<void*>(&g), static_cast<void*>(g.ctx));

  ustring chain = certpath_join(g.pemdir, "chain.pem");
  ustring cert = certpath_join(g.pemdir, "cert.pem");
  ustring key = certpath_join(g.pemdir, "key.pem");
  // With this bit set no file is loaded, and the missing-chain error below cannot arise either.
  if (!xflag_bit(18, 0x20)) {
    // Both files are needed. With one or none present the context goes on without a certificate of
    // its own, which is enough for a client that is not asked for one.
    if (file_exists(cert) && file_exists(key)) {
      debug::printf("sslcontext::loadcerts  cert: \"%s\"", cert.c_str());
      debug::printf("sslcontext::loadcerts   key: \"%s\"", key.c_str());
      if (!load_cert(g.ctx, cert, key)) {
        dump_error_queue("sslcontext::loadCert");
        debug::error("sslcontext::loadCert  certificate/key not found or invalid cert=%s key=%s", cert.c_str(),
                     key.c_str());
        output::msg(output::ERROR, "SSL certificate/key not found or invalid.");
        return EXIT_SSL_ERROR;
      }
    }
    if (file_exists(chain)) {
      debug::printf("sslcontext::loadcerts chain: \"%s\"", chain.c_str());
      if (!load_trust(g.ctx, chain)) {
        dump_error_queue("sslcontext::loadTrustCerts");
        debug::error("sslcontext::loadTrustCerts verify paths not found or invalid chain in %s.", chain.c_str());
        output::msg(output::ERROR, "SSL Verify paths not found or invalid chain in %s.", chain.c_str());
        return EXIT_SSL_ERROR;
      }
    } else if (verifypeer) {
      // The default trust locations are added in load_trust, together with the chain file, so
      // without that file there would be nothing to verify a peer against.
      output::msg(output::ERROR, "ssl: verifypeer requested, yet CA chain file \"%s\" not found", chain.c_str());
      return EXIT_SSL_ERROR;
    }
  }
  // This setter and those below also try to refresh the snapshot; none exists yet, so that part
  // does nothing during the start.
  setverifymode(g.ctx, nullptr, verifypeer);
  setoptions(defaultoptions());
  // The ephemeral key exchange prefers the curve secp384r1.
  if (SSL_CTX_set1_groups_list(g.ctx, "P-384:X25519:P-256:P-521") != 1) {
    debug::printf("sslcontext::libinit unable to set ECDH parameters");
    // A refused list is not fatal and the library's own groups stay in force, but the entry it
    // left must not be taken for an error of a later call.
    ERR_clear_error();
  }
  // An unknown name has already fallen back to the "high" list inside, so this ends the start just
  // when the library rejects the list.
  if (!setcipherstrength(g.ctx, nullptr, strength)) return EXIT_SSL_ERROR;
  // With quiet shutdown the close alert is not sent; the option to ignore an unexpected end of
  // stream in defaultoptions is its counterpart on the receiving side.
  if (!xflag_bit(13, 0x40)) SSL_CTX_set_quiet_shutdown(g.ctx, 1);
  if (g.check) {
    {
      // Taken after the last setting, so the snapshot holds the finished state. The braces around
      // it release snap_lock before the check, which locks the same non-recursive mutex and would
      // otherwise block on itself.
      std::lock_guard<std::mutex> hold(g.snap_lock);
      g.snap = std::make_unique<snapshot>(take(g.ctx));
    }
    check_global_context_struct("sslcontext::libinit");
  }
  unsigned char seed[1024];
  // The bytes are not used; drawing them shows whether the generator works. A failure is logged
  // and the start goes on.
  if (RAND_bytes(seed, sizeof seed) != 1) debug::printf("sslcontext::libinit OpenSSL is not well seeded.");
  // Unlike a plain memset before the buffer goes out of scope, this call is not optimized away.
  OPENSSL_cleanse(seed, sizeof seed);
  return 0;
}

void sslcontext::libterm() {
  state& g = global();
  // Has to run before the context is freed, as it reads the live settings.
  if (g.check) check_global_context_struct("sslcontext::libterm");
  // Contexts are reference counted: connections made from this one keep it alive until they are
  // freed, and this drops the reference held here.
  if (g.ctx) SSL_CTX_free(g.ctx);
  g.ctx = nullptr;
  {
    std::lock_guard<std::mutex> hold(g.snap_lock);
    g.snap.reset();
  }
  // Cleared before the vectors, the reverse of init_locks, so that lock() turns indexes down
  // before the mutexes go.
  g.mutcount = 0;
  g.locks.clear();
  g.lockinfo.clear();
  g.started = false;
}

// Returns the context without adding a reference, so the caller must not free it. Before libinit
// and after libterm the result is null without a log line.
SSL_CTX* sslcontext::gctx() {
  state& g = global();
  if (!g.started) return nullptr;
  if (!g.ctx) debug::printf("sslcontext::gctx: global_sslctx->ctx==NULL!");
  return g.ctx;
}

bool sslcontext::started() { return global().started; }
// Gives the current folder before libinit has run as well, so certpath_join does not get an empty
// folder from here.
ustring sslcontext::pemdir() { return global().pemdir.isempty() ? ustring(".") : global().pemdir; }
bool sslcontext::verifypeer() { return global().verifypeer; }
bool sslcontext::tracing() { return global().trace; }
bool sslcontext::check_enabled() { return global().check; }

int32_t sslcontext::exdataindex() {
  // Each request to the library hands out a new index, so it is made once for the process and also
  // survives libterm. A negative value means that the request failed.
  static const int32_t index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Gives the names whether or not the files exist.
stringlist sslcontext::certfiles() {
  stringlist out;
  for (const char* name : {"cert.pem", "key.pem", "chain.pem"}) out.push_back(certpath_join(pemdir(), name));
  return out;
}

// ---- cipher presets ----

const char* sslcontext::strength_name(int32_t index) {
  // An index out of range gives an empty string, so the result can be printed without a null test.
  return index >= 0 && index < PRESETS ? kPresets[index].strength : "";
}

ustring sslcontext::preset(int32_t index) { return index >= 0 && index < PRESETS ? kPresets[index].ciphers : ""; }

// Ignores case; -1 stands for a name of no preset, and callers have to test for it before using it
// as a subscript.
int32_t sslcontext::find_strength(const ustring& strength) {
  for (int32_t i = 0; i < PRESETS; ++i)
    if (strength.compare_nocase(kPresets[i].strength) == 0) return i;
  return -1;
}

// With combine, "low" and "medium" take every stronger list in front of their own (strongest
// first) and "cleartext" gives nothing; without, every name gives its own list. A name of no
// preset is an error: the "high" list without combine, nothing with it.
ustring sslcontext::getciphers(const ustring& strength, bool combine) {
  int32_t i = find_strength(strength);
  if (i < 0) {
    if (combine) return ustring();
    debug::error("sslcontext::getciphers cipherlist %s not found use default %s", strength.c_str(),
                 kPresets[HIGH].strength);
    return kPresets[HIGH].ciphers;
  }
  if (combine && i == CLEARTEXT) return ustring();
  // For "low" the list starts with the row of "high" and the loop appends "medium" and then "low".
  // For "high", "legacy" and "insecure" j equals i, the loop does not run, and the row's own list
  // is the result.
  int32_t j = combine && i > LEGACY ? HIGH : i;
  ustring out = kPresets[j].ciphers;
  for (int32_t k = j - 1; k >= i; --k) out = out.concat(ustring(kPresets[k].ciphers), ':');
  return out;
}

// "legacy" is not above LEGACY, so combine adds nothing here and the result is that preset's own
// list.
ustring sslcontext::defaultserverciphers() { return getciphers("legacy", true); }

bool sslcontext::islow(const ustring& strength) { return strength.compare_nocase("low") == 0; }

bool sslcontext::setcipherstrength(SSL_CTX* ctx, SSL* ssl, const ustring& strength) {
  // "defaultserver" is no preset name, so it is caught here; getciphers would log an error and
  // return the "high" list for it.
  ustring list = strength.compare_nocase("defaultserver") == 0 ? defaultserverciphers() : getciphers(strength, false);
  int32_t i = find_strength(strength);
  if (i == CLEARTEXT || i == INSECURE)
    output::msg(output::WARNING, "The encryption strength \"%s\" allows connections without encryption.",
                strength.c_str());
  bool ok = true;
  // Either handle may be null and each is set on its own. The library accepts a list if it finds
  // at least one usable cipher in it; the suites of TLS 1.3 are configured separately and are not
  // affected.
  if (ctx && SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) ok = false;
  if (ssl && SSL_set_cipher_list(ssl, list.c_str()) != 1) ok = false;
  if (!ok) {
    dump_error_queue("sslcontext::setcipherstrength");
    debug::error("sslcontext::setcipherstrength the TLS library accepts no cipher of the strength \"%s\" (%s)",
                 strength.c_str(), list.c_str());
  }
  // Another context than the global one has no snapshot. The refresh also runs after a failure, so
  // the stored pointer matches whatever list the context has now.
  if (ctx && ctx == global().ctx) refresh_snapshot(0);
  return ok;
}

// ---- setters ----

uint64_t sslcontext::defaultoptions() {
  // Peers close without the close alert (quiet shutdown), so an end of the stream is a close.
  return SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_SINGLE_DH_USE | SSL_OP_IGNORE_UNEXPECTED_EOF;
}

// Replaces the options of the global context as a whole; a caller that wants to add one has to
// pass the others too.
void sslcontext::setoptions(uint64_t options) {
  state& g = global();
  if (!g.ctx) return;
  // Checked before the change, so that a foreign change to the options is reported and not
  // absorbed by the refresh below.
  check_global_context_struct("sslcontext::setoptions");
  // The library's set call just adds bits, so the old ones must be cleared first.
  SSL_CTX_clear_options(g.ctx, ~uint64_t(0));
  SSL_CTX_set_options(g.ctx, options);
  refresh_snapshot(1);
}

// Takes a cipher list in the library's syntax, not a preset name, and applies it to the global
// context alone. Without a context the result is false.
bool sslcontext::setciphers(const ustring& list) {
  state& g = global();
  if (!g.ctx) return false;
  check_global_context_struct("sslcontext::setciphers");
  bool ok = SSL_CTX_set_cipher_list(g.ctx, list.c_str()) == 1;
  if (!ok) dump_error_queue("sslcontext::setciphers");
  refresh_snapshot(0);
  return ok;
}

void sslcontext::setverify(int32_t mode) {
  state& g = global();
  if (!g.ctx) return;
  check_global_context_struct("sslcontext::setverify");
  // Kept in step with the context, since verifypeer() answers from this field; setverifymode
  // leaves it alone.
  g.verifypeer = mode != 0;
  // A non-zero mode is combined with VERIFY_ON, so callers can add bits but not drop those of the
  // normal verify mode.
  if (mode != 0)
    SSL_CTX_set_verify(g.ctx, mode | VERIFY_ON, &sslcertificate::verify_callback);
  else
    SSL_CTX_set_verify(g.ctx, SSL_VERIFY_NONE, nullptr);
  refresh_snapshot(2);
}

// Serves a context, a single connection or both. A connection copies the setting when it is
// created, so changing the context does not reach connections that already exist.
void sslcontext::setverifymode(SSL_CTX* ctx, SSL* ssl, bool verify) {
  int mode = verify ? VERIFY_ON : SSL_VERIFY_NONE;
  SSL_verify_cb cb = verify ? &sslcertificate::verify_callback : nullptr;
  if (ctx) SSL_CTX_set_verify(ctx, mode, cb);
  if (ssl) SSL_set_verify(ssl, mode, cb);
  if (ctx && ctx == global().ctx) refresh_snapshot(2);
}

// ---- consistency check ----

bool sslcontext::check_global_context_struct(const char* label) {
  state& g = global();
  // With nothing to compare the answer is true, so a caller cannot tell a matching context from a
  // check that is off.
  if (!g.started || !g.ctx) return true;
  std::lock_guard<std::mutex> hold(g.snap_lock);
  if (!g.snap) return true;
  snapshot now = take(g.ctx);
  snapshot& old = *g.snap;
  bool differ = false;
  // Logs one differing field. The warning line comes with the first difference, and differ then
  // keeps it from being repeated for the others.
  auto field = [&](const char* name, uint64_t live, uint64_t kept, const void* pl, const void* pk, size_t size) {
    if (live == kept) return;
    if (!differ)
      debug::warn("sslcontext::check_global_context_struct(%s) MISMATCH comparing %p with %p (%zu bytes):", label, pl,
                  pk, size);
    differ = true;
    debug::printf("   MISMATCH field %s: new=%llu old=%llu", name, static_cast<unsigned long long>(live),
                  static_cast<unsigned long long>(kept));
  };
// Brings numbers and addresses to one 64-bit type so that a single lambda compares them, and takes
// the logged name from the field itself.
#define QK_SNAP_FIELD(f)                                                                                  \
  field(#f, (uint64_t)(uintptr_t)(now.f), (uint64_t)(uintptr_t)(old.f), static_cast<const void*>(&now.f), \
        static_cast<const void*>(&old.f), sizeof now.f)
  QK_SNAP_FIELD(ciphers);
  QK_SNAP_FIELD(cache_size);
  QK_SNAP_FIELD(cache_mode);
  QK_SNAP_FIELD(timeout);
  QK_SNAP_FIELD(verify_callback);
  QK_SNAP_FIELD(options);
  QK_SNAP_FIELD(mode);
  QK_SNAP_FIELD(max_cert_list);
  QK_SNAP_FIELD(read_ahead);
  QK_SNAP_FIELD(verify_mode);
  QK_SNAP_FIELD(quiet_shutdown);
#undef QK_SNAP_FIELD
  // The live values become the new reference, so a change is reported once. If other code sets the
  // timeout from 7200 to 300, this call logs new=300 old=7200 and returns false, and the next one
  // returns true.
  old = now;
  return !differ;
}

// Copies just the fields of the given group: 0 the ciphers, 1 the options, 2 the verify settings.
// Copying the whole snapshot would hide a foreign change to some other field from the next check.
// Another group number changes nothing.
void sslcontext::refresh_snapshot(int32_t group) {
  state& g = global();
  if (!g.ctx) return;
  std::lock_guard<std::mutex> hold(g.snap_lock);
  if (!g.snap) return;
  snapshot now = take(g.ctx);
  switch (group) {
    case 0:
      g.snap->ciphers = now.ciphers;
      break;
    case 1:
      g.snap->options = now.options;
      break;
    case 2:
      // Mode and callback are set by one library call, so they are refreshed together.
      g.snap->verify_mode = now.verify_mode;
      g.snap->verify_callback = now.verify_callback;
      break;
    default:
      break;
  }
}

// ---- lock table ----

int32_t sslcontext::lockcount() { return global().mutcount; }

void sslcontext::lock(int mode, int index, const char* file, int line) {
  state& g = global();
  // Read once, so the range test and the log line work with the same value.
  int32_t count = g.mutcount;
  if (count == 0 || index < 0 || index >= count) {
    debug::printf("sslcontext::lock ERROR: mode=%d lockIdx=%d mutcount=%d mut=%p (%s:%d)", mode, index, count,
                  count ? static_cast<void*>(g.locks.data()) : nullptr, file ? file : "", line);
    return;
  }
  lockrecord& r = g.lockinfo[static_cast<size_t>(index)];
  // Bit 1 of mode asks for the lock, its absence for the unlock. The record is changed after the
  // mutex is taken and before it is given back, so another thread's locking cannot overlap the
  // update.
  if (mode & 1) {
    g.locks[static_cast<size_t>(index)]->lock();
    ++r.count;
    r.threadnum = thread_number();
  } else {
    --r.count;
    r.threadnum = 0;
    g.locks[static_cast<size_t>(index)]->unlock();
  }
  debug::assertfailed(r.count >= 0, "mutinfo[lockIdx].count >= 0", "sslcontext", __LINE__);
}

void sslcontext::releaselocks() {
  state& g = global();
  debug::printf("sslcontext::releaselocks");
  // A mutex may be unlocked only by the thread that holds it, so the loop passes over the entries
  // of other threads.
  uint32_t me = thread_number();
  for (size_t i = 0; i < g.lockinfo.size(); ++i) {
    lockrecord& r = g.lockinfo[i];
    if (r.threadnum != me) continue;
    debug::printf("sslcontext::releaselocks unlock count=%d threadnum=%u", r.count, r.threadnum);
    --r.count;
    // Expects a lock taken once: count goes from 1 to 0, and the single unlock below then frees
    // the mutex.
    debug::assertfailed(r.count == 0, "mutinfo[lockIdx].count == 0", "sslcontext", __LINE__);
    r.threadnum = 0;
    g.locks[i]->unlock();
  }
  debug::printf("sslcontext::releaselocks done");
}

// ---- protocol trace ----

ustring sslcontext::msg_trace_text(bool sent, int version, int content_type, const unsigned char* bytes,
                                   size_t length) {
  const char* dir = sent ? "-->" : "<--";
  // Stays for a version not listed below; such a message gets the direction and this word, without
  // type or detail.
  const char* vtext = "SSL";
  ustring type, detail, alert;
  switch (version) {
    case 0x0300:
      vtext = "SSL 3.0 ";
      break;
    case 0x0301:
      vtext = "TLS 1.0 ";
      break;
    case 0x0302:
      vtext = "TLS 1.1 ";
      break;
    case 0x0303:
      vtext = "TLS 1.2 ";
      break;
    case 2: {
      vtext = "SSL 2.0";
      detail = "???";
      static const char* const kV2[] = {"",
                                        ", CLIENT-HELLO",
                                        ", CLIENT-MASTER-KEY",
                                        ", CLIENT-FINISHED",
                                        ", SERVER-HELLO",
                                        ", SERVER-VERIFY",
                                        ", SERVER-FINISHED",
                                        ", REQUEST-CERTIFICATE",
                                        ", CLIENT-CERTIFICATE"};
      // The first byte is the message type and the table ends at 8. The length is tested first
      // because a message may be empty.
      if (length > 0 && bytes[0] >= 1 && bytes[0] <= 8) detail = kV2[bytes[0]];
      if (length > 0 && bytes[0] == 0) {
        detail = ", ERROR:";
        alert = " ???";
        if (length >= 3) {
          // The error code is two bytes, high byte first: 0x00 0x02 gives 2, the missing
          // certificate.
          int code = (bytes[1] << 8) | bytes[2];
          if (code == 1) alert = " NO-CIPHER-ERROR";
          if (code == 2) alert = " NO-CERTIFICATE-ERROR";
          if (code == 4) alert = " BAD-CERTIFICATE-ERROR";
          if (code == 6) alert = " UNSUPPORTED-CERTIFICATE-TYPE-ERROR";
        }
      }
      break;
    }
    default:
      break;
  }
  if (version >= 0x0300 && version <= 0x0303) {
    // These are the record types of TLS. Another type, such as application data, leaves the text
    // with direction and version alone.
    if (content_type == 20) {
      type = "ChangeCipherSpec";
    } else if (content_type == 21) {
      type = "Alert";
      detail = ", ???";
      // An alert is exactly two bytes, level and code: 2 and 40 received under TLS 1.2 give "<--
      // TLS 1.2 Alert, fatal handshake_failure". Another length keeps the question marks, and the
      // bytes are not read.
      if (length == 2) {
        if (bytes[0] == 1) detail = ", warning";
        if (bytes[0] == 2) detail = ", fatal";
        alert = ustring(" ") + alert_name(bytes[1]);
      }
    } else if (content_type == 22) {
      type = "Handshake";
      detail = "???";
      if (length > 0) {
        // The first byte of a handshake message is its type: 1 sent under TLS 1.2 gives "--> TLS
        // 1.2 Handshake, ClientHello". An unlisted type keeps the question marks set above.
        switch (bytes[0]) {
          case 0:
            detail = ", HelloRequest";
            break;
          case 1:
            detail = ", ClientHello";
            break;
          case 2:
            detail = ", ServerHello";
            break;
          case 4:
            detail = ", NewSessionTicket";
            break;
          case 11:
            detail = ", Certificate";
            break;
          case 12:
            detail = ", ServerKeyExchange";
            break;
          case 13:
            detail = ", CertificateRequest";
            break;
          case 14:
            detail = ", ServerHelloDone";
            break;
          case 15:
            detail = ", CertificateVerify";
            break;
          case 16:
            detail = ", ClientKeyExchange";
            break;
          case 20:
            detail = ", Finished";
            break;
          case 22:
            detail = ", CertificateStatus";
            break;
          default:
            break;
        }
      }
    }
  }
  return ustring(dir) + " " + vtext + type + detail + alert;
}

void sslcontext::msg_trace(int write_p, int version, int content_type, const void* buf, size_t len, SSL*, void*) {
  // The library calls this for its protocol messages whether or not tracing is on, so the test
  // comes before any text is built.
  if (!global().trace) return;
  ustring line = msg_trace_text(write_p != 0, version, content_type, static_cast<const unsigned char*>(buf), len);
  debug::printf("%s", line.c_str());
}

// ---- the socket library's start of the TLS layer ----

uint32_t sockimpl::libinit(bool usessl, bool verify, const ustring& strength, const ustring& pemdir) {
  debug::printf("sockimpl::libinit(usessl=%d, verify=%d, encrypt_strength=\"%s\", pemdir=\"%s\")", usessl ? 1 : 0,
                verify ? 1 : 0, strength.c_str(), pemdir.c_str());
  // Without TLS this is a success that leaves the layer unstarted, and gctx() then returns null.
  if (!usessl) return 0;
  return sslcontext::libinit(verify, strength, pemdir.isempty() ? ustring(".") : pemdir);
}
