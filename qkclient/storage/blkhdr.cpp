/*
 * Builds, checks, reads and prints the 708-byte header image of a block. The object's bytes are
 * the image: getters decode a field on each call and setters write it straight back, so there is
 * no decoded copy to keep in step. A new header comes from the constructor with sizes and needs
 * setId before isValid can accept it; one read from storage comes through setFrom, which keeps
 * only an image that isValid passes. The constructor, the area lookups, the check and the dump all
 * find an area's fields through kAreas. Records come out by value, so a changed link must be
 * stored back.
 */
#include "storage/blkhdr.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/debug.h"
#include "options/name_tables.h"
#include "storage/lebytes.h"
#include "text/datetime.h"
#include "text/format.h"

namespace {

// The list areas: kind, offset of its (offset, size) pair in the header, name in the dumps. In the
// dumps' order, which is also the order of the areas in the block apart from user, text and stat.
struct list_area {
  uint32_t kind;
  // The area's offset is at this position and its size four bytes on: for user, 356 and 360.
  uint32_t pair;
  const char* name;
};
constexpr list_area kAreas[] = {
    {blkhdr::LIST_ULBLK, 348, "ulBlk"}, {blkhdr::LIST_NLBLK, 372, "nlBlk"}, {blkhdr::LIST_RHLBLK, 388, "rhlBlk"},
    {blkhdr::LIST_USER, 356, "user"},   {blkhdr::LIST_TEXT, 404, "text"},   {blkhdr::LIST_STAT, 364, "stat"},
    {blkhdr::LIST_NAME, 380, "name"},   {blkhdr::LIST_HASH, 396, "hash"},
};

// Null for a kind without a pair, such as LIST_NONE or LIST_HEADER, so callers with an arbitrary
// kind must test the result.
const list_area* area_of(uint32_t kind) {
  for (const list_area& a : kAreas)
    if (a.kind == kind) return &a;
  return nullptr;
}

bool all_zero(const hashcode& h) { return h == hashcode(); }

// A line of the dumps: into the file with its line end, or into the debug trace.
void put_line(FILE* file, const ustring& line) {
  // The line is passed as an argument to %s, not as the format, since names in it may contain
  // percent signs.
  if (file)
    fprintf(file, "%s\n", line.c_str());
  else
    debug::printf("%s", line.c_str());
}

// A stamp from an image can be a value the conversion refuses by throwing; the catch turns that
// into a word, so the rest of the dump is still written.
ustring datetime_text(uint64_t ticks) {
  try {
    return datetime::from_ticks(ticks).to_ustring(false);
  } catch (...) {
    return "IllegalValue";
  }
}

}  // namespace

// ---- accountrec and blklink ----

void accountrec::load(const uint8_t* image) {
  // All 32 bytes are copied whether or not a terminator is among them. The positions here must
  // stay the same as in store.
  memcpy(username, image, USERNAME_SIZE);
  domainid = load_le32(image + 32);
  privilege = load_le32(image + 36);
  memcpy(credentials.data(), image + 40, hashcode::SIZE);
}

void accountrec::store(uint8_t* image) const {
  memcpy(image, username, USERNAME_SIZE);
  store_le32(image + 32, domainid);
  store_le32(image + 36, privilege);
  memcpy(image + 40, credentials.data(), hashcode::SIZE);
}

ustring accountrec::text() const {
  // A name of 32 bytes has no terminator, so strnlen bounds the scan and the string copy supplies
  // the terminator that %s needs.
  const std::string name(username, strnlen(username, USERNAME_SIZE));
  // Shown signed: a domainid of 0xFFFFFFFF prints as -1.
  return format_string_std("username: %s,  domainid: %d", name.c_str(), static_cast<int32_t>(domainid));
}

ustring accountrec::text_with_rights() const {
  return format_string_std("%s,  privilege: %s", text().c_str(), account_rights_text(privilege).c_str());
}

ustring accountrec::full_text() const {
  const ustring t = text_with_rights();
  // The asterisks tell only that the hash is not all zero; its bytes stay out of the text.
  return all_zero(credentials) ? t : format_string_std("%s,  credentials: %s", t.c_str(), "*****");
}

void accountrec::print_privlevel(FILE* file) const {
  put_line(file, format_string_std("%s,  privlevel: %#x", text().c_str(), privilege));
}

// The 20 hash bytes come first and the 60 account bytes follow, which makes up the 80 of SIZE.
void blklink::load(const uint8_t* image) {
  memcpy(location.data(), image, hashcode::SIZE);
  account.load(image + hashcode::SIZE);
}

void blklink::store(uint8_t* image) const {
  memcpy(image, location.data(), hashcode::SIZE);
  account.store(image + hashcode::SIZE);
}

ustring blklink::text() const {
  return format_string_std("location: %s,  %s", location.to_hex().c_str(), account.full_text().c_str());
}

// ---- blkhdr ----

