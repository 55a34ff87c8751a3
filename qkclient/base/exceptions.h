// The program's exception family. Failures travel as uexception subclasses: server_exception
// (a storage-protocol error code; also raised by assertions in sources registered to throw) and
// unix_exception (a C run-time errno). platerror describes an operating-system error code and is
// not itself thrown as a uexception. All of these are plain values: any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "text/ustring.h"

class uexception : public std::exception {
 public:
  ~uexception() override = default;
  // The exception's description text ("" for the base).
  virtual std::string describe() const { return std::string(); }
  ustring text() const { return ustring(describe()); }
  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

// Storage-protocol error codes carried by server_exception.
enum : int32_t { MSG_ERR_INVALID_PARAMETERS = 3 };

class server_exception : public uexception {
 public:
  explicit server_exception(int32_t code) : code_(code) {}
  int32_t code() const { return code_; }
  // "server_exception(%s)" with the code's name.
  std::string describe() const override;

 private:
  int32_t code_;
};

// The C run-time text of an errno value (ustrerror of the text layer).
ustring ustrerror_text(int err);

class unix_exception : public uexception {
 public:
  // From the calling thread's errno.
  unix_exception();
  explicit unix_exception(int err);
  int error() const { return error_; }
  const ustring& description() const { return description_; }
  // "Unix exception " + the run-time text + "\n" + the base text.
  std::string describe() const override;

 private:
  int error_;
  ustring description_;
};

// An operating-system or run-time error code and where it came from.
class platerror {
 public:
  enum : int32_t { SOURCE_SOCKETS = 1, SOURCE_SYSTEM = 2, SOURCE_RUNTIME = 3 };

  explicit platerror(int32_t code = 0, int32_t source = SOURCE_SYSTEM) : code(code), source(source) {}
  virtual ~platerror() = default;
  // "code %lu: %s" for 0 and the exit codes, "code 0x%lx: %s" for negative codes, else
  // "code %ld: %s"; the text is "No error description string" when the system has none.
  virtual ustring describe() const;
  // Takes the source's last error: errno for sockets and the run time, the system error code
  // (errno in its system-code form) for the system.
  void capture();

  int32_t code;
  int32_t source;
};

// The system error code (ERROR_ACCESS_DENIED 5 ...) of an errno value, and back; 0 when none fits.
int32_t system_error_from_errno(int err);
int errno_from_system_error(int32_t code);
