// The tree parser: XML text through rapidxml (no data nodes, no string terminators, no entity
// translation: names and values are read where they lie) into an xml_message tree, the parse entry
// points that choose between it and the line parser, the session ticket found beside a message and
// the reading of XML files from disk. Nesting is bounded before rapidxml runs, since rapidxml
// recurses once per level.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <rapidxml/rapidxml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/hashcode.h"
#include "base/output.h"
#include "base/xflag.h"
#include "diag/debug.h"
#include "file/filemem.h"
#include "text/format.h"
#include "xml/xml_message.h"

bool (*xml_secure_ticket_check)(const ustring& ticket) = nullptr;

namespace xml_parse_detail {

// The pre-scan lexes the text as rapidxml does with the flags used here: the same byte classes
// end a name, a quote opens a value only after an attribute name and '=', and every kind of '<!'
// and '<?' markup ends where rapidxml ends it. Where rapidxml would throw, the scan stops, since
// rapidxml recurses no deeper than the text it has lexed.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool element_name_byte(char c) { return c != 0 && !space(c) && c != '/' && c != '>' && c != '?'; }
bool attribute_name_byte(char c) { return element_name_byte(c) && c != '<' && c != '=' && c != '!'; }

const char* skip_spaces(const char* p) {
  while (space(*p)) ++p;
  return p;
}

// Skips from p to just past the terminator; null when the text ends first.
const char* skip_past(const char* p, const char* terminator) {
  const char* e = strstr(p, terminator);
  return e ? e + strlen(terminator) : nullptr;
}

// A DOCTYPE body from just after "<!DOCTYPE ": up to the first '>' outside a bracketed subset,
// brackets nesting inside a subset only.
const char* skip_doctype(const char* p) {
  while (*p != '>') {
    if (*p == 0) return nullptr;
    if (*p++ != '[') continue;
    for (int32_t brackets = 1; brackets > 0; ++p) {
      if (*p == 0) return nullptr;
      brackets += (*p == '[') - (*p == ']');
    }
  }
  return p + 1;
}

// A start tag from just after '<': its name, its attributes, then "/>" or '>'. Sets opens for
// '>'; null where rapidxml refuses the tag.
const char* skip_start_tag(const char* p, bool& opens) {
  const char* name = p;
  while (element_name_byte(*p)) ++p;
  if (p == name) return nullptr;
  p = skip_spaces(p);
  while (attribute_name_byte(*p)) {
    while (attribute_name_byte(*p)) ++p;
    p = skip_spaces(p);
    if (*p != '=') return nullptr;
    p = skip_spaces(p + 1);
    if (*p != '"' && *p != '\'') return nullptr;
    p = strchr(p + 1, *p);
    if (!p) return nullptr;
    p = skip_spaces(p + 1);
  }
  opens = *p == '>';
  if (opens) return p + 1;
  return p[0] == '/' && p[1] == '>' ? p + 2 : nullptr;
}

// An end tag from just after "</": a name, spaces, '>'; null where rapidxml refuses it.
const char* skip_end_tag(const char* p) {
  while (element_name_byte(*p)) ++p;
  p = skip_spaces(p);
  return *p == '>' ? p + 1 : nullptr;
}

// True when the text holds at most limit '>' bytes not preceded by '/': it cannot then open more
// than limit levels, and the scan below is not needed. rapidxml opens a level only at the '>' that
// ends a start tag, and the byte before that '>' ends a name, a quoted value or a run of spaces,
// never '/'; every other '>' only makes the count larger.
bool few_openings(const char* p, size_t size, int32_t limit) {
  if (size == 0) return true;
  // 16 bytes at a time, each lane counting its own (at most 255 rounds before the lanes are added).
  using lanes = unsigned char __attribute__((vector_size(16)));
  size_t seen = p[0] == '>';
  size_t i = 1;
  while (i + 16 <= size && seen <= static_cast<size_t>(limit)) {
    lanes counts = {};
    for (int round = 0; round < 255 && i + 16 <= size; ++round, i += 16) {
      lanes at;
      lanes before;
      memcpy(&at, p + i, sizeof at);
      memcpy(&before, p + i - 1, sizeof before);
      counts += reinterpret_cast<lanes>((at == '>') & (before != '/')) & 1;
    }
    for (int lane = 0; lane < 16; ++lane) seen += counts[lane];
  }
  for (; i < size; ++i) seen += (p[i] == '>') & (p[i - 1] != '/');
  return seen <= static_cast<size_t>(limit);
}

// True when rapidxml would nest elements deeper than limit levels in the text. Outside markup
// only '<' matters: rapidxml reads any other byte as text within an element and stops on it at
// the top level.
bool nests_deeper_than(const char* p, int32_t limit) {
  int32_t depth = 0;
  while (p && (p = strchr(p, '<')) != nullptr) {
    if (p[1] == '?') {
      p = skip_past(p + 2, "?>");
    } else if (strncmp(p, "<!--", 4) == 0) {
      p = skip_past(p + 4, "-->");
    } else if (strncmp(p, "<![CDATA[", 9) == 0) {
      p = skip_past(p + 9, "]]>");
    } else if (strncmp(p, "<!DOCTYPE", 9) == 0 && space(p[9])) {
      p = skip_doctype(p + 10);
    } else if (p[1] == '!') {
      p = skip_past(p + 2, ">");
    } else if (p[1] == '/') {
      if (depth == 0) return false;
      --depth;
      p = skip_end_tag(p + 2);
    } else {
      bool opens = false;
      p = skip_start_tag(p + 1, opens);
      if (p && opens && ++depth > limit) return true;
    }
  }
  return false;
}

// One parse's shared names: every distinct element name and attribute name becomes one ustring,
// checked by validname once (a refused name is checked again, and so logged, at every use), and an
// attribute name is hashed once for the elements' tables. The arena holds one reference on every
// name while any part of the tree lives, so the attribute names of flat tables borrow it; the
// other handles (tags, the entries of ordinary tables) are counted ahead on the name's body, kAhead
// at a time, and the count is settled when the parse ends: the tree's names then cost no atomic
// step each.
struct name_tables {
  using hashed_name = xml_message::hashed_key;
  static constexpr int32_t kAhead = 1 << 20;
  struct entry {
    hashed_name name;
    bool valid;
    int32_t handed = 0;      // handles given out of the references counted ahead
    const char* text;        // where the name was first met in the text
    uint32_t size;           // its bytes
    entry* after = nullptr;  // the name looked up after this one the last time
  };

