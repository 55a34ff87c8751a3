// The identifiers of the control traffic that tables are keyed by: the work-order id widtype (a
// name and the sequence number of a sub work order), the plug-in id pidtype (a name and the
// plug-in number), the client-id record id_record, the plug-in filter pluginidlist and the
// one-word numeric id numid. Plain values: copying shares their texts, nothing is locked; new
// work-order ids may be made on any thread. The process-wide ids below are made by the start-up
// list and then only read.
#pragma once

#include <cstdint>
#include <vector>

#include "base/indexhash.h"
#include "base/startup_slot.h"
#include "base/tablekeys.h"
#include "text/stringlist.h"
#include "text/ustring.h"

struct id_record;

class widtype {
 public:
  widtype() = default;
  widtype(const ustring& name, int32_t seq) : name(name), seq(seq) {}

  // "x#12" is (x, 12); text whose part after the last "#" is not all digits, or that has no "#",
  // is the name alone with sequence -1.
  static widtype parse(const ustring& text);
  // A new id "NAH-<ms>" (ad hoc requests) or "COD-<ms>" (made by the plug-in), ms the time since
  // 1970 in milliseconds; within a process every new id is distinct (a later one takes the last
  // number plus one when the clock has not moved on).
  static widtype new_nah();
  static widtype new_cod();

  // The name, then "#" and the sequence number when that is 0 or more (with_number true).
  ustring image(bool with_number = true) const;
  const ustring& get_name() const { return name; }
  // Names equal without regard to letter case, and equal sequence numbers.
  bool operator==(const widtype& other) const;
  bool operator!=(const widtype& other) const { return !(*this == other); }
  // The text hash of image(): ids that compare equal share it.
  uint32_t hash() const;
  // No work order: the name empty or "0" (any case).
  bool is_empty() const;
  bool name_is_empty() const { return name.isempty(); }
  // Made by new_nah.
  bool is_new() const;

  ustring name;
  int32_t seq = -1;  // -1: no sub work order
};

// The id of the sub work order seqnum (0 or more) of parent: the parent's name read as an id,
// with seqnum as its sequence number.
widtype subwid(const widtype& parent, int32_t seqnum);

class pidtype {
 public:
  pidtype() = default;
  pidtype(const ustring& name, int32_t number) : name(name), number(number) {}
  // The number as given, named by its kind (no name for a negative number).
  explicit pidtype(int32_t number);
  // family + kind, named by the kind.
  pidtype(int32_t family, int32_t kind);

  const ustring& get_name() const { return name; }
  int32_t family() const { return number - number % 1000; }
  int32_t kind() const { return number % 1000; }
  bool is_set() const { return number >= 0; }
  // A bare kind (below 1000) becomes a Windows plug-in: 3000 + number.
  void normalise();

  // With number (and the number 0 or more): the name, "#" and the number; else the name.
  ustring image(bool with_number = true) const;
  // "%d-%s": the number, then the name.
  ustring image_number_first() const;
  // Names equal without regard to letter case, and equal numbers.
  bool operator==(const pidtype& other) const;
  bool operator!=(const pidtype& other) const { return !(*this == other); }
  // The text hash of image(true).
  uint32_t hash() const;

  // The key text of spawned engines' log and cache files: this id's image, "-" and second's
  // "%d-%s" text (unless second is the empty plug-in id), "#n" when n is 0 or more; backslashes
  // and blanks become '_'. With a client id record whose target client id is set, "-" and that
  // id follow the plug-in part.
  ustring make_key(const widtype& second, int32_t n) const;
  ustring make_key(const widtype& second, int32_t n, const id_record& client) const;

  // "Windows", "Linux" ... for a family (a multiple of 1000); empty for any other number.
  static ustring family_name(int32_t family);

  ustring name;
  int32_t number = -1;  // -1: not set
};

// The display name of a plug-in kind (0 to 44 and 101 to 103, 999 "kind_max", -1 "none"); empty
// for any other number.
ustring plugin_kind_name(int32_t kind);

