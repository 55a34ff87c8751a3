// View listings: a view's listings by path, the listing answers it gives from them, and the entries
// made of the target elements of a work order or a browse request.
#include <string_view>

#include "base/debug.h"
#include "base/output.h"
#include "browse/smartbrowse.h"
#include "browse/views.h"
#include "path/path_elements.h"
#include "path/upath_base.h"

namespace {

// Tags match in any case, so "DIR" counts as "dir". The element must not be null; callers check
// that first.
bool tag_is(const xml_messagep& element, const char* name) { return element->tag.equals_nocase(name); }

bool is_entry_tag(const xml_messagep& element) { return tag_is(element, "dir") || tag_is(element, "file"); }

// The index key of a path: its element count, and each element's type and text folded as the path
// comparison folds it, so that paths the comparison finds equal share the key.
uint64_t path_key(const upath& path) {
  const upath_base& impl = path.impl();
  const int32_t n = impl.size();
  // A shared key costs only one comparison in find_listing, but equal paths with different keys
  // would hide a listing. Whatever the path comparison ignores must therefore stay out of the key.
  uint64_t key = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(n);
  auto mix = [&key](uint64_t value) { key = (key ^ value) * 0x100000001b3ull + (key >> 29); };
  for (int32_t i = 0; i < n; ++i) {
    mix(static_cast<uint64_t>(impl.element_type(i)));
    mix(path_text(impl.items().view(i)).hash64_nocase());
  }
  return key;
}

}  // namespace

// Accepts a dir or file without children, or a path that wraps one, which merge_child_xml then
// unwraps. Nothing is thrown for other input: it is reported, and element keeps the target as it
// was passed.
pathelem::pathelem(const xml_messagep& target, int32_t format) : element(target), format(format) {
  if (target.isnull()) {
    debug::printf("pathelem ctor recived null xml_message");
    return;
  }
  const bool is_path = tag_is(target, "path");
  if (!is_path && !is_entry_tag(target)) {
    output::msg(output::WARNING, "<12544>invalid xml target provided");
    debug::printf("pathelem ctor recieved invalid xml target:\n%s", target->write_to_string("\n").c_str());
    return;
  }
  if (target->children.empty()) return;
  // Several children are only traced; for a path the first one is used and the rest are ignored.
  if (target->children.size() > 1) {
    debug::printf("pathelem has %u children:", static_cast<unsigned>(target->children.size()));
    for (const xml_messagep& child : target->children)
      if (child) debug::printf("%s", child->write_to_string("\n").c_str());
  }
  if (is_path) {
    merge_child_xml(target->children.front());
    return;
  }
  output::msg(output::WARNING, "<12545>malformed xml target provided");
  debug::printf("pathelem ctor received malformed xml target:\n%s", target->write_to_string("\n").c_str());
}

// Puts the wrapper's attributes on the child, where they win over its own, and makes the child the
// element: a path with a="1" around a file with a="2" b="3" gives a file with a="1" b="3". The
// child itself is changed, not a copy.
void pathelem::merge_child_xml(const xml_messagep& child) {
  if (child.isnull()) {
    debug::printf("pathelem::merge_child_xml null child");
    return;
  }
  if (!is_entry_tag(child)) {
    debug::printf("pathelem::merge_child_xml invalid child:\n%s", child->write_to_string("\n").c_str());
    return;
  }
  if (element)
    for (const ustring& name : element->keys()) child->set_escaped(name, element->get(name));
  element = child;
}

view::view() = default;

view::~view() = default;

bool view::has_listing(const upath& path) const { return find_listing(path) >= 0; }

// The path is checked before computeanswer, so a repeated path costs no browse and the first
// listing stays. False means either a repeated path or no reply.
bool view::addListing(nsViews::viewpath& vp) {
  const ustring text = vp.get_path();
  if (find_listing(upath(text, 2)) >= 0) {
    debug::printf("view::addListing received redundant listing for path '%s'", text.c_str());
    return false;
  }
  vp.computeanswer();
  if (vp.reply().isnull()) return false;
  append_listing(vp.reply());
  return true;
}

void view::append_listing(const ctl_messagep& listing) {
  const auto at = static_cast<int32_t>(listings_.size());
  listings_.push_back(listing);
  pidtype pid;
  ustring text;
  // A listing whose path cannot be read is stored but not indexed, so no lookup finds it. Repeated
  // paths are not refused here; find_listing settles them.
  if (listing && listing->get_req_browse_contents(pid, text)) index_.emplace(path_key(upath(text, 2)), at);
}

