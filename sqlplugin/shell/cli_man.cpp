/*
 * Turns one command line into one work order, runs it through a supervisor living in the same
 * process, and reports the outcome as an exit code. The constructor makes the ids and the
 * supervisor; run() picks the operation, and building the order, adding the flags, forwarding the
 * ignored ones and sending then follow in that order, each step working on the shared workorder_
 * and operation_mask_. A backup, restore or replicate first passes through adhoc_man, which may
 * swap the local order for the server's, while a browse goes straight to the supervisor's agent
 * queue. The main thread then waits for the supervisor's thread or, for a browse, for an answer
 * that is laid out as a table or XML.
 */
#include "sqlplugin/shell/cli_man.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/xflag.h"
#include "ctl/ctl_queue.h"
#include "ctl/ctl_state.h"
#include "diag/output.h"
#include "net/ipaddr.h"
#include "options/cid_ticket.h"
#include "options/flag_secrets.h"
#include "options/flags.h"
#include "options/uapp.h"
#include "options/uflags_ext.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/shell/qksql_app.h"
#include "sqlplugin/shell/qksql_ctl_sup.h"
#include "text/format.h"

namespace {

// The application type of this program.
constexpr int32_t kProgramType = 11;

// The traces of the flags put into the work order: bit 0x4000 of debug word 27.
bool flag_tracing() { return xflag_bit(27, 0x4000); }

// A wait given in seconds, shortened by QK_TIME_SCALE like every protocol wait; at least a second
// (a queue's 0 would wait without limit).
uint32_t scaled_wait_seconds(int32_t seconds) {
  // The seconds are widened to 64 bits before the multiplication, so a large flag value cannot
  // overflow. Zero and negative values count as one second.
  const int64_t ms = qk_scaled_ms(static_cast<int64_t>(std::max(seconds, 1)) * 1000);
  // Rounds up to whole seconds, so scaling never cuts a wait to less than was computed: 2500 ms
  // gives 3499 / 1000 = 3, and 300 ms gives 1.
  return static_cast<uint32_t>(std::max<int64_t>((ms + 999) / 1000, 1));
}

// The message's log image with one entry per line, for the traces; a null message gives an empty
// text.
ustring cli_message_text(const ctl_messagep& message) {
  ustring text;
  if (message) message->log_image(text, "\n");
  return text;
}

// The value a flag puts into the work order: a secret's own text, not its masked image.
ustring clear_value(const baseflag* flag) {
  // A string flag is read through its variable, since its printed image may be masked. The other
  // flag types hand over their image, so a new secret-bearing type that does not derive from
  // stringflag would need a case here.
  if (const auto* text = dynamic_cast<const stringflag*>(flag)) return *text->var;
  return flag->value_image();
}

// The slice in which the ad-hoc request's wait looks whether its connection has ended (a queue's
// wait is in whole seconds).
constexpr uint32_t kAnswerSliceSeconds = 1;

// The characters a display counts: UTF-8 characters when the text holds bytes above 127.
int32_t display_length(const ustring& text) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: the two bytes C3 A9
  // make one character. The count is of code points, so a double-width or combining character also
  // counts as one.
  int32_t n = 0;
  for (const char* p = text.c_str(); *p; ++p)
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++n;
  return n;
}

// "  %*s  ": the text right-aligned in the width, two blanks on either side; a text of more bytes
// than characters gets its width raised by the difference, so multi-byte text lines up.
void append_cell(std::string& out, const ustring& text, int32_t width) {
  // The padding is worked out in characters, not bytes: a text of 2 characters in 3 bytes gets 4
  // blanks in a width of 6, and the cell takes 2 + 6 + 2 = 10 places. A text wider than the column
  // is written whole. The comparison also keeps a negative difference from becoming a huge
  // unsigned count.
  const int32_t shown = display_length(text);
  out += "  ";
  if (shown < width) out.append(static_cast<size_t>(width - shown), ' ');
  out += text.to_std();
  out += "  ";
}

