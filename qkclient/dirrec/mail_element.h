// The part of the element's own initialisation from its current path that a mail item goes
// through: the element code's full initialisation reads the file system for every other element;
// a mail item reads nothing and takes fixed attributes. The mail-store walk runs it on the elements
// it fills.
//
// Thread safety: the element belongs to the caller's thread.
#pragma once

class DIRELEM;

// A mail item: its Windows attributes taken as none (when not taken yet), the extended attribute
// block, kind 9, both mode words 0x1FF, user, group and Windows attributes 0; true. Any other
// element is left alone and answers false (its initialisation reads the file system).
bool mail_item_initialize(DIRELEM& element);
