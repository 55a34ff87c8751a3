// Browse, list and ad hoc message arguments: fixed texts for the forms peers read, round trips
// through the text form for the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"
#include "ctl/ctl_message.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_browse_args_tests {

namespace {

using a = ctl_message::attr;
using t = ctl_message::type;

// The fixed id 1/1/32 comes out as mid="1/1/32", which is why the expected texts below can spell
// it out.
ctl_messagep make(int32_t type) { return ctl_messagep(new ctl_message(type, "1/1/32")); }
std::string text_of(const ctl_messagep& m) { return m->xml->write_to_string().to_std(); }

// An element's content with its attributes sorted by name, children in order: the writer lays
// attributes out in its own table order, which peers do not depend on.
std::string canonical(const xml_message& e) {
  std::vector<std::string> names;
  for (const ustring& k : e.keys()) names.push_back(k.to_std());
  std::sort(names.begin(), names.end());
  std::string out = "<" + e.tag.to_std();
  // Values are compared unescaped, so the way a character was escaped makes no difference. The
  // result is not escaped again: it is for comparing only, not for parsing.
  for (const std::string& n : names) out += " " + n + "='" + e.get_unescaped(ustring(n.c_str())).to_std() + "'";
  out += ">";
  // Children are taken in document order, so two messages whose children differ only in order
  // compare as different.
  for (const xml_messagep& c : e.children) out += canonical(*c);
  return out + "</" + e.tag.to_std() + ">";
}
// The message against a fixed text, compared as content.
std::string canonical(const ctl_messagep& m) { return canonical(*m->xml); }
// The fixed text is parsed and laid out by the same routine as the message, so its quotes, line
// breaks and self-closing tags need not match what the writer produces.
std::string canonical(const char* text) { return canonical(xml_message(ustring(text), true, false)); }
// The message as a peer receives it: written and parsed again.
ctl_messagep received(const ctl_messagep& m) { return ctl_messagep(new ctl_message(m->xml->write_to_string())); }
xml_messagep element(const char* tag) { return xml_messagep(new xml_message(ustring(tag))); }
// The names count up from zero, so items(3) gives "0", "1" and "2" and a test can tell from a name
// whether the order was kept.
std::vector<xml_messagep> items(int n) {
  std::vector<xml_messagep> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(element("item"));
    out.back()->set("name", ustring(std::to_string(i).c_str()));
  }
  return out;
}

const pidtype kSql("SQL", 3016);

// Checks one request form against its fixed text, then sends others through received() and reads
// them back. Attributes that the setter used here does not take are put on the parsed message with
// set_attr before reading.
TEST(ctl_browse_args, browse_request_texts_and_readers) {
  ctl_messagep m = make(t::browse_contents);
  m->set_req_browse_contents_msgver5(kSql, "/srv/inst");
  EXPECT_EQ(canonical(m),
            canonical(
            "<browse_contents mid=\"1/1/32\" ack=\"true\" pid=\"SQL\" pidnum=\"3016\" wid=\"Browse\" "
            "path=\"/srv/inst\" msgver=\"5\" />\n"));

  ctl_messagep with_children = make(t::browse_contents);
  // This child must be gone after the setter: the count below is 2, the two items, where adding to
  // the existing children would give 3.
  with_children->add_child(element("stale"));
  with_children->set_req_browse_contents(kSql, "/srv", items(2));
  ASSERT_EQ(with_children->xml->children.size(), 2u);

  ctl_messagep r = received(with_children);
  r->set_attr(a::browsetimeout, "45");
  r->set_attr(a::cancel, "true");
  pidtype pid;
  ustring path;
  int32_t timeout = 0;
  // Each flag starts at the opposite of the value expected below, so a reader that leaves one
  // alone fails the test.
  bool cancel = false, confirm = true, supports = true, use_filters = true;
  std::vector<xml_messagep> children;
  EXPECT_TRUE(r->get_req_browse_contents(pid, path, timeout, cancel, confirm, children, supports, use_filters));
  EXPECT_EQ(pid, kSql);
  EXPECT_EQ(path.to_std(), "/srv");
  EXPECT_EQ(timeout, 45);
  EXPECT_TRUE(cancel);
  EXPECT_FALSE(confirm);
  EXPECT_EQ(children.size(), 2u);
  // The message has no mcs_version attribute, and without one the peer counts as not supporting
  // filters.
  EXPECT_FALSE(supports);
  EXPECT_FALSE(use_filters);

  upath elements;
  // The overload with a upath splits the path at the slashes: "/srv/inst/db 1" becomes "srv",
  // "inst" and "db 1". The leading slash adds no empty element and the blank does not split.
  r->set_attr(a::path, "/srv/inst/db 1");
  EXPECT_TRUE(r->get_req_browse_contents(pid, elements, timeout, cancel, confirm, children, supports, use_filters));
  ASSERT_EQ(elements.numelems(), 3);
  EXPECT_EQ(elements.element(2).to_std(), "db 1");

  // Another wid is read but answered false; another type is not read at all.
  r->set_attr(a::wid, "W1");
  EXPECT_FALSE(r->get_req_browse_contents(pid, path));
  ctl_messagep other = make(t::snapup);
  other->set_attr(a::path, "/x");
  path = "untouched";
  EXPECT_FALSE(other->get_req_browse_contents(pid, path));
  EXPECT_EQ(path.to_std(), "untouched");

  ctl_messagep typed = make(t::browse_contents);
  typed->set_req_browse_contents_type("instances");
  ustring browse_type;
  EXPECT_TRUE(received(typed)->get_req_browse_contents_type(browse_type));
  EXPECT_EQ(browse_type.to_std(), "instances");

  ctl_messagep logs = make(t::browse_contents);
  logs->set_browse_request("/logs", id_record("C1"), kSql, true, false, true);
  // The last three arguments of set_browse_request come back in the same order as subdir,
  // ignoresize and bundle. Each starts here at the opposite of what was sent.
  bool subdir = false, ignoresize = true, bundle = false;
  EXPECT_TRUE(received(logs)->get_browse_request(path, subdir, ignoresize, bundle));
  EXPECT_EQ(path.to_std(), "/logs");
  EXPECT_TRUE(subdir);
  EXPECT_FALSE(ignoresize);
  EXPECT_TRUE(bundle);
}