// Table keys: bucketed by their text forms (the folded text, so ids differing only in letter case
// meet), indexed by the folded name and the number, compared by the stored id's name equality and
// the numbers.
template <>
struct tassoc_key<widtype> {
  static uint32_t hash(const widtype& key) { return nocase_text_hash(key.image()); }
  static uint64_t index_hash(const widtype& key) {
    return indexhash::of_value(key.name.hash64_nocase() ^ static_cast<uint32_t>(key.seq));
  }
  static bool equal(const widtype& stored, const widtype& probe) {
    return stored.name.equals_nocase(probe.name) && stored.seq == probe.seq;
  }
};

template <>
struct tassoc_key<pidtype> {
  static uint32_t hash(const pidtype& key) { return nocase_text_hash(key.image_number_first()); }
  static uint64_t index_hash(const pidtype& key) {
    return indexhash::of_value(key.name.hash64_nocase() ^ static_cast<uint32_t>(key.number));
  }
  static bool equal(const pidtype& stored, const pidtype& probe) { return stored == probe; }
};

// The client id of a control message and the three texts that may go with it.
struct id_record {
  id_record() = default;
  explicit id_record(const ustring& client_id) : client_id(client_id) {}
  id_record(const ustring& client_id, const ustring& target_client_id)
      : client_id(client_id), target_client_id(target_client_id) {}
  id_record(const ustring& client_id, const ustring& target_client_id, const ustring& vc_client_id,
            const ustring& target_uuid)
      : client_id(client_id),
        target_client_id(target_client_id),
        vc_client_id(vc_client_id),
        target_uuid(target_uuid) {}

  // Texts 1 to 4: client id, target client id, vc client id, target UUID; "0" for any other index.
  ustring image(int index) const;
  // Index 1 to 4 sets that text; any other index sets all four to "0".
  void set(int index, const ustring& text);
  // True for index 0; for 1 to 4 when the text is neither empty nor "0" (any case).
  bool is_set(int index) const;
  // The client id is empty or "0" (any case).
  bool client_id_missing() const;
  bool client_id_is_zero() const;

  ustring client_id;
  ustring target_client_id;
  ustring vc_client_id;
  ustring target_uuid;
};

// A list of plug-in numbers that filters plug-ins: the ones to take (mode 0) or to leave out
// (mode 1). An entry matches a plug-in number p when it equals p, p's family or p's kind.
class pluginidlist {
 public:
  enum : int { TAKE = 0, LEAVE_OUT = 1 };
  pluginidlist() = default;
  pluginidlist(const stringlist& codes, int mode);
  virtual ~pluginidlist() = default;

  // Sets the mode and appends the decimal codes; the others are collected in errors as "\"%s\" "
  // and traced.
  void enter_plugin_code(const stringlist& codes, int mode);
  // An empty list excludes nothing; mode 1: excluded when an entry matches; mode 0: when none does.
  bool excludes(int32_t number) const;
  bool contains(int32_t number) const;
  const ustring& errors() const { return errors_; }
  int mode() const { return mode_; }
  const std::vector<pidtype>& entries() const { return entries_; }

 private:
  std::vector<pidtype> entries_;
  int mode_ = TAKE;
  ustring errors_;
};

// A one-word numeric id: from text as "%d" (0 when empty or unreadable), its text the value as an
// unsigned 64-bit decimal number.
class numid {
 public:
  numid() = default;
  explicit numid(uint64_t value) : value(value) {}
  explicit numid(const ustring& text);
  ustring image() const;
  uint64_t value = 0;
};

// Process-wide ids, in the order the start-up list makes them.
extern startup_slot<id_record> default_id_record;  // client id "0", the rest empty
extern startup_slot<pidtype> unset_pid;            // (-1, "")
extern startup_slot<pidtype> console_pid;          // the console program: 101 "scc"
extern startup_slot<pidtype> admin_server_pid;     // the administrator server: 102 "mcs"
extern startup_slot<pidtype> agent_pid;            // the client agent: 0 "agent"
extern startup_slot<widtype> no_wid;               // parsed from "0": no work order
extern startup_slot<widtype> browse_wid;           // parsed from "Browse": browse requests
extern startup_slot<widtype> nah_wid;              // parsed from "NAH"
extern startup_slot<pluginidlist> empty_plugin_list;
