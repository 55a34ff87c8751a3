// The administrator-server stand-in's policy: how it answers each kind of message, and the faults
// it plays. One rule per line, "<selector> <action>", '#' starts a comment:
//
//   selector  greeting            the TLS greeting (before anything is read)
//             <command>           messages of that command (the element's tag)
//             <command>/<type>    ... of that command and "type" attribute
//             *                   any message
//   action    ack                 the default answer: <ack msgver="1" errno="0"/>
//             error:N:TEXT        the answer carries errno N and errdesc TEXT
//             silent              no answer (the connection stays open until the peer leaves)
//             garbage             an answer that is not XML
//             close               the connection closed instead of an answer
//             delay:S             the answer after S seconds
//             plain               the answer as a plain frame, outside a capsule
//             no-continue:N       after N "continue" answers, one without the attribute
//             echo                (adhoc) the request's own work order, under its wid
//             template:FILE       (adhoc) the work order in FILE, under the request's wid
//             wrong-wid           (adhoc) the work order under another wid
//             requestwid          (adhoc) under another wid, with "requestwid" the asked one
//
// The first rule whose selector matches wins, command/type before command before "*". Without a
// rule a message is acknowledged (adhoc requests echoed) and the greeting is sent. A policy is a
// plain value, read once and then only read; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mcs {

enum class action_kind {
  ack,
  error,
  silent,
  garbage,
  close,
  delay,
  plain,
  no_continue,
  echo,
  templ,
  wrong_wid,
  requestwid
};

struct action {
  action_kind kind = action_kind::ack;
  int32_t number = 0;  // errno, seconds or the number of continue answers
  std::string text;    // errdesc or the template's file
};

struct rule {
  std::string selector;
  action what;
};

class policy {
 public:
  policy() = default;
  // Reads the rules of a text; false with the line and cause in error.
  bool parse(const std::string& text, std::string& error);
  // Adds one rule ("<selector> <action>"); false with the cause in error.
  bool add(const std::string& line, std::string& error);

  // The action for a message of the command and type, and for the greeting.
  action for_message(const std::string& command, const std::string& type) const;
  action for_greeting() const;

  const std::vector<rule>& rules() const { return rules_; }

 private:
  std::optional<action> find(const std::string& selector) const;
  std::vector<rule> rules_;
};

// An action from its text ("error:5:no such client"); nullopt when it names none.
std::optional<action> parse_action(const std::string& text);

}  // namespace mcs
