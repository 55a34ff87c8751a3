// The XML and text forms of flags: flag elements applied as arguments, XML flag files, the flags
// written back as "flag" elements or text lines, and the "directives" description of every flag.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "diag/output.h"
#include "options/flag_secrets.h"
#include "options/uflags.h"
#include "text/format.h"
#include "text/secretmask.h"

namespace {

// Shared by every option set in the process. The pointer is borrowed, nothing here deletes it, and
// while it is null XML flag files are refused.
std::atomic<flag_xml_parser*> g_xml_parser{nullptr};

// An XML flag file larger than this is not read: flag lists are small, and the size comes from
// outside.
constexpr long kMaxXmlFlagFile = 16L << 20;

// The element text with the content of its "value" attribute masked.
ustring mask_value_attribute(const ustring& text) {
  std::string s = text.c_str();
  for (size_t at = 0; (at = s.find("value=", at)) != std::string::npos;) {
    at += 6;
    if (at >= s.size() || (s[at] != '"' && s[at] != '\'')) continue;
    size_t end = s.find(s[at], at + 1);
    // With the closing quote missing, the rest of the text is treated as the value and masked.
    if (end == std::string::npos) end = s.size();
    s.replace(at + 1, end - at - 1, kSecretMask);
    // Continues at the closing quote, so the mask is not searched again. For value="pw" the two
    // letters are replaced, and the position grows by one for the opening quote plus the mask's
    // length.
    at += 1 + strlen(kSecretMask);
  }
  return s;
}

}  // namespace

// The caller keeps ownership and must install nullptr or another parser before this one is
// destroyed.
void uflags::set_xml_parser(flag_xml_parser* parser) { g_xml_parser.store(parser); }

flag_xml_parser* uflags::xml_parser() { return g_xml_parser.load(); }

// Returns true even when elements were passed over; those are printed but do not raise the error
// count.
bool uflags::parse_xml_flags(const std::vector<flag_element>& elements) {
  if (debuglevel) trace("flags: parsing xml string '\n");
  for (const flag_element& e : elements) {
    // Only flag elements carry flags; anything else is shown and passed over.
    if (!e.has_name || !e.tag.equals("flag")) {
      baseflag* f = e.has_name ? find_flag(e.name) : nullptr;
      // The name is judged by the flag it finds and by its own spelling, so a name that finds no
      // flag can still count as secret.
      bool secret = flag_is_secret(f) || (e.has_name && flag_name_is_secret(e.name));
      ustring text = secret ? mask_value_attribute(e.text) : e.text;
      fprintf(out_, "Error in flags %s", mask_secrets(text.c_str()).c_str());
      fflush(out_);
      continue;
    }
    ustring name = e.name;
    // A longer name gets dashes, so "verbose" becomes "--verbose", while "-v" keeps its own. A
    // one-letter name without a dash stays bare and ends up as a plain argument.
    if (name.bytelength() > 1 && name.first_char() != '-') name = ustring("--") + name;
    ustring arg = e.has_value ? format_string("%s=%s", name.c_str(), e.value.c_str()) : name;
    parse_arg(arg, ustring(), true);
  }
  if (debuglevel) trace("parsexml done");
  return true;
}

bool uflags::parse_xml_file(const ustring& path) {
  if (debuglevel) trace("flags: parsing xml file %s\n", path.c_str());
  struct stat st {};
  FILE* f = open_flagfile(path, "rb", st);
  // f is tested first because st is not to be relied on after a failed open. Directories and pipes
  // are refused, and the limit of 16,777,216 bytes also keeps the int32_t cast below in range.
  const bool usable = f && S_ISREG(st.st_mode) && st.st_size <= kMaxXmlFlagFile;
  if (!usable) {
    if (f) fclose(f);
    if (debuglevel) trace("flags:  file not file %s\n", path.c_str());
    return false;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = bytes.empty() ? 0 : fread(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  // fread may deliver fewer bytes than st_size promised, for instance when the file has shrunk;
  // the unread zeros are cut off.
  bytes.resize(got);
  ustring document;
  if (!bytes.empty()) memcpy(document.getbuffer(static_cast<int32_t>(bytes.size())), bytes.data(), bytes.size());
  std::vector<flag_element> children;
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // installs a different one.
  flag_xml_parser* parser = g_xml_parser.load();
  if (!parser || !parser->parse_children(document, children)) {
    if (debuglevel) trace("flags:  mess not valid %s\n", path.c_str());
    return false;
  }
  return parse_xml_flags(children);
}

log_element uflags::flags_to_xml(const ustring& tag, int32_t pidnum, bool only_set) const {
  log_element msg(tag.c_str());
  for (baseflag* f : flags_in_order()) {
    if (only_set && !f->wasset) continue;
    log_element& child = msg.add_child("flag");
    child.set("name", f->name.c_str());
    // shown_image puts the mask in place of a secret flag's value before it is written.
    child.set("value", shown_image(f, f->value_image()).c_str());
    child.set("pidnum", format_string("%d", pidnum).c_str());
  }
  return msg;
}

log_element uflags::directives_xml() const {
  log_element msg("directives");
  int32_t order = 0;
  for (baseflag* f : flags_in_order()) {
    log_element& child = msg.add_child("flag");
    child.set("name", f->name.c_str());
    child.set("id", f->name.c_str());
    child.set("type", f->xml_type().c_str());
    ustring def = f->usage_default();
    // An empty default leaves the attribute out rather than writing value="".
    if (!def.isempty()) child.set("value", shown_image(f, def).c_str());
    child.set("desc", f->desc.c_str());
    child.set("order", format_string("%d", ++order).c_str());
  }
  return msg;
}

void uflags::flags_to_text(ustring& out) const {
  for (baseflag* f : flags_in_order()) {
    // A flag whose usage_default is empty gives no line. The others are appended to whatever out
    // already holds.
    if (f->usage_default().isempty()) continue;
    out += format_string("--%s=%s\n", f->name.c_str(), shown_image(f, f->value_image()).c_str());
  }
}
