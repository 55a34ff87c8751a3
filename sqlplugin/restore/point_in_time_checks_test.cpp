// Point-in-time checks: the date-time texts under UTC and a zone with daylight saving, which
// databases the selected backups or the tail-log backup take to the point, and the cut of each
// chain at the point or the mark.
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/seeds_test.h"
#include "sqlplugin/restore/restore_checks_test_support.h"
#include "text/zone_guard_test.h"

namespace checks_test {

namespace {

// Instance H. A: f-0, i-1, i-2, i-3 a thousand seconds apart from 1000000000 (2001-09-09T01:46:40).
// D: f-0, d-1, i-2, d-3, i-4. L: f-0, i-1, d-2, the newest log later than all. S: a full backup
// alone with a newer log time. M: marks "pay" in i-2 and i-4, "Pay" in i-1. N: a full backup taken
// after a differential and a log backup of an earlier chain, whose times its record keeps.
const char kStored[] =
    "<sqlmetadata version=\"1.1\"><instance name=\"H\">"
    "<database name=\"A\" last_full_backup=\"1000000000\" last_incremental_backup=\"1000003000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/><backup_data name=\"i-1\" backup_time=\"1000001000\"/>"
    "<backup_data name=\"i-2\" backup_time=\"1000002000\"/><backup_data name=\"i-3\" backup_time=\"1000003000\"/>"
    "</database>"
    "<database name=\"D\" last_full_backup=\"1000000000\" last_incremental_backup=\"1000004000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/><backup_data name=\"d-1\" backup_time=\"1000001000\"/>"
    "<backup_data name=\"i-2\" backup_time=\"1000002000\"/><backup_data name=\"d-3\" backup_time=\"1000003000\"/>"
    "<backup_data name=\"i-4\" backup_time=\"1000004000\"/></database>"
    "<database name=\"L\" last_full_backup=\"1000000000\" last_incremental_backup=\"1000003000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/><backup_data name=\"i-1\" backup_time=\"1000001000\"/>"
    "<backup_data name=\"d-2\" backup_time=\"1000002000\"/></database>"
    "<database name=\"S\" last_full_backup=\"1000000000\" last_incremental_backup=\"1000005000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/></database>"
    "<database name=\"M\" last_full_backup=\"1000000000\" last_incremental_backup=\"1000004000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/>"
    "<backup_data name=\"i-1\" backup_time=\"1000001000\"><mark_data mark_name=\"Pay\" mark_time=\"1000000900\"/>"
    "</backup_data>"
    "<backup_data name=\"i-2\" backup_time=\"1000002000\"><mark_data mark_name=\"x\" mark_time=\"1000001500\"/>"
    "<mark_data mark_name=\"pay\" mark_time=\"1000001900\"/></backup_data>"
    "<backup_data name=\"i-3\" backup_time=\"1000003000\"/>"
    "<backup_data name=\"i-4\" backup_time=\"1000004000\"><mark_data mark_name=\"pay\" mark_time=\"1000003900\"/>"
    "</backup_data></database>"
    "<database name=\"T\" last_full_backup=\"1000000000\" last_incremental_backup=\"1000000000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/></database>"
    "<database name=\"N\" last_full_backup=\"1000002000\" last_differentail_backup=\"1000000500\" "
    "last_incremental_backup=\"1000001000\"><backup_data name=\"f-4\" backup_time=\"1000002000\"/></database>"
    "<database name=\"V\" last_full_backup=\"1000000000\" last_differentail_backup=\"1000003000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/><backup_data name=\"d-1\" backup_time=\"1000003000\"/>"
    "</database>"
    "</instance></sqlmetadata>";

// The tail-log backup of T, merged into a document of its own.
const char kTailLog[] =
    "<sqlmetadata version=\"1.1\"><instance name=\"H\"><database name=\"T\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/><backup_data name=\"i-1\" backup_time=\"1000006000\"/>"
    "</database></instance></sqlmetadata>";

}  // namespace

TEST_F(restore_checks_test, date_time_texts_under_utc_and_a_daylight_saving_zone) {
  // now: 2015-07-01T12:00:00 UTC, in summer time in Berlin (+2 h); 2041-01-01T00:00:00 for 2040.
  constexpr int64_t kJuly2015 = 1435752000, kYear2041 = 2240524800;
  struct row {
    const char* text;
    int64_t now;
    int64_t utc;     // the seconds value, or the error number under UTC
    int64_t berlin;  // the same in Europe/Berlin
  } rows[] = {
      {"2015-06-01T12:00:00", kJuly2015, 1433160000, 1433160000},
      {"2016-02-29T00:00:00", 1500000000, 1456704000, 1456704000},
      {"2040-01-01T00:00:00", kYear2041, 2208988800, 2208988800},
      {"2015-02-30T10:00:00", kJuly2015, 11975, 11975},
      {"2015-02-29T10:00:00", kJuly2015, 11975, 11975},
      {"2015-04-31T10:00:00", kJuly2015, 11975, 11975},
      {"1900-01-01T00:00:00", kJuly2015, 11976, 11976},
      {"1970-01-01T00:00:00", kJuly2015, 11976, 11976},
      {"2015-06-01T12:00", kJuly2015, 11974, 11974},
      {"2015-06-01 12:00:00", kJuly2015, 11974, 11974},
      {"2015-13-01T12:00:00", kJuly2015, 11974, 11974},
      {"2015-06-01T12:00:00Z", kJuly2015, 11974, 11974},
      {"", kJuly2015, 11974, 11974},
      // The text is local wall-clock time: half an hour after UTC now is still past in Berlin.
      {"2015-07-01T12:30:00", kJuly2015, 15771, 1435753800},
      {"2015-07-01T12:00:00", kJuly2015, 15771, 1435752000},
      {"2015-07-01T14:00:00", kJuly2015, 15771, 15771},
      {"2040-01-01T00:00:00", kJuly2015, 15771, 15771},
  };
  for (const char* zone : kZones) {
    zone_guard pinned(zone);
    const bool berlin = std::string(zone) != "UTC";
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(zone) + " " + r.text);
      d().now = r.now;
      line_capture lines;
      int64_t seconds = -1;
      const bool ok = d().Time2Seconds(ustring(r.text), seconds);
      const int64_t expected = berlin ? r.berlin : r.utc;
      if (expected > 20000) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(seconds, expected);
        EXPECT_TRUE(numbers(lines).empty()) << ::testing::PrintToString(lines.lines());
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(seconds, -1);
        EXPECT_EQ(numbers(lines), std::vector<int>{static_cast<int>(expected)})
            << ::testing::PrintToString(lines.lines());
      }
    }
  }
  // The refusal of a future time names both times, now in local time.
  zone_guard pinned("Europe/Berlin");
  d().now = kJuly2015;
  line_capture lines;
  int64_t seconds = 0;
  EXPECT_FALSE(d().Time2Seconds(ustring("2015-07-01T14:00:00"), seconds));
  EXPECT_TRUE(lines.contains("(2015-07-01T14:00:00) is not earlier than the current date-time (2015-07-01 14:00:00)"))
      << ::testing::PrintToString(lines.lines());
}

