// ntsecurity's account side: the error report, the cached SID-name look-up with its statistics,
// administrator tests, the DNS form of domain accounts and the host's DNS name.
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "platform/dacl.h"
#include "platform/osversion.h"
#include "platform/qkasid.h"
#include "winfs/ntsecurity.h"
#include "winfs/security_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/win_errors.h"

namespace {

// Each thread keeps its own code, so one thread's failed call cannot overwrite what another is
// about to read through last_error().
thread_local uint32_t t_na_last_error = 0;

// Must agree with the table in sid_use_name(), where kind 6 reads "DeletedAccount".
constexpr uint32_t kNaDeletedAccount = 6;

// Look-up statistics: good and bad look-ups and their seconds.
struct na_lookup_stats {
  // Guards the four figures below, which getSIDname() updates from whichever thread makes a
  // look-up.
  std::mutex lock;
  int32_t good = 0, bad = 0;
  double good_seconds = 0, bad_seconds = 0;
};
na_lookup_stats& na_stats() {
  // Never deleted, so a look-up made while other static objects are being destroyed still finds
  // it. The language runs the initializer once even if threads race here.
  static auto* s = new na_lookup_stats;  // lives to the end of the process
  return *s;
}

// The kept administrators name, and the kept domain with its DNS name and outcome.
struct na_kept_names {
  std::mutex lock;
  // Tells a name not yet fetched from one that was fetched, which an empty string alone could not.
  bool have_admins = false;
  ustring admins;
  bool have_domain = false;
  ustring domain, dns_name;
  // False makes translateName() refuse the kept domain without asking the provider again.
  bool domain_ok = true;
};
na_kept_names& na_kept() {
  static auto* k = new na_kept_names;
  return *k;
}

ustring na_error_text(uint32_t error) { return platerror(static_cast<int32_t>(error)).describe(); }

}  // namespace

uint32_t ntsecurity::last_error() { return t_na_last_error; }

// Keeps the thread's code and errno in step: errno gets the mapped equivalent, and an error of 0
// clears both.
void ntsecurity::set_last_error(uint32_t error) {
  t_na_last_error = error;
  errno = error ? errno_from_system_error(static_cast<int32_t>(error)) : 0;
}

bool ntsecurity::trace_on() { return xflag_bit(2, 0x40000); }

// Logs a failure, makes it the thread's last error and hands the same code back, so a caller can
// report and return in one expression. The warn switch changes only the prefix of the line.
uint32_t ntsecurity::report_error(const char* label, const upath& path, bool warn, uint32_t error) {
  // The label is text, not a format: a "%s" in it is printed as it stands.
  debug::printf(
      warn ? "WARN: ntsecurity error:%s \"%s\", LastError=%d (%s)" : "ntsecurity error:%s \"%s\", LastError=%d (%s)",
      label, path.image("\\").c_str(), static_cast<int>(error), na_error_text(error).c_str());
  // Set after the printing, so whatever the output did to errno is overwritten by this failure's
  // value.
  set_last_error(error);
  return error;
}

const char* sid_use_name(int use) {
  // Kinds count from 1 and the table from 0: kind 1 gives "User", kind 8 "Unknown", while 0 or 9
  // falls outside and gives "Xunknown".
  static const char* const names[] = {"User",           "Group",          "Domain",  "Alias",
                                      "WellKnownGroup", "DeletedAccount", "Invalid", "Unknown"};
  return use >= 1 && use <= 8 ? names[use - 1] : "Xunknown";
}

// Names a SID from the cache, or from the provider on a miss, and stores what came out, failures
// included. It always returns a text: "null-sid" or "unknown-sid" with the deleted-account kind
// stand for what could not be named. A failed look-up also changes the thread's last error through
// report_error().
ustring ntsecurity::getSIDname(const uint8_t* sid, uint32_t& use, bool qualified) {
  if (!sid) {
    use = kNaDeletedAccount;
    return ustring("null-sid");
  }
  const qkaSID key(sid);
  if (key.isempty())
    output::msg(output::MSG_WARNING,
                "An invalid SID was detected (revision %u). Consult Windows documentation to clear or repair this "
                "disk error.",
                static_cast<unsigned>(sid[0]));
  ID_NAME_USE_PAIR pair;
  // A cached pair with an empty name counts as a miss and is looked up again.
  if (!sid_name_cache::instance().lookup(key, pair) || pair.name.isempty()) {
    SecurityProvider& provider = security_provider();
    ustring name, domain;
    uint32_t kind = 0;
    const double before = provider.seconds();
    // An empty key never reaches the provider. It is given an error code here, so it takes the
    // failure path below and counts as a bad look-up.
    const uint32_t error =
        key.isempty() ? win_errors::ERROR_INVALID_PARAMETER : provider.LookupAccountSid(key, name, domain, kind);
    const double took = provider.seconds() - before;
    if (error == 0) {
      pair.use = kind;
      pair.name = domain.isempty() ? name : domain + ustring("\\") + name;
    } else {
      report_error("getSIDname:LookupAccountSidW", upath(ustring(), 2), false, error);
      pair.use = kNaDeletedAccount;
      pair.name = ustring("unknown-sid");
    }
    {
      // The inner block ends the lock before the cache is touched, so the two are not held
      // together from here.
      na_lookup_stats& s = na_stats();
      std::lock_guard<std::mutex> hold(s.lock);
      (error == 0 ? s.good : s.bad) += 1;
      (error == 0 ? s.good_seconds : s.bad_seconds) += took;
    }
    // A SID that failed once is answered from the cache from now on.
    sid_name_cache::instance().store(key, pair);
  }
  use = pair.use;
  if (qualified) return pair.name;
  // The cache holds the qualified form, and the domain is cut off only on return. "DOM\ann" has
  // its backslash at 3, so the text from 4 on, "ann", is returned; "DOM\" would leave nothing and
  // is returned whole.
  const int32_t cut = pair.name.find_char(0, '\\');
  if (cut < 0) return pair.name;
  const ustring user = pair.name.substr(static_cast<uint64_t>(cut) + 1);
  return user.isempty() ? pair.name : user;
}

