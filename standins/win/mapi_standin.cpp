/*
 * Serves the mail library's entry points from process memory: load gives a module handle,
 * get_proc_address finds functions in a fixed table, and those functions hand out
 * reference-counted fakes of the MAPI interfaces. Stores, folders and messages keep their
 * properties in maps by property id and register themselves by entry id in one module state,
 * through which OpenEntry finds them. Tables are copies of rows taken when they are made. The
 * functions after the unnamed namespace build the mail data, plan faults and read back what was
 * recorded. One lock that can't be taken twice guards the module state, so code running under it
 * must not call take_fault or make_id, or drop the last reference to a registered object.
 */
#include "standins/win/mapi_standin.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>

#include "standins/win/com_object.h"
#include "standins/win/wide_text.h"
#include "standins/win/winapi.h"

namespace mapi_standin {
namespace {

// ---- Module state, under one lock.

constexpr DWORD kProcNotFound = 127;
constexpr uint32_t kModNotFound = 126;

// What the profile and service admins keep of one profile. service_uid stays empty until
// CreateMsgService sets it, so ConfigureMsgService can't match a 16-byte uid before then.
struct profile {
  bool has_service = false;
  std::string service_uid;
  std::vector<std::pair<ULONG, std::string>> config;
};

struct fault {
  HRESULT code;
  // Calls still to fail: a positive number counts down, 0 is used up, and a negative number never
  // runs out.
  int times;
};

struct module_state {
  std::mutex lock;
  std::set<std::string> hidden;
  call_counts counts;
  std::map<std::string, fault> faults;
  std::map<std::string, profile> profiles;
  // Plain pointers without a reference: the registry doesn't keep an object alive, and
  // ~prop_object removes its entry.
  std::map<std::string, IUnknown*> objects;  // by entry id
  // Ids handed out for named properties, keyed by the name's number and the 16 bytes of its GUID.
  // They are shared by all objects, so a name has the same id everywhere.
  std::map<std::pair<int32_t, std::string>, ULONG> named_ids;
  tnef_call tnef;
  uint64_t next_id = 1;
};

// Made at the first call and never deleted, so an object released late in the process can still
// take the lock and remove its entry.
module_state& state() {
  static auto* s = new module_state;  // lives to the end of the process
  return *s;
}

int module_token;  // the module handle is its address

// Gives the planned result for an operation and uses up one of its times; 0 means go on as usual.
// With times 2 the first two calls return the code, and the third finds times 0 and goes on. The
// code may also be a positive warning, which callers that test for non-zero return early just like
// an error.
HRESULT take_fault(const char* operation) {
  module_state& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  auto f = s.faults.find(operation);
  if (f == s.faults.end() || f->second.times == 0) return 0;
  if (f->second.times > 0) --f->second.times;
  return f->second.code;
}

// Runs f with the lock held. The mutex isn't recursive: f must not reach take_fault, make_id, the
// constructor of an object with an id, or the release that destroys one, since each of these locks
// again.
template <class F>
void with_state(F f) {
  module_state& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  f(s);
}

// Makes a 16-byte id: an 8-byte head and the counter with its high byte first, so the first id
// ends in seven zero bytes and a 1. It takes the lock itself.
std::string make_id() {
  uint64_t n = 0;
  with_state([&](module_state& s) { n = s.next_id++; });
  // The length is passed because the text starts with zero bytes; without it the string would come
  // out empty.
  std::string id("\0\0\0\0FAKE", 8);
  for (int shift = 56; shift >= 0; shift -= 8) id += static_cast<char>((n >> shift) & 0xFF);
  return id;
}

// ---- MAPI buffers: a head in front of each block chains the blocks allocated onto it.

// The objects and buffers handed out and not yet given back, for the tests' counts.
std::atomic<int> g_live_objects{0};
std::atomic<int> g_live_buffers{0};

// The 16-byte alignment also makes the size a multiple of 16, so the caller's block right behind
// the head starts on a 16-byte boundary too.
struct alignas(16) buffer_head {
  uint64_t magic;
  buffer_head* more;
};
// Marks a head as live. free_buffer clears it before giving the memory back.
constexpr uint64_t kBufferMagic = 0x4d41504942554621ULL;

buffer_head* head_of(void* p) { return static_cast<buffer_head*>(p) - 1; }

// Returns the address just behind the head. The block is zeroed, which callers rely on for null
// pointers and zero counts, and a size of 0 still gives a valid pointer because the head is always
// allocated.
SCODE allocate_buffer(ULONG size, void** out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  auto* h = static_cast<buffer_head*>(std::calloc(1, sizeof(buffer_head) + size));
  *out = nullptr;
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  h->magic = kBufferMagic;
  ++g_live_buffers;
  *out = h + 1;
  return 0;
}

// Allocates a block that is freed together with link's block. The new block goes right behind the
// owner: if A already chains B, adding C gives A, C, B. The link may itself be a chained block, as
// the new one still ends up in the same chain.
SCODE allocate_more(ULONG size, void* link, void** out) {
  if (!out || !link || head_of(link)->magic != kBufferMagic) return MAPI_E_INVALID_PARAMETER;
  void* p = nullptr;
  SCODE r = allocate_buffer(size, &p);
  if (r != 0) return r;
  buffer_head* owner = head_of(link);
  head_of(p)->more = owner->more;
  owner->more = head_of(p);
  *out = p;
  return 0;
}

// Frees the block and those chained behind it. Pass only what allocate_buffer returned: the walk
// goes forward only, so starting at a chained block would leave the blocks before it pointing at
// freed memory. Null is accepted and does nothing.
ULONG free_buffer(void* p) {
  if (!p) return 0;
  buffer_head* h = head_of(p);
  if (h->magic != kBufferMagic) std::abort();  // not a MAPI buffer: a fault of the caller
  while (h) {
    buffer_head* next = h->more;
    h->magic = 0;
    std::free(h);
    --g_live_buffers;
    h = next;
  }
  return 0;
}

// Each row's values are a buffer of their own, not chained to the set, so they go first, while the
// set that points to them can still be read.
void free_rows(SRowSet* rows) {
  if (!rows) return;
  for (ULONG i = 0; i < rows->cRows; ++i) free_buffer(rows->aRow[i].lpProps);
  free_buffer(rows);
}

// ---- Property values.

struct value {
  // The type in the tag's low 16 bits says which of the three fields below holds the value. The
  // other two stay at their defaults, which lets restriction::matches compare all three at once.
  ULONG tag = 0;
  int64_t number = 0;   // PT_LONG, PT_BOOLEAN, PT_I8, PT_SYSTIME (ticks), PT_ERROR (the code)
  std::string bytes;    // PT_BINARY, PT_STRING8
  std::u16string wide;  // PT_UNICODE
};
using prop_map = std::map<ULONG, value>;  // by property id

std::u16string to_wide(const std::string& utf8) { return wide_text::to_utf16(utf8); }
std::string to_narrow(const std::u16string& wide) {
  std::string out;
  wide_text::to_utf8(wide.c_str(), &out);
  return out;
}

// Turns test text into a value of the tag's type. Number types are read as decimal, so "42" gives
// 42 and text without leading digits gives 0; types without a case of their own keep the bytes as
// they are.
value text_value(ULONG tag, const std::string& text) {
  value v;
  v.tag = tag;
  switch (PROP_TYPE(tag)) {
    case PT_UNICODE:
      v.wide = to_wide(text);
      break;
    case PT_LONG:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME:
      v.number = std::strtoll(text.c_str(), nullptr, 10);
      break;
    default:
      v.bytes = text;
  }
  return v;
}

// The key is the id without the type, so one property has one value: putting PR_SUBJECT replaces
// PR_SUBJECT_W, as both have id 0x0037.
void put(prop_map& m, const value& v) { m[PROP_ID(v.tag)] = v; }
void put(prop_map& m, ULONG tag, const std::string& text) { put(m, text_value(tag, text)); }
void put_number(prop_map& m, ULONG tag, int64_t n) {
  value v;
  v.tag = tag;
  v.number = n;
  put(m, v);
}

// Copies a caller's value, text and bytes included, so the caller may free its buffer afterwards.
// Null text becomes empty text, and a type without a case keeps only its tag.
value from_prop(const SPropValue& p) {
  value v;
  v.tag = p.ulPropTag;
  switch (PROP_TYPE(p.ulPropTag)) {
    case PT_LONG:
    case PT_ERROR:
      v.number = p.Value.l;
      break;
    case PT_BOOLEAN:
      v.number = p.Value.b;
      break;
    case PT_I8:
      v.number = p.Value.li;
      break;
    case PT_SYSTIME:
      // The high half is widened to unsigned 64 bits before the shift: high 1 and low 2 give
      // 0x100000002.
      v.number =
          static_cast<int64_t>((static_cast<uint64_t>(p.Value.ft.dwHighDateTime) << 32) | p.Value.ft.dwLowDateTime);
      break;
    case PT_STRING8:
      v.bytes = p.Value.lpszA ? p.Value.lpszA : "";
      break;
    case PT_UNICODE:
      v.wide = p.Value.lpszW ? p.Value.lpszW : u"";
      break;
    case PT_BINARY:
      v.bytes.assign(reinterpret_cast<const char*>(p.Value.bin.lpb), p.Value.bin.cb);
      break;
  }
  return v;
}

// Fills out with the value as the tag asks for it (texts convert between their two widths); a
// value of another type, or none, becomes a PT_ERROR value MAPI_E_NOT_FOUND. False then.
bool fill(SPropValue& out, const value* v, ULONG asked, void* link) {
  // Clears the padding and the whole union, so the parts a smaller type doesn't write are zero.
  memset(&out, 0, sizeof out);
  // A tag asked for with type 0, as GetIDsFromNames returns them, takes the type of the stored
  // value.
  ULONG type = PROP_TYPE(asked) == 0 && v ? PROP_TYPE(v->tag) : PROP_TYPE(asked);
  ULONG tag = CHANGE_PROP_TYPE(asked, type);
  // The two text types stand in for each other. Asking for 0x0037001E (PR_SUBJECT) when 0x0037001F
  // is stored gives UTF-8 text under the tag asked for; asking for the same id as PT_LONG gives
  // tag 0x0037000A with MAPI_E_NOT_FOUND.
  bool texts = v && (type == PT_UNICODE || type == PT_STRING8) &&
               (PROP_TYPE(v->tag) == PT_UNICODE || PROP_TYPE(v->tag) == PT_STRING8);
  if (!v || (PROP_TYPE(v->tag) != type && !texts)) {
    out.ulPropTag = CHANGE_PROP_TYPE(asked, PT_ERROR);
    out.Value.err = MAPI_E_NOT_FOUND;
    return false;
  }
  out.ulPropTag = tag;
  switch (type) {
    case PT_LONG:
    case PT_ERROR:
      out.Value.l = static_cast<int32_t>(v->number);
      break;
    case PT_BOOLEAN:
      out.Value.b = static_cast<uint16_t>(v->number != 0);
      break;
    case PT_I8:
      out.Value.li = v->number;
      break;
    case PT_SYSTIME:
      out.Value.ft.dwLowDateTime = static_cast<uint32_t>(v->number);
      out.Value.ft.dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(v->number) >> 32);
      break;
    case PT_UNICODE: {
      std::u16string w = PROP_TYPE(v->tag) == PT_UNICODE ? v->wide : to_wide(v->bytes);
      void* p = nullptr;
      // The text is chained to link, the buffer that holds out, so one free_buffer of that buffer
      // releases the values and their texts.
      allocate_more(static_cast<ULONG>((w.size() + 1) * sizeof(char16_t)), link, &p);
      memcpy(p, w.c_str(), (w.size() + 1) * sizeof(char16_t));
      out.Value.lpszW = static_cast<char16_t*>(p);
      break;
    }
    case PT_STRING8: {
      std::string a = PROP_TYPE(v->tag) == PT_STRING8 ? v->bytes : to_narrow(v->wide);
      void* p = nullptr;
      allocate_more(static_cast<ULONG>(a.size() + 1), link, &p);
      memcpy(p, a.c_str(), a.size() + 1);
      out.Value.lpszA = static_cast<char*>(p);
      break;
    }
    case PT_BINARY: {
      void* p = nullptr;
      // The extra byte stays zero from the allocation and isn't counted in cb.
      allocate_more(static_cast<ULONG>(v->bytes.size() + 1), link, &p);
      memcpy(p, v->bytes.data(), v->bytes.size());
      out.Value.bin.cb = static_cast<ULONG>(v->bytes.size());
      out.Value.bin.lpb = static_cast<uint8_t*>(p);
      break;
    }
  }
  return true;
}

// Looks up by id and ignores the tag's type; fill decides whether the types fit. The pointer leads
// into the map and holds only as long as the entry stays there.
const value* find_value(const prop_map& m, ULONG tag) {
  auto it = m.find(PROP_ID(tag));
  return it == m.end() ? nullptr : &it->second;
}

// The values of the tags in a buffer of their own; every value when tags is null.
HRESULT props_out(const prop_map& m, const SPropTagArray* tags, ULONG* count, SPropValue** values) {
  // Results follow the order of the tags asked for, or id order when all properties are wanted.
  std::vector<ULONG> asked;
  if (tags)
    asked.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
  else
    for (const auto& [id, v] : m) asked.push_back(v.tag);
  void* buffer = nullptr;
  // Room for at least one value, even when none is asked for.
  if (allocate_buffer(static_cast<ULONG>(sizeof(SPropValue) * (asked.empty() ? 1 : asked.size())), &buffer) != 0)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* out = static_cast<SPropValue*>(buffer);
  bool all = true;
  // The &= keeps calling fill after a missing value; a short-circuiting && would leave the later
  // slots zeroed instead of filled.
  for (size_t i = 0; i < asked.size(); ++i) all &= fill(out[i], find_value(m, asked[i]), asked[i], buffer);
  *count = static_cast<ULONG>(asked.size());
  *values = out;
  return all ? 0 : MAPI_W_ERRORS_RETURNED;
}

// ---- Restrictions, kept by value.

struct restriction {
  ULONG kind = 0;
  ULONG tag = 0;
  value wanted;

