/*
 * Routes requests for mail-store folders through one replaceable creator, by default one that runs
 * the set-up of a mapiwalk.
 */
#include "dirrec/mail_folder.h"

#include <atomic>

#include "dirrec/mapiwalk.h"

namespace {

// The walker's set-up opens the folder, or makes it under its parent.
class walker_folder_creator final : public mail_folder_creator {
 public:
  bool open_or_create(const upath& folder) override {
    mapiwalk walk{ELEMID(folder)};
    return walk.setup();
  }
};

walker_folder_creator walker_folders;
std::atomic<mail_folder_creator*> folder_creator_in_use{&walker_folders};

}  // namespace

mail_folder_creator& mail_folders() { return *folder_creator_in_use.load(std::memory_order_acquire); }

void set_mail_folder_creator(mail_folder_creator* creator) {
  // Null becomes walker_folders, so mail_folders can dereference without a check. Only the pointer
  // is kept: the creator must outlive its use.
  folder_creator_in_use.store(creator ? creator : &walker_folders, std::memory_order_release);
}
