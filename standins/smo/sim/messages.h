// The server messages of the simulated SQL Server: one table (errors.tsv beside this file, built
// into the library) of key, message number, severity and text with %s holes. Statements and
// sessions report what failed as sql_message values; the entry points render them as the lines
// SQL Server clients show. Pure functions over a table read once; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct sql_message {
  int number = 0;
  int level = 16;
  int state = 1;
  std::string text;
  bool info() const { return level == 0; }
};

// The message of a key ("3013", "3013.option"), its holes filled in order; throws for an unknown
// key or a hole count that differs from the arguments given.
sql_message make_message(std::string_view key, std::initializer_list<std::string> args = {});

// "Msg N, Level L, State S, Line 1: text"; informational messages (level 0) are their text alone.
std::string message_line(const sql_message& m);
// "Msg N, Level L, State S, Server X, Line 1: text", as a session's error list holds it.
std::string error_line(const sql_message& m, std::string_view server);

// Every key of the table, for the tests that check it.
std::vector<std::string> message_keys();

// A statement or query that failed: the messages in the order the server sent them.
class sql_failure : public std::exception {
 public:
  explicit sql_failure(std::vector<sql_message> messages) : messages_(std::move(messages)) {}
  explicit sql_failure(sql_message m) : messages_{std::move(m)} {}
  const std::vector<sql_message>& messages() const { return messages_; }
  const char* what() const noexcept override { return messages_.empty() ? "" : messages_.front().text.c_str(); }

 private:
  std::vector<sql_message> messages_;
};

[[noreturn]] inline void fail_with(std::string_view key, std::initializer_list<std::string> args = {}) {
  throw sql_failure(make_message(key, args));
}

}  // namespace sim
