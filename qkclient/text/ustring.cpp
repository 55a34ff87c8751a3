#include "text/ustring.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "text/widechar.h"

int32_t stringbase::checked_length(int64_t i) {
  QK_ASSERT(i < 2147483647, "stringbase");
  // A returning assertion must not leave the caller a body smaller than the bytes it will write.
  if (i < 0 || i >= 2147483647) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
  return static_cast<int32_t>(i);
}

stringbase* stringbase::make(int32_t n) {
  checked_length(n);
  // The bytes follow the body in one block: one allocation, and the text beside its length. The
  // size is a whole number of the body's alignment, since the guard-page allocator places a block
  // flush against the page that ends it.
  constexpr uint64_t align = alignof(stringbase);
  const uint64_t size = (sizeof(stringbase) + static_cast<uint64_t>(n) + 1 + align - 1) & ~(align - 1);
  if (void* block = safemalloc(size, "stringbase", false)) {
    stringbase* b = new (block) stringbase;
    b->str = reinterpret_cast<char*>(b + 1);
    b->length = n;
    b->str[n] = 0;
    return b;
  }
  // Without the room for both, a body without bytes (length 0), if one can be had at all.
  return new stringbase;
}

stringbase::~stringbase() {
  if (str != reinterpret_cast<char*>(this + 1)) safefree(str, true);
}

namespace {

// The text of a body, checked: a body whose bytes could not be had has none to give.
const char* body_text(const stringbase* b) {
  QK_ASSERT(b->str != nullptr, "ustring");
  return b->str ? b->str : "";
}

}  // namespace

void ustring::assign_text(const char* p, size_t n) {
  if (n == 0) {
    base_.clear();
    return;
  }
  QK_ASSERT(n < 2147483647, "stringbase");
  if (n >= 2147483647) {
    base_.clear();
    return;
  }
  char* dst = getbuffer(static_cast<int32_t>(n));
  if (dst) memcpy(dst, p, n);
}

ustring::ustring(const char* p) {
  if (p && *p) assign_text(p, strlen(p));
}

ustring::ustring(const char* p, int n) {
  if (!p || !*p || n < 0) return;
  char* dst = getbuffer(n);
  if (dst) strncpy(dst, p, static_cast<size_t>(n));
}

ustring::ustring(char c, int n) {
  if (n <= 0) return;
  char* dst = getbuffer(n);
  if (dst) memset(dst, c, static_cast<size_t>(n));
}

ustring::ustring(const std::string& s) : ustring(s.c_str()) {}

ustring ustring::from_cstring(const char* p) {
  ustring s;
  if (!p || !*p) return s;
  size_t bcount = strlen(p);
  QK_ASSERT(bcount < 2147483647, "ustring");
  if (bcount < 2147483647) s.assign_text(p, bcount);
  return s;
}

ustring& ustring::operator=(const char* p) {
  if (!p || !*p) {
    base_.clear();
    return *this;
  }
  // Build first: p may point into the body this string releases.
  ustring fresh(p);
  base_ = std::move(fresh.base_);
  return *this;
}

const char* ustring::c_str() const {
  const stringbase* b = base_.get();
  if (!b) return "";
  return body_text(b);
}

int ustring::operator[](int32_t i) const {
  QK_ASSERT(i < bytelength(), "ustring");
  // When the check returns, the terminating 0 may still be read; anything further lies outside
  // the body, so the call stops there.
  if (i < 0 || i > bytelength()) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
  return static_cast<unsigned char>(c_str()[i]);
}

int ustring::first_char() const { return isempty() ? 0 : static_cast<unsigned char>(c_str()[0]); }

int ustring::last_char() const {
  int32_t n = bytelength();
  return n == 0 ? 0 : static_cast<unsigned char>(c_str()[n - 1]);
}

char* ustring::getbuffer(int32_t n) {
  refcounter<stringbase> fresh(stringbase::make(n < 0 ? 0 : n));
  base_ = std::move(fresh);
  return base_.get()->str;
}

