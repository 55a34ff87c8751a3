#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "dirrec/direlem.h"

// The extra metadata kept beside a file's data: after the element, sections of
//   0 i32 length L   4 i8 kind (0 pre-section, 1 post-section)   5 L bytes
// whose data is a run of Win32 backup-stream entries: a 20-byte header (u32 stream id, u32
// attributes, u64 size, u32 name size), the name, and the stream's data (size's low 32 bits) except
// for the unnamed main data stream (id 1), whose data is not part of the section.
namespace {

constexpr int32_t kSectionHeader = 5;
constexpr int32_t kStreamEntryHeader = 20;
constexpr uint32_t kBackupData = 1;
constexpr uint32_t kBackupSecurityData = 3;
constexpr int32_t kBareFileMetadata = 96;

bool extra_trace() { return xflag_bit(11, 0x1000); }

// The next section of a search through the target data: 1 with a section, 0 at an empty
// pre-section (the search ends there), -1 for damaged data.
int next_section(const fileref& t, int64_t& off, int8_t& kind, fileref& section, const char* search) {
  if (!DIRELEM::extract_extrametadata(t, off, kind, section)) {
    debug::assertfailed(false, "false", "direlem", __LINE__);
    return -1;
  }
  if (extra_trace()) debug::printf("DIRELEM::%s: metadatakind=%d, size=%d", search, kind, section.size());
  if (kind == DIRELEM::SECTION_PRE && section.size() == 0) {
    if (extra_trace())
      debug::printf(
          "DIRELEM::%s: extra metadata presection size=0, avoiding zero-byte file bug in QuillFS, aborting "
          "search for ACL",
          search);
    return 0;
  }
  return 1;
}

}  // namespace

bool DIRELEM::extract_extrametadata(const fileref& data, int64_t& offset, int8_t& kind, fileref& section) {
  const int64_t size = data.size64();
  if (extra_trace())
    debug::printf("  DIRELEM::extract_extrametadata(data.size=%lld, off=%lld)", static_cast<long long>(size),
                  static_cast<long long>(offset));
  if (offset < 0 || offset >= size) return false;
  unsigned char header[kSectionHeader];
  if (size - offset < kSectionHeader) {
    debug::assertfailed(false, "off + hdr.length <= data.size()", "direlem", __LINE__);
    return false;
  }
  data.getdata64(offset, kSectionHeader, header);
  const int32_t length = static_cast<int32_t>(dirrec_le::get32(header));
  const int8_t k = static_cast<int8_t>(header[4]);
  // A section whose kind or length cannot be right is refused: what follows it cannot be found.
  if (k < SECTION_PRE || k > SECTION_POST) {
    debug::assertfailed(false, "kind >= 0 && kind <= zelobj_types::ntfs_postsection", "direlem", __LINE__);
    return false;
  }
  if (length < 0) {
    debug::assertfailed(false, "hdr.length >= 0", "direlem", __LINE__);
    return false;
  }
  if (length > size - offset - kSectionHeader) {
    debug::assertfailed(false, "off + hdr.length <= data.size()", "direlem", __LINE__);
    return false;
  }
  kind = k;
  section = length > 0 ? data.getslice64(offset + kSectionHeader, length) : fileref();
  offset += kSectionHeader + length;
  if (extra_trace())
    debug::printf("  DIRELEM::extract_extrametadata returning kind=%d, res.length=%d, new off=%lld", kind, length,
                  static_cast<long long>(offset));
  return true;
}

namespace {

// The unnamed security stream of a section: 1 with its data in found, 0 when the section holds
// none, -1 when its entries run past it (what the section holds cannot be told).
int extra_security_stream(const fileref& m, fileref& found) {
  const int64_t size = m.size64();
  if (extra_trace())
    debug::printf("  DIRELEM::locate_security_object(metadata.size=%lld)", static_cast<long long>(size));
  int64_t off = 0;
  while (off < size) {
    if (size - off < kStreamEntryHeader) {
      debug::assertfailed(false, "off <= metadata.size()", "direlem", __LINE__);
      return -1;
    }
    unsigned char h[kStreamEntryHeader];
    m.getdata64(off, kStreamEntryHeader, h);
    const uint32_t id = dirrec_le::get32(h);
    const int64_t data_size = dirrec_le::get32(h + 8);  // the low 32 bits of the size
    const int64_t name_size = dirrec_le::get32(h + 16);
    if (extra_trace())
      debug::printf("  DIRELEM::locate_security_object: StreamID=%u, namesize=%lld, datasize=%lld", id,
                    static_cast<long long>(name_size), static_cast<long long>(data_size));
    if (name_size == 0 && id == kBackupSecurityData) {
      if (data_size > size - off - kStreamEntryHeader) {
        debug::assertfailed(false, "off <= metadata.size()", "direlem", __LINE__);
        return -1;
      }
      if (extra_trace())
        debug::printf("DIRELEM::locate_security_object: FOUND ACL, size=%lld", static_cast<long long>(data_size));
      found = m.getslice64(off + kStreamEntryHeader, data_size);
      return 1;
    }
    off += kStreamEntryHeader + name_size;
    if (!(name_size == 0 && id == kBackupData)) off += data_size;
    if (extra_trace())
      debug::printf("  DIRELEM::locate_security_object: bottom of loop, off=%lld, size=%lld",
                    static_cast<long long>(off), static_cast<long long>(size));
    if (off > size) {
      debug::assertfailed(false, "off <= metadata.size()", "direlem", __LINE__);
      return -1;
    }
  }
  return 0;
}

}  // namespace

