// XML character entities in attribute values: the decoder of one entity and the unescaping of a
// whole text. Thread safety: no shared state.
#pragma once

#include "text/ustring.h"

// One entity from '&' to ';' inclusive: "&amp;", "&lt;", "&gt;", "&apos;", "&quot;", "&#NNN;" and
// "&#xHHHH;" (values up to 0xFFFF) as UTF-8 text; anything else gives "?" (with a debug error for
// a numeric form that does not read).
ustring convert_entity(const ustring& entity);
// Every entity of the text replaced by its character; an '&' without a later ';' stays.
ustring xml_unescape(const ustring& text);
