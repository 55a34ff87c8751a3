#include "dirrec/mapifilestream.h"

#include <gtest/gtest.h>

#include <string>

#include "dirrec/direlem.h"
#include "dirrec/mapi_test_support.h"

namespace {

class mapifilestream_test : public mapi_test {
 protected:
  // The item path of a message of the inbox, and its element.
  static std::string item_path(IMessage* message, const char* name) {
    std::string id = mapi_standin::entry_id(message);
    mapiname item;
    item.build("\\Inbox", name, static_cast<int32_t>(id.size()), id.data());
    return item.path.c_str();
  }
  static DIRELEM mail_element() {
    DIRELEM e;
    e.mark_mail_item();
    return e;
  }

  // Everything a backup reads of the file, in slices of n bytes.
  static std::string read_all(mapifilestream& file, int32_t n) {
    std::string bytes;
    std::string slice(static_cast<size_t>(n), '\0');
    for (int32_t got; (got = file.readfilenext(n, slice.data())) > 0;)
      bytes.append(slice.data(), static_cast<size_t>(got));
    return bytes;
  }
};

TEST_F(mapifilestream_test, a_backup_reads_the_encoded_message_in_slices) {
  IMessage* message = mapi_standin::add_message(inbox, {.subject = "Status", .recipients = {"bob@example.com"}});
  DIRELEM e = mail_element();
  const std::string id = mapi_standin::entry_id(message);
  e.set_entry_id(id.data(), static_cast<int32_t>(id.size()));  // as the walk gives it
  fileref file;
  make_mapifilestream(file, item_path(message, "Status"), 0, e);
  auto& stream = static_cast<mapifilestream&>(*file.get());
  EXPECT_FALSE(stream.failed(1));
  EXPECT_FALSE(stream.write_mode());
  EXPECT_STREQ(stream.describe().c_str(), "mapifilestream");
  const std::string bytes = read_all(stream, 7);
  EXPECT_EQ(bytes.substr(0, 4), "FTNF");
  EXPECT_NE(bytes.find("bob@example.com"), std::string::npos);
  file.release();
  EXPECT_FALSE(lines_.contains("<5978>"));
  message->Release();
}

TEST_F(mapifilestream_test, a_path_without_an_entry_id_opens_nothing) {
  DIRELEM e = mail_element();
  auto* file = new mapifilestream;
  fileref held;
  held.attach(file);
  EXPECT_TRUE(file->open("\\Inbox\\Hello", e, 10));  // the state check answers true
  EXPECT_TRUE(file->failed(1));
  EXPECT_FALSE(file->failed(0));
  char buffer[8];
  EXPECT_EQ(file->readfilenext(8, buffer), 0);
  EXPECT_TRUE(lines_.contains("<5977>mapifilestream::readfilenext impl->poStream==NULL name=\\Inbox\\Hello 8"));
  fileref data;
  data.from_bytes("abc", 3);
  EXPECT_EQ(file->writefilenext(data), 0);
  EXPECT_TRUE(lines_.contains("<5976>mapifilestream::writefilenext impl->poStream==NULL name=\\Inbox\\Hello 3"));
  held.release();
  EXPECT_TRUE(lines_.contains("<5978>mapifilestream::~mapifilestream() impl->poStream==NULL \\Inbox\\Hello "));

  // A public folder's temp folder loses items all the time: no line for those.
  lines_.clear();
  {
    mapifilestream temp;
    temp.open("\\Pub\\@public\\Team\\temp\\Hello", e, 10);
  }
  EXPECT_FALSE(lines_.contains("<5978>"));
}

TEST_F(mapifilestream_test, in_this_edition_a_restore_ends_at_the_folder) {
  DIRELEM e = mail_element();
  e.set_entry_id("\x0a\x0b", 2);  // the item's stream is made without its folder
  {
    mapifilestream file;
    EXPECT_TRUE(file.open_for_restore("\\Inbox\\Hello<0a0b>", e, 100));
    EXPECT_FALSE(file.failed(1));
    fileref data;
    data.from_bytes("FTNF", 4);
    EXPECT_EQ(file.writefilenext(data), 4);
  }
  const auto all = lines_.lines();
  std::vector<std::string> numbers;
  for (const std::string& line : all)
    for (const char* n : {"<7008>", "<7230>"})
      if (line.find(n) != std::string::npos) numbers.push_back(n);
  EXPECT_EQ(numbers, (std::vector<std::string>{"<7008>", "<7230>"}));
  EXPECT_TRUE(
      lines_.contains("Error: <7230>mapifilestream::~mapifilestream() OpenStoreAndFolder(\\Inbox) failed 8004010F - "
                      "MAPI_E_NOT_FOUND."));
}

class mapifilestream_restore : public mapifilestream_test {
 protected:
  void SetUp() override {
    mapifilestream_test::SetUp();
    use_edition();
  }

