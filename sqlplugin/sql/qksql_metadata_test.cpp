// The metadata document: lookups on a fixture document, a backup chain f-0, i-1, i-2 written
// against the simulated server's history and stored byte for byte, and tolerant reading.
#include "sqlplugin/sql/qksql_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/msdb.h"
#include "sim/simtime.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sql_text_test_support.h"

namespace {

using sql_test::s;

qksql_metadata meta_parse(const std::string& text) {
  xml_messagep root(new xml_message(ustring(text.c_str()), false, false));
  return qksql_metadata(root);
}

upath_sql meta_target(const char* text) { return upath_sql(ustring(text), 3, ustring("/"), false); }

// A stored document as an older build wrote it: attributes in another order, other letter case
// in names, and a record of a database with two files.
const char kForeign[] =
    "<sqlmetadata threadpool_size=\"4\" version=\"1.10\">\n"
    "  <instance name=\"HOST\\INST\">\n"
    "    <database backup_lsn=\"42\" name=\"Sales\" is_system=\"false\">\n"
    "      <backup_data size=\"5000000000\" name=\"f-0\" backup_time=\"1700000000\" av_group_replica=\"primary\">\n"
    "        <file_group name=\"PRIMARY\"><file file_type=\"Rows Data\" physical_path=\"D:\\d\\s.mdf\" "
    "logical_name=\"s\"/></file_group>\n"
    "      </backup_data>\n"
    "      <backup_data name=\"i-1\" backup_time=\"1700000600\" backup_lsn=\"42\">\n"
    "        <MARK_DATA mark_name=\"m2\" mark_time=\"1700000500\"/>\n"
    "        <mark_data mark_time=\"1700000400\" mark_name=\"m1\"/>\n"
    "      </backup_data>\n"
    "    </database>\n"
    "    <database name=\"msdb\" is_system=\"true\"/>\n"
    "  </instance>\n"
    "  <instance name=\"OTHER\"><database name=\"Hr\"/></instance>\n"
    "</sqlmetadata>\n";

TEST(sql_metadata, lookups_read_stored_documents_in_any_attribute_order) {
  qksql_metadata doc = meta_parse(kForeign);
  EXPECT_TRUE(doc.is_current_version());  // "1.10" reads as 1.1
  EXPECT_EQ(doc.get_threadpool_size(), 4);
  EXPECT_FALSE(meta_parse("<sqlmetadata/>").is_current_version());
  EXPECT_EQ(meta_parse("<sqlmetadata/>").get_version(), 0.0);

  ustring value;
  EXPECT_TRUE(doc.get(ustring("host\\inst"), ustring("SALES"), ustring("backup_lsn"), value));
  EXPECT_EQ(s(value), "42");
  EXPECT_FALSE(doc.get(ustring("HOST\\INST"), ustring("Nope"), ustring("backup_lsn"), value));

  stringlist all, one;
  doc.list_databases(ustring(), all);
  EXPECT_EQ(s(all.join(',')), "HOST\\INST/Sales,HOST\\INST/msdb,OTHER/Hr");
  doc.list_databases(ustring("other"), one);
  EXPECT_EQ(s(one.join(',')), "other/Hr");  // the name as the caller passed it

  ustring time("untouched"), lsn;
  stringlist names, times;
  EXPECT_TRUE(doc.get_backup_data(meta_target("HOST\\INST/Sales/i-1"), ustring("i-1"), time, names, times, lsn));
  EXPECT_EQ(s(time), "1700000600");
  EXPECT_EQ(s(names.join(',')), "m2,m1");
  EXPECT_EQ(s(times.join(',')), "1700000500,1700000400");
  time = "untouched";
  EXPECT_TRUE(doc.get_backup_data(meta_target("HOST\\INST/Sales/i-9"), ustring("i-9"), time, names, times, lsn));
  EXPECT_EQ(s(time), "untouched");

  ustring replica;
  EXPECT_TRUE(doc.get_av_group_replica(meta_target("HOST\\INST/Sales/f-0"), ustring("f-0"), replica));
  EXPECT_EQ(s(replica), "primary");
  EXPECT_FALSE(doc.get_av_group_replica(meta_target("HOST\\INST/Sales/f-0"), ustring("d-3"), replica));

  // A handle that already holds an element is taken as it is, whatever the names.
  xml_messagep handle;
  ASSERT_TRUE(doc.find_database(ustring("OTHER"), ustring("Hr"), handle, false));
  xml_messagep held = handle;
  EXPECT_TRUE(doc.find_database(ustring("nobody"), ustring("none"), handle, false));
  EXPECT_EQ(handle.get(), held.get());
}

TEST(sql_metadata, every_target_needs_a_record_of_its_key) {
  qksql_metadata doc = meta_parse(kForeign);
  std::vector<xml_messagep> records;
  const upath_sql_list good = {meta_target("HOST\\INST/Sales/f-0"), meta_target("HOST\\INST/Sales/i-1"),
                               meta_target("OTHER/Hr/f-0")};
  EXPECT_TRUE(doc.match_target_backups(good, ustring("HOST\\INST"), ustring("Sales"), records));
  EXPECT_EQ(records.size(), 2u);
  // A target named in other letters is still checked (and fails here for its missing record).
  const upath_sql_list other_case = {meta_target("host\\inst/SALES/i-2")};
  EXPECT_FALSE(doc.match_target_backups(other_case, ustring("HOST\\INST"), ustring("Sales"), records));
  const upath_sql_list empty_db = {meta_target("HOST\\INST/msdb/f-0")};
  EXPECT_FALSE(doc.match_target_backups(empty_db, ustring("HOST\\INST"), ustring("msdb"), records));
  EXPECT_FALSE(doc.match_target_backups(good, ustring("HOST\\INST"), ustring("Gone"), records));
}

TEST(sql_metadata, an_incomplete_chain_names_a_named_instance_with_an_entity) {
  qksql_metadata previous = meta_parse(
      "<sqlmetadata version=\"1.1\"><instance name=\"SQLDEMO\\REPORTING\"><database name=\"a/b\">"
      "<backup_data name=\"f-0\"/><backup_data name=\"i-1\"/><backup_data name=\"i-2\"/>"
      "</database></instance></sqlmetadata>");
  xml_messagep entry;
  ASSERT_TRUE(previous.find_database(ustring("SQLDEMO\\REPORTING"), ustring("a/b"), entry, false));
  upath_sql t = meta_target("SQLDEMO\\REPORTING/a&#x2f;b/i-2");
  t.set_metadata(entry);
  qksql_metadata doc = qksql_metadata::create();
  xml_messagep db;
  int32_t incomplete = 0;
  line_capture lines;
  EXPECT_TRUE(doc.merge_target_metadata(t, incomplete, db));
  EXPECT_EQ(incomplete, 1);
  EXPECT_TRUE(
      lines.contains("Sqlmetadata for 'SQLDEMO&#x5c;REPORTING/a&#x2f;b' database is incomplete, future "
                     "Point-in-Tim recovery from this backup will not be possible."))
      << ::testing::PrintToString(lines.lines());
  EXPECT_EQ(db->children.size(), 3u);
}

TEST(sql_metadata, a_merge_into_the_document_the_record_comes_from_keeps_its_records_once) {
  // A tail-log merge continues the stored document its targets' records were read from.
  qksql_metadata doc = meta_parse(
      "<sqlmetadata version=\"1.1\"><instance name=\"SQLDEMO\"><database name=\"Sales\">"
      "<backup_data name=\"f-0\"/><backup_data name=\"i-1\"/>"
      "</database></instance></sqlmetadata>");
  xml_messagep entry;
  ASSERT_TRUE(doc.find_database(ustring("SQLDEMO"), ustring("Sales"), entry, false));
  upath_sql t = meta_target("SQLDEMO/Sales/i-2");
  t.set_metadata(entry);
  xml_messagep db;
  int32_t incomplete = 0;
  EXPECT_TRUE(doc.merge_target_metadata(t, incomplete, db));
  EXPECT_EQ(db.get(), entry.get());
  EXPECT_EQ(incomplete, 0);
  ASSERT_EQ(db->children.size(), 2u);
  EXPECT_EQ(db->children[1]->get_unescaped("name").to_std(), "i-1");
}

TEST(sql_metadata, a_new_document_is_written_byte_exact) {
  qksql_metadata doc = qksql_metadata::create();
  doc.set_threadpool_size(3);
  xml_messagep db;
  EXPECT_TRUE(doc.find_database(ustring("H"), ustring("A&B \"x\""), db, true));
  xml_messagep again;
  EXPECT_TRUE(doc.find_database(ustring("h"), ustring("a&b \"X\""), again, true));
  EXPECT_EQ(db.get(), again.get());
  upath_sql t = meta_target("H/A&B \"x\"/f-0");
  t.bytes_transferred = 5000000000ULL;  // above 4 GiB, written in full
  t.num_vd_streams = 2;
  t.stream_mark = "m<1>";
  sql_file_group primary(ustring("PRIMARY"));
  primary.files.emplace_back(ustring("a"), upath(ustring("D:\\data\\a.mdf"), 2), ustring(kSqlFileRows));
  t.file_groups.push_back(primary);
  t.log_files.emplace_back(ustring("a_log"), upath(ustring("D:\\data\\a.ldf"), 2), ustring(kSqlFileLog));
  sql_settings settings;
  settings.primary = true;
  stringlist names, times;
  names.push_back(ustring("n"));
  times.push_back(ustring("4102444800"));  // 2100-01-01: 64-bit seconds
  EXPECT_TRUE(doc.add_backup_data(t, 4102444800LL, names, times, ustring("99"), db, settings));
  const std::string golden =
      "<sqlmetadata threadpool_size=\"3\" version=\"1.1\">\n"
      "  <instance name=\"H\">\n"
      "    <database backup_lsn=\"99\" name=\"A&amp;B &quot;x&quot;\">\n"
      "      <backup_data stream_mark=\"m&lt;1&gt;\" backup_lsn=\"99\" av_group_replica=\"primary\" "
      "num_vd_streams=\"2\" name=\"f-0\" size=\"5000000000\" backup_time=\"4102444800\">\n"
      "        <mark_data mark_name=\"n\" mark_time=\"4102444800\" />\n"
      "        <file_group name=\"PRIMARY\">\n"
      "          <file file_type=\"Rows Data\" physical_path=\"D:\\data\\a.mdf\" logical_name=\"a\" />\n"
      "        </file_group>\n"
      "        <file file_type=\"Log\" physical_path=\"D:\\data\\a.ldf\" logical_name=\"a_log\" />\n"
      "      </backup_data>\n"
      "    </database>\n"
      "  </instance>\n"
      "</sqlmetadata>\n";
  EXPECT_EQ(s(doc.image()), golden);
  EXPECT_EQ(s(meta_parse(golden).image()), golden);
}

// The chain written against the simulated server's backup history.
class sql_metadata_chain : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
  }
  // One backupset row of Sales: type D, I or L.
  void backup(char type, int64_t start, int64_t finish, uint64_t last_lsn) {
    sql_test::append_backupset(estate->resolve_server("SQLDEMO"), {{"database_name", "Sales"},
                                                                  {"type", std::string(1, type)},
                                                                  {"is_copy_only", "0"},
                                                                  {"last_lsn", std::to_string(last_lsn)},
                                                                  {"backup_start_date", sql_test::msdb_time(start)},
                                                                  {"backup_finish_date", sql_test::msdb_time(finish)}});
  }
  void log_mark(const char* name, int64_t at) {
    sim::instance inst = estate->resolve_server("SQLDEMO");
    sim::msdb(inst).append("logmarkhistory", [&](uint64_t) {
      return std::vector<std::string>{"Sales", name, "", "sa", "1", sim::ticks_text(sim::ticks_from_unix(at))};
    });
  }
  // The next backup's target with the previous document's entry attached.
  upath_sql next(const char* key, qksql_metadata& previous) {
    upath_sql t = meta_target((std::string("SQLDEMO/Sales/") + key).c_str());
    xml_messagep entry;
    if (previous.find_database(ustring("SQLDEMO"), ustring("Sales"), entry, false)) t.set_metadata(entry);
    return t;
  }
};

