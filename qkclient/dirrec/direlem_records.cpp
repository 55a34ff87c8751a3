// The element's record-backed properties, its dependency hashes, the fields it turns into records
// before it is written and back after it is read, its locations and its metadata hash.
#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "dirrec/direlem.h"
#include "dirrec/dirrec_pack.h"
#include "dirrec/dirrec_pack_links.h"
#include "dirrec/dirrec_pack_location.h"
#include "file/filecheck.h"
#include "text/format.h"

namespace {

// xflag word 15 bit 0x200: no root-form, short-name or time records.
bool records_12_23_15_off() { return xflag_bit(15, 0x200); }

// The returned pointer is borrowed from the record, so the caller must keep its dirrecref while
// using it.
dephash_dirrec* as_dephash(const dirrecref& record) {
  auto* hashes = dynamic_cast<dephash_dirrec*>(record.get());
  FILE_REFUSE(hashes != nullptr, "kind-5 record is a dephash_dirrec", "direlem");
  return hashes;
}

}  // namespace

// ---- Dependency hashes

uint8_t DIRELEM::add_dependency_hash(const hashcode& hash) {
  // The record is created with the first hash; later hashes go into the one that find() returns.
  dirrecref record = impl_.find(DIRREC_DEPHASH);
  if (!record) {
    record = dirrec::create(DIRREC_DEPHASH);
    impl_.add(record);
  }
  return as_dephash(record)->add(hash);
}

// The element's own hash comes first, null or not, so out is never empty and dependencies start at
// index 1. With hashes A and B recorded, out is hash_, A, B. The walk covers every record of the
// kind, not just the one add_dependency_hash() would find.
void DIRELEM::get_hashes(std::vector<hashcode>& out) {
  out.clear();
  out.push_back(hash_);
  for (uint64_t i = 0; i < impl_.record_count(); ++i) {
    dirrecref record = impl_.record_at(i);
    if (record->kind() != DIRREC_DEPHASH) continue;
    dephash_dirrec* hashes = as_dephash(record);
    const int32_t n = hashes->size();
    for (int32_t k = 0; k < n; ++k) out.push_back(hashes->elem(k));
  }
}

// ---- Record-backed properties

void DIRELEM::set_short_name(const ustring& name) {
  // With the bit set the name is dropped without a message, and get_short_name() returns an empty
  // string.
  if (records_12_23_15_off()) return;
  // The longest name that passes is 49 bytes; the limit counts bytes, not characters.
  debug::assertfailed(name.bytelength() < 50, "shortname.bytelength() < 50", "direlem", __LINE__);
  dirrec_pack::shortname_data(this, DIRREC_SHORTNAME).set(name);
}

ustring DIRELEM::get_short_name() const {
  ustring name;
  // The record accessors take a non-const element even for reading, hence the cast here and in the
  // getters below; only get() is called through it.
  if (!records_12_23_15_off()) dirrec_pack::shortname_data(const_cast<DIRELEM*>(this), DIRREC_SHORTNAME).get(name);
  return name;
}

bool DIRELEM::set_backup_tag(ustring tag) {
  return dirrec_pack::backuptag_data(this, DIRREC_BACKUPTAG).set(std::move(tag));
}

ustring DIRELEM::get_backup_tag() const {
  ustring tag;
  dirrec_pack::backuptag_data(const_cast<DIRELEM*>(this), DIRREC_BACKUPTAG).get(tag);
  return tag;
}

void DIRELEM::set_raw_data(const fileref& data) { dirrec_pack::raw_data(this, DIRREC_RAW).set(data); }

bool DIRELEM::get_raw_data(fileref& out) const {
  return dirrec_pack::raw_data(const_cast<DIRELEM*>(this), DIRREC_RAW).get(out);
}

void DIRELEM::set_flag_byte(bool flag) { dirrec_pack::flag_data(this, DIRREC_FLAG).set(flag); }

bool DIRELEM::get_flag_byte() const {
  bool flag = false;
  // A false result covers both a get() that fails and a stored false, so callers cannot tell the
  // two apart.
  return dirrec_pack::flag_data(const_cast<DIRELEM*>(this), DIRREC_FLAG).get(flag) && flag;
}

void DIRELEM::set_dir_totals(uint64_t laid_out, uint64_t directories, uint64_t others) {
  dirrec_pack::counters_data(this, DIRREC_DIR_TOTALS).set(laid_out, directories, others);
}

bool DIRELEM::get_dir_totals(uint64_t& laid_out, uint64_t& directories, uint64_t& others) const {
  return dirrec_pack::counters_data(const_cast<DIRELEM*>(this), DIRREC_DIR_TOTALS).get(laid_out, directories, others);
}

void DIRELEM::add_dir_totals(uint64_t laid_out, uint64_t directories, uint64_t others) {
  if (!is_directory()) return;
  uint64_t a, b, c;
  get_dir_totals(a, b, c);
  set_dir_totals(a + laid_out, b + directories, c + others);
}

