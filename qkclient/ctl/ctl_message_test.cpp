/*
 * Pins down the control message: its vocabulary of type and attribute names, the ids it allocates,
 * its typed setters and readers, and the text images made for logs. The tests build messages in
 * memory and read them back through mtext, so what is compared is the text form. The expected
 * names stand here a second time, apart from the tables under test, so a changed name or number
 * shows up as a failure. The id counter of the process is shared state that one test moves, so
 * other tests compare ids by form or relative to each other.
 */
#include "ctl/ctl_message.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug.h"
#include "platform/threadbase.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_message_tests {

namespace {

// Copies into a std::string, so that googletest compares and prints characters and the result
// outlives a temporary ustring.
std::string mtext(const ustring& u) { return u.c_str(); }

// The vocabulary as the channel's peers know it: "<number> <name>" rows.
const char* const kTypeRows =
    "0 none;1 error;2 greeting;3 browse_contents;4 list_snapup_contents;5 sessionprogress;6 status_wrapup_summary;"
    "7 status_get;8 cancel;9 pause;10 resume;11 snapup;12 restore;13 validate;14 perform_command_loop;"
    "15 workorder_received;16 agent_status;17 mcs_status;18 hfs_status;19 activation;20 adhoc_request;"
    "21 plugin_list;22 plugin;23 plugin-description;24 workorder_list;25 workorder_status;26 connect_notify;"
    "27 recv_timeout_notify;28 send_timeout_notify;29 disconnect_notify;30 subprocess_exit_notify;"
    "31 shutdown_connection;32 ctl_man_exit;33 ctl_assist_exit;34 start_progress_qktar;35 stop_progress_qktar;"
    "36 list_snapups;37 query_cache;38 progress_request;39 progress_response;40 vaxo_version_status;"
    "41 vaxo_workorder_exchange;42 vaxo_notify;43 vaxo_signoff;44 remote_forward;45 update_fc_status;"
    "46 ctl_remote_exit;47 get_settings;48 change_settings;49 backint_start;50 backint_end;"
    "51 send_max_changed_date;52 federate_clients;53 cid_query;54 secondary_session_ticket;55 ctl_event;"
    "56 ctl_request;57 tvp_start_backup_session;58 tvp_start_recover_session;59 tvp_end_session;"
    "60 tvp_abort_session;61 tvp_update_session_progress;62 tvp_set_log_options;63 tvp_log_message;"
    "64 end_of_mtype_enum";

// The hyphenated names, such as "pid-ordinal" at 51, differ from their enumerators, which have
// underscores. "errno_attr" (14) and "errno" (58) are two separate attributes.
const char* const kAttrRows =
    "0 none;1 error;2 cid;3 pid;4 pidnum;5 wid;6 mid;7 work;8 path;9 status;10 description;11 version;"
    "12 processid;13 ack;14 errno_attr;15 errdesc;16 ip;17 warning_count;18 error_count;19 fatal_count;"
    "20 last_connect;21 connect_retries;22 total_connect_retries;23 allowadhocfileselection;"
    "24 allowuserinitiatedsnapups;25 count;26 maxelems;27 key;28 cumlative_duration;29 timestamp;30 sessionid;"
    "31 paused;32 priority;33 time;34 ticket;35 numbytes;36 newbytes;37 startUTC;38 finishUTC;39 errorcode;"
    "40 exitcode;41 errormessage;42 errorrealm;43 targetwid;44 conn_key;45 bytes;46 estimatedbytes;47 filename;"
    "48 server_name;49 id;50 pluginname;51 pid-ordinal;52 exe;53 interface;54 desc;55 sccrestore;"
    "56 sccvalidate;57 incomplete;58 errno;59 filesize;60 msgver;61 browsetimeout;62 requestfrom;63 targetCid;"
    "64 phaseName;65 type;66 vcCid;67 targetUUID;68 port;69 msgverres;70 popup;71 confirm;72 inprogress;"
    "73 checkbacksecs;74 cancel;75 ticketid;76 initiator_agent_ip;77 remote_agent_ip;78 remote_agent_port;"
    "79 client_id;80 client_name;81 remote_agent_cid;82 backuponbattery;83 backuponwireless;84 notifycode;"
    "85 notifystrarg;86 max_changed_date;87 max_message_size;88 msgver2;89 browseclientlogssubdir;"
    "90 ignoresize;91 supportbundle;92 customaction;93 env-locale-cs;94 uninit;95 orig_zel_name;"
    "96 catalogdirectives;97 requestwid;98 push_update_pre_restart;99 inherit_dataset;100 vorsasid;"
    "101 backuptime;102 original_backuptime;103 filter_label;104 ctlport;105 mcs_version;106 use-filters;"
    "107 supports-filters;108 last_ctl_man_key;109 originapp;110 trigger;111 reason;112 server_hostname;"
    "113 client_hostname;114 backup_type;115 backup_level;116 policy_backup;117 policy_name;118 media_pool;"
    "119 attributes;120 jobid;121 browse_time;122 retention_time;123 saveset_name;124 params;125 param;"
    "126 saveset_id;127 device_type;128 device_hostname;129 device_path;130 device_block_size;131 device_fd;"
    "132 bytes_done;133 files_done;134 recover_type;135 cloneid;136 saveset_time;137 saveset_client;"
    "138 saveset_size;139 saveset_nclones;140 total_bytes;141 total_files;142 log_level;143 send_to_server;"
    "144 log_message;145 keepalive;146 end_of_attr_enum";

// Splits at each semicolon, then at the first blank of the row: "23 plugin-description" gives 23
// and "plugin-description". A row that does not start with a number makes std::stoi throw, which
// fails the calling test.
std::vector<std::pair<int, std::string>> rows_of(const char* text) {
  std::vector<std::pair<int, std::string>> rows;
  std::stringstream in(text);
  std::string row;
  while (std::getline(in, row, ';')) {
    size_t blank = row.find(' ');
    rows.emplace_back(std::stoi(row.substr(0, blank)), row.substr(blank + 1));
  }
  return rows;
}

// Numbers 0 to 64 make 65 rows, the end marker included, which has a name like the others. Each
// row is looked up in both directions, so two swapped names fail as well.
TEST(ctl_message, type_names_both_ways) {
  auto rows = rows_of(kTypeRows);
  ASSERT_EQ(rows.size(), 65u);
  for (const auto& [number, name] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mtext(ctl_message::type_image(number)), name);
    EXPECT_EQ(ctl_message::type_of_name(name.c_str()), number);
  }
  // The rows compare plain numbers, so these two lines tie the enumerators themselves to the
  // numbers. Here the enumerator has an underscore where the name has a hyphen.
  EXPECT_EQ(ctl_message::type::plugin_description, 23);
  EXPECT_EQ(ctl_message::type::tvp_log_message, 63);
  // 65 is the first number past the table and -1 the last one before it: both edges get a fixed
  // word instead of a null name.
  EXPECT_EQ(mtext(ctl_message::type_image(65)), "unassigned");
  EXPECT_EQ(mtext(ctl_message::type_image(-1)), "unassigned");
  // An unknown name gives the type error, the same answer as the name "error" itself, so a caller
  // cannot tell the two apart by the result.
  EXPECT_EQ(ctl_message::type_of_name("no_such_type"), ctl_message::type::error);
  EXPECT_EQ(ctl_message::type_of_name(""), ctl_message::type::error);
}