// A work order's own message: its element with its sections.
xml_messagep own_message(const workorder& order) { return order.merge_into_message(xml_messagep()); }

// One column of the browse table: key is the attribute read from each item, header is the title
// shown. The width is counted in characters and grows to the widest value while the rows are
// collected.
struct browse_column {
  ustring key;
  ustring header;
  int32_t width = 0;
};

}  // namespace

// ---- adhoc_man ----

adhoc_man::adhoc_man(qksql_config_flags* options) : options_(options) {
  // A null pointer is traced here and tolerated later: request_workorder then acts as if the
  // ad-hoc request were switched off.
  if (!options_) debug::printf("adhoc_man ctor received null flags");
}

// The fallback for a request that could not be sent or got no answer. The order is run as it was
// built, but under a fresh id, so it does not go by the id the request was made with.
ctl_messagep adhoc_man::proceed_locally(const xml_messagep& base) const {
  output::msg(output::MSG_INFO, "<12593>Unable to contact the MCS, proceeding with operation");
  ctl_messagep message(new ctl_message(base));
  const widtype old = message->get_wid();
  const widtype fresh = widtype::new_nah();
  message->set_wid(fresh);
  debug::printf("adhoc_man::request_workorder reset wid from '%s' to '%s'", old.image(true).c_str(),
                fresh.image(true).c_str());
  return message;
}

