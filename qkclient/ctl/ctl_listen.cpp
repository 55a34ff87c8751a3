#include "ctl/ctl_listen.h"

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "base/xflag.h"

namespace {

bool listen_trace() { return debug::tracing() && xflag_bit(14, 0x400); }

}  // namespace

ctl_listen::ctl_listen(ctl_table* table) : threadbase(ustring("ctl_listen")), table_(table) {}

ctl_listen::~ctl_listen() { sockp_.clear(); }

bool ctl_listen::wait_ready(uint32_t milliseconds) const { return ready_.wait(milliseconds == 0 ? 1 : milliseconds); }

int32_t ctl_listen::wait_port(uint32_t milliseconds) const {
  return wait_ready(milliseconds) ? port_.load() : -1;
}

bool ctl_listen::is_stopping() const { return runstage::stage() >= RSTAGE_FINAL || stop_.load(); }

void ctl_listen::terminate() {
  if (listen_trace()) debug::printf("  **************** ctl_listen::terminate  ****************** ");
  output::msg(output::MSG_VERBOSE, "Terminating CTL listen thread");
  if (!stop_.load() && ready_.wait(1000)) {
    stop_ = true;
    if (listen_trace()) debug::printf("ctl_listen::terminate");
    if (sockp_) {
      if (listen_trace()) debug::printf("Closing listen sock");
      sockp_->close();
    }
    if (listen_trace()) debug::printf("Waiting for listen thread");
    join();
  }
  if (listen_trace()) debug::printf("done with ctl_listen wait");
}
