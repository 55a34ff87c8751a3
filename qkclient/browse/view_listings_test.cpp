// View listings: adding listings by path, the answers given from them (recursive, without the
// header, a file of the parent's listing), views whose entries lead back to themselves, and the
// entries made of target elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/debug.h"
#include "browse/smartbrowse.h"
#include "browse/views.h"
#include "browse_test_support.h"
#include "capture.h"

namespace view_listings_tests {

namespace {

using browse_test_support::canonical;
using f = listing_format;

upath win(const char* text) { return upath(text, 2); }

// A listing of sqlitem files and folders: "d:<name>" makes a folder, any other name a file.
nsViews::viewpath& fill(nsViews::viewpath& vp, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const bool isdir = name[0] == 'd' && name[1] == ':';
    pathelem e;
    views_add_item_6(e, isdir, isdir ? name + 2 : name, "t", "", "", "");
    vp.add_entry(e);
  }
  return vp;
}

// The names of a listing's entries, a folder's children in brackets after it.
std::string names_of(const xml_messagep& listing) {
  std::string out;
  for (const xml_messagep& child : listing->children) {
    if (view_is_header(child)) {
      out += "header ";
      continue;
    }
    out += child->get_unescaped("name").to_std();
    if (!child->children.empty()) out += "[" + names_of(child) + "]";
    out += " ";
  }
  return out;
}

TEST(view_listings, one_listing_per_path) {
  line_capture lines;
  view v;
  EXPECT_EQ(v.version(), 1);
  nsViews::viewpath first(f::sqlitem, "SQLA\\INST/Sales");
  nsViews::viewpath second(f::sqlitem, "sqla/inst\\SALES");
  fill(first, {"a"});
  fill(second, {"b"});
  EXPECT_TRUE(v.addListing(first));
  // The same path written otherwise is refused and not answered; the first listing stays.
  EXPECT_FALSE(v.addListing(second));
  EXPECT_TRUE(lines.contains("view::addListing received redundant listing for path 'sqla/inst\\SALES'"));
  EXPECT_FALSE(second.reply()->xml->exists("maxelems"));
  ASSERT_EQ(v.listings().size(), 1u);
  EXPECT_EQ(v.listings()[0].get(), first.reply().get());  // shared, not copied
  EXPECT_TRUE(v.has_listing(win("SQLA\\INST\\Sales")));
  EXPECT_FALSE(v.has_listing(win("SQLA\\INST")));

  // The root listing is the empty path; a path of only a separator is not it.
  nsViews::viewpath root(f::sqlitem, "");
  EXPECT_TRUE(v.addListing(fill(root, {"d:SQLA"})));
  EXPECT_TRUE(v.has_listing(win("")));
  EXPECT_FALSE(v.has_listing(win("\\")));
}

TEST(view_listings, the_index_finds_what_the_listing_lookup_finds) {
  // Listings of many paths, some equal but for case or separators, one that is no browse answer.
  view v;
  const char* stored[] = {"",
                          "SQLA",
                          "SQLA/Sales",
                          "sqla\\sales\\Data",
                          "SQLB\\INST2/Ops",
                          "C:\\Data\\x.mdf",
                          "\\\\srv\\share\\f",
                          "a/b/c/d/e",
                          "\xc3\x89t\xc3\xa9/x"};
  std::vector<nsViews::viewpath> keep;
  keep.reserve(std::size(stored));
  for (const char* path : stored) v.addListing(keep.emplace_back(f::sized_item, path));
  const char* asked[] = {"",
                         "\\",
                         "SQLA",
                         "sqla",
                         "SQLA\\SALES",
                         "SQLA/Sales/data",
                         "SQLB",
                         "sqlb/inst2/ops",
                         "c:/data/X.MDF",
                         "\\\\SRV\\share\\F",
                         "a\\b\\c\\d\\e",
                         "a/b/c",
                         "\xc3\xa9T\xc3\x89/X",
                         "x",
                         "SQLA/Sales/Data/more"};
  for (const char* text : asked) {
    const upath path = win(text);
    const bool linear =
        find_browse_request_for_path(v.listings().begin(), v.listings().end(), path) != v.listings().end();
    EXPECT_EQ(v.has_listing(path), linear) << text;
  }
  EXPECT_TRUE(v.has_listing(win("c:/data/X.MDF")));
  EXPECT_FALSE(v.has_listing(win("a/b/c")));
}

TEST(view_listings, ls_path_of_a_view_without_the_listing) {
  view empty;
  const xml_messagep none = empty.ls_path(win("SQLA"), true, true);
  EXPECT_TRUE(none->tag.isempty());
  EXPECT_TRUE(none->children.empty());
  ustring out = "stale";
  EXPECT_FALSE(empty.ls_path_text(win("SQLA"), out, false, true));
  EXPECT_TRUE(out.isempty());
}

TEST(view_listings, recursive_listings_and_the_header) {
  line_capture lines;
  view v;
  nsViews::viewpath root(f::sqlitem, ""), sqla(f::sqlitem, "SQLA"), sales(f::sqlitem, "SQLA/Sales");
  fill(root, {"d:SQLA", "d:Missing", "top.txt"});
  fill(sqla, {"d:Sales", "a.txt"});
  fill(sales, {"s.mdf", "s.ldf"});
  // A second header in a listing: only the first goes without keep_header.
  pathelem second_header;
  second_header.element = view_header_for_format(f::sqlitem);
  second_header.format = f::sqlitem;
  sales.add_entry(second_header);
  for (nsViews::viewpath* vp : {&root, &sqla, &sales}) ASSERT_TRUE(v.addListing(*vp));

  EXPECT_EQ(names_of(v.ls_path(win(""), false, true)), "header SQLA Missing top.txt ");
  EXPECT_EQ(names_of(v.ls_path(win(""), true, true)),
            "header SQLA[header Sales[header s.mdf s.ldf header ] a.txt ] Missing top.txt ");
  // A folder without a listing of its own stays without children.
  EXPECT_EQ(names_of(v.ls_path(win(""), true, false)), "SQLA[Sales[s.mdf s.ldf header ] a.txt ] Missing top.txt ");
  EXPECT_TRUE(lines.contains("Recursively calling ls_path for directory Missing"));
  EXPECT_TRUE(lines.contains("view::ls_path path=SQLA\\Sales recursive=true"));
  // The stored listings never change.
  EXPECT_EQ(names_of(v.ls_path(win("sqla"), false, true)), "header Sales a.txt ");
  EXPECT_EQ(v.listings()[1]->xml->children[1]->children.size(), 0u);

  // The text form; a path that is a file of its parent's listing answers with the path alone.
  ustring out;
  ASSERT_TRUE(v.ls_path_text(win("SQLA"), out, false, true));
  EXPECT_EQ(canonical(out.to_std()), canonical(v.ls_path(win("SQLA"), false, true)));
  ASSERT_TRUE(v.ls_path_text(win("SQLA/Sales/S.MDF"), out, false, true));
  EXPECT_EQ(out.to_std(), "<browse_contents path=\"SQLA\\Sales\\S.MDF\" />\n");
  EXPECT_TRUE(
      lines.contains("view::ls_path lookup of SQLA\\Sales\\S.MDF yields nothing, checking for S.MDF in "
                     "SQLA\\Sales"));
  EXPECT_FALSE(v.ls_path_text(win("SQLA/Sales/other"), out, false, true));
  EXPECT_TRUE(out.isempty());
  // A path of one element has no parent to look in.
  EXPECT_FALSE(v.ls_path_text(win("nothing"), out, false, true));
}

TEST(view_listings, entries_that_lead_back_end) {
  line_capture lines;
  view v;
  // A folder without a name is the listing it stands in again.
  nsViews::viewpath root(f::sqlitem, ""), loop(f::sqlitem, "loop");
  fill(root, {"d:", "d:loop"});
  fill(loop, {"d:", "f"});
  ASSERT_TRUE(v.addListing(root));
  ASSERT_TRUE(v.addListing(loop));
  EXPECT_EQ(names_of(v.ls_path(win(""), true, false)), " loop[ f ] ");
  EXPECT_TRUE(lines.contains("view::ls_path  leads back to a listing given already"));
  EXPECT_TRUE(lines.contains("view::ls_path loop leads back to a listing given already"));
}

TEST(view_listings, deep_and_branching_views_are_bounded) {
  line_capture lines;
  // A chain of 100 levels, each listing "a" and "a\a": without a bound the number of ways down is
  // a Fibonacci number of the depth; each listing is given once, and at most 64 levels down.
  view v;
  std::vector<nsViews::viewpath> keep;
  keep.reserve(100);
  std::string path;
  for (int level = 0; level < 100; ++level) {
    fill(keep.emplace_back(f::sqlitem, path.c_str()), {"d:a", "d:a\\a"});
    ASSERT_TRUE(v.addListing(keep.back()));
    path += path.empty() ? "a" : "/a";
  }
  const xml_messagep all = v.ls_path(win(""), true, false);
  int depth = 0;
  for (xml_messagep at = all; !at->children.empty(); at = at->children.front()) ++depth;
  EXPECT_EQ(depth, view::max_ls_depth + 1);
  EXPECT_TRUE(lines.contains("lies more than 64 levels down"));
}

TEST(view_listings, entries_of_target_elements) {
  const struct {
    const char* target;
    const char* entry;  // canonical text of the entry's element
    const char* warning;
  } rows[] = {
      {"<path name=\"SQLA/Sales\"/>", "<path name=\"SQLA/Sales\"/>", nullptr},
      {"<PATH name=\"SQLA/Sales\" x=\"1\"><file name=\"s.mdf\" type=\"Log\"/><dir/></PATH>",
       "<file name=\"SQLA/Sales\" type=\"Log\" x=\"1\"/>", nullptr},
      {"<path name=\"p\"><other/></path>", "<path name=\"p\">\n<other/>\n</path>", nullptr},
      {"<dir name=\"d\"/>", "<dir name=\"d\"/>", nullptr},
      {"<File name=\"d\"><dir/></File>", "<File name=\"d\">\n<dir/>\n</File>", "<12545>malformed xml target provided"},
      {"<target name=\"t\"/>", "<target name=\"t\"/>", "<12544>invalid xml target provided"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    line_capture lines;
    xml_messagep target(new xml_message(ustring(r.target), false, false));
    pathelem e(target, f::sqlitem);
    EXPECT_EQ(e.format, f::sqlitem);
    EXPECT_EQ(canonical(e.element), canonical(std::string(r.entry)));
    if (r.warning) EXPECT_TRUE(lines.contains(r.warning));
  }
  // The chosen child is changed in place: the target shows the copied attributes too.
  xml_messagep target(
      new xml_message(ustring("<path name=\"n\"><file name=\"old\" size=\"1\"/></path>"), false, false));
  pathelem e(target, f::sqlitem);
  EXPECT_EQ(e.element.get(), target->children[0].get());
  EXPECT_STREQ(target->children[0]->get("name").c_str(), "n");
  EXPECT_STREQ(target->children[0]->get("size").c_str(), "1");

  line_capture lines;
  pathelem none(xml_messagep(), f::sqlitem);
  EXPECT_TRUE(none.element.isnull());
  EXPECT_TRUE(lines.contains("pathelem ctor recived null xml_message"));
  e.merge_child_xml(xml_messagep());
  EXPECT_TRUE(lines.contains("pathelem::merge_child_xml null child"));
}

}  // namespace

}  // namespace view_listings_tests