blkhdr::blkhdr(uint32_t ulBlk, uint32_t nlBlk, uint32_t rhlBlk, uint32_t user, uint32_t stat, uint32_t text,
               uint32_t name, uint32_t hash) {
  // Summed in 64 bits, because a huge size could wrap a 32-bit sum to a small one that passes.
  // Sizes adding up to 60731 give 61439 and fit; one more gives 61440 and is refused, so at least
  // one spare byte remains. After a refusal the image stays all zero.
  const int64_t szused = int64_t(SIZE) + ulBlk + nlBlk + rhlBlk + user + stat + text + name + hash;
  const uint32_t fixed_block_size = BLOCK_SIZE;
  // The assertion's text is the expression as written.
  // clang-format off
  QK_ASSERT(szused < (int) fixed_block_size, "blkhdr");
  // clang-format on
  if (szused >= fixed_block_size) return;
  setField32(O_SOB, SOB);
  setField32(O_VERSION, VERSION);
  setField32(O_HDRSIZE, SIZE);
  setField32(O_TOTALSIZE, BLOCK_SIZE);
  // Bit 0 is the one flagSet tests.
  setField32(O_FLAGS, 1);
  setField64(O_CREATETIME, datetime::now_ticks());
  // The id is a hash over the time in seconds and a rand() value, so two headers made within the
  // same second differ only through rand().
  const ustring unique =
      format_string_std("unique id %lx %x", static_cast<unsigned long>(static_cast<uint32_t>(time(nullptr))),
                        static_cast<unsigned>(rand()));
  hashcode h;
  lowhash::hash_buffer(h, unique.c_str(), unique.bytelength());
  memcpy(image + O_UNIQUEID, h.data(), hashcode::SIZE);
  // The areas in their order in the block; nlBlk, rhlBlk, name and hash only when they have bytes.
  const struct {
    uint32_t kind, size;
    // True records the area even at size 0, with the offset where it would start; otherwise an
    // empty area's pair stays 0, 0.
    bool always;
  } layout[] = {{LIST_ULBLK, ulBlk, true}, {LIST_NLBLK, nlBlk, false}, {LIST_RHLBLK, rhlBlk, false},
                {LIST_USER, user, true},   {LIST_TEXT, text, true},    {LIST_STAT, stat, true},
                {LIST_NAME, name, false},  {LIST_HASH, hash, false}};
  // Runs through the block as areas are placed. With ulBlk 100, user 200, text 400 and stat 300
  // they start at 708, 808, 1008 and 1408, and the spare space at 1708.
  uint32_t offset = SIZE;
  for (const auto& area : layout) {
    if (!area.always && area.size == 0) continue;
    // Not tested for null, so a kind added to layout must be in kAreas too.
    const uint32_t pair = area_of(area.kind)->pair;
    setField32(pair, offset);
    setField32(pair + 4, area.size);
    offset += area.size;
  }
  setField32(O_SPAREOFFSET, offset);
  // Cannot wrap below zero, since the check at the top keeps offset under BLOCK_SIZE.
  setField32(O_SPARESIZE, BLOCK_SIZE - offset);
}

// The last position that reads is 704; from 705 the four bytes would run past the image, and the
// result is 0, the same as for a stored zero.
uint32_t blkhdr::field32(uint32_t offset) const { return offset + 4 <= SIZE ? load_le32(image + offset) : 0; }

uint64_t blkhdr::field64(uint32_t offset) const { return offset + 8 <= SIZE ? load_le64(image + offset) : 0; }

// A position too near the end is ignored without a sign to the caller.
void blkhdr::setField32(uint32_t offset, uint32_t value) {
  if (offset + 4 <= SIZE) store_le32(image + offset, value);
}

void blkhdr::setField64(uint32_t offset, uint64_t value) {
  if (offset + 8 <= SIZE) store_le64(image + offset, value);
}

blknumber blkhdr::id() const {
  blknumber number;
  number.load(image + O_ID);
  return number;
}

// Writes the 36 bytes of the number only; blkidHash is not recomputed from it.
void blkhdr::setId(const blknumber& number) { number.store(image + O_ID); }

blkname blkhdr::name() const {
  blkname n;
  memcpy(n.bytes, image + O_BLKNAME, blkname::SIZE);
  return n;
}

hashcode blkhdr::hashAt(uint32_t offset) const {
  hashcode h;
  // If the 20 bytes do not fit in the header, the default hash is returned.
  if (offset + hashcode::SIZE <= SIZE) memcpy(h.data(), image + offset, hashcode::SIZE);
  return h;
}

blklink blkhdr::linkAt(uint32_t offset) const {
  blklink link;
  if (offset + blklink::SIZE <= SIZE) link.load(image + offset);
  return link;
}

bool blkhdr::isValid() const {
  // Versions below 4 pass as well; only newer ones are refused.
  if (field32(O_SOB) != SOB || field32(O_VERSION) > VERSION) return false;
  const uint32_t hdr_size = field32(O_HDRSIZE), total = field32(O_TOTALSIZE);
  if (hdr_size == 0 || total == 0 || hdr_size > BLOCK_SIZE || total > BLOCK_SIZE) return false;
  const blknumber number = id();
  // A newly built header fails here until setId gives it a number with a ParentId.
  if (all_zero(number.ParentId) || number.branchType >= 4) return false;
  if (field64(O_CREATETIME) == 0) return false;
  // These three must be present and not empty. The text area is not among them, so a header
  // without text can pass.
  for (uint32_t kind : {LIST_USER, LIST_STAT, LIST_ULBLK})
    if (listOffset(kind) == 0 || listSize(kind) == 0) return false;
  // Sums in 64 bits: an offset near 2^32 must not wrap round to a small end.
  for (const list_area& a : kAreas)
    if (uint64_t(field32(a.pair)) + field32(a.pair + 4) > BLOCK_SIZE) return false;
  return true;
}

