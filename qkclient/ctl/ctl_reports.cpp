/*
 * Holds one process-wide pointer to the function that builds the finish record's text, and writes
 * that text to the log it is given.
 */
#include "ctl/ctl_reports.h"

#include <atomic>

#include "base/debug.h"
#include "base/output.h"

namespace ctl_reports {
namespace {

std::atomic<workorder_finished_maker> g_workorder_finished{nullptr};

}  // namespace

void install(workorder_finished_maker maker) { g_workorder_finished.store(maker, std::memory_order_release); }

void write_workorder_finished(ctl_worklog& log, const widtype& wid, const pidtype& pid, datetime start, datetime finish,
                              int32_t errorcode, const ustring& errormessage, const ustring& errorrealm) {
  // Loaded once, so the null test and the call below use the same pointer even when install runs
  // in between.
  const workorder_finished_maker maker = g_workorder_finished.load(std::memory_order_acquire);
  if (!maker) {
    debug::error(
        "ctl_reports: no workorder_finished report installed, the end of workorder %s (exit code %d) is not "
        "recorded in its log",
        wid.image().c_str(), errorcode);
    return;
  }
  log.write(output::INFO, maker(wid, pid, start, finish, errorcode, errormessage, errorrealm));
}

}  // namespace ctl_reports
