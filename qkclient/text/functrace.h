// Function traces: a holder made on entry to a function writes "===> name" and, when it goes out of
// scope (also by an exception), "<=== name"; functrace to the developer trace, outputtrace to the
// user log as information.
// Thread safety: a holder lives on one thread's stack.
#pragma once

#include "text/ustring.h"

class functrace {
 public:
  explicit functrace(const ustring& name);
  ~functrace();
  functrace(const functrace&) = delete;
  functrace& operator=(const functrace&) = delete;

 private:
  ustring name_;
};

class outputtrace {
 public:
  explicit outputtrace(const ustring& name);
  ~outputtrace();
  outputtrace(const outputtrace&) = delete;
  outputtrace& operator=(const outputtrace&) = delete;

 private:
  ustring name_;
};