int32_t view::find_listing(const upath& path) const {
  // The index narrows the listings to those whose path may be equal; the comparison of the listing
  // lookup decides, so the answer is the linear search's.
  const auto [first, last] = index_.equal_range(path_key(path));
  // Holds the lowest matching position, whatever order the index gives: with matches at 4 and then
  // 1, the answer is 1.
  int32_t found = -1;
  for (auto it = first; it != last; ++it) {
    const int32_t i = it->second;
    if (found >= 0 && i > found) continue;
    const auto listing = listings_.begin() + i;
    // Searches a range of one listing, so getting its end back means that the paths differ.
    if (find_browse_request_for_path(listing, listing + 1, path) != listing + 1) found = i;
  }
  return found;
}

// Writes the listing out and parses it again, which gives callers a tree whose children they may
// replace or erase without touching the stored listing.
xml_messagep view::listing_copy(int32_t index) const {
  ustring text;
  listings_[static_cast<size_t>(index)]->log_image(text, "\n");
  return xml_messagep(new xml_message(text, false, false));
}

xml_messagep view::ls_path(const upath& path, bool recursive, bool keep_header) const {
  debug::printf("view::ls_path path=%s recursive=%s", path.image("\\").c_str(), recursive ? "true" : "false");
  const int32_t found = listings_.empty() ? -1 : find_listing(path);
  // The empty tag of this message is how ls_path_text tells an unknown path from a listed folder
  // without entries.
  if (found < 0) return xml_messagep(new xml_message());
  std::vector<bool> given(listings_.size(), false);
  return ls_listing(path, found, recursive, keep_header, given, 0);
}

xml_messagep view::ls_listing(const upath& path, int32_t index, bool recursive, bool keep_header,
                              std::vector<bool>& given, int32_t depth) const {
  // Marked before going down, so that a directory naming its own listing is caught. The mark is
  // not taken back, so a listing is expanded once in the whole answer, not once per branch.
  given[static_cast<size_t>(index)] = true;
  xml_messagep copy = listing_copy(index);
  if (recursive) {
    for (const xml_messagep& child : copy->children) {
      if (!child || !tag_is(child, "dir")) continue;
      const ustring name = child->get_unescaped("name");
      debug::printf("Recursively calling ls_path for directory %s", name.c_str());
      const upath subpath = path.append(upath(name, 2));
      debug::printf("view::ls_path path=%s recursive=true", subpath.image("\\").c_str());
      const int32_t below = find_listing(subpath);
      xml_messagep listing;
      if (below >= 0 && given[static_cast<size_t>(below)])
        debug::printf("view::ls_path %s leads back to a listing given already; its directory stays without children",
                      subpath.image("\\").c_str());
      else if (below >= 0 && depth >= max_ls_depth)
        debug::printf("view::ls_path %s lies more than %d levels down; its directory stays without children",
                      subpath.image("\\").c_str(), max_ls_depth);
      else if (below >= 0)
        listing = ls_listing(subpath, below, true, keep_header, given, depth + 1);
      // Cleared even when no listing is found, so children stored inside the directory entry
      // itself never reach the answer.
      child->children.clear();
      if (listing) child->children = listing->children;
    }
  }
  if (!keep_header) {
    auto& children = copy->children;
    for (auto it = children.begin(); it != children.end(); ++it) {
      if (view_is_header(*it)) {
        // Erasing invalidates the iterator, so the loop must end here; only the first header goes.
        children.erase(it);
        break;
      }
    }
  }
  return copy;
}

// Tries the path as a listed folder first and then as an entry of its parent's listing. On false,
// out is empty.
bool view::ls_path_text(const upath& path, ustring& out, bool recursive, bool keep_header) const {
  out = ustring();
  if (listings_.empty()) return false;
  const xml_messagep listing = ls_path(path, recursive, keep_header);
  if (!listing->tag.isempty()) {
    out = listing->write_to_string("\n");
    return true;
  }
  // The path may name a file of its parent's listing rather than a listed folder.
  const upath parent = path.parentdir();
  const ustring last = path.stripdir();
  debug::printf("view::ls_path lookup of %s yields nothing, checking for %s in %s", path.image("\\").c_str(),
                last.c_str(), parent.image("\\").c_str());
  // A path of one element ends here, without a search of the root listing.
  if (parent.isempty()) return false;
  const upath last_path(last, 2);
  const xml_messagep listing_of_parent = ls_path(parent, false, keep_header);
  for (const xml_messagep& child : listing_of_parent->children) {
    // compare answers true for equal paths, so the negation passes over the others.
    if (!child || !upath(child->get_unescaped("name"), 2).compare(last_path)) continue;
    xml_messagep answer(new xml_message(ustring("browse_contents")));
    answer->set("path", path.image("\\"));
    out = answer->write_to_string("\n");
    return true;
  }
  return false;
}
