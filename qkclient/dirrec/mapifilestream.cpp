/*
 * Presents a mailbox message as a file that is read or written in sequence. Opening parses the
 * path into an item and has CreateTnef prepare the stream; reads and writes then go straight to
 * that stream. In a restore, the written bytes become a message only when the object is destroyed,
 * so that is when folder, message and properties are handled. Errors at that point can only be
 * logged.
 */
#include "dirrec/mapifilestream.h"

#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "dirrec/direlem.h"
#include "dirrec/mapi_bind.h"
#include "text/entities.h"
#include "text/uwstring.h"

namespace {

constexpr const char* kFileStreamSource = "mapifilestream";

// The low 32 bits of the size, as the message streams take it (a larger size is reported).
uint32_t item_size32(fileoffset size) {
  try {
    return size.to32();
  } catch (const server_exception&) {
    return static_cast<uint32_t>(size.offset);
  }
}

}  // namespace

// ---- mapifilestreamimpl

mapifilestream::mapifilestreamimpl::~mapifilestreamimpl() = default;

// Turns the finished stream into a message: reuse the original if it is still in its folder,
// otherwise create one, then fill, label and save it. Runs from the destructor, so failures are
// logged or end the work quietly.
void mapifilestream::mapifilestreamimpl::restore_item(bool associated) {
  HRESULT hr = OpenStoreAndFolder(item.folder);
  if (hr != 0) {
    output::msg(output::ERROR, "<7230>mapifilestream::~mapifilestream() OpenStoreAndFolder(%s) failed %X - %s",
                item.folder.c_str(), static_cast<uint32_t>(hr), mapi_error_text(hr).c_str());
    return;
  }
  IMessage* message = nullptr;
  if (item.entry_id.size() > 0 && open_message(item.entry_id, MAPI_MODIFY, true, &message) == 0) {
    // Only a message still in this folder is overwritten.
    SPropValue* parent = nullptr;
    SPropValue* folder_id = nullptr;
    // Starts at 0, so a comparison that was never reached counts as a different folder.
    ULONG same = 0;
    bool here = HrGetOneProp(message, PR_PARENT_ENTRYID, &parent) == 0 &&
                HrGetOneProp(folder, PR_ENTRYID, &folder_id) == 0 &&
                store->CompareEntryIDs(parent->Value.bin.cb, reinterpret_cast<const ENTRYID*>(parent->Value.bin.lpb),
                                       folder_id->Value.bin.cb,
                                       reinterpret_cast<const ENTRYID*>(folder_id->Value.bin.lpb), 0, &same) == 0 &&
                same == 1;
    // Freed on both outcomes. A step that failed early leaves its pointer null, which
    // MAPIFreeBuffer accepts.
    MAPIFreeBuffer(parent);
    MAPIFreeBuffer(folder_id);
    // A message moved elsewhere is left alone; clearing the pointer sends the code on to create a
    // new one in this folder.
    if (!here) {
      message->Release();
      message = nullptr;
    }
  }
  if (!message && folder->CreateMessage(nullptr, associated ? MAPI_ASSOCIATED : 0, &message) != 0) return;
  if (stream_to_msg(stream, message) != 0) {
    // Released without SaveChanges, so a message just created does not get stored.
    message->Release();
    return;
  }
  // Set after the stream was unpacked, so the item's name wins over a subject that came with it.
  // The name is stored entity-escaped and is decoded first.
  uwstring subject(-2, xml_unescape(item.name));
  SPropValue value{};
  value.ulPropTag = PR_SUBJECT_W;
  value.Value.lpszW = const_cast<char16_t*>(subject.c_str());
  hr = message->SetProps(1, &value, nullptr);
  if (ULONG stamp = restore_stamp_tag()) {
    // The property value only points at these bytes, so the string has to live until SetProps
    // returns.
    std::string id(static_cast<size_t>(item.entry_id.size()), '\0');
    if (!id.empty()) item.entry_id.getdata(0, item.entry_id.size(), id.data());
    value.ulPropTag = stamp;
    value.Value.bin = {static_cast<ULONG>(id.size()), reinterpret_cast<uint8_t*>(id.data())};
    hr = message->SetProps(1, &value, nullptr);
  }
  // A property that could not be set does not stop the save; the content is kept.
  if (hr != 0)
    output::msg(output::ERROR, "<7231>mapifilestream::~mapifilestream() poMsg->SetProps() failed %X - %s",
                static_cast<uint32_t>(hr), mapi_error_text(hr).c_str());
  hr = message->SaveChanges(FORCE_SAVE);
  if (hr == MAPI_E_VERSION)
    output::msg(output::WARNING, "<8533>mapifilestream::~mapifilestream() poMsg->SaveChanges() failed %X - %s",
                static_cast<uint32_t>(hr), mapi_error_text(hr).c_str());
  else if (hr != 0)
    output::msg(output::ERROR, "<7232>mapifilestream::~mapifilestream() poMsg->SaveChanges() failed %X - %s",
                static_cast<uint32_t>(hr), mapi_error_text(hr).c_str());
  message->Release();
}