TEST_F(restore_checks_test, verify_pit_keeps_or_drops_each_database) {
  struct row {
    const char* name;
    const char* point;
    const char* database;
    upath_sql_list selected;  // the restore targets
    bool tail_log_mode = false;
    bool latest = true;
    const char* last_full = "7";  // "" : not found
    bool restored_after_full = false;
    std::string kept;  // the database entry left, with its marks
    std::vector<int> errors;
  } rows[] = {
      {"the point at the full backup's time", "2001-09-09T01:46:40", "H/A", targets({"H/A/f-0", "H/A/i-1"}), false,
       true, "7", false, "", {0, 11958}},
      {"inside the selected chain", "2001-09-09T02:28:20", "H/A",
       targets({"H/A/f-0", "H/A/i-1", "H/A/i-2", "H/A/i-3"}), false, true, "7", false, "H/A", {}},
      {"the holding backup not selected", "2001-09-09T02:28:20", "H/A", targets({"H/A/f-0", "H/A/i-1", "H/A/i-2"}),
       false, true, "7", false, "", {11957, 11958}},
      {"a selected key the metadata lacks", "2001-09-09T02:28:20", "H/A", targets({"H/A/f-0", "H/A/i-9"}), false,
       true, "7", false, "", {11956, 11958}},
      {"after the newest log, tail-log mode off", "2001-09-09T04:16:40", "H/A", targets({"H/A/f-0"}), false, true, "7",
       false, "", {11962, 11958}},
      {"after the newest log, tail-log backup possible", "2001-09-09T04:16:40", "H/A", targets({"H/A/f-0"}), true,
       true, "7", false, "H/A+tail", {}},
      {"no last full backup found", "2001-09-09T04:16:40", "H/A", targets({"H/A/f-0"}), true, true, "", false, "",
       {11952, 11958}},
      {"restored after its last full backup", "2001-09-09T04:16:40", "H/A", targets({"H/A/f-0"}), true, true, "7",
       true, "", {11953, 11958}},
      {"not the last backup session", "2001-09-09T04:16:40", "H/A", targets({"H/A/f-0"}), true, true, "8", false, "",
       {11954, 11958}},
      {"not the latest backup selected", "2001-09-09T04:16:40", "H/A", targets({"H/A/f-0"}), true, false, "7", false,
       "", {11955, 11958}},
      {"one recorded backup ending before the point", "2001-09-09T02:11:40", "H/S", targets({"H/S/f-0"}), true, true,
       "7", false, "", {15767, 11958}},
      {"in the last differential, tail-log mode", "2001-09-09T02:11:40", "H/L", targets({"H/L/f-0", "H/L/d-2"}), true,
       true, "7", false, "H/L+tail", {}},
      {"in the last differential, tail-log mode off", "2001-09-09T02:11:40", "H/L", targets({"H/L/f-0", "H/L/d-2"}),
       false, true, "7", false, "", {14303, 11958}},
      {"a differential followed by logs", "2001-09-09T02:28:20", "H/D",
       targets({"H/D/f-0", "H/D/d-1", "H/D/i-2", "H/D/d-3"}), false, true, "7", false, "", {11957, 11958}},
  };
  for (const char* zone : kZones) {
    zone_guard pinned(zone);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(zone) + ": " + r.name);
      driver = new checked_restore(&table, &options, ctl_messagep());
      d().metadata = parsed(kStored);
      options.pitormarkstr = r.point;
      options.labelnum = "7";
      d().set_tail_log_mode(r.tail_log_mode);
      if (*r.last_full) d().last_full[r.database] = r.last_full;
      if (r.restored_after_full) d().restored_after_full.push_back(r.database);
      upath_sql database = target(r.database);
      if (r.latest) restore_marks::set_latest_backup(database, true);
      d().databases().update_list({database});
      target_container restore(r.selected);
      line_capture lines;
      EXPECT_EQ(d().verify_pit(restore), !r.kept.empty());
      EXPECT_EQ(numbers(lines), r.errors) << ::testing::PrintToString(lines.lines());
      // A tail-log backup the refusal requires names the option that takes it.
      if (!r.errors.empty() && r.errors.front() == 14303)
        EXPECT_TRUE(lines.contains("Database " + std::string(r.database) +
                                   " will be skipped because a tail-log backup is required to correctly perform "
                                   "point-in-time recovery: set the option logtail=true to back the tail of its log "
                                   "up first."))
            << ::testing::PrintToString(lines.lines());
      EXPECT_EQ(d().skips(), r.kept.empty() ? 1 : 0);
      // A check that keeps nothing leaves the list as it was.
      EXPECT_EQ(texts(d().databases().get_list()), r.kept.empty() ? r.database : r.kept);
    }
  }
}

