/*
 * Drives whole work orders from XML to their effects: sections are read from the body, ids are
 * checked, flags are applied to the option set, and lists, tickets and plug-in details are
 * extracted. Work orders come from inline text, stored samples or hand-built messages, and the
 * outcome is read from return values, options_ and the lines gathered in lines_. Those lines pile
 * up until cleared, so a check that a line is absent has to run before the step that produces it.
 * Some cases also change process-wide settings such as xflag or the secure ticket reader.
 */
#include "xml/workorder.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exitcodes.h"
#include "options/workorder_flags.h"
#include "xml/workorder_fixture.h"

namespace {

using section_type = workorder::section_type;

// An absent section gives an empty string, so a comparison fails with readable text instead of
// dereferencing a null handle.
std::string section_text(const workorderp& w, section_type type) {
  xml_messagep s = w->get_section(type);
  return s.get() ? s->write_to_string().to_std() : std::string();
}

TEST_F(workorder_test, sections_are_read_by_their_exact_tags) {
  workorderp w = workorder_from(read_testdata("workorders/snapup.xml"));
  EXPECT_FALSE(w->parse_failed());
  // The numbers are section_type values: 3 is browse-from-catalog, 8 is proxyDirectives and 12 is
  // storage-plugin, the three this sample leaves out. Later tests rely on that, for instance for
  // the default storage plug-in.
  for (int32_t t : {1, 2, 4, 5, 6, 7, 10, 11, 9}) EXPECT_TRUE(w->get_section(t).get()) << t;
  for (int32_t t : {3, 8, 12}) EXPECT_FALSE(w->get_section(t).get()) << t;
  // A section handle shares the element of the body.
  EXPECT_EQ(w->get_section(section_type::directives).get(), w->get_message()->find_child("directives").get());
  EXPECT_TRUE(lines_.contains("<6788>Found unknown section 'statistics' in workorder, ignoring"));

  lines_.clear();
  // The two enum ends have names in the table but are no sections, so asking for them yields a
  // null handle and a trace line instead of a lookup in the body.
  EXPECT_FALSE(w->get_section(section_type::none).get());
  EXPECT_FALSE(w->get_section(section_type::end_of_enum).get());
  EXPECT_TRUE(lines_.contains("workorder::get_section(13) Unknown section type specified"));
}

// Old and new list names can meet in one body. The current form wins when both are there, and the
// old one is converted only when it stands alone.
TEST_F(workorder_test, deprecated_sections_and_duplicates) {
  workorderp w = workorder_from(read_testdata("workorders/deprecated.xml"));
  // targets beside targetlist is dropped from the body before the sections are read.
  EXPECT_FALSE(w->get_message()->find_child("targets").get());
  EXPECT_EQ(section_text(w, section_type::targetlist),
            "<targetlist>\n  <path name=\"MSSQLSERVER/new\" />\n</targetlist>\n");
  // excludes alone becomes the exclude list.
  EXPECT_EQ(section_text(w, section_type::excludelist),
            "<excludelist>\n  <path name=\"MSSQLSERVER/a\" />\n  <path name=\"MSSQLSERVER/b\" />\n</excludelist>\n");
  // The later of two directives wins; a tag in another letter case is no section.
  EXPECT_EQ(w->get_section(section_type::directives)->children[0]->get("value"), ustring("5"));
  EXPECT_TRUE(lines_.contains("<6788>Found unknown section 'Directives' in workorder, ignoring"));
}

TEST_F(workorder_test, set_section_checks_the_tag) {
  workorderp w(new workorder(xml_messagep(new xml_message("snapup"))));
  xml_messagep first(new xml_message("targetlist"));
  xml_messagep second(new xml_message("targetlist"));
  // The result tells whether an earlier section was replaced, not whether the call succeeded:
  // storing the first list gives false, the second gives true.
  EXPECT_FALSE(w->set_section(section_type::targetlist, first));
  EXPECT_TRUE(w->set_section(section_type::targetlist, second));
  EXPECT_EQ(w->get_section(section_type::targetlist).get(), second.get());
  EXPECT_TRUE(lines_.contains("workorder::set_section(7) Section 'targetlist' already existed"));

  // The tag must equal the type's table name exactly, so another letter case and the legacy name
  // "targets" are both refused. For none and end_of_enum the tag does match, and the type alone
  // causes the refusal.
  struct row {
    int32_t type;
    const char* tag;
    const char* line;
  } refused[] = {
      {section_type::directives, "catalog", "workorder::set_section(1) secttype != catalog"},
      {section_type::directives, "Directives", "workorder::set_section(1) secttype != Directives"},
      {section_type::targetlist, "targets", "workorder::set_section(7) secttype != targets"},
      {section_type::none, "none", "workorder::set_section(0) Unknown section type specified"},
      {section_type::end_of_enum, "end_of_enum", "workorder::set_section(13) Unknown section type specified"},
  };
  for (const row& r : refused) {
    SCOPED_TRACE(r.tag);
    lines_.clear();
    // False is also what a successful first store returns, so only the trace line proves the
    // refusal.
    EXPECT_FALSE(w->set_section(r.type, xml_messagep(new xml_message(r.tag))));
    EXPECT_TRUE(lines_.contains(r.line));
  }
  // Two rows aimed at directives; neither may have left its element behind.
  EXPECT_FALSE(w->get_section(section_type::directives).get());
}

// An id of "0" counts as missing for cid and wid. An empty pid passes when pidnum is a number, as
// in the second row, and codes 4 for a missing and an invalid PID differ only in their
// description.
TEST_F(workorder_test, check_codes_and_lines) {
  struct row {
    const char* message;
    int32_t result;
    const char* errdesc;
    std::vector<std::string> lines;
  } rows[] = {
      {"<snapup cid='c' wid='w#3' pid='SQL' pidnum='3006'/>", 0, "Success", {}},
      {"<snapup cid='c' wid='w' pid='' pidnum='3006'/>", 0, "Success", {}},
      {"<snapup cid='0' wid='w' pid='SQL' pidnum='3006'/>",
       6207,
       "Missing/Invalid CID",
       {"<5462>Error in workorder message - missing CID."}},
      {"<snapup wid='w' pid='SQL'/>", 6207, "Missing/Invalid CID", {"<5462>"}},
      {"<snapup cid='c' wid='0' pid='SQL'/>",
       3,
       "Missing/Invalid WID",
       {"<5202>Error in workorder message - missing WID."}},
      {"<snapup cid='c' pid='SQL'/>", 3, "Missing/Invalid WID", {"<5202>"}},
      // No plug-in id at all, and a plug-in number that reads as no number, are a missing PID.
      {"<snapup cid='c' wid='w#3'/>", 4, "Missing PID", {"<5463>Error in workorder w#3 message - missing PID."}},
      {"<snapup cid='c' wid='w' pidnum='abc'/>",
       4,
       "Missing PID",
       {"<5463>Error in workorder w message - missing PID."}},
      {"<snapup cid='c' wid='w' pid=' nodata ' pidnum='3006'/>",
       4,
       "Invalid PID",
       {"<5785>Workorder w message - invalid PID '3006- nodata '.",
        "<5786>Please check that this client has a plugin installed to handle the workorder dataset."}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    // Each row must produce its own lines; without this an earlier row could satisfy the check.
    lines_.clear();
    workorderp w = workorder_from(r.message);
    ustring errdesc;
    EXPECT_EQ(w->check(errdesc), r.result);
    EXPECT_STREQ(errdesc.c_str(), r.errdesc);
    // A row may give only the message number, such as "<5462>", where the wording is already
    // covered by another row.
    for (const std::string& l : r.lines) EXPECT_TRUE(lines_.contains(l)) << l;
    EXPECT_TRUE(lines_.contains("workorder::check returns errnum:" + std::to_string(r.result)));
  }
}

TEST_F(workorder_test, a_work_order_without_a_usable_message) {
  workorderp none(new workorder(xml_messagep()));
  EXPECT_TRUE(none->parse_failed());
  EXPECT_TRUE(none->unusable());
  EXPECT_EQ(none->parse(), EXIT_MISC);
  ustring errdesc;
  // A null message has no ids either, and the missing cid outranks the parse failure: the code is
  // 6207, not the 1 expected further down for a broken body that has its ids.
  EXPECT_EQ(none->check(errdesc), 6207);
  EXPECT_TRUE(lines_.contains("<5229>Unable to parse workorder."));
  EXPECT_TRUE(lines_.contains("<5462>"));
  EXPECT_TRUE(lines_.contains("workorder::read_sections unable to read sections"));
  EXPECT_TRUE(lines_.contains("workorder::parse unable to parse workorder"));

  // A body that failed to parse but names its ids reports only that.
  xml_messagep broken = parse_message("<snapup cid='c' wid='w' pid='SQL'/>");
  // The text itself is well formed, so the attributes are present; clearing the flag afterwards
  // gives a body that is marked as failed yet still names its ids.
  broken->valid = false;
  workorderp w(new workorder(broken));
  EXPECT_EQ(w->check(errdesc), 1);
  EXPECT_STREQ(errdesc.c_str(), "Unable to parse workorder");
}

// A flag a work order may not set is refused either way; the warning comes only where it would have
// changed something: the work order a command line builds from the user's own flags repeats the
// values the program runs with, and draws none.
TEST_F(workorder_test, a_refused_flag_repeating_the_local_value_draws_no_warning) {
  // The local value has to be in place before parsing, because the flag in the work order is
  // compared with it.
  options_.vardir = "/var/qk";
  workorderp same = workorder_from(
      "<snapup cid='c' wid='w#1' pid='SQL'><free-form><flag name='vardir' value='/var/qk' /></free-form></snapup>");
  EXPECT_EQ(same->parse(), 0);
  // This has to come before the second work order is parsed, since that one adds the very line
  // whose absence is checked here.
  EXPECT_FALSE(lines_.contains("cannot be set by a work order"));
  workorderp other = workorder_from(
      "<snapup cid='c' wid='w#1' pid='SQL'><free-form><flag name='vardir' value='/tmp/x' /></free-form></snapup>");
  // A refused flag is not a bad flag, so the result stays 0 although the value was not taken.
  EXPECT_EQ(other->parse(), 0);
  EXPECT_TRUE(lines_.contains("The flag --vardir cannot be set by a work order; it is ignored."));
  EXPECT_STREQ(options_.vardir.c_str(), "/var/qk");
}

// The fixture runs end to end against the common option table: the sections apply in their order
// (the last, agent_directives, wins), flags of other plug-ins and flags outside the work-order
// allow-list never apply, and a bad flag in the catalog does not end the program.
TEST_F(workorder_test, parse_applies_the_option_sections_in_order) {
  workorderp w = workorder_from(read_testdata("workorders/snapup.xml"));
  EXPECT_EQ(w->parse(), 0);
  // The directives section of the sample asks for 2, as the flag_records test shows, so 5 proves
  // that a later section overrode it.
  EXPECT_EQ(options_.max_streams, 5);
  EXPECT_EQ(options_.verbose, 1);
  // The size is asserted, not just expected, because the next line indexes the list. The hook path
  // contains a blank and must arrive as one entry.
  ASSERT_EQ(options_.run_at_start.size(), 1);
  EXPECT_STREQ(options_.run_at_start[0].c_str(), "/opt/hooks/before backup.sh");
  EXPECT_TRUE(options_.vardir.isempty());
  EXPECT_TRUE(options_.sysdir.isempty());
  EXPECT_TRUE(lines_.contains("The flag --vardir cannot be set by a work order; it is ignored."));
  EXPECT_TRUE(lines_.contains("The flag --sysdir cannot be set by a work order; it is ignored."));
  EXPECT_TRUE(options_.exitonerror);  // restored after the catalog
  EXPECT_STREQ(options_.worktickethash.c_str(), "424242");
  EXPECT_TRUE(lines_.contains("workorder::parsexmlflags 'workorder directives'"));
  EXPECT_TRUE(lines_.contains("workorder::parsexmlflags 'workorder agent directives'"));
  // Asking for a script hook is always noted.
  EXPECT_TRUE(lines_.contains("Work order workorder cmd asks to set the script hook --run-at-start"));
  EXPECT_FALSE(lines_.contains("proxydirectives"));

  // The same bad flag outside the catalog ends the program while it starts.
  workorderp bad = workorder_from(
      "<snapup cid='c' wid='w' pid='SQL'><free-form><flag name='no-such-flag' value='1'/></free-form></snapup>");
  // The end of the program shows up here as a workorder_exit exception, which lets the test carry
  // on.
  EXPECT_THROW(bad->parse(), workorder_exit);

  // Absent sections fail their step with a trace line; the result stands.
  workorderp bare = workorder_from("<snapup cid='c' wid='w' pid='SQL'/>");
  // Dropping the lines of the earlier parses leaves only what the bare work order reports.
  lines_.clear();
  EXPECT_EQ(bare->parse(), 0);
  EXPECT_TRUE(lines_.contains("workorder::parse(): Unable to parse <directives>"));
  EXPECT_TRUE(lines_.contains("workorder::parse(): Unable to parse <catalog>"));
  EXPECT_TRUE(lines_.contains("workorder::parse(): Unable to parse <free-form>"));
  // A missing browse-from-catalog section is not reported until the bit in debug word 20 is set
  // below, so this check must precede that assignment.
  EXPECT_FALSE(lines_.contains("<browse-from-catalog>"));
  xflag[20] = 0x40000;
  EXPECT_EQ(bare->parse(), 0);
  EXPECT_TRUE(lines_.contains("workorder::parse(): Unable to parse <browse-from-catalog>"));
}

// Once the program has started, a bad flag no longer ends the process: it fails the work order,
// unless it is in one of the catalogue sections.
TEST_F(workorder_test, after_start_up_a_bad_flag_fails_the_work_order) {
  // From here on bad flags are reported through the result of parse(); the preceding test covers
  // the same flag before this call.
  options_.end_startup();
  struct row {
    const char* name;
    const char* body;
    int32_t result;
  };
  // An unknown name and an unreadable value, such as "many" for a number, both count as bad. The
  // catalog row gives 0 for the same unknown flag that fails free-form, and a flag refused by the
  // allow-list is no error.
  const row rows[] = {
      {"free-form", "<free-form><flag name='no-such-flag' value='1'/></free-form>", EXIT_BAD_FLAGS},
      {"directives bad value", "<directives><flag name='max-streams' value='many'/></directives>", EXIT_BAD_FLAGS},
      {"agent directives", "<agent_directives><flag name='no-such-flag'/></agent_directives>", EXIT_BAD_FLAGS},
      {"cmd", "<cmd>--no-such-flag=1</cmd>", EXIT_BAD_FLAGS},
      {"catalog", "<catalog><flag name='no-such-flag' value='1'/></catalog>", 0},
      {"good flags", "<free-form><flag name='max-streams' value='3'/></free-form>", 0},
      {"refused by the allow-list", "<free-form><flag name='vardir' value='/tmp'/></free-form>", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    workorderp w = workorder_from(std::string("<snapup cid='c' wid='w' pid='SQL'>") + r.body + "</snapup>");
    // The -1 stands for a parse() that never returned, in case an exception leaves the variable
    // unassigned.
    int32_t result = -1;
    EXPECT_NO_THROW(result = w->parse());
    EXPECT_EQ(result, r.result);
  }
  EXPECT_TRUE(lines_.contains("workorder::parse(): invalid flag(s) in <free-form>"));
  EXPECT_GT(options_.errors, 0);
}

TEST_F(workorder_test, ignored_sections_are_neither_applied_nor_listed) {
  // Section names to ignore are matched without regard to letter case: "CMD" here suppresses cmd,
  // and the notice prints the name in its table spelling.
  options_.ignore_workorder_section.push_back("CMD");
  options_.ignore_workorder_section.push_back("targetlist");
  workorderp w = workorder_from(read_testdata("workorders/snapup.xml"));
  stringlist targets, excludes, includes;
  EXPECT_EQ(w->get_lists(targets, excludes, includes, nullptr), 0);
  // The sample does have a targetlist, so the empty result comes from the ignore option, while the
  // exclude list is still delivered.
  EXPECT_EQ(targets.size(), 0);
  EXPECT_EQ(excludes.size(), 1);
  EXPECT_EQ(options_.run_at_start.size(), 0);
  EXPECT_TRUE(lines_.contains("<7263>Ignoring section 'cmd' in workorder"));
  // Counting is needed because contains() cannot tell one notice from several; the notice may
  // appear only once for the section.
  int32_t noted = 0;
  for (const std::string& l : lines_.lines())
    noted += l.find("<7263>Ignoring section 'targetlist'") != std::string::npos;
  EXPECT_EQ(noted, 1);
}

TEST_F(workorder_test, flag_records_for_the_option_set) {
  workorderp w = workorder_from(read_testdata("workorders/snapup.xml"));
  std::vector<workorder_flag_element> r = workorder::flag_records(w->get_section(section_type::directives));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_STREQ(r[0].tag.c_str(), "flag");
  EXPECT_STREQ(r[0].name->c_str(), "max-streams");
  EXPECT_STREQ(r[0].value->c_str(), "2");
  // A missing attribute gives an empty optional, not an empty string, so callers can tell "not
  // given" from "given as blank".
  EXPECT_FALSE(r[0].pidnum.has_value());
  EXPECT_STREQ(r[2].pidnum->c_str(), "3001");
  // The text form never carries a secret.
  EXPECT_EQ(r[3].text.find("s3cret"), -1);
  EXPECT_NE(r[3].text.find("****"), -1);
  EXPECT_TRUE(workorder::flag_records(xml_messagep()).empty());
  // Only flag elements reach the option set.
  std::vector<workorder_flag_element> only_flags =
      workorder::flag_records(parse_message("<directives><path name='x'/><Flag name='y'/><flag/></directives>"));
  // Of the three children, path and the capitalised Flag are skipped. The one left is the bare
  // flag element, recognisable by its missing name, so a flag without a name is still passed on.
  ASSERT_EQ(only_flags.size(), 1u);
  EXPECT_FALSE(only_flags[0].name.has_value());
  EXPECT_TRUE(lines_.contains("workorder::flag_records skipping <path> element in <directives>"));
}

// Edits are made on the work order first, then merged into a message that already has its own
// target list, attributes and an unrelated progress element. The stored golden text fixes what is
// replaced and what survives.
TEST_F(workorder_test, merge_into_a_sub_work_order) {
  workorderp w = workorder_from(read_testdata("workorders/snapup.xml"));
  w->clear_targetlist();
  w->add_elem("MSSQLSERVER/master");
  // The markup characters in this name must be escaped when the merged message is written.
  w->add_elem("MSSQLSERVER/<model & co>");
  w->removeflag("verbose");
  w->addflag(section_type::directives, "level", "full", 3001, "");
  xml_messagep target = parse_message(
      "<snapup mid='1/2/40' cid='engine-cid'><targetlist><path name='old'/></targetlist><progress/></snapup>");
  xml_messagep merged = w->merge_into_message(target);
  // The merge works in place and hands back the caller's own message.
  EXPECT_EQ(merged.get(), target.get());
  expect_golden("merged_sub_workorder.xml", merged->write_to_string().to_std());

  // An empty message becomes a new one of the work order's type with every attribute.
  xml_messagep fresh = w->merge_into_message(xml_messagep());
  ASSERT_TRUE(fresh.get());
  EXPECT_STREQ(fresh->tag.c_str(), "snapup");
  EXPECT_EQ(fresh->get_unescaped("cid"), ustring("client-7"));
  // Nine is the number of sections the sample yields in the first test, so its unknown statistics
  // element is not carried over.
  EXPECT_EQ(fresh->children.size(), 9u);
  // Sections are copied, not shared.
  EXPECT_NE(fresh->find_child("directives").get(), w->get_section(section_type::directives).get());

  workorderp none(new workorder(xml_messagep()));
  // With neither a body nor a target there is nothing to build from, and the result is null.
  EXPECT_FALSE(none->merge_into_message(xml_messagep()).get());
}

TEST_F(workorder_test, a_new_work_order_carries_its_ids) {
  workorderp w(new workorder("validate", pidtype("SQL", 3006), widtype("MOD-7", 3)));
  EXPECT_FALSE(w->parse_failed());
  EXPECT_EQ(w->get_message()->get("pid"), ustring("SQL"));
  EXPECT_EQ(w->get_message()->get("pidnum"), ustring("3006"));
  // The module name and the number are joined with "#": "MOD-7" and 3 become "MOD-7#3".
  EXPECT_EQ(w->get_message()->get("wid"), ustring("MOD-7#3"));
  ustring errdesc;
  // The constructor is given no cid, and check() would answer 6207 without one. Setting it on the
  // message afterwards is enough, because check() reads the current body.
  w->get_message()->set("cid", "c");
  EXPECT_EQ(w->check(errdesc), 0);
}

// Stands in for the secure ticket reader. It returns true for every ticket, so an unfinished one
// is signalled through out.complete alone, which depends on the word "complete" in the ticket
// text.
bool fake_secure_reader(const ustring& ticket, secure_ticket_facts& out) {
  out.complete = ticket.contains("complete");
  // This is the largest unsigned 64-bit value; it would come out wrong if the id passed through a
  // signed or narrower type on its way to text.
  out.session_id = 18446744073709551615ull;
  out.version = 3;
  return true;
}

TEST_F(workorder_test, session_ticket_attributes) {
  workorderp older = workorder_from(read_testdata("workorders/snapup.xml"));
  EXPECT_STREQ(older->get_sessionticket_attr("id").c_str(), "77");
  EXPECT_STREQ(older->get_sessionticket_attr("user").c_str(), "sa");
  EXPECT_STREQ(older->get_sessionticket_attr("missing").c_str(), "");
  EXPECT_EQ(older->get_session_ticket_version(), 1);

  // Without a ticket the version is -1 and each attribute reads as empty, so callers need no
  // separate check for presence.
  EXPECT_EQ(workorder_from("<snapup/>")->get_session_ticket_version(), -1);
  EXPECT_STREQ(workorder_from("<snapup/>")->get_sessionticket_attr("id").c_str(), "");

  // Setting the attribute on a message object avoids writing the nested markup as escaped text
  // inside another XML string.
  auto secure = [](const char* body) {
    xml_messagep m(new xml_message("snapup"));
    m->set("ticket", body);
    return workorderp(new workorder(m));
  };
  workorderp complete = secure("<secure_st_connection complete='1'/>");
  workorderp partial = secure("<secure_st_connection/>");
  // The reader is a process-wide pointer, so it is saved here and put back at the end for the
  // tests that follow.
  auto saved = workorder_secure_ticket_reader;
  workorder_secure_ticket_reader = nullptr;
  // With no reader installed a secure ticket cannot be opened and is handled like an invalid one.
  EXPECT_STREQ(complete->get_sessionticket_attr("id").c_str(), "");
  EXPECT_TRUE(lines_.contains("workorder::get_sessionticket_attr invalid XML session ticket"));
  workorder_secure_ticket_reader = &fake_secure_reader;
  EXPECT_STREQ(complete->get_sessionticket_attr("id").c_str(), "18446744073709551615");
  EXPECT_EQ(complete->get_session_ticket_version(), 3);
  // The reader succeeded for this ticket, but its facts are not complete, so neither the id nor
  // version 3 may be passed on.
  EXPECT_STREQ(partial->get_sessionticket_attr("id").c_str(), "");
  EXPECT_EQ(partial->get_session_ticket_version(), -1);
  // The secure facts filled in above hold no user, so the name is reported as not found, unlike in
  // the older ticket, where it reads "sa".
  EXPECT_STREQ(complete->get_sessionticket_attr("user").c_str(), "");
  EXPECT_TRUE(lines_.contains("workorder::get_sessionticket_attr unable to find 'user' in the secure session ticket"));
  workorder_secure_ticket_reader = saved;
}

TEST_F(workorder_test, vmware_and_storage_plugin_sections) {
  workorderp w = workorder_from(read_testdata("workorders/snapup.xml"));
  xml_messagep vm = w->get_vmware();
  ASSERT_TRUE(vm.get());
  // The caller gets its own copy, so changing it leaves the section in the work order as it was.
  EXPECT_NE(vm.get(), w->get_section(section_type::vmware).get());
  // True means that a vmware section was already there and has been replaced.
  EXPECT_TRUE(w->set_vmware(xml_messagep(new xml_message("vmware"))));

  ustring name;
  int32_t ordinal = 0;
  // The sample has no storage-plugin section, so the defaults "qktar" and 1 are returned.
  w->get_storage_plugin(name, ordinal);
  EXPECT_STREQ(name.c_str(), "qktar");
  EXPECT_EQ(ordinal, 1);
  workorderp other = workorder_from(
      "<snapup><storage-plugin><plugin-description exe='qkother' pid-ordinal='4'/></storage-plugin></snapup>");
  other->get_storage_plugin(name, ordinal);
  EXPECT_STREQ(name.c_str(), "qkother");
  EXPECT_EQ(ordinal, 4);
  // The program is looked for in the binary folder only: a path the work order names is refused.
  for (const char* exe : {"/tmp/evil.sh", "../bin/qkother", "sub\\qkother", "c:qkother", ".."}) {
    // The names cover a full path, a parent folder, a backslash, a drive prefix and the bare "..",
    // none of which is a plain file name.
    SCOPED_TRACE(exe);
    xml_messagep description(new xml_message("plugin-description"));
    description->set("exe", exe);
    description->set("pid-ordinal", "4");
    xml_messagep section(new xml_message("storage-plugin"));
    section->add_child(description);
    xml_messagep order(new xml_message("snapup"));
    order->add_child(section);
    // Writing the order out and parsing it again sends the name through the same path as a
    // received work order.
    workorderp refused = workorder_from(order->write_to_string().to_std());
    refused->get_storage_plugin(name, ordinal);
    EXPECT_STREQ(name.c_str(), "qktar");
    // A refused name discards its ordinal as well: 1 comes back, not the 4 in the description. On
    // the first pass the variables still hold "qkother" and 4, so the defaults must really be
    // written.
    EXPECT_EQ(ordinal, 1);
    EXPECT_TRUE(lines_.contains("not a bare file name"));
  }
}

}  // namespace
