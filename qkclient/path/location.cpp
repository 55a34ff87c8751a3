/*
 * Gives a backup location its text and XML forms, its comparison and its rules of consistency. The
 * media kind drives most of it: it selects which fields are printed, which must be set and which
 * count as metadata, so a new kind has to be considered in each switch. The base class holds the
 * media kind and the metadata id; location adds container, sizes, offset, checksums and an
 * optional shared element whose path can precede its own.
 */
#include "path/location.h"

#include <cstring>

#include "base/debug.h"
#include "text/format.h"

namespace {

// A word's place is its numeric code, used both to print a code and to parse a word, so the order
// must match the constants of media and tformat.
const char* const kMediaWords[] = {"unknown", "vorsa", "kln", "disk", "pipe", "socket", "cat"};
const char* const kFormatWords[] = {"unknown", "vorsa", "raw", "cdsf", "pax"};
// These counts bound the range checks and the search loops, so they must change together with the
// word tables.
constexpr int32_t kMediaCount = 7;
constexpr int32_t kFormatCount = 5;

}  // namespace

ustring emd_element::image() const {
  // The inner "%.2f" string is a temporary that lives until the end of the whole expression, so
  // its c_str() stays valid during the outer call.
  return format_string_std(
      "streamIndex:%u streamType:%s clientFilePath:%s clientFileName:%s vorsaFullPath:%s KLFileName:%s "
      "fileCTime:%u fileMTime:%u fileATime:%u fileSize:%llu percentNew:%s fileContentHandle:%s crc:%x crc_type:%s",
      stream_index, location::tformat::image(stream_type), client_file_path.c_str(), client_file_name.c_str(),
      vorsa_full_path.c_str(), kl_file_name.c_str(), file_ctime, file_mtime, file_atime,
      static_cast<unsigned long long>(file_size), format_string_std("%.2f", percent_new).c_str(),
      file_content_handle.c_str(), crc, crc_type.c_str());
}

// ---- baselocation

baselocation::~baselocation() = default;

ustring baselocation::image() const {
  // "%4s" pads but does not cut: "kln" gets one blank in front, "socket" is printed whole.
  return format_string_std("media:%4s metaId:%s", location::media::image(media_), metadata_id_.text().c_str());
}

// Compares only what the base class holds; location::operator== builds on this and adds its own
// fields.
bool baselocation::metadata_equal(const baselocation& other) const {
  return media_ == other.media_ && metadata_id_ == other.metadata_id_;
}

pellox::shared_ptr<baselocation> baselocation::make_shared(const baselocation& other) {
  return pellox::shared_ptr<baselocation>::make_combined(other);
}

// ---- location

location::~location() = default;

const char* location::media::image(int32_t kind) {
  if (kind < 0 || kind >= kMediaCount) {
    debug::assertfailed(false, "\"location::media::image() value out of range\" == 0", "location", __LINE__);
    // A printable word instead of null, because image() passes the result straight to a "%s".
    return "invalid";
  }
  return kMediaWords[kind];
}

// The comparison is case-sensitive, and an unrecognised word gives 0 just as "unknown" does, so a
// caller cannot tell the two apart.
int32_t location::media::from_text(const ustring& word) {
  for (int32_t i = 0; i < kMediaCount; ++i)
    if (strcmp(word.c_str(), kMediaWords[i]) == 0) return i;
  return 0;
}

const char* location::tformat::image(int32_t format) {
  if (format < 0 || format >= kFormatCount) {
    debug::assertfailed(false, "\"location::tformat::image() value out of range\" == 0", "location", __LINE__);
    return "invalid";
  }
  return kFormatWords[format];
}

int32_t location::tformat::from_text(const ustring& word) {
  const ustring lower = word.lower();
  for (int32_t i = 0; i < kFormatCount; ++i)
    if (strcmp(lower.c_str(), kFormatWords[i]) == 0) return i;
  // Two further names for raw that are not in the word table; since the word was lowered first,
  // "FILE" is accepted too.
  if (strcmp(lower.c_str(), "none") == 0 || strcmp(lower.c_str(), "file") == 0) return tformat::raw;
  return 0;
}

