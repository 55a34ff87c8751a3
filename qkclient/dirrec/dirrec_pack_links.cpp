/*
 * Encodes and decodes the variable-length records of an element, whose pieces either carry a
 * length in front or fill the rest of the record. Since a field's position depends on the lengths
 * before it, the readers walk the record strictly in stored order and give up at the first piece
 * that does not fit. Plain texts pass straight through set_text and get_text. Name lists are the
 * one form that grows: append extends the stored list, reset starts it anew and get splits it up
 * again.
 */
#include "dirrec/dirrec_pack_links.h"

#include <algorithm>

#include "base/debug.h"
#include "file/filemem.h"
#include "text/csustring.h"
#include "text/format.h"
#include "winfs/sis_manager.h"

namespace {

constexpr const char* kSisTagName = "IO_REPARSE_TAG_SIS";
// Stored in front of the GUID and checked on reading; it is the sum of the parts written, 4 + 2 +
// 2 + 8.
constexpr uint32_t kSisGuidLength = 16;
// The fixed part of a link record: the four 32-bit lengths and the GUID.
constexpr int32_t kSisFixedBytes = 4 + 4 + 4 + 16 + 4;
// The 8.3 names a name list is sized for: up to 12 bytes and the length byte.
constexpr int32_t kNameEntryGuess = 13;

void warn_refused_record(const char* pack, int32_t kind, int32_t size, const char* why) {
  debug::warn("dirrec_pack::%s: kind %d record of %d bytes refused: %s", pack, kind, size, why);
}

// The record's data as a growable list of its own, copied into one when it is anything else (a
// slice of the stream it was read from).
fileref growable_copy(const fileref& data, int32_t room) {
  // A list is returned as it is, not copied, so appending to the result extends the very data the
  // record holds. Other data is copied with room for the coming entry: 40 bytes and a room of 9
  // ask for 49, while 5 and 9 ask for the minimum of 16.
  if (dynamic_cast<filelist*>(data.get()) != nullptr) return data;
  fileref list;
  list.attach(new filelist(std::max(data.size() + room, 16)));
  list.append(data);
  return list;
}

}  // namespace

// ---- wss_sislink (kind 29)

ustring dirrec_pack::wss_sislink::common_store_name(const uguid& g) { return sis_link_file_name(g); }

void dirrec_pack::wss_sislink::set_sis_data(const ustring& tag_name, const ustring& second, const uguid& guid,
                                            int32_t n4, const fileref& link_data) const {
  debug::printf("dirrec_pack::wss_sislink::set_sis_data SIS data set...");
  // A negative n4 counts as 0 and one beyond the file as the file's size: 100 with a 60-byte file
  // stores 60. The length written below is this clamped one, so it matches the bytes that follow.
  const int32_t data_bytes = std::clamp(n4, 0, link_data.size());
  // With an 18-byte tag name, a 10-byte second text and 60 bytes of link data the record takes 32
  // + 18 + 10 + 60 = 120 bytes.
  dirrec_field_writer w(kSisFixedBytes + tag_name.bytelength() + second.bytelength() + data_bytes);
  // The tag name is stored unchecked, but get_sis_data accepts only kSisTagName, so a record
  // written with another name cannot be read back through this pack.
  w.u32(static_cast<uint32_t>(tag_name.bytelength())).text(tag_name);
  w.u32(static_cast<uint32_t>(second.bytelength())).text(second);
  w.u32(kSisGuidLength).u32(guid.data1).u16(guid.data2).u16(guid.data3).bytes(guid.data4, 8);
  w.u32(static_cast<uint32_t>(data_bytes));
  if (data_bytes > 0) w.block(link_data.getslice(0, data_bytes));
  set_data(w.take());
}

