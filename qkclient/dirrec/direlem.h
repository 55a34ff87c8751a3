// DIRELEM: one file, directory, drive root or mail item as backup streams and listings know it:
// its name and path, kind, times, sizes and attribute bits, its Unix blocks and Windows attributes
// (direlemimpl.h), its security data, its content hash with further dependency hashes, where its
// data and its metadata live (path/location.h), and the directory records (dirrec.h) that carry
// everything else. An element is built empty, filled once (from the file system, a listing, a
// stream record, a stat record or a Unix record) and then read; clear returns it to the empty
// state before a refill. Handles are refcounter<DIRELEM> (direlemp).
//
// The operations live in four files: the life cycle, filling and ordering (direlem.cpp), the
// record-backed properties, hashes and locations (direlem_records.cpp), the times and Windows
// attributes (direlem_times.cpp); the small accessors are here.
//
// Times are 64-bit Unix seconds in memory; the 32-bit time fields of records hold them saturated
// to the signed 32-bit range (with a warning) and are read back sign-extended.
//
// Copies share their records and locations: a value stored into a shared record, or a hash into
// a shared metadata location, shows in every copy; removing a record from one copy's list leaves
// the others' lists alone. They share their restore and the file its creation made too.
//
// Thread safety: only the reference count is atomic. An element, and the records and locations it
// shares with its copies, are filled and read by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "base/countptr.h"
#include "base/hashcode.h"
#include "base/refcounter.h"
#include "base/shared_ptr.h"
#include "dirrec/direlemimpl.h"
#include "dirrec/restore_root.h"
#include "path/location.h"
#include "path/upath.h"
#include "text/ustring.h"
#include "winfs/reparse_points.h"
#include "xml/xml_message.h"

// A Unix attribute record as Unix clients describe an entry: what set_from_unix_record takes.
class associd;

struct unix_attr_record {
  enum : int32_t { TYPE_FILE = 1, TYPE_DIRECTORY = 2, TYPE_3 = 3 };
  int32_t entry_type = TYPE_FILE;           // 4 to 7 are not supported
  int64_t mtime = 0, ctime = 0, atime = 0;  // Unix seconds
  hashcode hash;
  int64_t size = 0;
  uint16_t mode = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t inode = 0, nlink = 0, dev = 0, rdev = 0;
};

class DIRELEM : public countptr {
 public:
  QK_ALLOC_TAG("DIRELEM")

  // base_attr bits.
  enum : uint8_t {
    ATTR_READONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_UNIX_TYPE3 = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_INTERNAL = 0x20,
    ATTR_DOT_NAME = 0x40,
    ATTR_EXTENDED = 0x80,  // the extended attribute block is present
  };
  // Element kinds.
  enum : uint8_t {
    KIND_NONE = 0,
    KIND_UNIX = 1,
    KIND_UNIX_LINKED = 2,  // Unix with the extension block (hard-linked files)
    KIND_WINDOWS = 3,      // Windows without NTFS features; drive, volume and server roots
    KIND_NTFS = 4,         // Windows on NTFS, ReFS or CSVFS
    KIND_MAIL = 9,
    KIND_UNIX11 = 11,
    KIND_UNIX21 = 21,
  };
  // Element flags.
  enum : uint8_t {
    EF_FLAG0 = 0x01,
    EF_MAPI = 0x02,
    EF_WINATTR_TAKEN = 0x08,
    EF_ENCRYPTED = 0x10,
    EF_REPARSE = 0x20,
    EF_ARCHIVE = 0x40,
    EF_FLAG7 = 0x80,
  };
  // State flags.
  enum : uint8_t { SF_INIT_FAILED = 0x1, SF_DEMOTED = 0x2, SF_OFFLINE = 0x4, SF_HEADER_FF = 0x8 };
  // Volume and link bits.
  enum : uint8_t {
    VB_REPORTED = 0x01,  // reported in the extended flags
    VB_LINKCOUNT_READ = 0x02,
    VB_RESTORE_ACCESS = 0x04,
    VB_NAMED_STREAMS = 0x08,
    VB_PERSISTENT_ACLS = 0x10,
    VB_BIT5 = 0x20,
  };
  // Windows file attributes the element reads.
  enum : uint32_t {
    FILE_ATTRIBUTE_READONLY = 0x1,
    FILE_ATTRIBUTE_HIDDEN = 0x2,
    FILE_ATTRIBUTE_SYSTEM = 0x4,
    FILE_ATTRIBUTE_DIRECTORY = 0x10,
    FILE_ATTRIBUTE_ARCHIVE = 0x20,
    FILE_ATTRIBUTE_TEMPORARY = 0x100,
    FILE_ATTRIBUTE_SPARSE_FILE = 0x200,
    FILE_ATTRIBUTE_REPARSE_POINT = 0x400,
    FILE_ATTRIBUTE_OFFLINE = 0x1000,
    FILE_ATTRIBUTE_ENCRYPTED = 0x4000,
  };
  // Bits of filecache_extflags.
  enum : uint32_t { XF_OFFLINE = 0x01, XF_REPORTED = 0x02, XF_DIRECTORY = 0x04, XF_ENCRYPTED = 0x20, XF_DEDUP = 0x40 };
  // The percentage of the listing line: none, and shown as dashes.
  enum : int8_t { PERCENT_NONE = -100, PERCENT_DASHES = -1 };