// ---- mapifilestream

mapifilestream::mapifilestream() = default;

// A restore takes effect here, so the object must be destroyed while a session is current; without
// one, the written data is dropped without a message. Reading leaves the store untouched.
mapifilestream::~mapifilestream() {
  if (!impl_ || !impl_->stream) {
    ustring path = item_path_.image("\\");
    // Paths in the public temp area are expected to have no stream and are not reported.
    if (!mapistream::in_public_temp(path))
      output::msg(output::INFO, "<5978>mapifilestream::~mapifilestream() impl->poStream==NULL %s ", path.c_str());
  } else if (write_mode_ && MAPISESSION::current()) {
    impl_->restore_item(associated);
  }
  impl_.reset();
}

bool mapifilestream::open_item(const ustring& path_text, DIRELEM& element, fileoffset size, int32_t mode) {
  impl_ = std::make_unique<mapifilestreamimpl>();
  item_path_ = upath(path_text, 2);
  uint32_t size32 = item_size32(size);
  // The item is used only if the path parsed. A failure sets the state to 1, which is within the
  // accepted 2, so the answer is still true; a missing stream shows later, when reads and writes
  // answer 0.
  if (!impl_->item.parse(path_text) || impl_->CreateTnef(impl_->item, mode, size32, element) != 0) failure_state_ = 1;
  return failure_state_ <= 2;
}

bool mapifilestream::open(const ustring& path_text, DIRELEM& element, fileoffset size) {
  write_mode_ = false;
  return open_item(path_text, element, size, 0);
}

bool mapifilestream::open_for_restore(const ustring& path_text, DIRELEM& element, fileoffset size) {
  write_mode_ = true;
  return open_item(path_text, element, size, 1);
}

int32_t mapifilestream::readfilenext(int32_t n, void* dst) {
  if (!impl_ || !impl_->stream) {
    output::msg(output::INFO, "<5977>mapifilestream::readfilenext impl->poStream==NULL name=%s %d",
                item_path_.image("\\").c_str(), n);
    return 0;
  }
  debug::assertfailed(n >= 0, "len <= 0xffffffffUL", kFileStreamSource, __LINE__);
  if (n <= 0) return 0;
  // Stays 0 if Read fails without storing a count, so the caller sees the end of the data. A short
  // read returns the smaller number.
  uint32_t got = 0;
  impl_->stream->Read(dst, static_cast<uint32_t>(n), &got);
  return static_cast<int32_t>(got);
}

int32_t mapifilestream::writefilenext(const fileref& src) {
  const int32_t n = src.size();
  if (!impl_ || !impl_->stream) {
    output::msg(output::INFO, "<5976>mapifilestream::writefilenext impl->poStream==NULL name=%s %d",
                item_path_.image("\\").c_str(), n);
    return 0;
  }
  debug::assertfailed(n >= 0, "len <= 0xffffffffUL", kFileStreamSource, __LINE__);
  if (n <= 0) return 0;
  uint32_t written = 0;
  if (src.hasdirectdata()) {
    impl_->stream->Write(src.constdata(), static_cast<uint32_t>(n), &written);
  } else {
    // Data that is not directly addressable is copied into one block first, because the stream's
    // Write takes a single pointer.
    std::string bytes(static_cast<size_t>(n), '\0');
    src.getdata(0, n, bytes.data());
    impl_->stream->Write(bytes.data(), static_cast<uint32_t>(n), &written);
  }
  return static_cast<int32_t>(written);
}

void make_mapifilestream(fileref& out, const ustring& path_text, fileoffset size, DIRELEM& element) {
  out.release();
  auto* file = new mapifilestream;
  // Attached before opening, so the reference holds the file however the open ends; its answer is
  // not passed on.
  out.attach(file);
  file->open(path_text, element, size);
}
