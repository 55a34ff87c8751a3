// QK_PRINTF(f, a): marks a function whose parameter f is a printf format and whose arguments start
// at parameter a (1-based, counting an implicit this), so the compiler checks every call.
#pragma once

#define QK_PRINTF(f, a) __attribute__((format(printf, f, a)))
