/*
 * Checks how directory entries compare and how they are rendered as record text, listing lines and
 * XML. The tests start mostly from base_file() and change a few properties, so a result can be
 * traced to that change. For failed comparisons the captured log in lines_ shows which check
 * decided, not just that one did. The xflag bits that enable logging or extra output therefore
 * have to be set before the call under test.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/xflag.h"
#include "dirrec/dirrec_pack.h"
#include "dirrec/dirrec_test_support.h"
#include "dirrec/userid.h"
#include "text/datetime.h"

namespace {

using direlem_compare = dirrec_test;
using direlem_text = dirrec_test;

// 0x1A4 is octal 644, which the text tests expect as rw-r--r--, and 1000 and 100 appear there as
// user and group. Two calls give separate entries that compare equal, so a test can alter one and
// keep the other as reference.
DIRELEM base_file() {
  DIRELEM e;
  e.set_hash(hash_filled(0x42), false);
  e.set_file_name("report.txt");
  e.set_path(upath("C:\\data\\report.txt"));
  e.set_base_mtime(1600000000);
  e.set_sizes(1234);
  e.mark_extended_block();
  e.set_unixreg(0x1A4, 1000, 100);
  return e;
}

TEST_F(direlem_compare, equality_of_entries) {
  DIRELEM a = base_file();
  DIRELEM b = base_file();
  EXPECT_TRUE(a == b);
  b.set_size(99);  // the size is not compared, the nominal size is
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a.same(b, true, false));
  b.set_nominalsize(99);
  // Set before the failing comparison because operator== prints its code only while tracing()
  // holds; the 7 expected below is the nominal size.
  xflag[2] = 0x20000;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(lines_.contains("DIRELEM::operator== 7 "));
}

TEST_F(direlem_compare, fields_then_records) {
  xflag[11] = 0x2000000;
  DIRELEM a = base_file();
  DIRELEM b = base_file();
  // 0x1ED is octal 755. The fields checked earlier still agree, so the mode is the first
  // difference same() meets and the one it logs.
  b.set_unixreg(0x1ED, 1000, 100);
  EXPECT_FALSE(a.same(b, true, false));
  EXPECT_TRUE(lines_.contains("impl->unixreg.st_mode 01a4 != 01ed"));

  // Only the access time differs (record 15): lenient passes, strict does not.
  DIRELEM c = base_file();
  DIRELEM d = base_file();
  c.set_ext_times(100, 200);
  d.set_ext_times(100, 300);
  EXPECT_TRUE(c.same(d, true, true));
  EXPECT_FALSE(c.same(d, true, false));
  EXPECT_TRUE(lines_.contains("dirrec[0] same kind 15, different data"));
  // Without compare_records even the strict call passes, since it returns before reaching the
  // records.
  EXPECT_TRUE(c.same(d, false, false));

  // A kind-26 record with other data: lenient passes.
  DIRELEM k1 = base_file(), k2 = base_file();
  dirrec_pack(&k1, DIRREC_KLN_ALTDATA).set_data(block_of("01 02"));
  dirrec_pack(&k2, DIRREC_KLN_ALTDATA).set_data(block_of("01 03"));
  EXPECT_TRUE(k1.same(k2, true, true));
  EXPECT_FALSE(k1.same(k2, true, false));

  // The same records in another order are the same; a record missing from the other is not.
  DIRELEM o1 = base_file(), o2 = base_file();
  o1.set_flag_byte(true);
  o1.set_backup_tag("t");
  o2.set_backup_tag("t");
  o2.set_flag_byte(true);
  // Index 0 holds different kinds on the two sides, so same() looks each record up by kind and
  // finds equal data.
  EXPECT_TRUE(o1.same(o2, true, false));
  // The new tag has to replace the old one: a third record would fail on the list sizes instead of
  // giving the out-of-order message expected below.
  o2.set_backup_tag("u");
  EXPECT_FALSE(o1.same(o2, true, false));
  EXPECT_TRUE(lines_.contains("dirrecs out of order and mismatch (kind 19)") ||
              lines_.contains("dirrecs out of order and mismatch (kind 20)"));
  DIRELEM fewer = base_file();
  fewer.set_flag_byte(true);
  EXPECT_FALSE(o1.same(fewer, true, false));
  EXPECT_TRUE(lines_.contains("unequal dirrec list sizes 2 != 1"));
}

TEST_F(direlem_text, protection_and_record_text) {
  DIRELEM dir = base_file();
  dir.set_unixreg(0x1ED, 1000, 100);
  dir.mark_directory();
  EXPECT_STREQ(dir.protection_text().c_str(), "drwxr-xr-x");
  DIRELEM f = base_file();
  EXPECT_STREQ(f.protection_text().c_str(), "-rw-r--r--");

  userid users;
  // Only the user id gets a name, so the text shows alice for 1000 but the bare number for group
  // 100.
  users.add(1000, "alice");
  const std::string date = datetime::from_unix_seconds(1600000000).str().c_str();
  f.set_mark(3);
  const std::string same = f.record_text(f.get_path(), &users, nullptr, "m1", "m1").c_str();
  // The hash line is cut off here and checked on its own further down.
  EXPECT_EQ(same.substr(0, same.find("hash:")),
            "record:\nprotection:-rw-r--r--\nuser:alice\ngroup:100\nsize:1234\ndate:" + date + "\npath:report.txt\n");
  EXPECT_EQ(same.substr(same.find("mhash:")), "mhash:m1\nmark:modified\n");
  // With equal mhash arguments the omhash line was absent; m1 against m0 brings it in.
  const std::string other = f.record_text(f.get_path(), &users, nullptr, "m1", "m0").c_str();
  EXPECT_EQ(other.substr(other.find("mhash:")), "mhash:m1\nomhash:m0\nmark:modified\n");
  // hash: the SHA-1 of the hash's 40 hex digits.
  hashcode of_hex;
  const ustring hex = f.get_hash().to_hex();
  lowhash::hash_buffer(of_hex, hex.c_str(), hex.bytelength());
  EXPECT_NE(same.find("hash:" + std::string(of_hex.to_hex().c_str()) + "\n"), std::string::npos);
  // A null hash on the vorsa medium: the data could not be read.
  f.set_hash(hashcode(), false);
  // The mode is still 0x1A4, so the privilege text has to come from the null hash and this
  // location, not from the mode bits.
  location l;
  l.set_media(location::media::vorsa);
  f.set_location(l);
  EXPECT_NE(std::string(f.record_text(f.get_path(), nullptr, nullptr, "", "").c_str())
                .find("protection:Insufficient Privilege"),
            std::string::npos);
}

TEST_F(direlem_text, listing_lines) {
  DIRELEM f = base_file();
  const std::string date = datetime::from_unix_seconds(1600000000).str().c_str();
  EXPECT_STREQ(f.listing_line(f.get_path(), false, nullptr, nullptr, false, false, 0).c_str(), "C:\\data\\report.txt");
  f.set_percent(42);
  EXPECT_EQ(std::string(f.listing_line(f.get_path(), true, nullptr, nullptr, false, false, 0).c_str()),
            "-rw-r--r--     1000/100            1234  42% " + date + " C:\\data\\report.txt");
  // The column keeps its width without a value: six blanks stand where the padded 42% was, so the
  // date stays aligned.
  f.set_percent(DIRELEM::PERCENT_NONE);
  f.set_ino(77);
  EXPECT_EQ(std::string(f.listing_line(f.get_path(), true, nullptr, nullptr, false, true, 0).c_str()),
            "        77 -rw-r--r--     1000/100            1234      " + date + " C:\\data\\report.txt");
  f.set_percent(DIRELEM::PERCENT_DASHES);
  // This bit adds the bracketed column between percent and date; it is cleared again before the
  // record layout is checked.
  xflag[19] = 0x800000;
  EXPECT_EQ(
      std::string(f.listing_line(f.get_path(), true, nullptr, nullptr, false, false, 0).c_str()),
      "-rw-r--r--     1000/100            1234  --  [       --                 ] " + date + " C:\\data\\report.txt");
  xflag[19] = 0;
  EXPECT_EQ(std::string(f.listing_line(f.get_path(), true, nullptr, nullptr, true, false, 0).c_str()),
            "record:\nprotection:-rw-r--r--\nuser:1000\ngroup:100\nsize:1234\ndate:" + date +
                "\npath:C:\\data\\report.txt\n");
}

TEST_F(direlem_text, xml_descriptions) {
  DIRELEM f = base_file();
  f.set_file_name("caf\xe9");
  debug::set_tracing(false);
  xml_messagep x = f.to_xml("Docs", false, nullptr, nullptr);
  // bname is the hex of folder, backslash (5c) and name, ending in the raw byte e9, which is not
  // valid UTF-8 on its own.
  EXPECT_STREQ(x->write_to_string("", false).c_str(),
               "<file bname=\"446f63735c636166e9\" internal=\"0\" name=\"@446f63735c636166e9@\" />");
  debug::set_tracing(true);
  DIRELEM mail;
  mail.mark_mail_item();
  // The name is split at the angle bracket: Status goes to name and 00ab to recordid, each behind
  // the folder and a backslash.
  mail.set_file_name("Status<00ab>");
  x = mail.to_xml("Inbox", true, nullptr, nullptr);
  EXPECT_STREQ(x->get("name").c_str(), "Inbox\\Status");
  EXPECT_STREQ(x->get("recordid").c_str(), "Inbox\\00ab");
  EXPECT_STREQ(x->get("fstype").c_str(), "mapi");
  DIRELEM dir = base_file();
  dir.mark_directory();
  dir.set_internal(true);
  // The first total comes back as layedoutsize and the third as nondircount, while size stays at
  // the 1234 from base_file().
  dir.set_dir_totals(10, 2, 3);
  xflag[19] = 0x800000;
  x = dir.to_xml("", true, nullptr, nullptr);
  xflag[19] = 0;
  EXPECT_STREQ(x->tag.c_str(), "dir");
  EXPECT_STREQ(x->get("internal").c_str(), "1");
  EXPECT_STREQ(x->get("protection").c_str(), "drw-r--r--");
  EXPECT_STREQ(x->get("size").c_str(), "1234");
  EXPECT_STREQ(x->get("layedoutsize").c_str(), "10");
  EXPECT_STREQ(x->get("nondircount").c_str(), "3");
  EXPECT_TRUE(x->find_child("location"));
}

}  // namespace
