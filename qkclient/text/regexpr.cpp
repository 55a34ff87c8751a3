// The engine is reached only here: its POSIX header must not meet the C library's <regex.h>.
#include "text/regexpr.h"

#include <pcre2posix.h>
// The header maps the POSIX names onto its own by macros, which would rename the forwarders too.
#undef regcomp
#undef regexec
#undef regerror
#undef regfree

#include <cstdio>
#include <string>

#include "base/debug.h"

// Callers' flags go to the engine unconverted, so the class's constants must equal the engine's; a
// difference stops the build.
static_assert(RegExpr::ICASE == REG_ICASE && RegExpr::NEWLINE == REG_NEWLINE && RegExpr::DOTALL == REG_DOTALL &&
              RegExpr::NOSUB == REG_NOSUB && RegExpr::UNGREEDY == REG_UNGREEDY);

struct RegExpr::compiled {
  regex_t re{};
  bool compiled_ok = false;  // regfree only what compiled
};

const int RegExpr::NOMATCH = REG_NOMATCH;

// *re is allocated even when the pattern is refused, so the caller has to pass it to regfree in
// both cases; compiled_ok then tells whether the engine's part is freed too.
int RegExpr::regcomp(compiled** re, const char* pattern, int32_t cflags) {
  *re = new compiled;
  int rc = pcre2_regcomp(&(*re)->re, pattern, cflags);
  (*re)->compiled_ok = rc == 0;
  return rc;
}

int RegExpr::regexec(const compiled* re, const char* text, size_t nmatch, match_range* matches, int32_t eflags) {
  // The engine fills its own range type, and the ranges are copied over only after a match;
  // otherwise matches stays untouched.
  std::vector<regmatch_t> m(nmatch);
  int rc = pcre2_regexec(&re->re, text, nmatch, nmatch ? m.data() : nullptr, eflags);
  for (size_t i = 0; rc == 0 && i < nmatch; ++i) matches[i] = {m[i].rm_so, m[i].rm_eo};
  return rc;
}

size_t RegExpr::regerror(int code, const compiled* re, char* buf, size_t size) {
  return pcre2_regerror(code, re ? &re->re : nullptr, buf, size);
}

void RegExpr::regfree(compiled* re) {
  if (!re) return;
  if (re->compiled_ok) pcre2_regfree(&re->re);
  delete re;
}

size_t RegExpr::capture_groups(const compiled* re) { return re ? re->re.re_nsub : 0; }

RegExpr::RegExpr(const ustring& pattern, int32_t flags) { compile(pattern, flags); }

// Compiles the pattern anew instead of sharing the engine's data, so each object frees its own.
// The match count is not taken over, unlike in assignment.
RegExpr::RegExpr(const RegExpr& other) : comment_(other.comment_) { compile(other.pattern_, other.flags_); }

RegExpr& RegExpr::operator=(const RegExpr& other) {
  if (this == &other) return *this;
  release();
  comment_ = other.comment_;
  ustring pattern = other.pattern_;
  int32_t flags = other.flags_;
  int32_t count = other.count_;
  compile(pattern, flags);
  count_ = count;
  return *this;
}

RegExpr::~RegExpr() { release(); }

void RegExpr::release() {
  // Only a valid pattern has engine data to free, and that must happen before the struct around it
  // is deleted.
  if (valid_) pcre2_regfree(&re_->re);
  delete re_;
  re_ = nullptr;
  valid_ = false;
}

bool RegExpr::compile(const ustring& pattern, int32_t flags) {
  release();
  submatches_.clear();
  pattern_ = pattern;
  flags_ = flags;
  errmsg_ = ustring();
  try {
    if (pattern.bytelength() > MAX_PATTERN) {
      char text[96];
      snprintf(text, sizeof text, "pattern of %d bytes is longer than the limit of %d bytes",
               static_cast<int>(pattern.bytelength()), static_cast<int>(MAX_PATTERN));
      errmsg_ = text;
      return false;
    }
    re_ = new compiled;
    // Pattern and text are always treated as UTF-8, and classes such as \w follow Unicode
    // properties, whatever flags the caller gave; flags_ keeps only the caller's.
    int rc = pcre2_regcomp(&re_->re, pattern.c_str(), flags | REG_UTF | REG_UCP);
    if (rc != 0) {
      char text[1024];
      // The message is fetched while re_ still exists, since the engine reads it.
      pcre2_regerror(rc, &re_->re, text, sizeof text);
      delete re_;
      re_ = nullptr;
      errmsg_ = text;
      return false;
    }
    valid_ = true;
  } catch (...) {
    // Nothing throws after a successful compile, so re_ is null or holds no engine data here and a
    // plain delete is enough.
    delete re_;
    re_ = nullptr;
    valid_ = false;
    errmsg_ = "unknown exception caught";
  }
  return valid_;
}

bool RegExpr::match(const ustring& text) {
  match_error_ = false;
  if (!valid_) return false;
  submatches_.clear();
  // One slot for the whole match and one for each group: "(a)(b)" needs 3. With REG_NOSUB there
  // are none, and matched_text() stays empty even after a match.
  size_t slots = (flags_ & REG_NOSUB) ? 0 : re_->re.re_nsub + 1;
  std::vector<regmatch_t> m(slots);
  int rc = pcre2_regexec(&re_->re, text.c_str(), slots, slots ? m.data() : nullptr, 0);
  if (rc != 0) {
    // An engine failure also returns false; match_error_ is what separates it from a true
    // mismatch.
    if (rc != REG_NOMATCH) {
      match_error_ = true;
      // Typically the backtracking limit: a pathological pattern must not stall the caller.
      char why[256];
      pcre2_regerror(rc, &re_->re, why, sizeof why);
      debug::printf("|RegExpr::match pattern [%s] failed (%s); taken as no match", pattern_.c_str(), why);
    }
    return false;
  }
  ++count_;
  const char* base = text.c_str();
  for (const regmatch_t& r : m) {
    // A group that took no part has offset -1 and gets an empty entry, so later groups keep their
    // index: "a(b)?(c)" on "ac" gives "ac", "", "c".
    if (r.rm_so < 0 || r.rm_eo < r.rm_so)
      submatches_.emplace_back();
    else
      submatches_.emplace_back(std::string(base + r.rm_so, static_cast<size_t>(r.rm_eo - r.rm_so)));
  }
  return true;
}

ustring RegExpr::matched_text() const { return submatches_.empty() ? ustring() : submatches_[0]; }

ustring RegExpr::describe() const {
  std::string text = "[pattern=[" + std::string(pattern_.c_str()) + "] valid=" + std::to_string(valid_ ? 1 : 0) +
                     " flags=" + std::to_string(flags_) + " errmsg=\"" + errmsg_.c_str() +
                     "\" count=" + std::to_string(count_) + " comment=\"" + comment_.c_str() + "\"]";
  return ustring(text);
}