bool dirrec_pack::wss_sislink::get_sis_data(ustring& tag_name, ustring& second, ustring& file_name,
                                            fileref& link_data) const {
  debug::printf("dirrec_pack::wss_sislink::get_sis_data Retrieving SIS data...");
  fileref data;
  if (!get_data(data)) {
    debug::printf("dirrec_pack::wss_sislink::get_sis_data Unable to retrieve data.");
    tag_name = ustring();
    return false;
  }
  dirrec_field_reader r(data);
  uint32_t n1 = 0, n2 = 0, guid_length = 0, n4 = 0;
  ustring tag, text;
  uguid guid;
  fileref link;
  if (!(r.u32(n1) && r.text(n1, tag))) {
    warn_refused_record("wss_sislink", kind_, data.size(), "its tag name runs past its end");
    return false;
  }
  // Compared before the rest is parsed, so the remaining layout is applied only to records with
  // this tag. Unlike the cut-off cases, a different name is not logged.
  if (!csustring(tag).equals(csustring(kSisTagName))) return false;
  if (!(r.u32(n2) && r.text(n2, text) && r.u32(guid_length))) {
    warn_refused_record("wss_sislink", kind_, data.size(), "its second text runs past its end");
    return false;
  }
  // The length must be 16 because the reads that follow take exactly that many bytes; with another
  // value n4 would be read from the wrong place.
  if (guid_length != kSisGuidLength || !(r.u32(guid.data1) && r.u16(guid.data2) && r.u16(guid.data3) &&
                                         r.bytes(guid.data4, 8) && r.u32(n4) && r.slice(n4, link))) {
    warn_refused_record("wss_sislink", kind_, data.size(), "its GUID or link data does not fit");
    return false;
  }
  tag_name = tag;
  second = text;
  file_name = common_store_name(guid);
  // Released first so that a record without link data leaves an empty handle, not the caller's
  // earlier file.
  link_data.release();
  if (link.size() > 0) link_data.copy_of(link);
  return true;
}

// ---- reparse_data (kind 46)

bool dirrec_pack::reparse_data::set(int32_t type, const upath& target, uint32_t attributes) const {
  const ustring text = target.patha("dirrec_pack::reparse_data::set", false, false);
  // The limit counts bytes, not characters, and also keeps the length within its 16-bit field.
  if (text.bytelength() > TARGET_LIMIT) {
    debug::warn(
        "dirrec_pack::reparse_data::set: the target \"%s\" of %d bytes is not stored: the record holds at "
        "most %d",
        text.c_str(), text.bytelength(), TARGET_LIMIT);
    return false;
  }
  dirrec_field_writer w(10 + text.bytelength());
  // The type has to fit in 16 bits: 65537 would come back as 1. With a 20-byte target the
  // attributes start at offset 26 and the record is 30 bytes long.
  w.u16(0).u16(static_cast<uint16_t>(type)).u16(static_cast<uint16_t>(text.bytelength())).text(text).u32(attributes);
  return set_data(w.take());
}

bool dirrec_pack::reparse_data::get(upath& target, int32_t& type, uint32_t& attributes) const {
  fileref data;
  if (!get_data(data)) return false;
  dirrec_field_reader r(data);
  uint16_t unused = 0, t = 0, n = 0;
  ustring text;
  uint32_t a = 0;
  if (!(r.u16(unused) && r.u16(t) && r.u16(n))) {
    warn_refused_record("reparse_data", kind_, data.size(), "its header is cut off");
    return false;
  }
  if (n > TARGET_LIMIT) {
    warn_refused_record("reparse_data", kind_, data.size(), "its target is longer than 1023 bytes");
    return false;
  }
  // The attributes can be located only through n, so they are read after the text. Bytes behind
  // them are not checked, and a longer record is accepted.
  if (!(r.text(n, text) && r.u32(a))) {
    warn_refused_record("reparse_data", kind_, data.size(), "its target runs past its end");
    return false;
  }
  target = upath(text, 2);
  type = t;
  attributes = a;
  return true;
}

// ---- reparse_data_v1 (kind 18)