  // The distinct names of one kind, found by their bytes in the text (open addressing, at most
  // half full). Entries stay where they are as the table grows. Names recur in the same order
  // element after element, so the name that followed the last one found is tried first. A control
  // message names a handful: its first slots and entries are held in the table itself, so a parse
  // allocates for them only when a document names more.
  class table {
   public:
    table() = default;
    ~table() {
      for (uint32_t i = 0; i < inline_used_; ++i) inline_entry(i)->~entry();
    }
    table(const table&) = delete;
    table& operator=(const table&) = delete;
    // The entry of the name (null when it is new), remembered as the last one looked up.
    entry* find(const char* p, uint32_t n) {
      entry* found = nullptr;
      if (last_ && last_->after && last_->after->size == n && same_bytes(last_->after->text, p, n)) {
        found = last_->after;
      } else {
        const uint32_t hash = hash_of(p, n);
        for (uint32_t i = hash & mask();; i = (i + 1) & mask()) {
          const slot& s = slots_[i];
          if (!s.found) break;
          if (s.hash == hash && s.size == n && same_bytes(s.text, p, n)) {
            found = s.found;
            break;
          }
        }
      }
      if (found) remember(found);
      return found;
    }
    // Adds the entry of a name find did not find.
    entry* add(entry&& made) {
      if (2 * (entry_count() + 1) > slot_count_) grow();
      entry* e;
      if (inline_used_ < kInlineEntries) {
        e = new (inline_entry(inline_used_)) entry(std::move(made));
        ++inline_used_;
      } else {
        if (!more_entries_) more_entries_.emplace();
        more_entries_->push_back(std::move(made));
        e = &more_entries_->back();
      }
      place(slot{e->text, e->size, hash_of(e->text, e->size), e});
      remember(e);
      return e;
    }
    // Visits every entry.
    template <class Visit>
    void each(Visit visit) {
      for (uint32_t i = 0; i < inline_used_; ++i) visit(*inline_entry(i));
      if (more_entries_)
        for (entry& e : *more_entries_) visit(e);
    }