TEST_F(restore_checks_test, verify_pit_filters_several_databases_in_one_run) {
  d().metadata = parsed(kStored);
  options.pitormarkstr = "2001-09-09T02:28:20";
  d().databases().update_list(targets({"H/A", "H/S", "H/D", "H/Gone"}));
  target_container restore(targets({"H/A/f-0", "H/A/i-1", "H/A/i-2", "H/A/i-3", "H/S/f-0", "H/D/f-0", "H/D/d-1",
                                    "H/D/i-2", "H/D/d-3", "H/D/i-4"}));
  line_capture lines;
  EXPECT_TRUE(d().verify_pit(restore));
  // S: one backup before the point; Gone: no record, so its times are 0 and only a tail log helps.
  EXPECT_EQ(texts(d().databases().get_list()), "H/A,H/D");
  EXPECT_EQ(numbers(lines), (std::vector<int>{15767, 11962}));
  EXPECT_EQ(d().skips(), 2);
  EXPECT_TRUE(lines.contains("Database (H/S) will be skipped because Point-in-Time recovery to specified date and "
                             "time cannot be performed.  \nTo recover"))
      << ::testing::PrintToString(lines.lines());
}

// A point that no log backup of the selected chain holds names the last log backup before it, or
// the full backup when none follows it: not the log or differential backup of an earlier chain that
// a full backup's record names, nor a differential, which holds no log, even one ending after the
// point.
TEST_F(restore_checks_test, a_point_no_log_backup_holds_names_the_last_log_backup_or_the_full) {
  zone_guard pinned("UTC");
  const struct {
    const char* name;
    const char* database;
    const char* selected;
    const char* point;
    std::string says;
  } rows[] = {
      {"after the last log backup", "H/A", "H/A/i-3", "2001-09-09T03:00:00",
       "Database H/A will be skipped: the last log backup of its selected chain ends at 2001-09-09T02:36:40 on the "
       "SQL Server's clock, not after the point in time 2001-09-09T03:00:00; set the option logtail=true"},
      {"a full whose record names an earlier chain", "H/N", "H/N/f-4", "2001-09-09T03:00:00",
       "Database H/N will be skipped: its selected chain holds no log backup after its full backup, which ends at "
       "2001-09-09T02:20:00 on the SQL Server's clock, not after the point in time 2001-09-09T03:00:00; set the option "
       "logtail=true"},
      {"a differential ending after the point", "H/V", "H/V/d-1", "2001-09-09T02:03:20",
       "Database H/V will be skipped: its selected chain holds no log backup after its full backup, which ends at "
       "2001-09-09T01:46:40 on the SQL Server's clock, not after the point in time 2001-09-09T02:03:20; set the option "
       "logtail=true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    driver = new checked_restore(&table, &options, ctl_messagep());
    d().metadata = parsed(kStored);
    options.pitormarkstr = row.point;
    d().databases().update_list(targets({row.database}));
    target_container restore(targets({row.selected}));
    line_capture lines;
    EXPECT_FALSE(d().verify_pit(restore));
    EXPECT_EQ(numbers(lines), (std::vector<int>{11962, 11958}));
    EXPECT_TRUE(lines.contains(row.says)) << ::testing::PrintToString(lines.lines());
  }
}

// A time as the refusals write it, in UTC.
std::string utc_text(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm fields {};
  gmtime_r(&t, &fields);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  return text;
}

// The family of a point anywhere among a chain's backups. From a seed, each member draws a chain of
// one database as a label selects it: its full backup, then up to five differential and log backups
// at drawn times; the database record's last times as the backup writes them (each its chain's own
// newest of the kind, else, as a full backup's record does, an earlier chain's); and a point before,
// at, between or after the backups' ends. Whatever is drawn, the database is kept only where a
// selected log backup ends after the point (it holds it), and a refusal for a missing log names a
// backup of the chain that ends at the time it gives, not after the point. CI runs the seeds below;
// QK_PIT_SEEDS ("7" or "1-20") runs others. A failure names its seed, its member and the chain.
TEST_F(restore_checks_test, a_point_anywhere_in_a_drawn_chain_is_kept_or_refused_truly) {
  zone_guard pinned("UTC");
  for (const uint64_t seed : testseeds::seeds_of("QK_PIT_SEEDS", {1, 2, 3})) {
    std::mt19937_64 draw(seed);
    const auto between = [&draw](int64_t low, int64_t high) {
      return std::uniform_int_distribution<int64_t>(low, high)(draw);
    };
    for (int member = 0; member < 64; ++member) {
      // The chain, oldest first: f-0, then d-N or i-N.
      const int64_t full = 1000000000;
      std::vector<std::pair<std::string, int64_t>> chain = {{"f-0", full}};
      int64_t end = full, last_log = 0, last_differential = 0;
      for (int64_t n = 1, count = between(0, 5); n <= count; ++n) {
        end += between(1, 900);
        const bool log = between(0, 1) == 1;
        chain.emplace_back((log ? "i-" : "d-") + std::to_string(n), end);
        (log ? last_log : last_differential) = end;
      }
      // A kind the chain has none of: nothing recorded, or an earlier chain's newest.
      const bool own_log = last_log > 0;
      if (!own_log && between(0, 1)) last_log = full - between(1, 5000);
      if (last_differential == 0 && between(0, 1)) last_differential = full - between(1, 5000);
      // Before, at or after the full backup, at a backup's end, between the ends, after the last.
      int64_t point = 0;
      switch (between(0, 3)) {
        case 0:
          point = full + between(-100, 0);
          break;
        case 1:
          point = chain[static_cast<size_t>(between(0, static_cast<int64_t>(chain.size()) - 1))].second;
          break;
        case 2:
          point = between(full + 1, end + 1);
          break;
        default:
          point = end + between(1, 1000);
          break;
      }
      std::string document =
          "<sqlmetadata version=\"1.1\"><instance name=\"H\"><database name=\"G\" last_full_backup=\"" +
          std::to_string(full) + "\"";
      if (last_log) document += " last_incremental_backup=\"" + std::to_string(last_log) + "\"";
      if (last_differential) document += " last_differentail_backup=\"" + std::to_string(last_differential) + "\"";
      document += ">";
      upath_sql_list selected;
      std::string drawn = "chain";
      for (const auto& [name, at] : chain) {
        document += "<backup_data name=\"" + name + "\" backup_time=\"" + std::to_string(at) + "\"/>";
        selected.push_back(target("H/G/" + name));
        drawn += " " + name + "@" + utc_text(at);
      }
      document += "</database></instance></sqlmetadata>";
      drawn += ", record log " + std::to_string(last_log) + " differential " + std::to_string(last_differential) +
               ", point " + utc_text(point);
      SCOPED_TRACE("seed " + std::to_string(seed) + " (QK_PIT_SEEDS=" + std::to_string(seed) + ") member " +
                   std::to_string(member) + ": " + drawn);

      driver = new checked_restore(&table, &options, ctl_messagep());
      d().metadata = parsed(document.c_str());
      options.pitormarkstr = utc_text(point).c_str();
      d().databases().update_list(targets({"H/G"}));
      target_container restore(selected);
      line_capture lines;
      const bool kept = d().verify_pit(restore);

      // Kept only where a log backup of the chain ends after the point.
      bool held = false;
      for (const auto& [name, at] : chain) held = held || (name[0] == 'i' && at > point);
      EXPECT_EQ(kept, point > full && held) << ::testing::PrintToString(lines.lines());
      if (kept) {
        EXPECT_TRUE(numbers(lines).empty()) << ::testing::PrintToString(lines.lines());
        continue;
      }
      // A point not after the full backup is refused as one, naming both times.
      if (point <= full) {
        EXPECT_EQ(numbers(lines), (std::vector<int>{0, 11958})) << ::testing::PrintToString(lines.lines());
        continue;
      }
      // A refusal for the missing log names the chain's last log backup, or its full backup, and
      // that backup's end: no log backup ends after the point, so it is not after it.
      EXPECT_EQ(numbers(lines), (std::vector<int>{11962, 11958})) << ::testing::PrintToString(lines.lines());
      int64_t named = full;
      for (const auto& [name, at] : chain)
        if (name[0] == 'i') named = at;
      const std::string says =
          own_log ? "the last log backup of its selected chain ends at " + utc_text(named)
                  : "its selected chain holds no log backup after its full backup, which ends at " + utc_text(named);
      EXPECT_TRUE(lines.contains("Database H/G will be skipped: " + says +
                                 " on the SQL Server's clock, not after the point in time " + utc_text(point) + ";"))
          << ::testing::PrintToString(lines.lines());
    }
  }
}

TEST_F(restore_checks_test, the_point_at_the_full_backup_names_both_times) {
  d().metadata = parsed(kStored);
  options.pitormarkstr = "2001-09-09T01:46:40";
  d().databases().update_list(targets({"H/A", "H/D"}));
  target_container restore(targets({"H/A/f-0", "H/D/f-0"}));
  line_capture lines;
  EXPECT_FALSE(d().verify_pit(restore));
  EXPECT_TRUE(lines.contains("Specified date-time (2001-09-09T01:46:40) can't be earlier than or same as the latest "
                             "database full backup finish time (2001-09-09T01:46:40) in the selected backup "
                             "sequence.\nDatabase H/A will be skipped."))
      << ::testing::PrintToString(lines.lines());
  EXPECT_EQ(d().skips(), 2);
  // A bad point in time stops the check before any database.
  options.pitormarkstr = "2001-09-09";
  lines.clear();
  EXPECT_FALSE(d().verify_pit(restore));
  EXPECT_EQ(numbers(lines), std::vector<int>{11974});
  EXPECT_EQ(d().skips(), 2);
}

TEST_F(restore_checks_test, pit_weed_cuts_each_chain_at_the_point_or_the_mark) {
  const upath_sql_list chains = [] {
    upath_sql_list all = targets({"H/A/f-0", "H/A/i-1", "H/A/i-2", "H/A/i-3", "H/D/f-0", "H/D/d-1", "H/D/i-2",
                                  "H/D/d-3", "H/D/i-4", "H/M/f-0", "H/M/i-1", "H/M/i-2", "H/M/i-3", "H/M/i-4",
                                  "H/T/f-0", "H/T/i-1", "H/Z/f-0"});
    // The tail-log backup of T; the earlier backups of a chain restore with norecovery.
    restore_marks::set_tail_log_restore(all[15], true);
    for (upath_sql& t : all)
      if (!t.element2().equals(ustring("i-1")) || !t.element1().equals(ustring("T"))) t.set_norecovery(true);
    return all;
  }();
  // Databases whose point or mark lies after their last backup, as the checks mark them before the
  // tail-log backup is taken.
  const auto into_the_tail = [](upath_sql_list databases) {
    for (upath_sql& d : databases) restore_marks::set_tail_log_restore(d, true);
    return databases;
  };
  struct row {
    const char* name;
    const char* method;
    const char* point;  // or the mark
    const char* aftertime;
    const char* recoveryoperation;
    upath_sql_list databases;
    std::string kept;
    std::vector<int> errors;
  } rows[] = {
      // Before the tail-log backup: a database whose point or mark lies in its tail keeps its whole
      // chain (from the last differential), every backup restoring; the tail follows and ends it.
      {"a point in the tail, before it is taken", "pointintime", "2001-09-09T04:16:40", "", "recovery",
       into_the_tail(targets({"H/A"})), "H/A/f-0+norec,H/A/i-1+norec,H/A/i-2+norec,H/A/i-3+norec", {}},
      {"a point in the tail after a differential", "pointintime", "2001-09-09T04:16:40", "", "recovery",
       into_the_tail(targets({"H/D"})), "H/D/f-0+norec,H/D/d-3+norec,H/D/i-4+norec", {}},
      {"a mark in the tail, before it is taken", "markname", "later", "", "recovery", into_the_tail(targets({"H/M"})),
       "H/M/f-0+norec,H/M/i-1+norec,H/M/i-2+norec,H/M/i-3+norec,H/M/i-4+norec", {}},
      {"inside the second of three logs", "pointintime", "2001-09-09T02:11:40", "", "recovery", targets({"H/A"}),
       "H/A/f-0+norec,H/A/i-1+norec,H/A/i-2", {}},
      {"the cut kept restoring when asked", "pointintime", "2001-09-09T02:11:40", "", "norecovery", targets({"H/A"}),
       "H/A/f-0+norec,H/A/i-1+norec,H/A/i-2+norec", {}},
      {"from the last differential before the point", "pointintime", "2001-09-09T02:45:00", "", "recovery",
       targets({"H/D"}), "H/D/f-0+norec,H/D/d-3+norec,H/D/i-4", {}},
      {"into the tail-log backup", "pointintime", "2001-09-09T03:00:00", "", "recovery", targets({"H/T"}),
       "H/T/f-0+norec,H/T/i-1+tail", {}},
      // Without a backup after the point the chain would end restoring: the database is dropped.
      {"no backup after the point", "pointintime", "2001-09-09T04:16:40", "", "recovery", targets({"H/A"}), "",
       {11957, 15760}},
      {"a full backup alone that recovers", "pointintime", "2001-09-09T04:16:40", "", "recovery", targets({"H/Z"}),
       "H/Z/f-0", {}},
      {"the first mark without an after-time", "markname", "pay", "", "recovery", targets({"H/M"}),
       "H/M/f-0+norec,H/M/i-1", {}},
      {"a mark after the after-time", "markname", "pay", "2001-09-09T02:28:20", "recovery", targets({"H/M"}),
       "H/M/f-0+norec,H/M/i-1+norec,H/M/i-2+norec,H/M/i-3+norec,H/M/i-4", {}},
      // With an after-time the name must match in its case too.
      {"the exact name after the after-time", "markname", "PAY", "2001-09-09T01:50:00", "recovery", targets({"H/M"}),
       "", {11964, 15760}},
      {"databases regrouped in the list's order, others dropped", "pointintime", "2001-09-09T02:11:40", "", "recovery",
       targets({"H/T", "H/A"}), "H/T/f-0+norec,H/T/i-1+tail,H/A/f-0+norec,H/A/i-1+norec,H/A/i-2", {}},
  };
  for (const char* zone : kZones) {
    zone_guard pinned(zone);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(zone) + ": " + r.name);
      driver = new checked_restore(&table, &options, ctl_messagep());
      d().metadata = parsed(kStored);
      d().taillog = parsed(kTailLog);
      options.pitormark = r.method;
      options.pitormarkstr = r.point;
      options.aftertime = r.aftertime;
      options.recoveryoperation = r.recoveryoperation;
      upath_sql_list chain = chains;
      // Z stands for a database whose full backup is its latest: it recovers.
      chain.back().set_norecovery(false);
      target_container restore(chain);
      line_capture lines;
      EXPECT_EQ(d().pit_weed_targets(target_container(r.databases), restore), !r.kept.empty());
      EXPECT_EQ(texts(restore.get_list()), r.kept);
      EXPECT_EQ(numbers(lines), r.errors) << ::testing::PrintToString(lines.lines());
      // Each dropped database is counted; the empty list's own error is not.
      EXPECT_EQ(d().skips(), r.kept.empty() ? 1 : 0);
    }
  }
}

