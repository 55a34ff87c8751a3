/*
 * Looks up server messages by key in a table parsed from the built-in TSV text, fills their holes
 * and formats them as client lines. The table is built on first use and then only read;
 * make_message and message_keys both go through table(). The two line functions need just a
 * finished sql_message.
 */
#include "messages.h"

#include <map>

#include "sim_error.h"
#include "tsv.h"

namespace sim {

extern const char kErrorsTsv[];

namespace {

struct message_entry {
  int number = 0;
  int level = 16;
  std::string text;
  size_t holes = 0;
};

// Initialising a function-local static runs once even with several threads calling. The map is
// never deleted, so it stays usable while other statics are destroyed. A key that appears twice
// keeps its later row.
const std::map<std::string, message_entry, std::less<>>& table() {
  static const auto* t = [] {
    auto* out = new std::map<std::string, message_entry, std::less<>>;
    tsv_doc doc = tsv_doc::parse(kErrorsTsv, "errors.tsv");
    const tsv_table& rows = doc.require("error", {"key", "msg", "level", "text"});
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      message_entry e;
      e.number = static_cast<int>(to_int(rows.at(i, "msg"), "errors.tsv msg"));
      e.level = static_cast<int>(to_int(rows.at(i, "level"), "errors.tsv level"));
      e.text = rows.at(i, "text");
      for (size_t at = e.text.find("%s"); at != std::string::npos; at = e.text.find("%s", at + 2)) ++e.holes;
      (*out)[rows.at(i, "key")] = std::move(e);
    }
    return out;
  }();
  return *t;
}

}  // namespace

sql_message make_message(std::string_view key, std::initializer_list<std::string> args) {
  auto it = table().find(key);
  if (it == table().end()) throw sim_error("errors.tsv has no message '" + std::string(key) + "'");
  const message_entry& e = it->second;
  // This check is what keeps arg from running past the end of args below.
  if (args.size() != e.holes) {
    throw sim_error("message " + std::string(key) + " takes " + std::to_string(e.holes) + " values, not " +
                    std::to_string(args.size()));
  }
  sql_message m;
  m.number = e.number;
  m.level = e.level;
  auto arg = args.begin();
  for (size_t i = 0; i < e.text.size(); ++i) {
    // Only the template is scanned, so a "%s" inside an argument is copied as plain text.
    if (e.text.compare(i, 2, "%s") == 0) {
      m.text += *arg++;
      ++i;
    } else {
      m.text += e.text[i];
    }
  }
  return m;
}

std::string message_line(const sql_message& m) {
  if (m.info()) return m.text;
  return "Msg " + std::to_string(m.number) + ", Level " + std::to_string(m.level) + ", State " +
         std::to_string(m.state) + ", Line 1: " + m.text;
}

// Unlike message_line, this gives level 0 messages the full prefix too.
std::string error_line(const sql_message& m, std::string_view server) {
  return "Msg " + std::to_string(m.number) + ", Level " + std::to_string(m.level) + ", State " +
         std::to_string(m.state) + ", Server " + std::string(server) + ", Line 1: " + m.text;
}

std::vector<std::string> message_keys() {
  std::vector<std::string> out;
  for (const auto& [key, e] : table()) out.push_back(key);
  return out;
}

}  // namespace sim
