// Test support of the mail-store code: the mail-library stand-in bound in place of the system's, a
// mail edition that opens folders of the stand-in's store by their path (where this edition has
// only stubs), a session made current over a stand-in server, and counts of captured lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/xflag.h"
#include "dirrec/dirrec_test_support.h"
#include "dirrec/mail_folder.h"
#include "dirrec/mapi_bind.h"
#include "dirrec/mapi_edition.h"
#include "dirrec/mapiprofile.h"
#include "dirrec/mapisession.h"
#include "platform/mail_library.h"
#include "standins/win/mapi_standin.h"
#include "text/entities.h"

// How many captured lines contain the text.
inline int count_lines(const line_capture& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// The stand-in's mail library in place of the system's, bound.
inline uint32_t bind_standin_library() {
  mail_library::set_loader(mapi_standin::load, mapi_standin::release);
  mail_library& library = mail_library_module.get();
  if (!library.available()) {
    library.unload();
    library.load();
  }
  mapi_set_symbol_lookup(mapi_standin::get_proc_address);
  return mapi_bind();
}

// The edition a build with the full mail library would have, over the stand-in: a folder path
// ("\Top\Sub", names entity-escaped) is found under the IPM subtree of the current session's first
// store; the mailbox table comes from the session's store management.
class standin_edition : public mapi_edition {
 public:
  explicit standin_edition(IMsgStore* store) : store_(store) {}

  HRESULT open_store_and_folder(ustring folder, mapibase& position) override {
    ++opens;
    IMAPIFolder* found = mapi_standin::subtree(store_);
    std::string path = folder.c_str();
    size_t at = 0;
    while (found && at < path.size()) {
      size_t next = path.find('\\', at);
      std::string name = path.substr(at, next == std::string::npos ? std::string::npos : next - at);
      at = next == std::string::npos ? path.size() : next + 1;
      if (name.empty()) continue;
      std::string wanted = xml_unescape(ustring(name)).c_str();
      IMAPIFolder* child = nullptr;
      for (int i = 0; i < mapi_standin::folder_count(found) && !child; ++i) {
        IMAPIFolder* candidate = mapi_standin::folder_at(found, i);
        if (mapi_standin::prop_text(candidate, PR_DISPLAY_NAME_W) == wanted)
          child = candidate;
        else
          candidate->Release();
      }
      found->Release();
      found = child;
    }
    if (!found) return MAPI_E_NOT_FOUND;
    store_->AddRef();
    position.set_store(store_);
    position.set_folder(found);
    return 0;
  }
  HRESULT open_mailbox_table(MAPISESSION& session, IMAPITable** table) override {
    return session.manage_store->GetMailboxTable(nullptr, table, 0);
  }
  HRESULT open_user_entry(MAPISESSION&, IMAPIProp** entry) override {
    *entry = user_entry;
    if (user_entry) user_entry->AddRef();
    return 0;
  }
  bool reinit_session(MAPISESSION*) override {
    ++reinits;
    return true;
  }
  HRESULT skip_public_folders(mapibase&) override { return 0; }
  HRESULT before_mailbox_row(mapibase&, const SRow&) override { return 0; }

  int opens = 0;
  int reinits = 0;
  IMAPIProp* user_entry = nullptr;  // not owned

 private:
  IMsgStore* store_;
};

// A dirrec test with the stand-in bound, a stand-in server (a session with one default store with
// an Inbox folder, its store management) made current, the edition over it ready for use_edition,
// and the mail-store options and editions put back after each test.
class mapi_test : public dirrec_test {
 protected:
  void SetUp() override {
    dirrec_test::SetUp();
    xflag[MAPI_OPTION_WORD] = 0;
    mapi_standin::reset();
    ASSERT_EQ(bind_standin_library(), 0u);
    slept_ms = 0;
    createuserprofile::set_sleeper([](uint32_t ms) { slept_ms += ms; });
    server = mapi_standin::new_session();
    store = mapi_standin::add_store(server, "Mailbox - Ann", true);
    session.session = server;
    session.manage_store = mapi_standin::new_manage_store();
    MAPISESSION::set_current(&session);
    inbox = folder("Inbox");
    edition = std::make_unique<standin_edition>(store);
  }
  void TearDown() override {
    MAPISESSION::set_current(nullptr);
    mapi_set_edition(nullptr);
    set_mail_folder_creator(nullptr);
    createuserprofile::set_sleeper(nullptr);
    inbox->Release();
    store->Release();
    // The session is not opened: its interfaces are released here, not by its end.
    session.manage_store->Release();
    session.manage_store = nullptr;
    session.session = nullptr;
    server->Release();
    xflag[MAPI_OPTION_WORD] = 0;
    mapi_standin::reset();
    dirrec_test::TearDown();
  }

  // A folder of the store's subtree by name (one reference).
  IMAPIFolder* folder(const std::string& name) {
    IMAPIFolder* root = mapi_standin::subtree(store);
    IMAPIFolder* f = mapi_standin::add_folder(root, name);
    root->Release();
    return f;
  }

  // The paths behind this edition's stubs go through the edition over the stand-in.
  void use_edition() { mapi_set_edition(edition.get()); }

  IMAPISession* server = nullptr;
  IMsgStore* store = nullptr;
  IMAPIFolder* inbox = nullptr;
  std::unique_ptr<standin_edition> edition;
  MAPISESSION session;
  // The profile configuration's waits, counted instead of slept.
  static inline uint32_t slept_ms = 0;
};
