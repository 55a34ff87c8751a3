// The work order's target list: validity and its Error, the server and instance of the targets, the
// one-database rule of a restore under a new name, look-ups without regard to case, the online
// recovery mark, and what copies and narrowed lists keep.
#include "sqlplugin/shell/target_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"

namespace target_container_tests {

namespace {

upath_sql target(const char* text) { return upath_sql(ustring(text), 3, ustring("/"), false); }

upath_sql_list targets(std::initializer_list<const char*> texts) {
  upath_sql_list list;
  for (const char* t : texts) list.push_back(target(t));
  return list;
}

int count_of(const line_capture& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines.lines()) n += l.find(text) != std::string::npos;
  return n;
}

const char kNoTargets[] = "No targets after expansion!";

TEST(target_container, an_empty_list_is_invalid_each_time_it_is_asked) {
  line_capture lines;
  target_container list;
  EXPECT_FALSE(list.is_valid());
  EXPECT_FALSE(list.is_valid());
  EXPECT_TRUE(list.get_sqlserver().isempty());
  EXPECT_EQ(count_of(lines, kNoTargets), 3);

  target_container full(targets({"srv/a/f-1"}));
  EXPECT_TRUE(full.is_valid());
  EXPECT_FALSE(full.update_list(upath_sql_list()));
  EXPECT_EQ(full.size(), 0);
  EXPECT_EQ(count_of(lines, kNoTargets), 4);
}

TEST(target_container, server_name_and_instance) {
  target_container list(targets({"host\\inst/db/f-1", "other/db2/f-2"}));
  EXPECT_STREQ(list.get_sqlserver().c_str(), "host\\inst");
  EXPECT_FALSE(list.set_sqlserver(ustring()));
  EXPECT_STREQ(list.get_sqlserver().c_str(), "host\\inst") << "an empty name changes nothing";
  EXPECT_TRUE(list.set_sqlserver(ustring("REPLICA2\\inst")));
  for (const upath_sql& t : list.get_list()) EXPECT_STREQ(t.servername().c_str(), "REPLICA2\\inst");

  // The instance of the first target's own server, kept once found, even after the list changed.
  EXPECT_STREQ(list.get_instance().c_str(), "inst");
  EXPECT_TRUE(list.update_list(targets({"plain/db/f-1"})));
  EXPECT_STREQ(list.get_instance().c_str(), "inst");

  target_container default_instance(targets({"host/db/f-1"}));
  EXPECT_TRUE(default_instance.get_instance().isempty());
  EXPECT_TRUE(target_container().get_instance().isempty());
}

TEST(target_container, a_restore_under_a_new_name_covers_one_database) {
  struct row {
    std::initializer_list<const char*> list;
    bool valid_with_new_name;
  };
  const row rows[] = {
      {{"s/a/f-1", "s/a/i-2"}, true},   // one full backup and its log
      {{"s/a/f-1", "s/b/f-3"}, false},  // two full backups
      {{"s/a", "s/b"}, false},          // a target without a key stands for its full backup
      {{"s/a/F-1", "s/b/f-3"}, true},   // the kind compares exactly
      {{"s/a/d-2"}, true},
  };
  for (const row& r : rows) {
    line_capture lines;
    const target_container list(targets(r.list));
    qksql_config_flags options;
    EXPECT_TRUE(list.is_valid(options)) << "no new name: any list";
    options.newdbname = "Sales_copy";
    EXPECT_EQ(list.is_valid(options), r.valid_with_new_name) << *r.list.begin();
    EXPECT_EQ(count_of(lines, "The restore cannot be performed if more than one database is selected."),
              r.valid_with_new_name ? 0 : 1);
  }
  qksql_config_flags options;
  options.newdbname = "x";
  EXPECT_FALSE(target_container().is_valid(options));
}

TEST(target_container, look_ups_ignore_case_and_read_the_online_recovery_mark) {
  upath_sql_list list = targets({"srv\\inst/sales/f-4", "srv\\inst/orders/f-4"});
  list[1].workflow_flag_6 = true;  // an online file restore
  const target_container c(list);
  int32_t position = -1;
  EXPECT_TRUE(c.contains(target("SRV\\Inst/Sales/f-4"), position));
  EXPECT_EQ(position, 0);
  EXPECT_TRUE(c.contains(target("srv\\INST/ORDERS/F-4"), position));
  EXPECT_EQ(position, 1);
  EXPECT_FALSE(c.contains(target("srv\\inst/sales/f-5"), position));
  EXPECT_TRUE(target_container::contains(list, target("SRV\\INST/SALES/F-4")));
  EXPECT_FALSE(target_container::contains(upath_sql_list(), target("srv/sales/f-4")));

  EXPECT_FALSE(c.contains_online_recovery(target("srv\\inst/sales/f-4")));
  EXPECT_TRUE(c.contains_online_recovery(target("SRV\\INST/orders/f-4")));
  EXPECT_FALSE(c.contains_online_recovery(target("srv\\inst/missing/f-4")));
  EXPECT_FALSE(c.contains_online_recovery(upath_sql()));
}

TEST(target_container, copies_and_narrowed_lists_keep_the_switches) {
  target_container c(targets({"host\\inst/a/f-1"}), true, false);
  c.set_is_pit_recovery();
  c.set_online_recovery(true);
  EXPECT_STREQ(c.get_instance().c_str(), "inst");

  const target_container copy(c);
  EXPECT_TRUE(copy.is_snapup());
  EXPECT_TRUE(copy.is_pit_recovery());
  EXPECT_TRUE(copy.online_recovery());
  EXPECT_FALSE(copy.is_validate());

  // A list built from another list's switches starts without its instance.
  target_container built(targets({"other\\x/b/f-2"}), c);
  EXPECT_TRUE(built.is_snapup());
  EXPECT_TRUE(built.is_pit_recovery());
  EXPECT_TRUE(built.online_recovery());
  EXPECT_STREQ(built.get_instance().c_str(), "x");
  EXPECT_TRUE(built.viewnum().isempty());

  // Narrowing keeps the switches; add appends in order and empties what it took.
  EXPECT_TRUE(c.update_list(targets({"s/b/f-1"})));
  EXPECT_TRUE(c.is_pit_recovery());
  upath_sql_list more = targets({"s/c/f-1", "s/d/f-1"});
  c.add(more);
  EXPECT_TRUE(more.empty());
  std::vector<std::string> texts;
  for (const upath_sql& t : c.get_list()) texts.push_back(t.image("/").c_str());
  EXPECT_EQ(texts, (std::vector<std::string>{"s/b/f-1", "s/c/f-1", "s/d/f-1"}));

  const target_container plain(targets({"s/a/f-1"}));
  EXPECT_FALSE(plain.is_snapup() || plain.is_validate() || plain.is_pit_recovery() || plain.online_recovery());
}

TEST(target_container, log_list_names_every_target) {
  line_capture lines;
  target_container(targets({"host\\inst/a/f-1", "host/b"})).log_list();
  EXPECT_EQ(count_of(lines, "Targets count 2"), 1);
  EXPECT_EQ(count_of(lines, "    target[0] = 'host\\inst/a/f-1'"), 1);
  EXPECT_EQ(count_of(lines, "    target[1] = 'host/b'"), 1);
}

}  // namespace

}  // namespace target_container_tests
