// Flags a work order carries for this plug-in: each `flag` element of a section becomes one
// command-line argument parsed into the process-wide option object, after the command line and
// the flag files. The work-order reader (xml layer) turns its elements into the records below,
// so this layer needs no XML. Main thread, while a work order is read.
#pragma once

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

// Applies the elements in order; always true (a rejected flag is reported by the option set).
bool flags_from_workorder_xml(const std::vector<workorder_flag_element>& flags, const ustring& section_text);
