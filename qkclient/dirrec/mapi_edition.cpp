/*
 * Holds the default mail-store operations, which log an error and answer a fixed result, and the
 * pointer that selects the edition in use. Callers fetch the edition through mapi_current_edition
 * for their virtual calls, so replacing the pointer redirects later fetches.
 */
#include "dirrec/mapi_edition.h"

#include <atomic>

#include "base/output.h"

namespace {

mapi_edition x64_edition_stubs;
std::atomic<mapi_edition*> edition_in_use{&x64_edition_stubs};

}  // namespace

void mapi_report_unsupported() {
  output::msg(output::ERROR, "<7008>Exchange Message plugin (MAPI) is not supported on x64 edition");
}

mapi_edition::~mapi_edition() = default;

HRESULT mapi_edition::open_store_and_folder(ustring folder, mapibase&) {
  mapi_report_unsupported();
  folder = ustring();
  return MAPI_E_NOT_FOUND;
}

HRESULT mapi_edition::open_mailbox_table(MAPISESSION&, IMAPITable** table) {
  mapi_report_unsupported();
  // The result is still 0, so a caller has to test the pointer and not just the HRESULT.
  if (table) *table = nullptr;
  return 0;
}

HRESULT mapi_edition::open_user_entry(MAPISESSION&, IMAPIProp** entry) {
  mapi_report_unsupported();
  if (entry) *entry = nullptr;
  return 0;
}

bool mapi_edition::reinit_session(MAPISESSION*) {
  mapi_report_unsupported();
  return false;
}

HRESULT mapi_edition::skip_public_folders(mapibase&) {
  mapi_report_unsupported();
  return 0;
}

HRESULT mapi_edition::before_mailbox_row(mapibase&, const SRow&) {
  mapi_report_unsupported();
  return 0;
}

HRESULT mapi_edition::open_mailbox_store(MAPISESSION&, const ustring&, IMsgStore** store) {
  mapi_report_unsupported();
  if (store) *store = nullptr;
  return 0;
}

bool mapi_edition::logon(MAPISESSION&) {
  mapi_report_unsupported();
  return false;
}

mapi_edition& mapi_current_edition() { return *edition_in_use.load(std::memory_order_acquire); }

// The pointer is borrowed: the caller's edition must outlive its use and be taken out before it is
// destroyed, as the test fixture does.
void mapi_set_edition(mapi_edition* edition) {
  edition_in_use.store(edition ? edition : &x64_edition_stubs, std::memory_order_release);
}
