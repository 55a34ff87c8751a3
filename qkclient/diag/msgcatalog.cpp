/*
 * Supplies both tables; the second holds nothing but its ending null.
 */
#include "diag/msgcatalog.h"

#include <cstddef>

const char* const message_table_first[] = {"No error", nullptr};
const char* const message_table_second[] = {nullptr};
