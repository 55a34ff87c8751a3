#include "xml/ids.h"

#include <cstdio>
#include <string>

ustring widtype::image(bool with_number) const {
  if (!with_number || seq < 0) return name;
  char number[16];
  snprintf(number, sizeof number, "%d", seq);
  std::string text = name.c_str();
  text += '#';
  text += number;
  return ustring(text);
}

bool widtype::operator==(const widtype& other) const {
  return seq == other.seq && name.equals_nocase(other.name);
}

ustring pidtype::image_number_first() const {
  char number[16];
  snprintf(number, sizeof number, "%d-", this->number);
  std::string text = number;
  text += name.c_str();
  return ustring(text);
}

bool pidtype::operator==(const pidtype& other) const {
  return number == other.number && ustring(name).equals_nocase(other.name);
}
