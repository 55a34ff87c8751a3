#include "storage/msgx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "storage/lebytes.h"

namespace {

TEST(msgx, block_path_at_the_end_of_the_buffer) {
  std::vector<uint8_t> buffer(150, 0xEE);
  MSGX_HDR_T hdr(buffer.data(), 150);
  hdr.clear();
  ASSERT_TRUE(hdr.setBlkname(blkpath("/a/b"), 2));
  EXPECT_EQ(hdr.trajsz(), 6u);
  EXPECT_EQ(hdr.blknmoffst(), 144u);
  EXPECT_EQ(hdr.trajlevel(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()) + 144, 6), std::string("/a/b\0\0", 6));
  EXPECT_STREQ(hdr.blkpathText().c_str(), "/a/b");

  line_capture cap;
  std::vector<uint8_t> small(145);
  MSGX_HDR_T tight(small.data(), 145);
  EXPECT_FALSE(tight.setBlkname(blkpath("/a/b"), 2));
  EXPECT_TRUE(cap.contains("MSGX_HDR_T::setBlkname  Insufficent space allocated to append blkname"));
  EXPECT_EQ(tight.trajsz(), 0u);

  // Offsets and sizes a peer sends are kept inside the buffer.
  // A block path placed outside the buffer reads as damaged, not as the root's empty path.
  struct {
    const char* name;
    uint32_t offset, size;
    const char* text;
    bool inside;
  } rows[] = {
      {"no size", 144, 0, "", true},          {"no offset", 0, 6, "", true},
      {"past the end", 148, 6, "", false},    {"a size near 2^32", 144, 0xFFFFFFFF, "", false},
      {"inside the header", 8, 6, "", false}, {"a size shorter than the text", 144, 3, "/a/", true},
  };
  for (const auto& r : rows) {
    hdr.setField(MSGX_HDR_T::O_BLKNMOFFST, r.offset);
    hdr.setField(MSGX_HDR_T::O_TRAJSZ, r.size);
    EXPECT_STREQ(hdr.blkpathText().c_str(), r.text) << r.name;
    ustring text("stale");
    EXPECT_EQ(hdr.getBlkpath(text), r.inside) << r.name;
    EXPECT_STREQ(text.c_str(), r.text) << r.name;
  }
  // A buffer shorter than the record reads as zeros and takes nothing.
  MSGX_MOVE_T short_move(buffer.data(), 150);
  EXPECT_FALSE(short_move.isvalid());
  EXPECT_EQ(short_move.destsz(), 0u);
  EXPECT_FALSE(short_move.setDest(ustring("/x")));
}

