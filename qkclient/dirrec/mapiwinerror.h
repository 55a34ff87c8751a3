// mapiwinerror: the error of a failed mail-store call, a MAPI result code or an Exchange store error
// number, named for the reports: the code's symbolic name with a full stop ("MAPI_E_NOT_FOUND.";
// "MAPI_E_CALL_FAILED" has none) when it is one of the 258 codes the mail-store code knows,
// otherwise the platform error's text of the code. Thread safety: no shared state.
#pragma once

#include <cstdint>

#include "base/exceptions.h"
#include "text/ustring.h"

class mapiwinerror : public platerror {
 public:
  explicit mapiwinerror(int32_t code) : platerror(code, SOURCE_SYSTEM) {}
  ustring describe() const override;
};

// The table's text of the code into text; false, text unchanged, for a code the table lacks.
bool mapi_error_name(int32_t code, ustring& text);
// The number of codes the table names.
int mapi_error_names();
