// The program's exception family. Failures travel as uexception subclasses; an assertion in a
// source registered to throw raises server_exception with the code registered for that source.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

class ustring;

class uexception : public std::exception {
 public:
  ~uexception() override = default;
  // The exception's description text.
  virtual std::string describe() const = 0;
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
