/*
 * Copies, clears, fills and orders backup elements, and keeps the element kind in step with the
 * Unix fields. set_basic and set_from_unix_record clear the element before they store anything,
 * while set_from_stat writes over an element whose name is already set and leaves its hash, path
 * and locations alone. Copying and clearing name the fields one by one, so a new field has to be
 * considered in both. Copies share their locations, so clear drops this element's handles and does
 * not change the objects behind them.
 */
#include "dirrec/direlem.h"

#include <cstring>

#include "base/debug.h"
#include "base/output.h"
#include "dirrec/dirrec_pack.h"
#include "dirrec/userid.h"

// ---- Life cycle

DIRELEM::DIRELEM() = default;

// The base is default-constructed because the reference count belongs to the object and not to its
// value: handles on the source do not refer to the copy.
DIRELEM::DIRELEM(const DIRELEM& other) : countptr() { *this = other; }

DIRELEM::~DIRELEM() = default;

// The count in the base is left alone here too. For the volume bits, a source of 0x0C assigned to
// an element holding 0x00 gives 0x08: the named-streams bit arrives, the restore-access bit does
// not.
DIRELEM& DIRELEM::operator=(const DIRELEM& other) {
  if (this == &other) return *this;
  hash_ = other.hash_;
  base_mtime_ = other.base_mtime_;
  base_attr_ = other.base_attr_;
  size_ = other.size_;
  nominalsize_ = other.nominalsize_;
  file_name_ = other.file_name_;
  path_ = other.path_;
  kind_ = other.kind_;
  percent_ = other.percent_;
  reparse_kind_ = other.reparse_kind_;
  elem_flags_ = other.elem_flags_;
  state_flags_ = other.state_flags_;
  // The restore-access bit belongs to this element: a failed access check here stays failed.
  volume_bits_ = static_cast<uint8_t>((other.volume_bits_ & ~VB_RESTORE_ACCESS) | (volume_bits_ & VB_RESTORE_ACCESS));
  volume_fs_ = other.volume_fs_;
  mark_ = other.mark_;
  impl_ = other.impl_;
  designator_ = other.designator_;
  data_location_ = other.data_location_;
  metadata_location_ = other.metadata_location_;
  restore_ = other.restore_;
  made_ = other.made_;
  return *this;
}

void DIRELEM::clear() {
  hash_ = hashcode();
  base_mtime_ = 0;
  base_attr_ = 0;
  size_ = 0;
  nominalsize_ = 0;
  file_name_ = ustring();
  path_ = upath();
  kind_ = KIND_NONE;
  // Only these two flags are dropped; the mail, encrypted, reparse and archive flags survive, as
  // do the state flags, the volume facts, the mark and the restore.
  elem_flags_ &= static_cast<uint8_t>(~(EF_FLAG0 | EF_WINATTR_TAKEN));
  designator_ = 0;
  percent_ = 0;
  // The blocks are reset singly, since replacing impl_ as a whole would also lose the Windows
  // attributes, which clear keeps.
  impl_.unixreg = unixreg_block();
  impl_.unixsp = unixsp_block();
  data_location_ = pellox::shared_ptr<location>();
  metadata_location_ = pellox::shared_ptr<baselocation>();
  impl_.security.release();
  impl_.clear_records();
  made_.clear();
}

// ---- Names, path, hash and security

void DIRELEM::set_hash(const hashcode& hash, bool update_metadata_id) {
  hash_ = hash;
  if (!update_metadata_id) return;
  if (metadata_location_) {
    metadata_location_->set_hash(hash);
    return;
  }
  output::msg(output::FATAL,
              "Attempted to assign hashcode '%s' to the MetadataId for '%s', but the MetadataLocation does not exist.",
              hash.short_hex().c_str(), path_text().c_str());
}

void DIRELEM::set_entry_id(const void* bytes, int32_t length) { impl_.entry_id.from_bytes(bytes, length); }

// ---- Filling

bool DIRELEM::set_from_stat(const struct stat& s) {
  // Reads the name, so the name must be set before the call. The assignment also discards earlier
  // attribute bits, and the directory bit is not derived from st_mode here: a mark_directory call
  // has effect only afterwards.
  base_attr_ = name_is_dot_or_dotdot() ? ATTR_DOT_NAME : 0;
  set_sizes(static_cast<int64_t>(s.st_size));
  // Looks at the owner's write bit alone: mode 0444 gives read-only, mode 0464 does too, mode 0644
  // does not.
  if ((s.st_mode & S_IWUSR) == 0) base_attr_ |= ATTR_READONLY;
  base_attr_ |= ATTR_EXTENDED;
  elem_flags_ |= EF_WINATTR_TAKEN;
  base_mtime_ = static_cast<int64_t>(s.st_mtime);
  set_ext_times(static_cast<int64_t>(s.st_ctime), static_cast<int64_t>(s.st_atime));
  kind_ = KIND_UNIX;
  // The file type and permission bits fit in 16 bits: a regular file with mode 0644 is 0100644, or
  // 0x81A4.
  impl_.unixreg.st_mode = impl_.unixreg.mode2 = static_cast<uint16_t>(s.st_mode);
  impl_.unixreg.st_uid = static_cast<uint32_t>(s.st_uid);
  impl_.unixreg.st_gid = static_cast<uint32_t>(s.st_gid);
  user_table().ensure(static_cast<int32_t>(s.st_uid));
  group_table().ensure(static_cast<int32_t>(s.st_gid));
  // The extension block keeps the low 32 bits of the device and inode numbers.
  impl_.unixsp.dev = static_cast<uint32_t>(s.st_dev);
  impl_.unixsp.ino = static_cast<uint32_t>(s.st_ino);
  impl_.unixsp.nlink = static_cast<uint32_t>(s.st_nlink);
  impl_.unixsp.rdev = static_cast<uint32_t>(s.st_rdev);
  // Directories are not excepted: on file systems that count "." and ".." as links, even an empty
  // one has 2 and becomes KIND_UNIX_LINKED.
  if (s.st_nlink > 1) kind_ = KIND_UNIX_LINKED;
  return true;
}

