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
  struct {
    const char* name;
    uint32_t offset, size;
    const char* text;
  } rows[] = {
      {"no size", 144, 0, ""},         {"no offset", 0, 6, ""},
      {"past the end", 148, 6, ""},    {"a size near 2^32", 144, 0xFFFFFFFF, ""},
      {"inside the header", 8, 6, ""}, {"a size shorter than the text", 144, 3, "/a/"},
  };
  for (const auto& r : rows) {
    hdr.setField(MSGX_HDR_T::O_BLKNMOFFST, r.offset);
    hdr.setField(MSGX_HDR_T::O_TRAJSZ, r.size);
    EXPECT_STREQ(hdr.blkpathText().c_str(), r.text) << r.name;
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

  ASSERT_TRUE(move.setDest(ustring("x:y")));
  EXPECT_EQ(move.destsz(), 5u);
  ASSERT_TRUE(move.setStatistics(stats));
  EXPECT_STREQ(move.dest().c_str(), "/x/y");
  const statlist back = move.getStatistics();
  ASSERT_TRUE(back.isdefined());
  uint8_t* r = nullptr;
  ASSERT_NE(back.search("cfd1", &r), statlist::NOT_FOUND);
  EXPECT_EQ(load_le32(r + 8), 3u);

  EXPECT_FALSE(move.setDest(ustring(std::string(300, 'd').c_str())));  // no room for it
  // A statistics size or a destination size from a peer that leads outside the buffer.
  store_le32(buffer.data() + MSGX_MOVE_T::O_STATSZ, 0xFFFFFFF0);
  EXPECT_TRUE(move.getStatistics().isdefined());  // read only within the bytes there
  store_le32(buffer.data() + MSGX_MOVE_T::O_DESTSZ, 0xFFFFFFF0);
  EXPECT_FALSE(move.getStatistics().isdefined());
  EXPECT_TRUE(move.dest().isempty());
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