  // Tests one row; a row without the property doesn't match. Both kinds test for equality, since
  // Restrict keeps neither the relop nor the fuzzy level.
  bool matches(const prop_map& row) const {
    const value* v = find_value(row, tag);
    if (!v) return false;
    if (kind == RES_CONTENT) {
      // Both sides go to UTF-8 first, so a PT_STRING8 pattern matches PT_UNICODE text.
      std::string a = PROP_TYPE(v->tag) == PT_UNICODE ? to_narrow(v->wide) : v->bytes;
      std::string b = PROP_TYPE(wanted.tag) == PT_UNICODE ? to_narrow(wanted.wide) : wanted.bytes;
      return a == b;
    }
    // No conversion here: a property restriction on text matches only when the wanted value has
    // the same width as the stored one.
    return v->bytes == wanted.bytes && v->wide == wanted.wide && v->number == wanted.number;
  }
};

// ---- Objects.

// Every object is counted while it lives.
template <class I>
class fake : public com_object<I> {
 public:
  fake() { ++g_live_objects; }

 protected:
  ~fake() override { --g_live_objects; }
};

// For handing out an object that its holder keeps: the caller gets a reference of its own to
// release. Null passes through.
template <class T>
T* add_ref(T* p) {
  if (p) p->AddRef();
  return p;
}

// A table: rows taken when it was made, the columns set, a cursor and a restriction.
class fake_table final : public fake<IMAPITable> {
 public:
  // Until SetColumns is called the columns are the tags found in the rows, each once, in the order
  // first met. The loop reads rows_, as the parameter has already been moved from.
  explicit fake_table(std::vector<prop_map> rows) : rows_(std::move(rows)) {
    for (const auto& row : rows_)
      for (const auto& [id, v] : row)
        if (std::find(columns_.begin(), columns_.end(), v.tag) == columns_.end()) columns_.push_back(v.tag);
  }

