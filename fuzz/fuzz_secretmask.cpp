// Secret masking of user-log text: any line is handled, a line without "=" passes unchanged, and
// a secret key's plain value never survives.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "text/secretmask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string masked = mask_secrets(text);
  if (text.find('=') == std::string::npos) FUZZ_CHECK(masked == text);
  (void)is_secret_key(text);

  // The input as the value of a password: only its first word is the value, and that is masked.
  std::string value;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '"' || c == '\'' ||
        c == '<' || c == '>')
      break;
    value += c;
  }
  if (!value.empty()) FUZZ_CHECK(mask_secrets("password=" + value) == "password=****");
  return 0;
}