// The reader derives supports from mcs_version, while use_filters is read as it stands. In these
// rows the answer changes between 7.0.100-5 and 7.1.0-0: the parts count from the left, so 100 in
// the third place does not outweigh the lower second part.
TEST(ctl_browse_args, the_filters_flag_follows_the_servers_version) {
  struct row {
    const char* mcs_version;  // null: absent
    bool supports;
  };
  const row rows[] = {{nullptr, false}, {"7.0.100-5", false}, {"7.1.0-0", true}, {"7.1.0-3", true}, {"8.0.0-1", true}};
  for (const row& r : rows) {
    ctl_messagep m = make(t::browse_contents);
    m->set_req_browse_contents(kSql, "/");
    // The null row leaves the attribute off altogether, which is a different case from an empty
    // value.
    if (r.mcs_version) m->set_attr(a::mcs_version, r.mcs_version);
    // Set in every row, also where supports is false, to show that the reader does not tie one
    // flag to the other.
    m->set_attr(a::use_filters, "true");
    pidtype pid;
    ustring path;
    int32_t timeout = 0;
    bool cancel = false, confirm = false, supports = !r.supports, use_filters = false;
    std::vector<xml_messagep> children;
    EXPECT_TRUE(m->get_req_browse_contents(pid, path, timeout, cancel, confirm, children, supports, use_filters));
    EXPECT_EQ(supports, r.supports) << (r.mcs_version ? r.mcs_version : "absent");
    EXPECT_TRUE(use_filters);
  }
}