ustring location::image() const {
  const ustring head = format_string_std("media:%4s fmt:%1d", media::image(media_), format_);
  switch (media_) {
    case media::unknown:
      return format_string_std("%s <no details>", head.c_str());
    case media::vorsa:
      return head + " hash=" + metadata_hash().short_hex();
    case media::kln: {
      // A 64-bit number has at most 16 hex digits, so the "%17s" below keeps the column aligned
      // with at least one blank in front.
      const ustring bid = format_string_std("%llX", static_cast<unsigned long long>(backup_id_));
      const ustring emd = element_.isnull() ? ustring("null") : element_->image();
      // The sizes go through double, which holds whole numbers exactly up to 2^53. The checksum
      // value, word 1, is printed before its type, word 0.
      return format_string_std(
          "%s bid:%17s cid:%4u cover:%8.0lf head:%5.0lf foot:%4.0lf abs:%8.0lf chksum:%12u chktype:%3u "
          "hdrchksum:%12u bdychksum:%12u ftrchksum:%12u, enc_ctr:[%s], emd_relpth:%s",
          head.c_str(), bid.c_str(), container_id_, static_cast<double>(coverage_size_),
          static_cast<double>(header_size_), static_cast<double>(footer_size_), static_cast<double>(abs_offset_),
          checksums_[1], checksums_[0], checksums_[2], checksums_[3], checksums_[4], emd.c_str(),
          relative_path_.image("\\").c_str());
    }
    case media::cat:
      return format_string_std("%s savesetId:%s metadataId:%s", head.c_str(), saveset_id_.text().c_str(),
                               metadata_id_.short_text().c_str());
    default:
      return head;
  }
}

bool location::is_consistent() const {
  switch (media_) {
    // Sizes and offset are tested with "<= 0" because an unset one may be negative, such as the
    // offset -1 that is_offset_free looks for.
    case media::unknown:
      return format_ == 0 && backup_id_ == 0 && container_id_ == 0 && checksums_[0] == 0 && checksums_[1] == 0 &&
             checksums_[2] == 0 && checksums_[3] == 0 && checksums_[4] == 0 && coverage_size_ <= 0 &&
             header_size_ <= 0 && footer_size_ <= 0 && abs_offset_ <= 0;
    case media::vorsa:
      return container_id_ == 0 && abs_offset_ <= 0;
    case media::kln:
      if (coverage_size_ < 0) return false;
      // Only the cdsf format needs a header and a footer, and only when something is covered:
      // coverage 100 with header 0 fails for cdsf but passes for raw, and coverage 0 passes for
      // both.
      if (coverage_size_ == 0 || format_ != tformat::cdsf) return true;
      return header_size_ > 0 && footer_size_ > 0;
    case media::disk:
    case media::pipe:
    case media::socket:
      return true;
    // Kinds without a case, media::cat among them, answer false and leave a debug line;
    // xml_attributes() calls this too and so can also write that line.
    default:
      debug::printf("DIRELEM::location::is_consistent returns false loc:%s", image().c_str());
      return false;
  }
}

std::vector<std::pair<const char*, ustring>> location::xml_attributes() const {
  return {
      {"consistent", is_consistent() ? "true" : "false"},
      {"media", format_string_std("%d", media_)},
      {"format", format_string_std("%d", format_)},
      {"backupid", format_string_std("%#llx", static_cast<unsigned long long>(backup_id_))},
      {"containerid", format_string_std("%u", container_id_)},
      {"coverage_size", format_string_std("%lld", static_cast<long long>(coverage_size_))},
      {"header_size", format_string_std("%lld", static_cast<long long>(header_size_))},
      {"footer_size", format_string_std("%lld", static_cast<long long>(footer_size_))},
      {"abs_offset", format_string_std("%lld", static_cast<long long>(abs_offset_))},
      {"checksum.value", format_string_std("%u", checksums_[1])},
      {"checksum.type", format_string_std("%u", checksums_[0])},
  };
}

