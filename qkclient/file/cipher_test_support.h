// The known-answer vector of encryption mode 1 (AES-128-CBC, zero initialisation vector, PKCS#7
// padding), shared by the block format's tests and the control channel's body cipher tests, so
// both stay one cipher. Its first cipher block is FIPS-197's AES-128 example (with a zero IV, CBC's
// first block is the plain block cipher).
#pragma once

#include <string>

namespace cipher_vectors {

// Key 00 01 .. 0f.
inline std::string mode1_key() {
  std::string k;
  for (int i = 0; i < 16; ++i) k += static_cast<char>(i);
  return k;
}

inline const std::string mode1_plain = "secret payload!!";
inline const char* const mode1_cipher_hex = "5973b510812c93717b7e7cbf934e73377a954dc4dfc59133fe884442544aee2f";

// FIPS-197 appendix C.1: 00 11 .. ff under the same key; followed here by the padding block.
inline const char* const fips197_plain_hex = "00112233445566778899aabbccddeeff";
inline const char* const fips197_cipher_hex = "69c4e0d86a7b0430d8cdb78070b4c55a9e978e6d16b086570ef794ef97984232";

inline std::string from_hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace cipher_vectors