// Names are found whatever their letter case, and only whole.
TEST(ctl_message, names_are_found_without_regard_to_letter_case) {
  for (const char* name : {"greeting", "GREETING", "GreeTing"})
    EXPECT_EQ(ctl_message::type_of_name(name), ctl_message::type::greeting) << name;
  EXPECT_EQ(ctl_message::type_of_name("Plugin-Description"), ctl_message::type::plugin_description);
  // One letter short, one too long, a trailing blank and a non-ASCII letter. The last literal is
  // in two pieces because the hex escape would otherwise take the following "e" as another digit.
  for (const char* name : {"greetin", "greetings", "greeting ", "gr\xc3\xa9" "eting"})
    EXPECT_EQ(ctl_message::type_of_name(name), ctl_message::type::error) << name;
  EXPECT_EQ(ctl_message::attr_of_name("ERRNO"), ctl_message::attr_of_name("errno"));
  // Without this line the comparison above would also pass if both spellings were unknown, since
  // both would then give error.
  EXPECT_NE(ctl_message::attr_of_name("errno"), ctl_message::attr::error);
}

// Same scheme as for the types: 0 to 146 are 147 rows, and 147 is the first number without a name.
TEST(ctl_message, attribute_names_both_ways) {
  auto rows = rows_of(kAttrRows);
  ASSERT_EQ(rows.size(), 147u);
  for (const auto& [number, name] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mtext(ctl_message::attr_image(number)), name);
    EXPECT_EQ(ctl_message::attr_of_name(name.c_str()), number);
  }
  EXPECT_EQ(ctl_message::attr::errno_, 58);
  EXPECT_EQ(ctl_message::attr::keepalive, 145);
  EXPECT_EQ(mtext(ctl_message::attr_image(-1)), "unassigned");
  EXPECT_EQ(mtext(ctl_message::attr_image(147)), "unassigned");
  EXPECT_EQ(ctl_message::attr_of_name("nonsense"), ctl_message::attr::error);
}

