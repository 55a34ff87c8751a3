/*
 * Defines the two restore switches, both off at program start.
 */
#include "file/item_record.h"

std::atomic<bool> item_record::no_security{false};
std::atomic<bool> item_record::no_attributes{false};
