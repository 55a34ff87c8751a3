// The result codes of the storage protocol: the one-byte error field of every reply (code 1,
// MSG_ERR_NONE, is success; code 0, MSG_ERR_MISC, is the value of a fresh message), their names for
// log lines and the texts shown to users for the codes a user can act on. Every byte value has a name
// or the form "error (%d)". Constant tables; any thread.
#pragma once

#include <cstdint>

#include "base/exceptions.h"
#include "base/msgerr_names.h"
#include "text/ustring.h"

#define QK_MSGERR_DECLARE(name, code) name = code,
#define QK_MSGERR_DECLARED_BELOW(name, code)
enum : uint8_t { QK_MSGERR_CODES(QK_MSGERR_DECLARE, QK_MSGERR_DECLARED_BELOW) };
#undef QK_MSGERR_DECLARE
#undef QK_MSGERR_DECLARED_BELOW

// The code's name ("MSG_ERR_NOT_PRESENT"); "error (%d)" with the code for a code without one.
ustring msgerr_image(int32_t code);
// The text for users: the code's own text where it has one ("ok", "Insufficient privileges"),
// otherwise its name as msgerr_image gives it.
ustring msgerr_text(int32_t code);