// Each row fills a fresh message through one of the reply setters and compares it with the text
// peers read. The rows differ in which optional attributes are written, so a new optional
// attribute shows up here as a mismatch.
TEST(ctl_browse_args, browse_reply_texts) {
  struct row {
    const char* name;
    // A plain function pointer takes only lambdas that capture nothing; kSql, items and element
    // are within their reach because they stand at namespace scope.
    void (*build)(ctl_message&);
    const char* text;
  };
  const row rows[] = {
      {"items, no error, no locale",
       [](ctl_message& m) { m.set_res_browse_contents(kSql, "/srv", 2, false, 0, "", "", items(2), 5, true, ""); },
       "<browse_contents mid=\"1/1/32\" ack=\"false\" pid=\"SQL\" pidnum=\"3016\" wid=\"Browse\" path=\"/srv\" "
       "maxelems=\"2\" incomplete=\"0\" inprogress=\"false\" msgver=\"5\" supports-filters=\"true\">\n"
       "  <item name=\"0\" />\n  <item name=\"1\" />\n</browse_contents>\n"},
      {"error 5 writes errno and errdesc, no locale",
       [](ctl_message& m) {
         // The locale cp1252 is passed in but must not appear in the text, because error 5 is set;
         // the next row passes it with error 0 and there it is written. The label "lbl" is written
         // as filter_label, while the empty label of the other rows leaves that attribute out.
         m.set_res_browse_contents(kSql, "/srv", -1, true, 5, "denied", "cp1252", {}, 5, false, "lbl");
       },
       "<browse_contents mid=\"1/1/32\" ack=\"false\" pid=\"SQL\" pidnum=\"3016\" wid=\"Browse\" path=\"/srv\" "
       "maxelems=\"-1\" incomplete=\"1\" errno=\"5\" errdesc=\"denied\" inprogress=\"false\" msgver=\"5\" "
       "supports-filters=\"false\" filter_label=\"lbl\" />\n"},
      {"locale without an error",
       [](ctl_message& m) { m.set_res_browse_contents(kSql, "/", 0, false, 0, "", "cp1252", items(1), 4, false, ""); },
       "<browse_contents mid=\"1/1/32\" ack=\"false\" pid=\"SQL\" pidnum=\"3016\" wid=\"Browse\" path=\"/\" "
       "maxelems=\"0\" incomplete=\"0\" env-locale-cs=\"cp1252\" inprogress=\"false\" msgver=\"4\" "
       "supports-filters=\"false\">\n  <item name=\"0\" />\n</browse_contents>\n"},
      {"catalog replaces every child",
       [](ctl_message& m) {
         // Put in beforehand so that the expected text, which holds only the catalog element,
         // proves that the setter replaces children and does not append.
         m.add_child(element("old"));
         m.set_res_browse_contents_catalog(kSql, "/c", element("catalog"));
       },
       "<browse_contents mid=\"1/1/32\" ack=\"false\" pid=\"SQL\" pidnum=\"3016\" wid=\"Browse\" msgver=\"5\" "
       "path=\"/c\" maxelems=\"-1\" incomplete=\"0\" catalogdirectives=\"true\" inprogress=\"false\">\n"
       "  <catalog />\n</browse_contents>\n"},
      {"in progress",
       [](ctl_message& m) { m.set_res_browse_contents_inprogress(kSql, "/p", 30, "reading"); },
       "<browse_contents mid=\"1/1/32\" ack=\"false\" pid=\"SQL\" pidnum=\"3016\" wid=\"Browse\" msgver=\"5\" "
       "path=\"/p\" maxelems=\"-1\" incomplete=\"1\" inprogress=\"true\" checkbacksecs=\"30\" desc=\"reading\" />\n"},
      {"popup",
       [](ctl_message& m) { m.set_res_browse_contents_popup(kSql, "/p", "Log on first"); },
       "<browse_contents mid=\"1/1/32\" ack=\"false\" pid=\"SQL\" pidnum=\"3016\" wid=\"Browse\" msgver=\"5\" "
       "path=\"/p\" maxelems=\"-1\" incomplete=\"0\" popup=\"Log on first\" />\n"},
      {"file",
       [](ctl_message& m) { m.set_res_browse_contents_file(kSql, "/f", 1, 4096, element("file")); },
       "<browse_contents mid=\"1/1/32\" ack=\"false\" pid=\"SQL\" pidnum=\"3016\" wid=\"Browse\" path=\"/f\" "
       "maxelems=\"1\" filesize=\"4096\">\n  <file />\n</browse_contents>\n"},
  };
  for (const row& r : rows) {
    // A new message for each row, so that no attribute or child of an earlier row can slip into
    // the comparison.
    ctl_messagep m = make(t::browse_contents);
    r.build(*m);
    EXPECT_EQ(canonical(m), canonical(r.text)) << r.name;
  }
}