// An id reads process/thread/ordinal, all in decimal. On a thread not run by a threadbase object
// the ordinal comes from the counter of the process.
TEST(ctl_message, message_ids_of_a_plain_thread) {
  std::regex form("([0-9]+)/([0-9]+)/([0-9]+)");
  std::smatch m;
  std::string id = mtext(ctl_messageid::allocate_message_ordinal());
  ASSERT_TRUE(std::regex_match(id, m, form)) << id;
  EXPECT_EQ(std::stoul(m[1]), static_cast<unsigned long>(getpid()));
  EXPECT_EQ(std::stoul(m[2]), static_cast<unsigned long>(gettid()));

  // The process-wide counter wraps to 32, never to 0..31.
  ctl_messageid::set_process_counter(4294967295u);
  // The counter holds the next ordinal to give out: set to 4294967295, the largest 32-bit value,
  // it hands out that number first and 32 after it. Both calls must follow each other directly, or
  // the second would not see the wrap.
  std::string last = mtext(ctl_messageid::allocate_message_ordinal());
  std::string wrapped = mtext(ctl_messageid::allocate_message_ordinal());
  EXPECT_EQ(last.substr(last.rfind('/') + 1), "4294967295");
  EXPECT_EQ(wrapped.substr(wrapped.rfind('/') + 1), "32");

  // Without an id argument the constructor allocates one; a given id is kept as it is.
  ctl_messagep msg(new ctl_message(ctl_message::type::status_get));
  EXPECT_EQ(mtext(msg->xml->tag), "status_get");
  EXPECT_TRUE(std::regex_match(mtext(msg->get_mid()), form));
  ctl_messagep given(new ctl_message(ctl_message::type::cancel, "1/2/33"));
  EXPECT_EQ(mtext(given->get_mid()), "1/2/33");
  // A tag outside the vocabulary is kept as the element name, while get_type reports error for it.
  ctl_messagep named(new ctl_message(ustring("custom"), "7/7/40"));
  EXPECT_EQ(mtext(named->xml->tag), "custom");
  EXPECT_EQ(named->get_type(), ctl_message::type::error);
}

