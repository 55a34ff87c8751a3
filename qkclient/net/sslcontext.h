// The process's one TLS configuration: a single OpenSSL context from which every TLS connection is
// made, with this machine's certificate, key and trusted chain from the certificate folder, peer
// verification, protocol options and the cipher list named by an encryption strength; the table of
// cipher presets; and the consistency check that reports changes made to the shared context by
// code other than the setters here.
//
// Thread safety: libinit and libterm run on the start-up and ending thread, before and after every
// socket user; the setters run at start-up. Afterwards gctx, pemdir, verifypeer, exdataindex,
// getciphers, setcipherstrength on a connection and the consistency check (its snapshot has a
// lock) may be called from any thread.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "text/stringlist.h"
#include "text/ustring.h"

class sslcontext {
 public:
  // The encryption strengths, in the order of the preset table.
  enum : int32_t { CLEARTEXT = 0, INSECURE = 1, LEGACY = 2, LOW = 3, MEDIUM = 4, HIGH = 5, PRESETS = 6 };

  // Verification on: the peer's certificate is requested and checked, a client's at the first
  // handshake only, and a client that presents none is refused.
  static constexpr int VERIFY_ON = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;

  // 0, or EXIT_SSL_ERROR when the context cannot be made or configured, or a certificate file is
  // invalid. A second call while the context exists changes nothing and answers 0.
  static uint32_t libinit(bool verifypeer, const ustring& strength, const ustring& pemdir);
  static void libterm();
  static SSL_CTX* gctx();
  // Whether a holder exists (it may hold no context).
  static bool started();
  static ustring pemdir();
  static bool verifypeer();
  static bool tracing();
  // The per-connection application-data index under which a TLS connection carries its peer.
  static int32_t exdataindex();

  // The preset's strength name and its cipher list as the library is given it.
  static const char* strength_name(int32_t index);
  static ustring preset(int32_t index);
  // The preset index of a strength name (any case), -1 when it names none.
  static int32_t find_strength(const ustring& strength);
  // The cipher list of a strength; with combine, the stronger presets come first (see .cpp).
  static ustring getciphers(const ustring& strength, bool combine);
  // Applies the list of the strength to the context and/or the connection; false when the library
  // refused it (an error line names the strength).
  static bool setcipherstrength(SSL_CTX* ctx, SSL* ssl, const ustring& strength);
  static ustring defaultserverciphers();
  static ustring defaultstrength() { return "legacy"; }
  static bool islow(const ustring& strength);

  static void setoptions(uint64_t options);
  static uint64_t defaultoptions();
  static ustring optionstext() { return "SSL_OP_ALL:SSL_OP_NO_SSLv2:SSL_OP_NO_SSLv3:SSL_OP_SINGLE_DH_USE"; }
  static bool setciphers(const ustring& list);
  // A mode other than 0 turns verification on (VERIFY_ON and the verification callback).
  static void setverify(int32_t mode);
  static void setverifymode(SSL_CTX* ctx, SSL* ssl, bool verify);

  // Compares the live context with the snapshot; false (and a warning) when something changed.
  static bool check_global_context_struct(const char* label);
  // 0 the cipher list, 1 the options, 2 the verification mode and callback.
  static void refresh_snapshot(int32_t group);
  static bool check_enabled();

  // cert.pem, key.pem and chain.pem in the certificate folder.
  static stringlist certfiles();

  // The lock table offered to callers (the library of this version does its own locking).
  static void lock(int mode, int index, const char* file, int line);
  static void releaselocks();
  static int32_t lockcount();

  // The protocol-record trace line of one record (without its line end).
  static ustring msg_trace_text(bool sent, int version, int content_type, const unsigned char* bytes, size_t length);
  static void msg_trace(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl, void* arg);
};
