#include "dirrec/mapiwalk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/memman_internal.h"
#include "base/memman_test_support.h"
#include "dirrec/direlem.h"
#include "dirrec/mail_folder.h"
#include "dirrec/mapi_test_support.h"
#include "dirrec/mapifilestream.h"
#include "dirrec/mapiname.h"

namespace {

// A walk that was never set up must behave as an empty one: getnext() can be called repeatedly,
// returns false and leaves the caller's element as it was.
TEST(mapiwalk, a_walk_without_session_yields_nothing_and_keeps_its_position) {
  ELEMID id(upath("\\Mailbox - Ann\\Inbox", 2));
  std::unique_ptr<treewalk> walk(new mapiwalk(id));
  id.setpath(upath("\\Mailbox - Bob", 2));  // the walk holds a copy
  EXPECT_STREQ(static_cast<mapiwalk&>(*walk).position().getpath().image("\\").c_str(), "\\Mailbox - Ann\\Inbox");
  EXPECT_EQ(static_cast<mapiwalk&>(*walk).position().getkind(), ELEMID::KIND_PATH);

  upath root = walk->root();
  EXPECT_TRUE(root.isempty());
  EXPECT_EQ(root.kind(), 2);  // Windows

  DIRELEM element;
  element.set_file_name("untouched");
  EXPECT_FALSE(walk->getnext(element));
  EXPECT_FALSE(walk->getnext(element));
  EXPECT_STREQ(element.get_file_name().c_str(), "untouched");
  EXPECT_EQ(element.get_kind(), 0);
  EXPECT_EQ(walk->count(), 0);
  EXPECT_TRUE(walk->errortext().isempty());
  EXPECT_FALSE(static_cast<mapiwalk&>(*walk).setup());  // no current session
}

// Runs in a child process, where memman can be initialized in statistics mode without affecting
// the other tests. The counts are exact, so one extra allocation under any of the five tags fails
// the check.
void walk_tags_child() {
  memman_test_support::child_env env;
  memman::initialize(memman::MODE_STATS, "mapiwalk_test");
  ELEMID id(upath("\\Inbox", 2));
  auto* walk = new mapiwalk(id);
  // Without this call no treewalkimpl would be counted, since the walk is deleted without being
  // set up.
  walk->begin_root();  // a state of its own
  delete walk;
  delete new mapiname;
  delete new mapifilestream;
  delete new mapifilestream::mapifilestreamimpl;
  // The last tag, "mapistream", belongs to mapifilestreamimpl. Its count of 1 also shows that
  // creating a mapifilestream alone allocates no such object.
  for (const char* tag : {"mapiwalk", "treewalkimpl", "mapiname", "mapifilestream", "mapistream"}) {
    const memman::detail::allocstats* r = memman::detail::find_record(tag, false);
    CHILD_CHECK(r != nullptr);
    CHILD_CHECK_EQ(r->newcall, 1.0);
    CHILD_CHECK_EQ(r->frecall, 1.0);
  }
  env.pass();
}

TEST(mapiwalk, allocations_carry_the_class_tags) { IN_CHILD(walk_tags_child); }

class mapiwalk_test : public mapi_test {
 protected:
  // \Inbox with three messages, two subfolders and one associated message.
  void SetUp() override {
    mapi_test::SetUp();
    // The add functions return a reference that the caller must release; the folder keeps the
    // item. Several tests rely on these exact items and their order: 3 messages, 2 subfolders and
    // 1 associated message.
    for (const char* subject : {"One", "Two", "Three"})
      mapi_standin::add_message(inbox, {.subject = subject, .size = 100})->Release();
    for (const char* name : {"Projects", "A/B"}) mapi_standin::add_folder(inbox, name)->Release();
    mapi_standin::add_message(inbox, {.subject = "View settings"}, true)->Release();
  }
  // Every element of the walk: "name|path|base_attr" each.
  static std::vector<std::string> walk_all(mapiwalk& walk) {
    std::vector<std::string> out;
    // One element is reused for the whole walk, so a value that getnext() failed to overwrite
    // would show up in the next entry.
    DIRELEM e;
    while (walk.getnext(e)) {
      char attr[8];
      snprintf(attr, sizeof attr, "%02x", e.get_base_attr());
      out.push_back(std::string(e.get_file_name().c_str()) + "|" + e.get_path().image("\\").c_str() + "|" + attr);
      // Ends a walk that never finishes, so that it fails on its contents instead of hanging the
      // test.
      if (out.size() > 50) break;
    }
    return out;
  }