// Sends the base order as the argument of an ad-hoc request and waits on a queue made for this one
// call. Silence and refusal are kept apart: with no answer the local order is run, while an answer
// that refuses or does not fit gives an empty message and the caller stops.
ctl_messagep adhoc_man::request_workorder(const workorder* base, ctl_callhome* callhome) {
  const xml_messagep base_message = base ? own_message(*base) : xml_messagep();
  if (!base_message) {
    output::msg(output::MSG_ERROR, "<12590>adhoc_man::request_workorder received null base workorder");
    return ctl_messagep();
  }
  // The base goes back with its id untouched. With the request switched off, the constructor of
  // cli_man has already given the run a "NAH-" id, so none is made here.
  if (!options_ || !options_->send_adhoc_request) {
    output::msg(output::MSG_INFO, "<12591>Not requesting a workorder from the MCS");
    return ctl_messagep(new ctl_message(base_message));
  }

  const ctl_messagep local(new ctl_message(base_message));
  // The id is noted before the request leaves; the reply is matched against it further down.
  const widtype expected = local->get_wid();
  ctl_messagep request(new ctl_message(ctl_message::type::adhoc_request));
  request->set_arg_adhoc_request(local);
  request->set_ack(true);
  const ctl_queuep replies(new ctl_queue(format_string_std("adhoc_man queue %s", request->getkey().c_str())));
  output::msg(output::MSG_INFO, "<12592>Sending adhoc request to the MCS");
  // A null callhome counts as a failed send and leads to the local run, not to an error.
  const ctl_queue::retcode sent = callhome ? callhome->send(request, replies) : ctl_queue::null_ret;
  if (sent != ctl_queue::enqueued_ret) {
    debug::printf("adhoc_man::request_workorder ctl_callhome request failed with '%s'",
                  ctl_queue::retcode_image(sent));
    return proceed_locally(base_message);
  }

  // The answer is awaited for adhoc-timeoutsecs, in slices: a request whose connection has failed
  // (nobody to connect to, or the connection gone) gets no answer, and the wait ends at once.
  ctl_messagep reply;
  // dequeue fills a queue handle along with the message; nothing here replies to the reply, so it
  // is left unused.
  ctl_queuep ignored;
  // The deadline is on the steady clock, so setting the system's time during the wait neither
  // shortens nor lengthens it.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::seconds(scaled_wait_seconds(options_->adhoc_timeoutsecs));
  // Starting from the timeout code lets the loop begin; any other code from dequeue, a reply or a
  // failure, ends it.
  ctl_queue::retcode got = ctl_queue::timeout_ret;
  bool connection_ended = false;
  while (got == ctl_queue::timeout_ret) {
    // The end of the connection is read before the queue is counted. In the other order, an answer
    // arriving between the two reads, with the connection ending right after it, would be taken
    // for no answer and the order run locally.
    const bool ended = callhome && callhome->has_ended();
    if (ended && replies->count() == 0) {
      connection_ended = true;
      break;
    }
    // Checked before each slice, so a slice begun just before the deadline may run up to a second
    // past it.
    if (std::chrono::steady_clock::now() >= until) break;
    got = replies->dequeue(reply, ignored, kAnswerSliceSeconds);
  }
  if (got != ctl_queue::dequeued_ret || !reply) {
    // This case is tested first because got still holds the timeout code when the loop was left
    // for an ended connection; the trace would otherwise blame the timeout.
    if (connection_ended)
      debug::printf("adhoc_man::request_workorder the connection to the agent has ended: no answer will come");
    else if (got == ctl_queue::timeout_ret)
      debug::printf("adhoc_man::request_workorder adhoc request timeout");
    else
      debug::printf("adhoc_man::request_workorder dequeue failed with '%s'", ctl_queue::retcode_image(got));
    return proceed_locally(base_message);
  }

  switch (reply->get_type()) {
    case ctl_message::type::snapup:
    case ctl_message::type::restore: {
      const widtype wid = reply->get_wid();
      // The server may answer with an order under an id of its own that names the request in
      // requestwid, so either match is enough. An order matching neither is not run, and the local
      // one is not run in its place.
      if (wid == expected || reply->get_requestwid() == expected) return reply;
      output::msg(output::MSG_ERROR, "Workorder received is not the response to the original request");
      debug::printf("adhoc_man::request_workorder got workorder with wid '%s' but was expecting '%s'",
                    wid.image(true).c_str(), expected.image(true).c_str());
      return ctl_messagep();
    }
    // The request itself came back. It may be unreadable, carry an error number, or carry number
    // 0, which is just an acknowledgement. None of these is an order to run, so each is reported
    // and ends in an empty message.
    case ctl_message::type::adhoc_request: {
      int32_t number = 0;
      ustring reply_type, status, text;
      if (!reply->get_res_adhoc_request(number, reply_type, status, text)) {
        output::msg(output::MSG_ERROR, "Failed to process CTL workorder request response");
      } else if (number != 0) {
        output::msg(output::MSG_ERROR, "Workorder request failed (Error %d): %s", number, text.c_str());
      } else {
        debug::printf("adhoc_man::request_workorder received adhoc_request back without error, must be ack:\n%s",
                      cli_message_text(reply).c_str());
        output::msg(output::MSG_ERROR,
                    "Internal message routing error: expected workorder, but received request acknowledgement "
                    "instead");
      }
      return ctl_messagep();
    }
    default:
      debug::printf("adhoc_man::request_workorder received invalid ctl_message type(%s) from adhoc response:\n%s",
                    ctl_message::type_image(reply->get_type()).c_str(), cli_message_text(reply).c_str());
      output::msg(output::MSG_ERROR, "Workorder request failed, invalid response");
      return ctl_messagep();
  }
}

// ---- cli_man ----

