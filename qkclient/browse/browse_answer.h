// The answer to a browse request for the plug-in's own listing, built from what the plug-in
// gathered for the request's path: one element per instance or database ("dir" for an item that
// can be opened further, with the attributes name, date, size, fstype and user) and the count of
// its query, -1 when the path could not be listed.
//
// A request of message version 5 or more gets the smart answer: the listing format sql (Name,
// Date, Size, Type, User; Type from fstype), "dir" entries selectable, others not, the request's
// smart filters applied and named in filter_label. A listing that failed (count -1) answers
// maxelems -1 with the entries it has, so it never reads as a complete listing; one refused with a
// reason answers no entries and the reason. An older request
// gets a copy of itself with the elements as they are, maxelems the count, incomplete "1" and
// message version 3.
//
// Thread safety: pure; the caller owns the request and the elements.
#pragma once

#include <cstdint>
#include <vector>

#include "ctl/ctl_message.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

// The error number of an answer whose path is not there (or cannot be listed): its errdesc says
// why, naming the path and what its level holds.
constexpr int32_t kBrowsePathNotThere = 2;

// Empty for an empty request. A refusal (a text) makes the answer a failed one: no entries,
// maxelems -1, errno kBrowsePathNotThere and the refusal as errdesc.
ctl_messagep browse_listing_answer(const ctl_messagep& request, const std::vector<xml_messagep>& elements,
                                   int32_t count, const ustring& refusal = ustring());
