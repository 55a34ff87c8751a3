// filestats::fstats: the statistics block of one open file (tag "fstats"): its name and six timed
// operation records, "read", "writ", "apnd", "mprd", "mpwr", "mpcp", each counting operations,
// bytes and seconds. The file layer keeps one per open file while statistics are collected.
// Thread safety: each record has its own lock; adding and printing take it.
#pragma once

#include <chrono>
#include <cstdio>

#include "base/memman.h"
#include "platform/mutex.h"
#include "text/ustring.h"

namespace filestats {

using clock = std::chrono::steady_clock;

// One operation's figures.
class record {
 public:
  explicit record(const char* operation) : operation_(operation) {}

  // One operation of amount bytes that began at start; nothing for an amount of 0 or less.
  void add(double amount, clock::time_point start);
  // "%s %s %-8s %-12.0f %-12.0f %-16.3f\n" of label, file name, operation, count, bytes and seconds,
  // then all three figures back to 0.
  void print(FILE* stream, const char* label, const ustring& file);

  ustring operation() const { return operation_; }
  double count() const;
  double amount() const;
  double seconds() const;

 private:
  mutable mutex lock_;
  ustring operation_;
  double count_ = 0;
  double amount_ = 0;
  double seconds_ = 0;
};

struct fstats {
  QK_ALLOC_TAG("fstats")

  enum op : int { READ = 0, WRITE, APPEND, MAP_READ, MAP_WRITE, MAP_COPY, OPS };

  explicit fstats(const ustring& file_name) : name(file_name) {}
  void add(op which, double amount, clock::time_point start) { records[which].add(amount, start); }
  // The six records in order.
  void print(FILE* stream, const char* label);

  ustring name;
  record records[OPS] = {record("read"), record("writ"), record("apnd"),
                         record("mprd"), record("mpwr"), record("mpcp")};
};

}  // namespace filestats
