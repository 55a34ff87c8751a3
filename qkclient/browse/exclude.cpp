// Include and exclude lists: the wildcard translation, the lists and their reports, and the pruning
// tests.
//
// A translated pattern is   prefix "(?:" body ")" ["\\?"] "$"   (written here as the expression
// reads, without C escapes):
//   prefix  "^[A-Za-z]:" for a pattern rooted at a separator (any drive), "^" for one that begins
//           with a drive or two separators, "(^|\\)" for a relative one (any element boundary);
//   body    the escaped pattern with "?" as "[^\\]", "*" as "[^\\]*" ("[^\\]+" when the last
//           element is a lone "*"), "**" as ".*" (".+"), and for a subtree pattern "\\(.*\\|)"
//           before its last element; the group keeps an alternation a pattern may hold inside
//           the anchors;
//   "\\?"   an optional trailing separator, unless the body ends with one.
#include "browse/exclude.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/xflag.h"
#include "diag/output.h"
#include "platform/uwrapper.h"
#include "text/escapes.h"

// One flag for the whole process: the setup of one exclude object changes it for the others too.
// Relaxed access is enough because no other data is published through it.
std::atomic<bool> exclude_check_case{false};

namespace {

// The assertions' source name: registering it makes them throw instead.
constexpr const char* kExcludeSource = "exclude";

// Every occurrence, left to right, without looking again at what was put in.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  // The searched text must not be empty, or the position would never advance and the loop would
  // not end.
  std::string out;
  size_t at = 0;
  for (size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at);
    out.append(to);
  }
  // A replacement moves the position past 0, so 0 means nothing was found and the text stays
  // untouched.
  if (at == 0) return;
  out.append(text, at, std::string::npos);
  text.swap(out);
}

std::string trim_blanks(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string();
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// "/" as "\", and each run of separators as one; a leading pair (a UNC name) stays a pair.
std::string normal_separators(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  // A leading run of two or more becomes a pair and a single one stays single: "///srv//share/"
  // gives "\\srv\share\".
  out.append(i >= 2 ? 2 : i, '\\');
  for (; i < text.size(); ++i) {
    const char c = text[i] == '/' ? '\\' : text[i];
    if (c != '\\' || out.empty() || out.back() != '\\') out.push_back(c);
  }
  return out;
}

// The flags of an entered pattern: no captures, and letters without regard to case unless the
// process compares with case. RegExpr adds UTF-8 and Unicode properties itself.
int32_t pattern_flags() {
  return RegExpr::NOSUB | (exclude_check_case.load(std::memory_order_relaxed) ? 0 : RegExpr::ICASE);
}

}  // namespace

ustring strip_quotes(const ustring& text) {
  const int32_t n = text.bytelength();
  if (n < 2) return text;
  const char first = text.c_str()[0];
  // Only one outer pair of the same quote is taken off. Two quotes with nothing between them stay,
  // so a non-empty text does not become empty here.
  if ((first != '\'' && first != '"') || text.c_str()[n - 1] != first || n == 2) return text;
  return text.substr(1, static_cast<uint64_t>(n - 2));
}

ustring escape_regex_chars(const ustring& text) {
  // Without this flag, brackets reach the expression unescaped and form a character class:
  // "file[12]" then fits file1 and file2. With it they are literal.
  const bool brackets = xflag_bit(31, 0x8000);
  std::string out;
  out.reserve(static_cast<size_t>(text.bytelength()) + 8);
  // "*" and "?" pass through unescaped on purpose, because wildcard_to_regex replaces them after
  // this step.
  for (const char* p = text.c_str(); *p; ++p) {
    switch (*p) {
      case '\\':
        out += "\\\\";
        continue;
      case '.':
      case '+':
      case '^':
      case '$':
      case '(':
      case ')':
      case '|':
      case '{':
      case '}':
        out += '\\';
        break;
      case '[':
      case ']':
        if (brackets) out += '\\';
        break;
      default:
        break;
    }
    out += *p;
  }
  return ustring(out);
}