cli_man::cli_man(qksql_config_flags& options, const widtype& wid, qksql_assist::factory drivers)
    : program_name_(program_name_of_type(kProgramType)), options_(options), pid_(ustring(), -1), wid_(wid) {
  // Collected once: each collection appends the program's flags again, and a flag listed twice
  // went into the work order twice.
  tool_flags_ = options_.tool_flags(kProgramType);
  // When help is asked for, the constructor stops below this trace: no supervisor is made, key_
  // stays empty and pid_ keeps its placeholder of -1. run() must therefore answer help before
  // anything else.
  debug::printf("cli_man::cli_man() flags.ctlinterface=\"%s\"", options_.ctlinterface.c_str());
  if (options_.help || options_.helpx) return;
  pid_ = pidtype(family_, kind_);
  // The id has to be final before the key is made, because the key is built from it and
  // build_workorder puts both into the message.
  if (!options_.send_adhoc_request) wid_ = widtype::new_nah();
  key_ = ctl_message::make_key(pid_, wid_, ustring());
  // A work order the supervisor finds no driver for ends its loop: nothing else would.
  qksql_assist::factory guarded = [this, drivers = std::move(drivers)](int32_t type, ctl_table& table,
                                                                      qksql_config_flags& o,
                                                                      const ctl_messagep& message) {
    // An empty factory is treated like one that finds no driver.
    qksql_assistp driver = drivers ? drivers(type, table, o, message) : qksql_assistp();
    if (!driver) {
      // The flag is set before the inbox is terminated: that ends the supervisor's loop and lets
      // the main thread out of its join, after which it reads the flag.
      refused_.store(true);
      if (const ctl_queuep inbox = table.get_sup_recvq()) inbox->terminate(false);
    }
    return driver;
  };
  sup_ = qksql_ctl_sup::create(pid_, widtype::parse(options_.ctlinterface), options_, table_, std::move(guarded));
}

cli_man::~cli_man() {
  key_ = ustring();
  workorder_.clear();
  // The table's end terminates the supervisor; a browse leaves it running.
  sup_.clear();
}

// Maps the operation's name, in any letter case, to a mask and a message type. The mask must be
// set before the flags are checked, since both that check and set_flags select by it.
int32_t cli_man::run() {
  if (options_.help || options_.helpx) return print_operation_help(options_);
  const ustring& op = options_.operation;
  if (op.equals_nocase("browse")) {
    operation_mask_ = MASK_BROWSE;
    if (!operation_takes_its_flags("browse")) return EXIT_BAD_FLAGS;
    return do_browse();
  }
  const bool backup = op.equals_nocase("backup"), restore = op.equals_nocase("restore"),
             replicate = op.equals_nocase("replicate");
  // The account flags are demanded for these three operations; a browse runs without them.
  if (backup || restore || replicate) {
    if (!options_.verify_required_acnt_flags()) {
      output::msg(output::MSG_ERROR,
                  "Missing required authentication parameter(s): 'id', 'password' and 'account' flags must be "
                  "specified");
      return EXIT_BAD_FLAGS;
    }
    operation_mask_ = backup ? MASK_BACKUP : restore ? MASK_RESTORE : MASK_REPLICATE;
    if (!operation_takes_its_flags(backup ? "backup" : restore ? "restore" : "replicate")) return EXIT_BAD_FLAGS;
    // A replicate is sent as a snapup, like a backup. Within this class the two differ by the
    // mask, and so by the flags that get into the order.
    return do_backup(restore ? ctl_message::type::restore : ctl_message::type::snapup);
  }
  output::msg(output::MSG_ERROR, "<12550>Invalid or missing operation type.");
  output::msg(output::MSG_INFO, "<12551>Re-run program with the --help flag specified for a list of available options.");
  return EXIT_BAD_FLAGS;
}

