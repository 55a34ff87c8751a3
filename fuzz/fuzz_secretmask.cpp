// Secret masking of log text: any line is handled, a line without secret spans passes unchanged,
// the spans lie in order inside the text, and a secret key's plain value never survives.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "text/secretmask.h"

int fuzz_secretmask(const uint8_t* data, size_t size) {
  fuzz_setup();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto spans = secret_spans(text);
  const std::string masked = mask_secrets(text);
  if (spans.empty()) FUZZ_CHECK(masked == text);
  size_t at = 0;
  for (const auto& [b, e] : spans) {
    FUZZ_CHECK(b >= at && b < e && e <= text.size());
    at = e;
  }
  (void)is_secret_key(text);

  // The input as the value of a password: its first word is the value, and that is masked.
  std::string value;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ';')
      break;
    value += c;
  }
  if (!value.empty()) FUZZ_CHECK(mask_secrets("password=" + value) == "password=****");
  return 0;
}