    static uint32_t hash_of(const char* p, uint32_t n) {
      uint32_t h = 2166136261u;
      for (uint32_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
      return h;
    }

   private:
    void remember(entry* e) {
      if (last_) last_->after = e;
      last_ = e;
    }
    struct slot {
      const char* text = nullptr;
      uint32_t size = 0;
      uint32_t hash = 0;
      entry* found = nullptr;
    };
    // Names are short: from 4 bytes on, two loads of 4 or 8 bytes from each end cover the name
    // (overlapping in the middle), reading nothing outside it.
    static bool same_bytes(const char* a, const char* b, uint32_t n) {
      if (n >= 4 && n <= 8)
        return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + n - 4) == load<uint32_t>(b + n - 4);
      if (n > 8 && n <= 16)
        return load<uint64_t>(a) == load<uint64_t>(b) && load<uint64_t>(a + n - 8) == load<uint64_t>(b + n - 8);
      if (n > 16) return memcmp(a, b, n) == 0;
      for (uint32_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
      return true;
    }
    template <class T>
    static T load(const char* p) {
      T v;
      memcpy(&v, p, sizeof v);
      return v;
    }
    static constexpr uint32_t kInlineSlots = 64;
    static constexpr uint32_t kInlineEntries = 16;
    size_t entry_count() const { return inline_used_ + (more_entries_ ? more_entries_->size() : 0); }
    entry* inline_entry(uint32_t i) { return std::launder(reinterpret_cast<entry*>(inline_entries_)) + i; }
    uint32_t mask() const { return slot_count_ - 1; }
    void place(const slot& s) {
      uint32_t i = s.hash & mask();
      while (slots_[i].found) i = (i + 1) & mask();
      slots_[i] = s;
    }
    void grow() {
      std::vector<slot> old(size_t{slot_count_} * 2);
      old.swap(grown_);  // old keeps the slots grown before, if any, until they are placed again
      const slot* before = slots_;
      const uint32_t before_count = slot_count_;
      slots_ = grown_.data();
      slot_count_ = static_cast<uint32_t>(grown_.size());
      for (uint32_t i = 0; i < before_count; ++i)
        if (before[i].found) place(before[i]);
    }
    slot inline_slots_[kInlineSlots];
    std::vector<slot> grown_;
    slot* slots_ = inline_slots_;
    uint32_t slot_count_ = kInlineSlots;
    alignas(entry) unsigned char inline_entries_[kInlineEntries * sizeof(entry)];
    uint32_t inline_used_ = 0;
    std::optional<std::deque<entry>> more_entries_;  // a deque allocates even empty
    entry* last_ = nullptr;
  };

  bool share = true;
  uint32_t buckets;
  arena& keeper;
  table elements;
  table attributes;
  std::optional<hashed_name> unshared;

  name_tables(uint32_t bucket_count, arena& names_keeper) : buckets(bucket_count), keeper(names_keeper) {}
  ~name_tables() {
    for (table* names : {&elements, &attributes})
      names->each([](entry& e) {
        if (stringbase* body = e.name.key.body()) body->addrefs(e.handed - kAhead);
      });
  }
  name_tables(const name_tables&) = delete;
  name_tables& operator=(const name_tables&) = delete;

  // The name, valid until the next call, and in handle a string on it; valid tells whether
  // validname accepts it.
  const hashed_name& name(table& names, const char* p, size_t size, bool& valid, ustring& handle) {
    if (!share) {
      unshared.emplace(ustring(p, static_cast<int>(size)), buckets);
      valid = xml_message::validname(unshared->key);
      handle = unshared->key;
      return *unshared;
    }
    entry& e = shared(names, p, size);
    valid = e.valid;
    handle = handle_on(e);
    return e.name;
  }

