// What the restore driver's tests share: a driver that is never started, with its metadata
// document, log_tail_targets and options within reach; the fixture documents of testdata/; a
// target list written as text with its marks, so a table row reads as the restore order it expects;
// the restore work order as the agent sends it, the options of engine runs against an engine
// stand-in install, and sub-work orders written one line per part.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl_message.h"
#include "ctl/ctl_table.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/shell/wrapup_test_support.h"
#include "sqlplugin/sql/upath_sql.h"
#include "sqlplugin/tasks/target_marks.h"
#include "xml/workorder.h"

namespace restore_test {

// A target from its text "server/database[/key]" ("\" between server and instance).
inline upath_sql entry(const std::string& text) {
  const int32_t depth = std::count(text.begin(), text.end(), '/') + 1;
  return upath_sql(ustring(text.c_str()), depth, ustring("/"), false);
}

// The agent's restore work order of backup labelnum.
inline ctl_messagep restore_order(const std::string& labelnum) {
  ctl_messagep order = sup_test::work_order(ctl_mtype::restore);
  workorder flags(order->element());
  flags.add_agent_directive(ustring("labelnum"), ustring(labelnum.c_str()), 0, ustring());
  flags.merge_into_message(order->element());
  return order;
}

// A sub-work order as one line per part, in order: the tag with its ids, then each section with
// its flags (name=value) or its target names; the flags' type must be "string" and carry no
// plug-in number.
inline std::string order_image(const ctl_messagep& message) {
  const xml_messagep& e = message->element();
  std::string out = e->tag.to_std();
  for (const char* a : {"pid", "pidnum", "wid", "cid"}) out += std::string(" ") + a + "=" + e->get(ustring(a)).to_std();
  out += "\n";
  for (const xml_messagep& section : e->children) {
    out += section->tag.to_std() + ":";
    for (const xml_messagep& item : section->children) {
      if (item->tag.equals(ustring("flag"))) {
        out += " " + item->get_unescaped(ustring("name")).to_std() + "=" + item->get_unescaped(ustring("value")).to_std();
        if (!item->get(ustring("type")).equals(ustring("string")) || item->exists(ustring("pidnum"))) out += "(!)";
      } else {
        out += " " + item->get_unescaped(ustring("name")).to_std();
      }
    }
    out += "\n";
  }
  return out;
}


inline std::filesystem::path testdata(const char* name) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

// The root element of a fixture document.
inline xml_messagep fixture(const char* name) {
  std::ifstream in(testdata(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return xml_messagep(new xml_message(ustring(text.str().c_str()), false, false));
}

inline upath_sql target(const char* text) { return upath_sql(ustring(text), 3, ustring("/"), false); }

// "server/database/key" with the marks that differ from a fresh target: +norecovery, +latest,
// +system (is_system), +single (the task machinery's system-database mark), +files
// (files_selected), +online; targets joined with ",".
inline std::string texts(const upath_sql_list& list) {
  std::string out;
  for (const upath_sql& t : list) {
    if (!out.empty()) out += ",";
    out += t.image(ustring("/")).to_std();
    if (t.get_norecovery()) out += "+norecovery";
    if (t.latest_backup) out += "+latest";
    if (t.is_system) out += "+system";
    if (target_marks::system_database(t)) out += "+single";
    if (t.file_restore) out += "+files";
    if (t.workflow_flag_6) out += "+online";
  }
  return out;
}

// The driver with its protected state open to the tests.
class restore_driver : public qksql_restore_assist {
 public:
  using qksql_restore_assist::qksql_restore_assist;
  using qksql_restore_assist::exclude_list_;
  using qksql_restore_assist::expand_targets;
  using qksql_restore_assist::include_list_;
  using qksql_restore_assist::local_metadata_container;
  using qksql_restore_assist::log_tail_targets_;
  using qksql_restore_assist::metadata_;
  using qksql_restore_assist::target_list_;
  using qksql_restore_assist::redirect_to_file;
  void ticket(const ustring& id) { ticket_id_ = id; }
  void expanded(uint64_t count) { expanded_targets_count_ = count; }

  // What the store answers of a tail-log backup: the label of the visible backup that holds it
  // ("" none), and the tails it was asked of.
  std::string tail_view = "9";
  std::vector<std::string> tails_asked;

 protected:
  // The tests' points in time are on this machine's clock: no server is asked for its own.
  bool server_clock(int64_t&) const override { return false; }
  ustring stored_tail_view(const upath_sql& tail, const ustring& chain_label) override {
    tails_asked.push_back(tail.image(ustring("/")).to_std() + "|" + chain_label.to_std());
    return ustring(tail_view.c_str());
  }
};

class restore_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = new restore_driver(&table, &options, sup_test::work_order(ctl_message::type::restore));
  }
  restore_driver& driver() { return *static_cast<restore_driver*>(driver_.get()); }
  void load(const char* name) { driver().metadata_ = qksql_metadata(fixture(name)); }

  qksql_config_flags options;
  ctl_table table;
  qksql_assistp driver_;
};

}  // namespace restore_test
