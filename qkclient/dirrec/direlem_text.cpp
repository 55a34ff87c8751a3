/*
 * Turns an element into text for people and programs: a permission string, a block of key:value
 * lines, a listing line or an XML message. The member functions are const and read the element's
 * fields directly, while names for user and group ids come from tables the caller passes in.
 * Helpers shared between the forms handle account names, dates and the "name<hex>" text of mail
 * items. Several xflag bits add columns or attributes, so the output depends on process-wide
 * settings as well as on the arguments.
 */
#include "base/debug.h"
#include "base/hashcode.h"
#include "base/xflag.h"
#include "dirrec/direlem.h"
#include "dirrec/userid.h"
#include "text/datetime.h"
#include "text/format.h"
#include "winfs/volumeinfo.h"

namespace {

// The user or group name of an id from the table, or the id itself.
ustring account_text(const associd* table, uint32_t id) {
  // A null table is allowed and simply means that ids are shown as numbers.
  if (table) {
    const ustring name = table->name_of(static_cast<int32_t>(id));
    if (!name.isempty()) return name;
  }
  return format_string("%d", static_cast<int32_t>(id));
}

// Unix seconds as the date text of listings.
ustring date_text(int64_t seconds) {
  // The shift to the datetime epoch comes before the cast to unsigned, so a time before 1970 still
  // gives a positive tick count as long as the offset outweighs it.
  return datetime::from_ticks(static_cast<uint64_t>(seconds + datetime::UNIX_EPOCH_SECONDS) *
                              datetime::TICKS_PER_SECOND)
      .str();
}

// A mail item's text before its entry id ("name<hex>"), and the entry id.
bool split_mail_name(const ustring& text, ustring& name, ustring& id) {
  // "Report<00ff>" splits into "Report" and "00ff", using the first '<' and the first '>' after
  // it. When either is missing the result is false and both outputs are left untouched, so callers
  // keep the whole text.
  const char* s = text.c_str();
  const char* open = strchr(s, '<');
  if (!open) return false;
  const char* close = strchr(open, '>');
  if (!close) return false;
  name = ustring(s, static_cast<int32_t>(open - s));
  id = ustring(open + 1, static_cast<int32_t>(close - open - 1));
  return true;
}

}  // namespace

// The leading letter comes from the element's directory attribute, not from the mode. The other
// nine walk down from bit 0x100: mode 0x41ED has low bits 0x1ED and gives rwxr-xr-x. The eleven
// bytes are one type letter, nine permissions and the terminator.
ustring DIRELEM::protection_text() const {
  char text[11];
  text[0] = is_directory() ? 'd' : '-';
  const uint16_t mode = impl_.unixreg.st_mode;
  static const char letters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) text[1 + i] = (mode & (0x100 >> i)) ? letters[i] : '-';
  text[10] = 0;
  return ustring(text);
}

namespace {

// "Insufficient Privilege" in place of the protection of an element whose data could not be read.
ustring shown_protection(const DIRELEM& e) {
  // Both conditions are needed: a null hash on other media still shows the normal protection.
  if (e.hash_is_null() && e.get_location().get_media() == location::media::vorsa)
    return ustring("Insufficient Privilege");
  return e.protection_text();
}

}  // namespace

ustring DIRELEM::record_text(const upath& path, const associd* users, const associd* groups, const ustring& mhash,
                             const ustring& omhash) const {
  const ustring date = date_text(base_mtime_);
  ustring name = path.stripdir();
  if (is_directory()) name += "/";
  const ustring hex = hash_.to_hex();
  hashcode of_hex;
  // The hash line shows a hash of the element's hash in hex text form, not the element's hash
  // itself, so it cannot be compared directly with get_hash().
  lowhash::hash_buffer(of_hex, hex.c_str(), hex.bytelength());
  ustring marks;
  switch (mark_) {
    case 0:
      marks = "mark:none\n";
      break;
    case 1:
      marks = "mark:deleted\n";
      break;
    case 2:
      marks = "mark:new\n";
      break;
    default:
      // The old metadata hash is listed only when it differs from the current one, and ahead of
      // the mark line. Values other than 0, 1 and 2 land in this branch.
      if (!omhash.equals(mhash)) marks = format_string("omhash:%s\n", omhash.c_str());
      marks += "mark:modified\n";
      break;
  }
  // The last two fields bring their own line ends, so an empty internal field leaves no blank
  // line.
  return format_string("record:\nprotection:%s\nuser:%s\ngroup:%s\nsize:%s\ndate:%s\npath:%s\nhash:%s\nmhash:%s\n%s%s",
                       shown_protection(*this).c_str(), account_text(users, impl_.unixreg.st_uid).c_str(),
                       account_text(groups, impl_.unixreg.st_gid).c_str(), int64_to_ustring(nominalsize_).c_str(),
                       date.c_str(), name.c_str(), of_hex.to_hex().c_str(), mhash.c_str(), marks.c_str(),
                       is_internal() ? "internal:\n" : "");
}