  // The shared entry of a name (share is set), made on its first use.
  entry& shared(table& names, const char* p, size_t size) {
    const auto n = static_cast<uint32_t>(size);
    entry* found = names.find(p, n);
    if (!found) {
      ustring made(p, static_cast<int>(n));
      const bool ok = xml_message::validname(made);
      // The arena holds the name as long as the tree may point at it (borrowed); each step that
      // may throw leaves the counts right.
      stringbase* body = made.body();
      if (body) {
        keeper.keep(body);
        body->addref();
      }
      found = names.add(entry{hashed_name(made, buckets), ok, 0, p, n});
      if (body) body->addrefs(kAhead);
    } else if (!found->valid) {
      xml_message::validname(found->name.key);
    }
    return *found;
  }

  // A string on a shared name that holds no reference of its own, valid while the arena lives: it
  // is never destroyed (copies made from it hold references as usual).
  static ustring borrowed(const entry& e) {
    stringbase* body = e.name.key.body();
    return body ? ustring::counted(body) : ustring();
  }

  // A string on a shared name, out of the references counted ahead.
  ustring handle_on(entry& e) {
    stringbase* body = e.name.key.body();
    if (!body) return ustring();
    if (++e.handed == kAhead) {
      body->addrefs(kAhead);
      e.handed = 0;
    }
    return ustring::counted(body);
  }
};

// A stored value in the parse's arena, its bytes right after it. A counted value holds a
// reference on the arena until it goes; a held value is one that only its element's table holds,
// with the arena held by the element, until the table lets it go (dispose_parsed): a held value
// still shared then becomes counted.
class arena_text final : public stringbase {
 public:
  static void* operator new(std::size_t n, arena& memory, int32_t bytes) {
    return memory.allocate(n + static_cast<size_t>(bytes) + 1);
  }
  static void operator delete(arena_text* p, std::destroying_delete_t) {
    arena* counted_on = p->counted_on_;
    p->~arena_text();
    if (counted_on) counted_on->delref();
  }
  static void operator delete(void*, arena&, int32_t) noexcept {}

  // Room for n bytes and the 0 after them, for the caller to fill; counted or held.
  static ustring make(arena& memory, int32_t n, char*& bytes, bool counted) {
    auto* body = new (memory, n) arena_text(n);
    if (counted) body->count_on(memory);
    bytes = body->str;
    return ustring::adopt(body);
  }
  ~arena_text() override { str = nullptr; }

  // Makes a held value counted.
  void count_on(arena& memory) {
    memory.addref();
    counted_on_ = &memory;
  }

 private:
  explicit arena_text(int32_t n) {
    str = reinterpret_cast<char*>(this + 1);
    length = n;
    str[n] = 0;
  }
  arena* counted_on_ = nullptr;
};

// The canonical stored form of a parsed value (canonical_attribute_value), made in the arena,
// counted or held.
ustring canonical_value(arena& memory, const char* value, int32_t length, bool counted);

// How a parsed element's table lets its entries go: the names are borrowed (see name_tables),
// and a held value that nothing else holds stays in the arena as it is; one held elsewhere too
// becomes counted, and the table's reference on it is given back. Values never lent cannot be
// held elsewhere.
void dispose_parsed(xml_message::flat_entry* entries, int32_t n, arena* memory, bool lent) {
  if (!lent) return;
  for (int32_t i = 0; i < n; ++i) {
    auto* body = static_cast<arena_text*>(entries[i].value.body());
    if (!body) continue;
    if (body->refcount() == 1) {
      // Every other holder let it go: their reads of it come before the arena may go.
      std::atomic_thread_fence(std::memory_order_acquire);
      continue;
    }
    body->count_on(*memory);
    entries[i].value.~ustring();
  }
}

using node = rapidxml::xml_node<char>;

// The parse's shared state: the names, and the arena of the elements below the root.
struct tree_builder {
  refcounter<arena> memory;
  name_tables names;
  std::vector<xml_message*> built;  // elements built, each holding its first reference

