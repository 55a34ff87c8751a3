// csustring: a ustring whose virtual equality and ordering are case-sensitive, the key of tables
// that must match names exactly. It adds no field; results of inherited operations are ustring.
// Thread safety: as ustring.
#pragma once

#include "text/ustring.h"

class csustring : public ustring {
 public:
  QK_ALLOC_TAG("csustring")

  csustring() = default;
  csustring(const ustring& s) : ustring(s) {}  // NOLINT: implicit, as every ustring converts
  csustring(const char* p) : ustring(p) {}     // NOLINT
  csustring(const csustring&) = default;
  csustring& operator=(const csustring&) = default;
  csustring& operator=(const ustring& s) {
    ustring::operator=(s);
    return *this;
  }
  ~csustring() override;

  // The virtual slots hold the case-sensitive rules here.
  bool equals_nocase(const ustring& other) const override;
  bool less_nocase(const ustring& other) const override;
};