bool cli_man::operation_takes_its_flags(const char* operation) const {
  // The targets of a backup and the path of a browse are the command line's free arguments; the
  // flag target is the destination of a directed restore. Taken as the targets' place, it once
  // left the work order without targets (every database of the host) and sent every statement to
  // the instance it named.
  if (!options_.target.isempty() && (operation_mask_ & SECTION_RESTORE) == 0) {
    if (operation_mask_ == MASK_BROWSE)
      output::msg(output::MSG_ERROR,
                  "The flag --target names the destination of a directed restore (--operation=restore) and means "
                  "nothing to a browse: the path a browse lists is the command line's free argument (qksql "
                  "--operation=browse [Options] SQLDEMO); nothing was run");
    else
      output::msg(output::MSG_ERROR,
                  "The flag --target names the destination of a directed restore (--operation=restore) and means "
                  "nothing to a %s: the databases it works on are the command line's free arguments (qksql "
                  "--operation=%s [Options] SQLDEMO/Sales SQLDEMO/Inventory), and with none every database of the "
                  "host; nothing was run",
                  operation, operation);
    return false;
  }
  // Any other flag of another operation is left out of the work order, and said so, with the help
  // that lists the operation's flags: its own, or the whole help for one that has none.
  const int32_t operations = SECTION_BROWSE | SECTION_BACKUP | SECTION_RESTORE;
  // The hint in the warnings names the operation's own help page where one exists, so the command
  // shown can be run as printed.
  const std::string help = uflags_ext::has_operation_help(ustring(operation))
                               ? "qksql --help --operation=" + std::string(operation)
                               : std::string("qksql --help");
  for (const baseflagp& handle : tool_flags_) {
    const baseflag* flag = handle.get();
    if (!flag || !flag->wasset) continue;
    // A flag tied to none of the three operations passes silently, and so does one sharing a bit
    // with the current operation. What remains gets the warning: in a restore, for example, a flag
    // with the backup bit and no bit of MASK_RESTORE.
    const int32_t mask = options_.get_section_mask(flag);
    if ((mask & operations) == 0 || (mask & operation_mask_) != 0) continue;
    output::msg(output::MSG_WARNING, "The flag --%s is not an option of a %s (%s lists them): it is ignored",
                flag->name.c_str(), operation, help.c_str());
  }
  return true;
}

// The order must exist before flags can be added to it, and a nonzero code from either flag step
// ends the run before anything is sent.
int32_t cli_man::do_backup(int32_t type) {
  build_workorder(type);
  if (const int32_t code = set_flags()) return code;
  if (const int32_t code = forward_ignored_cli_flags()) return code;
  return send_workorder(nullptr);
}

int32_t cli_man::do_browse() {
  build_workorder(ctl_message::type::browse_contents);
  if (const int32_t code = set_flags()) return code;
  if (const int32_t code = forward_ignored_cli_flags()) return code;
  ctl_messagep answer;
  const int32_t code = send_workorder(&answer);
  pidtype pid;
  ustring path;
  int32_t maxelems = 0;
  std::vector<xml_messagep> items;
  xml_messagep header;
  // Read before the code is looked at, because a failed browse can still bring an answer, whose
  // path and reason serve the error message.
  if (answer) answer->get_res_browse_contents(pid, path, maxelems, items, header);
  if (code != 0) {
    // With no path in the answer, or no answer at all, the message names the path as it was typed.
    if (path.isempty() && !options_.args.isempty()) path = options_.args[0];
    // The answer's reason names what the path's level holds.
    const ustring why = answer ? answer->get_attr(ctl_message::attr::errdesc) : ustring();
    if (why.isempty())
      output::msg(output::MSG_ERROR, "Specified path '%s' does not exist or is not accessible", path.c_str());
    else
      output::msg(output::MSG_ERROR, "Specified path '%s' does not exist or is not accessible: %s", path.c_str(),
                  why.c_str());
    return code;
  }
  print_browse_response(path, header, items, options_.format.equals_nocase("xml"));
  return code;
}

