/*
 * Turns an exception's describe() text into the C string that what() answers, kept in the object
 * so that the pointer outlives the call.
 */
#include "diag/exceptions.h"

const char* uexception::what() const noexcept {
  // what() is noexcept, so an exception leaving describe() would end the program.
  try {
    what_ = describe();
  } catch (...) {
    return "uexception";
  }
  return what_.c_str();
}

namespace {
const char* server_error_name(int32_t code) {
  switch (code) {
    case MSG_ERR_INVALID_PARAMETERS:
      return "MSG_ERR_INVALID_PARAMETERS";
    default:
      return "unassigned";
  }
}
}  // namespace

std::string server_exception::describe() const {
  return std::string("server_exception(") + server_error_name(code_) + ")";
}
