/*
 * Checks how a mail message is encoded into a TNEF stream, decoded from one, and looked up again,
 * with mapi_standin supplying the mail store. Several tests add a message to the inbox, build the
 * element a walk would give for it, and pass that element, with the name parsed from its path, to
 * CreateTnef or find_item. Outcomes are read from return codes, the stream's bytes and the log
 * text gathered in lines_. Options set in xflag and lines already logged last through a test, so
 * the tests that must rule a line out clear lines_ first.
 */
#include "dirrec/mapistream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dirrec/direlem.h"
#include "dirrec/mapi_test_support.h"
#include "dirrec/mapiname.h"
#include "dirrec/myistream.h"

namespace {

class mapistream_test : public mapi_test {
 protected:
  // The element the walk makes of a message of the inbox: its path names the item with its id.
  static DIRELEM element_of(IMessage* message, const char* name = "Hello") {
    // The id is binary and may hold zero bytes, so its length travels with the pointer here and in
    // set_entry_id below.
    std::string id = mapi_standin::entry_id(message);
    mapiname item;
    item.build("\\Inbox", name, static_cast<int32_t>(id.size()), id.data());
    DIRELEM e;
    e.mark_mail_item();
    e.set_path(upath(item.path, 2));
    e.set_entry_id(id.data(), static_cast<int32_t>(id.size()));
    return e;
  }

  // The whole content of a stream.
  static std::string content(IStream* s) {
    std::string bytes;
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    char chunk[256];
    // A read that succeeds but yields no bytes ends the loop, so content longer than the 256-byte
    // chunk is gathered piece by piece. The rewind before it makes the result independent of where
    // the stream stood, and the one after it leaves the stream ready to be read from the start.
    for (uint32_t got = 0; s->Read(chunk, sizeof chunk, &got) == 0 && got > 0;) bytes.append(chunk, got);
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    return bytes;
  }
};

TEST(mapistream, answers_its_class_name) {
  std::unique_ptr<mapistream> stream(new mapistream);
  EXPECT_STREQ(stream->classname(), "mapistream");
}

TEST_F(mapistream_test, make_stream_hands_out_the_programs_stream_with_two_references) {
  mapistream s;
  ASSERT_EQ(s.make_stream(&s.stream, 1000), 0);
  // The cast tells the program's own stream class from the system's: it gives a pointer here and
  // null for the system stream further down.
  auto* own = dynamic_cast<myIStream*>(s.stream);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->ref_count(), 2);
  // The capacity is the size asked for plus 128000: 1000 + 128000 = 129000.
  EXPECT_EQ(own->capacity(), 129000);
  // With bit 0x80 the system's memory stream, and with 0x20 a block of the size first.
  xflag[MAPI_OPTION_WORD] = MAPI_SYSTEM_STREAM | MAPI_PREALLOCATE_STREAM;
  mapistream system;
  ASSERT_EQ(system.make_stream(&system.stream, 4096), 0);
  EXPECT_EQ(dynamic_cast<myIStream*>(system.stream), nullptr);
  EXPECT_TRUE(lines_.contains("<6080>mapistream::make_stream allocating 4096 bytes for stream"));
  EXPECT_EQ(system.stream->Write("abc", 3, nullptr), 0);
  EXPECT_EQ(content(system.stream), "abc");
  // Both objects release what they made when they end (the leak check holds them to it).
}

TEST_F(mapistream_test, a_message_is_encoded_and_decodes_into_another) {
  IMessage* original = mapi_standin::add_message(inbox, {.subject = "Status",
                                                         .message_class = "IPM.Note",
                                                         .size = 300,
                                                         .recipients = {"bob@example.com"},
                                                         .attachments = {"report"}});
  mapistream s;
  ASSERT_EQ(s.make_stream(&s.stream, 0), 0);
  ASSERT_EQ(s.msg_to_stream(original, s.stream, false), 0);
  mapi_standin::tnef_call encode = mapi_standin::last_tnef();
  EXPECT_EQ(encode.stream_name, u"velmora.msg");
  EXPECT_EQ(encode.open_flags, 0x00010002u);
  EXPECT_EQ(encode.key, 1);
  EXPECT_EQ(encode.prop_flags, 0x2u);
  EXPECT_TRUE(encode.address_book);

  IMessage* copy = nullptr;
  // The copy starts out empty, so the subject, class, recipient and attachment checked below can
  // only have come through the stream.
  ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &copy), 0);
  xflag[MAPI_OPTION_WORD] = MAPI_TRACE_STREAMS;
  // The test does not rewind the stream between encoding and decoding, so the two methods have to
  // see to its position themselves.
  ASSERT_EQ(s.stream_to_msg(s.stream, copy), 0);
  EXPECT_EQ(mapi_standin::last_tnef().open_flags, 0u);
  EXPECT_TRUE(lines_.contains("<6010>mapistream::stream_to_msg "));
  EXPECT_EQ(mapi_standin::prop_text(copy, PR_SUBJECT_W), "Status");
  EXPECT_EQ(mapi_standin::prop_text(copy, PR_MESSAGE_CLASS_W), "IPM.Note");
  EXPECT_EQ(mapi_standin::recipients_of(copy), std::vector<std::string>{"bob@example.com"});
  EXPECT_EQ(mapi_standin::attachments_of(copy), std::vector<std::string>{"report"});
  copy->Release();
  original->Release();
}

