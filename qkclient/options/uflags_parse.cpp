// Reading arguments: one argument's grammar, applying a value, and the readers of the command
// line, strings, text blocks and flag files.
//
// An argument is, in this order: "#..." a comment; "--[sel]name[:d]" or "--[sel]name[:d]=value" a
// flag; "-abc" one-letter flags (a letter followed by a blank takes the rest as its value);
// anything else a plain argument, or the value of a one-letter flag that waits for one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/xflag.h"
#include "diag/debug.h"
#include "diag/output.h"
#include "options/flag_secrets.h"
#include "options/uflags.h"
#include "platform/native_path.h"
#include "platform/uwrapper.h"
#include "text/escapes.h"
#include "text/format.h"

namespace {

// "@4142@" spells the bytes it holds; any other text stays as it is.
ustring unhex(const ustring& text) {
  int32_t n = text.bytelength();
  if (n <= 2 || n % 2 != 0 || text[0] != '@' || text[n - 1] != '@') return text;
  std::string out;
  for (int32_t i = 1; i < n - 1; i += 2) {
    int hi = text[i], lo = text[i + 1];
    if (!isxdigit(hi) || !isxdigit(lo)) return text;
    auto nib = [](int c) { return isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10); };
    out += static_cast<char>(nib(hi) * 16 + nib(lo));
  }
  ustring s;
  if (!out.empty()) memcpy(s.getbuffer(static_cast<int32_t>(out.size())), out.data(), out.size());
  return s;
}

// One pair of surrounding quotes off a value; two leading double quotes make the empty value.
ustring unquote(const ustring& value) {
  const char* p = value.c_str();
  int32_t n = value.bytelength();
  char q = p[0];
  if (q != '"' && q != '\'') return value;
  if (q == '"' && p[1] == '"') return ustring();
  int32_t b = 0, e = n;
  while (b < e && p[b] == q) ++b;
  while (e > b && p[e - 1] == q) --e;
  return ustring::from_cstring(std::string(p + b, static_cast<size_t>(e - b)).c_str());
}

// A flag file open for reading; closed and popped from the file stack however the reading ends.
struct flagfile_guard {
  FILE* f = nullptr;
  stringlist* stack = nullptr;
  ~flagfile_guard() {
    if (f) fclose(f);
    if (stack && stack->size() > 0) {
      stringlist rest;
      for (int32_t i = 0; i + 1 < stack->size(); ++i) rest.push_back((*stack)[static_cast<uint64_t>(i)]);
      *stack = rest;
    }
  }
};

}  // namespace

// ---- one argument

bool uflags::parse_arg(const ustring& arg, const ustring& lookfor, bool keep) {
  if (debuglevel) trace("flags:   parse \"%s\" lookfor=\"%s\".\n", masked_arg(arg, true).c_str(), lookfor.c_str());
  const char* p = arg.c_str();
  if (p[0] == '#') return true;
  if (p[0] == '-' && p[1] == '-') {
    const char* cursor = p + 2;
    bool invalid = false;
    if (!tool_selector(cursor, ustring(), &invalid)) {
      if (invalid) {
        // A selector without its "]" cannot say which tools it names: the flag is not valid.
        // Like any invalid flag it is named without its value.
        int32_t eq = arg.find_char(2, '=');
        ustring shown = eq < 0 ? arg.substr(2) : arg.substr(2, static_cast<uint64_t>(eq - 2));
        if (lookfor.isempty()) report(format_string("Invalid flag: \"--%s\"", shown.c_str()));
        return false;
      }
      if (lookfor.isempty()) ignored.push_back(ustring(p + 2));
      return false;
    }
    ustring text(cursor);
    int32_t eq = text.find_char(0, '=');
    if (eq < 0) {
      if (debuglevel) trace("flags:      novalue '%s'\n", text.c_str());
      givennames.push_back(text);
      return set_flag_by_name(text, ustring(), lookfor);
    }
    // A name of length 0 taken from the start of the text is the whole text.
    ustring name = text.substr(0, static_cast<uint64_t>(eq));
    ustring value = text.substr(static_cast<uint64_t>(eq + 1));
    if (eq + 1 >= text.bytelength()) value = ustring();
    if (debuglevel)
      trace("flags:      value '%s' = '%s'\n", masked_arg(arg, true).c_str(), masked_arg(arg, true).c_str());
    givennames.push_back(name);
    if (name.equals_nocase("label")) return set_flag_by_name("label", unhex(value), lookfor);
    return set_flag_by_name(name, value, lookfor);
  }
  if (p[0] == '-') {
    for (const char* q = p + 1; *q; ++q) {
      char letter = *q;
      givennames.push_back(ustring(&letter, 1));
      if (q[1] == ' ') return set_flag_by_letter(letter, ustring(q + 2), lookfor);
      if (set_flag_by_letter(letter, ustring(), lookfor)) {
        pending.push_back(letter);
        return true;
      }
    }
    return false;
  }
  ustring decoded = xflag_bit(15, 0x800) ? arg : unhex(arg);
  if (!pending.empty()) {
    char letter = pending.front();
    bool r = set_flag_by_letter(letter, decoded, lookfor);
    pending.pop_front();
    return r;
  }
  if (!keep || !lookfor.isempty()) return false;
  if (debuglevel)
    trace("flags:    *pushing arg %s '%s' (collapse:%d)\n", arg.c_str(), decoded.c_str(), collapse ? 1 : 0);
  ustring stored = pathargs && !rawargs ? decoded.collapse_separators(collapse) : decoded;
  args.push_back(stored);
  if (!cmdline.isempty()) cmdline += " ";
  cmdline += stored.quote_if_needed();
  return keep;
}