TEST_F(sql_metadata_chain, a_chain_grows_by_one_record_per_backup) {
  sql_settings settings;
  backup('D', 1700000000, 1700000100, 1000);
  log_mark("before_full", 1700000050);  // outside every window
  upath_sql f0 = meta_target("SQLDEMO/Sales/f-0");
  f0.bytes_transferred = 4096;
  qksql_metadata doc0 = qksql_metadata::create();
  doc0.set_threadpool_size(2);
  int32_t incomplete = 0;
  ustring when;
  ASSERT_TRUE(doc0.update_target(settings, false, f0, incomplete, when, false));
  EXPECT_EQ(s(when), "2023-11-14 22:15:00");

  log_mark("m1", 1700000200);
  log_mark("m2", 1700000300);
  backup('L', 1700000400, 1700000450, 2000);
  log_mark("after_i1", 1700000400);  // at the backup's own start: outside (exclusive)
  qksql_metadata doc1 = qksql_metadata::create();
  upath_sql i1 = next("i-1", doc0);
  settings.skip_log_gap_detection = true;
  ASSERT_TRUE(doc1.update_target(settings, false, i1, incomplete, when, false));
  EXPECT_EQ(s(when), "2023-11-14 22:20:00");

  backup('L', 1700000600, 1700000650, 3000);
  settings.skip_log_gap_detection = false;  // carried over from the chain all the same
  qksql_metadata doc2 = qksql_metadata::create();
  qksql_metadata stored1 = meta_parse(s(doc1.image()));  // read back as a later backup reads it
  upath_sql i2 = next("i-2", stored1);
  ASSERT_TRUE(doc2.update_target(settings, false, i2, incomplete, when, false));
  EXPECT_EQ(incomplete, 0);

  // The full backup's record has no log-backup LSN yet (none was taken); each log backup's record
  // holds the marks from the newest earlier backup (inclusive) to its own start (exclusive).
  const std::string golden =
      "<sqlmetadata version=\"1.1\">\n"
      "  <instance name=\"SQLDEMO\">\n"
      "    <database last_incremental_backup=\"1700000600\" last_restore_backup=\"0\" "
      "skip_log_gap_detec=\"true\" backup_lsn=\"3000\" last_differentail_backup=\"0\" name=\"Sales\" "
      "last_full_backup=\"1700000100\" is_system=\"false\">\n"
      "      <backup_data stream_mark=\"\" backup_lsn=\"\" av_group_replica=\"secondary\" "
      "num_vd_streams=\"1\" name=\"f-0\" size=\"4096\" backup_time=\"1700000100\" />\n"
      "      <backup_data stream_mark=\"\" backup_lsn=\"2000\" av_group_replica=\"secondary\" "
      "num_vd_streams=\"1\" name=\"i-1\" size=\"0\" backup_time=\"1700000400\">\n"
      "        <mark_data mark_name=\"m2\" mark_time=\"1700000300\" />\n"
      "        <mark_data mark_name=\"m1\" mark_time=\"1700000200\" />\n"
      "      </backup_data>\n"
      "      <backup_data stream_mark=\"\" backup_lsn=\"3000\" av_group_replica=\"secondary\" "
      "num_vd_streams=\"1\" name=\"i-2\" size=\"0\" backup_time=\"1700000600\">\n"
      "        <mark_data mark_name=\"after_i1\" mark_time=\"1700000400\" />\n"
      "      </backup_data>\n"
      "    </database>\n"
      "  </instance>\n"
      "</sqlmetadata>\n";
  EXPECT_EQ(s(doc2.image()), golden);
  // Stored and read back: the same bytes.
  EXPECT_EQ(s(meta_parse(s(doc2.image())).image()), golden);
}

