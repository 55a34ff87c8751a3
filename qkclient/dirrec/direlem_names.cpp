#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "dirrec/direlem.h"
#include "dirrec/dirrec_pack.h"
#include "dirrec/mapiname.h"
#include "dirrec/path_probes.h"
#include "dirrec/valid_filename.h"
#include "text/format.h"

bool DIRELEM::tracing() { return xflag_bit(2, 0x20000); }

ustring DIRELEM::truncated_name(int32_t limit) const {
  const int32_t length = file_name_.bytelength();
  if (length <= limit) return file_name_;
  if (tracing()) debug::printf("truncating long file name to %d bytes,  original length=%d", limit, length);
  ustring ext = file_name_.extension();
  if (ext.bytelength() >= limit) ext = ustring();
  const ustring cut = file_name_.truncate_utf8(static_cast<uint64_t>(limit - ext.bytelength())) + ext;
  if (tracing()) debug::printf("new length = %d filename=%s", cut.bytelength(), cut.c_str());
  return cut;
}

void DIRELEM::set_root_form(uint8_t type) {
  if (xflag_bit(15, 0x200)) return;
  dirrec_pack::typed_pair_data(this, DIRREC_ROOT_FORM).set(type, 0, 0);
}

int32_t DIRELEM::root_form() const {
  if (xflag_bit(15, 0x200)) return 0;
  uint8_t type = 0;
  uint64_t first = 0, second = 0;
  if (!dirrec_pack::typed_pair_data(const_cast<DIRELEM*>(this), DIRREC_ROOT_FORM).get(type, first, second)) return 0;
  return type;
}

namespace {

// A designator's name below a parent: its drive (when it has one) becomes a plain folder of the
// drive letter, so c:\data\x.bak reads C\data\x.bak.
ustring drive_rendered(const ustring& name) {
  const upath p(name, 2);
  if (p.elem_index(upath::elem_drive) < 0) return p.image("\\");
  ustring drive = p.subpath(upath::elem_drive, true, true).image("\\");
  int32_t keep = drive.bytelength();
  while (keep > 0 && drive.c_str()[keep - 1] == ':') --keep;
  drive = ustring(drive.c_str(), keep);
  const ustring rest = p.subpath(upath::elem_drive, false, false).image("\\");
  drive = drive.upper();
  return rest.isempty() ? drive : drive.path_append(rest);
}

// The parent's names reach the file system as written, with "/" (a Unix path, or a Windows path
// without a drive, share or prefix): a name may hold any byte but '/' there.
bool names_kept_as_written(const upath& parent) {
  return !(parent.kind() == 2 && (parent.hasDrive() || parent.isUNC() || parent.hasLongPrefix()));
}

// A name of this machine's file systems that is one entry: not empty, not "." or "..", no '/'; and
// no '\', which every path of a system call here turns into a separator (such a name takes the
// Windows rule).
bool one_unix_name(const ustring& name) {
  const std::string text = name.to_std();
  return !text.empty() && text != "." && text != ".." && text.find_first_of("/\\") == std::string::npos;
}

// The name joined below the parent as one entry, whatever it holds.
upath joined_as_one(const upath& parent, const ustring& name) {
  upath tail;
  tail.push_back(name, upath::elem_entry);
  return parent.append(tail);
}

}  // namespace

