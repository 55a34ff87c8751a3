/*
 * Turns mail messages into TNEF byte streams for backup and decodes such streams into messages for
 * restore. In a backup, CreateTnef opens the message by its entry id, gets a memory stream from
 * make_stream, lets msg_to_stream fill it and rewinds it for the reader. In a restore, CreateTnef
 * only prepares an empty stream, and stream_to_msg decodes it once it has been filled. find_item
 * looks for an item by entry id and can fall back on the restore stamp. Entries and the address
 * book are opened through MAPISESSION::current(), so a session must be in place first.
 */
#include "dirrec/mapistream.h"

#include <string>

#include "base/output.h"
#include "dirrec/direlem.h"
#include "dirrec/mapi_bind.h"
#include "dirrec/mapiname.h"
#include "dirrec/myistream.h"

namespace {

// The entry id's bytes of a file handle.
std::string stream_entry_bytes(const fileref& id) {
  std::string bytes(static_cast<size_t>(id.size()), '\0');
  // An empty id gives an empty string, without asking the handle for zero bytes.
  if (!bytes.empty()) id.getdata(0, id.size(), bytes.data());
  return bytes;
}

// Borrows the string's buffer, so the string must outlive the use of the pointer.
const ENTRYID* stream_entry_id(const std::string& bytes) { return reinterpret_cast<const ENTRYID*>(bytes.data()); }

// The recipients' columns the encoder writes.
constexpr SizedSPropTagArray<4> kRecipientColumns = {
    4, {PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE}};

}  // namespace

// On success the caller owns one reference to the message; on failure the out pointer is null.
HRESULT mapistream::open_message(const fileref& entry_id, ULONG flags, bool session_only, IMessage** message) {
  *message = nullptr;
  MAPISESSION* session = MAPISESSION::current();
  if (!session || !session->session) return MAPI_E_CALL_FAILED;
  const std::string id = stream_entry_bytes(entry_id);
  const auto size = static_cast<ULONG>(id.size());
  ULONG type = 0;
  IUnknown* object = nullptr;
  HRESULT hr = session->session->OpenEntry(size, stream_entry_id(id), nullptr, flags, &type, &object);
  // The session is asked first, and a store only while there is still no success. The code
  // returned is that of the last attempt: if the session fails, store_1 is null and store_2 fails
  // too, the caller sees the code from store_2.
  for (IMsgStore* store : {session->store_1, session->store_2}) {
    if (hr == 0 || session_only || !store) continue;
    hr = store->OpenEntry(size, stream_entry_id(id), nullptr, flags, &type, &object);
  }
  if (hr != 0) return hr;
  // OpenEntry opens whatever kind of object the id names, so the type must be checked before the
  // cast below. Another kind is released here and not looked for in the remaining stores.
  if (type != MAPI_MESSAGE) {
    object->Release();
    return MAPI_E_INVALID_ENTRYID;
  }
  *message = static_cast<IMessage*>(object);
  return 0;
}

bool mapistream::in_public_temp(const ustring& path) {
  // The two parts may share a backslash: \@public\temp\a matches.
  return path.contains("\\@public\\") && path.contains("\\temp\\");
}

int32_t mapi_open_attachments() { return 0; }
int32_t mapi_open_folders() { return 0; }

mapistream::mapistream() = default;

mapistream::mapistream(IAddrBook* book, IStream* item_stream) : address_book(book), stream(item_stream) {
  if (address_book) address_book->AddRef();
  if (stream) stream->AddRef();
}

mapistream::~mapistream() {
  if (address_book) address_book->Release();
  if (stream) stream->Release();
  // The maker's reference: the block goes with it, and the object with this one.
  if (own_stream_) own_stream_->Release();
}

const char* mapistream::classname() const { return "mapistream"; }

HRESULT mapistream::open_address_book() {
  // A book given to the constructor is used as it is. One opened here stays in the member for
  // later encodes and decodes, until the destructor releases it; a failed attempt is repeated on
  // the next call.
  if (address_book) return 0;
  MAPISESSION* session = MAPISESSION::current();
  if (!session || !session->session) return MAPI_E_CALL_FAILED;
  return session->session->OpenAddressBook(0, nullptr, 0, &address_book);
}