// A point before a differential of the chain lies in the log backups taken before it. Where the
// chain holds the differential in place of them (G: its log backup after the differential does not
// go on from the full backup, one taken while the differential ran is not in the chain), the
// database is refused before anything is restored, naming the gap; where the log backup goes on
// from the full backup (K), the chain is cut there.
TEST_F(restore_checks_test, pit_weed_refuses_a_chain_that_passes_a_differential_without_its_logs) {
  zone_guard pinned("UTC");
  const auto database = [](const char* name, const char* log_first) {
    return std::string("<database name=\"") + name +
           "\"><backup_data name=\"f-0\" backup_time=\"1000000000\" first_lsn=\"100\" last_lsn=\"200\" "
           "checkpoint_lsn=\"150\"/><backup_data name=\"d-1\" backup_time=\"1000002000\" first_lsn=\"350\" "
           "last_lsn=\"360\" checkpoint_lsn=\"350\" differential_base_lsn=\"150\"/><backup_data name=\"i-2\" "
           "backup_time=\"1000003000\" first_lsn=\"" +
           log_first + "\" last_lsn=\"400\"/></database>";
  };
  const std::string stored = "<sqlmetadata version=\"1.1\"><instance name=\"H\">" + database("G", "300") +
                             database("K", "200") + "</instance></sqlmetadata>";
  d().metadata = parsed(stored.c_str());
  options.pitormark = "pointintime";
  options.pitormarkstr = "2001-09-09T02:03:20";
  target_container restore(targets({"H/G/f-0", "H/G/d-1", "H/G/i-2", "H/K/f-0", "H/K/d-1", "H/K/i-2"}));
  line_capture lines;
  EXPECT_TRUE(d().pit_weed_targets(target_container(targets({"H/G", "H/K"})), restore));
  EXPECT_EQ(texts(restore.get_list()), "H/K/f-0,H/K/i-2");
  EXPECT_TRUE(lines.contains("Database 'H/G' will be skipped because its backup chain has a gap at the point in time "
                             "or mark: it lies before differential backup H/G/d-1, in log backups the selected "
                             "backup's chain does not hold, and H/G/i-2 cannot be restored after H/G/f-0: "))
      << ::testing::PrintToString(lines.lines());
  EXPECT_EQ(d().skips(), 1);
}