  tree_builder(size_t text_bytes, uint32_t buckets) : memory(new arena(text_bytes * 8)), names(buckets, *memory) {
    memory->start_filling();
  }
  ~tree_builder() {
    // Left only by a build that threw: the elements not handed to a parent yet.
    for (xml_message* child : built)
      if (child) child->delref();
    memory->end_filling();
  }
  tree_builder(const tree_builder&) = delete;
  tree_builder& operator=(const tree_builder&) = delete;

  using flat_entry = xml_message::flat_entry;

  // An element's attributes as its table takes them: names that pass the check names set by code
  // pass, of a repeated name (letter case ignored) the last one at its own place, in document
  // order within a bucket, values in their canonical stored form; the entries are placed in the
  // arena. False, nothing changed, for an element with more attributes than a flat table holds or
  // with attributes already.
  bool build_flat(xml_message& m, const node* element) {
    int32_t count = 0;
    for (const rapidxml::xml_attribute<char>* a = element->first_attribute(); a; a = a->next_attribute())
      if (++count > xml_message::kSmallMost) return false;
    struct kept {
      name_tables::entry* name;
      const rapidxml::xml_attribute<char>* attribute;
    };
    kept found[xml_message::kSmallMost];
    int32_t n = 0;
    for (const rapidxml::xml_attribute<char>* a = element->first_attribute(); a; a = a->next_attribute()) {
      name_tables::entry* name = &names.shared(names.attributes, a->name(), a->name_size());
      if (!name->valid) continue;
      // An earlier attribute of the same name gives way to this one.
      for (int32_t i = 0; i < n; ++i) {
        const name_tables::entry* other = found[i].name;
        if (other != name &&
            (other->name.bucket != name->name.bucket || !other->name.key.equals_nocase(name->name.key)))
          continue;
        for (int32_t j = i + 1; j < n; ++j) found[j - 1] = found[j];
        --n;
        break;
      }
      found[n++] = kept{name, a};
    }
    // Walk order: bucket by bucket, document order within one (a stable insertion sort).
    for (int32_t i = 1; i < n; ++i)
      for (int32_t j = i; j > 0 && found[j - 1].name->name.bucket > found[j].name->name.bucket; --j)
        std::swap(found[j - 1], found[j]);
    auto* entries = static_cast<flat_entry*>(memory->allocate(sizeof(flat_entry) * static_cast<size_t>(n)));
    int32_t grows = 0;
    for (int32_t i = 0; i < n; ++i) {
      const rapidxml::xml_attribute<char>* a = found[i].attribute;
      name_tables::entry& name = *found[i].name;
      ustring value = canonical_value(*memory, a->value(), static_cast<int32_t>(a->value_size()), false);
      grows += static_cast<int32_t>(name.size) + value.bytelength() + 4;
      new (&entries[i]) flat_entry(name_tables::borrowed(name), std::move(value), name.name.bucket);
    }
    // Refused only by a table holding entries already: these, which hold no references, are left
    // in the arena.
    if (!m.adopt_flat(entries, n, &dispose_parsed)) return false;
    m.head_size += grows;
    return true;
  }

  // The same through the table's own entries, for any element.
  void build_entries(xml_message& m, const node* element) {
    // Stored last to first, so that the table, which puts the newest entry first in its bucket,
    // iterates in document order and the text is written back as it was read; of a repeated name
    // the later value counts.
    for (const rapidxml::xml_attribute<char>* a = element->last_attribute(); a; a = a->previous_attribute()) {
      bool valid = false;
      ustring key;
      const name_tables::hashed_name& name = names.name(names.attributes, a->name(), a->name_size(), valid, key);
      if (!valid) continue;
      m.add_parsed(name, std::move(key),
                   canonical_value(*memory, a->value(), static_cast<int32_t>(a->value_size()), true), memory.get());
    }
  }

