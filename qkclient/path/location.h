// Data locations: where the data of one backed-up item lives and how to find it again. A
// baselocation names the medium and the metadata record; a location adds the stream format, the
// sizes, offsets and checksums of data kept in a container, the backup and container ids, the
// extended metadata element, the relative path and the saveset. The directory records carry,
// copy, compare, print and write them; their text forms and the "location" XML element are fixed.
//
// Thread safety: locations are plain values owned by one thread; they are shared read-only through
// pellox::shared_ptr, whose counts are atomic. The default location is made once and never changed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/countptr.h"
#include "base/hashcode.h"
#include "base/refcounter.h"
#include "base/shared_ptr.h"
#include "path/location_ids.h"
#include "path/upath.h"

// The extended metadata element of a location: how the item's stream sits in its container.
class emd_element : public countptr {
 public:
  QK_ALLOC_TAG("emd_element")

  uint32_t stream_index = 0;
  int32_t stream_type = 0;  // a location::tformat value
  ustring client_file_path;
  ustring client_file_name;
  ustring vorsa_full_path;  // the full path on the server storage
  ustring kl_file_name;     // the deduplicating system's file name
  uint32_t file_ctime = 0, file_mtime = 0, file_atime = 0;
  uint64_t file_size = 0;
  double percent_new = 0;
  ustring file_content_handle;
  uint32_t crc = 0;
  ustring crc_type;

  // "streamIndex:%u streamType:%s clientFilePath:%s ... crc:%x crc_type:%s".
  ustring image() const;
};
using emd_elementp = refcounter<emd_element>;

class baselocation {
 public:
  QK_ALLOC_TAG("baselocation")

  baselocation() = default;
  baselocation(const baselocation&) = default;
  baselocation& operator=(const baselocation&) = default;
  virtual ~baselocation();

  // "media:%4s metaId:%s" (the media word and the metadata id's 40 hex digits).
  virtual ustring image() const;

  int32_t get_media() const { return media_; }
  void set_media(int32_t media) { media_ = media; }
  location_types::MetadataId get_metadata_id() const { return metadata_id_; }
  void set_metadata_id(const location_types::MetadataId& id) { metadata_id_ = id; }
  // The metadata id becomes the hash's 20 bytes.
  void set_hash(const hashcode& hash) { metadata_id_ = location_types::MetadataId(hash); }
  hashcode metadata_hash() const { return metadata_id_.hash(); }
  // Media "unknown" and "vorsa": those whose metadata id is a 20-byte hash.
  bool is_hash_media() const { return media_ == 0 || media_ == 1; }
  // Same media kind and the same metadata id bytes.
  bool metadata_equal(const baselocation& other) const;

  static pellox::shared_ptr<baselocation> make_shared(const baselocation& other);

 protected:
  int32_t media_ = 0;
  location_types::MetadataId metadata_id_;
};

class location : public baselocation {
 public:
  QK_ALLOC_TAG("location")

  // The media kinds and their words.
  struct media {
    enum : int32_t { unknown = 0, vorsa = 1, kln = 2, disk = 3, pipe = 4, socket = 5, cat = 6 };
    // The word; "invalid" for a value out of range, after the failed assertion.
    static const char* image(int32_t kind);
    // The exact word's number; 0 for any other text.
    static int32_t from_text(const ustring& word);
  };
  // The stream formats and their words.
  struct tformat {
    enum : int32_t { unknown = 0, vorsa = 1, raw = 2, cdsf = 3, pax = 4 };
    static const char* image(int32_t format);
    // Compared in lower case; "none" and "file" also read as raw; any other text 0.
    static int32_t from_text(const ustring& word);
  };
  // The element name of the XML form.
  static constexpr const char* kXmlElement = "location";

  location() = default;
  location(const location&) = default;
  location& operator=(const location&) = default;
  ~location() override;

