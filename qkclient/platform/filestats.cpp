/*
 * Adds up count, bytes and seconds per kind of file operation, and prints them as one line per
 * record. Each record is guarded by its own lock, so a printed line is consistent in itself, but
 * the lines of one file may stem from slightly different moments.
 */
#include "platform/filestats.h"

namespace filestats {

void record::add(double amount, clock::time_point start) {
  if (amount <= 0) return;
  // Measured before the lock is taken, so waiting for it is not counted.
  double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  mutex_scope hold(lock_);
  count_ += 1;
  amount_ += amount;
  seconds_ += elapsed;
}

void record::print(FILE* stream, const char* label, const ustring& file) {
  mutex_scope hold(lock_);
  fprintf(stream, "%s %s %-8s %-12.0f %-12.0f %-16.3f\n", label, file.c_str(), operation_.c_str(), count_, amount_,
          seconds_);
  // Reset under the same lock as the printing, so no addition is lost in between.
  count_ = amount_ = seconds_ = 0;
}

double record::count() const {
  mutex_scope hold(lock_);
  return count_;
}

double record::amount() const {
  mutex_scope hold(lock_);
  return amount_;
}

double record::seconds() const {
  mutex_scope hold(lock_);
  return seconds_;
}

void fstats::print(FILE* stream, const char* label) {
  for (record& r : records) r.print(stream, label, name);
}

}  // namespace filestats