  // The tags aren't checked against the rows; a column that a row lacks comes back from QueryRows
  // as a PT_ERROR value.
  HRESULT SetColumns(const SPropTagArray* columns, ULONG) override {
    if (HRESULT f = take_fault("SetColumns")) return f;
    if (!columns) return MAPI_E_INVALID_PARAMETER;
    columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
    return 0;
  }
  // Goes back to the first row whatever bookmark and distance are given.
  HRESULT SeekRow(ULONG, int32_t, int32_t* sought) override {
    if (HRESULT f = take_fault("SeekRow")) return f;
    cursor_ = 0;
    if (sought) *sought = 0;
    return 0;
  }
  // The end of the table is a success with a row set of 0 rows, not a null set, so the caller
  // frees a set in that case too.
  HRESULT QueryRows(int32_t count, ULONG, SRowSet** rows) override {
    if (!rows) return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    if (HRESULT f = take_fault("QueryRows")) return f;
    std::vector<const prop_map*> picked;
    // The cursor counts stored rows, including those the restriction rejects, and stops right
    // behind the last one picked. With five rows of which 1 and 3 match (counted from 0) and count
    // 1, the first call gives row 1 and leaves the cursor at 2, the next gives row 3 and leaves it
    // at 4, and the third finds none.
    for (; cursor_ < rows_.size() && static_cast<int32_t>(picked.size()) < count; ++cursor_)
      if (!restriction_ || restriction_->matches(rows_[cursor_])) picked.push_back(&rows_[cursor_]);
    void* buffer = nullptr;
    // SRowSet already contains one SRow, so only the rows after the first add to the size; three
    // rows need the set and two more.
    ULONG bytes = static_cast<ULONG>(sizeof(SRowSet) + sizeof(SRow) * (picked.empty() ? 0 : picked.size() - 1));
    if (allocate_buffer(bytes, &buffer) != 0) return MAPI_E_NOT_ENOUGH_MEMORY;
    auto* set = static_cast<SRowSet*>(buffer);
    set->cRows = static_cast<ULONG>(picked.size());
    for (size_t i = 0; i < picked.size(); ++i) {
      ULONG n = 0;
      SPropTagArray* tags = nullptr;
      // props_out wants a count followed by the tags, so the columns are copied into a tag array
      // that lives for this row only. The row's values become a separate buffer, as free_rows
      // expects.
      allocate_buffer(CbNewSPropTagArray(static_cast<ULONG>(columns_.size())), reinterpret_cast<void**>(&tags));
      tags->cValues = static_cast<ULONG>(columns_.size());
      std::copy(columns_.begin(), columns_.end(), tags->aulPropTag);
      props_out(*picked[i], tags, &n, &set->aRow[i].lpProps);
      free_buffer(tags);
      set->aRow[i].cValues = n;
    }
    *rows = set;
    return 0;
  }
  // Counts the matching rows of the whole table, wherever the cursor stands.
  HRESULT GetRowCount(ULONG, ULONG* count) override {
    HRESULT f = take_fault("GetRowCount");
    if (f < 0) return f;
    ULONG n = 0;
    for (const auto& row : rows_) n += !restriction_ || restriction_->matches(row);
    *count = n;
    return f;  // a warning (MAPI_W_APPROX_COUNT) comes with the count
  }
  // Null lifts the restriction and leaves the cursor where it is; a new restriction moves it to
  // the start. When the argument is refused, the old restriction stays in force.
  HRESULT Restrict(const SRestriction* r, ULONG) override {
    if (!r) {
      restriction_.reset();
      return 0;
    }
    restriction rr;
    rr.kind = r->rt;
    const SPropValue* wanted = r->rt == RES_CONTENT ? r->res.resContent.lpProp : r->res.resProperty.lpProp;
    rr.tag = r->rt == RES_CONTENT ? r->res.resContent.ulPropTag : r->res.resProperty.ulPropTag;
    if (!wanted || (r->rt != RES_CONTENT && r->rt != RES_PROPERTY)) return MAPI_E_INVALID_PARAMETER;
    // Copies the wanted value, so the caller's restriction needn't outlive this call.
    rr.wanted = from_prop(*wanted);
    restriction_ = std::make_unique<restriction>(rr);
    cursor_ = 0;
    return 0;
  }

 private:
  std::vector<prop_map> rows_;
  std::vector<ULONG> columns_;
  size_t cursor_ = 0;
  std::unique_ptr<restriction> restriction_;
};

// The property part every object of the store shares; an object with an entry id is registered, so
// the stores and the session open it by that id.
template <class I>
class prop_object : public fake<I> {
 public:
  // Type 0 without an id makes an object that isn't registered and has neither PR_ENTRYID nor
  // PR_OBJECT_TYPE. With a type, an empty id is replaced by a made one.
  explicit prop_object(ULONG type, std::string id = std::string()) : type_(type), id_(std::move(id)) {
    if (type_ != 0 && id_.empty()) id_ = make_id();
    if (!id_.empty()) {
      // Ids must be unique among live objects: a second object with the same id takes over the
      // entry, and the end of either one removes it.
      with_state([&](module_state& s) { s.objects[id_] = this; });
      put(props, PR_ENTRYID, id_);
    }
    if (type_ != 0) put_number(props, PR_OBJECT_TYPE, type_);
  }

  HRESULT GetProps(const SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) override {
    if (!count || !values) return MAPI_E_INVALID_PARAMETER;
    *values = nullptr;
    if (HRESULT f = take_fault("GetProps")) return f;
    return props_out(props, tags, count, values);
  }
  HRESULT GetPropList(ULONG, SPropTagArray** tags) override {
    if (HRESULT f = take_fault("GetPropList")) return f;
    allocate_buffer(CbNewSPropTagArray(static_cast<ULONG>(props.size())), reinterpret_cast<void**>(tags));
    (*tags)->cValues = 0;
    // cValues serves as the write index and ends up as the count; the array was sized for all
    // properties beforehand.
    for (const auto& [id, v] : props) (*tags)->aulPropTag[(*tags)->cValues++] = v.tag;
    return 0;
  }
  // Changes show at once, without waiting for SaveChanges. A value replaces the one with the same
  // id even when its type differs.
  HRESULT SetProps(ULONG count, const SPropValue* values, void**) override {
    if (HRESULT f = take_fault("SetProps")) return f;
    for (ULONG i = 0; i < count; ++i) put(props, from_prop(values[i]));
    return 0;
  }
  HRESULT SaveChanges(ULONG) override {
    // Counted before the fault is taken, so save_count includes saves that failed.
    ++saves;
    return take_fault("SaveChanges");
  }
  // Maps names to tags of type 0, to which the caller adds the type it wants. The first name
  // created gets id 0x8000 and so tag 0x80000000, the next 0x80010000. Without MAPI_CREATE an
  // unknown name gets tag 0x0000000A (PT_ERROR, id 0), and the call still succeeds.
  HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags, SPropTagArray** tags) override {
    *tags = nullptr;
    if (HRESULT f = take_fault("GetIDsFromNames")) return f;
    allocate_buffer(CbNewSPropTagArray(count), reinterpret_cast<void**>(tags));
    (*tags)->cValues = count;
    with_state([&](module_state& s) {
      for (ULONG i = 0; i < count; ++i) {
        // The GUID's 16 bytes are copied into the key, so the caller's name structures aren't
        // needed later.
        auto key = std::make_pair(names[i]->Kind.lID,
                                  std::string(reinterpret_cast<const char*>(names[i]->lpguid), sizeof(GUID)));
        auto it = s.named_ids.find(key);
        if (it == s.named_ids.end() && (flags & MAPI_CREATE))
          it = s.named_ids.emplace(key, static_cast<ULONG>(0x8000 + s.named_ids.size())).first;
        (*tags)->aulPropTag[i] = it == s.named_ids.end() ? PROP_TAG(PT_ERROR, 0) : PROP_TAG(0, it->second);
      }
    });
    return 0;
  }

  const std::string& id() const { return id_; }
  ULONG type() const { return type_; }