HRESULT mapistream::make_stream(IStream** out, uint32_t size) {
  // The out pointer must be null or a valid stream on entry, because the old stream is released
  // first. CreateTnef relies on this when it passes the same member again.
  if (*out) (*out)->Release();
  *out = nullptr;
  if (!mapi_option(MAPI_SYSTEM_STREAM)) {
    if (own_stream_) own_stream_->Release();
    // The assignment destroys the previous stream object whatever references remain, so a pointer
    // from an earlier call must not be used after this one.
    own_stream_ = std::make_unique<myIStream>(static_cast<int32_t>(size));
    // This reference belongs to the holder of the out pointer. The maker's own lasts until the
    // destructor or the next call.
    own_stream_->AddRef();
    *out = own_stream_.get();
    return 0;
  }
  // With a null block the system allocates and grows the memory itself. That is also what happens
  // if the allocation below fails.
  HGLOBAL block = nullptr;
  if (mapi_option(MAPI_PREALLOCATE_STREAM)) {
    output::msg(output::INFO, "<6080>mapistream::make_stream allocating %d bytes for stream",
                static_cast<int32_t>(size));
    block = GlobalAlloc(GMEM_MOVEABLE, size);
  }
  // The 1 hands the block to the stream, which frees it on its last release. If no stream was
  // made, the block still belongs to this method and is freed below.
  HRESULT hr = CreateStreamOnHGlobal(block, 1, out);
  if (hr != 0) {
    if (block) GlobalFree(block);
    output::msg(output::ERROR,
                "<5982>mapifilestream::mapifilestreamimpl::make_stream CreateStreamOnHGlobal failed %X - %s",
                static_cast<uint32_t>(hr), mapi_error_text(hr).c_str());
  }
  return hr;
}

// Each step runs only if the ones before it succeeded, and step holds the name of the latest one
// tried. A failure therefore falls through to one report and one clean-up.
HRESULT mapistream::msg_to_stream(IMessage* message, IStream* item_stream, bool omit_attachments) {
  ITnef* tnef = nullptr;
  SPropTagArray* tags = nullptr;
  SPropTagArray* excluded = nullptr;
  IMAPITable* recipients = nullptr;
  const char* step = "OpenAddressBook";
  HRESULT hr = open_address_book();
  if (hr == 0) {
    step = "OpenTnefStreamEx";
    hr = OpenTnefStreamEx(item_stream, TNEF_STREAM_NAME, TNEF_PURE | TNEF_ENCODE, message, address_book, &tnef);
  }
  if (hr == 0) {
    step = "GetPropList";
    hr = message->GetPropList(0, &tags);
  }
  if (hr == 0) {
    // Room for every tag of the message, none of them excluded.
    step = "MAPIAllocateBuffer";
    hr = MAPIAllocateBuffer(CbNewSPropTagArray(tags->cValues), reinterpret_cast<void**>(&excluded));
    if (hr == 0) excluded->cValues = 0;
  }
  if (hr == 0) {
    step = "lpTNEF->AddProps";
    // The list names properties to leave out, so an empty one encodes them all.
    // TNEF_PROP_MESSAGE_ONLY limits the work to the message's own properties, which drops the
    // attachments.
    ULONG flags = TNEF_PROP_EXCLUDE | (omit_attachments ? TNEF_PROP_MESSAGE_ONLY : 0);
    hr = tnef->AddProps(flags, 0, nullptr, excluded);
  }
  if (hr == 0) {
    step = "poMsg->GetRecipientTable";
    hr = message->GetRecipientTable(0, &recipients);
  }
  if (hr == 0) {
    step = "lpRecipTable->SetColumns";
    // The encoder takes the table as it is set up, so the columns must be chosen before
    // EncodeRecips.
    hr = recipients->SetColumns(kRecipientColumns.get(), 0);
  }
  if (hr == 0) {
    step = "lpTNEF->EncodeRecips";
    hr = tnef->EncodeRecips(0, recipients);
  }
  if (hr == 0) {
    step = "lpTNEF->Finish";
    uint16_t key = TNEF_KEY;
    // The calls above only queue their data; Finish writes it to the stream. Without it the stream
    // would be incomplete.
    hr = tnef->Finish(0, &key, nullptr);
  }
  if (hr != 0) {
    output::msg(output::ERROR, "<6725>mapistream::msg_to_stream (%s) failed %X - %s", step, static_cast<uint32_t>(hr),
                mapi_error_text(hr).c_str());
    output::msg(output::INFO, "<6721>attachments_open=%d ", mapi_open_attachments());
  }
  // Reached on success and on failure. A pointer whose step never ran is still null, and
  // MAPIFreeBuffer accepts null.
  if (recipients) recipients->Release();
  if (tnef) tnef->Release();
  MAPIFreeBuffer(tags);
  MAPIFreeBuffer(excluded);
  return hr;
}

