/*
 * Builds the environment for the user scripts of a work order, decides whether a given point calls
 * for a script, and hands the configured script and clauses to the script runner. Each hook
 * follows the same path: it opens a trace, fills a fresh variable table from the work order and,
 * where there is one, the target, then calls run, which adds the cancel watch. The instance hooks
 * first compare neighbouring targets to find where a server's run begins or ends. Only the
 * before-database hook turns a script's result into a decision for its caller; the others drop it.
 */
#include "sqlplugin/shell/script_hooks.h"

#include <algorithm>
#include <cstdint>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "ctl/ctl_names.h"
#include "spawn/subscript.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "text/format.h"

namespace {

// The "===>"/"<===" pair of a driver operation.
class hook_trace {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the trace; the hooks pass string
  // literals. The closing line comes from the destructor, so a hook that returns early still logs
  // its pair.
  explicit hook_trace(const char* name) : name_(name) { debug::printf("===> qksql_assist::%s", name_); }
  ~hook_trace() { debug::printf("<=== qksql_assist::%s", name_); }
  hook_trace(const hook_trace&) = delete;
  hook_trace& operator=(const hook_trace&) = delete;

 private:
  const char* name_;
};

bool known_worktype(int32_t type) {
  return type == ctl_mtype::snapup || type == ctl_mtype::restore || type == ctl_mtype::validate;
}

}  // namespace

qksql_script_hooks::qksql_script_hooks(const qksql_config_flags& options, int32_t worktype,
                                       const upath_sql& redirect_target, const plugin_summary_accum& summaries)
    : options_(options), worktype_(worktype), redirect_target_(redirect_target), summaries_(summaries) {}

// The result depends on the work type alone: a null work order still gives true for a known type,
// with only the work order type and any target variables set.
bool qksql_script_hooks::add_database_script_env(const ctl_messagep& workorder, const upath_sql& target,
                                                 qkspawn::vartable& env) const {
  env.set("VELMORA_WORKORDERTYPE", ctl_message::type_image(worktype_));
  if (workorder) {
    const pidtype pid = workorder->get_pid();
    env.set("VELMORA_CID", workorder->get_attr(ctl_attr::cid));
    env.set("VELMORA_PID", pid.image_number_first());
    env.set("VELMORA_PIDNUM", int_to_ustring(pid.number));
    env.set("VELMORA_PIDNAME", pid.get_name());
    env.set("VELMORA_WID", workorder->get_wid().image(true));
  }
  if (!target.isempty()) {
    // The instance of a redirected restore is its destination's.
    const upath_sql& server = redirect_target_.isempty() ? target : redirect_target_;
    env.set("VELMORA_TARGET", target.image(ustring("/")));
    env.set("VELMORA_INSTANCE", server.servername());
    env.set("VELMORA_DBTARGET", target.element1());
    env.set("VELMORA_VDIINSTANCE", server.instance_name());
    env.set("VELMORA_FSTARGET", target.fs_image());
  }
  return known_worktype(worktype_);
}

int32_t qksql_script_hooks::position(int32_t list_size, int32_t seqnum) const {
  return qksql_assist::index2target(worktype_, list_size, seqnum);
}

bool qksql_script_hooks::same_server(const upath_sql_list& targets, int32_t a, int32_t b) {
  const int32_t n = static_cast<int32_t>(targets.size());
  // The bounds come before the casts: a negative position turned into size_t would index far
  // outside the list.
  if (a < 0 || a >= n || b < 0 || b >= n) return false;
  return targets[static_cast<size_t>(a)].servername().equals_nocase(targets[static_cast<size_t>(b)].servername());
}

int qksql_script_hooks::run(const qkspawn::vartable& env, const stringlist& script, const stringlist& clauses) {
  subscript::cancel_watch watch;
  watch.requested = cancel_;
  // The delay an engine told to stop gets (5 s when the option is not positive), scaled.
  const int64_t seconds = options_.aftercanceldelaysecs > 0 ? options_.aftercanceldelaysecs : 5;
  // The seconds are 64-bit, so the product does not overflow for ordinary 32-bit settings, and the
  // clamp makes the result fit the unsigned field. The lower bound keeps a delay scaled down to
  // nothing at 1 ms. Unscaled, an option of 0 gives 5000 ms.
  watch.delay_ms = static_cast<uint32_t>(std::clamp<int64_t>(qk_scaled_ms(seconds * 1000), 1, INT32_MAX));
  return run_subscript_hook(&options_, env, script, clauses, ustring("qksql"), watch);
}

void qksql_script_hooks::run_at_start_script(const ctl_messagep& workorder) {
  hook_trace trace("run_at_start_script");
  // Only a restore has them: a backup's or a validation's preparation does not ask.
  if (worktype_ != ctl_mtype::restore) return;
  qkspawn::vartable env;
  add_database_script_env(workorder, upath_sql(), env);
  run(env, options_.run_at_start, options_.run_at_start_clauses);
}

