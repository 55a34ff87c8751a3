// The wrappers over the Linux services. Text is UTF-8 already, so no conversion is needed on the
// way in or out; paths pass through native_path.
#include "platform/uwrapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/xflag.h"
#include "platform/native_path.h"
#include "platform/osversion.h"
#include "text/timewrap.h"
#include "text/utfhelp.h"

namespace uwrapper {
namespace {

// The native form of a path argument; false (errno ENOENT, an error line) for an unmapped drive.
bool native(const char* op, const ustring& path, std::string& out) {
  // Each path wrapper below calls this first and makes its system call only on true, so an
  // unmapped drive never reaches the system.
  std::string why;
  if (native_path::map(path.c_str(), out, &why)) return true;
  debug::error("uwrapper::%s %s", op, why.c_str());
  // Set after the error line, because writing that line may itself change errno, and callers read
  // the reason from it.
  errno = ENOENT;
  return false;
}

std::string lower(std::string s) {
  // tolower is defined only for EOF and values that fit an unsigned char. The bytes of a UTF-8
  // letter are negative where char is signed, hence the inner cast.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The locale names this system knows: English names of languages and countries.
struct name_row {
  const char* code;
  const char* name;
};
// Codes are stored in lower case here and in upper case in the country table. find_name compares
// exactly, so a lookup has to bring its key into that case first, as locale_info does.
const name_row languages[] = {
    {"cs", "Czech"},     {"da", "Danish"},
    {"de", "German"},    {"el", "Greek"},
    {"en", "English"},   {"es", "Spanish"},
    {"fi", "Finnish"},   {"fr", "French"},
    {"hu", "Hungarian"}, {"it", "Italian"},
    {"ja", "Japanese"},  {"ko", "Korean"},
    {"nl", "Dutch"},     {"nb", "Norwegian (Bokmal)"},
    {"pl", "Polish"},    {"pt", "Portuguese"},
    {"ru", "Russian"},   {"sv", "Swedish"},
    {"tr", "Turkish"},   {"zh", "Chinese"},
};
const name_row countries[] = {
    {"AT", "Austria"},
    {"AU", "Australia"},
    {"BE", "Belgium"},
    {"BR", "Brazil"},
    {"CA", "Canada"},
    {"CH", "Switzerland"},
    {"CN", "People's Republic of China"},
    {"CZ", "Czech Republic"},
    {"DE", "Germany"},
    {"DK", "Denmark"},
    {"ES", "Spain"},
    {"FI", "Finland"},
    {"FR", "France"},
    {"GB", "United Kingdom"},
    {"GR", "Greece"},
    {"HU", "Hungary"},
    {"IE", "Ireland"},
    {"IN", "India"},
    {"IT", "Italy"},
    {"JP", "Japan"},
    {"KR", "Korea"},
    {"MX", "Mexico"},
    {"NL", "Netherlands"},
    {"NO", "Norway"},
    {"PL", "Poland"},
    {"PT", "Portugal"},
    {"RU", "Russia"},
    {"SE", "Sweden"},
    {"TR", "Turkey"},
    {"US", "United States"},
};

// A plain linear search over n rows; null means the code is unknown. The caller passes the row
// count because the array has decayed to a pointer.
const char* find_name(const name_row* rows, size_t n, const std::string& code) {
  for (size_t i = 0; i < n; ++i)
    if (code == rows[i].code) return rows[i].name;
  return nullptr;
}

}  // namespace

int rename(const ustring& oldpath, const ustring& newpath) {
  std::string a, b;
  // Both paths are mapped before the system is asked, so an unmapped target leaves the old file
  // where it was.
  if (!native("rename", oldpath, a) || !native("rename", newpath, b)) return -1;
  return ::rename(a.c_str(), b.c_str());
}

int unlink(const ustring& path) {
  std::string p;
  return native("unlink", path, p) ? ::unlink(p.c_str()) : -1;
}

int access(const ustring& path) {
  std::string p;
  // F_OK asks only for existence; read and write permission are not tested.
  return native("access", path, p) ? ::access(p.c_str(), F_OK) : -1;
}

int chmod(const ustring& path, int mode) {
  std::string p;
  return native("chmod", path, p) ? ::chmod(p.c_str(), static_cast<mode_t>(mode)) : -1;
}

int chdir(const ustring& path) {
  std::string p;
  return native("chdir", path, p) ? ::chdir(p.c_str()) : -1;
}

int mkdir(const ustring& path) {
  std::string p;
  return native("mkdir", path, p) ? ::mkdir(p.c_str(), 0755) : -1;
}

int rmdir(const ustring& path) {
  std::string p;
  return native("rmdir", path, p) ? ::rmdir(p.c_str()) : -1;
}

int creat(const ustring& path, int mode) {
  std::string p;
  if (!native("creat", path, p)) return -1;
  // Spelled as open with creat's own flags, because the creat system call has no way to pass
  // O_CLOEXEC.
  return ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
}

int open(const ustring& path, int flags, int mode) {
  std::string p;
  return native("open", path, p) ? ::open(p.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)) : -1;
}

int open(const ustring& path, int flags) { return open(path, flags, 0660); }

int utime(const ustring& path, const struct utimbuf* times) {
  std::string p;
  return native("utime", path, p) ? ::utime(p.c_str(), times) : -1;
}

int stat(const ustring& path, struct stat* buffer, size_t size) {
  // The size is checked only when there is a buffer to fill, so a pure existence test may pass 0.
  if (buffer && size != sizeof(struct stat)) {
    QK_ASSERT(false, "uwrapper");
    return -1;
  }
  // The system call always needs somewhere to write; this record takes the answer when the caller
  // passed no buffer.
  struct stat scratch;
  std::string p;
  if (!native("stat", path, p)) return -1;
  return ::stat(p.c_str(), buffer ? buffer : &scratch);
}

FILE* fopen(const ustring& path, const ustring& mode, bool mark_new) {
  std::string p;
  if (!native("fopen", path, p)) return nullptr;
  bool mark = mark_new && xflag_bit(18, 0x4000);
  bool existed = false;
  if (mark) {
    // This probe has to come before the real open: modes "a" and "w" create the file, and
    // afterwards it would seem to have existed all along.
    if (FILE* f = ::fopen(p.c_str(), "r")) {
      existed = true;
      fclose(f);
    }
  }
  std::string m = mode.c_str();
  // The letter goes at the end, so "at" becomes "ate"; the first letter must stay the one that
  // selects reading, writing or appending.
  m += 'e';  // close-on-exec
  FILE* f = ::fopen(p.c_str(), m.c_str());
  // A file that was there before, even an empty one, gets no mark. Mode "r" on an absent file
  // gives a null stream and writes nothing either.
  if (f && mark && !existed) {
    static const unsigned char bom[3] = {0xef, 0xbb, 0xbf};
    // Written through the stream itself, so the mark stands ahead of the caller's first text in
    // the same buffer.
    fwrite(bom, 1, sizeof bom, f);
  }
  return f;
}

int fputs(const ustring& text, FILE* stream) { return ::fputs(text.c_str(), stream); }

int puts(const ustring& text) { return ::puts(text.c_str()); }

ustring getenv(const ustring& name) {
  const char* v = ::getenv(name.c_str());
  // An unset variable and one set to nothing give the same empty text here.
  return v ? ustring(v) : ustring();
}

int setenv(const ustring& name, const ustring& value) {
  // Checked up front so that both branches below, removing and setting, refuse the same names with
  // the same errno.
  if (name.isempty() || strchr(name.c_str(), '=')) {
    errno = EINVAL;
    return -1;
  }
  // Removing a variable that is not set also counts as success and answers 0.
  if (value.isempty()) return ::unsetenv(name.c_str());
  return ::setenv(name.c_str(), value.c_str(), 1);
}

ustring ctime(int64_t seconds) {
  // The C runtime asks for at least 26 bytes; the larger buffer leaves room for years of more than
  // four digits.
  char buf[64];
  time_t t = static_cast<time_t>(seconds);
  return ::ctime_r(&t, buf) ? ustring(buf) : ustring();
}

ustring asctime(const struct tm& fields) {
  char buf[64];
  return ::asctime_r(&fields, buf) ? ustring(buf) : ustring();
}

size_t strftime(char* out, size_t size, const struct tm* fields, bool zone, locale_t locale) {
  return format_time_text(out, size, fields, zone ? "%c %Z" : "%c", locale);
}

int vfprintf(FILE* stream, const char* format, va_list args) {
  if (stream != stdout && stream != stderr) return -1;
  // The flag is tested first, so setting it skips the terminal branch altogether and leaves all
  // output to the C runtime.
  if (!xflag_bit(10, 0x1000000) && isatty(fileno(stream))) {
    va_list copy;
    // A va_list can be walked only once. The measuring pass and the formatting pass each take a
    // copy, which keeps args unread for the fallback at the end.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n >= 0) {
      // One byte more than the measured length, because vsnprintf also writes a terminator;
      // pop_back then removes it, so it is not sent to the terminal.
      std::string text(static_cast<size_t>(n) + 1, '\0');
      va_copy(copy, args);
      vsnprintf(text.data(), text.size(), format, copy);
      va_end(copy);
      text.pop_back();
      if (utfhelp::is_valid_utf8(text.data(), static_cast<int64_t>(text.size()))) {
        size_t written = fwrite(text.data(), 1, text.size(), stream);
        fflush(stream);
        // An empty text writes 0 of 0 bytes and so answers 1 as well.
        return written == text.size() ? 1 : 0;
      }
    }
  }
  // Reached for redirected output, with the flag set, when measuring failed, and for text that is
  // not valid UTF-8. Here the answer is the byte count, not 1 or 0.
  return ::vfprintf(stream, format, args);
}

int fprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The qualified name is needed: the FILE argument also brings the C runtime's vfprintf into the
  // lookup, and a bare call would be ambiguous.
  int r = uwrapper::vfprintf(stream, format, args);
  va_end(args);
  return r;
}

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = uwrapper::vfprintf(stdout, format, args);
  va_end(args);
  return r;
}

char** command_line_utf8(int argc, const char* const* argv) {
  if (argc < 0) argc = 0;
  size_t bytes = 0;
  // The first pass adds up the text with its terminators. {"qksql", null, "--x=ä", ""} needs 6 + 7
  // + 1 = 14 bytes, as ä takes two.
  for (int i = 0; i < argc; ++i)
    if (argv && argv[i]) bytes += strlen(argv[i]) + 1;
  auto** out = static_cast<char**>(safemalloc(sizeof(char*) * (static_cast<size_t>(argc) + 1), "argv", true));
  if (!out) return nullptr;
  // Zeroing the whole array sets the closing entry and the entries of null arguments, so the copy
  // loop can simply skip those.
  memset(out, 0, sizeof(char*) * (static_cast<size_t>(argc) + 1));
  // A null argv always ends here with no bytes counted, which is why the second loop may read
  // argv[i] without testing argv.
  if (bytes == 0) return out;
  auto* block = static_cast<char*>(safemalloc(bytes, "argvdata", true));
  if (!block) return out;
  char* at = block;
  for (int i = 0; i < argc; ++i) {
    if (!argv[i]) continue;
    size_t n = strlen(argv[i]) + 1;
    memcpy(at, argv[i], n);
    // Entries point into the shared block, not to allocations of their own. In the example above
    // they lie at offsets 0, 6 and 13, with out[1] left null.
    out[i] = at;
    at += n;
  }
  return out;
}