  // The full text form: media and format, then the details of the medium.
  ustring image() const override;
  bool is_consistent() const;
  // The attributes of the "location" element, in their order, with their texts.
  std::vector<std::pair<const char*, ustring>> xml_attributes() const;
  // Sets them on an element with set(name, value) (the XML message's attribute map).
  template <class Element>
  void to_xml(Element& element) const {
    for (const auto& [name, value] : xml_attributes()) element.set(ustring(name), value);
  }

  // Media, metadata id, format, backup and container ids, coverage and header sizes, absolute
  // offset, checksum value, the further text and value, relative path and saveset id; footer size,
  // checksum type, the three part checksums and the element are not compared.
  bool operator==(const location& other) const;
  bool operator!=(const location& other) const { return !(*this == other); }
  // For server-storage and catalog locations: no metadata (asserted for other media).
  bool has_null_metadata() const;
  // The element's server-storage path (with the relative path appended) when it has one, else the
  // relative path.
  upath full_path() const;
  static location with_offset(const location& from, bool clear_sizes, int64_t offset);
  // Sizes and offset 0, checksums 0, the further value -1.
  void clear_offsets();
  bool is_offset_free() const;
  bool is_kln() const { return media_ == media::kln; }
  bool is_cat() const { return media_ == media::cat; }

  int32_t format() const { return format_; }
  void format(int32_t value) { format_ = value; }
  int64_t coverage_size() const { return coverage_size_; }
  void coverage_size(int64_t value) { coverage_size_ = value; }
  int64_t header_size() const { return header_size_; }
  void header_size(int64_t value) { header_size_ = value; }
  int64_t footer_size() const { return footer_size_; }
  void footer_size(int64_t value) { footer_size_ = value; }
  // The five checksum words: type, value, header, body, footer.
  const uint32_t* checksum_block() const { return checksums_; }
  void checksum_block(const uint32_t (&words)[5]);
  uint32_t checksum_type() const { return checksums_[0]; }
  void checksum_type(uint32_t value) { checksums_[0] = value; }
  uint32_t checksum_value() const { return checksums_[1]; }
  void checksum_value(uint32_t value) { checksums_[1] = value; }
  int64_t auxiliary_value() const { return auxiliary_value_; }
  void auxiliary_value(int64_t value) { auxiliary_value_ = value; }
  ustring auxiliary_text() const { return auxiliary_text_; }
  void auxiliary_text(const ustring& value) { auxiliary_text_ = value; }
  uint64_t backup_id() const { return backup_id_; }
  void backup_id(uint64_t value) { backup_id_ = value; }
  uint32_t container_id() const { return container_id_; }
  void container_id(uint32_t value) { container_id_ = value; }
  const emd_elementp& element() const { return element_; }
  void element(const emd_elementp& value) { element_ = value; }
  const upath& relative_path() const { return relative_path_; }
  void relative_path(const upath& value) { relative_path_ = value; }
  int64_t abs_offset() const { return abs_offset_; }
  void abs_offset(int64_t value) { abs_offset_ = value; }
  const location_types::SavesetId& saveset_id() const { return saveset_id_; }
  void saveset_id(const location_types::SavesetId& value) { saveset_id_ = value; }

  static pellox::shared_ptr<location> make_shared();
  static pellox::shared_ptr<location> make_shared(const location& other);

 private:
  int32_t format_ = 0;
  int64_t coverage_size_ = 0;
  int64_t header_size_ = 0;
  int64_t footer_size_ = 0;
  uint32_t checksums_[5] = {0, 0, 0, 0, 0};
  int64_t auxiliary_value_ = -1;
  ustring auxiliary_text_;
  uint64_t backup_id_ = 0;
  uint32_t container_id_ = 0;
  emd_elementp element_;
  upath relative_path_;
  int64_t abs_offset_ = 0;
  location_types::SavesetId saveset_id_;
};

// The process-wide default location: media and format "vorsa", everything else at its default.
const location& default_location();
