// The option set: its own flags, the name table, registration and look-up, the error report and
// the end of the process.
#include "options/uflags.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/exitcodes.h"
#include "base/xflag.h"
#include "diag/output.h"
#include "options/enum_tables.h"
#include "options/flag_secrets.h"
#include "options/flags.h"
#include "platform/uwrapper.h"
#include "text/format.h"
#include "text/secretmask.h"

namespace {

uflags* g_options = nullptr;

void default_exit(int32_t code) {
  fflush(nullptr);
  exit(process_exit_status(code));
}

uflags::exit_fn g_exit = &default_exit;

}  // namespace

uflags* process_options() { return g_options; }

void add_alias(baseflag* flag, const ustring& alias) {
  if (g_options) g_options->add_alias(flag, alias);
}

bool deprecated_flag(const baseflag* flag) {
  if (flag && output::instance())
    output::msg(output::MSG_INFO, "The flag --%s is no longer supported and will be ignored.", flag->name.c_str());
  return true;
}

ustring int_flag_image(const intflag& flag) { return flag.var ? flag.value_image() : ustring("0"); }

ustring int_flag_image_or_empty(const intflag& flag) {
  if (!flag.var || *flag.var == 0) return ustring();
  return int_flag_image(flag);
}

uflags::uflags() : startup_thread_(std::this_thread::get_id()) {
  (void)enum_tables_ready();
  add_flag(new boolflag(&help, "help", "Print this message.", 0, false), "");
  add_alias(find_flag("help"), "he");
  add_alias(find_flag("help"), "hel");
  add_flag(new boolflag(&helpxml, "helpxml", "Print this message in XML.", 13, false), "");
  add_flag(new boolflag(&helpx, "helpx", "Print help including extended flags.", 13, false), "");
  add_flag(
      new boolflag(&usage, "usage", "Print a list of available flags. Flag descriptions are not included.", 0, false),
      "");
  add_flag(new stringflag(&memman, "memman", "Memory debugging mode.", 13, ""), "");
  add_flag(new levelflag(&debuglevel, "uflagsdebug", "Debug flag parsing.", 20), "");
  auto* ff = new pathflag(&flagfile, "flagfile", "Specify a file that contains a list of options.", 2, "");
  add_flag(ff, "");
  ff->placeholder = "FILE";
  add_flag(new stringflag(&memmantrigger, "memmantrigger", "Extra memory debugging mode.", 13, ""), "");
  helplevel = 9;
  exitonerror = exitafterhelp = velmoraonly = true;
  env_to_int("UFLAGS_DEBUG", debuglevel);
  cmdline = ustring();
  collapse = true;
  rawargs = false;
  errors = 0;
  if (!g_options) {
    g_options = this;
    // From now on the log masker also knows the secret flags by their other names (aliases,
    // hidden flags) in flag elements and arguments.
    set_secret_flag_test(
        [](std::string_view name) { return flag_reference_is_secret(ustring(std::string(name).c_str())); });
  }
}

uflags::~uflags() {
  if (g_options == this) {
    set_secret_flag_test(nullptr);
    g_options = nullptr;
  }
  pending.clear();
  for (auto& chain : names_) chain.clear();  // one reference per entry, aliases included
}

// ---- registration

bool uflags::insert(const ustring& key, baseflag* flag, int32_t isalias) {
  bool existed = false;
  // The entry of the same key is re-pointed to the new flag under its first spelling (look-ups
  // compare case-sensitively, so "alpha" keeps finding the flag after "alPHA" replaced it).
  entry* repointed = nullptr;
  // A key that differs only in case is the same key, wherever its first byte puts it.
  int first = key.first_char();
  int chains[2] = {chain_of(first),
                   chain_of(isalpha(first) ? (isupper(first) ? tolower(first) : toupper(first)) : first)};
  for (int c = 0; c < (chains[0] == chains[1] ? 1 : 2); ++c) {
    auto& chain = names_[chains[c]];
    for (auto it = chain.begin(); it != chain.end();) {
      if (!it->key.equals_nocase(key)) {
        ++it;
        continue;
      }
      // An alias that differs from its own flag's name only in case is kept beside it.
      if (isalias && it->flag.get() == flag && !it->key.equals(key)) {
        ++it;
        continue;
      }
      existed = existed || it->flag.get() != flag;
      if (!repointed) {
        it->flag = baseflagp(flag);
        it->isalias = isalias;
        repointed = &*it;
        ++it;
      } else {
        it = chain.erase(it);
      }
    }
  }
  if (repointed) return existed;
  auto& chain = names_[chain_of(first)];
  auto at = chain.begin();
  while (at != chain.end() && strcmp(at->key.c_str(), key.c_str()) <= 0) ++at;
  chain.insert(at, entry{key, baseflagp(flag), isalias});
  return existed;
}

void uflags::add_flag(baseflag* flag, const char* envname) {
  if (!flag) return;
  baseflagp hold(flag);  // the flag stays alive even when its name was taken before
  if (insert(flag->name, flag, 0)) fprintf(err_, "ERROR: Found duplicate flag '%s'\n", flag->name.c_str());
  apply_env_default(flag, envname);
}

void uflags::add_alias(baseflag* flag, const ustring& alias) {
  if (!flag || alias.isempty()) return;
  insert(alias, flag, 1);
  flag->altnames =
      format_string("%s, %s%s", flag->altnames.c_str(), alias.bytelength() == 1 ? "-" : "--", alias.c_str());
}

void uflags::apply_env_default(baseflag* flag, const char* envname) {
  if (!envname || !*envname) return;
  ustring value = uwrapper::getenv(envname);
  if (value.isempty()) return;
  // A rejected value is reported; it never ends the process while the table is being built.
  const bool exits = exitonerror;
  exitonerror = false;
  flag->parse_value(value, this);
  exitonerror = exits;
}

