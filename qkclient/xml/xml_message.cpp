#include "xml/xml_message.h"

#include <cctype>

#include "base/xflag.h"
#include "diag/debug.h"
#include "diag/output_xml.h"
#include "file/filemem.h"
#include "options/flag_secrets.h"
#include "text/secretmask.h"

xml_message::xml_message() = default;

xml_message::xml_message(const ustring& name) : tag(name), head_size(name.bytelength() + 6), valid(true) {
  validname(name);
}

xml_message::xml_message(fileref file, bool full) {
  parse_file(file, full);
  validname(tag);
}

xml_message::xml_message(const ustring& text, bool look_for_ticket_, bool use_line_parser_)
    : look_for_ticket(look_for_ticket_), use_line_parser(use_line_parser_) {
  parse_text(text);
  validname(tag);
}

xml_message::xml_message(arena& memory) : assoc(&memory) {}

xml_message::~xml_message() {
  // The members go in this order: text, ticket, tag, source, children, then the map. A parsed
  // tree's pieces go back to its arena in one step, and its shared names each in one step.
  arena::release_batch pieces;
  countptr::release_batch names;
  text.release();
  ticket = ustring();
  tag = ustring();
  source.release();
  children.clear();
  clear_unshared();
}

bool xml_message::validname(const ustring& name) {
  const char* p = name.c_str();
  int32_t n = name.bytelength();
  bool ok = n > 0 && !isdigit(static_cast<unsigned char>(p[0]));
  for (int32_t i = 0; ok && i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    ok = c >= 0x21 && c <= 0x7E && c != '"' && c != '\'' && c != '=' && c != '<' && c != '>' && c != '&';
  }
  if (!ok) debug::error("xml_message::validname('%s') invalid xml name", p);
  return ok;
}

void xml_message::set(const ustring& name, const ustring& value) {
  if (!validname(name)) return;
  set_escaped(name, convert_toentity(value, false));
}

void xml_message::set_escaped(const ustring& name, const ustring& escaped) {
  ustring old;
  if (tassoc<ustring, ustring>::lookup(name, old))
    head_size += escaped.bytelength() - old.bytelength();
  else
    head_size += name.bytelength() + escaped.bytelength() + 4;
  tassoc<ustring, ustring>::set(name, escaped);
}

bool xml_message::add_parsed(const hashed_key& name, ustring&& key, ustring&& value, arena* memory) {
  const int32_t grows = name.key.bytelength() + value.bytelength() + 4;
  if (!place_new(name, std::move(key), std::move(value), memory)) return false;
  head_size += grows;
  return true;
}

bool xml_message::exists(const ustring& name) const { return tassoc<ustring, ustring>::exists(name); }

std::vector<ustring> xml_message::keys() const { return tassoc<ustring, ustring>::keys(); }

void xml_message::copy_attributes(xml_message& target, const strassoc& source) {
  for (const ustring& name : source.tassoc<ustring, ustring>::keys()) {
    if (target.exists(name)) continue;
    ustring value;
    if (source.tassoc<ustring, ustring>::lookup(name, value)) target.set_escaped(name, value);
  }
}

std::vector<xml_messagep> xml_message::get_children(const ustring& name, bool invert) const {
  std::vector<xml_messagep> out;
  for (const xml_messagep& c : children)
    if (c.get() && (c->tag == name) != invert) out.push_back(c);
  return out;
}

xml_messagep xml_message::find_child(const ustring& name) const {
  for (const xml_messagep& c : children)
    if (c.get() && c->tag == name) return c;
  return xml_messagep();
}

xml_messagep xml_message::find_path(const ustring& path) const {
  xml_messagep at(const_cast<xml_message*>(this));
  stringlist parts = path.split_any("/\\");
  for (int32_t i = 0; i < parts.size(); ++i) {
    at = at->find_child(parts[static_cast<uint64_t>(i)]);
    if (!at.get()) return xml_messagep();
  }
  return at;
}

ustring xml_message::get_text() const {
  if (text.isnull() || text.size() == 0) return ustring();
  return text.to_ustring();
}

void xml_message::set_text(const ustring& value) {
  text.release();
  text.attach(new filelist(value.bytelength() > 0 ? value.bytelength() : 1));
  if (value.bytelength() > 0) text.appendbuf(value.c_str(), value.bytelength());
}