// Footer size, the element and all checksum words but the value, word 1, are left out: locations
// that differ only in these compare equal.
bool location::operator==(const location& other) const {
  return metadata_equal(other) && format_ == other.format_ && backup_id_ == other.backup_id_ &&
         container_id_ == other.container_id_ && coverage_size_ == other.coverage_size_ &&
         header_size_ == other.header_size_ && abs_offset_ == other.abs_offset_ &&
         checksums_[1] == other.checksums_[1] && auxiliary_text_.equals(other.auxiliary_text_) &&
         auxiliary_value_ == other.auxiliary_value_ && relative_path_.compare(other.relative_path_) &&
         saveset_id_ == other.saveset_id_;
}

bool location::has_null_metadata() const {
  switch (media_) {
    case media::unknown:
    case media::vorsa:
      // Null here means equal to a default-constructed hashcode.
      return metadata_hash() == hashcode();
    case media::cat:
      return metadata_id_.isempty();
    // The question has a meaning only for the kinds above; asking it of another is a caller's
    // error and answers false.
    default:
      debug::assertfailed(false, "isFromVorsa() || isFromCatalog()", "location", __LINE__);
      return false;
  }
}

// The element's full path leads when there is one, with the relative path appended: "/a/b" and "c"
// give the elements a, b, c. Without an element, or with an empty full path in it, the relative
// path stands alone.
upath location::full_path() const {
  if (!element_.isnull() && !element_->vorsa_full_path.isempty()) {
    const upath full(element_->vorsa_full_path, 2);
    return relative_path_.isempty() ? full : full.append(relative_path_);
  }
  return relative_path_;
}

// Works on a copy, so from keeps its values. The offset is set in either case; clear_sizes also
// drops the sizes and the checksum type and value, while words 2 to 4 and the element are carried
// over.
location location::with_offset(const location& from, bool clear_sizes, int64_t offset) {
  location copy(from);
  copy.abs_offset_ = offset;
  if (clear_sizes) {
    copy.coverage_size_ = copy.header_size_ = copy.footer_size_ = 0;
    copy.checksums_[0] = copy.checksums_[1] = 0;
  }
  return copy;
}

// The backup id, container id, paths and element stay as they are. The auxiliary value is reset to
// -1, not to 0 like the rest.
void location::clear_offsets() {
  coverage_size_ = header_size_ = footer_size_ = abs_offset_ = 0;
  for (uint32_t& word : checksums_) word = 0;
  auxiliary_value_ = -1;
}

bool location::is_offset_free() const {
  switch (media_) {
    case media::kln:
    case media::disk:
    case media::pipe:
    case media::socket:
      return true;
    // Here an offset counts as absent only when it is exactly -1, which is stricter than the "<=
    // 0" of is_consistent().
    default:
      return container_id_ == 0 && abs_offset_ == -1;
  }
}

// The parameter is a reference to an array of exactly five words, so a shorter array does not
// compile. The order is type, value, header, body, footer.
void location::checksum_block(const uint32_t (&words)[5]) { memcpy(checksums_, words, sizeof checksums_); }

pellox::shared_ptr<location> location::make_shared() { return pellox::shared_ptr<location>::make_combined(); }

pellox::shared_ptr<location> location::make_shared(const location& other) {
  return pellox::shared_ptr<location>::make_combined(other);
}

const location& default_location() {
  // Built on the first call, which the language makes safe between threads, and never deleted, so
  // the reference stays valid even while other static objects are destroyed at exit.
  static const location* made = [] {
    auto* l = new location;
    l->set_media(location::media::vorsa);
    l->format(location::tformat::vorsa);
    return l;
  }();
  return *made;
}
