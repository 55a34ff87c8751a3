// The element predicates the work order searches, filters, removes and reorders its children
// with: by element name, by attribute values, or by both; and the one the browse views find the
// entry of a backup view element with. Each is copied by value into the standard algorithms; a
// copy shares the requirement map (held by pointer) and the wanted element, and copies the name.
// Thread safety: a test reads the candidate's attribute map under its lock; the requirement map
// is visited under its own lock.
#pragma once

#include "base/assoc.h"
#include "xml/xml_message.h"

// The handle is not empty and its tag equals the name without regard to case.
class isElement {
 public:
  explicit isElement(const ustring& name) : name_(name) {}
  virtual ~isElement() = default;
  isElement(const isElement&) = default;
  isElement& operator=(const isElement&) = default;

  virtual bool test(const xml_messagep& candidate) const;
  bool operator()(const xml_messagep& candidate) const { return test(candidate); }

 private:
  ustring name_;
};

// Every required attribute is present with a plain value equal (without regard to case) to the
// required one; with exact the candidate has no other attributes. No map matches nothing.
class matchesAttrs {
 public:
  matchesAttrs(assoc* required, bool exact) : required_(required), exact_(exact) {}
  virtual ~matchesAttrs() = default;
  matchesAttrs(const matchesAttrs&) = default;
  matchesAttrs& operator=(const matchesAttrs&) = default;

  virtual bool test(const xml_messagep& candidate) const;
  bool operator()(const xml_messagep& candidate) const { return test(candidate); }

  // The visitor run over the requirement map: stops matching at the first requirement missed.
  class associter : public tassoc<ustring, ustring>::iterator {
   public:
    explicit associter(const xml_message* candidate) : candidate_(candidate) {}
    int visit(const ustring& name, ustring& value) override;
    bool still_matching = true;

   private:
    const xml_message* candidate_;
  };

 private:
  assoc* required_;
  bool exact_;
};

// isElement, and only when that holds, matchesAttrs.
class isElementWithAttrs : public isElement {
 public:
  isElementWithAttrs(const ustring& name, assoc* required, bool exact) : isElement(name), attrs_(required, exact) {}
  bool test(const xml_messagep& candidate) const override;

 private:
  matchesAttrs attrs_;
};

// The view element of the same name as a backup view element: both handles are held, the candidate
// is no "header" element (any letter case), and the unescaped "name" values are equal with letter
// case. An element without a name is a fault of the view's writer: reported as an error, no match.
class view_element_name_match {
 public:
  explicit view_element_name_match(const xml_messagep& wanted) : wanted_(wanted) {}

  bool test(const xml_messagep& candidate) const;
  bool operator()(const xml_messagep& candidate) const { return test(candidate); }

 private:
  xml_messagep wanted_;
};
