/*
 * Checks MAPISESSION against a simulated MAPI and COM (mapi_standin, wmi_standin). A test fills in
 * a session or uses the one from mapi_test, calls one or two operations, and then compares the
 * returned codes, the simulation's call counters and the log lines gathered in lines_. Injected
 * faults make a named MAPI call fail, so that error paths can be checked by their codes and
 * message numbers. Interface references are counted by hand, and several tests rely on the value
 * returned by Release to show who still holds an object.
 */
#include "dirrec/mapisession.h"

#include <gtest/gtest.h>

#include <memory>

#include "dirrec/mapi_test_support.h"
#include "dirrec/mapiprofile.h"
#include "standins/win/wmi.h"

namespace {

// Adds nothing to mapi_test. The names that the bodies use without declaring them, such as
// session, store and lines_, come through that base.
class mapisession_test : public mapi_test {};

TEST_F(mapisession_test, a_session_never_opened_releases_nothing) {
  auto s = std::make_unique<MAPISESSION>();
  IMAPISession* other = mapi_standin::new_session();
  s->session = other;  // held, but the session was never opened
  // The profile name and the mailbox entry are filled in as well, to show that neither makes the
  // destructor treat the session as open.
  s->profile_name = "temp";
  s->mailboxes.set(csustring("Ann"), csustring("ann@example.com"));
  CoInitialize(nullptr);
  // Measured after CoInitialize, so that a CoUninitialize made by the destructor would show up as
  // a lower depth.
  const int depth = wmi_standin::com_depth();
  xflag[MAPI_OPTION_WORD] = MAPI_TRACE_SESSION_END;
  s.reset();
  EXPECT_EQ(mapi_standin::counts().logoff, 0);
  EXPECT_EQ(mapi_standin::counts().uninitialize, 0);
  EXPECT_EQ(wmi_standin::com_depth(), depth);
  EXPECT_TRUE(lines_.contains("<6217>++MAPISESSION::~MAPISESSION()"));
  EXPECT_FALSE(lines_.contains("<6218>"));
  EXPECT_FALSE(lines_.contains("<6223>"));
  EXPECT_EQ(other->Release(), 0u);  // the session's reference was left alone
  // Balances the CoInitialize above, which the destructor of an unopened session leaves in place.
  CoUninitialize();
}

// The counterpart of the test above: session_open is set, and that makes the destructor run its
// whole shutdown.
TEST_F(mapisession_test, an_opened_session_logs_off_and_releases_everything_in_order) {
  auto s = std::make_unique<MAPISESSION>();
  s->session = mapi_standin::new_session();
  IMsgStore* last = mapi_standin::add_store(s->session, "Last", false);
  s->last_store = last;
  s->last_folder = mapi_standin::subtree(last);
  // One reference for each holder: the one from add_store went to last_store, this one goes to
  // store_1, and the next stays with the test. The final Release can return 0 only if the session
  // gave back both of its own.
  last->AddRef();
  s->store_1 = last;
  last->AddRef();  // the test's own
  s->manage_store = mapi_standin::new_manage_store();
  s->session_open = true;
  // The current session is a plain pointer to this object, so the destructor has to clear it or
  // current() would point at freed memory.
  MAPISESSION::set_current(s.get());
  // No CoUninitialize follows in this test, because the destructor of an opened session makes the
  // matching call. That is why the depth is expected to be one lower.
  CoInitialize(nullptr);
  const int depth = wmi_standin::com_depth();
  xflag[MAPI_OPTION_WORD] = MAPI_TRACE_SESSION_END;
  s.reset();
  EXPECT_EQ(mapi_standin::counts().logoff, 1);
  EXPECT_EQ(mapi_standin::counts().uninitialize, 1);  // no profile: MAPI itself ends
  EXPECT_EQ(wmi_standin::com_depth(), depth - 1);
  EXPECT_EQ(MAPISESSION::current(), nullptr);  // the current session is gone with it
  std::vector<std::string> steps;
  // Keeps the destructor's own lines and cuts each to six characters from the '<', so that
  // "<6217>++MAPISESSION::~MAPISESSION()" becomes "<6217>".
  for (const std::string& line : lines_.lines())
    if (line.find("MAPISESSION::~MAPISESSION()") != std::string::npos) steps.push_back(line.substr(line.find('<'), 6));
  // Comparing whole vectors also catches a step that is repeated, left out or out of order, which
  // a contains() check would miss.
  EXPECT_EQ(steps, (std::vector<std::string>{"<6217>", "<6218>", "<6219>", "<6220>", "<6221>", "<6222>", "<6223>"}));
  // Every reference the session held was released: the store's only holder is this test.
  EXPECT_EQ(last->Release(), 0u);
}

// With a profile creator present, ending MAPI goes through that object, which also removes the
// profile it made.
TEST_F(mapisession_test, an_opened_session_with_a_profile_ends_it_through_its_creator) {
  auto s = std::make_unique<MAPISESSION>();
  s->session_open = true;
  s->profile_server = "MAIL01";
  s->profile_mailbox = "ann";
  s->profile_creator = std::make_unique<createuserprofile>();
  ASSERT_EQ(s->profile_creator->init(true), 0);
  ASSERT_EQ(s->profile_creator->createmapiprofile("ann", "MAIL01", "qkmapi", 14), 0);
  EXPECT_TRUE(mapi_standin::profile_exists("qkmapi"));
  s.reset();
  EXPECT_FALSE(mapi_standin::profile_exists("qkmapi"));  // deleted: MAPI ran as a service
  // Exactly one, so the creator's shutdown and the session's own do not both uninitialise MAPI.
  EXPECT_EQ(mapi_standin::counts().uninitialize, 1);
}

TEST_F(mapisession_test, set_name_tells_a_server_from_another_name) {
  MAPISESSION s;
  // The literal is \\MAIL01 once the escapes are resolved; the next one is a single backslash and
  // an x.
  EXPECT_TRUE(s.set_name("\\\\MAIL01"));
  EXPECT_TRUE(s.set_name("\\x"));  // two bytes: not a server
  EXPECT_TRUE(s.set_name("Ann"));
  // The server name keeps its two leading backslashes. As it still holds the first value, neither
  // of the later calls was taken for a server.
  EXPECT_STREQ(s.server_name.c_str(), "\\\\MAIL01");
  EXPECT_STREQ(s.other_name.c_str(), "Ann");
}

TEST_F(mapisession_test, the_default_store_is_the_first_row_marked_so) {
  // A second store marked as default, added after the fixture's own. The search must stop at the
  // first match and return the fixture's store.
  IMsgStore* second = mapi_standin::add_store(server, "Archive", true);
  IMsgStore* opened = nullptr;
  ASSERT_EQ(session.OpenDefaultStore(server, &opened), 0);
  EXPECT_EQ(mapi_standin::entry_id(opened), mapi_standin::entry_id(store));
  EXPECT_EQ(mapi_standin::counts().last_open_store_flags, 0x85u);
  // The out store is released before the next open.
  ASSERT_EQ(session.OpenDefaultStore(server, &opened), 0);
  // The second open left a reference in opened, and it is the test's to release.
  opened->Release();
  second->Release();
  EXPECT_EQ(session.OpenDefaultStore(nullptr, &opened), MAPI_E_CALL_FAILED);
}

// Two private codes tell the cases apart: -2 (logged as FFFFFFFE) when the session has no stores,
// and -1 (FFFFFFFF) when it has stores but none is marked as default.
TEST_F(mapisession_test, no_default_store_or_no_store_at_all_is_reported) {
  IMAPISession* plain = mapi_standin::new_session();
  IMsgStore* opened = nullptr;
  EXPECT_EQ(session.OpenDefaultStore(plain, &opened), -2);
  EXPECT_TRUE(lines_.contains("Error: <5842>Error in MAPISESSION::OpenDefaultStore FFFFFFFE"));
  // The returned reference is not needed. The store's row stays in the session's table, which is
  // what changes the result from -2 to -1.
  mapi_standin::add_store(plain, "Archive", false)->Release();
  EXPECT_EQ(session.OpenDefaultStore(plain, &opened), -1);
  EXPECT_TRUE(lines_.contains("Error: <5842>Error in MAPISESSION::OpenDefaultStore FFFFFFFF"));
  EXPECT_EQ(opened, nullptr);
  // A failure from MAPI itself is passed on unchanged rather than being turned into one of the
  // private codes.
  mapi_standin::set_fault("GetRowCount", MAPI_E_NOT_FOUND, 1);
  EXPECT_EQ(session.OpenDefaultStore(plain, &opened), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(lines_.contains("<5842>Error in MAPISESSION::OpenDefaultStore 8004010F"));
  plain->Release();
}

TEST_F(mapisession_test, the_ipm_folders_open_from_their_store_properties) {
  IMAPIFolder* opened = nullptr;
  ASSERT_EQ(session.OpenIPMFolder(store, &opened, false), 0);
  IMAPIFolder* root = mapi_standin::subtree(store);
  EXPECT_EQ(mapi_standin::entry_id(opened), mapi_standin::entry_id(root));
  root->Release();
  // No public folders yet: the store lacks the property.
  EXPECT_EQ(session.OpenIPMFolder(store, &opened, true), MAPI_E_NOT_FOUND);
  // The folder from the first open was still in opened, so null here shows that the failing call
  // clears the out pointer.
  EXPECT_EQ(opened, nullptr);
  EXPECT_TRUE(lines_.contains("Warning: <5841>mapibase::OpenIPMFolder=8004010F MAPI_E_NOT_FOUND."));
  // From this call on the store names a public root, so the same request that just failed now
  // succeeds.
  IMAPIFolder* pub = mapi_standin::public_root(store);
  ASSERT_EQ(session.OpenIPMFolder(store, &opened, true), 0);
  EXPECT_EQ(mapi_standin::entry_id(opened), mapi_standin::entry_id(pub));
  opened->Release();
  pub->Release();
}

TEST_F(mapisession_test, an_ipm_entry_that_is_no_folder_is_no_success) {
  // The subtree id names a message: no folder, and not a success either.
  IMessage* note = mapi_standin::add_message(inbox, {.subject = "Note"});
  SPropValue id{};
  id.ulPropTag = PR_IPM_SUBTREE_ENTRYID;
  // The property value below points into this string, so the string has to live until SetProps has
  // returned.
  std::string bytes = mapi_standin::entry_id(note);
  id.Value.bin = {static_cast<ULONG>(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data())};
  ASSERT_EQ(store->SetProps(1, &id, nullptr), 0);
  IMAPIFolder* opened = nullptr;
  EXPECT_EQ(session.OpenIPMFolder(store, &opened, false), MAPI_E_NOT_FOUND);
  EXPECT_EQ(opened, nullptr);
  note->Release();
}

TEST_F(mapisession_test, this_edition_has_no_user_entry_for_the_server_dn) {
  // A marker value: a failed lookup must leave the caller's string as it was.
  ustring dn("untouched");
  EXPECT_EQ(session.myGetServerDN(dn), MAPI_E_NOT_FOUND);
  EXPECT_EQ(count_lines(lines_, "<7008>"), 1);
  EXPECT_TRUE(lines_.contains("Error: <5853>Error in MAPISESSION::myGetServerDN 8004010F"));
  EXPECT_STREQ(dn.c_str(), "untouched");
}

TEST_F(mapisession_test, the_server_dn_names_the_server_and_the_organisation) {
  use_edition();
  // The home database name is the server's name plus one final component. Cutting at the last
  // slash drops "/cn=Microsoft Private MDB" and leaves the server's DN, whose last component gives
  // MAIL01 and whose o= component gives Org.
  IMAPIProp* entry = mapi_standin::new_prop_object(
      PR_EMS_AB_HOME_MDB_W, u"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=MAIL01/cn=Microsoft Private MDB");
  edition->user_entry = entry;
  ustring dn;
  EXPECT_EQ(session.myGetServerDN(dn), 0);
  EXPECT_STREQ(dn.c_str(), "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=MAIL01");
  EXPECT_STREQ(session.server_name.c_str(), "MAIL01");
  EXPECT_STREQ(session.organisation.c_str(), "Org");
  entry->Release();
}

TEST_F(mapisession_test, a_server_dn_that_does_not_end_in_a_cn_component_fails) {
  // The text after the last slash must begin with cn=. "/o=Org/ou=Site" ends in ou=Site and gives
  // -3, as does a text without a slash; "/o=Org/CN=Db" passes; an empty value gives -1.
  const struct {
    const char16_t* home;
    HRESULT result;
    const char* line;
  } cases[] = {
      {u"/o=Org/ou=Site", -3, "error in myGetServerDN, missing slash in DN"},
      {u"no slash", -3, "error in myGetServerDN, missing slash in DN"},
      {u"/o=Org/CN=Db", 0, nullptr},  // the cn= test ignores case
      {u"", -1, "<5852>error in myGetServerDN, lpHomeMTA != NULL"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that a message from an earlier row cannot satisfy the checks of
    // this one.
    lines_.clear();
    IMAPIProp* entry = mapi_standin::new_prop_object(PR_EMS_AB_HOME_MDB_W, c.home);
    // A new session for each row, so that no server or organisation name carries over.
    MAPISESSION s;
    ustring dn;
    EXPECT_EQ(s.server_dn_from(entry, dn), c.result);
    // The successful row has no message to look for.
    if (c.line) {
      EXPECT_TRUE(lines_.contains(c.line)) << c.line;
      EXPECT_TRUE(lines_.contains("<5853>Error in MAPISESSION::myGetServerDN"));
    }
    entry->Release();
  }
  // The property is missing: the DNS advice.
  IMAPIProp* without = mapi_standin::new_prop_object(0, u"");
  MAPISESSION s;
  ustring dn;
  // This code is 0x00040380, a warning without the failure bit, so SUCCEEDED() would accept it. It
  // is returned and logged here as an error all the same.
  EXPECT_EQ(s.server_dn_from(without, dn), MAPI_W_ERRORS_RETURNED);
  EXPECT_TRUE(lines_.contains(
      "Error: <8529>Get MAPI Session property PR_EMS_AB_HOME_MDB_W failed (MAPI profile user: homeMDB)"));
  EXPECT_TRUE(lines_.contains(
      "<8530>DNS settings are or may have been incorrect at the time of MS Exchange Setup on system: "));
  EXPECT_TRUE(lines_.contains("Try to resolve the problem by adding entry in the %windir%/drivers/etc/hosts file"));
  EXPECT_TRUE(lines_.contains("<5853>Error in MAPISESSION::myGetServerDN 40380"));
  without->Release();
}

TEST_F(mapisession_test, the_mailbox_table_is_read_once_and_only_in_this_edition_with_a_table) {
  EXPECT_EQ(session.setup_mailbox_table(), MAPI_E_NOT_FOUND);
  // The attempt counts even when it failed: the second call returns 0 without trying again, and
  // the counts below stay at one.
  EXPECT_EQ(session.setup_mailbox_table(), 0);  // once per session
  EXPECT_EQ(count_lines(lines_, "<5855>mapibase::setup_mailbox_table()"), 1);
  EXPECT_EQ(count_lines(lines_, "<7008>"), 1);
  EXPECT_EQ(session.mailboxes.size(), 0);
}

TEST_F(mapisession_test, mailbox_rows_are_kept_by_their_exact_names) {
  // Two names that differ only in case must stay separate entries. A lookup that ignored case
  // would merge them and leave a size of 1.
  mapi_standin::add_mailbox(session.manage_store, "Ann", "ann@example.com");
  mapi_standin::add_mailbox(session.manage_store, "ann", "other-ann@example.com");
  // Must not turn up among the mailboxes, so the expected size is 2, not 3.
  mapi_standin::add_public_folder(session.manage_store, "Not a mailbox");
  IMAPITable* mailboxes = nullptr;
  ASSERT_EQ(session.manage_store->GetMailboxTable(nullptr, &mailboxes, 0), 0);
  xflag[MAPI_OPTION_WORD] = MAPI_TRACE_MAILBOXES;
  EXPECT_EQ(session.read_mailbox_table(mailboxes), 0);
  mailboxes->Release();
  EXPECT_EQ(session.mailboxes.size(), 2);
  csustring address;
  EXPECT_TRUE(session.mailboxes.lookup(csustring("ann"), address));
  EXPECT_STREQ(address.c_str(), "other-ann@example.com");
  EXPECT_TRUE(lines_.contains("<5861>init Ann = ann@example.com"));

  // A table that cannot be positioned or given its columns is reported.
  IMAPITable* table = mapi_standin::new_table({});
  mapi_standin::set_fault("SeekRow", MAPI_E_NOT_FOUND, 1);
  EXPECT_EQ(session.read_mailbox_table(table), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(lines_.contains("<5859>Unable to poTable->SeekRow(BOOKMARK_BEGINNING Exchange Server 8004010F"));
  mapi_standin::set_fault("SetColumns", MAPI_E_NOT_FOUND, 1);
  EXPECT_EQ(session.read_mailbox_table(table), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(lines_.contains("<5860>Unable to poTable->SetColumns Exchange Server 8004010F"));
  table->Release();
}

TEST_F(mapisession_test, createprofile_replaces_an_existing_profile) {
  session.profile_name = "qkmapi";
  session.profile_server = "MAIL01";
  session.profile_mailbox = "ann";
  ASSERT_TRUE(session.createprofile());
  EXPECT_FALSE(lines_.contains("<6177>"));
  // The order matters in this comparison: the server comes first, then the mailbox name.
  EXPECT_EQ(mapi_standin::service_config("qkmapi"),
            (std::vector<std::pair<ULONG, std::string>>{{PR_PROFILE_UNRESOLVED_SERVER, "MAIL01"},
                                                        {PR_PROFILE_UNRESOLVED_NAME, "ann"}}));
  ASSERT_TRUE(session.createprofile());
  EXPECT_TRUE(lines_.contains("Error: <6177>Profile already exists, deleting"));
  EXPECT_EQ(mapi_standin::counts().delete_profile, 1);
  // Three calls for two profiles: one in the first run, then in the second run one that finds the
  // name taken and one more after the old profile is deleted.
  EXPECT_EQ(mapi_standin::counts().create_profile, 3);
  EXPECT_TRUE(session.deleteprofile());
  EXPECT_TRUE(lines_.contains("<6408>deleteprofile qkmapi"));
  EXPECT_FALSE(mapi_standin::profile_exists("qkmapi"));
  // Deleting a profile that is already gone is reported as a failure, not accepted as done.
  EXPECT_FALSE(session.deleteprofile());
  EXPECT_TRUE(lines_.contains("<6178>Error deleting profile() failed 8004010F - MAPI_E_NOT_FOUND."));
}

TEST_F(mapisession_test, createprofile_stops_at_the_first_failed_step) {
  const struct {
    const char* fault;
    const char* line;
  } cases[] = {
      {"MAPIAdminProfiles", "<6175>Error getting IProfAdmin interface."},
      {"CreateProfile", "<6176>Error creating profile() failed 80040115 - MAPI_E_NETWORK_ERROR."},
      {"AdminServices", "<6179>Error getting IMsgServiceAdmin interface failed 80040115 - MAPI_E_NETWORK_ERROR."},
      {"CreateMsgService", "<6180>Error creating Exchange message service. 80040115 - MAPI_E_NETWORK_ERROR."},
      {"GetMsgServiceTable", "<6181>Error getting Message Service Table."},
      {"HrQueryAllRows", "<6407>Error querying table for new message service."},
      {"ConfigureMsgService", "<6174>Error configuring message service."},
  };
  session.profile_name = "qkmapi";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    lines_.clear();
    // Clears what the previous row left behind. A profile that survived from it could send
    // createprofile into its replace branch and hide the step being tested.
    mapi_standin::reset();
    mapi_standin::set_fault(c.fault, MAPI_E_NETWORK_ERROR, 1);
    EXPECT_FALSE(session.createprofile());
    EXPECT_TRUE(lines_.contains(std::string("Error: ") + c.line));
    // 0x80040115 is MAPI_E_NETWORK_ERROR, the injected code, so the summary line carries the
    // original error.
    EXPECT_TRUE(lines_.contains("<6182> hRes = 0x80040115"));
  }
}

}  // namespace
