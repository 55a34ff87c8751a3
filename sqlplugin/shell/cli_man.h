// cli_man: the plug-in started from a shell, without the client agent (no --ctlinterface). It
// turns the flags and the free arguments of the command line into one work order (operation
// browse, backup, restore or replicate), asks the administrator server through the local agent for
// the work order of a backup, restore or replicate (adhoc_man; unless send-adhoc-request is off,
// and under a new "NAH-" id when the agent cannot be reached), hands it to a plug-in supervisor of
// its own, which runs it as in agent mode, and waits for the end: the supervisor's thread for a
// work order, the answer (at most snapupbrowsetimeoutsecs) for a browse, which it prints as a text
// table or, with --format=xml, as XML.
//
// The command line is the process's own: its work order reaches the supervisor through the door
// the agent's messages take. A supervisor that refuses the work order (this program has no driver
// for it) ends, and the run with it (EXIT_MISC).
//
// Flag values go into the work order as they were given (it travels on the enciphered control
// channel); in every trace the values of password-typed and hidden flags are masked.
//
// Thread safety: runs on the main thread only; it meets the supervisor, its driver and the
// call-home connection only through their queues and the wait for the supervisor's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ctl/ctl_callhome.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "options/baseflag.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/workorder.h"
#include "xml/xml_message.h"

// The ad-hoc request: the work order the administrator server wants run for a local one.
class adhoc_man {
 public:
  explicit adhoc_man(qksql_config_flags* options);

  // The MCS's work order for the base (a snapup or restore whose wid, or else requestwid, is the
  // base's), the base's own message when the request cannot be made or the answer does not come
  // within adhoc-timeoutsecs (under a new "NAH-" wid), or empty when the answer refuses or is no
  // work order for this request (each reported).
  ctl_messagep request_workorder(const workorder* base, ctl_callhome* callhome);

 private:
  // The base message under a new "NAH-" wid, after <12593>.
  ctl_messagep proceed_locally(const xml_messagep& base) const;

  qksql_config_flags* options_;
};

class cli_man {
 public:
  // Operation masks: the help sections of the operation (bit 64: none).
  static constexpr int32_t MASK_BROWSE = 39;
  static constexpr int32_t MASK_BACKUP = 43;
  static constexpr int32_t MASK_RESTORE = 51;
  static constexpr int32_t MASK_REPLICATE = 99;

  // wid: the run's work-order id ("COD-<ms>"); drivers: the work-order drivers this program
  // carries, for the supervisor. Unless help is asked, makes and starts the supervisor with its
  // local listener. options must outlive the object.
  cli_man(qksql_config_flags& options, const widtype& wid, qksql_assist::factory drivers);
  virtual ~cli_man();
  cli_man(const cli_man&) = delete;
  cli_man& operator=(const cli_man&) = delete;

  // The run status: 0, EXIT_BAD_FLAGS (operation, account flags or a flag the work order does not
  // take), EXIT_MISC (no work order, the supervisor refused it, a browse that failed or had no
  // answer in time) or the supervisor's exit code.
  int32_t run();

  // The text form of a browse answer: the table (columns from the header's "column" children in
  // their order, else the first item's attribute names) or the XML form.
  static ustring browse_response_text(const ustring& path, const xml_messagep& header,
                                      const std::vector<xml_messagep>& items, bool as_xml);
  // Writes that text to the user log as Info <12552>.
  static void print_browse_response(const ustring& path, const xml_messagep& header,
                                    const std::vector<xml_messagep>& items, bool as_xml);

  const widtype& wid() const { return wid_; }
  const ustring& key() const { return key_; }
  const ctl_supp& supervisor() const { return sup_; }

 private:
  // Whether the command line's flags fit the operation (named as the help names it): the flag
  // target, which names a directed restore's destination, is refused with an Error for any other
  // operation; another flag of other operations only is ignored with a Warning.
  bool operation_takes_its_flags(const char* operation) const;
  void build_workorder(int32_t type);
  int32_t set_flags();
  int32_t forward_ignored_cli_flags();
  // The run status; a browse's answer in answer.
  int32_t send_workorder(ctl_messagep* answer);
  int32_t do_browse();
  int32_t do_backup(int32_t type);

  const int32_t kind_ = 6;
  const int32_t family_ = 3000;
  ustring program_name_;
  std::vector<baseflagp> tool_flags_;
  qksql_config_flags& options_;
  ctl_table table_;
  pidtype pid_;
  widtype wid_;
  ctl_supp sup_;
  workorderp workorder_;
  ustring key_;
  int32_t operation_mask_ = 0;
  // Set on the supervisor's thread when it found no driver for the work order.
  std::atomic<bool> refused_{false};
};
