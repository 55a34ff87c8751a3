// User and group identities: the numeric owner and group ids that directory elements carry and
// the names behind them. Two process-wide tables (user_table, group_table) map an id to its name;
// passwdsimulator hands out ids for account names that have no numeric id of their own (Windows
// accounts read from security descriptors), densely from 0 in the order the names are first seen,
// and registers each pair in its table. A table is written to a memory file and read back in a
// text form of one line per entry, "%d:%s\n" (id, name), with no header and no count.
//
// Thread safety: every table operation holds the table's own lock; the mapper lookup-or-insert
// holds the mapper's lock, and its registration in the table takes the table's lock afterwards. The
// process-wide objects are made under a creation lock each. passwdsimulator::release is meant for
// the end of the process (or of a test), when no other thread uses the simulator.
#pragma once

#include <cstdint>

#include "base/tassoc.h"
#include "file/fileref.h"
#include "text/idmapper.h"
#include "text/ustring.h"

class associd {
 public:
  QK_ALLOC_TAG("associd")

  associd(const associd&) = delete;
  associd& operator=(const associd&) = delete;
  virtual ~associd();

  // The name of an id that nothing registered; what ensure stores.
  virtual ustring name_for_id(int32_t id) = 0;

  // Traced; empties the table.
  void clear();
  // Stores an absent id with the name name_for_id gives.
  void ensure(int32_t id);
  // Stores the pair when the id is absent; a name already there stays.
  void add(int32_t id, const ustring& name);
  // The stored name; the empty string for an absent id.
  ustring name_of(int32_t id) const;
  int32_t count() const { return ids_.size(); }
  // The whole table in the text form, in the table's walk order.
  fileref to_file();
  // Adds the entries of a text: lines split at line feeds (empty lines vanish), each split at ':'
  // honouring quotes; the first piece read as "%d" (0 when no number can be read), the second the
  // name (empty when missing), further pieces ignored. An id already there keeps its name. Always
  // true.
  bool from_file(const fileref& file);

  // Names are known only for registered ids (set by the constructor, never cleared).
  bool registered_only() const { return registered_only_; }

 protected:
  associd() = default;

 private:
  bool registered_only_ = true;
  tassoc<scalar<int>, ustring> ids_{32, true};
};

// The user and group tables. The platform gives no names for ids nothing registered: name_for_id
// answers the empty string (with a trace line naming the id).
class userid : public associd {
 public:
  ustring name_for_id(int32_t id) override;
};

class groupid : public associd {
 public:
  ustring name_for_id(int32_t id) override;
};

// The process-wide tables, made on first use and kept to the end of the process.
userid& user_table();
groupid& group_table();

class passwdsimulator {
 public:
  QK_ALLOC_TAG("passwdsimulator")

  // Made on first use, with "unknown" registered first as user 0 and as group 0.
  static passwdsimulator& instance();
  // Deletes the instance; a later one starts again from 0. The tables keep their entries.
  static void release();

  passwdsimulator(const passwdsimulator&) = delete;
  passwdsimulator& operator=(const passwdsimulator&) = delete;
  ~passwdsimulator();

  // The account's id (a new name gets the next one; letter case counts), registered in the user
  // or the group table.
  int32_t user_id(const ustring& account);
  int32_t group_id(const ustring& account);
  // The mappers in the text form, in name order.
  fileref dump_users();
  fileref dump_groups();

 private:
  passwdsimulator() = default;
  // The account's id from the mapper, registered in the table.
  static int32_t id_of(name_idmapper& mapper, associd& table, const ustring& account);
  // The mapper's "%d:%s\n" lines in a memory file.
  static fileref dump(const name_idmapper& mapper);

  name_idmapper users_{0};
  name_idmapper groups_{0};
};
