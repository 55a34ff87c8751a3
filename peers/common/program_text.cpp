/*
 * Builds the version line, answers the two informational options, and turns escaped names back
 * into readable ones; the functions keep no state between calls.
 */
#include "peers/common/program_text.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/buildinfo.h"

namespace standin {

std::string version_text(const char* program, const char* what) {
  const buildinfo build{ustring(program)};
  return std::string(program) + " " + build.appversion().to_std() + ", " + what + "; built " + build.date().to_std();
}

bool answered_help_or_version(int argc, char** argv, const char* usage, const char* program, const char* what) {
  // The option must be the sole argument; with anything beside it the caller gets false and parses
  // the line itself.
  if (argc != 2 || !argv || !argv[1]) return false;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(usage, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", version_text(program, what).c_str());
    return true;
  }
  return false;
}

std::string shown_name(std::string_view stored) {
  static constexpr struct {
    const char* text;
    char plain;
  } kForms[] = {{"&#x5c;", '\\'}, {"&#x2f;", '/'}, {"&#x2e;", '.'}, {"&amp;", '&'}};
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size();) {
    bool replaced = false;
    if (stored[i] == '&') {
      for (const auto& f : kForms) {
        const size_t n = std::strlen(f.text);
        // The length test comes first because a string_view need not end in a null, so a reference
        // cut off at the end must not be compared past it. Then i skips the whole reference:
        // "&amp;#x2f;" gives '&' and goes on at "#x2f;", which is copied as it stands.
        if (stored.size() - i >= n && ::strncasecmp(stored.data() + i, f.text, n) == 0) {
          out += f.plain;
          i += n;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += stored[i++];
  }
  return out;
}

}  // namespace standin
