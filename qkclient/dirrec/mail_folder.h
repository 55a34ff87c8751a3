// The mail-store folder of a restored mail-item directory: a restore that creates the directory of
// a mail item asks the process's mail-folder creator to open that folder, or make it when it is
// missing. The creator in use is the mail-store walker's set-up; tests of the element's restore put
// one of their own in place.
//
// Thread safety: the creator in use is an atomic pointer, set before restore work starts; the
// walker's creator runs on the caller's thread.
#pragma once

#include "path/upath.h"

class mail_folder_creator {
 public:
  virtual ~mail_folder_creator() = default;
  // True when the folder the path names is there (opened or made).
  virtual bool open_or_create(const upath& folder) = 0;
};

// The creator in use; set_mail_folder_creator(nullptr) puts the walker's back.
mail_folder_creator& mail_folders();
void set_mail_folder_creator(mail_folder_creator* creator);
