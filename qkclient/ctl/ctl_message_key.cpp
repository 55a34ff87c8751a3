// Message keys: the text that ties a message to the plug-in and the work order it belongs to, and
// by which a new connection finds its manager.
#include "base/debug.h"
#include "base/output.h"
#include "ctl/ctl_message.h"
#include "xml/ids.h"

namespace {

// The plug-in kinds whose keys carry the target client id, so that one plug-in serves several
// clients at once.
bool key_carries_client(const pidtype& pid) {
  const int32_t kind = pid.number % 1000;
  return kind == 16 || kind == 39;
}

}  // namespace

ustring ctl_message::getkey() {
  if (has_attr(attr::key)) {
    ustring key = get_attr(attr::key);
    if (has_attr(attr::last_ctl_man_key)) {
      ustring manager_key = get_attr(attr::last_ctl_man_key);
      if (!(key == manager_key))
        output::msg(output::ERROR, "Key from plug-in does not match key from plug-in manager ('%s' != '%s')",
                    key.c_str(), manager_key.c_str());
    }
    return key;
  }

  ustring key;
  const int32_t t = get_type();
  if (t != type::subprocess_exit_notify) {
    const pidtype pid = get_pid();
    widtype wid;
    if (t == type::browse_contents)
      wid = browse_wid.get();
    else if (t == type::cancel)
      wid = widtype::parse(get_attr(attr::targetwid));
    else
      wid = get_wid();
    key = make_key(pid, wid, key_carries_client(pid) ? get_attr(attr::targetCid) : ustring());
  }
  debug::printf("ctl_message::getkey making up my key for (%s) = '%s'", xml->tag.c_str(), key.c_str());
  if (!key.isempty()) setkey(key);
  return key;
}

// ---- Headers and replies ----

void ctl_message::copy_header_from(ctl_message& other) {
  set_mid(other.has_attr(attr::mid) ? other.get_mid() : ustring());
  set_cid(other.get_cid());
  set_pid(other.get_pid());
  set_wid(other.get_wid());
  setkey(other.getkey());
}

ctl_message::ctl_message(const ctl_messagep& other)
    : xml(new xml_message(other ? type_image(other->get_type()) : ustring())) {
  if (other) copy_header_from(*other);
}
