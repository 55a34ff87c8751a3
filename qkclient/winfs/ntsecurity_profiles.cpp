// Local user profiles: the profile list of the registry, or this machine's user database where the
// registry keeps none, as the "UserList" document and as the list of profile folders.
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "file/filemem.h"
#include "platform/qkasid.h"
#include "standins/win/registry.h"
#include "winfs/ntsecurity.h"
#include "winfs/win_errors.h"
#include "xml/xml_message.h"

namespace {

// Gathers profiles as pairs of SID text and folder, then serves them in two forms. Both public
// readers start from the same list, turn each SID text into binary form and look up its account
// type, but they filter differently: the XML document also needs a translated name, while the
// folder list needs a folder. The SID parser is strict, because registry key names reach it
// unchecked.
constexpr const char* kNpProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr uint32_t kNpSidTypeUser = 1;
constexpr uint32_t kNpFirstLoginUid = 1000;  // the user database's first uid of a person
constexpr uint32_t kNpNobody = 65534;

// The sid is the raw key name or a text made from a uid. It has not been validated, so each reader
// must convert it before use.
struct np_profile {
  ustring sid;
  ustring image_path;  // empty when it could not be read
};

ustring np_image_path(const ustring& sid) {
  win_registry::hkey key = 0;
  const std::string path = std::string(kNpProfileList) + "\\" + sid.to_std();
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", path.c_str(), win_registry::KEY_QUERY_VALUE, &key) != 0)
    return ustring();
  char value[520] = {};
  uint32_t type = 0, size = sizeof value;
  const long status = win_registry::query_value(key, "ProfileImagePath", &type, value, &size);
  win_registry::close_key(key);
  // A value that is missing, empty, not a string or too big for the buffer yields an empty path,
  // so the profile stays in the list without a folder. REG_EXPAND_SZ text is returned with its
  // %variables% unexpanded.
  if (status != 0 || size == 0 || (type != win_registry::REG_SZ && type != win_registry::REG_EXPAND_SZ))
    return ustring();
  // Registry strings need not end in a null, so the search for one is bounded by the size that was
  // read.
  return ustring(std::string(value, strnlen(value, size)));
}

// The profiles in the registry's order, or this machine's login accounts in the user database's.
std::vector<np_profile> np_profiles() {
  std::vector<np_profile> out;
  win_registry::hkey key = 0;
  // This open only tests whether the list exists and so picks the source. An existing but empty
  // list gives no profiles and does not fall back to the user database. Testing first also avoids
  // the error message registry_enum_subkeys prints for a missing key.
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", kNpProfileList, win_registry::KEY_QUERY_VALUE, &key) == 0) {
    win_registry::close_key(key);
    stringlist names;
    ntsecurity::registry_enum_subkeys(kNpProfileList, names);
    for (const ustring& name : names) out.push_back({name, np_image_path(name)});
    return out;
  }
  // The passwd walk keeps its position in the process: one walker at a time.
  static std::mutex walking;
  std::lock_guard<std::mutex> hold(walking);
  setpwent();
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    // Leaves out system accounts below uid 1000 and the nobody account.
    if (found->pw_uid < kNpFirstLoginUid || found->pw_uid == kNpNobody) continue;
    // The uid becomes the last part of the SID: uid 1001 gives "S-1-22-1-1001".
    out.push_back(
        {ustring("S-1-22-1-") + ustring(std::to_string(found->pw_uid)), ustring(found->pw_dir ? found->pw_dir : "")});
  }
  endpwent();
  return out;
}

}  // namespace