void ustring::scrub() {
  stringbase* b = base_.get();
  if (b && b->str) memset(b->str, '*', static_cast<size_t>(b->length));
  *this = "";
}

void ustring::write(std::ostream& out) const {
  out << bytelength() << '\n';
  out.flush();
  out.write(c_str(), bytelength());
}

int32_t ustring::checked_stream_length(int64_t len) {
  QK_ASSERT(len >= 0 && len < 2147483647, "ustring");
  if (len < 0 || len >= 2147483647) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
  return static_cast<int32_t>(len);
}

void ustring::refuse_short_stream(int64_t delivered, int64_t announced) {
  debug::error("string stream form cut short: %lld of %lld bytes delivered", static_cast<long long>(delivered),
               static_cast<long long>(announced));
  throw server_exception(MSG_ERR_INVALID_PARAMETERS);
}

bool ustring::read(std::istream& in) {
  memtag_guard tag("ustringread");
  base_.clear();
  long long len = -1;
  if (!(in >> len)) return false;
  QK_ASSERT(len >= 0 && len < 2147483647, "ustring");
  if (len < 0 || len >= 2147483647) return false;
  in.get();  // the separator
  // Read in bounded steps, so a length the stream cannot back never allocates more than it holds.
  constexpr size_t kStep = 1 << 16;
  std::vector<char> bytes;
  while (bytes.size() < static_cast<size_t>(len)) {
    size_t want = std::min(kStep, static_cast<size_t>(len) - bytes.size());
    size_t at = bytes.size();
    bytes.resize(at + want);
    in.read(bytes.data() + at, static_cast<std::streamsize>(want));
    if (static_cast<size_t>(in.gcount()) != want) return false;
  }
  if (len > 0) memcpy(getbuffer(static_cast<int32_t>(len)), bytes.data(), bytes.size());
  return true;
}

namespace {

// The bucket hash of n bytes, each read through fold. Reads at most 24 bytes whatever the length;
// bytes count as signed values and the terminating 0 takes part, so the values match tables
// written by every earlier build.
template <class Fold>
uint32_t bucket_hash(const unsigned char* text, int32_t n, Fold fold) {
  auto at = [&](int32_t i) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(fold(text[i]))));
  };
  auto w = [&](int32_t a0, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5) {
    return 32u * at(a0) + 16u * at(a1) + 8u * at(a2) + 4u * at(a3) + 2u * at(a4) + at(a5);
  };
  const uint32_t un = static_cast<uint32_t>(n);
  if (n <= 5) return 111u * un + 13u * at(0) + at(n >= 2 ? n - 1 : 0);
  if (n <= 16)
    return 111u * un + at(0) + 2u * at(1) + 4u * at(2) + 8u * at(3) + 16u * at(4) + 32u * at(5) + 64u * at(n - 5) +
           128u * at(n - 1);
  uint32_t h = un;
  h = 64u * h + 13u * w(0, 1, 2, 3, 4, 5) + w(n, n - 1, n - 2, n - 3, n - 4, n - 5);
  h = 64u * h + 13u * w(6, 7, 8, 9, 10, 11) + w(n - 6, n - 7, n - 8, n - 9, n - 10, n - 11);
  return h;
}

}  // namespace

uint32_t ustring::hashvalue() const {
  return bucket_hash(reinterpret_cast<const unsigned char*>(c_str()), bytelength(), [](unsigned char c) { return c; });
}

uint32_t ustring::nocase_hashvalue() const {
  const int32_t n = bytelength();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c_str());
  uint64_t high = 0;
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    high |= w;
  }
  for (; i < n; ++i) high |= p[i];
  if ((high & 0x8080808080808080ull) && utf_kind() == 1) return lower().hashvalue();
  return bucket_hash(p, n, [](unsigned char c) { return bytechar::lower(c); });
}

ustrerror::ustrerror(int err) {
  // strerror's buffer is shared; the lock keeps two callers from reading each other's text.
  static std::mutex* lock = new std::mutex;
  std::lock_guard<std::mutex> hold(*lock);
  ustring::operator=(strerror(err));
}