  bool build(xml_message& m, const node* element, bool with_children) {
    bool ok = false;
    names.name(names.elements, element->name(), element->name_size(), ok, m.tag);
    m.head_size += m.tag.bytelength() + 6;
    if (!names.share || !(m.fills_from(memory.get()) || m.take_arena(memory.get())) || m.bucket_count() != names.buckets || !build_flat(m, element))
      build_entries(m, element);
    m.text.release();
    if (element->value_size() > 0)
      m.text.attach(new filemem(element->value(), static_cast<int64_t>(element->value_size())));
    if (with_children) {
      // The children are gathered above the ones of the elements being built and handed over in
      // one step, so that the element's list is allocated once at its size.
      const size_t first = built.size();
      for (const node* c = element->first_node(); c; c = c->next_sibling()) {
        if (c->type() != rapidxml::node_element) continue;
        // The new element's first reference, taken without an atomic step.
        if (built.capacity() == 0) built.reserve(256);  // a control message's children, without growing
        built.push_back(nullptr);
        auto* child = new (*memory) xml_message(*memory);
        child->addfirstref();
        built.back() = child;
        child->valid = build(*child, c, true);
      }
      m.children.reserve(m.children.size() + built.size() - first);
      for (size_t i = first; i < built.size(); ++i) {
        m.children.emplace_back();
        static_cast<refcounter<xml_message>&>(m.children.back()) = refcounter<xml_message>::counted(built[i]);
      }
      built.resize(first);
    }
    return ok;
  }
};

// A rapidxml document for one parse. Each thread keeps one between its parses, emptied, so that
// the document's own node pool (64 KiB inside it) is not allocated and given back every time; a
// parse while the thread's document is in use (one nested in another) gets a document of its own.
class document_lease {
 public:
  document_lease() : doc_(spare ? std::move(spare) : std::make_unique<rapidxml::xml_document<char>>()) {}
  ~document_lease() {
    doc_->clear();
    if (!spare) spare = std::move(doc_);
  }
  document_lease(const document_lease&) = delete;
  document_lease& operator=(const document_lease&) = delete;
  rapidxml::xml_document<char>& operator*() const { return *doc_; }
  rapidxml::xml_document<char>* operator->() const { return doc_.get(); }

 private:
  static thread_local std::unique_ptr<rapidxml::xml_document<char>> spare;
  std::unique_ptr<rapidxml::xml_document<char>> doc_;
};

thread_local std::unique_ptr<rapidxml::xml_document<char>> document_lease::spare;

const node* top_element(const rapidxml::xml_document<char>& doc, const char* name) {
  for (const node* n = doc.first_node(); n; n = n->next_sibling())
    if (n->type() == rapidxml::node_element &&
        (!name || (n->name_size() == strlen(name) && memcmp(n->name(), name, n->name_size()) == 0)))
      return n;
  return nullptr;
}

// Ticket lookup among the top-level elements of the document.
void find_ticket(xml_message& m, const rapidxml::xml_document<char>& doc) {
  if (!xflag_bit(31, 0x80)) {
    if (const node* secure = top_element(doc, "secure_st_connection")) {
      m.ticket = ustring("<") + ustring(secure->name());
      if (xml_secure_ticket_check && !xml_secure_ticket_check(m.ticket)) {
        debug::printf("xml_message::parse secure session ticket has an invalid format ticket='%s'",
                      ticket_log_form(m.ticket).c_str());
        output::msg(1, "The secure session ticket has an invalid format.");
        m.ticket = ustring();
      }
      return;
    }
  }
  const node* st = top_element(doc, "session-ticket");
  if (!st) return;
  for (const node* c = st->first_node(); c; c = c->next_sibling()) {
    if (c->type() == rapidxml::node_element) {
      debug::printf("xml_message::parse found %.*s child element in %s, ignoring.", static_cast<int>(c->name_size()),
                    c->name(), "session-ticket");
      return;
    }
  }
  const char* from = st->name();
  const char* end = strchr(from, '<');
  m.ticket = ustring("<") + ustring(from, end ? static_cast<int>(end - from) : static_cast<int>(strlen(from)));
}

}  // namespace xml_parse_detail

using namespace xml_parse_detail;

ustring ticket_log_form(const ustring& ticket) {
  hashcode h;
  lowhash::hash_buffer(h, ticket.c_str(), ticket.bytelength());
  return format_string_std("sha1:%.10s len=%d", h.to_hex().c_str(), ticket.bytelength());
}

namespace xml_parse_detail {

// A letter or digit of the C locale, or '#'.
bool entity_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#';
}

// The bytes of the canonical form of a parsed value: a raw '"', '<' and an '&' that starts no
// entity (1 to 32 letters, digits or '#', then ';') are escaped. Writes them to out when given;
// answers their count.
int32_t canonical_form(const char* value, int32_t length, char* out) {
  int32_t n = 0;
  auto put = [&](const char* text, int32_t count) {
    if (out) memcpy(out + n, text, static_cast<size_t>(count));
    n += count;
  };
  for (int32_t i = 0; i < length; ++i) {
    const char c = value[i];
    if (c == '"') {
      put("&quot;", 6);
    } else if (c == '<') {
      put("&lt;", 4);
    } else if (c == '&') {
      int32_t j = i + 1;
      while (j < length && j - i <= 32 && entity_byte(value[j])) ++j;
      if (j < length && j > i + 1 && value[j] == ';')
        put("&", 1);
      else
        put("&amp;", 5);
    } else {
      put(&c, 1);
    }
  }
  return n;
}

// A byte a stored value never holds as it stands in the text unless canonical_form keeps it.
bool is_special(char c) { return c == '"' || c == '<' || c == '&'; }

// The index of the first byte is_special finds in the value, or its length. Eight bytes are
// tested at a time: a byte of the word equal to b leaves a zero byte in word ^ (b in every byte).
inline int32_t first_special(const char* value, int32_t length) {
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t highs = 0x8080808080808080u;
  auto has_zero_byte = [](uint64_t v) { return (v - ones) & ~v & highs; };
  int32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    memcpy(&w, value + i, sizeof w);
    if (has_zero_byte(w ^ (ones * '"')) | has_zero_byte(w ^ (ones * '<')) | has_zero_byte(w ^ (ones * '&'))) break;
  }
  while (i < length && !is_special(value[i])) ++i;
  return i;
}

