// mapistream: the byte stream of one mail item. A backup encodes the message with its recipients
// (and, as a rule, its attachments) in TNEF into a memory stream; a restore decodes such a stream
// into a message of the target folder, which the restore stamp (a named binary property of the
// folder's messages: the entry id the message had at backup) then marks, so that a later restore
// finds the item already there. The object keeps its place in the store (mapibase), the address
// book the TNEF code needs and the stream; the file stream (mapifilestream.h) drives it.
//
// Thread safety: a stream belongs to the thread that reads or writes it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/memman.h"
#include "dirrec/mapisession.h"
#include "file/fileref.h"

class DIRELEM;
class mapiname;
class myIStream;

class mapistream : public mapibase {
 public:
  QK_ALLOC_TAG("mapistream")

  // The TNEF stream name, its key, and the size above which attachments are left out.
  static constexpr const char16_t* TNEF_STREAM_NAME = u"velmora.msg";
  static constexpr uint16_t TNEF_KEY = 1;
  static constexpr uint32_t ATTACHMENT_LIMIT = 104857600;
  // The restore stamp: PS_MAPI, numeric name 0x83FE, binary.
  static constexpr int32_t RESTORE_STAMP_ID = 0x83FE;

  mapistream();
  // Each interface gains a reference.
  mapistream(IAddrBook* book, IStream* item_stream);
  // Releases the address book and the stream, then the position.
  ~mapistream() override;

  // "mapistream".
  virtual const char* classname() const;

  // A memory stream for size bytes into out: the program's own (myIStream, owned by this object and
  // handed out with a second reference) unless bit 0x80 of the option word asks for the system's.
  HRESULT make_stream(IStream** out, uint32_t size);
  // Encodes the message into the stream; each failing step is reported (line 6725) by its name.
  HRESULT msg_to_stream(IMessage* message, IStream* item_stream, bool omit_attachments);
  // Decodes the stream into the message; attributes the decoder could not restore are a warning.
  HRESULT stream_to_msg(IStream* item_stream, IMessage* message);
  // The restore stamp's tag in this position's folder (made when missing); 0 when it cannot be had.
  ULONG restore_stamp_tag();
  // True when a message of the folder carries the entry id as its restore stamp.
  bool already_restored(const fileref& entry_id);
  // Mode 0 (backup): the item's message encoded into this object's stream, size set to the stream's
  // size; mode 1 (restore): an empty stream for size bytes. 0, -1 when the entry cannot be had, or
  // the failed step's code.
  int32_t CreateTnef(mapiname& item, int32_t mode, uint32_t& size, DIRELEM& element);
  // Whether the element's item is in its folder (with its modification time); with check_restored
  // (or bit 0x100) an item not found is looked for by its restore stamp.
  bool find_item(DIRELEM& element, int64_t& modified, bool check_restored, bool& restored);

  // A path in a public folder's temp folder: its items come and go, so a vanished one is no news.
  static bool in_public_temp(const ustring& path);

  IAddrBook* address_book = nullptr;
  IStream* stream = nullptr;

 protected:
  // The message an entry id names, through the current session (then, unless session_only, its
  // two stores in turn); MAPI_E_INVALID_ENTRYID for an entry that is not a message.
  static HRESULT open_message(const fileref& entry_id, ULONG flags, bool session_only, IMessage** message);

 private:
  // The address book of the current session, opened on first need.
  HRESULT open_address_book();

  // The memory streams this object made: each keeps its maker's reference until the object ends.
  std::unique_ptr<myIStream> own_stream_;
};

// The process-wide counts the failure reports show: attachments and folders the mail-store code
// holds open (the code that opens them is the logon code's; nothing in this edition changes them).
int32_t mapi_open_attachments();
int32_t mapi_open_folders();