ustring locale_info(const void*, const ustring& locale, int item) {
  int32_t kind = win_os_version_info::get()->kind();
  if (kind < 11) return ustring();
  std::string name = locale.c_str();
  // The first dash splits the name: "en-US" gives "en" and "US". For "zh-Hant-TW" the rest is
  // "HANT-TW", which is no country code, so the answer is empty.
  size_t dash = name.find('-');
  if (dash == std::string::npos) return ustring();
  const char* language = find_name(languages, std::size(languages), lower(name.substr(0, dash)));
  const char* country = find_name(countries, std::size(countries), upper(name.substr(dash + 1)));
  // Both halves must be known even though only one is asked for, so a bad region also hides the
  // language name.
  if (!language || !country) return ustring();
  if (item == LOCALE_SENGLANGUAGE) return ustring(language);
  if (item == LOCALE_SENGCOUNTRY) return ustring(country);
  return ustring();
}

ustring locale_name(const ustring& language, const ustring& region) {
  if (language.isempty() || region.isempty()) {
    debug::printf("Invalid (empty) language or region string (language: %s, region: %s)", language.c_str(),
                  region.c_str());
    return ustring();
  }
  // Builds the dashed form that locale_info looks up. From "DE" and "de" comes "DE-DE";
  // locale_info lowers the language itself, and the result below becomes "de_DE.UTF-8".
  ustring name(std::string(language.c_str()) + "-" + upper(region.c_str()));
  ustring lang = locale_info(nullptr, name, LOCALE_SENGLANGUAGE);
  ustring country = locale_info(nullptr, name, LOCALE_SENGCOUNTRY);
  if (lang.isempty() || country.isempty()) {
    debug::printf("Locale language string mapping failed (language: \"%s\"->\"%s\", region: \"%s\"->\"%s\")",
                  language.c_str(), lang.c_str(), region.c_str(), country.c_str());
    return ustring();
  }
  // The form this system's locale calls (newlocale, setlocale) take: language_REGION.UTF-8.
  ustring result(lower(language.c_str()) + "_" + upper(region.c_str()) + ".UTF-8");
  debug::printf("Locale string mapping successful: %s", result.c_str());
  return result;
}

void localedir(const ustring&) {}

std::vector<ustring> gethostbyaddr(uint32_t ipv4) {
  std::vector<ustring> names;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The socket address wants network byte order: 0x7f000001 becomes the bytes 127, 0, 0, 1.
  sa.sin_addr.s_addr = htonl(ipv4);
  char host[NI_MAXHOST];
  // Without NI_NAMEREQD an address that has no name would come back as its own digits and be taken
  // for a host name.
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    char image[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, image, sizeof image);
    debug::printf("uwrapper::gethostbyaddr DnsQuery(dns)  returned (%ld) for %s", static_cast<long>(rc), image);
    return names;
  }
  std::string name = lower(host);
  if (!name.empty()) names.emplace_back(name);
  return names;
}

ustring host_name(const char* edition) {
  char buffer[1024];
  int ret = gethostname(buffer, sizeof buffer);
  if (ret != 0) {
    debug::printf("%s::currhostname cannot get current host name, ret=%d", edition, ret);
    return ustring();
  }
  // POSIX leaves open whether a name that was cut to fit ends with a zero byte, so one is set
  // before the text is read.
  buffer[sizeof buffer - 1] = 0;
  return ustring::from_cstring(buffer).lower();
}

}  // namespace uwrapper