TEST_F(mapistream_test, the_decoder_may_leave_attributes_out_but_not_break_the_data) {
  IMessage* original = mapi_standin::add_message(inbox, {.subject = "Status"});
  mapistream s;
  ASSERT_EQ(s.make_stream(&s.stream, 0), 0);
  ASSERT_EQ(s.msg_to_stream(original, s.stream, false), 0);
  IMessage* copy = nullptr;
  ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &copy), 0);
  // A failing ExtractProps is not fatal in itself: with MAPI_E_NO_SUPPORT the result is still 0
  // and only a warning is logged, while the corrupt data further down comes back as an error. A
  // change to the error handling must keep the two apart.
  mapi_standin::set_fault("ExtractProps", MAPI_E_NO_SUPPORT, 1);
  EXPECT_EQ(s.stream_to_msg(s.stream, copy), 0);
  EXPECT_TRUE(lines_.contains("Warning: <7311>mapistream::stream_to_msg Some attributes not restored."));
  // Bytes that are not a TNEF stream.
  mapistream garbage;
  ASSERT_EQ(garbage.make_stream(&garbage.stream, 0), 0);
  garbage.stream->Write("not tnef", 8, nullptr);
  EXPECT_EQ(garbage.stream_to_msg(garbage.stream, copy), MAPI_E_CORRUPT_DATA);
  EXPECT_TRUE(
      lines_.contains("Error: <5980>mapistream::stream_to_msg ExtractProps failed 8004011B - MAPI_E_CORRUPT_DATA."));
  EXPECT_TRUE(lines_.contains("Error: <5981>MAPI_E_CORRUPT_DATA"));
  copy->Release();
  original->Release();
}

