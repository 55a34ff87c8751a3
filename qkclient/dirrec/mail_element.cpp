/*
 * Gives a mail item its fixed attributes through the element's setters, after a guard that turns
 * other elements away unchanged.
 */
#include "dirrec/mail_element.h"

#include "dirrec/direlem.h"

bool mail_item_initialize(DIRELEM& element) {
  if (!element.is_mail_item()) return false;
  if (!element.windows_attributes_taken()) element.set_windows_attributes(0);
  element.mark_extended_block();
  element.set_kind(DIRELEM::KIND_MAIL);
  element.set_unixreg(0x1FF, 0, 0);
  element.impl().winattr = 0;
  return true;
}