// Guards against process and thread numbers remembered from before the fork: the child has to put
// its own into the id.
TEST(ctl_message, a_forked_child_s_message_ids_carry_its_own_process_and_thread) {
  ctl_messageid::allocate_message_ordinal();  // the parent's ids are known by now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // An assertion that fails in the child would not reach the parent's results, so the verdict
  // travels as the exit code. _exit leaves without running exit handlers or flushing output
  // buffers copied from the parent.
  if (child == 0) {
    const std::string id = mtext(ctl_messageid::allocate_message_ordinal());
    // The closing slash belongs to the prefix, so that thread 12 is not taken for thread 123.
    const std::string own = std::to_string(getpid()) + "/" + std::to_string(gettid()) + "/";
    _exit(id.compare(0, own.size(), own) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only after a normal exit; a child ended by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Allocates two ids on a thread run by a threadbase object. The destructor joins, because body
// writes to members that are destroyed right after it. In the test that is a second join, after
// the explicit one.
class id_thread : public threadbase {
 public:
  id_thread() : threadbase("ids") {}
  ~id_thread() override { join(); }
  void body() override {
    first = ctl_messageid::allocate_message_ordinal();
    second = ctl_messageid::allocate_message_ordinal();
  }
  ustring first, second;
};

// Such a thread numbers its own ids: 32, then 33, wherever the counter of the process stands. The
// fields are read after join, so no lock is needed.
TEST(ctl_message_threads, a_thread_objects_ids_start_at_32) {
  id_thread t;
  t.start();
  t.join();
  std::string first = mtext(t.first);
  EXPECT_EQ(first, std::to_string(getpid()) + "/" + std::to_string(t.running_id()) + "/32");
  EXPECT_EQ(mtext(t.second).substr(mtext(t.second).rfind('/') + 1), "33");
}

// Four threads with 500 ids each give 2000. A set drops duplicates, so a single repeated id would
// make it smaller.
TEST(ctl_message_threads, ids_are_unique_across_plain_threads) {
  std::vector<std::string> ids[4];
  std::vector<std::thread> threads;
  // Each thread appends to its own list, so the lists need no lock, and the allocator is the only
  // thing the threads share. The lists are read after all joins.
  for (auto& list : ids)
    threads.emplace_back([&list] {
      for (int i = 0; i < 500; ++i) list.push_back(mtext(ctl_messageid::allocate_message_ordinal()));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 2000u);
}

// A null element pointer is replaced by a new element tagged "error", so that reading the tag or
// the type of such a message still works.
TEST(ctl_message, an_empty_element_makes_an_error_message) {
  ctl_messagep m(new ctl_message(xml_messagep()));
  ASSERT_TRUE(m->xml);
  EXPECT_EQ(mtext(m->xml->tag), "error");
  EXPECT_EQ(m->get_type(), ctl_message::type::error);
}

// Both "0" and an empty string count as a part that is not set. A nullptr in the expected columns
// means the attribute must be missing altogether, not merely empty: the second row writes the
// target and the UUID but no vcCid.
TEST(ctl_message, client_id_parts_named_zero_are_not_written) {
  struct {
    id_record cid;
    const char* target;
    const char* vc;
    const char* uuid;
  } rows[] = {
      {id_record("c1", "0", "0", "0"), nullptr, nullptr, nullptr},
      {id_record("c1", "t2", "", "U4"), "t2", nullptr, "U4"},
      {id_record("c1", "0", "v3", "0"), nullptr, "v3", nullptr},
  };
  for (const auto& row : rows) {
    ctl_messagep m(new ctl_message(ctl_message::type::snapup, "1/1/32"));
    m->set_cid(row.cid);
    EXPECT_EQ(mtext(m->get_attr(ctl_message::attr::cid)), "c1");
    EXPECT_EQ(m->has_attr(ctl_message::attr::targetCid), row.target != nullptr);
    EXPECT_EQ(m->has_attr(ctl_message::attr::vcCid), row.vc != nullptr);
    EXPECT_EQ(m->has_attr(ctl_message::attr::targetUUID), row.uuid != nullptr);
    // The expected text may be null, and a std::string cannot be compared with a null pointer.
    if (row.target) {
      EXPECT_EQ(mtext(m->get_attr(ctl_message::attr::targetCid)), row.target);
    }
  }
}

// The values are picked at the edges: 65535 is the largest unsigned short, 4000000000 does not fit
// a signed 32-bit number, and -5000000000 does not fit 32 bits at all. A setter that went through
// a narrower type would write another text.
TEST(ctl_message, generic_setters_write_their_text_forms) {
  ctl_messagep m(new ctl_message(ctl_message::type::snapup, "1/1/32"));
  using a = ctl_message::attr;
  m->set_bool(a::ack, true);
  m->set_short(a::count, -3);
  m->set_ushort(a::port, 65535);
  m->set_uint(a::processid, 4000000000u);
  // The last argument is the number of decimals, so 2.5 becomes "2.50". set_whole on the next line
  // rounds instead of cutting off: 1234.6 becomes "1235".
  m->set_double(a::bytes, 2.5, 2);
  m->set_whole(a::estimatedbytes, 1234.6);
  m->set_timespan(a::cumlative_duration, timespan_from_hms(1, 2, 3, 0));
  m->set_host_port(a::ip, "host", 8080);
  m->set_int64(a::filesize, -5000000000LL);
  EXPECT_EQ(mtext(m->get_attr(a::ack)), "true");
  EXPECT_EQ(mtext(m->get_attr(a::count)), "-3");
  EXPECT_EQ(mtext(m->get_attr(a::port)), "65535");
  EXPECT_EQ(mtext(m->get_attr(a::processid)), "4000000000");
  EXPECT_EQ(mtext(m->get_attr(a::bytes)), "2.50");
  EXPECT_EQ(mtext(m->get_attr(a::estimatedbytes)), "1235");
  EXPECT_EQ(mtext(m->get_attr(a::cumlative_duration)), "01:02:03");
  EXPECT_EQ(mtext(m->get_attr(a::ip)), "host:8080");
  EXPECT_EQ(m->get_int64(a::filesize), -5000000000LL);
  // A missing numeric attribute reads as zero, so zero alone does not show whether it was set.
  // These two reads have to come before version is written below.
  EXPECT_EQ(m->get_int(a::version), 0);
  EXPECT_EQ(m->get_double(a::version), 0.0);
  m->set_attr(a::version, "x<y&\"z\"");
  EXPECT_EQ(mtext(m->get_attr(a::version)), "x<y&\"z\"");  // stored escaped, read back unescaped
  EXPECT_EQ(m->get_msgver(), 0);
}

TEST(ctl_message, named_accessors) {
  ctl_messagep m(new ctl_message(ctl_message::type::cancel, "1/1/32"));
  using a = ctl_message::attr;
  // One call fills five attributes: the process name and number, the work id twice (as wid and as
  // targetwid), and who asked. A work id with a number is written as name, "#" and number.
  m->set_targetwid(pidtype("SQL", 3016), widtype("SNAP", 4), "agent");
  EXPECT_EQ(mtext(m->get_attr(a::pid)), "SQL");
  EXPECT_EQ(mtext(m->get_attr(a::pidnum)), "3016");
  EXPECT_EQ(mtext(m->get_attr(a::wid)), "SNAP#4");
  EXPECT_EQ(mtext(m->get_attr(a::targetwid)), "SNAP#4");
  EXPECT_EQ(mtext(m->get_attr(a::requestfrom)), "agent");

  // The return value tells whether the version was accepted. An all-zero version and one with
  // build 0 are turned down; 7.1.0-12 is taken and written.
  EXPECT_FALSE(m->set_mcs_version(version_record(ustring("0.0.0-0"))));
  EXPECT_FALSE(m->set_mcs_version(version_record(ustring("7.1.0-0"))));  // no build number
  EXPECT_TRUE(m->set_mcs_version(version_record(ustring("7.1.0-12"))));
  EXPECT_EQ(mtext(m->get_attr(a::mcs_version)), "7.1.0-12");

  ctl_messagep e(new ctl_message(ctl_message::type::error, "1/1/33"));
  // An empty description leaves errdesc off the message instead of writing an empty attribute.
  e->set_error_reply(id_record("c"), pidtype("SQL", 3016), widtype("W", -1), 12, "");
  EXPECT_TRUE(e->get_ack());
  EXPECT_EQ(mtext(e->get_attr(a::errno_attr)), "12");
  EXPECT_FALSE(e->has_attr(a::errdesc));
  int32_t number = -1;
  // Starts with a leftover text to show that get_error clears the description when the message has
  // none, so a caller's old value does not survive.
  ustring desc = "stale";
  e->get_error(number, desc);
  EXPECT_EQ(number, -1);  // errno (not errno_attr) is what the reader looks at
  EXPECT_TRUE(desc.isempty());
  e->set_int(a::errno_, 5);
  e->set_attr(a::errdesc, "bad");
  e->get_error(number, desc);
  EXPECT_EQ(number, 5);
  EXPECT_EQ(mtext(desc), "bad");

  // The result says whether a reason attribute was there, which a plain number could not.
  int32_t reason = 0;
  EXPECT_FALSE(e->get_reason(reason));
  // The token is not an attribute of the message but the value of a child element named "token".
  xml_messagep token(new xml_message(ustring("token")));
  token->set("value", "T0K");
  e->add_child(token);
  ustring t;
  EXPECT_TRUE(e->get_token(t));
  EXPECT_EQ(mtext(t), "T0K");

  // setkey writes the key under two attributes, and a second call replaces the remembered one.
  EXPECT_TRUE(e->setkey("16-W"));
  EXPECT_EQ(mtext(e->get_attr(a::key)), "16-W");
  EXPECT_EQ(mtext(e->get_attr(a::last_ctl_man_key)), "16-W");
  EXPECT_TRUE(e->setkey("16-X"));
  EXPECT_EQ(mtext(e->get_attr(a::last_ctl_man_key)), "16-X");
}

// Goes through none, one and two children: only exactly one is a valid answer. finished starts as
// true to show that a failed call resets it.
TEST(ctl_message, workorder_status_needs_exactly_one_child) {
  ctl_messagep m(new ctl_message(ctl_message::type::workorder_status, "1/1/32"));
  xml_messagep child;
  bool finished = true;
  EXPECT_FALSE(m->get_res_workorder_status(child, finished));
  EXPECT_FALSE(finished);
  m->add_child(xml_messagep(new xml_message(ustring("snapup"))));
  // "x" is not a time, yet the order counts as finished: the attribute only has to be there.
  m->set_attr(ctl_message::attr::finishUTC, "x");
  EXPECT_TRUE(m->get_res_workorder_status(child, finished));
  EXPECT_TRUE(finished);
  EXPECT_EQ(mtext(child->tag), "snapup");
  m->add_child(xml_messagep(new xml_message(ustring("restore"))));
  EXPECT_FALSE(m->get_res_workorder_status(child, finished));
}

// A key is the process number, a hyphen and the work id, then a hyphen and the client id unless
// that is empty or "0". A work id numbered -1 is written without "#": Browse with -1 gives
// "3016-Browse".
TEST(ctl_message, keys_and_mids) {
  EXPECT_EQ(mtext(ctl_message::make_key(pidtype("SQL", 3016), widtype("SNAP", 2), "")), "3016-SNAP#2");
  EXPECT_EQ(mtext(ctl_message::make_key(pidtype("SQL", 3016), widtype("Browse", -1), "0")), "3016-Browse");
  EXPECT_EQ(mtext(ctl_message::make_key(pidtype("SQL", 16), widtype("B", -1), "cid7")), "16-B-cid7");
  EXPECT_TRUE(ctl_message::is_empty_mid(""));
  EXPECT_TRUE(ctl_message::is_empty_mid("0"));
  EXPECT_FALSE(ctl_message::is_empty_mid("1/2/32"));
}

// A content id is a running count, a hyphen and 40 hex digits. The count grows by one with each
// call, even for an unchanged message, while the digits depend on the text alone.
TEST(ctl_message, content_id_counts_and_hashes_the_text) {
  ctl_messagep m(new ctl_message(ctl_message::type::none, "1/1/32"));
  std::string a = mtext(m->content_id());
  std::string b = mtext(m->content_id());
  std::regex form("([0-9]+)-([0-9a-f]{40})");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
  EXPECT_EQ(std::stoul(mb[1]), std::stoul(ma[1]) + 1);
  EXPECT_EQ(ma[2], mb[2]);
  // The SHA-1 of '<none mid="1/1/32" />' and a new line.
  EXPECT_EQ(mtext(m->xml->write_to_string()), "<none mid=\"1/1/32\" />\n");
  // The hash covers exactly the written text checked above, so a change in the writer's blanks or
  // line ends changes this value too.
  EXPECT_EQ(std::string(ma[2]), "1fa012b6aedd2fd9f1e9720dbdcb663c715fd45d");
}

TEST(ctl_message, children_and_params) {
  ctl_messagep list(new ctl_message(ctl_message::type::workorder_list, "1/1/32"));
  ctl_messagep a(new ctl_message(ctl_message::type::snapup, "1/1/33"));
  // The list and the message now hold the same element, so a change made through one is seen
  // through the other. A null child is ignored, which leaves the size at 1.
  list->add_child(a);
  list->add_child(xml_messagep());  // nothing
  EXPECT_EQ(list->xml->children.size(), 1u);
  EXPECT_EQ(list->xml->children[0].get(), a->xml.get());  // shared, not copied
  std::vector<ctl_messagep> out;
  // The messages handed out wrap the child elements themselves and do not copy them.
  list->children_as_messages(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->xml.get(), a->xml.get());

  xml_messagep params(new xml_message(ustring("params")));
  // Each visit adds one name and value below the params element. "a&b" shows that a value comes
  // back from the map unescaped.
  ctl_message::paramlistiter it(params);
  it.visit("k1", "v1");
  it.visit("k2", "a&b");
  ctl_messagep holder(new ctl_message(params));
  tassoc<ustring, ustring> map;
  holder->params_to_map(map);
  EXPECT_EQ(mtext(map.get("k1")), "v1");
  EXPECT_EQ(mtext(map.get("k2")), "a&b");

  // copy(false) makes a new element without the children, copy(true) brings them along.
  ctl_messagep shallow = list->copy(false);
  EXPECT_NE(shallow->xml.get(), list->xml.get());
  EXPECT_TRUE(shallow->xml->children.empty());
  EXPECT_EQ(list->copy(true)->xml->children.size(), 1u);
}

// Plants secrets in every place the masking has to know: attributes of the message, flags marked
// by type or by name, a token child, and a ticket child with both an id and a text. Each has its
// own value, so a leak names its source.
TEST(ctl_message, log_image_masks_every_secret_and_leaves_the_message) {
  ctl_messagep m(new ctl_message(ctl_message::type::snapup, "1/1/32"));
  using a = ctl_message::attr;
  m->set_ticket("<session-ticket id=\"99\"/>");
  m->set_attr(a::ticketid, "TID-1");
  m->set_sessionid("SID-1");
  m->set_attr(a::path, "/db/x");
  xml_messagep dirs(new xml_message(ustring("directives")));
  xml_messagep pw(new xml_message(ustring("flag")));
  // This flag is caught by its type, whose letter case must not matter, while "sqlpassword"
  // further down has no type and is caught by its name.
  pw->set("name", "sqlpassword_alias");
  pw->set("type", "PASSWORD");
  pw->set("value", "hunter2");
  // The account password under its alias, its value written before its name.
  xml_messagep named(new xml_message(ustring("flag")));
  named->set("value", "aliased");
  named->set("name", "ap");
  xml_messagep pswd(new xml_message(ustring("flag")));
  pswd->set("name", "pswd");
  pswd->set("value", "aliased2");
  xml_messagep plain(new xml_message(ustring("flag")));
  plain->set("name", "vardir");
  plain->set("value", "plain");
  // A password-typed element without a value gets none.
  xml_messagep typed(new xml_message(ustring("flag")));
  typed->set("name", "other");
  typed->set("type", "password");
  xml_messagep secretname(new xml_message(ustring("flag")));
  secretname->set("name", "sqlpassword");
  secretname->set("value", "pw2");
  dirs->add_child(pw);
  dirs->add_child(named);
  dirs->add_child(pswd);
  dirs->add_child(plain);
  dirs->add_child(typed);
  dirs->add_child(secretname);
  m->add_child(dirs);
  xml_messagep token(new xml_message(ustring("token")));
  token->set("value", "TOKENVALUE");
  m->add_child(token);
  xml_messagep st(new xml_message(ustring("session-ticket")));
  st->set("id", "12345");
  st->set_text("ticket-body");
  m->add_child(st);

  ustring image;
  m->log_image(image, "\n");
  std::string text = mtext(image);
  // The search is for any occurrence, so "aliased" also covers "aliased2". The id "1/1/32" and the
  // ordinary values contain none of these texts.
  for (const char* secret :
       {"99", "TID-1", "SID-1", "hunter2", "pw2", "TOKENVALUE", "12345", "ticket-body", "aliased"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  // Tickets are replaced by "XXX", passwords by "****". The ordinary flag and the path must stay
  // readable, or the log would lose its use.
  EXPECT_NE(text.find("ticket=\"XXX\""), std::string::npos) << text;
  EXPECT_NE(text.find("value=\"plain\""), std::string::npos) << text;  // not a secret
  EXPECT_NE(text.find("<flag type=\"password\" name=\"other\" />"), std::string::npos) << text;
  EXPECT_NE(text.find("path=\"/db/x\""), std::string::npos) << text;
  // The message keeps its values.
  EXPECT_EQ(mtext(m->get_ticket()), "<session-ticket id=\"99\"/>");
  EXPECT_EQ(mtext(pw->get_unescaped("value")), "hunter2");
  EXPECT_EQ(mtext(token->get_unescaped("value")), "TOKENVALUE");
  EXPECT_EQ(mtext(st->get_text()), "ticket-body");

  // Unlike log_image, this changes the message itself, so it comes after the checks that the
  // values are still there. An element without a value still gets none.
  ctl_message::mask_passwords(m->xml);
  EXPECT_EQ(mtext(pw->get_unescaped("value")), "****");
  EXPECT_FALSE(typed->exists("value"));
}

// log_image has to agree with the writer wherever nothing is masked. The tree mixes the shapes
// where line breaks and indentation differ, and the loop repeats it with a newline, no break at
// all, and carriage return with newline.
TEST(ctl_message, log_image_of_a_message_without_secrets_is_its_written_text) {
  // Text bodies, children beside a text, empty elements, quotes and entities in values: the image
  // is byte for byte what the writer writes.
  ctl_messagep m(new ctl_message(ctl_message::type::workorder_status, "1/1/33"));
  m->set_attr(ctl_message::attr::path, "C:\\data \"x\" & <y>");
  xml_messagep list(new xml_message(ustring("targetlist")));
  xml_messagep a(new xml_message(ustring("path")));
  a->set("name", "one");
  a->set_text("body &amp; more");
  xml_messagep b(new xml_message(ustring("path")));
  xml_messagep inner(new xml_message(ustring("empty")));
  b->add_child(inner);
  b->set_text("after children");
  list->add_child(a);
  list->add_child(b);
  list->add_child(xml_messagep(new xml_message(ustring("last"))));
  m->add_child(list);
  for (const char* line_break : {"\n", "", "\r\n"}) {
    ustring image;
    m->log_image(image, line_break);
    EXPECT_EQ(mtext(image), mtext(m->xml->write_to_string(line_break))) << line_break;
  }
}

TEST(ctl_message, log_image_of_deep_nesting) {
  // Far deeper than any parser accepts: neither the masking walk nor the image may recurse per level.
  ctl_messagep m(new ctl_message(ctl_message::type::snapup, "1/1/32"));
  xml_messagep at = m->xml;
  for (int i = 0; i < 200000; ++i) {
    xml_messagep c(new xml_message(ustring("n")));
    at->add_child(c);
    at = c;
  }
  // The innermost element holds one password, far below the levels shown. Another is put 100
  // levels down, where the image does show it and has to mask it.
  at->set("type", "password");
  at->set("value", "abyss");
  // The image, too: written without recursion, showing the levels a parser accepts (a password on
  // one of them masked) and saying that the others are left out.
  xml_messagep shallow = m->xml;
  for (int i = 0; i < 100; ++i) shallow = shallow->children[0];
  shallow->set("type", "password");
  shallow->set("value", "shallow-secret");
  ustring image;
  m->log_image(image, "\n");
  const std::string text = mtext(image);
  EXPECT_EQ(text.find("abyss"), std::string::npos);
  EXPECT_EQ(text.find("shallow-secret"), std::string::npos);
  EXPECT_NE(text.find("<n type=\"password\" value=\"****\">"), std::string::npos);
  // Two blanks for each of the 256 levels shown put the note at column 512, in place of everything
  // deeper.
  EXPECT_NE(text.find(std::string(2 * 256, ' ') + "<!-- deeper levels not shown -->\n"), std::string::npos);
  // With two blanks per level, the opening tags of all 200000 levels would need about 40 billion
  // characters of indentation alone.
  EXPECT_LT(text.size(), 1000000u);
  // The last ten characters are the closing tag of the root and its newline, so the levels shown
  // are closed properly after the cut.
  EXPECT_EQ(text.substr(text.size() - 10), "</snapup>\n");
  // The masking walk has no such limit: it must reach the innermost element.
  ctl_message::mask_passwords(m->xml);
  EXPECT_EQ(mtext(at->get_unescaped("value")), "****");
  // Unlink level by level, so that the test's own teardown does not recurse either.
  std::vector<xml_messagep> chain;
  // The chain holds a reference to each element, so clearing the children releases no element yet.
  // When the chain goes, each element is already without children, and no destructor starts
  // another.
  for (xml_messagep p = m->xml; p; p = p->children.empty() ? xml_messagep() : p->children[0]) chain.push_back(p);
  for (auto& p : chain) p->children.clear();
}

// The field type of the event is the message type, while the attribute "type" of the message made
// from it carries the event's own number, here 1.
TEST(ctl_message, request_and_event_images) {
  ctl_message::ctl_event e("16-W", ctl_message::ctl_event::target_completed, "trig", "done");
  EXPECT_EQ(e.type, ctl_message::type::ctl_event);
  std::string image = mtext(e.image());
  // rfind with position 0 can only match at the start, so this is a prefix test. It stops at
  // originapp, whose value depends on the running program.
  EXPECT_EQ(image.rfind("event: ID=1 (target_completed), trigger='trig' status='done' mess: type='ctl_event', "
                        "key='16-W', originapp='",
                        0),
            0u)
      << image;
  EXPECT_NE(image.find("originprocid='" + std::to_string(getpid()) + "'"), std::string::npos);
  ctl_messagep m = e.to_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(mtext(m->xml->tag), "ctl_event");
  EXPECT_EQ(mtext(m->get_attr(ctl_message::attr::key)), "16-W");
  EXPECT_EQ(mtext(m->get_attr(ctl_message::attr::type)), "1");
  EXPECT_EQ(mtext(m->get_attr(ctl_message::attr::trigger)), "trig");
  EXPECT_EQ(mtext(m->get_attr(ctl_message::attr::status)), "done");
}

// A ustring as the only argument is parsed as markup. With an id beside it, as in the test of
// message ids, it is taken as the tag. The id in the text is kept.
TEST(ctl_message, parsed_from_text) {
  ctl_messagep m(new ctl_message(ustring("<greeting mid=\"1/2/40\" key=\"16-W\"/>")));
  EXPECT_EQ(m->get_type(), ctl_message::type::greeting);
  EXPECT_EQ(mtext(m->get_mid()), "1/2/40");
}

}  // namespace

}  // namespace ctl_message_tests