void cli_man::build_workorder(int32_t type) {
  ctl_messagep message(new ctl_message(type));
  message->setkey(key_);
  message->set_pid(pid_);
  message->set_wid(wid_);
  // For the client id "0" the cid file is read first, with the options handed over; clientid is
  // then read for the header, so this must stay ahead of set_cid. The server id it fills in is not
  // used here.
  if (options_.clientid.equals_nocase("0")) {
    ustring server_id;
    read_cid_file(options_, server_id);
  }
  message->set_cid(id_record(options_.clientid));
  if (type == ctl_message::type::browse_contents) {
    if (options_.args.size() > 1)
      output::msg(output::MSG_WARNING,
                  "<12553>Only one browse target can be specified at a time. Additional targets will be ignored.");
    // A browse carries its path in the request's own arguments and returns before the target list
    // is built. Without a free argument the path is empty.
    message->set_req_browse_contents_msgver5(pid_, options_.args.isempty() ? ustring() : options_.args[0]);
    workorder_ = workorderp(new workorder(message->element()));
    return;
  }
  if (type == ctl_message::type::restore)
    message->set_req_restore(pid_, wid_);
  else
    message->set_req_snapup(pid_, wid_);
  workorder_ = workorderp(new workorder(message->element()));
  workorder_->clear_targetlist();
  for (const ustring& target : options_.args) workorder_->add_elem(target);
  // An order without free arguments still gets a targetlist section, an empty one. No targets
  // means every database of the host, as the error text for --target tells the user.
  if (!workorder_->get_section(workorder::section_type::targetlist))
    workorder_->set_section(workorder::section_type::targetlist, xml_messagep(new xml_message(ustring("targetlist"))));
}

// Copies the flags set by the user into the order. A flag the order refuses is reported and the
// loop goes on, so one run names all the bad flags before EXIT_BAD_FLAGS stops it.
int32_t cli_man::set_flags() {
  int32_t result = EXIT_OK;
  for (const baseflagp& handle : tool_flags_) {
    const baseflag* flag = handle.get();
    if (!flag || !flag->wasset) continue;
    const int32_t mask = options_.get_section_mask(flag);
    if ((mask & operation_mask_) == 0) continue;
    const ustring& name = flag->name;
    // These four stay out of the order even when their mask fits the operation.
    if (name == "ctlcallport" || name == "ctlinterface" || name == "flagfile" || name == "logfile") continue;
    const ustring value = clear_value(flag);
    // Flags of the account section become directives; the others go into the free-form section.
    const workorder::section_type section =
        (mask & SECTION_ACCOUNT) ? workorder::section_type::directives : workorder::section_type::free_form;
    // Common flags are filed under 0, the plug-in's own under its family and kind: 3000 + 6 =
    // 3006.
    const int32_t pidnum = options_.is_common_flag(flag) ? 0 : family_ + kind_;
    if (flag_tracing())
      debug::printf("cli_man::set_flags() adding --%s=%s to workorder %s", name.c_str(),
                    shown_image(flag, value).c_str(), workorder::section_type_image(section).c_str());
    if (!workorder_->addflag(section, name, value, pidnum, flag->xml_type())) {
      output::msg(output::MSG_ERROR,
                  "The \"%s\" options is not a valid %s option. Use the --help command or check manual for valid "
                  "options.",
                  name.c_str(), program_name_.c_str());
      debug::printf("Failed to set workorder flag %s to value %s", name.c_str(), shown_image(flag, value).c_str());
      result = EXIT_BAD_FLAGS;
    }
  }
  return result;
}