baseflag* uflags::find_flag(const ustring& name, int32_t* count) const {
  int32_t n = 0;
  baseflag* candidate = nullptr;
  if (!name.isempty()) {
    // A chain is in byte order, so the exact key and every key the name begins come together,
    // starting at the first key not below the name; the walk over them is the chain walk.
    const auto& chain = names_[chain_of(name.first_char())];
    const char* text = name.c_str();
    const size_t len = static_cast<size_t>(name.bytelength());
    auto it = std::lower_bound(chain.begin(), chain.end(), text,
                               [](const entry& e, const char* t) { return strcmp(e.key.c_str(), t) < 0; });
    for (; it != chain.end(); ++it) {
      const size_t klen = static_cast<size_t>(it->key.bytelength());
      if (klen < len || memcmp(it->key.c_str(), text, len) != 0) break;
      if (klen == len) {
        n = 1;
        candidate = it->flag.get();
        break;
      }
      if (n == 1 && it->flag.get() == candidate) continue;
      ++n;
      candidate = it->flag.get();
    }
  }
  if (count) *count = n;
  return candidate;
}

baseflag* uflags::find_letter(char letter, int32_t* count) const {
  int32_t n = 0;
  baseflag* found = nullptr;
  for (const entry& e : names_[chain_of(static_cast<unsigned char>(letter))]) {
    if (e.key.bytelength() == 1 && e.key.c_str()[0] == letter) {
      ++n;
      found = e.flag.get();
    }
  }
  if (count) *count = n;
  return found;
}

bool uflags::flag_was_set(const ustring& name) const {
  int32_t n = 0;
  baseflag* f = find_flag(name, &n);
  return f && n == 1 && f->wasset;
}

bool uflags::remove_flag(const ustring& name) {
  bool removed = false;
  for (auto& chain : names_) {
    for (auto it = chain.begin(); it != chain.end();) {
      if (it->key.equals_nocase(name)) {
        it = chain.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

std::vector<baseflag*> uflags::flags_in_order() const {
  std::vector<baseflag*> out;
  std::set<const baseflag*> seen;
  for (const auto& chain : names_)
    for (const entry& e : chain)
      if (!e.isalias && seen.insert(e.flag.get()).second) out.push_back(e.flag.get());
  return out;
}

// ---- reports and the end of the process

void uflags::usage_line(const ustring& text) {
  fputs(text.c_str(), out_);
  fputc('\n', out_);
  fflush(out_);
}

void uflags::report(const ustring& message) {
  ustring prefix = filestack.join(' ');
  const bool warning = xflag_bit(10, 0x200);
  // One line per report: the user log's numbered line when the log exists (its console shows it),
  // else the line on the standard output.
  if (output::instance()) {
    output::msg(warning ? output::MSG_WARNING : output::MSG_ERROR, "<5062>%s%s", prefix.c_str(), message.c_str());
  } else {
    fprintf(out_, "%s: %s%s\n", warning ? "Warning" : "Error", prefix.c_str(), message.c_str());
    fflush(out_);
  }
  if (warning) return;
  ++errors;
  if (exitonerror && may_exit()) end_process(EXIT_BAD_FLAGS);
}

void uflags::end_startup() {
  started_ = true;
  exitonerror = false;
}

bool uflags::may_exit() const { return !started_ && std::this_thread::get_id() == startup_thread_; }

uflags::exit_fn uflags::set_exit_hook(exit_fn hook) {
  exit_fn old = g_exit;
  g_exit = hook ? hook : &default_exit;
  return old;
}

void uflags::end_process(int32_t code) { g_exit(code); }

void uflags::set_streams(FILE* out, FILE* err) {
  out_ = out ? out : stdout;
  err_ = err ? err : stderr;
}

void uflags::trace(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ustring text = ustring::sprintfva(fmt, args);
  va_end(args);
  // Traces quote arguments; a credential never reaches them in the clear.
  fputs(mask_secrets(text.c_str()).c_str(), out_);
  fflush(out_);
}

// ---- secrets

ustring uflags::shown_value(const baseflag* flag, const ustring& value) {
  if (!flag_is_secret(flag) || value.isempty()) return value;
  return kSecretMask;
}

ustring uflags::masked_arg(const ustring& arg, bool unresolved_too) const {
  const char* p = arg.c_str();
  if (p[0] == '-' && p[1] == '-') {
    int32_t eq = arg.find_char(0, '=');
    if (eq < 0) return arg;
    ustring name = arg.substr(2, static_cast<uint64_t>(eq - 2 > 0 ? eq - 2 : 0));
    if (eq == 2) name = ustring();
    if (name.first_char() == '[') {
      int32_t close = name.find_char(0, ']');
      name = close < 0 ? ustring() : name.substr(static_cast<uint64_t>(close + 1));
    }
    if (name.bytelength() >= 3 && name[name.bytelength() - 2] == ':') name = name.substr(0, name.bytelength() - 2);
    int32_t n = 0;
    baseflag* f = name.isempty() ? nullptr : find_flag(name, &n);
    if ((unresolved_too && n != 1) || flag_is_secret(f) || flag_name_is_secret(name))
      return arg.substr(0, static_cast<uint64_t>(eq + 1)) + kSecretMask;
    return arg;
  }
  if (p[0] == '-' && p[1] != 0) {
    for (const char* q = p + 1; *q; ++q) {
      if (q[1] == ' ') {
        if (flag_is_secret(find_letter(*q))) return ustring(p, static_cast<int>(q - p + 2)) + kSecretMask;
        break;
      }
    }
    return arg;
  }
  if (!pending.empty() && flag_is_secret(find_letter(pending.front())) && !arg.isempty()) return kSecretMask;
  return arg;
}