void qksql_script_hooks::run_instance_script(const ctl_messagep& workorder, const target_container& list,
                                             int32_t seqnum, int32_t step, const stringlist& script,
                                             const stringlist& clauses) {
  // One local list serves the size, the position and the neighbour, so the indexes below agree
  // with each other.
  const upath_sql_list targets = list.get_list();
  const int32_t n = static_cast<int32_t>(targets.size());
  const int32_t at = position(n, seqnum);
  if (at < 0 || at >= n) return;
  // The neighbour handed out just before (or after) it on the same server: not the run's edge.
  const int32_t neighbour = seqnum + step;
  // For a backup of A/x, A/y, B/z the order is B/z, A/y, A/x. With step -1 the scripts run at 1
  // (no neighbour) and 2 (B before A), not at 3; with step 1 they run at 1 and 3, not at 2.
  if (neighbour >= 1 && neighbour <= n && same_server(targets, at, position(n, neighbour))) return;
  qkspawn::vartable env;
  add_database_script_env(workorder, targets[static_cast<size_t>(at)], env);
  run(env, script, clauses);
}

void qksql_script_hooks::run_before_instance_script(const ctl_messagep& workorder, const target_container& list,
                                                    int32_t seqnum) {
  hook_trace trace("run_before_instance_script");
  run_instance_script(workorder, list, seqnum, -1, options_.run_before_instance, options_.run_before_instance_clauses);
}

void qksql_script_hooks::run_after_instance_script(const ctl_messagep& workorder, const target_container& list,
                                                   int32_t seqnum) {
  hook_trace trace("run_after_instance_script");
  run_instance_script(workorder, list, seqnum, 1, options_.run_after_instance, options_.run_after_instance_clauses);
}

bool qksql_script_hooks::run_before_database_script(const ctl_messagep& workorder, const upath_sql& target,
                                                    ustring& reason) {
  hook_trace trace("run_before_database_script");
  qkspawn::vartable env;
  const ustring path = target.image(ustring("/"));
  // The one hook that acts on an unknown work type: it refuses the target before any script
  // starts. The reason is written only when the result is false.
  if (!add_database_script_env(workorder, target, env)) {
    reason = format_string_std("Message not of valid workorder message type (%s) for target '%s'.",
                             ctl_message::type_image(worktype_).c_str(), path.c_str());
    return false;
  }
  if (run(env, options_.run_before_database, options_.run_before_database_clauses) ==
      subscript::SKIP) {
    reason = format_string_std("run-before-database script requested target '%s' be skipped", path.c_str());
    return false;
  }
  return true;
}

void qksql_script_hooks::run_after_database_script(const ctl_messagep& workorder, const upath_sql& target,
                                                   bool transfer_succeeded) {
  hook_trace trace("run_after_database_script");
  qkspawn::vartable env;
  // The result is ignored, so an unknown work type does not keep this script from running.
  add_database_script_env(workorder, target, env);
  env.set("VELMORA_TRANSFER_SUCCESS", int_to_ustring(transfer_succeeded ? 1 : 0));
  run(env, options_.run_after_database, options_.run_after_database_clauses);
}

int32_t qksql_script_hooks::database_errorcode(const std::vector<widtype>& ids) const {
  bool all_came = !ids.empty();
  for (const widtype& id : ids) {
    int32_t code = 0;
    if (!summaries_.get_errorcode(id, code)) {
      // The search goes on after a missing wrap-up, because a failure in a later stream outranks
      // it: missing, then a failing code, returns that code; missing, then 0, returns -1.
      all_came = false;
      continue;
    }
    if (plugin_summary_accum::run_status_of_errorcode(code) != EXIT_OK) return code;
  }
  // An empty id list also gives -1, since no wrap-up vouches for the database. A success code of
  // 10000 is reported as 0.
  return all_came ? 0 : -1;
}

void qksql_script_hooks::run_at_end_for_each_database_script(const ctl_messagep& workorder,
                                                             const std::vector<widtype>& ids, const upath_sql& target) {
  hook_trace trace("run_at_end_for_each_database_script");
  qkspawn::vartable env;
  add_database_script_env(workorder, target, env);
  env.set("VELMORA_ERRORCODE", int_to_ustring(database_errorcode(ids)));
  run(env, options_.run_at_end_for_each_database,
      options_.run_at_end_for_each_database_clauses);
}

void qksql_script_hooks::run_at_end_script(const ctl_messagep& workorder) {
  hook_trace trace("run_at_end_script");
  qkspawn::vartable env;
  // The empty target leaves the target variables out, so the script sees the work order's values
  // only.
  add_database_script_env(workorder, upath_sql(), env);
  run(env, options_.run_at_end, options_.run_at_end_clauses);
}