// Reads a valid reply first, then copies of it with one attribute changed, to show which values
// make the reader answer false.
TEST(ctl_browse_args, browse_reply_reader_takes_the_header_apart_and_refuses_malformed_replies) {
  ctl_messagep m = make(t::browse_contents);
  std::vector<xml_messagep> list = items(3);
  // The header goes between the first and second item, giving item 0, header, item 1, item 2. A
  // reader that looked for it only at the front would miss it.
  list.insert(list.begin() + 1, element("header"));
  // maxelems is 3 although the message has four children: the header does not count as an element.
  m->set_res_browse_contents(kSql, "/srv", 3, false, 0, "", "", list, 5, false, "");
  pidtype pid;
  ustring path;
  int32_t maxelems = 0;
  std::vector<xml_messagep> got;
  xml_messagep header;
  ctl_messagep r = received(m);
  EXPECT_TRUE(r->get_res_browse_contents(pid, path, maxelems, got, header));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->tag.to_std(), "header");
  ASSERT_EQ(got.size(), 3u);
  // With the header taken out, item "1" moves up from position 2 to position 1 and the items keep
  // their order.
  EXPECT_EQ(got[1]->get_unescaped("name").to_std(), "1");
  EXPECT_EQ(pid, kSql);
  EXPECT_EQ(maxelems, 3);

  struct row {
    int32_t attr;
    const char* value;
    bool ok;
  };
  // With three items in the reply, a maxelems of 2 or 4 contradicts the list and is refused, while
  // -1 states no count and passes. The wid is compared without regard to case, so "browse" is
  // accepted and "W1" is not.
  const row rows[] = {{a::maxelems, "-1", true}, {a::maxelems, "2", false}, {a::maxelems, "4", false},
                      {a::wid, "W1", false},     {a::wid, "browse", true}};
  for (const row& c : rows) {
    // Starts again from the valid reply, so the one changed attribute alone decides the answer.
    ctl_messagep bad = received(m);
    bad->set_attr(c.attr, c.value);
    EXPECT_EQ(bad->get_res_browse_contents(pid, path, maxelems, got), c.ok) << c.value;
  }
}

// Covers the plain list messages: the setters replace the children, requests ask for an
// acknowledgement and replies do not, and the readers fill the caller's vector afresh.
TEST(ctl_browse_args, snapshot_cache_and_plugin_lists) {
  ctl_messagep m = make(t::list_snapup_contents);
  m->set_req_list_snapup_contents("/snap");
  ustring path = "kept";
  std::vector<xml_messagep> got;
  ctl_messagep reply = make(t::list_snapup_contents);
  reply->set_res_list_snapup_contents(items(2));
  EXPECT_EQ(reply->get_attr(a::ack).to_std(), "false");
  EXPECT_TRUE(received(reply)->get_res_list_snapup_contents(path, got));
  EXPECT_EQ(path.to_std(), "kept");  // absent: untouched
  EXPECT_EQ(got.size(), 2u);
  // The same reader is run on the request, which has a path but no children. The vector still
  // holds two items from the call before, so finding it empty shows that the reader clears it.
  EXPECT_TRUE(received(m)->get_res_list_snapup_contents(path, got));
  EXPECT_EQ(path.to_std(), "/snap");
  EXPECT_TRUE(got.empty());

  ctl_messagep snaps = make(t::list_snapups);
  snaps->set_req_list_snapups();
  EXPECT_TRUE(snaps->get_ack());
  // The request is turned into its reply in place, so the setter has to take back the ack that the
  // request set.
  snaps->set_res_list_snapups(items(3));
  EXPECT_FALSE(snaps->get_ack());
  snaps->get_res_list_snapups(got);
  EXPECT_EQ(got.size(), 3u);

  ctl_messagep cache = make(t::query_cache);
  cache->add_child(element("old"));
  cache->set_query_cache(items(1));
  EXPECT_TRUE(cache->get_ack());
  cache->get_query_cache(got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->tag.to_std(), "item");

  ctl_messagep plugins = make(t::plugin_list);
  plugins->set_req_plugin_list();
  EXPECT_TRUE(plugins->get_ack());
  // An empty list is answered false, yet the message is still made into a reply: ack is off
  // afterwards.
  EXPECT_FALSE(plugins->set_res_plugin_list({}));
  EXPECT_FALSE(plugins->get_ack());
  ctl_messagep one = make(t::plugin);
  one->set_plugin(3016, "SQL Server", true, false);
  // The list takes the xml of a complete plugin message as its child; the reader wraps each child
  // in a message again, so that get_plugin can be used on it.
  EXPECT_TRUE(plugins->set_res_plugin_list({one->xml}));
  std::vector<ctl_messagep> listed;
  EXPECT_TRUE(received(plugins)->get_res_plugin_list(listed));
  ASSERT_EQ(listed.size(), 1u);
  int32_t id = 0;
  ustring name;
  bool restore = false, validate = true;
  listed[0]->get_plugin(id, name, restore, validate);
  EXPECT_EQ(id, 3016);
  EXPECT_EQ(name.to_std(), "SQL Server");
  EXPECT_TRUE(restore);
  EXPECT_FALSE(validate);

  // Built from text, with the attributes in single quotes. The &amp; in desc must reach the caller
  // as a plain ampersand.
  ctl_messagep desc(new ctl_message(ustring(
      "<plugin-description pid-ordinal='2' pid='SQL' interface='ctl' exe='qksql' desc='Databases &amp; logs'/>")));
  int32_t ordinal = 0;
  ustring pid, iface, exe, text;
  desc->get_plugin_description(ordinal, pid, iface, exe, text);
  EXPECT_EQ(ordinal, 2);
  EXPECT_EQ(pid.to_std() + iface.to_std() + exe.to_std(), "SQLctlqksql");
  EXPECT_EQ(text.to_std(), "Databases & logs");
}

