// The word scramble of the storage protocol's plain (non-TLS) connections, and the window hash
// built on the same table of words (base/scramble_table.h).
//
// The scramble XORs every whole 32-bit word of a buffer with one word of the public table, picked by
// the low byte of a seed the frame carries in the clear; the check word it answers is a plain XOR of
// the words. It is obfuscation only: it hides bytes from a casual look and recognises a peer that
// scrambles, but gives neither confidentiality nor integrity. TLS is the transport that protects.
//
// Plain functions on the caller's buffer and hash; any thread.
#pragma once

#include <cstdint>

#include "file/fileref.h"

// XORs the whole words of the buffer's first length bytes (a length below 4 gives none) with the
// table word of the seed's low byte; the bytes after the last whole word stay. Answers the XOR of
// the words as they travel: after the change when scrambling, before it when unscrambling. Either
// applied twice with one seed restores the buffer.
uint32_t scramble_words(uint32_t seed, void* buffer, int32_t length);
uint32_t unscramble_words(uint32_t seed, void* buffer, int32_t length);

// Folds the 32 bytes of the file from the offset into the hash (block_checksum of base/hashcode.h):
// the result depends on those bytes alone. The caller guarantees the bytes are there; on an empty
// file, or one that holds fewer than 32 bytes from the offset, the file layer's check fails (fatal
// unless assertions return) and a zero byte stands in for each missing one.
void hash_window(uint32_t& hash, const fileref& file, int32_t offset);