int32_t cli_man::forward_ignored_cli_flags() {
  int32_t result = EXIT_OK;
  // The clear values go into the work order, the masked ones into the traces.
  const stringlist forwarded = options_.forward_ignored_flags(ustring("tool_none"), true);
  const stringlist shown = options_.forward_ignored_flags(ustring("tool_none"), false);
  for (int32_t i = 0; i < forwarded.size(); ++i) {
    const ustring& text = forwarded[static_cast<uint64_t>(i)];
    // The two lists are matched by position. Should the masked one be shorter, the trace shows an
    // empty value and never falls back to the clear one.
    const ustring& image = i < shown.size() ? shown[static_cast<uint64_t>(i)] : ustring();
    // The first equals sign splits the text, so x=a=b has the name x. A text without one is a name
    // with an empty value.
    const int32_t eq = text.find_char(0, '=');
    const ustring name = eq < 0 ? text : text.substr(0, static_cast<uint64_t>(eq));
    const ustring value = eq < 0 ? ustring() : text.substr(static_cast<uint64_t>(eq) + 1, 0);
    const int32_t shown_eq = image.find_char(0, '=');
    const ustring shown_value = shown_eq < 0 ? ustring() : image.substr(static_cast<uint64_t>(shown_eq) + 1, 0);
    if (flag_tracing())
      debug::printf("cli_man::forward_ignored_cli_flags() adding --%s=%s to workorder directives", name.c_str(),
                    shown_value.c_str());
    if (!workorder_->add_agent_directive(name, value, 0, ustring())) {
      output::msg(output::MSG_ERROR, "The option \"%s\" is not supported by %s.", name.c_str(),
                  program_name_.c_str());
      debug::printf("Failed to forward ignored flag to workorder %s with value %s", name.c_str(),
                    shown_value.c_str());
      result = EXIT_BAD_FLAGS;
    }
  }
  return result;
}

// Hands the order to the supervisor and waits for the outcome. The result starts as EXIT_MISC and
// keeps it if the order cannot be queued.
int32_t cli_man::send_workorder(ctl_messagep* answer) {
  // The agent queue belongs to the derived supervisor class, hence the cast. It gives null for
  // another kind of supervisor and also when none was made.
  const auto* plugin_sup = dynamic_cast<const qksql_ctl_sup*>(sup_.get());
  if (!plugin_sup || !workorder_) {
    output::msg(output::MSG_ERROR, "No plug-in supervisor could be made for work order %s: nothing is run",
                wid_.image(true).c_str());
    return EXIT_MISC;
  }
  const ctl_statep state(
      new ctl_state(id_record(options_.clientid), pid_, wid_, ustring(), sup_->get_send_queue(), plugin_sup->agent_queue()));
  int32_t result = EXIT_MISC;
  {
    // No agent to call home to is the announced local run (<12593>), not a failure.
    ctl_callhome callhome(&table_, state, ipaddr(ustring("127.0.0.1"), options_.ctlcallport), key_, true);
    ctl_messagep message;
    if (operation_mask_ == MASK_BROWSE) {
      message = ctl_messagep(new ctl_message(own_message(*workorder_)));
    } else {
      // The flag id is taken off a second order made for the request. The local fallback is built
      // from this same order, so it runs without that flag too.
      workorder local(own_message(*workorder_));
      local.removeflag(ustring("id"));
      message = adhoc_man(&options_).request_workorder(&local, &callhome);
      if (!message) {
        output::msg(output::MSG_ERROR, "<12554>No valid workorder for this operation");
        // The connection is terminated on this early way out as well as at the end of the block.
        callhome.terminate();
        return EXIT_MISC;
      }
      // What the work order must not carry on is taken out; what it lacks of the local one's header
      // is copied in.
      ctl_message::scrub_adhoc_workorder(message);
      xml_message::copy_attributes(*message->element(), *workorder_->get_message());
    }
    const ctl_queuep replies(new ctl_queue(ustring("CLI_retq")));
    debug::printf("Request:\n%s\n", cli_message_text(message).c_str());
    if (plugin_sup->agent_queue()->enqueue(message, replies) == ctl_queue::enqueued_ret) {
      if (operation_mask_ == MASK_BROWSE) {
        debug::printf("Waiting for browse response");
        ctl_messagep reply;
        ctl_queuep ignored;
        // A browse waits for its answer and not for the supervisor's thread, which does not end
        // after a browse; a join here would hang.
        const ctl_queue::retcode got =
            replies->dequeue(reply, ignored, scaled_wait_seconds(options_.snapupbrowsetimeoutsecs));
        if (got == ctl_queue::dequeued_ret && reply) {
          if (answer) *answer = reply;
          result = sup_->get_exit_code();
        } else {
          output::msg(output::MSG_ERROR, "No browse answer came within %d seconds (--snapupbrowsetimeoutsecs)",
                      options_.snapupbrowsetimeoutsecs);
          result = EXIT_MISC;
        }
      } else {
        debug::printf("Waiting on sup object");
        sup_->join();
        // Read after the join, when the supervisor's thread can no longer change it. A refusal
        // outranks the supervisor's own exit code.
        result = refused_.load() ? EXIT_MISC : sup_->get_exit_code();
      }
    }
    callhome.terminate();
  }
  return result;
}

