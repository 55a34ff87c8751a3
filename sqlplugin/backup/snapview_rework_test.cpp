// The view a merge hands the engine, per kind of merge, from one view of partial backups: golden
// texts of the ordinary, tail-log (all databases and the online-recovery ones) and the three
// forced-incremental merges; the save-as keys of the third pass; chain references.
#include "sqlplugin/backup/snapview_rework.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The accumulator's view: a full and a log backup of a named instance's database, a cumulative
// begin ("/"), a differential as a folder entry, a log backup without label number, and the first
// log stream again.
snapview_xml accumulated() {
  snapview_xml v = snapview_xml::make_view(ustring(), ustring(), ustring(), false);
  const ustring acnt("ACME/sql");
  v.add_file(true, acnt, 11, ustring("5f00"), ustring("SQLSIM&#x5c;INST1/sales/f-0"), ustring("x"));
  v.add_file(true, acnt, 12, ustring(), ustring("/"), ustring());
  v.add_file(true, acnt, 13, ustring("5f01"), ustring("SQLSIM&#x5c;INST1/sales/i-7.2"), ustring());
  v.add_file(false, acnt, 14, ustring("5f02"), ustring("SQLSIM/hr/d-3"), ustring());
  v.add_file(true, acnt, 0, ustring(), ustring("SQLSIM/hr/i-2"), ustring());
  v.add_file(true, acnt, 13, ustring(), ustring("SQLSIM&#x5c;INST1/sales/i-7.2"), ustring());
  return v;
}

std::string reworked(const snapview_rework& how) { return rework_snapview(accumulated(), how).image("").to_std(); }

// Every entry of the view as one line, its attributes in the writer's order.
std::string entries(const std::string& image) {
  std::string out;
  for (size_t at = 0; (at = image.find('<', at)) != std::string::npos; ++at) {
    const size_t end = image.find('>', at);
    out += image.substr(at, end - at + 1) + "\n";
  }
  return out;
}

constexpr const char* kSales0 = R"(fullname="SQLSIM&amp;#x5c;INST1/sales/f-0" acnt="ACME/sql" />)";
constexpr const char* kSales7 = R"(fullname="SQLSIM&amp;#x5c;INST1/sales/i-7.2" acnt="ACME/sql" />)";

TEST(snapview_rework, an_ordinary_merge_keeps_every_entry_but_the_root_and_drops_the_save_as_names) {
  EXPECT_EQ(entries(reworked(snapview_rework())),
            std::string("<view>\n") + R"(<file hextime="5f00" internal="false" labelnum="11" )" + kSales0 + "\n" +
                R"(<file hextime="5f01" internal="false" labelnum="13" )" + kSales7 + "\n" +
                R"(<dir hextime="5f02" internal="false" labelnum="14" fullname="SQLSIM/hr/d-3" acnt="ACME/sql" />)"
                "\n"
                R"(<file internal="false" labelnum="0" fullname="SQLSIM/hr/i-2" acnt="ACME/sql" />)"
                "\n"
                R"(<file internal="false" labelnum="13" )" +
                kSales7 + "\n" + "</view>\n");
}

// A backup chained to another stored backup than its level choice's keeps its streams' names and is
// presented under its new key: each stream of that database's backup (any instance letter case,
// its stream suffix kept), no other database's and no other key's.
TEST(snapview_rework, an_ordinary_merge_presents_a_renamed_backup_under_its_new_key) {
  snapview_rework how;
  how.renamed = {{ustring("sqlsim\\INST1/sales/i-7"), ustring("i-9")}, {ustring("SQLSIM/hr/i-5"), ustring("i-6")}};
  const std::string image = entries(reworked(how));
  EXPECT_EQ(image,
            std::string("<view>\n") + R"(<file hextime="5f00" internal="false" labelnum="11" )" + kSales0 + "\n" +
                R"(<file hextime="5f01" internal="false" labelnum="13" fullname="SQLSIM&amp;#x5c;INST1/sales/i-7.2" )"
                R"(acnt="ACME/sql" saveas="i-9.2" />)"
                "\n"
                R"(<dir hextime="5f02" internal="false" labelnum="14" fullname="SQLSIM/hr/d-3" acnt="ACME/sql" />)"
                "\n"
                R"(<file internal="false" labelnum="0" fullname="SQLSIM/hr/i-2" acnt="ACME/sql" />)"
                "\n"
                R"(<file internal="false" labelnum="13" fullname="SQLSIM&amp;#x5c;INST1/sales/i-7.2" )"
                R"(acnt="ACME/sql" saveas="i-9.2" />)"
                "\n</view>\n");
}