  prop_map props;
  int saves = 0;

 protected:
  // Takes the lock, so the last Release of an object with an id must happen outside with_state.
  ~prop_object() override {
    if (!id_.empty()) with_state([&](module_state& s) { s.objects.erase(id_); });
  }

 private:
  ULONG type_;
  std::string id_;
};

class fake_prop final : public prop_object<IMAPIProp> {
 public:
  fake_prop() : prop_object(0) {}
};

class fake_book final : public prop_object<IAddrBook> {
 public:
  fake_book() : prop_object(0) {}
};

class fake_message final : public prop_object<IMessage> {
 public:
  // An empty id makes prop_object assign one; a given id lets a test open the message by an id it
  // knows.
  fake_message(const std::string& id, const std::string& parent) : prop_object(MAPI_MESSAGE, id) {
    put(props, PR_PARENT_ENTRYID, parent);
  }

  // Builds a new table from the current addresses, one row each, with the address as display name
  // too. Recipients added later don't show in a table already handed out.
  HRESULT GetRecipientTable(ULONG, IMAPITable** table) override {
    if (HRESULT f = take_fault("GetRecipientTable")) return f;
    std::vector<prop_map> rows;
    for (const std::string& address : recipients) {
      prop_map row;
      put(row, PR_EMAIL_ADDRESS_W, address);
      put(row, PR_DISPLAY_NAME_W, address);
      put(row, PR_ADDRTYPE_W, "SMTP");
      put_number(row, PR_RECIPIENT_TYPE, 1);
      rows.push_back(row);
    }
    *table = new fake_table(std::move(rows));
    return 0;
  }

  std::vector<std::string> recipients;
  std::vector<std::string> attachments;
};

// A row of a message or folder in its parent's tables.
prop_map row_of(const prop_map& props, const std::string& id) {
  // Starts from a copy of the object's properties and adds its own id under the tag used for
  // tables, so either id column of a row opens the object.
  prop_map row = props;
  put(row, PR_LONGTERM_ENTRYID_FROM_TABLE, id);
  return row;
}

class fake_folder final : public prop_object<IMAPIFolder> {
 public:
  // Passes only the type, so a folder always gets a made id. The name is stored as PT_UNICODE,
  // which CreateFolder's search for an existing name depends on.
  fake_folder(const std::string& name, const std::string& parent) : prop_object(MAPI_FOLDER) {
    put(props, PR_DISPLAY_NAME_W, name);
    put(props, PR_PARENT_ENTRYID, parent);
  }

  // Lists either the associated messages or the ordinary ones, never both. The rows are copies, so
  // later changes to the messages don't reach the table.
  HRESULT GetContentsTable(ULONG flags, IMAPITable** table) override {
    if (!table) return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    if (HRESULT f = take_fault("GetContentsTable")) return f;
    std::vector<prop_map> rows;
    for (fake_message* m : (flags & MAPI_ASSOCIATED) ? associated : messages) rows.push_back(row_of(m->props, m->id()));
    *table = new fake_table(std::move(rows));
    return 0;
  }
  // Lists the direct children only. PR_CONTENT_COUNT is worked out at this moment and counts a
  // child's ordinary messages, not its associated ones.
  HRESULT GetHierarchyTable(ULONG, IMAPITable** table) override {
    if (!table) return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    if (HRESULT f = take_fault("GetHierarchyTable")) return f;
    std::vector<prop_map> rows;
    for (fake_folder* child : folders) {
      prop_map row = row_of(child->props, child->id());
      put_number(row, PR_CONTENT_COUNT, static_cast<int64_t>(child->messages.size()));
      rows.push_back(row);
    }
    *table = new fake_table(std::move(rows));
    return 0;
  }
  // The new message is in the folder's list at once, before any SaveChanges. The caller gets a
  // second reference beside the folder's.
  HRESULT CreateMessage(const IID*, ULONG flags, IMessage** message) override {
    *message = nullptr;
    if (HRESULT f = take_fault("CreateMessage")) return f;
    *message = add_ref(new_message(std::string(), (flags & MAPI_ASSOCIATED) != 0));
    return 0;
  }
  // Names must be equal character for character to count as the same. An existing name gives that
  // same folder with OPEN_IF_EXISTS and MAPI_E_COLLISION without it; a null name is taken as an
  // empty one.
  HRESULT CreateFolder(ULONG, const char16_t* name, const char16_t*, const IID*, ULONG flags,
                       IMAPIFolder** folder) override {
    *folder = nullptr;
    if (HRESULT f = take_fault("CreateFolder")) return f;
    std::string utf8 = to_narrow(name ? name : u"");
    for (fake_folder* child : folders) {
      if (child->find_value(PR_DISPLAY_NAME_W)->wide == to_wide(utf8)) {
        if (!(flags & OPEN_IF_EXISTS)) return MAPI_E_COLLISION;
        *folder = add_ref(child);
        return 0;
      }
    }
    *folder = add_ref(new_folder(utf8));
    return 0;
  }

  // The folder owns the reference from new, and the pointer returned is only borrowed. Callers
  // that pass it on add a reference first.
  fake_folder* new_folder(const std::string& name) {
    folders.push_back(new fake_folder(name, id()));
    return folders.back();
  }
  fake_message* new_message(const std::string& id, bool in_associated) {
    // The parameter hides the member function id(), hence this->id() for the parent's id.
    auto* m = new fake_message(id, this->id());
    (in_associated ? associated : messages).push_back(m);
    return m;
  }
  const value* find_value(ULONG tag) const { return mapi_standin::find_value(props, tag); }

  std::vector<fake_folder*> folders;
  std::vector<fake_message*> messages;
  std::vector<fake_message*> associated;

 private:
  // Gives up only the folder's own references; a child that someone else still holds lives on and
  // can still be opened by its id.
  ~fake_folder() override {
    for (auto* f : folders) f->Release();
    for (auto* m : messages) m->Release();
    for (auto* m : associated) m->Release();
  }
};

class fake_store final : public prop_object<IMsgStore> {
 public:
  // The base class is built before root, so id() already holds the store's id when the root folder
  // takes it as its parent.
  explicit fake_store(const std::string& name) : prop_object(MAPI_STORE), root(new fake_folder("", id())) {
    put(props, PR_DISPLAY_NAME_W, name);
    put(props, PR_IPM_SUBTREE_ENTRYID, root->id());
  }

  HRESULT OpenEntry(ULONG size, const ENTRYID* id, const IID*, ULONG, ULONG* type, IUnknown** object) override {
    return open_registered("OpenEntry", size, id, type, object);
  }
  HRESULT CompareEntryIDs(ULONG size1, const ENTRYID* id1, ULONG size2, const ENTRYID* id2, ULONG,
                          ULONG* result) override {
    *result = size1 == size2 && memcmp(id1, id2, size1) == 0;
    return 0;
  }

  // The shared lookup behind the store's and the session's OpenEntry. The registry covers the
  // whole module, so a store also opens objects of other stores. The caller owns the reference it
  // gets.
  static HRESULT open_registered(const char* operation, ULONG size, const ENTRYID* id, ULONG* type, IUnknown** object) {
    *object = nullptr;
    if (HRESULT f = take_fault(operation)) return f;
    std::string key(reinterpret_cast<const char*>(id), size);
    IUnknown* found = nullptr;
    with_state([&](module_state& s) {
      auto it = s.objects.find(key);
      // The reference is added under the same lock that ~prop_object needs to remove the entry.
      if (it != s.objects.end()) found = add_ref(it->second);
    });
    if (!found) return MAPI_E_INVALID_ENTRYID;
    *object = found;
    if (type) {
      *type = 0;
      if (auto* f = dynamic_cast<fake_folder*>(found)) *type = f->type();
      if (auto* m = dynamic_cast<fake_message*>(found)) *type = m->type();
      if (auto* p = dynamic_cast<fake_prop*>(found)) *type = p->type() ? p->type() : MAPI_MAILUSER;
    }
    return 0;
  }