bool uflags::tool_selector(const char*& cursor, const ustring& tool, bool* invalid) {
  if (invalid) *invalid = false;
  if (!cursor || *cursor != '[') return true;
  const char* close = strchr(cursor, ']');
  if (!close) {
    if (invalid) *invalid = true;
    return false;
  }
  ustring name = tool;
  if (name.isempty() && output::instance()) name = output::prefix();
  if (debuglevel) trace("flags:    found toolname:%s.\n", name.c_str());
  bool result = false;
  const char* q = cursor + 1;
  while (q < close) {
    bool reverse = *q == '!';
    if (reverse) ++q;
    const char* end = q;
    while (end < close && *end != ',') ++end;
    ustring entry = ustring::from_cstring(std::string(q, static_cast<size_t>(end - q)).c_str());
    if (debuglevel) trace("flags:    name:%s reverse:%d\n", entry.c_str(), reverse ? 1 : 0);
    bool same = entry.equals_nocase(name);
    if (same != reverse) result = true;
    q = end < close ? end + 1 : close;
  }
  if (debuglevel) trace("flags:    useflag:%d\n", result ? 1 : 0);
  cursor = close + 1;
  return result;
}

bool uflags::set_flag_by_name(const ustring& given, const ustring& value, const ustring& lookfor) {
  if (debuglevel) {
    // A name that resolves to no single flag may be a secret flag's name mistyped: masked too.
    ustring bare = given;
    const int32_t len = bare.bytelength();
    if (len >= 3 && bare[len - 2] == ':' && isdigit(bare[len - 1]))
      bare = bare.substr(0, static_cast<uint64_t>(len - 2));
    int32_t matches = 0;
    baseflag* probe = bare.isempty() ? nullptr : find_flag(bare, &matches);
    const bool masked = !value.isempty() && (matches != 1 || flag_name_is_secret(given));
    trace("flags:       set name '%s' = val '%s'   lookfor='%s'\n", given.c_str(),
          (masked ? ustring(kSecretMask) : shown_value(probe, value)).c_str(), lookfor.c_str());
  }
  ustring name = given;
  int32_t tool = 0;
  int32_t n = name.bytelength();
  if (n >= 3 && name[n - 2] == ':' && isdigit(name[n - 1])) {
    tool = name[n - 1] - '0';
    name = name.substr(0, static_cast<uint64_t>(n - 2));
  }
  int32_t count = 0;
  baseflag* flag = name.isempty() ? nullptr : find_flag(name, &count);
  if (!flag) {
    if (lookfor.isempty()) report(invalid_name_message(name));
    return false;
  }
  if (count >= 2) {
    if (lookfor.isempty()) report(format_string("Flag is ambiguous: \"--%s\"", name.c_str()));
    return false;
  }
  if (!lookfor.isempty() && !lookfor.equals_nocase(flag->name)) {
    if (debuglevel) trace("flags:       --skipping flag %s != %s\n", flag->name.c_str(), lookfor.c_str());
    return true;
  }
  if (tool != toolnum) return true;
  return set_value(flag, value, lookfor.isempty(), 0);
}