  // ---- Life cycle (direlem.cpp).
  // The defaults: no hash, kind 0, percent -100, an empty Windows path, reparse kind 13, no flag
  // but the restore-access bit, no records, no locations.
  DIRELEM();
  // The defaults, then operator=: the copy has the restore-access bit set whatever the source's.
  DIRELEM(const DIRELEM& other);
  ~DIRELEM() override;
  // Copies every field but the restore-access bit, which keeps this element's value; the record
  // list is a new list of handles on the same records and the locations are shared.
  DIRELEM& operator=(const DIRELEM& other);
  // Back to the cleared state: no hash, times, sizes, name, path, kind, records, locations or
  // security; designator and percent 0; Unix blocks zero. The Windows attributes stay.
  void clear();

  // ---- Names, path, hash and security (direlem.cpp).
  ustring get_file_name() const { return file_name_; }
  void set_file_name(const ustring& name) { file_name_ = name; }
  // An independent copy.
  upath get_path() const { return path_; }
  // The name is not touched.
  void set_path(const upath& path) { path_ = path; }
  // With update, the metadata location's id becomes the hash; without a metadata location that is
  // reported as a fatal user-log message and the hash is stored all the same.
  void set_hash(const hashcode& hash, bool update_metadata_id);
  bool has_record(int32_t kind) const { return impl_.find(kind).isset(); }
  // True when a record of the kind existed; every one of them is removed.
  bool remove_record(int32_t kind) { return impl_.remove_kind(kind); }
  void get_security(fileref& out) const { out = impl_.security; }
  void set_security(const fileref& data) { impl_.security = data; }
  void clear_security() { impl_.security.release(); }
  void get_entry_id(fileref& out) const { out = impl_.entry_id; }
  // The bytes are copied.
  void set_entry_id(const void* bytes, int32_t length);

  // ---- Filling (direlem.cpp).
  // From a stat record: sizes, times, mode, ids (entered into the user and group tables), the
  // extension block, kind 1 (2 with more than one link), read-only when the owner cannot write.
  bool set_from_stat(const struct stat& s);
  void set_from_unix_record(const upath& path, const unix_attr_record& r, uint8_t attr);
  // clear, then the fields (size and nominal size both from the size) and the change and access
  // times through set_ext_times.
  void set_basic(int64_t ctime, int64_t atime, int64_t mtime, int64_t size, uint8_t attr, const ustring& name);
  void set_basic_with_hash(const hashcode& hash, int64_t ctime, int64_t atime, int64_t mtime, int64_t size,
                           uint8_t attr, const ustring& name);

  // ---- Ordering of element lists (direlem.cpp).
  // The names' bytes as unsigned values, up to the first difference or a 0 byte.
  static bool less_by_name(const DIRELEM& a, const DIRELEM& b);
  // An element with a data location before one without; two with by their data offsets.
  static bool less_by_data_offset(const refcounter<DIRELEM>& a, const refcounter<DIRELEM>& b);