  // Made at the first call. Until then the store has no PR_IPM_PUBLIC_FOLDERS_ENTRYID, so asking
  // for it reports a missing property. The store keeps the reference, and the pointer returned is
  // borrowed.
  fake_folder* public_folders() {
    if (!public_root) {
      public_root = new fake_folder("Public Folders", id());
      put(props, PR_IPM_PUBLIC_FOLDERS_ENTRYID, public_root->id());
    }
    return public_root;
  }

  fake_folder* root;
  fake_folder* public_root = nullptr;
  bool is_default = false;

 private:
  ~fake_store() override {
    root->Release();
    if (public_root) public_root->Release();
  }
};

class fake_session final : public fake<IMAPISession> {
 public:
  HRESULT GetMsgStoresTable(ULONG, IMAPITable** table) override {
    *table = nullptr;
    if (HRESULT f = take_fault("GetMsgStoresTable")) return f;
    std::vector<prop_map> rows;
    // The rows are made afresh at each call, so a store added since the last call is listed. The
    // instance key is simply the entry id.
    for (fake_store* s : stores) {
      prop_map row;
      put(row, PR_INSTANCE_KEY, s->id());
      put(row, PR_ENTRYID, s->id());
      put(row, *mapi_standin::find_value(s->props, PR_DISPLAY_NAME_W));
      put_number(row, PR_DEFAULT_STORE, s->is_default);
      rows.push_back(row);
    }
    *table = new fake_table(std::move(rows));
    return 0;
  }
  // Finds only stores added to this session, unlike OpenEntry, which searches the whole registry.
  // The flags are recorded only when a store is found.
  HRESULT OpenMsgStore(uintptr_t, ULONG size, const ENTRYID* id, const IID*, ULONG flags, IMsgStore** store) override {
    *store = nullptr;
    if (HRESULT f = take_fault("OpenMsgStore")) return f;
    std::string key(reinterpret_cast<const char*>(id), size);
    for (fake_store* s : stores) {
      if (s->id() == key) {
        with_state([&](module_state& m) { m.counts.last_open_store_flags = flags; });
        *store = add_ref(s);
        return 0;
      }
    }
    return MAPI_E_INVALID_ENTRYID;
  }
  HRESULT OpenEntry(ULONG size, const ENTRYID* id, const IID*, ULONG, ULONG* type, IUnknown** object) override {
    return fake_store::open_registered("OpenEntry", size, id, type, object);
  }
  HRESULT OpenAddressBook(uintptr_t, const IID*, ULONG, IAddrBook** book) override {
    *book = nullptr;
    if (HRESULT f = take_fault("OpenAddressBook")) return f;
    *book = new fake_book;
    return 0;
  }
  // Only counts the call. The stores stay with the session until its last reference goes.
  HRESULT Logoff(uintptr_t, ULONG, ULONG) override {
    with_state([](module_state& s) { ++s.counts.logoff; });
    return 0;
  }

  std::vector<fake_store*> stores;

 private:
  ~fake_session() override {
    for (auto* s : stores) s->Release();
  }
};

class fake_manage final : public fake<IExchangeManageStore> {
 public:
  HRESULT GetMailboxTable(const char16_t*, IMAPITable** table, ULONG) override {
    *table = nullptr;
    if (HRESULT f = take_fault("GetMailboxTable")) return f;
    *table = new fake_table(mailboxes);
    return 0;
  }
  HRESULT GetPublicFolderTable(const char16_t* server_dn, IMAPITable** table, ULONG) override {
    *table = nullptr;
    // Recorded before the fault is taken, so last_public_server shows the name even for a call
    // that failed.
    public_server = server_dn ? server_dn : u"";
    if (HRESULT f = take_fault("GetPublicFolderTable")) return f;
    *table = new fake_table(public_folders);
    return 0;
  }

  std::vector<prop_map> mailboxes;
  std::vector<prop_map> public_folders;
  std::u16string public_server;
};

class fake_service_admin final : public fake<IMsgServiceAdmin> {
 public:
  // Keeps the profile's name, not a pointer to the profile, and looks it up under the lock in each
  // call.
  explicit fake_service_admin(std::string profile) : profile_(std::move(profile)) {}

  // Knows one service, "MSEMS". Creating it again sets the same values, so a profile still has a
  // single service row.
  HRESULT CreateMsgService(const char* service, const char*, uintptr_t, ULONG) override {
    if (HRESULT f = take_fault("CreateMsgService")) return f;
    if (std::string(service ? service : "") != "MSEMS") return MAPI_E_NOT_FOUND;
    with_state([&](module_state& s) {
      profile& p = s.profiles[profile_];
      p.has_service = true;
      // Exactly 16 characters, the size of a MAPIUID, so that the uid read from the service table
      // can be passed to ConfigureMsgService and compared there.
      p.service_uid = std::string("uid-of-MSEMS-000", 16);
    });
    return 0;
  }
  HRESULT GetMsgServiceTable(ULONG, IMAPITable** table) override {
    *table = nullptr;
    if (HRESULT f = take_fault("GetMsgServiceTable")) return f;
    std::vector<prop_map> rows;
    with_state([&](module_state& s) {
      const profile& p = s.profiles[profile_];
      // Leaves only the lambda: a profile without the service gives a table with no rows, not an
      // error.
      if (!p.has_service) return;
      prop_map row;
      put(row, PR_SERVICE_NAME_W, "MSEMS");
      put(row, PR_SERVICE_UID, p.service_uid);
      rows.push_back(row);
    });
    *table = new fake_table(std::move(rows));
    return 0;
  }
  // Stores the settings as text for service_config. Calls are counted first, so the count includes
  // those that fail. A uid that is null or not the profile's gives MAPI_E_NOT_FOUND and leaves the
  // earlier settings alone.
  HRESULT ConfigureMsgService(const MAPIUID* uid, uintptr_t, ULONG, ULONG count, const SPropValue* values) override {
    with_state([](module_state& s) { ++s.counts.configure; });
    if (HRESULT f = take_fault("ConfigureMsgService")) return f;
    HRESULT result = 0;
    with_state([&](module_state& s) {
      profile& p = s.profiles[profile_];
      if (!uid || std::string(reinterpret_cast<const char*>(uid->ab), 16) != p.service_uid) {
        result = MAPI_E_NOT_FOUND;
        return;
      }
      // Each successful call replaces all earlier settings; nothing is merged.
      p.config.clear();
      for (ULONG i = 0; i < count; ++i) {
        value v = from_prop(values[i]);
        std::string text = PROP_TYPE(v.tag) == PT_LONG      ? std::to_string(v.number)
                           : PROP_TYPE(v.tag) == PT_UNICODE ? to_narrow(v.wide)
                                                            : v.bytes;
        p.config.emplace_back(v.tag, text);
      }
    });
    return result;
  }

 private:
  std::string profile_;
};

class fake_profiles final : public fake<IProfAdmin> {
 public:
  HRESULT CreateProfile(const char* name, const char*, uintptr_t, ULONG) override {
    with_state([](module_state& s) { ++s.counts.create_profile; });
    if (HRESULT f = take_fault("CreateProfile")) return f;
    HRESULT result = 0;
    with_state([&](module_state& s) {
      // A name already in use gives MAPI_E_NO_ACCESS and leaves that profile unchanged; otherwise
      // the index operator adds an empty one.
      if (s.profiles.count(name))
        result = MAPI_E_NO_ACCESS;
      else
        s.profiles[name];
    });
    return result;
  }
  HRESULT DeleteProfile(const char* name, ULONG) override {
    with_state([](module_state& s) { ++s.counts.delete_profile; });
    if (HRESULT f = take_fault("DeleteProfile")) return f;
    HRESULT result = 0;
    // erase returns how many entries it removed, 0 or 1, which decides between not found and
    // success.
    with_state([&](module_state& s) { result = s.profiles.erase(name) ? 0 : MAPI_E_NOT_FOUND; });
    return result;
  }
  HRESULT AdminServices(const char* name, const char*, uintptr_t, ULONG, IMsgServiceAdmin** admin) override {
    *admin = nullptr;
    if (HRESULT f = take_fault("AdminServices")) return f;
    bool known = false;
    with_state([&](module_state& s) { known = s.profiles.count(name) != 0; });
    if (!known) return MAPI_E_NOT_FOUND;
    *admin = new fake_service_admin(name);
    return 0;
  }
};