TEST(snapview_rework, a_tail_log_merge_keeps_one_numbered_file_entry_per_full_name) {
  snapview_rework how;
  how.kind = snapview_rework::mode::taillog;
  EXPECT_EQ(entries(reworked(how)),
            std::string(R"(<view allowmixedbackups="1">)") + "\n" + R"(<file internal="false" labelnum="11" )" +
                kSales0 + "\n" + R"(<file internal="false" labelnum="13" )" + kSales7 + "\n" +
                R"(<file internal="false" labelnum="14" fullname="SQLSIM/hr/d-3" acnt="ACME/sql" />)"
                "\n"
                "</view>\n");
  // For the online-recovery databases alone.
  how.online_recovery_only = true;
  how.online_recovery_target = [](const upath_sql& d) { return d.element1().equals(ustring("hr")); };
  EXPECT_EQ(entries(reworked(how)),
            std::string(R"(<view allowmixedbackups="1">)") + "\n" +
                R"(<file internal="false" labelnum="14" fullname="SQLSIM/hr/d-3" acnt="ACME/sql" />)"
                "\n"
                "</view>\n");
}

TEST(snapview_rework, the_three_forced_incremental_merges) {
  const std::string sales0 = R"(fullname="SQLSIM\INST1/sales/f-0" acnt="ACME/sql")";
  const std::string sales7 = R"(fullname="SQLSIM\INST1/sales/i-7.2" acnt="ACME/sql")";
  const std::string hr3 = R"(fullname="SQLSIM/hr/d-3" acnt="ACME/sql")";
  const std::string hr2 = R"(fullname="SQLSIM/hr/i-2" acnt="ACME/sql")";
  auto file = [](const char* labelnum, const std::string& rest, const char* saveas = nullptr) {
    return std::string(R"(<file internal="false" labelnum=")") + labelnum + "\" " + rest +
           (saveas ? std::string(" saveas=\"") + saveas + "\"" : std::string()) + " />\n";
  };
  snapview_rework how;
  how.kind = snapview_rework::mode::incremental_after_full;
  EXPECT_EQ(entries(reworked(how)),
            "<view>\n" + file("13", sales7) + file("0", hr2) + file("13", sales7) + "</view>\n");
  how.first_pass = false;
  how.full_only = true;
  EXPECT_EQ(entries(reworked(how)), "<view>\n" + file("11", sales0) + file("14", hr3) + "</view>\n");
  how.full_only = false;
  EXPECT_EQ(entries(reworked(how)), "<view>\n" + file("11", sales0) + file("13", sales7, "i-1.2") + file("14", hr3) +
                                        file("0", hr2, "i-1") + file("13", sales7, "i-1.2") + "</view>\n");
}

TEST(snapview_rework, local_server_names_and_invalid_views) {
  snapview_xml v = snapview_xml::make_view(ustring(), ustring(), ustring(), false);
  v.add_file(true, ustring("ACME/sql"), 5, ustring(), ustring("(local)&#x5c;INST/db/i-3"), ustring());
  // "(local)\\" turns every backslash into "/".
  snapview_rework how;
  how.kind = snapview_rework::mode::incremental_after_full;
  how.first_pass = false;
  EXPECT_NE(rework_snapview(v, how).image("").to_std().find(R"(fullname="(local)/INST/db/i-3")"), std::string::npos);
  EXPECT_FALSE(rework_snapview(snapview_xml(), how).valid());
}

TEST(snapview_rework, save_as_keys_and_chain_references) {
  EXPECT_EQ(incremental_saveas(ustring("i-7.2")).to_std(), "i-1.2");
  EXPECT_EQ(incremental_saveas(ustring("i-12")).to_std(), "i-1");
  EXPECT_EQ(incremental_saveas(ustring("i-4.stream.3")).to_std(), "i-1.stream.3");

  const struct {
    const char* reference;
    bool ok;
    int32_t labelnum;
    const char* fullname;
  } rows[] = {
      {"41|SQLSIM\\INST1/sales/f-0", true, 41, "SQLSIM&#x5c;INST1/sales/f-0"},
      {"7|SQLSIM/hr/i-2.stream1", true, 7, "SQLSIM/hr/i-2.stream1"},
      {"7|SQLSIM/hr", false, 0, ""},
      {"SQLSIM/hr/f-0", false, 0, ""},
      {"|SQLSIM/hr/f-0", false, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reference);
    int32_t labelnum = 0;
    ustring fullname;
    EXPECT_EQ(read_chain_reference(ustring(r.reference), labelnum, fullname), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(labelnum, r.labelnum);
    EXPECT_EQ(fullname.to_std(), r.fullname);
  }
}

}  // namespace
