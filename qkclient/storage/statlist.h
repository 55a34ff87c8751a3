// statlist: the fixed-record list of the storage server's statistics. Each statistic is a 12-byte
// record (u32 flags, four id characters, u32 value) named by its id:
//
//   c0  the class: 'a' accumulated total, 'c' pending change of the 'a' statistic, 'l' local
//       setting, 'm' monthly total, 'n' pending change of the 'm' statistic
//   c1 c2  the statistic; for 'm' and 'n' c2 is the month, 'a' January to 'l' December ('x' any)
//   c3  the word: '1' the low 32 bits, '2' the next 32, ...
//
// A change is held in its 'c' or 'n' record until committed into the total; a child's pending
// changes merge into its parent's list. Flag bit 0x20 marks a monthly record of the current month.
// The header's timeStart is when the list is next forwarded to its parent, timeEnd the child merges
// left before that. Every operation reads 12 bytes a record, so a statlist takes no image, copy or
// merge of another record size (listbase's cpyfrom, map and append included). A list is one
// thread's at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "storage/listbase.h"
#include "text/ustring.h"

// One statistics record as values.
struct statrec {
  static constexpr uint32_t SIZE = 12;
  static constexpr uint32_t CURRENT_MONTH = 0x20;

  uint32_t flags = 1;
  char id[4] = {};
  uint32_t value = 0;

  statrec() = default;
  statrec(uint32_t flags, const char* id4, uint32_t value);
  // A record in use.
  statrec(const char* id4, uint32_t value) : statrec(1, id4, value) {}
  static statrec load(const uint8_t* record);
  void store(uint8_t* record) const;
  bool inuse() const { return (flags & listbase::IN_USE) != 0; }
  bool currentmonth() const { return (flags & CURRENT_MONTH) != 0; }
  void setcurrentmonth(bool on) { flags = on ? flags | CURRENT_MONTH : flags & ~CURRENT_MONTH; }
};

class statlist : public listbase {
 public:
  static constexpr uint32_t NOT_FOUND = 0xFFFFFFFF;
  static constexpr uint32_t DEFAULT_RECORDS = 20;
  static constexpr uint32_t VERSION = 2;
  static constexpr uint32_t TYPE = 4;  // the block header's statistics list kind

  // A list of recMax records (20 by default) of version 2 and type 4; 0 gives an empty list.
  explicit statlist(uint32_t recMax = DEFAULT_RECORDS);
  // A copy of a valid image of the given bytes whose records are statistics records (12 bytes); an
  // empty list otherwise.
  statlist(const void* image, size_t available);
  statlist(const statlist& other);
  statlist& operator=(const statlist& other) = default;

  // The index of the first record in use with the four id bytes, NOT_FOUND when there is none;
  // record (when given) points at it.
  uint32_t search(const char* id4, uint8_t** record = nullptr) const;
  // The value of a statistic of several words (the id's c3 is ignored); true when word 1 is there.
  bool getDouble(const char* id4, double& out) const;
  // Stores a value as new word records, the highest first and every word below it; negative and
  // non-finite values are refused.
  bool addDouble(const char* id4, double value, uint32_t flags);
  // Creates a statistic with its companions: an 'l' record alone, the twelve months of 'm' and 'n'
  // at 0, or the 'a' total at 0 and the 'c' change with the record's value.
  bool addStat(const statrec& record);
  bool addStat(const char* id4, uint32_t value) { return addStat(statrec(id4, value)); }
  bool addRecord(const char* id4, uint32_t value, uint32_t flags) { return addrec(statrec(flags | 1, id4, value)); }
  // The statistics of a new list (83 records); kind 2 counts an account created, kind 1 a machine.
  bool addDefaults(int32_t kind);
  // Adds delta to the record at the index, or commits its pending change (delta 0, for 'a' and 'm'
  // records); a carry goes into the next word of the same statistic, created when absent.
  bool modify(uint32_t index, uint32_t delta);
  // modify of the statistic with the id; absent: a new record (addValue) or false (addToStat).
  bool addValue(const char* id4, uint32_t delta);
  bool addToStat(const char* id4, uint32_t delta);
  // Merges a child's pending changes into this list; time (datetime ticks, 0 now) dates the
  // monthly changes that carry no month.
  bool update(const statlist& child, uint64_t time);
  // Commits every pending change and restarts the forwarding pace.
  bool update();
  // Marks the current month's monthly records, zeroing those that start a new month.
  void setMonth();
  // Commits, then turns the totals of accounts, machines, split blocks and hashes created into
  // pending changes of themselves (for a parent's merge) or of their deletion statistics.
  bool toCreateChanges();
  bool toDeleteChanges();

  // The description of a record's id: "Bytes backed up x(2^32)^1  (pending changes)"; empty for an
  // id without one.
  static ustring describe(const statrec& record);
  // One record in one of the dump formats 0-8 (format 4 into the debug trace).
  void printRecord(const statrec& record, int32_t format, uint32_t index, FILE* file) const;
  void print() const override;
  // Formats: 0 summary text, 1 HTML, 2 XML, 3 XML with its prolog, 5 and 8 text, 6 option-file
  // form, 7 id and value.
  void dump(FILE* file, int32_t format) const override;
  // A self-check of the arithmetic into the debug trace.
  static bool statlistModuleTest();

 private:
  bool addrec(const statrec& record) { return add(reinterpret_cast<const uint8_t*>(bytes_of(record).b)); }
  struct record_bytes {
    uint8_t b[statrec::SIZE];
  };
  static record_bytes bytes_of(const statrec& record);
  bool exchange_ids(const char (*pairs)[2][4], int count);
  void print_text_header(FILE* file) const;
};

// The month letter, 'a' January to 'l' December, of a datetime (0: now) in local time.
char statlist_month_letter(uint64_t ticks);