// ---- TNEF: "FTNF", then the properties (count; tag, length, bytes each), the recipients' addresses
// and the attachments (count; length, bytes each). Numbers are 8 bytes, little-endian.

void put32(std::string& out, uint32_t n) {
  // Counts, tags and lengths take four bytes, low byte first: 0x0037001F is written as 1F 00 37
  // 00. Only the value of a numeric property takes eight.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

bool get32(std::string_view& in, uint32_t& n) {
  // Too short an input fails before anything is taken from it, and n keeps its value.
  if (in.size() < 4) return false;
  n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_bytes(std::string_view& in, std::string& out) {
  uint32_t n = 0;
  // The length is checked against what is left before copying. The length itself is already
  // consumed when that check fails, so a caller has to stop there and can't retry.
  if (!get32(in, n) || in.size() < n) return false;
  out.assign(in.data(), n);
  in.remove_prefix(n);
  return true;
}

void put_bytes(std::string& out, const std::string& bytes) {
  put32(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
}

// The bytes of a value without its tag. UTF-16 text goes out as it lies in memory, without a
// terminator; numbers as low half, then high half, so 5 becomes 05 and seven zero bytes.
std::string value_bytes(const value& v) {
  switch (PROP_TYPE(v.tag)) {
    case PT_UNICODE:
      return std::string(reinterpret_cast<const char*>(v.wide.data()), v.wide.size() * sizeof(char16_t));
    case PT_BINARY:
    case PT_STRING8:
      return v.bytes;
    default: {
      std::string out;
      put32(out, static_cast<uint32_t>(v.number));
      put32(out, static_cast<uint32_t>(static_cast<uint64_t>(v.number) >> 32));
      return out;
    }
  }
}

// The reverse of value_bytes, with the tag choosing the form. If a number has fewer than eight
// bytes, the halves that can't be read stay 0.
value bytes_value(ULONG tag, const std::string& bytes) {
  value v;
  v.tag = tag;
  switch (PROP_TYPE(tag)) {
    case PT_UNICODE:
      v.wide.assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / sizeof(char16_t));
      break;
    case PT_BINARY:
    case PT_STRING8:
      v.bytes = bytes;
      break;
    default: {
      std::string_view in(bytes);
      uint32_t lo = 0, hi = 0;
      get32(in, lo);
      get32(in, hi);
      v.number = static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
    }
  }
  return v;
}

class fake_tnef final : public fake<ITnef> {
 public:
  // Holds its own references to the stream and the message, so the caller may release both before
  // the encoder.
  fake_tnef(IStream* stream, fake_message* message) : stream_(add_ref(stream)), message_(add_ref(message)) {}

  // Collects copies of the message's properties; nothing is written until Finish. The list counts
  // only with TNEF_PROP_EXCLUDE and is compared by id, so naming PR_SUBJECT also leaves out
  // PR_SUBJECT_W.
  HRESULT AddProps(ULONG flags, ULONG, void*, const SPropTagArray* list) override {
    if (HRESULT f = take_fault("AddProps")) return f;
    with_state([&](module_state& s) { s.tnef.prop_flags = flags; });
    std::set<ULONG> excluded;
    if (list && (flags & TNEF_PROP_EXCLUDE))
      for (ULONG i = 0; i < list->cValues; ++i) excluded.insert(PROP_ID(list->aulPropTag[i]));
    // The store's own properties of the message (its ids and kind) are not the message's content.
    for (ULONG own : {PR_ENTRYID, PR_PARENT_ENTRYID, PR_OBJECT_TYPE}) excluded.insert(PROP_ID(own));
    // Were the entry id among these, ExtractProps would overwrite the PR_ENTRYID of the message it
    // fills.
    for (const auto& [id, v] : message_->props)
      if (!excluded.count(id)) props_.push_back(v);
    if (!(flags & TNEF_PROP_MESSAGE_ONLY)) attachments_ = message_->attachments;
    return 0;
  }
  HRESULT EncodeRecips(ULONG, IMAPITable* recipients) override {
    if (HRESULT f = take_fault("EncodeRecips")) return f;
    SRowSet* rows = nullptr;
    // The largest int32_t as count reads all rows from the cursor on, so a table already read to
    // its end adds no recipients.
    HRESULT r = recipients->QueryRows(0x7FFFFFFF, 0, &rows);
    if (r != 0) return r;
    for (ULONG i = 0; i < rows->cRows; ++i)
      for (ULONG c = 0; c < rows->aRow[i].cValues; ++c)
        if (rows->aRow[i].lpProps[c].ulPropTag == PR_EMAIL_ADDRESS_W)
          recipients_.push_back(to_narrow(rows->aRow[i].lpProps[c].Value.lpszW));
    free_rows(rows);
    return 0;
  }
  // Builds the whole stream in memory and hands it over in one Write. With nothing collected it is
  // 16 bytes: the four-letter mark and three counts of 0.
  HRESULT Finish(ULONG, uint16_t*, void*) override {
    if (HRESULT f = take_fault("Finish")) return f;
    std::string out = "FTNF";
    put32(out, static_cast<uint32_t>(props_.size()));
    for (const value& v : props_) {
      put32(out, v.tag);
      put_bytes(out, value_bytes(v));
    }
    put32(out, static_cast<uint32_t>(recipients_.size()));
    for (const std::string& r : recipients_) put_bytes(out, r);
    put32(out, static_cast<uint32_t>(attachments_.size()));
    for (const std::string& a : attachments_) put_bytes(out, a);
    uint32_t written = 0;
    return stream_->Write(out.data(), static_cast<uint32_t>(out.size()), &written);
  }
  // Reads the stream to its end and puts its content into the message piece by piece. If the data
  // breaks off, the result is MAPI_E_CORRUPT_DATA, but the properties and recipients read before
  // that point stay in the message.
  HRESULT ExtractProps(ULONG flags, const SPropTagArray*, void*) override {
    with_state([&](module_state& s) { s.tnef.prop_flags = flags; });
    std::string bytes;
    char chunk[4096];
    // Ends at a read of 0 bytes or at any result other than 0. It starts at the stream's current
    // position, so a stream just written has to be rewound first.
    for (uint32_t got = 0; stream_->Read(chunk, sizeof chunk, &got) == 0 && got > 0;) bytes.append(chunk, got);
    std::string_view in(bytes);
    uint32_t n = 0;
    // substr shortens itself to what is there, so an empty or short stream just compares unequal.
    if (in.substr(0, 4) != "FTNF") return MAPI_E_CORRUPT_DATA;
    in.remove_prefix(4);
    if (!get32(in, n)) return MAPI_E_CORRUPT_DATA;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t tag = 0;
      std::string b;
      if (!get32(in, tag) || !get_bytes(in, b)) return MAPI_E_CORRUPT_DATA;
      put(message_->props, bytes_value(tag, b));
    }
    // Must keep the order in which Finish writes the two lists. Entries are added behind those the
    // message already has.
    for (auto* list : {&message_->recipients, &message_->attachments}) {
      if (!get32(in, n)) return MAPI_E_CORRUPT_DATA;
      for (uint32_t i = 0; i < n; ++i) {
        std::string b;
        if (!get_bytes(in, b)) return MAPI_E_CORRUPT_DATA;
        list->push_back(b);
      }
    }
    // Taken last, so a planned error or warning is returned with the message already filled.
    return take_fault("ExtractProps");
  }

 private:
  ~fake_tnef() override {
    stream_->Release();
    message_->Release();
  }

  IStream* stream_;
  fake_message* message_;
  std::vector<value> props_;
  std::vector<std::string> recipients_;
  std::vector<std::string> attachments_;
};

// ---- The entry points.

HRESULT logon_ex(uintptr_t, const char*, const char*, ULONG, IMAPISession** session) {
  if (session) *session = nullptr;
  return mapi_error(0x111);  // MAPI_E_LOGON_FAILED: the tests open their sessions themselves
}

// Notes whether an init block was given and its flags, 0 without one. The call is recorded even
// when a fault makes it fail.
HRESULT initialize(void* init) {
  with_state([&](module_state& s) {
    ++s.counts.initialize;
    s.counts.last_initialize_had_block = init != nullptr;
    s.counts.last_initialize_flags = init ? static_cast<MAPIINIT_0*>(init)->ulFlags : 0;
  });
  return take_fault("MAPIInitialize");
}

void uninitialize() {
  with_state([](module_state& s) { ++s.counts.uninitialize; });
}

HRESULT open_stream_on_file(LPMAPIALLOCATEBUFFER, LPMAPIFREEBUFFER, ULONG, const char*, const char*, IStream** s) {
  if (s) *s = nullptr;
  return MAPI_E_NO_SUPPORT;
}

HRESULT open_tnef(void*, IStream* stream, const char16_t* name, ULONG flags, IMessage* message, uint16_t key,
                  IAddrBook* book, ITnef** tnef) {
  *tnef = nullptr;
  // Replaces the whole record, so nothing from an earlier encoder remains; AddProps or
  // ExtractProps fills in prop_flags later. This happens before the checks, so refused calls are
  // recorded too.
  with_state([&](module_state& s) { s.tnef = tnef_call{name ? name : u"", flags, key, 0, book != nullptr}; });
  if (HRESULT f = take_fault("OpenTnefStreamEx")) return f;
  // The encoder reads the fake's fields directly, so a message of another class, or null, is
  // refused.
  auto* m = dynamic_cast<fake_message*>(message);
  if (!stream || !m) return MAPI_E_INVALID_PARAMETER;
  *tnef = new fake_tnef(stream, m);
  return 0;
}

// A cast from void* can't adjust the address, so object must point at the IUnknown part of the
// object.
ULONG ul_release(void* object) { return object ? static_cast<IUnknown*>(object)->Release() : 0; }

// Sets up the table and reads it from the start. A null restriction lifts one set earlier, null
// columns keep the current ones, and a limit of 0 or less means all rows. The table keeps these
// settings afterwards.
HRESULT query_all_rows(IMAPITable* table, const SPropTagArray* columns, const SRestriction* restriction, const void*,
                       int32_t limit, SRowSet** rows) {
  *rows = nullptr;
  if (HRESULT f = take_fault("HrQueryAllRows")) return f;
  if (take_fault("HrQueryAllRows without rows")) return 0;  // success, and no row set
  HRESULT r = 0;
  if (columns && (r = table->SetColumns(columns, 0)) != 0) return r;
  if ((r = table->Restrict(restriction, 0)) != 0) return r;
  // Needed even after Restrict, because lifting a restriction doesn't move the cursor.
  if ((r = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr)) != 0) return r;
  return table->QueryRows(limit > 0 ? limit : 0x7FFFFFFF, 0, rows);
}

