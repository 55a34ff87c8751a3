#include "options/workorder_flags.h"

// Placeholder until the option table lands: no work-order flag is applied yet.
bool flags_from_workorder_xml(const std::vector<workorder_flag_element>&, const ustring&) { return true; }