bool ntsecurity::ConvertStringSidToSid(const ustring& text, qkaSID& sid) {
  const std::string t = text.to_std();
  if (t.size() < 4 || (t[0] != 'S' && t[0] != 's') || t[1] != '-') return false;
  std::vector<uint64_t> parts;
  size_t at = 2;
  // The comparison includes t.size() so that a trailing dash is seen as an empty last part. For
  // "S-1-5-" the final round starts at 6, the length of the text, and is rejected.
  while (at <= t.size()) {
    const size_t end = t.find('-', at);
    const std::string part = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Fifteen digits cannot overflow 64 bits, yet are enough for the largest 48-bit authority,
    // 281474976710655. Signs, spaces and hexadecimal are refused.
    if (part.empty() || part.size() > 15 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    parts.push_back(std::strtoull(part.c_str(), nullptr, 10));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Revision 1, the authority, then 0 to 15 sub-authorities of 32 bits.
  if (parts.size() < 2 || parts.size() > 17 || parts[0] != 1 || parts[1] >= (uint64_t(1) << 48)) return false;
  // The binary form is revision, sub-authority count, six authority bytes with the high byte
  // first, then four bytes per sub-authority with the low byte first. S-1-5-32-544 becomes 01 02,
  // 00 00 00 00 00 05, 20 00 00 00, 20 02 00 00.
  std::vector<uint8_t> bytes = {1, static_cast<uint8_t>(parts.size() - 2)};
  for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(parts[1] >> shift));
  for (size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFull) return false;
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(parts[i] >> (8 * b)));
  }
  sid = qkaSID(bytes.data());
  return !sid.isempty();
}

fileref ntsecurity::get_local_profiles() {
  const std::vector<np_profile> profiles = np_profiles();
  // Counts the profiles before filtering, so the number can exceed the entries in the document.
  output::msg(output::MSG_INFO, "<11035>Reading %d user profiles", static_cast<int>(profiles.size()));
  xml_messagep root(new xml_message(ustring("UserList")));
  for (const np_profile& p : profiles) {
    output::msg(output::INFO6, "Found local profile SID %s", p.sid.c_str());
    qkaSID sid;
    // One bad key name must not cost the whole list, so it is reported and skipped.
    if (!ConvertStringSidToSid(p.sid, sid)) {
      report_error("ntsecurity::getlocalprofiles Failed converting Sid", upath(), false,
                   win_errors::ERROR_INVALID_PARAMETER);
      continue;
    }
    uint32_t use = 0;
    const ustring name = getSIDname(sid.bytes(), use, true);
    if (use != kNpSidTypeUser) continue;
    ustring fqname;
    if (!translateName(name, fqname)) {
      debug::printf("ntsecurity::get_local_profiles could not translate %s; skipping", name.c_str());
      continue;
    }
    debug::printf("ntsecurity::get_local_profiles translated %s to %s", name.c_str(), fqname.c_str());
    debug::printf("ntsecurity::get_local_profiles checking admin privileges for user %s", name.c_str());
    bool admin = false;
    // A failed privilege check keeps the user in the document as a non-administrator, whereas a
    // failed name translation above drops the user.
    if (!isUserAdmin(sid, admin)) {
      output::msg(output::MSG_WARNING, "Could not determine privileges for user %s", name.c_str());
      admin = false;
    }
    debug::printf("Found local profile for user %s, isAdmin: %d", name.c_str(), admin ? 1 : 0);
    xml_messagep entry(new xml_message(ustring("userentry")));
    entry->set("winsid", p.sid);
    entry->set("name", name);
    entry->set("fqname", fqname);
    entry->set("is-admin", admin ? "true" : "false");
    entry->set("hasprofile", "true");
    root->add_child(entry);
  }
  output::msg(output::MSG_INFO, "<11036>Done reading user profiles");
  fileref out;
  out.attach(new filelist(0));
  const ustring text = root->write_to_string("\n", true);
  out.append_string(text);
  return out;
}

stringlist ntsecurity::profile_image_paths(bool users_only) {
  stringlist out;
  for (const np_profile& p : np_profiles()) {
    qkaSID sid;
    if (!ConvertStringSidToSid(p.sid, sid)) continue;
    uint32_t use = 0;
    // Called only for the account type. The name is not translated here, so a user whose domain
    // cannot be reached is missing from the document but still has a folder in this list.
    getSIDname(sid.bytes(), use, false);
    if (users_only && use != kNpSidTypeUser) continue;
    if (!p.image_path.isempty()) out.push_back(p.image_path);
  }
  return out;
}