// Rolls a finished child up into this directory. A child directory brings its own totals plus one
// for itself, so its totals must be complete first: what it gains later does not reach the parent,
// and adding it twice counts it twice. From totals 10, 2, 5, a child directory with 4, 1, 3 gives
// 14, 4, 8, while a child that is no directory gives 10, 2, 6.
void DIRELEM::add_child_totals(const DIRELEM& child) {
  if (!is_directory()) return;
  uint64_t laid_out, directories, others;
  get_dir_totals(laid_out, directories, others);
  if (child.is_directory()) {
    uint64_t a, b, c;
    child.get_dir_totals(a, b, c);
    laid_out += a;
    directories += b + 1;
    others += c;
  } else {
    others += 1;
  }
  set_dir_totals(laid_out, directories, others);
}

// The byte order, file system then named streams then access lists, must match the get() in
// apply_records().
void DIRELEM::write_volume_record() {
  dirrec_pack::triple_byte_data(this, DIRREC_VOLUME)
      .set(volume_fs_, volume_has_named_streams() ? 1 : 0, volume_keeps_access_lists() ? 1 : 0);
}

void DIRELEM::write_unixsp_record() {
  // This tests the element's own kind_, while prepare_records() makes the same choice from the
  // kind it is passed.
  if (kind_ == KIND_UNIX_LINKED || impl_.unixsp.is_zero()) return;
  dirrec_pack::unixsp_data(this, DIRREC_UNIXSP).set(impl_.unixsp);
}

// ---- Fields into records and back

void DIRELEM::prepare_records(int32_t element_kind, bool skip_metadata_location) {
  // The nominal size is recorded only when it differs from size_; without a record,
  // apply_records() leaves nominalsize_ alone.
  if (size_ != nominalsize_)
    dirrec_pack::size64_data(this, DIRREC_NOMINAL_SIZE).set(static_cast<uint64_t>(nominalsize_));
  if (element_kind != KIND_UNIX_LINKED && !impl_.unixsp.is_zero())
    dirrec_pack::unixsp_data(this, DIRREC_UNIXSP).set(impl_.unixsp);
  if (element_kind == KIND_NTFS) write_volume_record();
  if (data_location_) dirrec_pack::location_data(this, DIRREC_LOCATION).set_from(*data_location_);
  if (metadata_location_ && !skip_metadata_location)
    dirrec_pack::location_id_data(this, DIRREC_LOCATION_ID).set_from(metadata_location_);
}

void DIRELEM::apply_records(int32_t element_kind) {
  if (element_kind != KIND_UNIX_LINKED && has_record(DIRREC_UNIXSP))
    dirrec_pack::unixsp_data(this, DIRREC_UNIXSP).get(impl_.unixsp);

  const bool has45 = has_record(DIRREC_LOCATION);
  const bool has26 = has_record(DIRREC_KLN_ALTDATA);
  // Either record is enough to need a location object, because the altdata step further down
  // writes into it. Without both, any location held before is dropped, so the result reflects the
  // records alone.
  if (has45 || has26) {
    data_location_ = location::make_shared();
    if (has45 && !dirrec_pack::location_data(this, DIRREC_LOCATION).get_into(*data_location_))
      debug::assertfailed(false, "false", "direlem", __LINE__);
  } else {
    data_location_ = pellox::shared_ptr<location>();
  }

  if (has_record(DIRREC_LOCATION_ID)) {
    // Reading starts from a default object, so no values from an earlier location can mix with the
    // stored ones.
    metadata_location_ = baselocation::make_shared(baselocation());
    if (!dirrec_pack::location_id_data(this, DIRREC_LOCATION_ID).get_into(*metadata_location_))
      debug::assertfailed(false, "false", "direlem", __LINE__);
  } else {
    metadata_location_ = pellox::shared_ptr<baselocation>();
  }

  if (has26) {
    uint32_t container_id = 0;
    uint64_t offset = 0, size = 0;
    dirrec_pack::kln_altdata(this, DIRREC_KLN_ALTDATA).get(container_id, offset, size);
    location& l = *data_location_;
    if (has45) {
      // With both records present the location record wins, and altdata adds only its container
      // id, provided the location is raw kln data that starts at offset 0, has no header or footer
      // and covers the same size. For an altdata size of 4096, a coverage size of 4096 passes,
      // while 4096 with a 16-byte header gets the warning and keeps its container id.
      const bool same_place = l.get_media() == location::media::kln && l.format() == location::tformat::raw &&
                              l.coverage_size() == static_cast<int64_t>(size) && l.header_size() == 0 &&
                              l.footer_size() == 0 && l.abs_offset() == 0;
      if (same_place)
        l.container_id(container_id);
      else
        output::msg(output::WARNING,
                    "Location info and KLN altdata info are inconsistent for '%s', ignoring altdata container id %d",
                    file_name_.c_str(), static_cast<int32_t>(container_id));
    } else {
      // Altdata alone has to supply the whole location, so every field that the comparison above
      // looks at is filled in here.
      l.set_media(location::media::kln);
      l.format(location::tformat::raw);
      l.container_id(container_id);
      l.abs_offset(static_cast<int64_t>(offset));
      l.coverage_size(static_cast<int64_t>(size));
      l.header_size(0);
      l.footer_size(0);
    }
    // The checksum is taken whenever altdata exists, even after the mismatch warning. A checksum
    // record without altdata is not read here.
    uint32_t checksum_type = 0, checksum_value = 0;
    dirrec_pack::checksum_data(this, DIRREC_CHECKSUM).get(checksum_type, checksum_value);
    l.checksum_type(checksum_type);
    l.checksum_value(checksum_value);
  }

  // Both facts are cleared first so that an element of another kind does not keep values from
  // earlier use.
  set_volume_facts(false, false);
  if (element_kind == KIND_NTFS) {
    if (has_record(DIRREC_VOLUME)) {
      uint8_t fs = 0, named_streams = 0, access_lists = 0;
      dirrec_pack::triple_byte_data(this, DIRREC_VOLUME).get(fs, named_streams, access_lists);
      volume_fs_ = fs;
      set_volume_facts(named_streams != 0, access_lists != 0);
    } else {
      // An NTFS element without a volume record is taken to support both named streams and access
      // lists, with file system value 0.
      volume_fs_ = 0;
      set_volume_facts(true, true);
    }
  }

  uint64_t nominal = 0;
  // The stored size takes effect only while this flag bit is set; otherwise nominalsize_ keeps its
  // current value.
  if (xflag_bit(15, 0x800000) && dirrec_pack::size64_data(this, DIRREC_NOMINAL_SIZE).get(nominal))
    nominalsize_ = static_cast<int64_t>(nominal);
}

