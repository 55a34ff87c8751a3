/*
 * Fills a history entry in the order its fields are declared, so number is read before older
 * compares it with the limit.
 */
#include "platform/servlog_history.h"

#include "base/strassoc.h"

servlog_history_entry::servlog_history_entry(const ustring& folder_text, const ustring& name_text,
                                             const ustring& number_of_name, uint32_t limit)
    : folder(folder_text),
      name(name_text),
      number_text(number_of_name),
      number(strassoc::to_int(number_of_name)),
      older(static_cast<uint64_t>(number) < limit) {}