// For example, "C:\logs\*.tmp" becomes ^(?:C:\\logs\\[^\\]*\.tmp)\\?$ and sets absolute. An empty
// result means there was nothing to translate, and absolute is then left as the caller had it, so
// callers initialize it.
ustring wildcard_to_regex(const ustring& pattern, bool& absolute) {
  std::string text = trim_blanks(std::string_view(pattern.c_str(), static_cast<size_t>(pattern.bytelength())));
  if (text.empty()) return ustring();
  // Only a trailing "/s" marks a subtree: one inside the pattern is part of a name.
  const bool subtree = text.size() >= 2 && text[text.size() - 2] == '/' && (text.back() == 's' || text.back() == 'S');
  if (subtree) {
    text = trim_blanks(std::string_view(text).substr(0, text.size() - 2));
    if (text.empty()) return ustring();
  }
  text = normal_separators(text);
  // Done before the last element is taken, so "dir\*.*" counts as ending in a lone "*" and also
  // fits names without a dot.
  replace_every(text, "*.*", "*");

  // Without a separator the tail stays empty. A bare "*" is then not treated as a lone last
  // element, and "/s" adds nothing to "*.tmp", whose relative prefix already fits at any depth.
  const size_t last = text.rfind('\\');
  const std::string head = last == std::string::npos ? text : text.substr(0, last);
  const std::string tail = last == std::string::npos ? std::string() : text.substr(last + 1);
  const bool onestar = tail == "*";

  std::string body;
  if (subtree && !tail.empty())
    body = escape_regex_chars(ustring(head)).to_std() + "\\\\(**\\\\|)" + escape_regex_chars(ustring(tail)).to_std();
  else
    body = escape_regex_chars(ustring(text)).to_std();
  // The wildcards go in after escaping, so that their own brackets and backslashes are not
  // escaped, and before the wrapper is added, whose "(?:" and "\\?" hold question marks that must
  // survive.
  replace_every(body, "?", "[^\\\\]");
  replace_every(body, "*", onestar ? "[^\\\\]+" : "[^\\\\]*");
  // A "**" has by now become two identical classes side by side, and this joins them into one that
  // crosses separators. The "**" of the subtree form takes the same way: "C:\data\*.log /s" ends
  // as C:\\data\\(.*\\|)[^\\]*\.log, which fits both C:\data\a.log and C:\data\x\y\b.log.
  if (onestar)
    replace_every(body, "[^\\\\]+[^\\\\]+", ".+");
  else
    replace_every(body, "[^\\\\]*[^\\\\]*", ".*");

  // An escaped separator is two backslashes.
  const bool drive = body.size() >= 4 && (body[0] | 0x20) >= 'a' && (body[0] | 0x20) <= 'z' && body[1] == ':' &&
                     body[2] == '\\' && body[3] == '\\';
  const bool separator = body.size() >= 2 && body[0] == '\\' && body[1] == '\\';
  const bool rooted = separator && body.size() >= 3 && body[2] != '\\';
  // A drive counts only with a separator behind its colon, so "C:" alone is relative and gets the
  // any-boundary prefix.
  absolute = drive || separator;
  std::string out = absolute && rooted ? "^[A-Za-z]:" : absolute ? "^" : "(^|\\\\)";
  out += "(?:";
  out += body;
  out += ')';
  if (body.back() != '\\') out += "\\\\?";
  out += '$';
  return ustring(out);
}

ustring wildcard_to_regex(const ustring& pattern) {
  bool absolute = false;
  return wildcard_to_regex(pattern, absolute);
}

exclude::exclude(bool is_exclude, bool verbose) : names_(1000, true), is_exclude_(is_exclude), verbose_(verbose) {}

exclude::~exclude() = default;

// Call this before entering anything: patterns take the case flag when they are compiled, and
// exact names are lowercased, or not, as they are entered.
void exclude::setup(bool use_exact, bool check_case) {
  use_exact_ = use_exact;
  exclude_check_case.store(check_case, std::memory_order_relaxed);
  debug::printf("exclude::setup use_exact:%d check_case:%d", use_exact ? 1 : 0, check_case ? 1 : 0);
}