HRESULT get_one_prop(IMAPIProp* object, ULONG tag, SPropValue** value) {
  *value = nullptr;
  SPropTagArray one = {1, {tag}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  HRESULT r = object->GetProps(&one, 0, &count, &values);
  if (r < 0) return r;
  // A missing property arrives as a warning with a PT_ERROR value. Its code becomes the result,
  // the buffer is freed here and the caller's pointer stays null, so the caller has a buffer to
  // free only on success.
  if (r == MAPI_W_ERRORS_RETURNED || PROP_TYPE(values[0].ulPropTag) == PT_ERROR) {
    HRESULT e = values[0].Value.err;
    free_buffer(values);
    return e;
  }
  *value = values;
  return 0;
}

HRESULT set_one_prop(IMAPIProp* object, const SPropValue* value) { return object->SetProps(1, value, nullptr); }

HRESULT admin_profiles(ULONG, IProfAdmin** admin) {
  *admin = nullptr;
  if (HRESULT f = take_fault("MAPIAdminProfiles")) return f;
  *admin = new fake_profiles;
  return 0;
}

struct export_row {
  const char* name;
  void* address;
};

// Names are compared character for character, the "@" endings included. The casts to void* drop
// the function types, so each function must be kept in step by hand with its type in mapi.h.
// free_rows serves two names because ADRLIST is the same type as SRowSet.
const export_row kExports[] = {
    {"MAPILogonEx", reinterpret_cast<void*>(&logon_ex)},
    {"MAPIInitialize", reinterpret_cast<void*>(&initialize)},
    {"MAPIUninitialize", reinterpret_cast<void*>(&uninitialize)},
    {"MAPIAllocateBuffer", reinterpret_cast<void*>(&allocate_buffer)},
    {"MAPIAllocateMore", reinterpret_cast<void*>(&allocate_more)},
    {"MAPIFreeBuffer", reinterpret_cast<void*>(&free_buffer)},
    {"OpenStreamOnFile", reinterpret_cast<void*>(&open_stream_on_file)},
    {"OpenTnefStreamEx", reinterpret_cast<void*>(&open_tnef)},
    {"UlRelease@4", reinterpret_cast<void*>(&ul_release)},
    {"FreeProws@4", reinterpret_cast<void*>(&free_rows)},
    {"HrQueryAllRows@24", reinterpret_cast<void*>(&query_all_rows)},
    {"FreePadrlist@4", reinterpret_cast<void*>(&free_rows)},
    {"HrGetOneProp@12", reinterpret_cast<void*>(&get_one_prop)},
    {"HrSetOneProp@8", reinterpret_cast<void*>(&set_one_prop)},
    {"MAPIAdminProfiles@8", reinterpret_cast<void*>(&admin_profiles)},
};

template <class T, class I>
T* as(I* object) {
  T* t = dynamic_cast<T*>(object);
  if (!t) std::abort();  // the tests hand back only what the stand-in made
  return t;
}

}  // namespace

// ---- Module.

void* load(const char* name, uint32_t& error) {
  // Only this exact lower-case name without a path is known; a null name counts as an empty one.
  // Loading again returns the same handle, and release has nothing to undo.
  if (std::string_view(name ? name : "") != "mapi32.dll") {
    error = kModNotFound;
    return nullptr;
  }
  error = 0;
  return &module_token;
}

void release(void*) {}

void* get_proc_address(void* module, const char* name) {
  bool hidden = false;
  with_state([&](module_state& s) {
    // Counts each lookup, also those that fail.
    ++s.counts.lookups;
    hidden = s.hidden.count(name ? name : "") != 0;
  });
  if (module == &module_token && !hidden && name) {
    for (const export_row& row : kExports)
      if (std::strcmp(row.name, name) == 0) return row.address;
  }
  // Reached for a foreign module, a null name, a hidden export or a name not in the table; all
  // four look the same to the caller.
  SetLastError(kProcNotFound);
  return nullptr;
}

// Affects later lookups only: a function address already fetched goes on working. The name stays
// hidden until reset.
void hide_export(const char* name) {
  with_state([&](module_state& s) { s.hidden.insert(name); });
}

call_counts counts() {
  call_counts c;
  with_state([&](module_state& s) { c = s.counts; });
  // The live counts are kept outside the locked state, and reset doesn't clear them; a leak check
  // should compare them with the values at its start.
  c.live_objects = g_live_objects.load();
  c.live_buffers = g_live_buffers.load();
  return c;
}

// Replaces an earlier plan for the same operation, including what was left of its count. A
// negative times lasts until reset or the next set_fault.
void set_fault(const char* operation, HRESULT code, int times) {
  with_state([&](module_state& s) { s.faults[operation] = fault{code, times}; });
}

// Leaves the registered objects, the named ids and the id counter alone: objects may still be
// alive and need their entries, and ids already given out must not be given out again.
void reset() {
  with_state([](module_state& s) {
    s.hidden.clear();
    s.counts = call_counts();
    s.faults.clear();
    s.profiles.clear();
    s.tnef = tnef_call();
  });
}

// ---- Server.

IMAPISession* new_session() { return new fake_session; }

