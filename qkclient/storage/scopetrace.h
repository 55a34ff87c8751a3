// scopetrace: the debug trace of one scope of an operation: "%s  begin  %s  %s" with its name and
// two further texts when made, "%s  end    %s  %s" with the same when it ends. One thread's.
#pragma once

#include "base/debug.h"
#include "text/ustring.h"

class scopetrace {
 public:
  explicit scopetrace(const ustring& name, const ustring& text1 = ustring(), const ustring& text2 = ustring())
      : name_(name), text1_(text1), text2_(text2) {
    debug::printf("%s  begin  %s  %s", name_.c_str(), text1_.c_str(), text2_.c_str());
  }
  ~scopetrace() { debug::printf("%s  end    %s  %s", name_.c_str(), text1_.c_str(), text2_.c_str()); }
  scopetrace(const scopetrace&) = delete;
  scopetrace& operator=(const scopetrace&) = delete;

 private:
  ustring name_;
  ustring text1_;
  ustring text2_;
};