  // The walk of \Inbox through the edition over the stand-in, set up.
  std::unique_ptr<mapiwalk> inbox_walk() {
    // Must come before setup(), which cannot open a folder through the stubs.
    use_edition();
    auto walk = std::make_unique<mapiwalk>(ELEMID(upath("\\Inbox", 2)));
    EXPECT_TRUE(walk->setup());
    return walk;
  }
};

// The tag of a message element: its name and the hex of its entry id.
std::string tagged(const char* name, IMAPIFolder* folder, int index, bool associated = false) {
  // message_at hands out a reference, so the id is copied into a string before the message is
  // released. The result has to match the name PropsToDirelem builds, name first and then the hex
  // id in brackets.
  IMessage* m = mapi_standin::message_at(folder, index, associated);
  std::string id = mapi_standin::entry_id(m);
  m->Release();
  ustring hex;
  mapiname::to_hex(id.data(), static_cast<int32_t>(id.size()), hex);
  return std::string(name) + "<" + hex.c_str() + ">";
}

TEST_F(mapiwalk_test, a_folder_gives_its_messages_subfolders_and_associated_messages_in_order) {
  auto walk_ptr = inbox_walk();
  mapiwalk& walk = *walk_ptr;
  // The count is complete before the first getnext(): 3 + 2 + 1 = 6, associated message included.
  EXPECT_EQ(walk.count(), 6);
  const std::string one = tagged("One", inbox, 0), two = tagged("Two", inbox, 1), three = tagged("Three", inbox, 2);
  const std::string view = tagged("View settings", inbox, 0, true);
  EXPECT_EQ(walk_all(walk), (std::vector<std::string>{
                                one + "|\\Inbox\\" + one + "|80", two + "|\\Inbox\\" + two + "|80",
                                three + "|\\Inbox\\" + three + "|80", "Projects|\\Inbox\\Projects|90",
                                "A&#x2f;B|\\Inbox\\A&#x2f;B|90",     // escaped: no extra level
                                view + "|\\Inbox\\" + view + "|82",  // hidden
                            }));
  DIRELEM e;
  // Asking again after the end stays false and leaves the state at TS_DONE.
  EXPECT_FALSE(walk.getnext(e));
  EXPECT_EQ(walk.state()->tstate, mapiwalk::TS_DONE);
  EXPECT_FALSE(lines_.contains("Error"));
}

TEST_F(mapiwalk_test, the_elements_of_messages_are_mail_items_with_their_ids) {
  auto walk_ptr = inbox_walk();
  mapiwalk& walk = *walk_ptr;
  DIRELEM e;
  ASSERT_TRUE(walk.getnext(e));
  EXPECT_TRUE(e.is_mail_item());
  EXPECT_EQ(e.get_kind(), DIRELEM::KIND_MAIL);
  EXPECT_EQ(e.get_size(), 100);
  EXPECT_EQ(e.get_st_mode(), 0x1FF);
  fileref id;
  e.get_entry_id(id);
  IMessage* first = mapi_standin::message_at(inbox, 0);
  // The id is binary, so the string is built from pointer and length; a zero byte would cut a C
  // string short.
  EXPECT_EQ(std::string(id.constdata(), static_cast<size_t>(id.size())), mapi_standin::entry_id(first));
  first->Release();
}

// With 12 more there are 15 messages, so the first read fills a batch of 10 and a second one is
// needed. After the one element taken here, 14 messages, 2 subfolders and 1 associated message
// remain.
TEST_F(mapiwalk_test, rows_are_read_ten_at_a_time) {
  for (int i = 0; i < 12; ++i) mapi_standin::add_message(inbox, {.subject = "More"})->Release();
  auto walk_ptr = inbox_walk();
  mapiwalk& walk = *walk_ptr;
  DIRELEM e;
  ASSERT_TRUE(walk.getnext(e));
  EXPECT_EQ(walk.state()->rows->cRows, 10u);
  EXPECT_EQ(walk_all(walk).size(), 14u + 2 + 1);
}

// When the folder cannot be opened, setup() goes on to try to make it, as the mkfldf line shows,
// and fails there as well. The error text stays with the walk and blocks getnext() from then on.
TEST_F(mapiwalk_test, in_this_edition_setup_cannot_open_or_make_the_folder) {
  mapiwalk walk{ELEMID(upath("\\Inbox\\Sub", 2))};
  xflag[MAPI_OPTION_WORD] = MAPI_TRACE_WALK;
  EXPECT_FALSE(walk.setup());
  EXPECT_EQ(count_lines(lines_, "<7008>"), 2);
  EXPECT_TRUE(lines_.contains("<6736>mapiwalk::mkfldf \\Inbox\\Sub"));
  EXPECT_TRUE(
      lines_.contains("Error: <5869>Error in mapiwalk::mapiwalk OpenStoreAndFolder failed 8004010F MAPI_E_NOT_FOUND."));
  EXPECT_STREQ(walk.errortext().c_str(), "OpenStoreAndFolder failed");
  DIRELEM e;
  EXPECT_FALSE(walk.getnext(e));  // a walk with an error gives nothing
  // The root needs no folder; a walk that is not by path, or has no path, is refused.
  mapiwalk root{ELEMID(upath("\\", 2))};
  EXPECT_TRUE(root.setup());
  mapiwalk empty{ELEMID(upath())};
  EXPECT_FALSE(empty.setup());
}

// The path holds the escaped name and the store must get the plain one, so "R&amp;D" in the path
// becomes a folder called "R&D". The fixture has two subfolders, which puts the new one at index 2
// and brings the count to 3.
TEST_F(mapiwalk_test, setup_makes_a_missing_folder_under_its_parent) {
  use_edition();
  xflag[MAPI_OPTION_WORD] = MAPI_TRACE_WALK;
  mapiwalk walk{ELEMID(upath("\\Inbox\\R&amp;D", 2))};
  ASSERT_TRUE(walk.setup());
  EXPECT_TRUE(lines_.contains("<6737>mapiwalk::mkfldr CreateFolder R&amp;D=0"));
  ASSERT_EQ(mapi_standin::folder_count(inbox), 3);
  IMAPIFolder* made = mapi_standin::folder_at(inbox, 2);
  EXPECT_EQ(mapi_standin::prop_text(made, PR_DISPLAY_NAME_W), "R&D");  // entities replaced
  made->Release();
  // Through the mail-folder creator of the element's restore.
  EXPECT_TRUE(mail_folders().open_or_create(upath("\\Inbox\\Projects", 2)));
  EXPECT_EQ(mapi_standin::folder_count(inbox), 3);  // it was there
  // A refused creation leaves its own error text, different from the one for a folder that could
  // not be opened.
  mapi_standin::set_fault("CreateFolder", MAPI_E_NO_ACCESS, 1);
  mapiwalk refused{ELEMID(upath("\\Inbox\\Locked", 2))};
  EXPECT_FALSE(refused.setup());
  EXPECT_STREQ(refused.errortext().c_str(), "CreateFolder failed");
  EXPECT_TRUE(lines_.contains("<5869>Error in mapiwalk::mapiwalk CreateFolder failed 80070005 MAPI_E_NO_ACCESS."));
}

// The contents table gets two attempts with one session re-initialisation between them. Two
// planted failures use up both, and the walk then ends without trying the subfolders or the
// associated messages.
TEST_F(mapiwalk_test, a_folder_whose_contents_cannot_be_opened_ends_the_walk) {
  auto walk_ptr = inbox_walk();
  mapiwalk& walk = *walk_ptr;
  mapi_standin::set_fault("GetContentsTable", MAPI_E_NETWORK_ERROR, 2);
  DIRELEM e;
  EXPECT_FALSE(walk.getnext(e));
  EXPECT_EQ(count_lines(lines_, "Warning: <6419>GetContentsTable() failed 80040115 - MAPI_E_NETWORK_ERROR."), 2);
  EXPECT_TRUE(lines_.contains("<6420>reinit(); int open_folder_cnt = 0"));
  EXPECT_EQ(edition->reinits, 1);
  EXPECT_TRUE(lines_.contains("Error: <10701>Unable to open folder \"\\Inbox\", contents will not be backed up."));
  // One failure is retried after the session's re-initialisation.
  lines_.clear();
  mapi_standin::set_fault("GetContentsTable", MAPI_E_NETWORK_ERROR, 1);
  mapiwalk again{ELEMID(upath("\\Inbox", 2))};
  ASSERT_TRUE(again.setup());
  EXPECT_TRUE(again.getnext(e));
  EXPECT_EQ(count_lines(lines_, "<6419>"), 1);
}

// The subfolders and the hidden messages are separate tables: one that cannot be opened costs its
// own rows alone, with its report.
TEST_F(mapiwalk_test, a_folder_whose_subfolders_cannot_be_listed_still_lists_its_hidden_messages) {
  auto walk_ptr = inbox_walk();
  mapiwalk& walk = *walk_ptr;
  const std::string one = tagged("One", inbox, 0), two = tagged("Two", inbox, 1), three = tagged("Three", inbox, 2);
  const std::string view = tagged("View settings", inbox, 0, true);
  // A single failure is enough here: unlike the contents table, the subfolder table is not tried a
  // second time.
  mapi_standin::set_fault("GetHierarchyTable", MAPI_E_NETWORK_ERROR, 1);
  EXPECT_EQ(walk_all(walk), (std::vector<std::string>{
                                one + "|\\Inbox\\" + one + "|80",
                                two + "|\\Inbox\\" + two + "|80",
                                three + "|\\Inbox\\" + three + "|80",
                                view + "|\\Inbox\\" + view + "|82",
                            }));
  EXPECT_TRUE(lines_.contains("Error: <6421>GetHierarchyTable() failed 80040115 - MAPI_E_NETWORK_ERROR."));
  EXPECT_FALSE(lines_.contains("<7233>"));
  EXPECT_EQ(walk.state()->tstate, mapiwalk::TS_DONE);
}

TEST_F(mapiwalk_test, a_failed_read_or_a_lost_table_moves_on) {
  auto walk_ptr = inbox_walk();
  mapiwalk& walk = *walk_ptr;
  DIRELEM e;
  // The failed read is not repeated. The three messages are given up and the same getnext() call
  // returns the first subfolder.
  mapi_standin::set_fault("QueryRows", MAPI_E_NETWORK_ERROR, 1);
  // The messages' read fails: on to the subfolders.
  ASSERT_TRUE(walk.getnext(e));
  EXPECT_STREQ(e.get_file_name().c_str(), "Projects");
  EXPECT_TRUE(lines_.contains("Warning: <5870>mapiwalk::getnext pRows=0 80040115 MAPI_E_NETWORK_ERROR."));
  EXPECT_TRUE(lines_.contains("Warning: <5871>mapiwalk::getnext tstate=1 hr=80040115"));
  // The associated messages' table cannot be had: the walk ends without it.
  ASSERT_TRUE(walk.getnext(e));
  // Two failures again, because this table is also retried once. Here the loss is logged as a
  // warning that the table is skipped, not as the error given when the ordinary contents cannot be
  // opened.
  mapi_standin::set_fault("GetContentsTable", MAPI_E_NETWORK_ERROR, 2);
  EXPECT_FALSE(walk.getnext(e));
  EXPECT_TRUE(lines_.contains("Warning: <7233>impl->poTable == NULL, disconnected Mailbox \\Inbox, skipping..."));
  EXPECT_EQ(walk.state()->tstate, mapiwalk::TS_DONE);
}

// Names are compared with case: the second "Ann" is dropped while "ann" stays. Of five mailboxes
// three remain, and the public root follows as the last element.
TEST_F(mapiwalk_test, mailboxes_skip_gateways_and_repeated_names_then_give_the_public_root) {
  for (const char* name : {"Ann", "SMTP-gateway", "Bob", "Ann", "ann"})
    mapi_standin::add_mailbox(session.manage_store, name, std::string(name) + "@example.com");
  use_edition();
  mapiwalk walk{ELEMID(upath("\\@all", 2))};
  ASSERT_TRUE(walk.begin_mailboxes());
  EXPECT_EQ(walk_all(walk),
            (std::vector<std::string>{"Ann|\\Ann|90", "Bob|\\Bob|90", "ann|\\ann|90", "@public|\\@public|90"}));
  EXPECT_TRUE(lines_.contains("<6418>Skipping SMTP-gateway"));
  EXPECT_EQ(count_lines(lines_, "<7873>Identical name to previous entry found - Skipping Ann"), 1);
  EXPECT_TRUE(lines_.contains("<7870>TS_MAILBOX..."));
  EXPECT_TRUE(lines_.contains("<7871>Starting the SkipPublicFolders procedure..."));

  // With bit 0x10 the walk ends after the mailboxes.
  xflag[MAPI_OPTION_WORD] = MAPI_SKIP_PUBLIC_FOLDERS;
  mapiwalk mailboxes_only{ELEMID(upath("\\@all", 2))};
  ASSERT_TRUE(mailboxes_only.begin_mailboxes());
  EXPECT_EQ(walk_all(mailboxes_only).size(), 3u);
}

TEST_F(mapiwalk_test, in_this_edition_the_mailbox_walk_reports_each_stub) {
  mapiwalk walk{ELEMID(upath("\\@all", 2))};
  EXPECT_FALSE(walk.begin_mailboxes());
  EXPECT_EQ(count_lines(lines_, "<7008>"), 1);
  EXPECT_TRUE(lines_.contains("Error: <6422>Error GetMailboxTable() failed 8004010F - MAPI_E_NOT_FOUND."));
  EXPECT_TRUE(lines_.contains("Error: <5872>Error in mapiwalk::treewalkimpl::GetHierarchyTable 8004010F"));
  DIRELEM e;
  EXPECT_FALSE(walk.getnext(e));

  // Over a mailbox table of the edition's: one stub line per row and one for the public folders.
  mapi_standin::add_mailbox(session.manage_store, "Ann", "ann@example.com");
  mapi_standin::add_mailbox(session.manage_store, "Bob", "bob@example.com");
  mapiwalk listed{ELEMID(upath("\\@all", 2))};
  IMAPITable* table = nullptr;
  ASSERT_EQ(session.manage_store->GetMailboxTable(nullptr, &table, 0), 0);
  ASSERT_EQ(table->SetColumns(mapi_mailbox_columns.get(), 0), 0);
  // begin_root() creates the state, so it has to run before state() is used. The table and the
  // phase are set after it, replacing the root walk it prepared with a mailbox walk.
  listed.begin_root();
  listed.state()->set_table(table);
  listed.state()->tstate = mapiwalk::TS_MAILBOX;
  // Drops the stub line logged by the first walk, which would otherwise make the count 4.
  lines_.clear();
  // Ann, Bob and the public root: the stubs log their lines but do not remove any element.
  EXPECT_EQ(walk_all(listed).size(), 3u);
  EXPECT_EQ(count_lines(lines_, "<7008>"), 3);
}

// The root is given once, with a backslash as both name and path, and the walk ends without
// listing anything below it.
TEST_F(mapiwalk_test, a_root_walk_gives_the_root_alone) {
  mapiwalk walk{ELEMID(upath("\\", 2))};
  ASSERT_TRUE(walk.begin_root());
  EXPECT_EQ(walk_all(walk), std::vector<std::string>{"\\|\\|10"});
}

TEST_F(mapiwalk_test, the_public_folder_table_comes_from_the_store_management) {
  mapi_standin::add_public_folder(session.manage_store, "Team");
  session.server_dn = "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=MAIL01";
  mapiwalk::treewalkimpl state;
  // Must start as null, because GetPublicFoldersTable releases whatever table the slot already
  // holds before it asks for a new one.
  IMAPITable* table = nullptr;
  ASSERT_EQ(state.GetPublicFoldersTable(&table), 0);
  EXPECT_TRUE(lines_.contains("<6738>GetPublicFoldersTable"));
  // The server name of the session reaches the store management unchanged, as UTF-16 text.
  EXPECT_EQ(mapi_standin::last_public_server(session.manage_store),
            u"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=MAIL01");
  SRowSet* rows = nullptr;
  ASSERT_EQ(table->QueryRows(10, 0, &rows), 0);
  ASSERT_EQ(rows->cRows, 1u);
  DIRELEM e;
  ASSERT_EQ(state.PropsToDirelem(rows, e, upath("\\@public", 2), false, 0), 0);
  EXPECT_STREQ(e.get_path().image("\\").c_str(), "\\@public\\Team");
  FreeProws(rows);
  // The second call is made with the first table still in the slot, to show that a failure leaves
  // null there and not a released pointer.
  mapi_standin::set_fault("GetPublicFolderTable", MAPI_E_NETWORK_ERROR, 1);
  EXPECT_EQ(state.GetPublicFoldersTable(&table), MAPI_E_NETWORK_ERROR);
  EXPECT_EQ(table, nullptr);  // the slot's table was released
  EXPECT_TRUE(lines_.contains("<6423>Error GetPublicFolderTable() failed 80040115 - MAPI_E_NETWORK_ERROR."));
  EXPECT_TRUE(lines_.contains("<6739>Error in mapiwalk::treewalkimpl::GetPublicFoldersTable 80040115"));
}

TEST_F(mapiwalk_test, the_folder_path_of_an_entry_id_is_not_put_together) {
  mapiwalk::treewalkimpl state;
  // The extra reference is for the state to hold, so that the fixture keeps its own.
  store->AddRef();
  state.set_store(store);
  const std::string id = mapi_standin::entry_id(inbox);
  // Even a valid id of an existing folder ends in MAPI_E_CALL_FAILED, so callers cannot get a path
  // from this method. The call still has a lasting effect, since it fills subtree_id on the way.
  EXPECT_EQ(state.BuildFolderPath(static_cast<ULONG>(id.size()), reinterpret_cast<const ENTRYID*>(id.data())),
            MAPI_E_CALL_FAILED);
  EXPECT_NE(state.subtree_id, nullptr);  // cached for the next call
  EXPECT_TRUE(lines_.contains("<5881>Error in mapiwalk::treewalkimpl::BuildFolderPath 80004005"));
}

}  // namespace