ustring uflags::invalid_name_message(const ustring& name) const {
  // A line of a flag file that is no flag name at all may be any file's content: it is not shown.
  bool name_like = name.bytelength() <= 64;
  for (int32_t i = 0; name_like && i < name.bytelength(); ++i) {
    const int c = name[i];
    name_like = isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
  }
  if (filestack.size() > 0 && !name_like) return "Invalid flag: a line that names no flag";
  ustring message = format_string("Invalid flag: \"--%s\"", name.c_str());
  const ustring nearest = name_like ? nearest_flag_name(name) : ustring();
  if (!nearest.isempty()) message += format_string(" (the nearest flag is --%s)", nearest.c_str());
  return message;
}

ustring uflags::nearest_flag_name(const ustring& name) const {
  // Edits (a letter added, dropped or changed) between the name and each flag's name, without
  // regard to case; a name that needs more than two, or as many as half its letters, is no slip.
  const auto distance = [](const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        const size_t above = row[j];
        const bool same =
            tolower(static_cast<unsigned char>(a[i - 1])) == tolower(static_cast<unsigned char>(b[j - 1]));
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  const std::string given = name.to_std();
  if (given.size() < 3) return ustring();
  const size_t most = std::min<size_t>(2, (given.size() - 1) / 2);
  size_t best = most + 1;
  ustring nearest;
  for (const baseflag* flag : flags_in_order()) {
    const size_t d = distance(given, flag->name.to_std());
    if (d < best) {
      best = d;
      nearest = flag->name;
    }
  }
  return nearest;
}

bool uflags::set_flag_by_letter(char letter, const ustring& value, const ustring& lookfor) {
  int32_t count = 0;
  baseflag* flag = find_letter(letter, &count);
  if (debuglevel)
    trace("flags:       set name_abbrev '%c' = val '%s'  lookfor='%s'\n", letter, shown_value(flag, value).c_str(),
          lookfor.c_str());
  if (count == 0) {
    if (lookfor.isempty()) report(format_string("Invalid flag: '-%c'", letter));
    return false;
  }
  if (count >= 2) {
    if (lookfor.isempty()) report(format_string("Flag is ambiguous: '-%c'", letter));
    return false;
  }
  if (!lookfor.isempty() && !lookfor.equals_nocase(flag->name)) return flag->takes_value();
  return set_value(flag, value, lookfor.isempty(), letter);
}

bool uflags::set_value(baseflag* flag, const ustring& given, bool echo, char letter) {
  baseflagp hold(flag);  // a flag file read below may replace the flag's registration
  ustring value = unquote(given);
  flag->wasset = true;
  flag->parse_value(value, this);
  setflags.push_back(flag->name);
  if (echo) {
    if (!cmdline.isempty()) cmdline += " ";
    cmdline += letter ? ustring("-") + ustring(&letter, 1) : ustring("--") + flag->name;
    if (!value.isempty()) {
      cmdline += letter ? " " : "=";
      cmdline += flag_is_secret(flag) ? ustring(kSecretMask) : value.quote_if_needed();
    }
  }
  if (flag->name.equals_nocase("flagfile")) {
    if (debuglevel) trace("flags:          setval parsing \"%s\"\n", flag->value_image().c_str());
    if (!parsefile(flag->value_image())) {
      ++errors;
      report(format_string("Error occurred reading flagfile \"%s\".", given.c_str()));
    }
    if (debuglevel) trace("flags: DONE    parsing \"%s\"\n", flag->value_image().c_str());
  }
  return letter ? flag->takes_value() : true;
}

// ---- readers

bool uflags::parse_one(const ustring& arg, const ustring& lookfor, bool keep) { return parse_arg(arg, lookfor, keep); }

void uflags::set_firstarg() {
  if (args.size() > 0) firstarg = args[0];
}

bool uflags::parse_command_line(int argc, const char* const* argv, const ustring& lookfor) {
  if (debuglevel) trace("flags: parsing command line lookfor='%s'\n", lookfor.c_str());
  if (argc > 0 && argv && argv[0]) progname = argv[0];
  for (int i = 1; i < argc; ++i) parse_arg(argv[i] ? argv[i] : "", lookfor, true);
  help_work();
  set_firstarg();
  return true;
}

bool uflags::parse_string(const ustring& text, char sep) {
  if (text.isempty()) return false;
  if (debuglevel) trace("flags: parsing string '%s'\n", text.c_str());
  for (const ustring& piece : text.split_quoted(sep)) parse_arg(piece, ustring(), true);
  set_firstarg();
  return true;
}

bool uflags::parse_fileref(const ustring& content) {
  if (content.isempty()) return false;
  if (debuglevel) trace("flags: parsing fileref\n");
  for (const ustring& piece : content.split('\n')) parse_arg(piece, ustring(), true);
  set_firstarg();
  return true;
}

FILE* uflags::open_flagfile(const ustring& path, const char* mode, struct stat& st) const {
  FILE* f = uwrapper::fopen(native_flag_path(path), mode);
  if (!f) return nullptr;
  if (fstat(fileno(f), &st) != 0) {
    fclose(f);
    return nullptr;
  }
  // Someone else's file, or one others may write, could carry flags the user never gave.
  if (check_owner_ && ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    output::msg(output::MSG_WARNING,
                "Flag file %s is not read: it must belong to this user or to root and must not be writable by "
                "group or others.",
                path.c_str());
    fclose(f);
    return nullptr;
  }
  return f;
}

ustring uflags::native_flag_path(const ustring& path) {
  return native_path::is_windows_form(path.c_str()) ? path : path.replace_char('\\', '/');
}

ustring uflags::native_folder(const ustring& path) { return native_flag_path(path.collapse_separators(true)); }

ustring uflags::folder_join(const ustring& folder, const ustring& name) {
  return native_folder(folder.path_append(name));
}

bool uflags::parsefile(const ustring& path) {
  debug::printf("Looking for flag file \"%s\"", path.c_str());
  flagfile_guard file;
  struct stat st {};
  file.f = open_flagfile(path, "r", st);
  if (!file.f) {
    if (debuglevel) trace("flags: parsing file '%s' -- OPEN FAILED\n", path.c_str());
    return false;
  }
  if (debuglevel) trace("flags: parsing file '%s'\n", path.c_str());
  if (output::instance()) output::msg_level(output::MSG_INFO, 2, "Reading %s", path.c_str());
  filestack.push_back(ustring("[") + path + "] ");
  file.stack = &filestack;
  if (filestack.size() > 10) {
    report("Flag files nested more than 10 deep");
    return false;
  }
  // The summary of what each line set goes to the debug trace; it is built only when traced.
  const bool summarise = debug::tracing();
  ustring summary;
  int32_t lineno = 0;
  for (ustring line = read_text_line(file.f, true); !line.isempty(); line = read_text_line(file.f, true)) {
    ++lineno;
    // A first line that held only the byte-order mark is an empty plain argument.
    if (lineno == 1 && line.bytelength() >= 3 && line[0] == 0xEF && line[1] == 0xBB && line[2] == 0xBF)
      line = line.bytelength() == 3 ? ustring() : line.substr(3);
    givennames.clear();
    parse_arg(line, ustring(), true);
    if (!summarise) continue;
    for (const ustring& given : givennames) {
      int32_t n = 0;
      baseflag* f = find_flag(given, &n);
      if (!f) continue;
      summary += format_string(".cmd flag [%d]: %s%s=%s\n", lineno, given.bytelength() == 1 ? "-" : "--", given.c_str(),
                               shown_image(f, f->value_image()).c_str());
    }
  }
  if (summarise) debug::printf("uflags::parsefile  Printing flags from %s:\n%s", path.c_str(), summary.c_str());
  set_firstarg();
  return true;
}

stringlist uflags::forward_ignored_flags(const ustring& tool, bool encrypted_channel) {
  stringlist out;
  for (const ustring& entry : ignored) {
    const char* cursor = entry.c_str();
    if (!tool.equals_nocase("tool_none") && !tool_selector(cursor, tool)) continue;
    out.push_back(encrypted_channel ? entry : masked_arg(ustring("--") + entry).substr(2));
  }
  return out;
}