// Covers both request forms, the reply, and the reading of the result element.
TEST(ctl_browse_args, adhoc_request_forms) {
  ctl_messagep req = make(t::adhoc_request);
  // The key argument is written twice, as key and as last_ctl_man_key.
  req->set_req_adhoc_request(kSql, widtype("NAH-5", -1), "3016-NAH-5", "set1", {element("directives")});
  EXPECT_EQ(canonical(req),
            canonical("<adhoc_request mid=\"1/1/32\" pid=\"SQL\" pidnum=\"3016\" wid=\"NAH-5\" type=\"request\" msgver=\"1\" "
            "ack=\"true\" key=\"3016-NAH-5\" last_ctl_man_key=\"3016-NAH-5\" snapset=\"set1\">\n"
            "  <directives />\n</adhoc_request>\n"));
  ctl_messagep no_set = make(t::adhoc_request);
  // An empty set name leaves the attribute out. The raw text is searched, so the name must not
  // occur anywhere in the message.
  no_set->set_req_adhoc_request(kSql, widtype("NAH-5", -1), "k", "", {});
  EXPECT_EQ(text_of(no_set).find("snapset"), std::string::npos);

  ctl_messagep load = make(t::adhoc_request);
  // The class name and the given element end up inside a load child, two levels deep, and the
  // message carries type "generic" with no pid or wid.
  load->set_req_adhoc_request_load("sqlrestore", element("restore"));
  EXPECT_EQ(canonical(load),
            canonical("<adhoc_request mid=\"1/1/32\" type=\"generic\" msgver=\"1\" ack=\"true\">\n"
            "  <load class=\"sqlrestore\" dtlt=\"application\">\n    <restore />\n  </load>\n</adhoc_request>\n"));

  // Starts at a value no case here expects, so the 0 read from the empty message must have been
  // set by the reader.
  int32_t error_number = -1;
  ustring type, status, errdesc;
  ctl_messagep empty = make(t::adhoc_request);
  // A message without any error attributes is a valid reply and means error 0.
  ASSERT_TRUE(empty->get_res_adhoc_request(error_number, type, status, errdesc));
  EXPECT_EQ(error_number, 0);
  ctl_messagep reply = make(t::adhoc_request);
  reply->set_res_adhoc_request(12, "request", "failed", "no such database");
  ASSERT_TRUE(received(reply)->get_res_adhoc_request(error_number, type, status, errdesc));
  EXPECT_EQ(error_number, 12);
  EXPECT_EQ(type.to_std() + "/" + status.to_std() + "/" + errdesc.to_std(), "request/failed/no such database");

  struct row {
    const char* message;
    bool ok;
    bool rejected;
    const char* reason;
  };
  // A result element is enough for the answer true; only the value "rejected" among these sets the
  // flag, and a missing reason reads as empty. Without a result element the answer is false.
  const row rows[] = {
      {"<adhoc_request><result value='rejected'/></adhoc_request>", true, true, ""},
      {"<adhoc_request><result value='rejected' reason='busy'/></adhoc_request>", true, true, "busy"},
      {"<adhoc_request><result value='accepted' reason='r'/></adhoc_request>", true, false, "r"},
      {"<adhoc_request/>", false, false, ""},
  };
  for (const row& r : rows) {
    ctl_messagep m(new ctl_message(ustring(r.message)));
    bool rejected = !r.rejected;
    // Both outputs start out wrong on purpose: the reader must set them in every row, also in the
    // last one, where it answers false.
    ustring reason = "stale";
    EXPECT_EQ(m->get_res_adhoc_request_result(rejected, reason), r.ok) << r.message;
    EXPECT_EQ(rejected, r.rejected) << r.message;
    EXPECT_EQ(reason.to_std(), r.reason) << r.message;
  }
}

}  // namespace

}  // namespace ctl_browse_args_tests
