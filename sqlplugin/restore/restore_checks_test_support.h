// The restore checks' tests: a restore driver whose backup-side answers (the last full backup, the
// restore and timestamp prerequisites, the log chain, the tail-log backup) and clock are set by the
// test, over the simulated SQL Server estate of the SQL access tests, with the user log captured.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture.h"
#include "ctl/ctl_table.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sql_test_support.h"

namespace checks_test {

// A restore driver with the backup side's answers in fields; the thread is never started.
class checked_restore : public qksql_restore_assist {
 public:
  using qksql_restore_assist::qksql_restore_assist;

  int64_t now = 2000000000;  // 2033-05-18T03:33:20 UTC
  qksql_metadata metadata;
  qksql_metadata taillog;
  // Database (server/database) -> label number of its last full backup; absent: not found.
  std::map<std::string, std::string> last_full;
  // Databases whose restore-after-full, timestamp or log-chain check fails.
  std::vector<std::string> restored_after_full, timestamps_fail, log_gap;
  // The tail-log backup's answer, and the online databases it was given.
  bool tail_log_answer = true;
  std::vector<std::string> tail_log_given;

  using qksql_assist::held_scheduler;
  using qksql_assist::scheduler;
  target_container& databases() { return log_tail_targets_; }
  int32_t skips() const { return skip_db_error_count_; }
  uint64_t expanded() const { return expanded_targets_count_; }
  void set_tail_log_mode(bool on) { tail_log_backup_ = on; }
  void set_restore_to_files(bool on) { redirected_restore_ = on; }
  void set_alwayson(bool on) { alwayson_ = on; }
  const upath_sql& redirect_target() const { return redirect_target_; }

 protected:
  int64_t current_time() const override { return now; }
  // The injected time stands for every clock: no server is asked.
  bool server_clock(int64_t&) const override { return false; }
  qksql_metadata& restore_metadata() override { return metadata; }
  qksql_metadata& restore_taillog_metadata() override { return taillog; }
  bool restore_last_full(const upath_sql& target, ustring& labelnum, ustring& reason) override {
    const auto found = last_full.find(name(target));
    if (found == last_full.end()) {
      reason = "no full backup in the history";
      return false;
    }
    labelnum = ustring(found->second);
    return true;
  }
  bool restore_check_after_full(const upath_sql& target, ustring& reason) override {
    reason = "restored after its last full backup";
    return !listed(restored_after_full, target);
  }
  bool restore_check_timestamps(const upath_sql& target, const ustring&, ustring& reason) override {
    reason = "log gap since the last full backup";
    return !listed(timestamps_fail, target);
  }
  bool restore_log_chain_intact(const upath_sql& target) override { return !listed(log_gap, target); }
  bool log_tail_backup(target_container& source, target_container&, bool) override {
    for (const upath_sql& t : source.get_list()) tail_log_given.push_back(name(t));
    return tail_log_answer;
  }

 private:
  static std::string name(const upath_sql& t) { return t.escaped_image(false).c_str(); }
  static bool listed(const std::vector<std::string>& names, const upath_sql& t) {
    for (const auto& n : names)
      if (n == name(t)) return true;
    return false;
  }
};

// The zones the time-dependent checks run in: UTC and one with daylight saving time.
inline constexpr const char* kZones[] = {"UTC", "Europe/Berlin"};

// A metadata document from its text.
inline qksql_metadata parsed(const char* text) {
  return qksql_metadata(xml_messagep(new xml_message(ustring(text), false, false)));
}

// A target from its "server/database[/key]" text.
inline upath_sql target(const std::string& text) { return upath_sql(ustring(text), 3, ustring("/"), false); }

inline upath_sql_list targets(std::initializer_list<const char*> texts) {
  upath_sql_list out;
  for (const char* t : texts) out.push_back(target(t));
  return out;
}

// A target with two data files (PRIMARY, ARCHIVE) and a log file, selected as given; files
// selected (a file restore) when a data file is.
inline upath_sql with_files(const char* text, bool primary, bool archive, bool log) {
  upath_sql t = target(text);
  sql_file_group p(ustring("PRIMARY")), a(ustring("ARCHIVE"));
  p.files.emplace_back(ustring("p"), upath("D:\\d\\p.mdf"), ustring(kSqlFileRows));
  a.files.emplace_back(ustring("a"), upath("D:\\d\\a.ndf"), ustring(kSqlFileRows));
  p.files.back().selected = primary;
  a.files.back().selected = archive;
  t.file_groups = {p, a};
  t.log_files.emplace_back(ustring("l"), upath("D:\\d\\l.ldf"), ustring(kSqlFileLog));
  t.log_files.back().selected = log;
  t.file_restore = primary || archive;
  return t;
}

// "server/database/key" of each entry, joined by ",", with "+tail" for the tail-log mark and
// "+norec" for norecovery.
inline std::string texts(const upath_sql_list& list) {
  std::string out;
  for (const upath_sql& t : list) {
    if (!out.empty()) out += ",";
    out += t.escaped_image_with_key(false).c_str();
    if (restore_marks::tail_log_restore(t)) out += "+tail";
    if (t.get_norecovery()) out += "+norec";
  }
  return out;
}

// The numbers of the Error and Warning lines captured ("Error: <11957>..." gives 11957), in order;
// a line without a number gives 0.
inline std::vector<int> numbers(const line_capture& lines) {
  std::vector<int> out;
  for (const std::string& line : lines.lines()) {
    size_t at = 0;
    if (line.rfind("Error: ", 0) == 0)
      at = 7;
    else if (line.rfind("Warning: ", 0) == 0)
      at = 9;
    else
      continue;
    out.push_back(line.size() > at + 1 && line[at] == '<' ? atoi(line.c_str() + at + 1) : 0);
  }
  return out;
}

// The driver over the simulated estate; the options are the test's own.
class restore_checks_test : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    driver = new checked_restore(&table, &options, ctl_messagep());
  }
  void TearDown() override {
    driver = qksql_assistp();
    estate_test::TearDown();
  }
  checked_restore& d() { return static_cast<checked_restore&>(*driver); }

  qksql_config_flags options;
  ctl_table table;
  qksql_assistp driver;
};

}  // namespace checks_test