ustring cli_man::browse_response_text(const ustring& path, const xml_messagep& header,
                                      const std::vector<xml_messagep>& items, bool as_xml) {
  // Without items no columns are set up: the table form is then just two line ends, and the XML
  // form a browse element with its path and no children.
  std::vector<browse_column> columns;
  if (!items.empty()) {
    const std::vector<xml_messagep> described = header ? header->get_children(ustring("column")) : std::vector<xml_messagep>();
    if (!described.empty()) {
      // Columns are placed by their order value, counted from 1, and not by their position in the
      // header. For each number the first match wins, so a repeated order or one beyond the count
      // is dropped: orders 2, 1, 5 give two columns, the second described and then the first.
      for (size_t n = 1; n <= described.size(); ++n) {
        for (const xml_messagep& c : described) {
          if (c->get_unescaped(ustring("order")).toint() != static_cast<int32_t>(n)) continue;
          columns.push_back({c->get_unescaped(ustring("xmltag")), c->get_unescaped(ustring("name")), 0});
          break;
        }
      }
    } else if (items.front()) {
      // Without a described header the first item sets the columns; attributes found just in later
      // items do not appear.
      for (const ustring& name : items.front()->keys()) columns.push_back({name, name, 0});
    }
  }
  for (browse_column& c : columns) c.width = display_length(c.header);

  xml_messagep browse(new xml_message(ustring("browse")));
  browse->set(ustring("path"), path);
  std::vector<std::vector<ustring>> rows;
  // One pass fills both forms and widens the columns. The table can be written only afterwards,
  // since the last row may still change a width.
  for (const xml_messagep& item : items) {
    if (!item) continue;
    // The row keeps the item's tag but takes just the attributes that are columns, so the XML form
    // shows the same fields as the table.
    xml_messagep row(new xml_message(item->tag));
    std::vector<ustring> cells;
    for (browse_column& c : columns) {
      const ustring value = item->get_unescaped(c.key);
      row->set(c.key, value);
      cells.push_back(value);
      c.width = std::max(c.width, display_length(value));
    }
    browse->add_child(row);
    rows.push_back(std::move(cells));
  }
  if (as_xml) return browse->write_to_string("\n", true);

  std::string out;
  for (const browse_column& c : columns) append_cell(out, c.header, c.width);
  out += "\n";
  for (const browse_column& c : columns) {
    // The rule is as wide as a cell: 2 + width + 2. A column of width 4 gets a blank, six dashes
    // and a blank, 8 places in all.
    out += " -";
    out.append(static_cast<size_t>(c.width), '-');
    out += "- ";
  }
  out += "\n";
  for (const std::vector<ustring>& cells : rows) {
    // Each row was given one cell per column, in column order, so the index fits both vectors.
    for (size_t i = 0; i < columns.size(); ++i) append_cell(out, cells[i], columns[i].width);
    out += "\n";
  }
  return ustring(out);
}

void cli_man::print_browse_response(const ustring& path, const xml_messagep& header,
                                    const std::vector<xml_messagep>& items, bool as_xml) {
  // The text is passed as an argument of %s, so a percent sign in a database name is not taken for
  // a format.
  output::msg(output::MSG_INFO, "<12552>Browse response:\n%s\n", browse_response_text(path, header, items, as_xml).c_str());
}
