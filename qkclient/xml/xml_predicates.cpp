#include "xml/xml_predicates.h"

bool isElement::test(const xml_messagep& candidate) const { return candidate.get() && candidate->tag == name_; }

int matchesAttrs::associter::visit(const ustring& name, ustring& value) {
  if (!still_matching) return 0;
  still_matching = candidate_->exists(name) && candidate_->get_unescaped(name) == value;
  return 0;
}

bool matchesAttrs::test(const xml_messagep& candidate) const {
  if (!candidate.get() || !required_) return false;
  if (exact_ && required_->size() != static_cast<int32_t>(candidate->keys().size())) return false;
  associter visitor(candidate.get());
  required_->for_each(visitor);
  return visitor.still_matching;
}

bool isElementWithAttrs::test(const xml_messagep& candidate) const {
  return isElement::test(candidate) && attrs_.test(candidate);
}
