/*
 * Decides whether an element matches by tag, by attribute values or by unescaped name, and each
 * test turns an empty handle down before reading it.
 */
#include "xml/xml_predicates.h"

#include "diag/output.h"

bool isElement::test(const xml_messagep& candidate) const { return candidate.get() && candidate->tag == name_; }

int matchesAttrs::associter::visit(const ustring& name, ustring& value) {
  // Without this guard a later attribute that matches would overwrite an earlier miss with true.
  if (!still_matching) return 0;
  still_matching = candidate_->exists(name) && candidate_->get_unescaped(name) == value;
  return 0;
}

bool matchesAttrs::test(const xml_messagep& candidate) const {
  if (!candidate.get() || !required_) return false;
  // A candidate with type and name against a requirement of type alone fails here, 2 against 1.
  if (exact_ && required_->size() != static_cast<int32_t>(candidate->keys().size())) return false;
  associter visitor(candidate.get());
  required_->for_each(visitor);
  return visitor.still_matching;
}

bool isElementWithAttrs::test(const xml_messagep& candidate) const {
  return isElement::test(candidate) && attrs_.test(candidate);
}

bool view_element_name_match::test(const xml_messagep& candidate) const {
  if (!wanted_.get() || !candidate.get()) return false;
  // Asked before the names are looked at, so a header without a name is turned down with no error
  // reported.
  if (candidate->tag.equals_nocase("header")) return false;
  if (!wanted_->exists("name") || !candidate->exists("name")) {
    output::msg(output::ERROR, "Internal Error: missing name attribute for backup view element");
    return false;
  }
  return wanted_->get_unescaped("name").equals(candidate->get_unescaped("name"));
}