// Reports the look-up totals and then drops the cached DACL data and SID names. The statistics and
// the kept names stay as they are; reset_lookup_statistics() is what zeroes the former.
void ntsecurity::cleanup() {
  int32_t good, bad;
  double good_seconds, bad_seconds;
  {
    // The figures are copied under the lock and formatted outside it, so look-ups in other threads
    // do not wait for the output.
    na_lookup_stats& s = na_stats();
    std::lock_guard<std::mutex> hold(s.lock);
    good = s.good;
    bad = s.bad;
    good_seconds = s.good_seconds;
    bad_seconds = s.bad_seconds;
  }
  char line[256];
  // The tiny addend keeps the division defined when a count is 0. With 4 good look-ups in 0.02
  // seconds the average is 20 / 4, shown as 5.0ms.
  snprintf(line, sizeof line,
           "Windows Security ID lookups: Good: %d in %.2f secs = %.1fms avg, Bad: %d in %.2f = %.1fms avg", good,
           good_seconds, good_seconds * 1000 / (good + 0.0000001), bad, bad_seconds,
           bad_seconds * 1000 / (bad + 0.0000001));
  debug::printf("%s", line);
  // Either sign is enough for the warning: two minutes spent in look-ups altogether, or a hundred
  // failures however quick.
  if (good_seconds + bad_seconds >= 120 || bad >= 100)
    output::msg(output::MSG_WARNING, "<5887>Possible Windows Domain Controller issue: %s", line);
  dacl::static_cleanup();
  sid_name_cache::instance().clear();
}

void ntsecurity::reset_lookup_statistics() {
  na_lookup_stats& s = na_stats();
  std::lock_guard<std::mutex> hold(s.lock);
  s.good = s.bad = 0;
  s.good_seconds = s.bad_seconds = 0;
}

// Asks whether the current token is a member of the administrators group. A failed check is logged
// and answered with false, so the caller cannot tell it from a plain no.
bool ntsecurity::QueryIsAdmin() {
  // The 9x family has no security: everybody administers it.
  if (osplatform::kind() == osplatform::WIN9X) return true;
  bool member = false;
  const uint32_t error = security_provider().CheckTokenMembership(security_descriptor::administrators_sid(), member);
  if (error) {
    debug::printf("ntsecurity::QueryIsAdmin() failed with error 0x%x", error);
    return false;
  }
  return member;
}

// The return value says whether the groups could be read; the answer itself is in is_admin. That
// is written only when a group is compared, so a caller starts it at false, as
// current_user_is_admin() does.
bool ntsecurity::isUserAdmin(const qkaSID& sid, bool& is_admin) {
  std::vector<qkaSID> groups;
  const uint32_t error = security_provider().GetGroupSids(sid, groups);
  if (error) {
    output::msg(output::MSG_WARNING, "AuthzInitializeContextFromSid failed: %d", static_cast<int>(error));
    return false;
  }
  if (trace_on()) debug::printf("ntsecurity::isUserAdmin found %d groups", static_cast<int>(groups.size()));
  const qkaSID admins = security_descriptor::administrators_sid();
  for (const qkaSID& g : groups) {
    // Assigned on each round, so it ends false when no group matches; the break keeps a match from
    // being overwritten by the next group.
    is_admin = g == admins;
    if (is_admin) {
      debug::printf("ntsecurity::isUserAdmin user belongs to the Administrators group");
      break;
    }
  }
  return true;
}