  // ---- Dependency hashes, record-backed properties, records and locations (direlem_records.cpp).
  // Answers the count before the append (wrapping after 255); the kind-5 record is made first.
  uint8_t add_dependency_hash(const hashcode& hash);
  // The own hash first, then every dependency hash in record order.
  void get_hashes(std::vector<hashcode>& out);
  void clear_dependency_hashes() { impl_.remove_kind(DIRREC_DEPHASH); }
  // The short name must be under 50 bytes (reported, stored all the same). Neither stored nor read
  // while xflag word 15 has bit 0x200.
  void set_short_name(const ustring& name);
  ustring get_short_name() const;
  // At most 4096 bytes; a longer tag is not stored. False when it was not.
  bool set_backup_tag(ustring tag);
  ustring get_backup_tag() const;
  void set_raw_data(const fileref& data);
  bool get_raw_data(fileref& out) const;
  void set_flag_byte(bool flag);
  bool get_flag_byte() const;
  bool flag_byte_is_set() const { return get_flag_byte(); }
  void set_dir_totals(uint64_t laid_out, uint64_t directories, uint64_t others);
  bool get_dir_totals(uint64_t& laid_out, uint64_t& directories, uint64_t& others) const;
  // Directories only: the totals grow by the three values.
  void add_dir_totals(uint64_t laid_out, uint64_t directories, uint64_t others);
  // Directories only: a directory child adds its laid-out size, its directory count plus one and
  // its other count; any other child adds one to the other count.
  void add_child_totals(const DIRELEM& child);
  // Kind 44 from the volume file system and the two volume bits.
  void write_volume_record();
  // Kind 25 from the extension block; nothing for kind 2 or an all-zero block.
  void write_unixsp_record();
  // Fields into records before the element is written: the nominal size (39), the extension block
  // (25, element kind not 2), the volume facts (44, kind 4), the data location (45) and, unless
  // skipped, the metadata location (48). Preparing twice leaves one record per kind.
  void prepare_records(int32_t element_kind, bool skip_metadata_location);
  // Records into fields after the element is read: the extension block, the locations (45, 26,
  // 36, 48), the volume facts (44) and, with xflag word 15 bit 0x800000, the nominal size (39).
  void apply_records(int32_t element_kind);
  // The data location becomes a copy of the location; its records go (26, 36, 45).
  void set_location(const location& l);
  // A copy of the data location, or a default one ("vorsa" when the element has a hash); its
  // metadata id is the element's hash.
  location get_location() const;
  void clear_location();
  void remove_location_records();
  void set_metadata_location(const baselocation& l);
  void clear_metadata_location();
  // "dataloc:(%s)" and "metaloc:(%s)" with the locations' texts.
  ustring data_location_text() const;
  ustring metadata_location_text() const;
  // The hash of the element's metadata: its time, nominal size, attributes, kind, extended flags
  // and the text "prefix\path(uid,gid,mode)".
  hashcode compute_metadata_hash(const ustring& prefix) const;

  // ---- Times and attribute bits (direlem_times.cpp).
  // The three times in ticks: from record 47, or converted from the modification time and
  // record 15; false when neither holds them (or the modification time is 0).
  bool get_ext64_times(uint64_t& mtime, uint64_t& ctime, uint64_t& atime) const;
  // The change and access times in Unix seconds and the third word of record 15, or converted
  // from record 47 (third 0); false when neither is there.
  bool get_ext_times(int64_t& ctime, int64_t& atime, uint32_t& third) const;
  void set_ext64_times(uint64_t mtime, uint64_t ctime, uint64_t atime);
  void set_ext_times(int64_t ctime, int64_t atime);
  void set_windows_attributes(uint32_t attributes);
  // The reparse-point flag and the reparse-point attribute follow the argument; clearing also
  // sets the reparse kind to REPARSE_NONE.
  void set_reparse_point_flag(bool on);
  void set_inode64(uint64_t inode);
  // Mail items only: sets the hidden bit.
  void hide_mail_item();
  uint32_t filecache_extflags() const;

