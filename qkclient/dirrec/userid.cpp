/*
 * Keeps id-to-name tables, turns them into text lines and back, and hands out ids for account
 * names. An account name first goes through a mapper, which yields its number, and the pair then
 * goes into the matching process-wide table, where the first name stored for an id stays. The
 * simulator is reached through an atomic pointer, with a mutex around its creation and release.
 * References from instance() end with release.
 */
#include "dirrec/userid.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/debug.h"
#include "file/filemem.h"
#include "text/format.h"
#include "text/stringlist.h"

// ---- associd

associd::~associd() = default;

void associd::clear() {
  debug::printf("associd::clear: clearing all entries");
  ids_.clear();
}

// The early return spares a present id the name_for_id call and its trace line. If another thread
// adds the id between the two steps, add leaves that thread's name in place.
void associd::ensure(int32_t id) {
  if (ids_.exists(id)) return;
  add(id, name_for_id(id));
}

void associd::add(int32_t id, const ustring& name) {
  ustring present;
  ids_.add(id, name, present);
}

ustring associd::name_of(int32_t id) const {
  ustring name;
  ids_.lookup(id, name);
  return name;
}

namespace {

// Appends one "%d:%s\n" line per entry to a growable memory file.
class dumpcallback : public tassoc<scalar<int>, ustring>::iterator {
 public:
  dumpcallback() { list_.attach(new filelist(0)); }
  // Returning 0 lets the walk go on to the next entry.
  int visit(const scalar<int>& id, ustring& name) override {
    list_.append_string(format_string("%d:%s\n", id.get(), name.c_str()));
    return 0;
  }
  const fileref& list() const { return list_; }

 private:
  fileref list_;
};

// The first piece of a line as C's "%d" reads it: blanks, a sign and digits; 0 when there is no
// number. A number beyond 32 bits keeps its low 32 bits.
int32_t id_of_piece(const ustring& piece) {
  const char* text = piece.c_str();
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  // An end still at text means no digits were read. The cast through uint32_t keeps the low half:
  // 4294967301 becomes 5, while -12 stays -12.
  return end == text ? 0 : static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

fileref associd::to_file() {
  debug::printf("associd::to_file: creating fileref for %d elements", count());
  dumpcallback dump;
  ids_.for_each(dump);
  return dump.list();
}

bool associd::from_file(const fileref& file) {
  debug::printf("associd::from_file: loading from fileref");
  const stringlist lines = file.to_ustring().split('\n', true);
  for (int32_t i = 0; i < lines.size(); ++i) {
    if (lines[i].isempty()) continue;
    const stringlist pieces = lines[i].split_quoted(':');
    if (pieces.isempty()) continue;
    // A line such as "9" gives one piece, so the size is tested before pieces[1] is read.
    add(id_of_piece(pieces[0]), pieces.size() > 1 ? pieces[1] : ustring());
  }
  debug::printf("associd::from_file: loaded %d elements", count());
  return true;
}

// ---- userid and groupid

ustring userid::name_for_id(int32_t id) {
  // No source of names here: an id nothing registered keeps the empty name. Common for the owners
  // of files, so a trace line, not an assertion.
  debug::printf("userid::name_for_id: no name registered for user id %d", id);
  return ustring();
}

ustring groupid::name_for_id(int32_t id) {
  debug::printf("groupid::name_for_id: no name registered for group id %d", id);
  return ustring();
}

userid& user_table() {
  // The language runs this initialiser once even when threads race. The table is never deleted, so
  // code that runs during static destruction can still use it.
  static userid* const table = new userid;
  return *table;
}

groupid& group_table() {
  static groupid* const table = new groupid;
  return *table;
}

// ---- passwdsimulator

namespace {

std::mutex simulator_lock;
std::atomic<passwdsimulator*> simulator_instance{nullptr};

}  // namespace

passwdsimulator& passwdsimulator::instance() {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished object, without taking the lock.
  if (passwdsimulator* made = simulator_instance.load(std::memory_order_acquire)) return *made;
  std::lock_guard<std::mutex> hold(simulator_lock);
  // A second look under the lock, since another thread may have made the instance while this one
  // waited.
  if (passwdsimulator* made = simulator_instance.load(std::memory_order_acquire)) return *made;
  auto* made = new passwdsimulator;
  // Done before the pointer is published, so no other thread can take id 0 first.
  made->user_id("unknown");
  made->group_id("unknown");
  simulator_instance.store(made, std::memory_order_release);
  return *made;
}

void passwdsimulator::release() {
  passwdsimulator* made = nullptr;
  {
    std::lock_guard<std::mutex> hold(simulator_lock);
    // Only the exchange needs the lock. Of two concurrent calls one gets the pointer and the other
    // null, so the object is deleted once.
    made = simulator_instance.exchange(nullptr, std::memory_order_acq_rel);
  }
  delete made;
}

passwdsimulator::~passwdsimulator() {
  passwdsimulator* self = this;
  // Clears the pointer only if it still names this object. After release it is already null or
  // names a newer instance, and then stays as it is.
  simulator_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

int32_t passwdsimulator::id_of(name_idmapper& mapper, associd& table, const ustring& account) {
  const auto id = static_cast<int32_t>(mapper.get_id(account));
  // Repeated for known accounts too, where it changes nothing.
  table.add(id, account);
  return id;
}

int32_t passwdsimulator::user_id(const ustring& account) { return id_of(users_, user_table(), account); }

int32_t passwdsimulator::group_id(const ustring& account) { return id_of(groups_, group_table(), account); }

// Lists the mapper, not the table, so entries added to the table by other means do not appear.
fileref passwdsimulator::dump(const name_idmapper& mapper) {
  formatcallback lines;
  mapper.walk(lines);
  fileref out;
  out.from_ustring(lines.get_text());
  return out;
}

fileref passwdsimulator::dump_users() { return dump(users_); }

fileref passwdsimulator::dump_groups() { return dump(groups_); }