IMsgStore* add_store(IMAPISession* session, const std::string& display_name, bool default_store) {
  auto* store = new fake_store(display_name);
  store->is_default = default_store;
  // The session gets an added reference and the caller the one from new, so the store goes only
  // when both have let go.
  as<fake_session>(session)->stores.push_back(add_ref(store));
  return store;
}

IMAPIFolder* subtree(IMsgStore* store) { return add_ref(as<fake_store>(store)->root); }

// Creates the public folder tree at the first call, which also gives the store its
// PR_IPM_PUBLIC_FOLDERS_ENTRYID.
IMAPIFolder* public_root(IMsgStore* store) { return add_ref(as<fake_store>(store)->public_folders()); }

IMAPIFolder* add_folder(IMAPIFolder* parent, const std::string& name) {
  return add_ref(as<fake_folder>(parent)->new_folder(name));
}

// Empty texts and zero times are left out, so asking for them reports a missing property; the size
// is set even when it is 0.
IMessage* add_message(IMAPIFolder* folder, const message_spec& spec, bool associated) {
  fake_message* m = as<fake_folder>(folder)->new_message(spec.entry_id, associated);
  if (!spec.subject.empty()) put(m->props, PR_SUBJECT_W, spec.subject);
  if (!spec.display_name.empty()) put(m->props, PR_DISPLAY_NAME_W, spec.display_name);
  if (!spec.message_class.empty()) put(m->props, PR_MESSAGE_CLASS_W, spec.message_class);
  put_number(m->props, PR_MESSAGE_SIZE, spec.size);
  if (spec.modified) put_number(m->props, PR_LAST_MODIFICATION_TIME, static_cast<int64_t>(spec.modified));
  if (spec.created) put_number(m->props, PR_CREATION_TIME, static_cast<int64_t>(spec.created));
  m->recipients = spec.recipients;
  m->attachments = spec.attachments;
  return add_ref(m);
}

IMAPIProp* new_prop_object(ULONG tag, const std::u16string& text) {
  auto* p = new fake_prop;
  if (tag) {
    value v;
    v.tag = tag;
    // The text goes into the wide field, which is read only for PT_UNICODE, so the tag should have
    // that type. Tag 0 gives an object without properties.
    v.wide = text;
    put(p->props, v);
  }
  return p;
}

std::string entry_id(IUnknown* object) {
  if (auto* f = dynamic_cast<fake_folder*>(object)) return f->id();
  if (auto* m = dynamic_cast<fake_message*>(object)) return m->id();
  if (auto* s = dynamic_cast<fake_store*>(object)) return s->id();
  return std::string();
}

IExchangeManageStore* new_manage_store() { return new fake_manage; }

void add_mailbox(IExchangeManageStore* manage, const std::string& display_name, const std::string& address) {
  prop_map row;
  // The id belongs to this row alone: no object is registered under it, so OpenEntry answers it
  // with MAPI_E_INVALID_ENTRYID. Tables handed out earlier don't get the new row.
  std::string id = make_id();
  put(row, PR_ENTRYID, id);
  put(row, PR_LONGTERM_ENTRYID_FROM_TABLE, id);
  put(row, PR_DISPLAY_NAME_W, display_name);
  put(row, PR_EMAIL_ADDRESS_W, address);
  as<fake_manage>(manage)->mailboxes.push_back(row);
}

void add_public_folder(IExchangeManageStore* manage, const std::string& name) {
  prop_map row;
  std::string id = make_id();
  put(row, PR_ENTRYID, id);
  put(row, PR_LONGTERM_ENTRYID_FROM_TABLE, id);
  put_number(row, PR_OBJECT_TYPE, MAPI_FOLDER);
  put(row, PR_DISPLAY_NAME_W, name);
  as<fake_manage>(manage)->public_folders.push_back(row);
}

std::u16string last_public_server(IExchangeManageStore* manage) { return as<fake_manage>(manage)->public_server; }

IMAPITable* new_table(const std::vector<std::vector<std::pair<ULONG, std::string>>>& rows) {
  std::vector<prop_map> maps;
  for (const auto& row : rows) {
    prop_map m;
    for (const auto& [tag, text] : row) {
      // A tag of type PT_ERROR marks a column without a value.
      if (PROP_TYPE(tag) == PT_ERROR) continue;  // asked for, not there
      put(m, tag, text);
    }
    maps.push_back(m);
  }
  auto* table = new fake_table(std::move(maps));
  // The columns follow the first row as given, missing ones included.
  if (!rows.empty()) {
    std::vector<ULONG> tags;
    // A missing column needs a normal type to be asked for: 0x3001000A is set as 0x30010003, finds
    // no value in the row and comes back from QueryRows as 0x3001000A with MAPI_E_NOT_FOUND.
    for (const auto& [tag, text] : rows.front())
      tags.push_back(PROP_TYPE(tag) == PT_ERROR ? CHANGE_PROP_TYPE(tag, PT_LONG) : tag);
    // Laid out like SPropTagArray, the count and then the tags; SetColumns copies it, so it may go
    // out of scope here.
    std::vector<ULONG> array(tags.size() + 1);
    array[0] = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), array.begin() + 1);
    // This goes through the faked call, so a fault already planned for "SetColumns" is used up
    // here and the default columns stay.
    table->SetColumns(reinterpret_cast<const SPropTagArray*>(array.data()), 0);
  }
  return table;
}

int folder_count(IMAPIFolder* parent) { return static_cast<int>(as<fake_folder>(parent)->folders.size()); }

IMAPIFolder* folder_at(IMAPIFolder* parent, int index) {
  // at throws std::out_of_range for a bad index; a negative one becomes a huge size_t and throws
  // too. The caller releases the folder.
  return add_ref(as<fake_folder>(parent)->folders.at(static_cast<size_t>(index)));
}

int message_count(IMAPIFolder* folder, bool associated) {
  auto* f = as<fake_folder>(folder);
  return static_cast<int>((associated ? f->associated : f->messages).size());
}

IMessage* message_at(IMAPIFolder* folder, int index, bool associated) {
  auto* f = as<fake_folder>(folder);
  return add_ref((associated ? f->associated : f->messages).at(static_cast<size_t>(index)));
}

std::string prop_text(IMAPIProp* object, ULONG tag) {
  SPropTagArray one = {1, {tag}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  // Uses the object's own GetProps, so a planned "GetProps" fault applies here as well. A missing
  // property gives empty text; values may be null then, which free_buffer accepts.
  if (object->GetProps(&one, 0, &count, &values) != 0) {
    free_buffer(values);
    return std::string();
  }
  // Copies text and bytes out before the buffer they lie in is freed.
  value v = from_prop(values[0]);
  free_buffer(values);
  switch (PROP_TYPE(v.tag)) {
    case PT_UNICODE:
      return to_narrow(v.wide);
    case PT_BINARY:
    case PT_STRING8:
      return v.bytes;
    default:
      return std::to_string(v.number);
  }
}

std::vector<std::string> recipients_of(IMessage* message) { return as<fake_message>(message)->recipients; }

std::vector<std::string> attachments_of(IMessage* message) { return as<fake_message>(message)->attachments; }

int save_count(IMessage* message) { return as<fake_message>(message)->saves; }

bool profile_exists(const std::string& name) {
  bool found = false;
  with_state([&](module_state& s) { found = s.profiles.count(name) != 0; });
  return found;
}

// The settings in the order ConfigureMsgService received them. An unknown profile and one not yet
// configured both give an empty list.
std::vector<std::pair<ULONG, std::string>> service_config(const std::string& name) {
  std::vector<std::pair<ULONG, std::string>> config;
  with_state([&](module_state& s) {
    auto it = s.profiles.find(name);
    if (it != s.profiles.end()) config = it->second.config;
  });
  return config;
}

void add_profile(const std::string& name) {
  // The index operator adds an empty profile and leaves an existing one as it is. Unlike
  // CreateProfile, this isn't counted and takes no fault.
  with_state([&](module_state& s) { s.profiles[name]; });
}

tnef_call last_tnef() {
  tnef_call t;
  with_state([&](module_state& s) { t = s.tnef; });
  return t;
}

}  // namespace mapi_standin