// ---- Locations

void DIRELEM::set_location(const location& l) {
  // The old records must go, or a later apply_records() could combine them with the new location.
  // An inconsistent location is only logged and is stored all the same.
  remove_location_records();
  data_location_ = location::make_shared(l);
  if (!l.is_consistent())
    debug::printf("DIRELEM::set_location not consistent '%s' loc:%s", path_text().c_str(), l.image().c_str());
}

// Returns a copy, so changing it does not change the element. Without a stored location, an
// element with a hash is reported as vorsa media and format, and one without a hash gets a default
// location. In each case hash_ replaces the hash the location carried.
location DIRELEM::get_location() const {
  location l;
  if (data_location_) {
    l = *data_location_;
  } else if (!hash_is_null()) {
    l.set_media(location::media::vorsa);
    l.format(location::tformat::vorsa);
  }
  l.set_hash(hash_);
  return l;
}

void DIRELEM::clear_location() {
  data_location_ = pellox::shared_ptr<location>();
  remove_location_records();
}

// The three kinds are removed together because apply_records() builds one location from them.
void DIRELEM::remove_location_records() {
  impl_.remove_kind(DIRREC_KLN_ALTDATA);
  impl_.remove_kind(DIRREC_CHECKSUM);
  impl_.remove_kind(DIRREC_LOCATION);
}

void DIRELEM::set_metadata_location(const baselocation& l) {
  // Removing the record keeps a stale one from replacing the new location when records are next
  // applied.
  impl_.remove_kind(DIRREC_LOCATION_ID);
  metadata_location_ = baselocation::make_shared(l);
}

void DIRELEM::clear_metadata_location() {
  impl_.remove_kind(DIRREC_LOCATION_ID);
  metadata_location_ = pellox::shared_ptr<baselocation>();
}

ustring DIRELEM::data_location_text() const { return format_string("dataloc:(%s)", get_location().image().c_str()); }

ustring DIRELEM::metadata_location_text() const {
  return format_string("metaloc:(%s)", metadata_location_ ? metadata_location_->image().c_str() : "");
}

// ---- The metadata hash

hashcode DIRELEM::compute_metadata_hash(const ustring& prefix) const {
  // Owner, group and mode are hashed as part of the text, for example "(1000,1000,33188)" straight
  // after the path, so a change to the prefix or to this format changes the hash.
  const ustring text =
      prefix.path_append(path_text()) + format_string("(%u,%u,%u)", impl_.unixreg.st_uid, impl_.unixreg.st_gid,
                                                      static_cast<uint32_t>(impl_.unixreg.st_mode));
  // The hash keeps the 32-bit forms of the time and the size that earlier backups hashed, so an
  // element hashes as it did there.
  const auto mtime = static_cast<uint32_t>(base_mtime_);
  // The low 32 bits are read as signed and then widened. A size of 5368709120 becomes 1073741824,
  // while 3221225472 becomes -1073741824 and is hashed as 0xFFFFFFFFC0000000. Dropping one of the
  // casts would change the hash of files of 2 GiB and more.
  const auto size = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(nominalsize_)));
  hashcode out;
  // The content hash and the locations are not inputs, so a content change that leaves these
  // values alone gives the same metadata hash.
  lowhash::compute(out, text, mtime, size, base_attr_, kind_, filecache_extflags());
  return out;
}