TEST(msgx, list_requests_carry_a_list) {
  statlist stats(5);
  stats.addStat("ctb1", 9);
  std::vector<uint8_t> buffer(MSGX_LIST_REQ_T::SIZE + stats.size());
  MSGX_LIST_REQ_T req(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ASSERT_TRUE(req.setList(stats));
  const listbase back = req.getList();
  ASSERT_TRUE(back.isdefined());
  EXPECT_EQ(back.recCount(), 2u);
  EXPECT_EQ(back.type(), statlist::TYPE);
  MSGX_LIST_REQ_T cut(buffer.data(), static_cast<uint32_t>(buffer.size() - 1));
  EXPECT_FALSE(cut.getList().isdefined());  // the image reaches past the bytes given
  EXPECT_FALSE(cut.setList(stats));
  store_le32(buffer.data() + MSGX_LIST_REQ_T::O_LIST + 24, 10);  // type 10
  EXPECT_FALSE(req.getList().isdefined());

  listrange range;
  range.start.setText("a");
  range.stop.setText("z");
  range.maxrec = 10;
  range.store(buffer.data() + MSGX_LIST_REQ_T::O_RANGE);
  EXPECT_STREQ(req.range().text().c_str(),
               "start: a ( 61 00 00 00 00 00 00 00),  stop: z ( 7a 00 00 00 00 00 00 00),  maxrec: 10,  flags: 0");
}

TEST(msgx, moves_carry_a_destination_and_statistics) {
  statlist stats(4);
  stats.addStat("cfd1", 3);
  std::vector<uint8_t> buffer(MSGX_MOVE_T::SIZE + 16 + stats.size());
  MSGX_MOVE_T move(buffer.data(), static_cast<uint32_t>(buffer.size()));
  line_capture cap;
  EXPECT_FALSE(move.getStatistics().isdefined());
  EXPECT_TRUE(cap.contains("MSGX_MOVE_T::getStatistics  Failed to retrieve stats!"));
  ASSERT_TRUE(move.setStatistics(stats));  // without a destination: the image at 672
  EXPECT_EQ(move.statsz(), stats.size());
  EXPECT_EQ(load_le32(buffer.data() + 672), listbase::SOL);
  EXPECT_EQ(move.getStatistics().recCount(), 2u);
  EXPECT_TRUE(move.dest().isempty());

  // A destination after the statistics would write over them: refused, the statistics kept.
  EXPECT_FALSE(move.setDest(ustring("x:y")));
  EXPECT_TRUE(cap.contains("MSGX_MOVE_T::setDest  the statistics are set already: the destination comes first"));
  EXPECT_EQ(move.destsz(), 0u);
  EXPECT_EQ(move.getStatistics().recCount(), 2u);
  move.setField(MSGX_MOVE_T::O_STATSZ, 0);  // the statistics taken away: the destination may come
  ASSERT_TRUE(move.setDest(ustring("x:y")));
  EXPECT_EQ(move.destsz(), 5u);
  ASSERT_TRUE(move.setStatistics(stats));
  EXPECT_FALSE(move.setDest(ustring("x:z")));  // a second destination after them neither
  EXPECT_EQ(move.destsz(), 5u);
  EXPECT_STREQ(move.dest().c_str(), "/x/y");
  const statlist back = move.getStatistics();
  ASSERT_TRUE(back.isdefined());
  uint8_t* r = nullptr;
  ASSERT_NE(back.search("cfd1", &r), statlist::NOT_FOUND);
  EXPECT_EQ(load_le32(r + 8), 3u);

  EXPECT_FALSE(move.setDest(ustring(std::string(300, 'd').c_str())));  // no room for it
  // A statistics size or a destination size from a peer that leads outside the buffer.
  store_le32(buffer.data() + MSGX_MOVE_T::O_STATSZ, 0xFFFFFFF0);
  EXPECT_FALSE(move.getStatistics().isdefined());
  EXPECT_TRUE(cap.contains("MSGX_MOVE_T::getStatistics  statistics of 4294967280 bytes at byte 677 run past"));
  store_le32(buffer.data() + MSGX_MOVE_T::O_DESTSZ, 0xFFFFFFF0);
  EXPECT_FALSE(move.getStatistics().isdefined());
  EXPECT_TRUE(move.dest().isempty());
  blkpath damaged("/stale");
  EXPECT_FALSE(move.getDest(damaged));
  EXPECT_TRUE(damaged.isempty());
}

// A statistics size one byte past the record is refused, not cut to the bytes there: the list the
// peer sent did not arrive whole.
TEST(msgx, statistics_past_the_record_are_refused) {
  statlist stats(2);
  stats.addStat("cfd1", 3);
  ASSERT_EQ(stats.size(), 88u);
  std::vector<uint8_t> buffer(760);
  MSGX_MOVE_T move(buffer.data(), 760);
  ASSERT_TRUE(move.setStatistics(stats));
  EXPECT_EQ(move.getStatistics().recCount(), 2u);
  line_capture cap;
  move.setField(MSGX_MOVE_T::O_STATSZ, 89);
  EXPECT_FALSE(move.getStatistics().isdefined());
  EXPECT_TRUE(
      cap.contains("MSGX_MOVE_T::getStatistics  statistics of 89 bytes at byte 672 run past the record of 760"));
}

// The block path sits at the end of the buffer; the destination and the statistics fill the bytes
// after the fixed part, up to the block path and never over it.
TEST(msgx, no_part_of_a_move_is_written_over_another) {
  std::vector<uint8_t> buffer(700);
  MSGX_MOVE_T mv(buffer.data(), 700);
  ASSERT_TRUE(mv.setBlkname(blkpath("/a/b"), 2));
  ASSERT_EQ(mv.blknmoffst(), 694u);
  line_capture cap;
  EXPECT_FALSE(mv.setDest(ustring("/dest/of/twenty-five-xx")));  // 25 bytes from 672 reach 697
  EXPECT_TRUE(cap.contains("MSGX_MOVE_T::setDest  a destination of 25 bytes does not fit in 694 bytes"));
  EXPECT_EQ(mv.destsz(), 0u);
  ASSERT_TRUE(mv.setDest(ustring("/dest/of/twenty-two")));  // 21 bytes: they end before the path
  EXPECT_FALSE(mv.setStatistics(statlist(1)));              // 76 bytes do not fit before it
  EXPECT_EQ(mv.statsz(), 0u);
  EXPECT_STREQ(mv.blkpathText().c_str(), "/a/b");
  EXPECT_STREQ(mv.dest().c_str(), "/dest/of/twenty-two");

  // The other way round: a block path that would cover the destination and statistics is refused.
  std::vector<uint8_t> second(800);
  MSGX_MOVE_T full(second.data(), 800);
  ASSERT_TRUE(full.setDest(ustring("/d")));
  ASSERT_TRUE(full.setStatistics(statlist(2)));  // 672 + 4 + 88 = 764
  EXPECT_FALSE(full.setBlkname(blkpath(std::string(35, 'p').c_str()), 1));
  ASSERT_TRUE(full.setBlkname(blkpath(std::string(33, 'p').c_str()), 1));  // 36 bytes from 764
  EXPECT_EQ(full.getStatistics().recMax(), 2u);
  EXPECT_STREQ(full.dest().c_str(), "/d");

  // A list request's list and its block path likewise.
  std::vector<uint8_t> third(MSGX_LIST_REQ_T::SIZE + 88 + 6);
  MSGX_LIST_REQ_T req(third.data(), static_cast<uint32_t>(third.size()));
  ASSERT_TRUE(req.setBlkname(blkpath("/a/b"), 2));
  EXPECT_FALSE(req.setList(statlist(3)));
  ASSERT_TRUE(req.setList(statlist(2)));
  EXPECT_STREQ(req.blkpathText().c_str(), "/a/b");
  MSGX_LIST_REQ_T listed(third.data(), static_cast<uint32_t>(third.size()));
  EXPECT_FALSE(listed.setBlkname(blkpath("/a/bc"), 2));  // the list is there now
}

TEST(msgx, record_texts_and_dumps) {
  authrec auth;
  memcpy(auth.account.username, "ann", 4);
  memset(auth.domainname, 'd', sizeof auth.domainname);  // no terminator: read to its end only
  auth.pathlevel = 3;
  EXPECT_STREQ(auth.text_with_level().c_str(),
               ("username: ann,  domainid: 0,  privilege: ,  credentials: *****,  domainname: " + std::string(32, 'd') +
                ",  pathlevel: 3")
                   .c_str());
  elemrec elem;
  elem.flags = 0x11;
  elem.name.setText("leaf");
  EXPECT_STREQ(elem.text().c_str(), ("(flags: 0x11)  name: leaf,  location: " + std::string(40, '0')).c_str());
  EXPECT_STREQ(format_cstring("abc").c_str(), "abc");

  std::vector<uint8_t> buffer(MSGX_MOVE_T::SIZE + 20);
  MSGX_MOVE_T move(buffer.data(), static_cast<uint32_t>(buffer.size()));
  auth.store(buffer.data() + MSGX_HDR_T::O_AUTH);
  elem.store(buffer.data() + MSGX_MOVE_T::O_NEWCHILD);
  move.setField(MSGX_MOVE_T::O_MVMODE, 4);
  move.setField(MSGX_MODHDR_T::O_ACTION, 6);
  move.setBlkname(blkpath("/p"), 1);
  line_capture cap;
  move.dump();
  const char* expected[] = {"MSGX_HDR_T:",
                            "version:    0",
                            "auth:       username: ann",
                            "trajsz:     4",
                            "blkpath:    /p  (length: 2)",
                            "MSGX_MODHDR_T:",
                            "action:     6",
                            "MSGX_NR_T:",
                            "elem:        (flags: 0)",
                            "MSGX_MOVE_T:",
                            "newchild:    (flags: 0x11)  name: leaf",
                            "mvmode:      4",
                            "revLink:     location: ",
                            "destsz:      0",
                            "statsz:      0"};
  for (const char* line : expected) EXPECT_TRUE(cap.contains(line)) << line;
}

}  // namespace