// Does not save the message; SaveChanges is left to the caller.
HRESULT mapistream::stream_to_msg(IStream* item_stream, IMessage* message) {
  uint64_t size = 0;
  // The size is used only in the trace line, but a stream that cannot seek is refused here.
  HRESULT hr = item_stream->Seek(0, STREAM_SEEK_END, &size);
  if (hr != 0) return hr;
  if (mapi_option(MAPI_TRACE_STREAMS))
    output::msg(output::INFO, "<6010>mapistream::stream_to_msg %d", static_cast<int32_t>(size));
  // The decoder reads from the current position, which the size query left at the end.
  if ((hr = item_stream->Seek(0, STREAM_SEEK_SET, nullptr)) != 0) return hr;
  if ((hr = open_address_book()) != 0) return hr;
  ITnef* tnef = nullptr;
  if ((hr = OpenTnefStreamEx(item_stream, TNEF_STREAM_NAME, TNEF_DECODE, message, address_book, &tnef)) != 0) return hr;
  // An empty exclusion list means that everything is extracted. The count is 0, and the single
  // element is there only because an array needs one.
  static const SizedSPropTagArray<1> kNothingExcluded = {0, {0}};
  hr = tnef->ExtractProps(TNEF_PROP_EXCLUDE, kNothingExcluded.get(), nullptr);
  if (hr == MAPI_E_NO_SUPPORT) {
    output::msg(output::WARNING, "<7311>mapistream::stream_to_msg Some attributes not restored.");
    // A partial restore returns 0 like a full one; only the warning tells them apart.
    hr = 0;
  } else if (hr != 0) {
    output::msg(output::ERROR, "<5980>mapistream::stream_to_msg ExtractProps failed %X - %s", static_cast<uint32_t>(hr),
                mapi_error_text(hr).c_str());
    if (hr == MAPI_E_CORRUPT_DATA) output::msg(output::ERROR, "<5981>MAPI_E_CORRUPT_DATA");
  }
  tnef->Release();
  return hr;
}

// Named properties get their ids from the store, so the tag has to be asked for and cannot be a
// constant.
ULONG mapistream::restore_stamp_tag() {
  if (!folder) return 0;
  MAPINAMEID stamp{};
  stamp.lpguid = &PS_MAPI;
  stamp.ulKind = MNID_ID;
  stamp.Kind.lID = RESTORE_STAMP_ID;
  MAPINAMEID* names[] = {&stamp};
  SPropTagArray* tags = nullptr;
  ULONG tag = 0;
  // A name that could not be mapped comes back as a tag of type PT_ERROR, so the result code alone
  // is not enough. A mapped tag carries no type yet and is given PT_BINARY.
  if (folder->GetIDsFromNames(1, names, MAPI_CREATE, &tags) == 0 && tags && tags->cValues == 1 &&
      PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR)
    tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_BINARY);
  MAPIFreeBuffer(tags);
  return tag;
}

bool mapistream::already_restored(const fileref& entry_id) {
  IMAPITable* contents = nullptr;
  // A failure here or in the query below counts as not restored.
  if (!folder || folder->GetContentsTable(0, &contents) != 0 || !contents) return false;
  bool restored = false;
  if (ULONG tag = restore_stamp_tag()) {
    // The restriction points into this string and into wanted, so both must live until the query
    // has returned.
    std::string id = stream_entry_bytes(entry_id);
    SPropValue wanted{};
    wanted.ulPropTag = tag;
    wanted.Value.bin = {static_cast<ULONG>(id.size()), reinterpret_cast<uint8_t*>(id.data())};
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = {RELOP_EQ, tag, &wanted};
    // Only the number of rows matters, so the stamp is the only column fetched.
    SizedSPropTagArray<1> columns = {1, {tag}};
    SRowSet* rows = nullptr;
    if (HrQueryAllRows(contents, columns.get(), &restriction, &rows) == 0 && rows && rows->cRows > 0) {
      restored = true;
      if (mapi_option(MAPI_TRACE_STREAMS)) output::msg(output::INFO, "<8534>The item is already restored.");
    }
    if (rows) FreeProws(rows);
  }
  contents->Release();
  return restored;
}