  // ---- Names and paths (direlem_names.cpp).
  // Root forms of the kind-23 record: how a top-level path began before its long-path prefix went.
  enum : uint8_t { ROOT_SERVER = 7, ROOT_VOLUME = 8, ROOT_DEVICE = 9 };
  // The extension of the name, from its last '.' when that comes after its last '\'.
  ustring name_extension() const { return file_name_.extension(); }
  // The name cut to at most limit bytes without splitting a UTF-8 character, its extension kept
  // when the extension is shorter than the limit.
  ustring truncated_name(int32_t limit) const;
  // The path at which the element lives or is restored under the parent (the parent itself when
  // pathisfull). A name below a parent is one element made valid (make_valid_filename), or, for a
  // drive designator, the designator's path with its drive as a plain folder; it is always joined
  // inside the parent. Clears the designator flag when the parent is not empty.
  upath calculate_file_path(const upath& parent, bool pathisfull);
  bool is_designator() const;
  bool is_unc_share_root() const;
  bool is_server_root() const { return root_form() == ROOT_SERVER; }
  bool is_volume_root() const { return root_form() == ROOT_VOLUME; }
  bool is_device_root() const { return root_form() == ROOT_DEVICE; }
  // Writes the kind-23 record (nothing while xflag word 15 has bit 0x200).
  void set_root_form(uint8_t type);
  // The type of the kind-23 record; 0 without one or while xflag word 15 has bit 0x200.
  int32_t root_form() const;
  // A new name "base(n)ext" not yet present in the element's folder; path and name follow it.
  void rename();

  // ---- Listings (direlem_listing.cpp; direlem_listing.h holds the offset-based readers).
  // Appends the element to a listing; false when the security data had to be dropped or the entry
  // was refused (too many records, or too large even without its security data: nothing written).
  bool dolayout(const fileref& listing, bool wide_size, bool current_form, bool unix_as_kind2, int32_t max_size,
                bool skip_metadata_location);
  // Reads one element at the offset of a listing or a stream record and advances the offset past
  // it. False when the source ends early, the entry is damaged, or the stream record cannot be
  // read (another version, a length below its fixed part).
  bool initialize(const fileref& source, int64_t& offset, const upath& parent, bool pathisfull);
  // The offset of hash number `number` of the entry at the offset (0: the entry's own hash; n: the
  // n-th dependency hash of a first record of kind 5); -1 when there is none.
  static int32_t get_hash_off(const fileref& listing, int64_t offset, int32_t number);
  // The running offset becomes the element's data offset and grows by its coverage size.
  bool assign_data_offset(const fileref& listing, int64_t& offset, const upath& parent, int64_t& running_offset);

  // ---- Stream records (direlem_stream.cpp).
  enum : int32_t { EXPORT_UNIX_AS_KIND2 = 0x1, EXPORT_COMPACT = 0x2 };
  enum : int32_t {
    INFLATE_SHORT = 2,
    INFLATE_BAD_MAGIC = 3,
    INFLATE_PAST_END = 4,
    INFLATE_DONE = 5,
    INFLATE_VERSION = 6,
    INFLATE_MISPLACED_END = 7,
    INFLATE_NO_MEMORY = 8,
    INFLATE_CANCELLED = 9,
    INFLATE_BAD_LENGTH = 10,  // the length field is below the header and the end marker
  };
  void export_stream_record(const fileref& stream, int32_t flags);
  // Reads a stream record at the offset (codes above). The offset stays for 2, 3, 4, 6 and 10 and
  // is behind the record otherwise.
  int32_t inflate(const fileref& source, bool skip_security, int64_t& offset);

  // ---- Reading from the file system (direlem_fs.cpp).
  // The element of the path on this machine: initialize(path).
  explicit DIRELEM(const upath& path);
  // Names the element after the path, recognises server and long-path roots, then reads the file
  // system (initialize()); state bit 0 records a failure.
  bool initialize(const upath& path);
  // Reads the file system for the current path: attributes, times, size, hard links, the volume's
  // facts, and the mode, owner and group with the security data.
  bool initialize();
  // Attributes, times and size of the entry itself (a link is not followed). On this machine the
  // creation time is the birth time where the file system keeps one, else the modification time;
  // there are no archive, hidden or system bits.
  bool read_file_attributes();
  // The link count and file index of a file with more than one link: kind 2.
  bool init_ntfs_hardlink();
  // "direlem error:%s \"%s\", LastError=%d (%s)" in the debug log (a counted warning when
  // as_warning); answers the code, which also becomes errno.
  uint32_t report_error(const char* message, bool as_warning, uint32_t code) const;
  // There is no archive bit here: true, nothing to clear, unless the element recorded one.
  bool reset_archive_bit();