upath DIRELEM::calculate_file_path(const upath& parent, bool pathisfull) {
  if (tracing())
    debug::printf("DIRELEM::calculate_file_path(), path='%s', file_name='%s'", parent.image("\\").c_str(),
                  file_name_.c_str());
  const int32_t form = root_form();
  upath result;
  if (pathisfull) {
    result = parent;
  } else if (parent.isempty()) {
    const bool drive_name = !file_name_.isempty() && file_name_.last_char() == ':';
    if (form == ROOT_SERVER || (form != ROOT_VOLUME && form != ROOT_DEVICE && designator_ && !drive_name))
      result = upath(ustring("\\\\") + file_name_, 2);
    else if (form == ROOT_VOLUME || form == ROOT_DEVICE)
      result = upath(ustring("\\\\?\\") + file_name_, 2);
    else
      result = upath(file_name_, 2);
  } else if (is_mail_item()) {
    // A mail item's name is its folder path and item name, joined as it stands, but only when it
    // stays under the parent; otherwise it becomes one plain name there.
    const upath name(file_name_, 2);
    bool plain = !name.isabsolute() && !name.starts_with_separator() && name.numelems() > 0;
    for (int32_t i = 0; plain && i < name.numelems(); ++i) {
      ustring text;
      int type = 0;
      name.element(i, text, type);
      plain = type == upath::elem_entry && !text.is_dot_or_dotdot();
    }
    if (plain) {
      result = parent.append(name);
    } else {
      debug::warn("DIRELEM::calculate_file_path(): the mail item name '%s' is not joined as a path under '%s'",
                  file_name_.c_str(), parent.image("\\").c_str());
      if (!parent.append_confined(make_valid_filename(file_name_), result)) result = parent;
    }
  } else if (is_unix_kind() && !designator_ && names_kept_as_written(parent) && one_unix_name(file_name_)) {
    // A Unix element's name is a file name of this machine as it was read (':', '?', '*' or a
    // control byte included): renamed it could meet another's.
    result = joined_as_one(parent, file_name_);
    designator_ = 0;
  } else {
    const ustring new_name = designator_ ? file_name_ : make_valid_filename(file_name_);
    const int32_t n = parent.numelems();
    if (n == 1 && parent.isUNC()) {
      result = parent;
      if (!result.push_back(new_name, upath::elem_unc_share)) {
        debug::assertfailed(false, "ret.push_back(new_filename, upath::elem_unc_share)", "direlem", __LINE__);
        result = parent;
      }
    } else if (n == 1 && form == ROOT_VOLUME) {
      result = upath(ustring("\\\\?\\") + parent.image("\\"), 2);
    } else if ((n == 1 || n == 2) && form == ROOT_DEVICE) {
      // The name goes below the device root, never above it.
      if (!parent.append_confined(new_name, result) && !parent.append_confined(make_valid_filename(file_name_), result))
        result = parent;
    } else {
      // The name comes from a stored listing: it is joined so that it cannot leave the parent. A
      // designator's path that would (a "..", a second drive, a UNC name) is taken as one plain
      // name instead, and the element stays under the parent.
      ustring reason;
      if (!parent.append_confined(designator_ ? drive_rendered(new_name) : new_name, result, &reason)) {
        debug::warn("DIRELEM::calculate_file_path(): the name '%s' is not joined as a path under '%s' (%s)",
                    file_name_.c_str(), parent.image("\\").c_str(), reason.c_str());
        if (!parent.append_confined(make_valid_filename(file_name_), result)) result = parent;
      }
    }
    designator_ = 0;
  }
  if (tracing()) debug::printf("DIRELEM::calculate_file_path(), returning '%s'", result.image("\\").c_str());
  return result;
}

bool DIRELEM::is_designator() const {
  const int32_t n = path_.numelems();
  const int32_t form = root_form();
  if ((designator_ || form == ROOT_SERVER) && n == 1) return true;
  if (form == ROOT_VOLUME && n == 2) return true;
  int32_t i = path_.elem_index(upath::elem_drive);
  if (i < 0) i = path_.elem_index(upath::elem_volume);
  if (i < 0) return false;
  if (kind_ == KIND_NONE) output::msg(output::INFO5, "Interpreting NONE kind as drive designator");
  return i + 1 == n;
}

bool DIRELEM::is_unc_share_root() const {
  ustring text;
  int type0 = 0, type1 = 0;
  return path_.numelems() == 2 && path_.element(0, text, type0) && type0 == upath::elem_unc_server &&
         path_.element(1, text, type1) && type1 == upath::elem_unc_share;
}

void DIRELEM::rename() {
  const upath parent = path_.parentdir();
  const ustring name = path_.stripdir();
  const ustring ext = name.extension();
  const ustring base(name.c_str(), name.bytelength() - ext.bytelength());
  if (is_mail_item()) {
    output::msg(output::ERROR, "DIRELEM::rename mapi case");
    mapiname item;
    item.parse(path_.image("\\"));
    const ustring fresh = format_string("%s(%u)<00>", item.name.c_str(), 1u);
    path_ = parent;
    path_.push_back(fresh, upath::elem_entry);
    file_name_ = fresh;
    return;
  }
  upath candidate;
  ustring fresh;
  for (uint32_t i = 1;; ++i) {
    fresh = format_string("%s(%u)%s", base.c_str(), i, ext.c_str());
    candidate = parent;
    candidate.push_back(fresh, upath::elem_entry);
    if (!upath_exists(candidate) || i == 0xFFFFFFFFu) break;
  }
  path_ = candidate;
  file_name_ = fresh;
}
