// qkaSID: a security identifier held by value (an owned copy of its bytes), the key of the
// process-wide cache of account names; ID_NAME_USE_PAIR: what the cache knows of one identifier.
// getSIDname answers an identifier's account name through the cache.
//
// Thread safety: qkaSID and ID_NAME_USE_PAIR are plain values. The cache takes its own lock for
// every call, so getSIDname and the cache calls may run on any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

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

  struct hasher {
    size_t operator()(const qkaSID& s) const { return s.hashvalue(); }
  };

 private:
  std::vector<uint8_t> bytes_;
};

struct ID_NAME_USE_PAIR {
  uint32_t use = 0;  // the account kind (SID_NAME_USE)
  ustring name;      // "domain\name", or the bare name when the domain is empty
};

// The process-wide account-name cache. One lock guards it; the table behind it is private, so the
// process's table type can take its place here alone.
class sid_name_cache {
 public:
  static sid_name_cache& instance();

  // False when the identifier has no entry.
  bool lookup(const qkaSID& sid, ID_NAME_USE_PAIR& out) const;
  void store(const qkaSID& sid, const ID_NAME_USE_PAIR& value);
  void clear();
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<qkaSID, ID_NAME_USE_PAIR, qkaSID::hasher> table_;
};

// The account name of an identifier, through the cache: "null-sid" (kind 6) for a null identifier
// without touching the cache, "unknown-sid" (kind 6, stored) when no account answers. short_name
// drops the domain part.
ustring getSIDname(const void* sid, uint32_t& use, bool short_name);
// Empties the cache and releases the security state, as the file-system services do at shutdown.
void sidname_cleanup();
// The name of the account the process runs as; "UnknownUser" when it cannot be found.
ustring current_user_name();
