// The numbered 32-bit debug and feature flag words, set by option handling at start-up and read
// without a lock afterwards; each user names the word and bit it reads.
#pragma once

#include <cstdint>

constexpr int XFLAG_WORDS = 32;
extern uint32_t xflag[XFLAG_WORDS];

inline bool xflag_bit(int word, uint32_t bit) { return (xflag[word] & bit) != 0; }