bool is_plain(const char* value, int32_t length) { return first_special(value, length) == length; }

ustring canonical_value(arena& memory, const char* value, int32_t length, bool counted) {
  if (length == 0) return ustring();
  // The bytes before the first special one stand as they are; a rewrite only lengthens the value.
  const int32_t plain = first_special(value, length);
  const int32_t rest = length - plain;
  const int32_t n = rest == 0 ? length : plain + canonical_form(value + plain, rest, nullptr);
  char* bytes = nullptr;
  ustring made = arena_text::make(memory, n, bytes, counted);
  if (n == length) {
    memcpy(bytes, value, static_cast<size_t>(length));
  } else {
    memcpy(bytes, value, static_cast<size_t>(plain));
    canonical_form(value + plain, rest, bytes + plain);
  }
  return made;
}

}  // namespace xml_parse_detail

ustring canonical_attribute_value(const char* value, int32_t length) {
  // Most values hold nothing to rewrite: they are taken as they are, without a working copy.
  if (is_plain(value, length)) return ustring(value, length);
  ustring out;
  canonical_form(value, length, out.getbuffer(canonical_form(value, length, nullptr)));
  return out;
}

bool begins_with_element(const ustring& text, const ustring& name) {
  int32_t n = name.bytelength();
  return !text.isempty() && text.c_str()[0] == '<' && text.bytelength() > n &&
         strncasecmp(text.c_str() + 1, name.c_str(), static_cast<size_t>(n)) == 0;
}

bool xml_message::parse_text(const ustring& input) {
  source.release();
  if (line_parser_selected()) return parse_text_lines(input);
  if (input.isempty()) return true;
  return parse_buffer(input.c_str(), true);
}

bool xml_message::parse_file(fileref file, bool full) {
  if (full || line_parser_selected()) source.release();
  if (line_parser_selected()) return parse_file_lines(file);
  if (file.isnull() || file.size() == 0) return true;
  int32_t n = file.size();
  if (file.hasdirectdata() && file.constdata()[n - 1] == 0) {
    if (!full) source = file;
    return parse_buffer(file.constdata(), full);
  }
  return parse_text(file.to_ustring());
}