void DIRELEM::set_from_unix_record(const upath& path, const unix_attr_record& r, uint8_t attr) {
  clear();
  path_ = path;
  file_name_ = path.stripdir();
  // Set whatever the link count is, because the extension block is filled below in any case.
  kind_ = KIND_UNIX_LINKED;
  base_attr_ = static_cast<uint8_t>(attr | ATTR_EXTENDED);
  base_mtime_ = r.mtime;
  hash_ = r.hash;
  size_ = nominalsize_ = r.size;
  impl_.unixreg.st_uid = r.uid;
  impl_.unixreg.st_gid = r.gid;
  impl_.unixreg.st_mode = impl_.unixreg.mode2 = r.mode;
  impl_.unixsp = unixsp_block{.dev = r.dev, .ino = r.inode, .nlink = r.nlink, .rdev = r.rdev};
  // A plain file, type 1, adds no bit to the attributes the caller passed. Types 4 to 7 raise an
  // assertion; values outside 1 to 7 pass without a bit or a report.
  if (r.entry_type == unix_attr_record::TYPE_DIRECTORY)
    base_attr_ |= ATTR_DIRECTORY;
  else if (r.entry_type == unix_attr_record::TYPE_3)
    base_attr_ |= ATTR_UNIX_TYPE3;
  else if (r.entry_type >= 4 && r.entry_type <= 7)
    debug::assertfailed(false, "false", "direlem", __LINE__);
  // Straight into record 15: an element read from a record has no other time record.
  write_ext_times_record(r.ctime, r.atime);
}

void DIRELEM::set_basic(int64_t ctime, int64_t atime, int64_t mtime, int64_t size, uint8_t attr, const ustring& name) {
  // Has to come first: it empties the records, and set_ext_times puts the change and access times
  // into one.
  clear();
  base_mtime_ = mtime;
  set_sizes(size);
  base_attr_ = attr;
  file_name_ = name;
  set_ext_times(ctime, atime);
}

void DIRELEM::set_basic_with_hash(const hashcode& hash, int64_t ctime, int64_t atime, int64_t mtime, int64_t size,
                                  uint8_t attr, const ustring& name) {
  set_basic(ctime, atime, mtime, size, attr, name);
  // Stored after set_basic, whose clear would reset it.
  hash_ = hash;
}

// ---- Ordering

bool DIRELEM::less_by_name(const DIRELEM& a, const DIRELEM& b) {
  // Case counts, so "B" (0x42) sorts before "a" (0x61). The folder is not compared: elements of
  // equal name in different folders are equivalent.
  return strcmp(a.file_name_.c_str(), b.file_name_.c_str()) < 0;
}

bool DIRELEM::less_by_data_offset(const refcounter<DIRELEM>& a, const refcounter<DIRELEM>& b) {
  // This test must stay ahead of the next one. With neither location present the answer is false
  // both ways, which makes the two equivalent; the other order would call each less than the other
  // and break the strict ordering that std::sort requires.
  if (!a->data_location_) return false;
  if (!b->data_location_) return true;
  return a->data_location_->abs_offset() < b->data_location_->abs_offset();
}

// ---- Kinds and Unix blocks

int32_t DIRELEM::platform_class() const {
  // Narrower than is_unix_kind: kinds 11 and 21 are Unix there but fall to 0 here, so the two
  // tests cannot replace each other.
  switch (kind_) {
    case 1:
    case 2:
    case 6:
    case 10:
      return 1;
    case 3:
    case 4:
    case 37:
    case 40:
      return 2;
    case 9:
      return 3;
    default:
      return 0;
  }
}

void DIRELEM::set_unixreg(uint16_t mode, uint32_t uid, uint32_t gid) {
  // Only an element without a kind gets one; a Windows or mail element can carry a mode and ids
  // and stay what it is.
  if (kind_ == KIND_NONE) kind_ = KIND_UNIX;
  impl_.unixreg.st_mode = impl_.unixreg.mode2 = mode;
  impl_.unixreg.st_uid = uid;
  impl_.unixreg.st_gid = gid;
}

int32_t DIRELEM::set_unixsp_field(uint32_t& field, uint32_t v) {
  // Taken before the change so that the caller learns the earlier kind: set_nlink on a kind 1
  // element answers 1 and leaves kind 2, and a second call answers 2. An NTFS element stays kind
  // 4.
  const int32_t before = kind_;
  field = v;
  if (kind_ == KIND_NONE || kind_ == KIND_UNIX) kind_ = KIND_UNIX_LINKED;
  return before;
}

void DIRELEM::set_unixsp(uint32_t dev, uint32_t rdev, uint32_t ino, uint32_t nlink) {
  // The parameters come in another order than the block's fields and share one type, so swapped
  // values would compile; the named initializers keep the pairing visible.
  impl_.unixsp = unixsp_block{.dev = dev, .ino = ino, .nlink = nlink, .rdev = rdev};
  kind_ = KIND_UNIX_LINKED;
}