  // Backs the message up and restores the bytes under the item path.
  void backup_and_restore(IMessage* message, const std::string& restore_path, bool associated = false) {
    DIRELEM e = mail_element();
    fileref backup;
    make_mapifilestream(backup, item_path(message, "Status"), 0, e);
    const std::string bytes = read_all(static_cast<mapifilestream&>(*backup.get()), 64);
    backup.release();
    mapifilestream restore;
    restore.associated = associated;
    ASSERT_TRUE(restore.open_for_restore(restore_path, e, bytes.size()));
    fileref data;
    data.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(restore.writefilenext(data), static_cast<int32_t>(bytes.size()));
  }
};

TEST_F(mapifilestream_restore, a_restored_message_gets_its_subject_and_stamp) {
  IMessage* message = mapi_standin::add_message(inbox, {.subject = "Status", .recipients = {"bob@example.com"}});
  const std::string id = mapi_standin::entry_id(message);
  // The original is gone; its copy comes back under the walk's escaped name.
  backup_and_restore(message, "\\Inbox\\R&amp;D notes<00000000474f4e45>");
  ASSERT_EQ(mapi_standin::message_count(inbox), 2);
  IMessage* restored = mapi_standin::message_at(inbox, 1);
  EXPECT_EQ(mapi_standin::prop_text(restored, PR_SUBJECT_W), "R&D notes");
  EXPECT_EQ(mapi_standin::recipients_of(restored), std::vector<std::string>{"bob@example.com"});
  EXPECT_EQ(mapi_standin::save_count(restored), 1);
  mapistream probe;
  ASSERT_EQ(probe.OpenStoreAndFolder("\\Inbox"), 0);
  ULONG stamp = probe.restore_stamp_tag();
  EXPECT_EQ(mapi_standin::prop_text(restored, stamp), std::string("\0\0\0\0GONE", 8));
  EXPECT_FALSE(lines_.contains("Error"));
  restored->Release();
  message->Release();
}

TEST_F(mapifilestream_restore, a_message_still_in_its_folder_is_overwritten_in_place) {
  IMessage* message = mapi_standin::add_message(inbox, {.subject = "Status"});
  backup_and_restore(message, item_path(message, "Status"));
  EXPECT_EQ(mapi_standin::message_count(inbox), 1);
  EXPECT_EQ(mapi_standin::save_count(message), 1);
  message->Release();
}

TEST_F(mapifilestream_restore, an_associated_item_comes_back_as_an_associated_message) {
  IMessage* message = mapi_standin::add_message(inbox, {.subject = "View"}, true);
  backup_and_restore(message, "\\Inbox\\View<00000000474f4e45>", true);
  EXPECT_EQ(mapi_standin::message_count(inbox, true), 2);
  EXPECT_EQ(mapi_standin::message_count(inbox, false), 0);
  message->Release();
}

TEST_F(mapifilestream_restore, a_save_with_a_version_conflict_is_a_warning) {
  IMessage* message = mapi_standin::add_message(inbox, {.subject = "Status"});
  mapi_standin::set_fault("SaveChanges", MAPI_E_VERSION, 1);
  backup_and_restore(message, item_path(message, "Status"));
  EXPECT_TRUE(lines_.contains(
      "Warning: <8533>mapifilestream::~mapifilestream() poMsg->SaveChanges() failed 80040110 - MAPI_E_VERSION."));
  mapi_standin::set_fault("SaveChanges", MAPI_E_NOT_FOUND, 1);
  mapi_standin::set_fault("SetProps", MAPI_E_NOT_FOUND, 2);
  backup_and_restore(message, item_path(message, "Status"));
  EXPECT_TRUE(lines_.contains(
      "Error: <7231>mapifilestream::~mapifilestream() poMsg->SetProps() failed 8004010F - MAPI_E_NOT_FOUND."));
  EXPECT_TRUE(lines_.contains(
      "Error: <7232>mapifilestream::~mapifilestream() poMsg->SaveChanges() failed 8004010F - MAPI_E_NOT_FOUND."));
  message->Release();
}

}  // namespace