bool xml_message::parse_buffer(const char* input, bool with_children) {
  if (!input) return true;
  const size_t size = strlen(input);
  if (!few_openings(input, size, MAX_DEPTH) && nests_deeper_than(input, MAX_DEPTH)) {
    debug::printf("xml_message::parse parse error: %s at %p in input", "nesting deeper than 256 levels", input);
    valid = false;
    return false;
  }
  document_lease doc;
  try {
    constexpr int flags =
        rapidxml::parse_no_data_nodes | rapidxml::parse_no_string_terminators | rapidxml::parse_no_entity_translation;
    doc->parse<flags>(const_cast<char*>(input));
  } catch (const rapidxml::parse_error& e) {
    debug::printf("xml_message::parse parse error: %s at %p in input", e.what(), e.where<void>());
    valid = false;
    return false;
  }
  const node* root = top_element(*doc, nullptr);
  if (!root) return true;
  // A tree's elements, entries and values take about ten times the bytes of its text.
  tree_builder builder(size, bucket_count());
  builder.names.share = !xflag_bit(29, 0x20000);
  valid = builder.build(*this, root, with_children);
  if (look_for_ticket && !xflag_bit(29, 0x8000)) find_ticket(*this, *doc);
  return valid;
}

ustring xml_message::extract_ticket(const ustring& input) {
  if (input.isempty()) return ustring();
  bool trace = xflag_bit(1, 0x2000);
  if (!xflag_bit(31, 0x80)) {
    // "(<secure_st_connection.*</secure_st_connection>)", '.' not matching a line feed, greedy:
    // the first line holding an opening name with a closing tag after it, up to its last closing tag.
    static const char open[] = "<secure_st_connection";
    static const char close[] = "</secure_st_connection>";
    std::string_view all(input.c_str(), static_cast<size_t>(input.bytelength()));
    for (size_t line = 0; line <= all.size();) {
      size_t end = all.find('\n', line);
      std::string_view text = all.substr(line, end == std::string_view::npos ? std::string_view::npos : end - line);
      size_t first = text.find(open);
      size_t last = text.rfind(close);
      if (first != std::string_view::npos && last != std::string_view::npos && last >= first + strlen(open)) {
        ustring found(text.data() + first, static_cast<int>(last + strlen(close) - first));
        if (trace) debug::printf("xml_message::extract_ticket found ticket='%s'", ticket_log_form(found).c_str());
        return found;
      }
      if (end == std::string_view::npos) break;
      line = end + 1;
    }
  }
  stringlist pieces = input.split_any("<");
  for (int32_t i = 0; i < pieces.size(); ++i) {
    const ustring& piece = pieces[static_cast<uint64_t>(i)];
    if (trace) debug::printf("xml_message::extract_ticket findit[%d]:%s", i, ticket_log_form(piece).c_str());
    if (piece.bytelength() > 14 && strncasecmp(piece.c_str(), "session-ticket", 14) == 0) {
      ustring found = ustring("<") + piece;
      if (trace) debug::printf("xml_message::extract_ticket found ticket [%d]:%s", i, ticket_log_form(found).c_str());
      return found;
    }
  }
  return ustring();
}

xml_messagep xml_message::read_xmlfile(const ustring& path, const ustring& kind) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) {
    if (!kind.isempty()) debug::error("Unable to open %s file '%s'", kind.c_str(), path.c_str());
    return xml_messagep();
  }
  debug::printf("xml_message::read_xmlfile: successfully opened %s", path.c_str());
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  ustring text(bytes);
  output::msg(3, "Finished READING xml file - starting parse");
  xml_messagep m(new xml_message(text, true, false));
  // The file may hold password flags: the trace shows the parsed tree with their values masked.
  if (xflag_bit(1, 0x8000))
    debug::printf("xml_message::read_xmlfile: read from %s\n--------------\n%s\n---------------", path.c_str(),
                  m->masked_text().c_str());
  return m;
}