TEST_F(mapistream_test, a_failed_encoding_step_is_named) {
  IMessage* original = mapi_standin::add_message(inbox, {.subject = "Status"});
  // The first name is the call made to fail, the second how the error line names that step. They
  // differ where the message puts the object's variable in front, as in AddProps and
  // lpTNEF->AddProps.
  const struct {
    const char* fault;
    const char* step;
  } cases[] = {
      {"OpenAddressBook", "OpenAddressBook"},
      {"OpenTnefStreamEx", "OpenTnefStreamEx"},
      {"GetPropList", "GetPropList"},
      {"AddProps", "lpTNEF->AddProps"},
      {"GetRecipientTable", "poMsg->GetRecipientTable"},
      {"SetColumns", "lpRecipTable->SetColumns"},
      {"EncodeRecips", "lpTNEF->EncodeRecips"},
      {"Finish", "lpTNEF->Finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Without this, the attachments_open line of an earlier case would satisfy the check for a
    // later one.
    lines_.clear();
    mapistream s;
    ASSERT_EQ(s.make_stream(&s.stream, 0), 0);
    mapi_standin::set_fault(c.fault, MAPI_E_NOT_FOUND, 1);
    EXPECT_EQ(s.msg_to_stream(original, s.stream, false), MAPI_E_NOT_FOUND);
    EXPECT_TRUE(lines_.contains(std::string("Error: <6725>mapistream::msg_to_stream (") + c.step +
                                ") failed 8004010F - MAPI_E_NOT_FOUND."));
    // The count must be back at 0 after a failure at any of the eight steps, so no attachment is
    // left open on the way out.
    EXPECT_TRUE(lines_.contains("<6721>attachments_open=0 "));
  }
  original->Release();
}

TEST_F(mapistream_test, a_backup_reads_the_message_into_the_stream) {
  IMessage* message = mapi_standin::add_message(inbox, {.subject = "Status", .attachments = {"report"}});
  DIRELEM e = element_of(message);
  mapiname item;
  // The name is parsed back from the element's path, so build and parse must agree on how the
  // entry id is written into it.
  ASSERT_TRUE(item.parse(e.get_path().image("\\")));
  mapistream s;
  uint32_t size = 500;
  // With 0 as its second argument CreateTnef reads the message for a backup. The size goes in as
  // an estimate, here 500, and comes back as the number of bytes in the stream.
  ASSERT_EQ(s.CreateTnef(item, 0, size, e), 0);
  const std::string bytes = content(s.stream);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(bytes.substr(0, 4), "FTNF");
  EXPECT_NE(bytes.find("report"), std::string::npos);
  message->Release();
}

TEST_F(mapistream_test, a_message_over_100_mb_goes_without_its_attachments) {
  IMessage* message = mapi_standin::add_message(inbox, {.subject = "Big", .attachments = {"huge attachment"}});
  DIRELEM e = element_of(message);
  mapiname item;
  ASSERT_TRUE(item.parse(e.get_path().image("\\")));
  mapistream s;
  // 150 MB is 157286400 bytes, above the limit of 100 MB or 104857600 bytes.
  uint32_t size = 150u * 1024 * 1024;
  ASSERT_EQ(s.CreateTnef(item, 0, size, e), 0);
  EXPECT_EQ(count_lines(lines_,
                        "Warning: <8025>The message size is larger than 100MB. The attachments will be omitted"
                        " from the backup!"),
            1);
  // An ordinary encoding passes 0x2; leaving the attachments out adds 0x8, which makes 0xA.
  EXPECT_EQ(mapi_standin::last_tnef().prop_flags, 0xAu);
  EXPECT_EQ(content(s.stream).find("huge attachment"), std::string::npos);
  // The first allocation is based on the 100 MB limit and not on the 150 MB announced: 104857600 +
  // 128000 bytes.
  EXPECT_EQ(dynamic_cast<myIStream*>(s.stream)->initial_capacity(), 104857600 + 128000);
  // Bit 0x400 keeps them.
  xflag[MAPI_OPTION_WORD] = MAPI_KEEP_LARGE_ATTACHMENTS;
  mapistream kept;
  // The size has to be set again because the first CreateTnef replaced it with the length of its
  // stream.
  size = 150u * 1024 * 1024;
  lines_.clear();
  ASSERT_EQ(kept.CreateTnef(item, 0, size, e), 0);
  EXPECT_FALSE(lines_.contains("<8025>"));
  EXPECT_NE(content(kept.stream).find("huge attachment"), std::string::npos);
  message->Release();
}

TEST_F(mapistream_test, an_entry_that_is_gone_fails_and_is_reported_unless_it_was_temporary) {
  DIRELEM gone;
  gone.mark_mail_item();
  // The length is given outright because the id begins with four zero bytes, at which a C string
  // would end.
  gone.set_entry_id("\0\0\0\0GONE", 8);
  const struct {
    const char* path;
    // Both paths fail with -1 and leave no stream. They differ only in the log: the entry under
    // the temp folder of the public tree goes unreported.
    bool reported;
  } cases[] = {{"\\Inbox\\Old<0000000047>", true}, {"\\Pub\\@public\\Team\\temp\\Old<0000000047>", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    lines_.clear();
    mapiname item;
    ASSERT_TRUE(item.parse(c.path));
    mapistream s;
    uint32_t size = 10;
    EXPECT_EQ(s.CreateTnef(item, 0, size, gone), -1);
    EXPECT_EQ(lines_.contains(std::string("Error: <10711>mapistream::CreateTnef OpenEntry failed 80040107 - "
                                          "MAPI_E_INVALID_ENTRYID. ") +
                              c.path),
              c.reported);
    EXPECT_EQ(s.stream, nullptr);
  }
  // A restore makes its empty stream all the same.
  mapiname item;
  ASSERT_TRUE(item.parse("\\Inbox\\Old<0000000047>"));
  mapistream restore;
  uint32_t size = 10;
  // With 1 as the second argument the same unusable entry id does no harm, as the result is 0 and
  // a stream is there.
  EXPECT_EQ(restore.CreateTnef(item, 1, size, gone), 0);
  EXPECT_NE(restore.stream, nullptr);
}

TEST_F(mapistream_test, an_entry_the_session_cannot_open_is_tried_in_its_two_stores) {
  IMessage* message = mapi_standin::add_message(inbox, {.subject = "Status"});
  DIRELEM e = element_of(message);
  mapiname item;
  ASSERT_TRUE(item.parse(e.get_path().image("\\")));
  session.store_2 = store;
  // The fault spends itself on the first OpenEntry, so the later attempt through a store succeeds.
  mapi_standin::set_fault("OpenEntry", MAPI_E_NOT_FOUND, 1);  // the session's open
  mapistream s;
  uint32_t size = 0;
  EXPECT_EQ(s.CreateTnef(item, 0, size, e), 0);
  EXPECT_GT(size, 0u);
  // The slot is emptied again so that the fixture's teardown does not meet the store through it as
  // well.
  session.store_2 = nullptr;
  message->Release();
}

TEST_F(mapistream_test, without_an_entry_id_this_edition_cannot_find_the_item) {
  DIRELEM e;
  e.mark_mail_item();
  mapiname item;
  ASSERT_TRUE(item.parse("\\Inbox\\Hello<0a0b>"));
  mapistream s;
  uint32_t size = 0;
  EXPECT_EQ(s.CreateTnef(item, 0, size, e), -1);
  EXPECT_EQ(count_lines(lines_, "<7008>"), 1);

  e.set_path(upath("\\Inbox\\Hello<0a0b>", 2));
  int64_t modified = -1;
  // Starts as true so that the check below proves find_item clears it even when it finds nothing.
  bool restored = true;
  EXPECT_FALSE(s.find_item(e, modified, true, restored));
  EXPECT_FALSE(restored);
  EXPECT_EQ(count_lines(lines_, "<7008>"), 2);
  EXPECT_TRUE(lines_.contains("<6006>mapistream::find_item folder not found"));
  // The 7008 line comes before 6006.
  const auto all = lines_.lines();
  size_t stub = 0, missing = 0;
  // Each index ends at the last matching line, so the second 7008 line is the one compared. If
  // 6006 were missing its index would stay 0 and the comparison would fail.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].find("<7008>") != std::string::npos) stub = i;
    if (all[i].find("<6006>") != std::string::npos) missing = i;
  }
  EXPECT_LT(stub, missing);
}

TEST_F(mapistream_test, find_item_finds_a_message_in_its_folder_or_by_its_restore_stamp) {
  use_edition();
  // A FILETIME counts 100-nanosecond ticks from 1601. The first term is the distance to 1970 and
  // the second is 1700000000 seconds at ten million ticks each, so find_item must answer
  // 1700000000.
  constexpr uint64_t kTicks = 116444736000000000ULL + 1700000000ULL * 10000000ULL;
  IMessage* message = mapi_standin::add_message(inbox, {.subject = "Status", .modified = kTicks});
  DIRELEM e = element_of(message);
  xflag[MAPI_OPTION_WORD] = MAPI_TRACE_STREAMS;
  mapistream s;
  int64_t modified = 0;
  bool restored = true;
  EXPECT_TRUE(s.find_item(e, modified, false, restored));
  EXPECT_EQ(modified, 1700000000);
  EXPECT_FALSE(restored);
  EXPECT_TRUE(lines_.contains("<6009>MAPI message found (1) - \\Inbox\\Hello<"));

  // Gone from the folder; a restored copy carries its old id as the stamp.
  DIRELEM old = element_of(message);
  // Only the path changes; the element keeps the live message's entry id. Since the search must
  // now fail, it has to go by the hex digits in the name, which spell four zero bytes and GONE.
  old.set_path(upath("\\Inbox\\Hello<00000000474f4e45>", 2));
  mapistream gone;
  EXPECT_FALSE(gone.find_item(old, modified, false, restored));
  EXPECT_FALSE(restored);
  IMessage* copy = mapi_standin::add_message(inbox, {.subject = "Hello"});
  ULONG stamp = gone.restore_stamp_tag();
  ASSERT_NE(stamp, 0u);
  EXPECT_EQ(PROP_TYPE(stamp), PT_BINARY);
  SPropValue value{};
  value.ulPropTag = stamp;
  // The same eight bytes as the hex digits in the path of the old element; the stamp is matched
  // against them.
  uint8_t old_id[] = {0, 0, 0, 0, 'G', 'O', 'N', 'E'};
  value.Value.bin = {8, old_id};
  ASSERT_EQ(copy->SetProps(1, &value, nullptr), 0);
  EXPECT_TRUE(gone.find_item(old, modified, true, restored));
  EXPECT_TRUE(restored);
  EXPECT_TRUE(lines_.contains("<8534>The item is already restored."));
  // Bit 0x100 checks every item.
  xflag[MAPI_OPTION_WORD] = MAPI_ALWAYS_CHECK_RESTORED;
  // Reset so that a true afterwards comes from this call. The third argument is now false, and the
  // option bit alone brings about the check of the stamp.
  restored = false;
  EXPECT_TRUE(gone.find_item(old, modified, false, restored));
  EXPECT_TRUE(restored);
  copy->Release();
  message->Release();
}

}  // namespace