  // ---- Extra metadata (direlem_extra.cpp): target data is an element followed by sections of
  // the Win32 backup-stream entries around a file's data (i32 length, i8 kind 0 pre / 1 post).
  enum : int8_t { SECTION_PRE = 0, SECTION_POST = 1 };
  // Reads the section at the offset; false at the end or for a section that is not whole.
  static bool extract_extrametadata(const fileref& data, int64_t& offset, int8_t& kind, fileref& section);
  // True when the section holds an unnamed security stream, which becomes the security data.
  bool locate_security_object(const fileref& section);
  bool get_prepost_metadata(fileref target, fileref& pre, fileref& post, const upath& parent, bool pathisfull);
  bool initialize_velmorametadata(fileref target, bool& has_extra_metadata, const upath& parent, bool pathisfull);

  // ---- Restore-side creation (direlem_restore.cpp).
  // The restore the element is made for (restore_root.h), named once by its caller for all the
  // elements of one restore: every element is made, opened and changed only below the restore's
  // top, through no symbolic link. There is no default: each call below fails, with an Error that
  // says so and nothing written, for an element that names no restore (restore() is null then).
  void set_restore(const restore_rootp& restore) { restore_ = restore; }
  restore_root* restore() const;
  // Makes the element's object for the restore: a file is a new file, private to the restoring
  // user, made beside its name and kept open for its data (take_restored_handle); it takes its name
  // only when whole (put_in_place). Only a plain file at the name is ever replaced (a folder, a
  // link, a FIFO or a device there is refused, and named). A folder is made, or one found at the
  // name taken when it is the restoring user's, root's or its saved owner's, and closed to others
  // until its attributes are set (another's is refused, with everything below it); a link in a
  // folder's place is refused. A link is recreated as it was, absolute or relative (the owner of a
  // Unix element's link given back). Nothing is reached through a link below the top: an element
  // below a link, or below a folder that was refused, is refused too; so is a name holding a NUL
  // byte, or an empty one.
  bool createforrestore(bool permissions, bool tostdout, bool setshortname, bool& encrypted_on_plain_volume,
                        bool& in_use, bool& done, bool reset_existing, int32_t access_mode, bool reparse_option);
  // The descriptor of the file createforrestore made, handed over for its data (the caller closes
  // it); -1 when no file was made or it was taken already.
  int take_restored_handle();
  // Times, attributes and security of the restored object; fd is an open descriptor of it, or -1
  // (the file createforrestore made, else the object opened here below the top without following a
  // link). A Unix element gets its saved owner and group, then its saved mode; a set-user-id or
  // set-group-id bit only with the owner or group it was saved with.
  bool set_file_attributes(int fd);
  // The last step of a restored file, once its data is written and set_file_attributes has given it
  // its attributes: the new file takes its name, replacing the plain file that stood there. False,
  // with an Error, when it may not (its attributes were not set, something other than a plain file
  // stands at the name now); the name keeps what stood there. A file that never takes its name is
  // removed when the element (and its copies) let it go. True for an element that is no file.
  bool put_in_place();

  // ---- Comparison (direlem_compare.cpp).
  bool operator==(const DIRELEM& other) const;
  bool same(const DIRELEM& other, bool compare_records, bool lenient) const;
  bool same_ext_times(const DIRELEM& other) const;

  // ---- Descriptions (direlem_text.cpp). The tables may be null: the ids are then printed.
  ustring protection_text() const;
  ustring record_text(const upath& path, const associd* users, const associd* groups, const ustring& mhash,
                      const ustring& omhash) const;
  ustring listing_line(const upath& path, bool long_form, const associd* users, const associd* groups, bool record_form,
                       bool show_inode, int32_t entry_size) const;
  xml_messagep to_xml(const ustring& prefix, bool long_form, const associd* users, const associd* groups) const;

