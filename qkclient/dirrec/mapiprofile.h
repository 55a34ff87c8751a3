// createuserprofile: the temporary MAPI profile the mail-store code logs on with: MAPI initialised
// (as a service when asked), a profile with an Exchange message service configured for a server and
// a mailbox (the configuration retried for about 20 seconds), and its deletion with the session
// (MAPISESSION). Beside it: pointing the MAPI profile folder at a private folder inside the
// product's var folder, and the folder of the client agent's program found through its service
// entry.
//
// Thread safety: one object per session, used by the session's thread; the configuration loop
// blocks that thread for up to 21 seconds.
#pragma once

#include <cstdint>

#include "standins/win/mapi.h"
#include "text/ustring.h"

class createuserprofile {
 public:
  createuserprofile() = default;
  createuserprofile(const createuserprofile&) = delete;
  createuserprofile& operator=(const createuserprofile&) = delete;
  // Releases what cleanup has not.
  ~createuserprofile();

  // Sets the MAPI profile folder (the registry value "ProfileDirectory") to profile_folder(), made
  // private first; false, with a debug line, when there is no var folder, the folder cannot be made
  // private, the key cannot be opened or the value not set.
  static bool tempprofilelocaton();
  // "mapiprofiles" in the option table's var folder: this user's alone (0700). Empty without a var
  // folder.
  static ustring profile_folder();
  // Binds the mail library (line 8943 and its code when that fails) and initialises MAPI.
  HRESULT init(bool nt_service);
  // 0 on success; 1 when a step before the configuration failed; otherwise the last configuration
  // result. version picks the properties: 14 all four, 8 without the UI state, others the server
  // and mailbox names only.
  // A profile made before by the same object is let go first (deleted when MAPI runs as a service),
  // with the objects that served it.
  HRESULT createmapiprofile(const ustring& mailbox, const ustring& server, const ustring& name, int32_t version);
  // With the owning session's end: the profile deleted (when MAPI runs as a service), the service
  // objects released, MAPI uninitialised.
  void cleanup();

  // The folder of the client agent's program from its service's "ImagePath" (with its trailing
  // backslash): set into folder and answered when it has a drive and exists, else "". work holds
  // the value read.
  static ustring agent_install_folder(ustring& folder, ustring& work);

  // The configuration loop's wait; tests put a clock of their own in place (null: the real one).
  using sleeper = void (*)(uint32_t milliseconds);
  static void set_sleeper(sleeper sleep);

  static constexpr uint32_t RETRY_MS = 1000;
  static constexpr uint32_t RETRY_TOTAL_MS = 20000;

  IProfAdmin* profile_admin = nullptr;
  ustring profile_name;
  IMAPITable* service_table = nullptr;
  SRowSet* service_rows = nullptr;
  IMsgServiceAdmin* service_admin = nullptr;
  bool nt_service = false;

 private:
  // Deletes the profile when MAPI runs as a service, frees the rows and releases the objects.
  void release_profile();
};
