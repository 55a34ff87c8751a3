/*
 * Parses account identities, checks account paths against an authorization domain, and converts
 * account hashes to and from their "ref{...}" text. The short form carries 40 hex digits; the
 * sealed form adds 8 digits derived from a process-wide prefix and those 40, so a mistyped
 * reference is detected. The prefix sits behind a mutex, and a sealed reference reads back only
 * under the prefix it was made with. Conversions from text answer empty_hashcode when the form or
 * seal doesn't match.
 */
#include "options/account_ref.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "base/output.h"
#include "text/format.h"

namespace {

constexpr int32_t kShortRefLength = 45;   // "ref{" + 40 + "}"
constexpr int32_t kSealedRefLength = 53;  // "ref{" + 40 + 8 + "}"
constexpr int32_t kSealLength = 8;

std::mutex& seal_lock() {
  static std::mutex m;
  return m;
}

ustring& seal_prefix_slot() {
  static ustring prefix(kDefaultSealPrefix);
  return prefix;
}

// Backslashes become "/", then runs of "/" one.
ustring normalize_account_text(const ustring& text) {
  return text.replace_char('\\', '/').replace_all_repeat("//", "/");
}

bool all_hex(const char* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (!isxdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// The seal is the first 8 hex digits of the hash over prefix and digits. Callers pass lower-case
// digits, since the text itself is hashed and "AB" would give another seal than "ab". Don't call
// this with seal_lock held: reading the prefix takes that lock.
ustring seal_of(const ustring& hex40) {
  ustring text = account_ref_seal_prefix() + hex40;
  hashcode digest;
  lowhash::hash_buffer(digest, text.c_str(), text.bytelength());
  return digest.to_hex().lower().substr(0, kSealLength);
}

hashcode hash_of_hex(const ustring& hex40) {
  hashcode h;
  h.from_hex(hex40);
  return h;
}

// A value taken from the identity text: a conflict when the given value differs from it.
bool reconcile(ustring& given, const ustring& from_id) {
  // An empty given value is no conflict, nor is one equal to the identity's part. The identity's
  // value wins in each case.
  const bool conflict = !given.isempty() && !given.equals(from_id);
  given = from_id;
  return conflict;
}

}  // namespace

// Takes a prefix of exactly 7 bytes; any other length answers false and keeps the current one.
bool set_account_ref_seal_prefix(const ustring& prefix) {
  if (prefix.bytelength() != 7) return false;
  std::lock_guard<std::mutex> hold(seal_lock());
  seal_prefix_slot() = prefix;
  return true;
}

ustring account_ref_seal_prefix() {
  std::lock_guard<std::mutex> hold(seal_lock());
  return seal_prefix_slot();
}

// Splits "joe@acme/sales" into username "joe", domain "acme" and homeacnt "/sales". The three
// arguments come in as separately given values and leave as the result; an empty id only
// normalizes them and answers false.
bool parse_account_id(const ustring& id, ustring& username, ustring& domain, ustring& homeacnt) {
  username = normalize_account_text(username);
  domain = normalize_account_text(domain);
  homeacnt = normalize_account_text(homeacnt);
  if (id.isempty()) return false;

  bool user_conflict = false, domain_conflict = false, home_conflict = false;
  const int32_t at = id.find_char(0, '@');
  if (at < 0) {
    user_conflict = reconcile(username, id);
    // Without an "@" the identity names just the user, so a given domain or home account stays.
    if (domain.isempty()) domain = "default";
    if (homeacnt.isempty()) homeacnt = "/";
  } else {
    user_conflict = reconcile(username, at == 0 ? ustring() : id.substr(0, static_cast<uint64_t>(at)));
    const ustring rest = at + 1 < id.bytelength() ? id.substr(static_cast<uint64_t>(at + 1)) : ustring();
    const int32_t slash = rest.find_char(0, '/');
    ustring domain_part, home_part;
    if (slash >= 0) {
      // "joe@/sales" names no domain and gets "default"; the slash stays with the home part.
      domain_part = slash == 0 ? ustring("default") : rest.substr(0, static_cast<uint64_t>(slash));
      home_part = rest.substr(static_cast<uint64_t>(slash));
    } else {
      domain_part = rest;
      home_part = "/";
    }
    domain_conflict = reconcile(domain, domain_part);
    home_conflict = reconcile(homeacnt, home_part);
  }
  if (user_conflict)
    output::msg(output::MSG_WARNING, "Both --id and --username have been specified.  Using \"%s\" for username",
                username.c_str());
  if (domain_conflict)
    output::msg(output::MSG_WARNING, "Both --id and --domain have been specified.  Using \"%s\" for domain",
                domain.c_str());
  if (home_conflict)
    output::msg(output::MSG_WARNING, "Both --id and --homeacnt have been specified.  Using \"%s\" for homeacnt",
                homeacnt.c_str());
  // Covers "joe@", where nothing follows the "@" and the domain part is empty.
  if (domain.isempty()) domain = "default";
  return true;
}

// Makes an absolute account path relative to the domain: with "acme", "/acme/sales" becomes
// "sales" and "/acme" becomes empty. Both arguments are rewritten, even when the answer is false.
bool check_authorization_domain(ustring& domain, ustring& acntpath) {
  domain = normalize_account_text(domain);
  acntpath = normalize_account_text(acntpath);
  if (domain.first_char() == '/') domain = domain.bytelength() > 1 ? domain.substr(1) : ustring();
  // A path without a leading slash is taken as already relative to the domain.
  if (acntpath.first_char() != '/') return true;
  acntpath = acntpath.bytelength() > 1 ? acntpath.substr(1) : ustring();
  const int32_t n = domain.bytelength();
  if (n > 0) {
    // The byte after the domain must be a slash or the end, so "acmeco/x" isn't taken as inside
    // "acme".
    const bool inside = acntpath.bytelength() >= n && acntpath.substr(0, static_cast<uint64_t>(n)).equals(domain) &&
                        (acntpath.bytelength() == n || acntpath[n] == '/');
    if (!inside) {
      output::msg(output::MSG_ERROR,
                  "Specified account (%s) does not fall within the current authorization domain (%s).",
                  acntpath.c_str(), domain.c_str());
      return false;
    }
    acntpath = acntpath.bytelength() > n + 1 ? acntpath.substr(static_cast<uint64_t>(n + 1)) : ustring();
  }
  return true;
}

// Checks only the frame, not the digits or the length, so both short and sealed forms pass.
bool is_account_ref(const ustring& text) {
  return text.bytelength() > 4 && strncmp(text.c_str(), "ref{", 4) == 0 && text.last_char() == '}';
}

hashcode account_ref_to_hash(const ustring& text) {
  if (text.bytelength() != kShortRefLength || strncmp(text.c_str(), "ref{", 4) != 0 || text.last_char() != '}')
    return empty_hashcode;
  return hash_of_hex(text.substr(4, 40));
}

ustring hash_to_account_ref(const hashcode& hash) { return format_string("ref{%s}", hash.to_hex().lower().c_str()); }

// Digits sit at 4 to 43, the seal at 44 to 51 and the brace at 52. Letter case doesn't matter, and
// text after the brace is ignored.
hashcode sealed_account_ref_to_hash(const ustring& text) {
  const char* p = text.c_str();
  if (text.bytelength() < kSealedRefLength || strncasecmp(p, "ref{", 4) != 0 || p[kSealedRefLength - 1] != '}')
    return empty_hashcode;
  if (!all_hex(p + 4, 40 + kSealLength)) return empty_hashcode;
  // Lowered before sealing, to match the digits hash_to_sealed_account_ref hashed.
  const ustring hex = ustring(p + 4, 40).lower();
  if (!seal_of(hex).equals(ustring(p + 44, kSealLength).lower())) return empty_hashcode;
  return hash_of_hex(hex);
}

ustring hash_to_sealed_account_ref(const hashcode& hash) {
  const ustring hex = hash.to_hex().lower();
  return format_string("ref{%s%s}", hex.c_str(), seal_of(hex).c_str());
}
