// A program that starts as the plug-in starts: the option table, the debug and user logs, start-up
// option loading, the whole command line, the version report; then it runs one sub-command named
// by its first plain argument and prints what the tests look at:
//   show                      every flag as name=value (secrets masked)
//   workorder FILE            applies the flag elements of FILE's sections, re-reads the program's
//                             own flag file as a work order's expansion does, then "show"
//   summary W E               posts W warnings and E errors, prints the error summary as XML
//   rotation                  the user log's next rotation slot (-1 without rotation)
//   cid                       reads vardir\cid.bin; "writecid SERVER ID FOLDER SID" writes one
//   ticket SOURCE [HASH] [keep]   reads a session ticket; "writeticket PATH TICKET HASH" writes one
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "diag/debug.h"
#include "diag/output.h"
#include "options/cid_ticket.h"
#include "options/client_config_flags.h"
#include "options/option_loading.h"
#include "options/workorder_flags.h"
#include "platform/buildinfo.h"
#include "xml/xml_flag_reader.h"
#include "xml/xml_message.h"

namespace {

client_config_flags& table() {
  static client_config_flags* t = new client_config_flags;
  return *t;
}

void show(client_config_flags& t) {
  for (baseflag* f : t.flags_in_order())
    printf("%s=%s\n", f->name.c_str(), uflags::shown_value(f, f->value_image()).c_str());
}

int workorder(client_config_flags& t, const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  xml_messagep wo(new xml_message(ustring(text.str().c_str()), false, false));
  if (!wo->is_valid()) return 3;
  for (const xml_messagep& section : wo->children) {
    std::vector<workorder_flag_element> elements;
    for (const xml_messagep& c : section->children) {
      workorder_flag_element e;
      e.tag = c->tag;
      if (c->exists("pidnum")) e.pidnum = c->get_unescaped("pidnum");
      if (c->exists("name")) e.name = c->get_unescaped("name");
      if (c->exists("value")) e.value = c->get_unescaped("value");
      e.text = c->masked_text();
      elements.push_back(e);
    }
    flags_from_workorder_xml(elements, section->masked_text());
  }
  t.read_program_cmdfile();
  show(t);
  return 0;
}

int run(client_config_flags& t, const stringlist& a) {
  auto arg = [&](int i) { return i < a.size() ? a[static_cast<uint64_t>(i)] : ustring(); };
  const ustring cmd = arg(0);
  if (cmd.equals("show")) {
    show(t);
    return 0;
  }
  if (cmd.equals("workorder")) return workorder(t, arg(1).c_str());
  if (cmd.equals("summary")) {
    for (int i = 0; i < atoi(arg(1).c_str()); ++i) output::msg(output::MSG_WARNING, "<0044>warning %d", i);
    for (int i = 0; i < atoi(arg(2).c_str()); ++i) output::msg(output::MSG_ERROR, "<0045>error %d", i);
    printf("%s", output::write_errorsummary(0x20000014).write_to_string("\n", true).c_str());
    return 0;
  }
  if (cmd.equals("rotation")) {
    printf("rotation slot %d\n", output::oldest_rotation_slot());
    return 0;
  }
  if (cmd.equals("cid")) {
    ustring sid;
    const bool ok = read_cid_file(t, sid);
    printf("ok=%d server=%s clientid=%s serverid=%s\n", ok ? 1 : 0, t.server.c_str(), t.clientid.c_str(), sid.c_str());
    return ok ? 0 : 1;
  }
  if (cmd.equals("writecid")) return write_cid_file(arg(1), arg(2), arg(3), arg(4)) ? 0 : 1;
  if (cmd.equals("ticket")) {
    ustring ticket, hash = arg(2);
    uint64_t sid = t.sessionid;
    const bool ok = t.read_ticket(arg(1), ticket, hash, sid, arg(3).equals("keep"));
    printf("ok=%d sessionid=%llu\n", ok ? 1 : 0, static_cast<unsigned long long>(sid));
    return ok ? 0 : 1;
  }
  if (cmd.equals("writeticket")) return t.write_ticket(arg(1), arg(2), arg(3)) ? 0 : 1;
  fprintf(stderr, "unknown sub-command '%s'\n", cmd.c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  client_config_flags& t = table();
  debug::create("qksql");
  debug::set_announce_threads(true);
  const int32_t levels[7] = {1, 1, 1, 1, 1, 0, 0};
  output::create("qksql", levels);
  output::init_localisation("qksql");
  install_xml_flag_reader();

  // The program's own defaults, then the files, then the whole command line.
  t.server = ustring();
  t.hfsport = 27000;
  t.verbose = 0;
  t.encrypt = "tls";
  t.encrypt_strength = "high";
  read_option_files(t, argc, argv);
  t.parse_command_line(argc, argv, "");
  if (t.version) {
    printf("%s\n", version_report_line(buildinfo(ustring("qksql"))).c_str());
    output::destroy();
    return 0;
  }
  t.end_startup();
  const int rc = run(t, t.args);
  fflush(stdout);
  output::destroy();
  debug::destroy();
  return rc;
}