// A tail-log backup's record is written into the document its database's entry was read from
// (the restore's own): its mark window still runs from the chain's newest earlier backup to its own
// start, so a mark set after that backup can be restored to from the new view.
TEST_F(sql_metadata_chain, a_tail_log_record_in_its_own_document_holds_the_marks_since_the_last_backup) {
  sql_settings settings;
  backup('D', 1700000000, 1700000100, 1000);
  qksql_metadata doc0 = qksql_metadata::create();
  upath_sql f0 = meta_target("SQLDEMO/Sales/f-0");
  int32_t incomplete = 0;
  ustring when;
  ASSERT_TRUE(doc0.update_target(settings, false, f0, incomplete, when, false));
  backup('L', 1700000400, 1700000450, 2000);
  qksql_metadata doc1 = qksql_metadata::create();
  upath_sql i1 = next("i-1", doc0);
  ASSERT_TRUE(doc1.update_target(settings, false, i1, incomplete, when, false));

  log_mark("in_the_tail", 1700000500);
  backup('L', 1700000600, 1700000650, 3000);
  upath_sql tail = next("i-2", doc1);
  ASSERT_TRUE(doc1.update_target(settings, false, tail, incomplete, when, false));
  EXPECT_EQ(incomplete, 0);
  ustring time, lsn;
  stringlist names, times;
  ASSERT_TRUE(doc1.get_backup_data(tail, ustring("i-2"), time, names, times, lsn));
  EXPECT_EQ(s(time), "1700000600");
  EXPECT_EQ(s(names.join(',')), "in_the_tail");
  EXPECT_EQ(s(times.join(',')), "1700000500");
  std::vector<xml_messagep> records;
  EXPECT_TRUE(doc1.match_target_backups({tail}, ustring("SQLDEMO"), ustring("Sales"), records));
  EXPECT_EQ(records.size(), 3u);
}

