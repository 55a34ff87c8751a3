/*
 * Keeps a work order's targets in order and answers questions about them: look-ups go through
 * upath_sql::find, server and instance come from the first target, and two checks judge the list.
 * The is_valid() without arguments is where an empty list is reported; update_list, get_sqlserver
 * and the check against the options all go through it, so each of those calls on an empty list
 * writes the Error again. A traced object opens each operation here and writes its exit line on
 * whichever return is taken, so nested calls appear nested in the debug log.
 */
#include "sqlplugin/shell/target_container.h"

#include "diag/debug.h"
#include "diag/output.h"

namespace {

// The entry and exit lines of each operation in the debug log.
class traced {
 public:
  explicit traced(const char* operation) : operation_(operation) {
    debug::printf("===> target_container::%s", operation_);
  }
  ~traced() { debug::printf("<=== target_container::%s", operation_); }
  traced(const traced&) = delete;
  traced& operator=(const traced&) = delete;

 private:
  // Kept as a pointer, not copied: the text must outlive the object, as the string literals passed
  // here do.
  const char* operation_;
};

}  // namespace

target_container::target_container(const upath_sql_list& list) : targets_(list) { traced t("target_container"); }

target_container::target_container(const upath_sql_list& list, bool is_snapup, bool is_validate)
    : targets_(list), is_snapup_(is_snapup), is_validate_(is_validate) {
  traced t("target_container");
}

// Only the switches come from the other list. Its cached instance could be wrong for these
// targets, and its viewnum_ is not taken over either.
target_container::target_container(const upath_sql_list& list, const target_container& other)
    : targets_(list),
      is_snapup_(other.is_snapup_),
      is_pit_recovery_(other.is_pit_recovery_),
      online_recovery_(other.online_recovery_),
      is_validate_(other.is_validate_) {
  traced t("target_container");
}

bool target_container::update_list(const upath_sql_list& list) {
  traced t("update_list");
  // An empty list is stored too: when false comes back, the old targets are already gone.
  targets_ = list;
  return is_valid();
}

void target_container::add(upath_sql_list& list) {
  traced t("add");
  targets_.insert(targets_.end(), list.begin(), list.end());
  list.clear();
}

bool target_container::contains(const upath_sql& target, int32_t& position) const {
  traced t("contains");
  return upath_sql::find(targets_, target, position);
}

bool target_container::contains(const upath_sql_list& list, const upath_sql& target) {
  traced t("contains");
  int32_t position = 0;
  return upath_sql::find(list, target, position);
}

bool target_container::contains_online_recovery(const upath_sql& target) const {
  traced t("contains_online_recovery");
  if (target.isempty()) return false;
  int32_t position = 0;
  // An online file restore: no file of the PRIMARY file group was selected, so the database is
  // recovered by a pass of its own after the restores.
  return upath_sql::find(targets_, target, position) && targets_[static_cast<size_t>(position)].workflow_flag_6;
}

void target_container::set_is_snapup(bool on) {
  traced t("set_is_snapup");
  is_snapup_ = on;
}

void target_container::set_is_validate(bool on) {
  traced t("set_is_validate");
  is_validate_ = on;
}

void target_container::set_online_recovery(bool on) {
  traced t("set_online_recovery");
  online_recovery_ = on;
}

void target_container::set_is_pit_recovery() {
  traced t("set_is_pit_recovery");
  is_pit_recovery_ = true;
}

ustring target_container::viewnum() const {
  traced t("viewnum");
  return viewnum_;
}

ustring target_container::get_instance() {
  traced t("get_instance");
  // Only a non-empty instance is remembered. After a default instance or an empty list the next
  // call looks again, so a later list can still supply one.
  if (instance_.isempty() && !targets_.empty()) {
    const ustring server = targets_.front().element0();
    const int32_t slash = server.find_char(0, '\\');
    if (slash >= 0) {
      const ustring rest = server.substr(static_cast<uint64_t>(slash) + 1);
      const int32_t next = rest.find_char(0, '\\');
      // Ends at a second backslash: "host\inst\x" leaves "inst\x", next is 4, and the result is
      // "inst".
      instance_ = next < 0 ? rest : ustring(rest.c_str(), next);
    }
  }
  return instance_;
}

bool target_container::set_sqlserver(const ustring& name) {
  traced t("set_sqlserver");
  if (name.isempty()) return false;
  // With no targets the loop does nothing and the answer is still true: it tells that the name was
  // usable.
  for (upath_sql& target : targets_) target.set_servername(name);
  return true;
}

ustring target_container::get_sqlserver() const {
  traced t("get_sqlserver");
  // The check also guards front(), which is undefined on an empty vector.
  return is_valid() ? targets_.front().servername() : ustring();
}

bool target_container::is_valid() const {
  traced t("is_valid");
  if (!targets_.empty()) return true;
  output::msg(output::MSG_ERROR, "<15760>No targets after expansion!");
  return false;
}

bool target_container::is_valid(const qksql_config_flags& options) const {
  traced t("is_valid");
  if (!is_valid()) return false;
  if (options.newdbname.isempty()) return true;
  int32_t full_backups = 0;
  for (const upath_sql& target : targets_) {
    // A target without a backup key stands for its full backup.
    const ustring kind = target.element2().isempty() ? ustring("f") : target.key_kind();
    // The count rises only for kind "f", as the first test short-circuits. "s/a/f-1" with
    // "s/a/i-2" stays at 1 and passes; "s/a" with "s/b" reaches 2 and is refused.
    if (!kind.equals("f") || ++full_backups < 2) continue;
    output::msg(output::MSG_ERROR, "The restore cannot be performed if more than one database is selected.");
    return false;
  }
  return true;
}

void target_container::log_list() const {
  traced t("log_list");
  // An empty list is logged as count 0, without the Error, since is_valid() is not asked.
  output::msg(output::MSG_INFO, "Targets count %u", static_cast<unsigned>(targets_.size()));
  for (size_t i = 0; i < targets_.size(); ++i)
    output::msg(output::MSG_INFO, "    target[%u] = '%s'", static_cast<unsigned>(i), targets_[i].image("/").c_str());
}