xml_messagep xml_message::clone(bool deep) const { return clone_into(xml_messagep(), deep); }

xml_messagep xml_message::clone_into(xml_messagep target, bool deep) const {
  if (!target.get()) target = xml_messagep(new xml_message(tag));
  copy_attributes(*target, *this);
  if (deep) {
    target->text.release();
    if (text.isset()) target->text.attach(new filemem(text));
    for (const xml_messagep& c : children)
      if (c.get()) target->children.push_back(c->clone(true));
  } else {
    target->text = text;
  }
  return target;
}

void xml_message::flatten_elements(tassoc<ustring, xml_messagep>& map, bool warn) {
  if (warn && map.exists(tag))
    debug::printf("xml_message::flatten_elements() Element %s multiply defined", tag.c_str());
  map.set(tag, xml_messagep(this));
  for (const xml_messagep& c : children)
    if (c.get()) c->flatten_elements(map, warn);
}

int64_t xml_message::textsize(int32_t level) const {
  // The bytes the writer gives this element at depth level (two blanks a level, "\n" after each
  // element), with one more for the terminating 0 of the text. head_size already counts "<", the
  // tag, the attributes, " />", the line end and that 0.
  const int64_t margin = 2 * static_cast<int64_t>(level);
  const int64_t text_bytes = text.isnull() ? 0 : text.size();
  int64_t size = margin + head_size + text_bytes;
  if (children.empty()) return text_bytes > 0 ? size + tag.bytelength() + 1 : size;
  // ">" and the line end in place of " />", then "</" tag ">" and the line end, indented unless
  // the text stands before it.
  size += tag.bytelength() + 2 + (text_bytes > 0 ? 0 : margin);
  for (const xml_messagep& c : children)
    if (c.get()) size += c->textsize(level + 1) - 1;
  return size;
}

namespace {

// A flag element carries its secret in "value": secret when its type is password or its name
// names a secret flag, an alias of one included.
bool holds_secret_value(const xml_message& m) {
  return m.get_unescaped("type") == ustring("password") || flag_reference_is_secret(m.get_unescaped("name"));
}

void mask_secret_values(xml_message& m) {
  if (holds_secret_value(m) && m.exists("value")) m.set_escaped("value", "****");
  for (const ustring& name : m.keys())
    if (is_secret_key(name.to_std())) m.set_escaped(name, "****");
  for (const xml_messagep& c : m.children)
    if (c.get()) mask_secret_values(*c);
}

}  // namespace

ustring xml_message::masked_text() {
  xml_messagep copy = clone(true);
  mask_secret_values(*copy);
  return copy->write_to_string();
}

void xml_message::dump(const ustring& title) const {
  debug::printf("-------- %s ------------", title.c_str());
  bool secret_flag = holds_secret_value(*this);
  for (const ustring& name : keys()) {
    ustring value = get(name);
    if (is_secret_key(name.to_std()) || (secret_flag && name == ustring("value"))) value = "****";
    debug::printf("  %s =>%s\n", name.c_str(), value.c_str());
  }
}

int32_t xml_message::trimmed_length(const char* bytes, int32_t count) {
  if (!bytes || count <= 0) return 0;
  while (count > 0 && isspace(static_cast<unsigned char>(bytes[count - 1]))) --count;
  return count;
}

bool xml_message::line_parser_selected() const { return use_line_parser || xflag_bit(29, 0x10000); }

namespace {

// The user log's records are diag's small elements; reading one back from its text goes through
// this layer's parser. Attributes are handed over last to first, so that the element, which puts
// the newest name first, writes them in this message's order.
void copy_to_log_element(xml_message& from, log_element& to) {
  std::vector<ustring> names = from.keys();
  for (auto name = names.rbegin(); name != names.rend(); ++name)
    to.set_escaped(name->to_std(), from.get(*name).to_std());
  for (const xml_messagep& child : from.children)
    if (child.get()) copy_to_log_element(*child, to.add_child(child->tag.to_std()));
}

bool parse_output_record(const ustring& text, log_element& out) {
  xml_messagep m(new xml_message(text, false, false));
  if (!m->valid) return false;
  out = log_element(m->tag.to_std());
  copy_to_log_element(*m, out);
  return true;
}

const bool kOutputRecordParser = (output_xml::set_parser(&parse_output_record), true);

}  // namespace