// Two backups of Sales ran at once: another full backup and another log backup finished before these
// records were written. Each record holds its own set (its time and LSNs, read back after its
// statement), not the newest of the history; the database's backup_lsn stays the history's newest
// log backup, which the check before the next backup compares with. Read back, a record gives its
// own set; a record stored before gives only a log backup's last LSN, its backup_lsn.
TEST_F(sql_metadata_chain, each_record_holds_its_own_set_not_the_historys_newest) {
  sql_settings settings;
  backup('D', 1700000000, 1700000100, 1000);
  backup('D', 1700000200, 1700000300, 1500);  // the other full backup, finished later
  upath_sql f0 = meta_target("SQLDEMO/Sales/f-0");
  f0.backup_set = {ustring("D"), ustring("900"), ustring("1000"), ustring("950"), ustring(), 1700000000, 1700000100};
  qksql_metadata doc0 = qksql_metadata::create();
  int32_t incomplete = 0;
  ustring when;
  ASSERT_TRUE(doc0.update_target(settings, false, f0, incomplete, when, false));

  backup('L', 1700000400, 1700000450, 2000);
  backup('L', 1700000500, 1700000550, 3000);  // the other log backup, after this one
  qksql_metadata doc1 = qksql_metadata::create();
  upath_sql i1 = next("i-1", doc0);
  i1.backup_set = {ustring("L"), ustring("900"), ustring("2000"), ustring(), ustring(), 1700000400, 1700000450};
  ASSERT_TRUE(doc1.update_target(settings, false, i1, incomplete, when, false));
  EXPECT_EQ(s(when), "2023-11-14 22:20:00");
  const std::string golden =
      "<sqlmetadata version=\"1.1\">\n"
      "  <instance name=\"SQLDEMO\">\n"
      "    <database last_incremental_backup=\"1700000400\" last_restore_backup=\"0\" backup_lsn=\"3000\" "
      "last_differentail_backup=\"0\" name=\"Sales\" last_full_backup=\"1700000100\" is_system=\"false\">\n"
      "      <backup_data stream_mark=\"\" checkpoint_lsn=\"950\" last_lsn=\"1000\" backup_lsn=\"\" "
      "av_group_replica=\"secondary\" num_vd_streams=\"1\" name=\"f-0\" size=\"0\" backup_time=\"1700000100\" "
      "first_lsn=\"900\" />\n"
      "      <backup_data stream_mark=\"\" last_lsn=\"2000\" backup_lsn=\"2000\" av_group_replica=\"secondary\" "
      "num_vd_streams=\"1\" name=\"i-1\" size=\"0\" backup_time=\"1700000400\" first_lsn=\"900\" />\n"
      "    </database>\n"
      "  </instance>\n"
      "</sqlmetadata>\n";
  EXPECT_EQ(s(doc1.image()), golden);

  // The accessor of a record's own set, for the document read back.
  qksql_metadata stored = meta_parse(golden);
  sql_backup_set set;
  bool own = false;
  ASSERT_TRUE(stored.backup_set_of(i1, ustring("i-1"), set, own));
  EXPECT_TRUE(own);
  EXPECT_TRUE(set.is_log());
  EXPECT_EQ(s(set.first_lsn) + ".." + s(set.last_lsn), "900..2000");
  EXPECT_EQ(set.start, 1700000400);
  ASSERT_TRUE(stored.backup_set_of(f0, ustring("f-0"), set, own));
  EXPECT_EQ(s(set.checkpoint_lsn), "950");
  EXPECT_EQ(set.finish, 1700000100);
  EXPECT_FALSE(stored.backup_set_of(i1, ustring("i-9"), set, own));
  qksql_metadata old = meta_parse(kForeign);
  ASSERT_TRUE(old.backup_set_of(meta_target("HOST\\INST/Sales/i-1"), ustring("i-1"), set, own));
  EXPECT_FALSE(own);
  EXPECT_TRUE(set.first_lsn.isempty());
  EXPECT_EQ(s(set.last_lsn), "42");
  EXPECT_EQ(set.start, 1700000600);

  // A set read for another kind of backup than the key's is not taken for it.
  backup('L', 1700000700, 1700000750, 4000);
  qksql_metadata doc2 = qksql_metadata::create();
  upath_sql i2 = next("i-2", stored);
  i2.backup_set = {ustring("I"), ustring("1"), ustring("2"), ustring("3"), ustring("4"), 5, 6};
  ASSERT_TRUE(doc2.update_target(settings, false, i2, incomplete, when, false));
  ASSERT_TRUE(doc2.backup_set_of(i2, ustring("i-2"), set, own));
  EXPECT_FALSE(own);
  EXPECT_EQ(s(set.last_lsn), "4000");
}