int32_t mapistream::CreateTnef(mapiname& item, int32_t mode, uint32_t& size, DIRELEM& element) {
  fileref id_file;
  element.get_entry_id(id_file);
  bool omit_attachments = false;
  // Applies to backups only, and a size of exactly 104857600 still keeps its attachments;
  // 104857601 drops them.
  if (mode == 0 && size > ATTACHMENT_LIMIT && !mapi_option(MAPI_KEEP_LARGE_ATTACHMENTS)) {
    output::msg(output::WARNING,
                "<8025>The message size is larger than 100MB. The attachments will be omitted from the backup!");
    omit_attachments = true;
  }
  // The id stored with the element comes first; the one found through the item's path is used only
  // when that is empty.
  if (id_file.size() == 0) {
    if (OpenStoreAndFolder(item.folder) != 0) return -1;
    id_file = item.entry_id;
  }
  // A restore may go on without an id, since it needs only an empty stream.
  if (id_file.size() == 0 && mode == 0) return -1;

  IMessage* message = nullptr;
  HRESULT opened = MAPI_E_INVALID_ENTRYID;
  if (id_file.size() > 0) opened = open_message(id_file, 0, false, &message);

  // A restore gets its stream whether or not a message was opened, hence the null checks before
  // each shared release below.
  if (mode == 1 || message) {
    // Without its attachments the message needs less room: a size of 300000000 asks for 104857600
    // bytes.
    HRESULT hr = make_stream(&stream, omit_attachments ? ATTACHMENT_LIMIT : size);
    if (hr != 0) {
      output::msg(output::ERROR, "<5911>mapistream::CreateTnef make_stream failed %X - %s", static_cast<uint32_t>(hr),
                  mapi_error_text(hr).c_str());
      if (message) message->Release();
      return hr;
    }
    if (mode == 0) {
      hr = msg_to_stream(message, stream, omit_attachments);
      if (hr != 0) {
        output::msg(output::ERROR, "<5912>mapistream::CreateTnef msg_to_stream failed %X - %s",
                    static_cast<uint32_t>(hr), mapi_error_text(hr).c_str());
        message->Release();
        return hr;
      }
      // On entry size was the expected length; it is now replaced by the length actually encoded.
      uint64_t end = 0;
      stream->Seek(0, STREAM_SEEK_END, &end);
      size = static_cast<uint32_t>(end);
      // Back to the start, or the reader would find the stream at its end.
      hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
      if (hr != 0) {
        output::msg(output::ERROR, "<6005>mapistream::CreateTnef poStream->Seek failed %X - %s",
                    static_cast<uint32_t>(hr), mapi_error_text(hr).c_str());
        message->Release();
        return hr;
      }
    }
    if (message) message->Release();
    return 0;
  }
  // Only a backup whose message did not open gets this far. An invalid id in a public temp folder
  // is passed over silently; another code for the same path is logged. Both return -1.
  if (!(opened == MAPI_E_INVALID_ENTRYID && in_public_temp(item.path)))
    output::msg(output::ERROR, "<10711>mapistream::CreateTnef OpenEntry failed %X - %s %s",
                static_cast<uint32_t>(opened), mapi_error_text(opened).c_str(), item.path.c_str());
  return -1;
}

bool mapistream::find_item(DIRELEM& element, int64_t& modified, bool check_restored, bool& restored) {
  restored = false;
  mapiname item;
  item.parse(element.get_path().image("\\"));
  // Without the folder the stamp cannot be searched for either, so check_restored makes no
  // difference here.
  if (OpenStoreAndFolder(item.folder) != 0) {
    output::msg(output::INFO, "<6006>mapistream::find_item folder not found");
    return false;
  }
  bool found = false;
  IMessage* message = nullptr;
  if (store && folder && open_message(item.entry_id, 0, false, &message) == 0) {
    SPropValue* parent = nullptr;
    SPropValue* time = nullptr;
    SPropValue* folder_id = nullptr;
    // Each read depends on the one before, so after a failure the later pointers stay null for the
    // clean-up below.
    if (HrGetOneProp(message, PR_PARENT_ENTRYID, &parent) == 0 &&
        HrGetOneProp(message, PR_LAST_MODIFICATION_TIME, &time) == 0 &&
        HrGetOneProp(folder, PR_ENTRYID, &folder_id) == 0) {
      // Set once the three properties are read, even if the parent turns out to be another folder.
      // An item found only by its stamp can leave the caller's value untouched.
      modified = filetime_to_unix(time->Value.ft);
      ULONG same = 0;
      // A message that was moved still opens by its id, so its parent is compared with the
      // expected folder. The store does the comparison because different id bytes can name the
      // same object.
      found = store->CompareEntryIDs(parent->Value.bin.cb, reinterpret_cast<const ENTRYID*>(parent->Value.bin.lpb),
                                     folder_id->Value.bin.cb,
                                     reinterpret_cast<const ENTRYID*>(folder_id->Value.bin.lpb), 0, &same) == 0 &&
              same == 1;
    }
    message->Release();
    MAPIFreeBuffer(parent);
    MAPIFreeBuffer(time);
    MAPIFreeBuffer(folder_id);
  }
  if (!found && (check_restored || mapi_option(MAPI_ALWAYS_CHECK_RESTORED)))
    restored = found = already_restored(item.entry_id);
  if (mapi_option(MAPI_TRACE_STREAMS))
    output::msg(output::INFO, "<6009>MAPI message found (%d) - %s", found ? 1 : 0, item.path.c_str());
  return found;
}