bool DIRELEM::locate_security_object(const fileref& m) {
  fileref found;
  if (extra_security_stream(m, found) <= 0) return false;
  impl_.security = found;
  return true;
}

bool DIRELEM::get_prepost_metadata(fileref t, fileref& pre, fileref& post, const upath& parent, bool pathisfull) {
  if (extra_trace())
    debug::printf("DIRELEM::get_prepost_metadata(tgtdata.size=%lld, path=%s, pathisfull=%d)",
                  static_cast<long long>(t.size64()), parent.image("\\").c_str(), pathisfull ? 1 : 0);
  int64_t off = 0;
  if (!initialize(t, off, parent, pathisfull)) return false;
  if (impl_.security.size64() == 0 || kind_ == KIND_UNIX11) {
    if (extra_trace())
      debug::printf("DIRELEM::get_prepost_data: Looking for pre and post metadata (name='%s', kind=%d, off=%lld)",
                    file_name_.c_str(), kind_, static_cast<long long>(off));
    if (volume_has_named_streams() || kind_ == KIND_UNIX11) {
      while (off < static_cast<int64_t>(t.size64())) {
        int8_t kind = 0;
        fileref section;
        const int next = next_section(t, off, kind, section, "get_prepost_metadata");
        if (next < 0) return false;
        if (next == 0) break;
        if (kind == SECTION_PRE) {
          debug::assertfailed(pre.isnull(), "predata.isnull()", "direlem", __LINE__);
          pre = section;
        } else {
          debug::assertfailed(post.isnull(), "postdata.isnull()", "direlem", __LINE__);
          post = section;
        }
      }
    }
  }
  if (extra_trace())
    debug::printf("DIRELEM::get_prepost_metadata returning presize=%d, postsize=%d", pre.size(), post.size());
  return true;
}

bool DIRELEM::initialize_velmorametadata(fileref t, bool& has, const upath& parent, bool pathisfull) {
  if (extra_trace())
    debug::printf("DIRELEM::initialize_velmorametadata(tgtdata.size=%lld, path=%s, pathisfull=%d)",
                  static_cast<long long>(t.size64()), parent.image("\\").c_str(), pathisfull ? 1 : 0);
  has = false;
  bool found = false;
  int64_t off = 0;
  if (!initialize(t, off, parent, pathisfull)) return false;
  if (impl_.security.size64() == 0 || kind_ == KIND_UNIX11) {
    if (extra_trace())
      debug::printf(
          "DIRELEM::initialize_velmorametadata: Looking for ACL in extra metadata (name='%s', kind=%d, off=%lld)",
          file_name_.c_str(), kind_, static_cast<long long>(off));
    if (kind_ == KIND_NTFS || kind_ == KIND_UNIX11) {
      while (off < static_cast<int64_t>(t.size64())) {
        int8_t kind = 0;
        fileref section;
        const int next = next_section(t, off, kind, section, "initialize_velmorametadata");
        if (next < 0) return false;
        if (next == 0) break;
        if (kind_ == KIND_NTFS) {
          has = true;
          fileref security;
          const int stream = extra_security_stream(section, security);
          if (stream < 0) {
            // A restore would go on without the file's access list: the element is refused.
            output::msg(output::ERROR,
                        "The extra metadata of \"%s\" is damaged: its security data cannot be read from it.",
                        file_name_.c_str());
            return false;
          }
          if (stream > 0) {
            debug::assertfailed(!found, "!found", "direlem", __LINE__);
            impl_.security = security;
            found = true;
          }
        } else if ((kind == SECTION_POST && section.size() > 0) ||
                   (kind == SECTION_PRE && section.size() > kBareFileMetadata)) {
          has = true;
        }
      }
    }
  }
  if (extra_trace())
    debug::printf("DIRELEM::initialize_velmorametadata returning found=%d, impl->security.size()=%d", found ? 1 : 0,
                  impl_.security.size());
  return true;
}