TEST_F(restore_checks_test, pit_weed_counts_a_backup_it_cannot_read) {
  d().metadata = parsed(kStored);
  options.pitormark = "pointintime";
  options.pitormarkstr = "2001-09-09T02:11:40";
  // i-7 has no record: A is not restored; D is cut as usual.
  target_container restore(
      targets({"H/A/f-0", "H/A/i-7", "H/A/i-1", "H/A/i-2", "H/D/f-0", "H/D/d-1", "H/D/i-2", "H/D/d-3", "H/D/i-4"}));
  line_capture lines;
  EXPECT_TRUE(d().pit_weed_targets(target_container(targets({"H/A", "H/D"})), restore));
  EXPECT_EQ(texts(restore.get_list()), "H/D/f-0,H/D/d-1,H/D/i-2");
  EXPECT_EQ(numbers(lines), std::vector<int>{11966});
  EXPECT_TRUE(lines.contains("Skipping database H/A/i-7. Error in reading sqlmetadata."));
  EXPECT_EQ(d().skips(), 1);
  // A bad after-time stops the weeding with the list unchanged.
  options.pitormark = "markname";
  options.aftertime = "yesterday";
  EXPECT_FALSE(d().pit_weed_targets(target_container(targets({"H/D"})), restore));
  EXPECT_EQ(restore.size(), 3);
}

}  // namespace checks_test