void exclude::enter_single(const ustring& pattern) {
  debug::printf("exclude::enter_single %s", pattern.c_str());
  if (pattern.isempty()) return;
  // An object works in one mode, patterns or exact names, as set by setup. The return keeps a call
  // in the wrong mode from adding anything when the assertion does not throw.
  if (use_exact_) {
    QK_ASSERT(false, kExcludeSource);
    return;
  }
  if (is_exclude_)
    output::msg_level(output::INFO, 2, "<7838>Adding %s exclude \"%s\"\n", "user", pattern.c_str());
  else
    output::msg_level(output::INFO, 2, "<7839>Adding %s include \"%s\"\n", "user", pattern.c_str());
  const ustring trimmed = pattern.trim();
  mutex_scope hold(lock_);
  // The quotes must be the first and last bytes to be recognized, hence the trim before. Blanks
  // inside the quotes are trimmed by the translation.
  const ustring stripped = strip_quotes(trimmed);
  const ustring expression = wildcard_to_regex(stripped);
  if (expression.isempty()) {
    output::msg(output::WARNING,
                "exclude::enter_single: element [%s] returned an empty regular expression - not adding to excludes.\n",
                stripped.c_str());
    return;
  }
  // Compiled in its place in the list and taken out again on failure, so the list keeps only
  // patterns that compiled. An overlong pattern brings a warning, while any other failure goes
  // only to the debug output.
  limited_regex& compiled = patterns_.emplace_back();
  if (!compiled.compile(stripped, expression, pattern_flags())) {
    if (stripped.bytelength() > limited_regex::max_pattern_bytes)
      output::msg(output::WARNING, "exclude::enter_single: %s pattern \"%s...\" refused: %s", word(),
                  stripped.truncate_utf8(64).c_str(), compiled.refusal().c_str());
    else
      debug::printf("error parsing exclude regex %s\n", expression.c_str());
    patterns_.pop_back();
    return;
  }
  // The text as entered, quotes included, is what the reports show instead of the expression.
  compiled.set_comment(pattern);
  ++user_count_;
}

void exclude::enter_list(const ustring& patterns) {
  // enter_single takes the same lock again, so lock_ has to be one that its holding thread can
  // take twice.
  mutex_scope hold(lock_);
  for (const ustring& piece : patterns.split(' ')) enter_single(piece);
}

bool exclude::read_file(const ustring& path) {
  // No file named counts as success. In exact mode a file is refused without a message, since its
  // lines would be entered as patterns.
  if (path.isempty()) return true;
  if (use_exact_) return false;
  if (verbose_) debug::printf("Reading qktar %s file %s\n", word(), path.c_str());
  FILE* in = uwrapper::fopen(path, "r");
  if (!in) {
    output::msg(output::ERROR, "<5114>Unable to open exclude file \"%s\".", path.c_str());
    return false;
  }
  for (ustring line; !(line = read_text_line(in, false)).isempty();)
    if (line.first_char() != '#') enter_single(line);
  fclose(in);
  print_members();
  // Lines that enter_single refused do not make the read fail.
  return true;
}

void exclude::enter_exact(const ustring& name, bool mark) {
  debug::printf("exclude::enter_exact %s", name.c_str());
  if (name.isempty()) return;
  if (!use_exact_) {
    QK_ASSERT(false, kExcludeSource);
    return;
  }
  mutex_scope hold(lock_);
  // The stored number is what is_exact_match returns for the name; print_members lists only names
  // stored with 1.
  names_.set(exclude_check_case.load(std::memory_order_relaxed) ? name : name.lower(), mark ? 2 : 1);
}

// Returns 1 for a pattern match, or in exact mode the number stored with the name: 1, or 2 for a
// marked one. 0 means no match.
int32_t exclude::is_exact_match(const upath& path) {
  mutex_scope hold(lock_);
  if (use_exact_) {
    const ustring image = path.image("\\");
    int32_t number = 0;
    names_.lookup(exclude_check_case.load(std::memory_order_relaxed) ? image : image.lower(), number);
    return number;
  }
  if (patterns_.empty()) return 0;
  const ustring subject = path.image("\\").trim();
  for (limited_regex& pattern : patterns_) {
    // Skipping stopped patterns first means the warning below appears once for each. Unlike a
    // browse filter, a stop takes out only this pattern and the others are still tried.
    if (pattern.stopped()) continue;
    // The first fit ends the search, so later patterns are not run on this path.
    if (pattern.match(subject)) return 1;
    if (pattern.stopped())
      output::msg(output::WARNING,
                  "The %s pattern \"%s\" stopped: matching \"%s\" went past the limits of the pattern engine; it "
                  "matches no further path",
                  word(), pattern.comment().c_str(), subject.c_str());
  }
  return 0;
}

bool exclude::contains_exact(const ustring& name) {
  if (!use_exact_) {
    QK_ASSERT(false, kExcludeSource);
    return false;
  }
  if (name.isempty()) return false;
  mutex_scope hold(lock_);
  return names_.exists(exclude_check_case.load(std::memory_order_relaxed) ? name : name.lower());
}

void exclude::clear() {
  mutex_scope hold(lock_);
  patterns_.clear();
  names_.clear();
}

int32_t exclude::pattern_count() {
  mutex_scope hold(lock_);
  return static_cast<int32_t>(patterns_.size());
}