  // ---- Accessors.
  hashcode get_hash() const { return hash_; }
  bool hash_is_null() const { return hash_ == hashcode(); }
  int32_t get_kind() const { return kind_; }
  uint8_t get_base_attr() const { return base_attr_; }
  int64_t get_base_mtime() const { return base_mtime_; }
  void set_base_mtime(int64_t mtime) { base_mtime_ = mtime; }
  int64_t get_size() const { return size_; }
  void set_size(int64_t size) { size_ = size; }
  int64_t get_nominalsize() const { return nominalsize_; }
  void set_sizes(int64_t size) { size_ = nominalsize_ = size; }
  void set_nominalsize(int64_t size) { nominalsize_ = size; }
  int32_t get_reparse_kind() const { return reparse_kind_; }
  void set_reparse_kind(int32_t kind) { reparse_kind_ = static_cast<uint8_t>(kind); }
  bool get_designator() const { return designator_ != 0; }
  void set_designator(bool on) { designator_ = on ? 1 : 0; }
  int32_t get_percent() const { return percent_; }
  void set_percent(int32_t percent) { percent_ = static_cast<int8_t>(percent); }
  int32_t get_volume_fs() const { return volume_fs_; }
  void set_volume_fs(int32_t fs) { volume_fs_ = static_cast<uint8_t>(fs); }
  int32_t get_mark() const { return mark_; }
  void set_mark(int32_t mark) { mark_ = static_cast<uint8_t>(mark & 0x3); }
  pellox::shared_ptr<location> get_data_location() const { return data_location_; }
  pellox::shared_ptr<baselocation> get_metadata_location() const { return metadata_location_; }
  bool name_is_dot_or_dotdot() const { return file_name_.is_dot_or_dotdot(); }
  int32_t security_size() const { return impl_.security.size(); }

  bool is_read_only() const { return (base_attr_ & ATTR_READONLY) != 0; }
  bool is_hidden() const { return (base_attr_ & ATTR_HIDDEN) != 0; }
  bool is_directory() const { return (base_attr_ & ATTR_DIRECTORY) != 0; }
  bool is_internal() const { return (base_attr_ & ATTR_INTERNAL) != 0; }
  bool is_dot_name() const { return (base_attr_ & ATTR_DOT_NAME) != 0; }
  void mark_directory() { base_attr_ |= ATTR_DIRECTORY; }
  // Clears the type-3 bit, then sets the directory bit when true (false leaves it as it was).
  void set_directory(bool on) {
    base_attr_ &= static_cast<uint8_t>(~ATTR_UNIX_TYPE3);
    if (on) base_attr_ |= ATTR_DIRECTORY;
  }
  void mark_directory_and_flag0() {
    base_attr_ |= ATTR_DIRECTORY;
    elem_flags_ |= EF_FLAG0;
  }
  void mark_unix_type3() { base_attr_ |= ATTR_UNIX_TYPE3; }
  void set_internal(bool on) { set_bits(base_attr_, ATTR_INTERNAL, on); }
  void mark_dot_name() { base_attr_ |= ATTR_DOT_NAME; }
  void mark_extended_block() { base_attr_ |= ATTR_EXTENDED; }
  bool get_flag0() const { return (elem_flags_ & EF_FLAG0) != 0; }
  void set_flag0(bool on) { set_bits(elem_flags_, EF_FLAG0, on); }
  bool is_mail_item() const { return (elem_flags_ & EF_MAPI) != 0; }
  // The mail bit, the extended-block bit and kind 9.
  void mark_mail_item() {
    elem_flags_ |= EF_MAPI;
    base_attr_ |= ATTR_EXTENDED;
    kind_ = KIND_MAIL;
  }
  bool is_reparse_point() const { return (elem_flags_ & EF_REPARSE) != 0; }
  bool is_encrypted() const { return (elem_flags_ & EF_ENCRYPTED) != 0; }
  bool is_archive() const { return (elem_flags_ & EF_ARCHIVE) != 0; }
  bool windows_attributes_taken() const { return (elem_flags_ & EF_WINATTR_TAKEN) != 0; }
  void set_flag7() { elem_flags_ |= EF_FLAG7; }
  bool is_offline() const { return (state_flags_ & SF_OFFLINE) != 0; }
  void mark_offline() { state_flags_ |= SF_OFFLINE; }
  bool init_failed() const { return (state_flags_ & SF_INIT_FAILED) != 0; }
  bool is_demoted() const { return (state_flags_ & SF_DEMOTED) != 0; }
  bool is_not_demoted() const { return !is_demoted(); }
  // Sets the demoted bit; kind 4 becomes 3 (other kinds stay). Answers the resulting kind.
  int32_t demote_to_kind3() {
    state_flags_ |= SF_DEMOTED;
    if (kind_ == KIND_NTFS) kind_ = KIND_WINDOWS;
    return kind_;
  }
  bool has_header_kind_ff() const { return (state_flags_ & SF_HEADER_FF) != 0; }
  void set_header_kind_ff(bool on) { set_bits(state_flags_, SF_HEADER_FF, on); }
  bool restore_access_granted() const { return (volume_bits_ & VB_RESTORE_ACCESS) != 0; }
  void set_restore_access_granted(bool on) { set_bits(volume_bits_, VB_RESTORE_ACCESS, on); }
  bool volume_has_named_streams() const { return (volume_bits_ & VB_NAMED_STREAMS) != 0; }
  bool volume_keeps_access_lists() const { return (volume_bits_ & VB_PERSISTENT_ACLS) != 0; }
  void set_volume_facts(bool named_streams, bool access_lists) {
    set_bits(volume_bits_, VB_NAMED_STREAMS, named_streams);
    set_bits(volume_bits_, VB_PERSISTENT_ACLS, access_lists);
  }
  bool get_volume_bit0() const { return (volume_bits_ & VB_REPORTED) != 0; }
  void set_volume_bit0(bool on) { set_bits(volume_bits_, VB_REPORTED, on); }
  bool get_volume_bit5() const { return (volume_bits_ & VB_BIT5) != 0; }
  void set_volume_bit5(bool on) { set_bits(volume_bits_, VB_BIT5, on); }
  bool is_null_hash_demoted() const { return hash_is_null() && is_demoted(); }

