// Tests only: restore targets, the restore work order as the agent sends it, the plug-in's options
// for engine runs against an engine stand-in install, and a restore driver whose steps the tests
// call one by one.
#pragma once

#include <algorithm>
#include <string>

#include "ctl/ctl_message.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/shell/wrapup_test_support.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/sql/upath_sql.h"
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

// The options an engine run reads, for the install's engine.
inline void set_engine_options(qksql_config_flags& o, const engine_setup& setup) {
  o.bindir = ustring(setup.bindir.c_str());
  o.vardir = ustring(setup.vardir.c_str());
  o.sysdir = ustring(setup.sysdir.c_str());
  o.account = ustring(setup.account.c_str());
  o.id = ustring(setup.id.c_str());
  o.password = ustring(setup.password.c_str());
  o.subprocesstimeoutsecs = kTestEngineStartWaitSecs;
  o.aftercanceldelaysecs = 1;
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

// A restore driver whose thread is never started: the tests call its steps.
class restore_driver : public qksql_restore_assist {
 public:
  using qksql_restore_assist::qksql_restore_assist;
  using qksql_restore_assist::redirect_to_file;
  void ticket(const ustring& id) { ticket_id_ = id; }
  void expanded(uint64_t count) { expanded_targets_count_ = count; }
};

}  // namespace restore_test