// False covers both a user who is no administrator and one whose groups could not be read; only
// the second case prints an error.
bool ntsecurity::current_user_is_admin() {
  bool is_admin = false;
  const void* user = dacl::current_user_sid();
  if (!user || !isUserAdmin(qkaSID(user), is_admin)) {
    output::msg(output::MSG_ERROR, "Could not determine user privileges");
    return false;
  }
  return is_admin;
}

bool ntsecurity::running_as_local_system() {
  if (windows_version_code() < 7) return false;
  const void* user = dacl::current_user_sid();
  const void* system = dacl::local_system_sid();
  return user && system && qkaSID(user) == qkaSID(system);
}

// Windows translates this group's name with its language, so the name is derived from the
// well-known SID instead of being spelled out.
ustring ntsecurity::admin_group_name() {
  na_kept_names& k = na_kept();
  {
    std::lock_guard<std::mutex> hold(k.lock);
    if (k.have_admins) return k.admins;
  }
  // The lock is not held during the look-up. Two threads may both get here the first time, and the
  // later one simply stores its result over the earlier.
  const qkaSID admins = security_descriptor::administrators_sid();
  if (admins.isempty()) {
    output::msg(output::MSG_ERROR, "<11040>AllocateAndInitializeSid failed %d", static_cast<int>(last_error()));
    return ustring();
  }
  uint32_t use = 0;
  const ustring name = getSIDname(admins.bytes(), use, false);
  debug::printf("Administrators group name is %s", name.c_str());
  std::lock_guard<std::mutex> hold(k.lock);
  k.have_admins = true;
  k.admins = name;
  return name;
}

// Compares by group name, where the other overload compares SIDs. It sets is_admin to true on a
// match and otherwise leaves it alone, so the caller must set it to false first.
bool ntsecurity::isUserAdmin(const ustring& user, bool& is_admin) {
  stringlist groups;
  const uint32_t error = security_provider().GetLocalGroups(user, groups);
  if (error) {
    debug::printf("ntsecurity::isUserAdmin for user %s failed with error %d", user.c_str(), static_cast<int>(error));
    return false;
  }
  const ustring admins = admin_group_name();
  for (const ustring& group : groups) {
    if (group.equals_nocase(admins)) {
      debug::printf("ntsecurity::isUserAdmin user %s belongs to admin group %s", user.c_str(), group.c_str());
      is_admin = true;
      break;
    }
    if (trace_on()) debug::printf("ntsecurity::isUserAdmin user %s, admin group %s", user.c_str(), group.c_str());
  }
  return true;
}

bool ntsecurity::translateName(const ustring& account, ustring& dns_form) {
  dns_form = ustring();
  const stringlist parts = account.split('\\');
  if (parts.size() != 2) {
    output::msg(output::MSG_WARNING, "Unexpected user name format %s", account.c_str());
    return false;
  }
  const ustring& domain = parts[0];
  const ustring& user = parts[1];
  na_kept_names& k = na_kept();
  // Held across the provider call, so another thread cannot pair this domain with the DNS name or
  // outcome of a different one.
  std::lock_guard<std::mutex> hold(k.lock);
  if (!k.have_domain || !k.domain.equals(domain)) {
    k.have_domain = true;
    k.domain = domain;
    k.domain_ok = true;
    ustring dns;
    const uint32_t error = security_provider().GetDnsDomainName(domain, dns);
    if (error == 0) {
      k.dns_name = dns;
    } else {
      k.dns_name = ustring();
      if (error == win_errors::ERROR_NO_SUCH_DOMAIN || error == win_errors::ERROR_INVALID_DOMAINNAME) {
        debug::printf("ntsecurity::translateName ignoring domain name lookup failure for domain %s; error %d %s",
                      domain.c_str(), static_cast<int>(error), na_error_text(error).c_str());
        // An unknown domain is no failure: the call then returns true with dns_form empty. A
        // malformed domain name returns false.
        k.domain_ok = error == win_errors::ERROR_NO_SUCH_DOMAIN;
      } else {
        output::msg(output::MSG_WARNING, "<18052>Could not get DNS domain name for domain %s; error %d %s",
                    domain.c_str(), static_cast<int>(error), na_error_text(error).c_str());
        k.domain_ok = false;
      }
    }
  }
  // The outcome of the look-up is kept with the names: a domain that failed fails again.
  if (!k.domain_ok) return false;
  // With a kept DNS name D, "CORP\ann" becomes "D\ann".
  if (!k.dns_name.isempty()) dns_form = k.dns_name + ustring("\\") + user;
  return true;
}

ustring getcanonicaldnsname() {
  // On these versions the provider is not asked, and the empty name comes back without an error
  // being reported.
  if (windows_version_code() <= 9) return ustring();
  ustring name;
  const uint32_t error = security_provider().GetComputerDnsName(name);
  if (error == 0) return name;
  ntsecurity::report_error("getcanonicaldnsname", upath(ustring(), 2), true, error);
  return ustring();
}
