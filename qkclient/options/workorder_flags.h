// Flags a work order carries for this plug-in: each `flag` element of a section becomes one
// command-line argument parsed into the process-wide option object, after the command line and
// the flag files. The work-order reader (xml layer) turns its elements into the records below,
// so this layer needs no XML.
//
// A work order comes from outside the machine, so it may set only flags on the work-order
// allow-list: the plug-in's behaviour flags; the waits among them it may shorten, not lengthen. Paths, security and transport, debug words, memory
// modes and flag files stay as the local configuration has them; such an element is refused and
// logged (with a warning unless it names the value the flag holds already, as the work order a
// command line builds from its own flags does). The program's tables (or a setting) widen the list
// with allow_workorder_flag.
//
// Thread safety: the list is filled at start-up; elements are applied by the one thread that
// reads the work order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "text/ustring.h"

struct workorder_flag_element {
  ustring tag;                    // the element's tag; only "flag" is expected
  std::optional<ustring> pidnum;  // attribute values with entities resolved; absent attributes empty
  std::optional<ustring> name;
  std::optional<ustring> value;
  ustring text;  // the element's text form, for the error line of an element without a name
};

// The plug-in number of this program: elements naming another number are for another plug-in.
constexpr int32_t WORKORDER_PIDNUM = 3006;

// Applies the elements in order. False when the option set reported an error for one of them (a
// name no flag has, a bad value): the work order then fails. A flag off the allow-list is
// ignored with a warning and is no error.
bool flags_from_workorder_xml(const std::vector<workorder_flag_element>& flags, const ustring& section_text);

// The arguments of a work order's command section (separated by blanks, quoted pieces kept whole),
// each parsed as one command-line argument behind the same allow-list; false as above.
bool args_from_workorder_text(const ustring& text);

// Lets work orders set the flag of this name (its own name, not an alias).
void allow_workorder_flag(const ustring& name);
// Lets work orders lower the flag of this name, never raise it: a number of seconds a wait may
// last, whose value 0 (or less) means no limit. A work order's value above the one the flag holds
// when the element is applied (the local configuration's, or a lower one an earlier element set),
// or one of 0 or less where the flag holds a limit, is not taken: the flag keeps its value, with a
// warning naming both. The flag is allowed as well.
void cap_workorder_flag(const ustring& name);
// Whether work orders may set the flag of this name.
bool workorder_flag_allowed(const ustring& name);