void exclude::print_summary() {
  mutex_scope hold(lock_);
  if (verbose_) debug::printf("%d qktar %s patterns\n", static_cast<int32_t>(patterns_.size()), word());
  if (use_exact_) {
    // Reported whether verbose or not; the pattern totals below need verbose, and a total of zero
    // prints nothing.
    output::msg(output::INFO, "<7224>%d exact strings entered", names_.size());
    return;
  }
  if (!verbose_) return;
  if (user_count_ == 1)
    output::msg(output::INFO, "<5373>%d user %s pattern entered.", user_count_, word());
  else if (user_count_ >= 2)
    output::msg(output::INFO, "<5374>%d user %s patterns entered.", user_count_, word());
}

void exclude::print_members() {
  mutex_scope hold(lock_);
  if (use_exact_) {
    output::msg(output::INFO, "<7225>exclude exact:%d namelist size:%d", names_.size(), names_.size());
    // Above 100 names only the size line is written.
    if (names_.size() > 100) return;
    for (const csustring& name : names_.keys())
      if (names_.get(name) == 1) output::msg(output::INFO, "%s", name.c_str());
    return;
  }
  int32_t index = 0;
  for (const limited_regex& pattern : patterns_) {
    if (verbose_)
      debug::printf("exclude::print_members %s %d: %d   %s\n", word(), index, pattern.count(),
                    pattern.expression().c_str());
    ++index;
    // Patterns that matched nothing appear only in the debug output above.
    if (pattern.count() <= 0 || !verbose_) continue;
    const ustring& shown = pattern.comment().isempty() ? pattern.expression() : pattern.comment();
    if (pattern.count() == 1)
      output::msg(output::INFO, "<5375>%3d match for %s pattern \"%s\".", pattern.count(), word(), shown.c_str());
    else
      output::msg(output::INFO, "<9974>%3d matches for %s pattern \"%s\".", pattern.count(), word(), shown.c_str());
  }
}

bool pattern_may_apply_under(const ustring& pattern, const ustring& path) {
  bool absolute = false;
  // Called only for the absolute flag; the expression is dropped. A relative path cannot be placed
  // in the tree, so the answer stays "may apply".
  wildcard_to_regex(path, absolute);
  if (!absolute) return true;
  const upath p(pattern.trim(), 2), q(path.trim(), 2);
  // Only the depth both share is compared, so either may lie below the other: pattern
  // "C:\data\x\*.log" may apply under "C:\data", but not under "C:\other". Case is ignored here
  // whatever the process flag says.
  const int32_t n = std::min(p.numelems(), q.numelems());
  for (int32_t i = 0; i < n; ++i)
    if (!p.element(i).equals_nocase(q.element(i))) return false;
  return true;
}

bool pattern_may_name(const ustring& pattern, const ustring& path) {
  if (pattern.isempty() || path.isempty()) return false;
  const ustring trimmed = pattern.trim();
  if (upath(trimmed, 2).numelems() != 1) return false;
  // "*.log" is taken to fit any path, while a plain "temp" needs a path that contains it.
  return trimmed.contains("*.") || trimmed.contains(".*") || path.contains(trimmed);
}

// Answers in two passes: the element and name tests return at the first pattern that may apply,
// and the expressions run only when none did. A relative path gets false, but the flag on the
// first line forces true even for an empty one.
bool path_may_match_patterns(const ustring& path, const stringlist& patterns) {
  if (xflag_bit(20, 0x2)) return true;
  if (path.isempty() || patterns.isempty()) return false;
  const ustring subject = path.trim();
  bool absolute = false;
  wildcard_to_regex(subject, absolute);
  if (!absolute) return false;
  std::deque<limited_regex> compiled;
  for (const ustring& entry : patterns) {
    const ustring pattern = strip_quotes(entry.trim());
    bool pattern_absolute = false;
    const ustring expression = wildcard_to_regex(pattern, pattern_absolute);
    // A pattern of blanks selects nothing.
    if (expression.isempty()) continue;
    // Comes before the compile, so a pattern whose expression does not compile can still answer
    // true here.
    if (pattern_absolute ? pattern_may_apply_under(pattern, subject) : pattern_may_name(pattern, subject)) return true;
    if (!compiled.emplace_back().compile(pattern, expression, pattern_flags())) {
      debug::printf("error parsing exclude regex %s\n", expression.c_str());
      compiled.pop_back();
    }
  }
  for (limited_regex& pattern : compiled)
    if (pattern.match(subject)) return true;
  return false;
}