  void set_kind(int32_t kind) { kind_ = static_cast<uint8_t>(kind); }
  void set_kind2() { kind_ = KIND_UNIX_LINKED; }
  bool is_kind4() const { return kind_ == KIND_NTFS; }
  bool is_kind11() const { return kind_ == KIND_UNIX11; }
  bool is_kind21() const { return kind_ == KIND_UNIX21; }
  bool is_unix_kind() const {
    return kind_ == KIND_UNIX || kind_ == KIND_UNIX_LINKED || kind_ == KIND_UNIX11 || kind_ == KIND_UNIX21;
  }
  bool is_file_kind() const { return !is_directory() && (is_unix_kind() || kind_ == KIND_NTFS); }
  bool is_windows_like() const { return kind_ == KIND_WINDOWS || kind_ == KIND_NTFS || designator_ != 0; }
  // 1 for the Unix family (kinds 1, 2, 6, 10), 2 for the Windows family (3, 4, 37, 40), 3 for mail
  // items (9), 0 for any other kind.
  int32_t platform_class() const;

  uint16_t get_st_mode() const { return impl_.unixreg.st_mode; }
  uint16_t get_mode2() const { return impl_.unixreg.mode2; }
  uint32_t get_st_uid() const { return impl_.unixreg.st_uid; }
  uint32_t get_st_gid() const { return impl_.unixreg.st_gid; }
  // Kind 0 becomes 1; both mode words and the ids.
  void set_unixreg(uint16_t mode, uint32_t uid, uint32_t gid);
  uint32_t get_dev() const { return impl_.unixsp.dev; }
  uint32_t get_ino() const { return impl_.unixsp.ino; }
  uint32_t get_nlink() const { return impl_.unixsp.nlink; }
  uint32_t get_rdev() const { return impl_.unixsp.rdev; }
  // Each stores its field and makes kind 0 or 1 kind 2; answers the kind as it was before.
  int32_t set_dev(uint32_t v) { return set_unixsp_field(impl_.unixsp.dev, v); }
  int32_t set_ino(uint32_t v) { return set_unixsp_field(impl_.unixsp.ino, v); }
  int32_t set_nlink(uint32_t v) { return set_unixsp_field(impl_.unixsp.nlink, v); }
  int32_t set_rdev(uint32_t v) { return set_unixsp_field(impl_.unixsp.rdev, v); }
  // The four fields and kind 2, whatever the kind was.
  void set_unixsp(uint32_t dev, uint32_t rdev, uint32_t ino, uint32_t nlink);
  uint64_t get_inode64() const { return (static_cast<uint64_t>(impl_.unixsp.rdev) << 32) | impl_.unixsp.ino; }

