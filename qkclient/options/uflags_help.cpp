// Help and usage: the full usage (one row per flag, or the directives as XML) and the short list
// of flag names, chosen by the help level.
#include "base/exitcodes.h"
#include "options/flag_secrets.h"
#include "options/uflags.h"
#include "text/format.h"

// Level 0 lists every flag; otherwise a flag shows when its own level is not above helplevel. At
// 19, a flag of level 13 is listed and one of level 30 is not.
bool uflags::listed(const baseflag* flag) const { return helplevel == 0 || !(helplevel < flag->helplevel); }

void uflags::help_work() {
  if (helpx) helplevel = 19;
  // Runs after the helpx line, so 29 wins when both flags are on.
  if (velmoraonly) helplevel = 29;
  if (usage) {
    usage = false;
    print_short_usage();
    usage = true;
  }
  // One call serves both flags, and the XML form wins when both are set. The flag is off only
  // during the printing, so callers still find it on afterwards.
  if (help || helpxml) {
    help = false;
    print_usage(helpxml);
    help = true;
  }
  if (helpx) {
    helpx = false;
    print_usage(false);
    helpx = true;
  }
}

void uflags::print_usage(bool as_xml) {
  if (as_xml) {
    usage_line(directives_xml().write_to_string("\n", true).c_str());
  } else {
    usage_line(usagetext.isempty() ? format_string("Usage: %s [OPTION...]", progname.c_str()) : usagetext);
    usage_line("");
    usage_head();
    usage_line("");
    for (baseflag* f : flags_in_order()) {
      if (!listed(f)) continue;
      usage_line(format_string("%-25s %-40s %s", f->usage_name().c_str(), f->desc.c_str(),
                               shown_image(f, f->usage_default()).c_str()));
    }
    usage_line("");
    usage_tail();
  }
  if (exitafterhelp && may_exit()) end_process(EXIT_BAD_FLAGS);
}

void uflags::print_short_usage() {
  ustring line = format_string("Usage: %s", progname.c_str());
  for (baseflag* f : flags_in_order()) {
    if (!listed(f)) continue;
    ustring shown = f->usage_name();
    // The blank and two brackets are not counted: 40 bytes plus a name of 35 is not over 75, and
    // the line grows to 78.
    if (line.bytelength() + shown.bytelength() > 75) {
      usage_line(line);
      line = "  ";
    }
    line += format_string(" [%s]", shown.c_str());
  }
  usage_line(line);
  if (exitafterhelp && may_exit()) end_process(EXIT_OK);
}