TEST_F(sql_metadata_chain, records_that_do_not_match_the_key_are_carried_with_an_error) {
  sql_settings settings;
  backup('D', 1700000000, 1700000100, 1000);
  backup('L', 1700000400, 1700000450, 2000);
  // The previous document holds three records, but the key says two came before.
  qksql_metadata previous = meta_parse(
      "<sqlmetadata version=\"1.1\"><instance name=\"SQLDEMO\"><database name=\"Sales\" "
      "last_full_backup=\"1700000100\">"
      "<backup_data name=\"f-0\"/><backup_data name=\"i-1\"/><backup_data name=\"i-2\"/>"
      "</database></instance></sqlmetadata>");
  qksql_metadata doc = qksql_metadata::create();
  upath_sql i2 = next("i-2", previous);
  int32_t incomplete = 0;
  ustring when;
  line_capture lines;
  EXPECT_TRUE(doc.update_target(settings, false, i2, incomplete, when, false));
  EXPECT_EQ(incomplete, 1);
  EXPECT_TRUE(
      lines.contains("Sqlmetadata for 'SQLDEMO/Sales' database is incomplete, future Point-in-Tim recovery "
                     "from this backup will not be possible."));
  std::vector<xml_messagep> records;
  const upath_sql_list all = {meta_target("SQLDEMO/Sales/i-2")};
  EXPECT_TRUE(doc.match_target_backups(all, ustring("SQLDEMO"), ustring("Sales"), records));
  EXPECT_EQ(records.size(), 4u);

  // A log backup without the previous entry cannot be recorded as part of a chain.
  qksql_metadata lone = qksql_metadata::create();
  upath_sql orphan = meta_target("SQLDEMO/Sales/i-1");
  EXPECT_FALSE(lone.update_target(settings, false, orphan, incomplete, when, false));
  EXPECT_TRUE(lines.contains("Unable to retrieve and set database data for database 'Sales'."));
}

