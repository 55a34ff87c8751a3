// Include and exclude patterns come from work orders and pattern files: whatever the pattern, its
// translation is anchored, entering it never fails harder than a refusal, matching a path ends
// (the engine's limits), and a pattern without wildcards or separators matches exactly the path
// element it names, whatever characters with a meaning to the engine it holds.
#include <cstdint>
#include <cstring>

#include "browse/exclude.h"
#include "fuzz_support.h"
#include "text/utfhelp.h"

int fuzz_wildcard(const uint8_t* data, size_t size) {
  fuzz_setup();
  // The pattern, then after the first 0 byte the path it is asked about.
  const auto* split = static_cast<const uint8_t*>(memchr(data, 0, size));
  const size_t pattern_size = split ? static_cast<size_t>(split - data) : size;
  const ustring pattern = fuzz_text(data, pattern_size);
  const ustring path = split ? fuzz_text(split + 1, size - pattern_size - 1) : ustring("srv\\db");

  bool absolute = false;
  const std::string expression = wildcard_to_regex(pattern, absolute).to_std();
  if (!expression.empty()) {
    FUZZ_CHECK(expression.back() == '$');
    FUZZ_CHECK(expression.rfind(absolute ? "^" : "(^|\\\\)(?:", 0) == 0);
  }

  exclude list(true, false);
  list.enter_single(pattern);
  FUZZ_CHECK(list.pattern_count() <= 1);
  list.is_exact_match(upath(path, 2));

  // A literal element: no wildcard, separator, blank, quote or bracket, valid UTF-8.
  const std::string text = pattern.to_std();
  if (text.empty() || text.size() != pattern_size || text.find_first_of("*?[]/\\ '\"") != std::string::npos ||
      !utfhelp::is_valid_utf8(text.data(), static_cast<int64_t>(text.size())) ||
      text.find_first_not_of('.') == std::string::npos)
    return 0;
  const upath element(ustring(("srv\\" + text).c_str()), 2);
  if (element.image("\\").to_std() != "srv\\" + text) return 0;
  FUZZ_CHECK(list.pattern_count() == 1);
  FUZZ_CHECK(list.is_exact_match(element) == 1);
  FUZZ_CHECK(list.is_exact_match(upath(ustring(("srv\\" + text + "x").c_str()), 2)) == 0);
  return 0;
}