  uint32_t get_winattr() const { return impl_.winattr; }
  void set_sparse(bool on) { set_bits(impl_.winattr, FILE_ATTRIBUTE_SPARSE_FILE, on); }
  bool is_sparse() const { return (impl_.winattr & FILE_ATTRIBUTE_SPARSE_FILE) != 0; }
  bool is_win_hidden() const { return kind_ == KIND_NTFS && (impl_.winattr & FILE_ATTRIBUTE_HIDDEN) != 0; }
  bool is_win_system() const {
    return (kind_ == KIND_WINDOWS || kind_ == KIND_NTFS) && (impl_.winattr & FILE_ATTRIBUTE_SYSTEM) != 0;
  }
  bool is_win_temporary() const { return kind_ == KIND_NTFS && (impl_.winattr & FILE_ATTRIBUTE_TEMPORARY) != 0; }
  bool is_win_encrypted() const { return kind_ == KIND_NTFS && (impl_.winattr & FILE_ATTRIBUTE_ENCRYPTED) != 0; }

  // The implementation part: the record list and the blocks (what the packs reach).
  direlemimpl& impl() { return impl_; }
  const direlemimpl& impl() const { return impl_; }

 private:
  friend struct listing_cursor;
  // initialize, with skipped set when the entry was a stream record of another version, or a
  // damaged entry whose own size frames it, that the offset now stands behind (a walk goes on with
  // the next entry).
  bool read_entry(const fileref& source, int64_t& offset, const upath& parent, bool pathisfull, bool& skipped);
  // The listing entry's extended block at the offset, up to end; false when it is shorter than the
  // fixed part of its kind.
  bool read_extended_block(const fileref& source, int64_t offset, int64_t end);
  // The trace of the element code (xflag word 2 bit 0x20000).
  static bool tracing();
  // The Unix block's owner, group and mode on the restored object (set_file_attributes).
  bool restore_owner_and_mode(int fd) const;
  // The Unix block's owner and group on a recreated link itself, at its place in the restore.
  void restore_link_owner(const restore_reach& reach) const;
  // True, with an Error and the element's error line, when the element names no restore, or when
  // its name is empty.
  bool no_restore(const char* call) const;
  bool name_refused(const char* call) const;
  // The path as the restore's lines show it (a NUL byte as "\0").
  ustring restore_shown() const;
  // The owner the backup holds for the element (its Unix block's, or its descriptor's owner when that
  // is a user of this machine); false when it holds none.
  bool saved_owner(uid_t& uid) const;
  // A folder found at the element's name: taken (closed to others until its attributes are set) or
  // refused with everything below it.
  bool take_found_folder(restore_reach& reach, const struct stat& found);

  template <class W, class B>
  static void set_bits(W& word, B bits, bool on) {
    if (on)
      word = static_cast<W>(word | bits);
    else
      word = static_cast<W>(word & ~bits);
  }
  int32_t set_unixsp_field(uint32_t& field, uint32_t v);
  // The element's path text with "\\" separators, as its log lines show it.
  ustring path_text() const { return path_.image("\\"); }
  // Writes record 15 from 64-bit times, saturated to the record's 32-bit fields.
  void write_ext_times_record(int64_t ctime, int64_t atime);
  // The access time the rules store: 0 for a directory or with xflag word 15 bit 0x4000, unless
  // xflag word 15 bit 0x8000 keeps it.
  template <class T>
  T stored_atime(T atime) const;

  hashcode hash_;
  int64_t base_mtime_ = 0;
  uint8_t base_attr_ = 0;
  uint8_t kind_ = KIND_NONE;
  uint8_t volume_fs_ = 0;
  uint8_t designator_ = 0;
  int8_t percent_ = PERCENT_NONE;
  uint8_t reparse_kind_ = REPARSE_UNKNOWN;
  uint8_t elem_flags_ = 0;
  uint8_t state_flags_ = 0;
  uint8_t mark_ = 0;
  uint8_t volume_bits_ = VB_RESTORE_ACCESS;
  pellox::shared_ptr<location> data_location_;
  pellox::shared_ptr<baselocation> metadata_location_;
  int64_t size_ = 0;
  int64_t nominalsize_ = 0;
  ustring file_name_;
  upath path_;
  direlemimpl impl_;
  restore_rootp restore_;
  refcounter<restored_file> made_;
};

using direlemp = refcounter<DIRELEM>;

// The 32-bit Unix-seconds fields of records and listings: a time saturated to the signed 32-bit
// range (a warning names the field and the time when it does not fit), and read back
// sign-extended.
uint32_t dirrec_time32(int64_t seconds, const char* field);
inline int64_t dirrec_time64(uint32_t field) { return static_cast<int32_t>(field); }