TEST_F(sql_metadata_chain, a_failed_mark_query_is_reported_not_hidden) {
  sql_settings settings;
  backup('D', 1700000000, 1700000100, 1000);
  qksql_metadata doc0 = qksql_metadata::create();
  upath_sql f0 = meta_target("SQLDEMO/Sales/f-0");
  int32_t incomplete = 0;
  ustring when;
  ASSERT_TRUE(doc0.update_target(settings, false, f0, incomplete, when, false));
  backup('L', 1700000400, 1700000450, 2000);
  log_mark("m1", 1700000200);
  sim::faults::set("query template=Q07 -> error");
  qksql_metadata doc1 = qksql_metadata::create();
  upath_sql i1 = next("i-1", doc0);
  line_capture lines;
  EXPECT_TRUE(doc1.update_target(settings, false, i1, incomplete, when, false));
  EXPECT_TRUE(
      lines.contains("The named transaction marks of database 'Sales' could not be read; the backup record "
                     "is stored without them."));
  ustring time;
  stringlist names, times;
  ustring lsn;
  EXPECT_TRUE(doc1.get_backup_data(i1, ustring("i-1"), time, names, times, lsn));
  EXPECT_EQ(s(time), "1700000400");
  EXPECT_TRUE(names.isempty());
}

TEST_F(sql_metadata_chain, a_time_the_server_does_not_give_fails_the_target_and_writes_nothing) {
  backup('D', 1700000000, 1700000100, 1000);
  qksql_metadata doc0 = qksql_metadata::create();
  upath_sql f0 = meta_target("SQLDEMO/Sales/f-0");
  int32_t incomplete = 0;
  ustring when;
  sql_settings settings;
  ASSERT_TRUE(doc0.update_target(settings, false, f0, incomplete, when, false));
  const struct {
    const char* target;
    const char* fault;
    const char* line;
  } rows[] = {
      // No server answers any query.
      {"SQLDEMO\\NOINST/Sales/f-0", "", "Unable to retrieve timestamps for database 'Sales'."},
      {"SQLDEMO/Sales/f-0", "query template=Q11 -> fail",
       "The finish time of the last full backup of database 'Sales' was not given by SQL Server: the query of "
       "MAX(backup_finish_date) in msdb's backupset failed."},
      {"SQLDEMO/Sales/f-0", "query template=Q11 -> empty",
       "the query of MAX(backup_finish_date) in msdb's backupset answered nothing"},
      {"SQLDEMO/Sales/d-1", "query template=Q11 -> empty",
       "The finish time of the last differential backup of database 'Sales' was not given by SQL Server"},
      // No log backup was taken: the start-time query has nothing to answer.
      {"SQLDEMO/Sales/i-1", "",
       "The start time of the last log backup of database 'Sales' was not given by SQL Server: the query "
       "of MAX(backup_start_date) in msdb's backupset answered nothing."},
      {"SQLDEMO/Sales/i-1", "query template=Q09 -> fail", "MAX(backup_start_date) in msdb's backupset failed."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.target) + " " + r.fault);
    sim::faults::set(r.fault);
    qksql_metadata doc = qksql_metadata::create();
    upath_sql t = meta_target(r.target);
    xml_messagep entry;
    ASSERT_TRUE(doc0.find_database(ustring("SQLDEMO"), ustring("Sales"), entry, false));
    t.set_metadata(entry);
    line_capture lines;
    EXPECT_FALSE(doc.update_target(settings, false, t, incomplete, when, false));
    EXPECT_TRUE(lines.contains(r.line)) << ::testing::PrintToString(lines.lines());
    // Nothing is written: no time of 0, no record, no database entry.
    stringlist listed;
    doc.list_databases(ustring(), listed);
    EXPECT_TRUE(listed.isempty()) << s(doc.image());
  }
}

}  // namespace