// The short form is the path alone. The record form resembles record_text but prints the whole
// path instead of its last part and has no hash or mark lines. What remains is the column form.
ustring DIRELEM::listing_line(const upath& path, bool long_form, const associd* users, const associd* groups,
                              bool record_form, bool show_inode, int32_t entry_size) const {
  const ustring date = date_text(base_mtime_);
  ustring pathtext = path.image("\\");
  if (!long_form) return pathtext;
  ustring item, id;
  if (is_mail_item() && split_mail_name(pathtext, item, id)) pathtext = item;
  const ustring user = account_text(users, impl_.unixreg.st_uid);
  const ustring group = account_text(groups, impl_.unixreg.st_gid);
  const ustring size = int64_to_ustring(nominalsize_);
  if (record_form)
    return format_string("record:\nprotection:%s\nuser:%s\ngroup:%s\nsize:%s\ndate:%s\npath:%s\n%s",
                         shown_protection(*this).c_str(), user.c_str(), group.c_str(), size.c_str(), date.c_str(),
                         pathtext.c_str(), is_internal() ? "internal:\n" : "");
  const ustring inode = show_inode ? format_string("%10d ", static_cast<int32_t>(impl_.unixsp.ino)) : ustring();
  ustring percent;
  // All three variants are five characters wide, which keeps the following columns aligned.
  if (percent_ >= 0)
    percent = format_string(" %3d%%", percent_);
  else if (percent_ == PERCENT_DASHES)
    percent = "  -- ";
  else
    percent = "     ";
  ustring columns;
  if (xflag_bit(15, 0x400)) {
    int64_t ctime = 0, atime = 0;
    uint32_t third = 0;
    // With time records switched off the two times stay 0, so the columns show the date of the
    // Unix epoch.
    if (!xflag_bit(15, 0x200)) get_ext_times(ctime, atime, third);
    columns +=
        format_string("%s %s %12s ", date_text(ctime).c_str(), date_text(atime).c_str(), get_short_name().c_str());
  }
  if (xflag_bit(21, 0x2000)) {
    ustring records;
    for (uint64_t i = 0; i < impl_.record_count(); ++i) {
      const dirrecref r = impl_.record_at(i);
      // Each record appears as its kind and data size; a change and access time record of 12 bytes
      // prints as " D15:12".
      records += format_string(" D%02d:%d", r->kind(), r->get_data().size());
    }
    columns +=
        format_string("%5d [%4d %5d%s] ", entry_size, path.stripdir().bytelength(), security_size(), records.c_str());
  }
  // Elements without totals get a placeholder, so the date and path after it stay lined up.
  if (xflag_bit(19, 0x800000)) {
    uint64_t laid_out = 0, directories = 0, others = 0;
    if (get_dir_totals(laid_out, directories, others))
      columns += format_string("[l:%5s d:%5s nd:%7s] ", uint64_to_ustring(laid_out).c_str(),
                               uint64_to_ustring(directories).c_str(), uint64_to_ustring(others).c_str());
    else
      columns += "[       --                 ] ";
  }
  // The column form uses the plain protection text, so "Insufficient Privilege" appears only in
  // the record forms.
  return format_string("%s%s %8s/%-8s %10s%s %s%s %s", inode.c_str(), protection_text().c_str(), user.c_str(),
                       group.c_str(), size.c_str(), percent.c_str(), columns.c_str(), date.c_str(), pathtext.c_str());
}

xml_messagep DIRELEM::to_xml(const ustring& prefix, bool long_form, const associd* users, const associd* groups) const {
  xml_messagep x(new xml_message(ustring(is_directory() ? "dir" : "file")));
  ustring item, id;
  if (is_mail_item()) {
    if (split_mail_name(file_name_, item, id)) {
      // Name and entry id each get the prefix. A mail name without a complete "<...>" part gives a
      // name only.
      x->set("name", prefix.path_append(item));
      x->set("recordid", prefix.path_append(id));
    } else {
      x->set("name", prefix.path_append(file_name_));
    }
  } else {
    const ustring name = prefix.path_append(file_name_);
    x->set("name", name);
    if (name.utf_kind() == 2) {
      // Both bits are opt-outs: with neither set, such a name is given in hex as bname and in its
      // tohex form as name.
      if (!xflag_bit(15, 0x40)) x->set("bname", name.to_hex());
      if (!xflag_bit(15, 0x800)) x->set("name", xml_message::tohex(name));
    }
    // The attribute word can be filled for other kinds too, so the kind is checked before the
    // system bit is believed.
    if ((kind_ == KIND_WINDOWS || kind_ == KIND_NTFS) && (impl_.winattr & FILE_ATTRIBUTE_SYSTEM))
      x->set("system", "true");
  }
  x->set("internal", is_internal() ? "1" : "0");
  if (long_form) {
    if (is_mail_item()) {
      x->set("fstype", "mapi");
    } else {
      x->set("protection", protection_text());
      x->set("user", account_text(users, impl_.unixreg.st_uid));
      x->set("group", account_text(groups, impl_.unixreg.st_gid));
      ustring fstype;
      // The volume is looked up by the first part of the path. With an empty path there is no
      // lookup, and fstype is still written, as an empty string.
      if (!path_.isempty()) fstype = VolumeInfo::getVolInfo(path_.subpath(0, 0), true).fs_name;
      x->set("fstype", fstype);
    }
    x->set("size", int64_to_ustring(nominalsize_));
    x->set_datetime("date", datetime::from_unix_seconds(base_mtime_), false);
    x->set("inode", format_string("%d", static_cast<int32_t>(impl_.unixsp.ino)));
    x->set("links", format_string("%u", impl_.unixsp.nlink));
  }
  const bool totals = xflag_bit(19, 0x800000);
  uint64_t laid_out = 0, directories = 0, others = 0;
  if (totals && get_dir_totals(laid_out, directories, others)) {
    x->set("layedoutsize", uint64_to_ustring(laid_out));
    x->set("dircount", uint64_to_ustring(directories));
    x->set("nondircount", uint64_to_ustring(others));
  }
  // The location is added for tracing too, even when the totals are not wanted.
  if (totals || debug::tracing()) {
    xml_messagep where(new xml_message(ustring("location")));
    get_location().to_xml(*where);
    x->add_child(where);
  }
  return x;
}
