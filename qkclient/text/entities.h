// XML character entities in attribute values: the decoder of one entity and the unescaping of a
// whole text. Thread safety: no shared state.
#pragma once

#include "text/ustring.h"

// One entity from '&' to ';' inclusive, as UTF-8 text: the five named ones (the second byte in
// lower case, the rest in any case: "&aMP;" reads as "&"), "&#NNN;" and "&#xHHHH;" for code points
// 1..0x10FFFF without surrogates; anything else gives "?" and a debug error line naming the fault.
ustring convert_entity(const ustring& entity);
// Every entity of the text replaced by its character; an '&' without a later ';' stays.
ustring xml_unescape(const ustring& text);