bool dirrec_pack::reparse_data_v1::get(upath& target, int32_t& type) const {
  fileref data;
  if (!get_data(data)) return false;
  dirrec_field_reader r(data);
  uint32_t t = 0;
  if (!r.u32(t)) {
    warn_refused_record("reparse_data_v1", kind_, data.size(), "its type is cut off");
    return false;
  }
  type = static_cast<int32_t>(t);
  // This form stores no path length, so the path is whatever follows the type: 26 bytes in a
  // 30-byte record.
  const int64_t path_length = r.remaining();
  ustring text;
  // The type is already set and the answer is still true when the path is too long, so a caller
  // should give target a known value before the call.
  if (path_length > reparse_data::TARGET_LIMIT) {
    debug::assertfailed(false, "pathLen < (int)sizeof(tmpPath)", "dirrec_pack", __LINE__);
  } else if (r.text(path_length, text)) {
    target = upath(text, 2);
  }
  return true;
}

// ---- backuptag_data (kind 20), shortname_data (kind 12), text_data

bool dirrec_pack::backuptag_data::set(ustring tag) const {
  // Exactly 4096 bytes still pass. Only storing is limited: get returns a longer record whole.
  if (tag.bytelength() > LIMIT) {
    debug::printf("dirrec_pack::backuptag_data::set size to big");
    return false;
  }
  return set_text(tag);
}

bool dirrec_pack::backuptag_data::get(ustring& tag) const { return get_text(tag); }

void dirrec_pack::shortname_data::set(const ustring& name) const { set_text(name); }

bool dirrec_pack::shortname_data::get(ustring& name) const {
  // get_text leaves its output alone when there is no record, so the name is emptied here;
  // text_data and backuptag_data keep the caller's value instead.
  if (get_text(name)) return true;
  name = ustring();
  return false;
}

void dirrec_pack::text_data::set(const ustring& text) const { set_text(text); }

bool dirrec_pack::text_data::get(ustring& text) const { return get_text(text); }

// ---- name_list_data

bool dirrec_pack::name_list_data::append(uint8_t length, fileref name) const {
  const bool fits = name.size() == length;
  debug::assertfailed(fits, "namelen == ldata.size()", "dirrec_pack", __LINE__);
  if (!fits) return false;
  fileref data;
  if (!get_data(data)) data.attach(new filelist(kNameEntryGuess));
  // A list made just above or by an earlier append comes back unchanged, so repeated appends do
  // not copy the names already stored.
  fileref list = growable_copy(data, 1 + length);
  list.appendbyte(length);
  list.append(name);
  name.release();
  // Needed when the list is new or a copy, as the record does not hold it yet; otherwise it hands
  // the record the list it already has.
  return set_data(list);
}

void dirrec_pack::name_list_data::reset(int32_t expected_count) const {
  fileref list;
  // The count only sizes the list, 3 names asking for 39 bytes, and zero or negative counts are
  // treated as 1. After a reset get answers true with no names, while without a record it answers
  // false.
  list.attach(new filelist(std::max(1, expected_count) * kNameEntryGuess));
  set_data(list);
}

bool dirrec_pack::name_list_data::get(std::vector<fileref>& names) const {
  fileref data;
  if (!get_data(data)) return false;
  dirrec_field_reader r(data);
  std::vector<fileref> found;
  // A pass consumes at least the length byte, so the loop ends even with entries of length 0.
  while (r.remaining() > 0) {
    uint8_t length = 0;
    fileref entry;
    if (!(r.u8(length) && r.slice(length, entry))) {
      warn_refused_record("name_list_data", kind_, data.size(), "an entry runs past its end");
      return false;
    }
    // The slice refers to the record's data, which a later append may extend in place; the copy
    // makes the returned name independent of it.
    fileref copy;
    copy.copy_of(entry);
    found.push_back(std::move(copy));
  }
  names = std::move(found);
  return true;
}