bool blkhdr::setFrom(const void* source, size_t available) {
  // Clearing comes before the copy, so each failure leaves zeros and no earlier header. For the
  // same reason source must not point into this object's own image.
  clear();
  if (!source || available < SIZE) return false;
  memcpy(image, source, SIZE);
  if (isValid()) return true;
  clear();
  return false;
}

// No length is passed, so the destination must have room for 708 bytes.
bool blkhdr::copyTo(void* destination) const {
  if (!destination) return false;
  memcpy(destination, image, SIZE);
  return true;
}

void blkhdr::clear() { memset(image, 0, SIZE); }

void blkhdr::setName(const blkname& name, const blklink& parent) {
  memcpy(image + O_BLKNAME, name.bytes, blkname::SIZE);
  setField64(O_BLKNAMESTAMP, datetime::now_ticks());
  parent.store(image + O_PARENT);
}

// An offset of 0 means the area was not recorded, as real areas start at 708 or later; an empty
// but recorded area has an offset and size 0.
uint32_t blkhdr::listOffset(uint32_t kind) const {
  if (kind == LIST_HEADER) return 0;
  const list_area* a = area_of(kind);
  return a ? field32(a->pair) : 0;
}

uint32_t blkhdr::listSize(uint32_t kind) const {
  if (kind == LIST_HEADER) return SIZE;
  const list_area* a = area_of(kind);
  return a ? field32(a->pair + 4) : 0;
}

void blkhdr::write_lines(FILE* file) const {
  const auto line = [file](const ustring& text) { put_line(file, text); };
  line("Block Header:");
  line(format_string_std("  sob:                %#x", field32(O_SOB)));
  line(format_string_std("  version:            %#x", field32(O_VERSION)));
  line(format_string_std("  hdrSize:            %#x\t(%d)", field32(O_HDRSIZE),
                         static_cast<int32_t>(field32(O_HDRSIZE))));
  line(format_string_std("  totalSize:          %#x\t(%d)", field32(O_TOTALSIZE),
                         static_cast<int32_t>(field32(O_TOTALSIZE))));
  line(format_string_std("  type:               %#x", field32(O_TYPE)));
  line(format_string_std("  flags:              %#x", field32(O_FLAGS)));
  line(format_string_std("  id:                 %s", id().image().c_str()));
  // The one label that differs between the file and the trace.
  line(format_string_std(file ? "  blkidHash hash:     %s" : "  blkidHash:          %s",
                         hashAt(O_BLKIDHASH).to_hex().c_str()));
  line(format_string_std("  blkname:            %s", name().text().c_str()));
  line(format_string_std("  blknameStamp:       %s", datetime_text(field64(O_BLKNAMESTAMP)).c_str()));
  line(format_string_std("  unique id:          %s", hashAt(O_UNIQUEID).to_hex().c_str()));
  line(format_string_std("  parent:             %s", linkAt(O_PARENT).text().c_str()));
  line(format_string_std("  treetop:            %s", linkAt(O_TREETOP).text().c_str()));
  line(format_string_std("  createTime:         %s",
                         format_string_std("%#llx", static_cast<unsigned long long>(field64(O_CREATETIME))).c_str()));
  line(format_string_std("  childCntr:          %s",
                         format_string_std("%llu", static_cast<unsigned long long>(field64(O_CHILDCNTR))).c_str()));
  for (const list_area& a : kAreas) {
    // The colon is padded together with the name, so the offsets line up with the values of the
    // lines above.
    const std::string label = std::string(a.name) + "ListOffset:";
    line(format_string_std("  %-20s%d\t\t%sListSize:\t%d", label.c_str(), static_cast<int32_t>(field32(a.pair)), a.name,
                           static_cast<int32_t>(field32(a.pair + 4))));
  }
  // Each pair takes 8 bytes: the last has its offset at 436 and its size at 440, just before
  // SpareOffset.
  for (uint32_t i = 0; i < 4; ++i)
    line(format_string_std("  ReservedOffset[%d]: %d\t\tReservedSize:\t%d", static_cast<int32_t>(i),
                           static_cast<int32_t>(field32(O_RESERVED_AREAS + 8 * i)),
                           static_cast<int32_t>(field32(O_RESERVED_AREAS + 8 * i + 4))));
  line(format_string_std("  SpareOffset:        %u\t\tSpareSize:\t%u", field32(O_SPAREOFFSET), field32(O_SPARESIZE)));
}

void blkhdr::dump(FILE* file) const {
  // A null file must not reach write_lines, which would take it as the request for the trace.
  if (file) write_lines(file);
}

void blkhdr::print() const { write_lines(nullptr); }
