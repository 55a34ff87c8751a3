// qkaSID: a security identifier held by value (an owned copy of its bytes), the key of the
// process-wide cache of account names; ID_NAME_USE_PAIR: what the cache knows of one identifier.
// getSIDname answers an identifier's account name through the cache.
//
// Thread safety: qkaSID and ID_NAME_USE_PAIR are plain values. The cache is a locked table, so
// getSIDname and the cache calls may run on any thread; make and destroy belong to the start-up list.
#pragma once

#include <cstdint>
#include <vector>

#include "base/indexhash.h"
#include "base/startup_slot.h"
#include "base/tablekeys.h"
#include "base/tassoc.h"
#include "text/ustring.h"

class qkaSID {
 public:
  // The empty value: no bytes, length 0, standing for a missing identifier.
  qkaSID() = default;
  // A copy of a valid identifier's bytes; an invalid or null one gives the empty value.
  explicit qkaSID(const void* sid);

  uint32_t length() const { return static_cast<uint32_t>(bytes_.size()); }
  const uint8_t* bytes() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  bool isempty() const { return bytes_.empty(); }
  // The bytes over the shorter length, then the lengths.
  bool equals(const qkaSID& other) const;
  bool operator==(const qkaSID& other) const { return equals(other); }
  // The table hash: the length, then exclusive-or with every byte (0 for the empty value).
  uint32_t hashvalue() const;
  // "S-1-5-32-544".
  ustring image() const;

 private:
  std::vector<uint8_t> bytes_;
};

// Security identifiers as table keys: the identifier's own hash and equality. The table hands its
// keys out as std::vector copies, so no tagged key array is needed.
template <>
struct tassoc_key<qkaSID> {
  static uint32_t hash(const qkaSID& key) { return key.hashvalue(); }
  static uint64_t index_hash(const qkaSID& key) { return indexhash::of_bytes(key.bytes(), key.length()); }
  static bool equal(const qkaSID& stored, const qkaSID& probe) { return stored.equals(probe); }
};

struct ID_NAME_USE_PAIR {
  uint32_t use = 0;  // the account kind (SID_NAME_USE)
  ustring name;      // "domain\name", or the bare name when the domain is empty
};

// The process-wide account-name cache: one table of 32 buckets with its table lock, made by the
// start-up list and destroyed at exit (made on first use where no start-up list runs).
class sid_name_cache {
 public:
  using table = tassoc<qkaSID, ID_NAME_USE_PAIR>;

  static sid_name_cache& instance();
  // The start-up list's steps.
  static void make();
  static void destroy();
  static bool made();

  // False when the identifier has no entry.
  bool lookup(const qkaSID& sid, ID_NAME_USE_PAIR& out) const;
  void store(const qkaSID& sid, const ID_NAME_USE_PAIR& value);
  void clear();
  size_t size() const;
  // The table itself, for callers that walk it or need its bucket layout.
  table& entries() const;
};

// The account name of an identifier, through the cache: "null-sid" (kind 6) for a null identifier
// without touching the cache, "unknown-sid" (kind 6, stored) when no account answers. short_name
// drops the domain part.
ustring getSIDname(const void* sid, uint32_t& use, bool short_name);
// Empties the cache and releases the security state, as the file-system services do at shutdown.
void sidname_cleanup();
// The name of the account the process runs as; "UnknownUser" when it cannot be found.
ustring current_user_name();
