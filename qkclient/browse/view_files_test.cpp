// View files: the three views of a backup of two servers against golden files, reading view files
// back, writing them whole or not at all, removing them; and which targets a merged backup shows.
#include "browse/view_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/debug.h"
#include "browse/backup_views.h"
#include "browse_test_support.h"
#include "capture.h"
#include "file/filedisk.h"
#include "file/sysio_test_support.h"
#include "scratch_folder.h"

namespace view_files_tests {

namespace {

using browse_test_support::canonical;
using browse_test_support::read_testdata;

// Uses the same second argument, 2, with which view parses listing paths, so that a path asked for
// in a test and a path stored in a listing are split alike.
upath win(const char* text) { return upath(text, 2); }

// Message ids are the process's running numbers: the golden files hold "*" in their place.
std::string without_mids(std::string text) {
  // The leading space ties the match to a whole attribute name, so an attribute whose name merely
  // ends in "mid" keeps its value.
  const std::string key = " mid=\"";
  // Each value is replaced in place, so ' mid="417"' becomes ' mid="*"'. The search resumes just
  // behind the start of the last match, which the replacement did not move, so the change in
  // length skips nothing.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t start = at + key.size();
    text.replace(start, text.find('"', start) - start, "*");
  }
  return text;
}

// A written view file against its golden file: the frame byte for byte, the listings' content
// (the writer orders attributes its own way, which readers do not depend on).
void expect_view_file(const std::string& written, const std::string& golden) {
  // Three checks together: the exact opening, the exact ending and the canonical content between
  // them. The frame is compared apart because canonical() evens out differences that the format
  // itself does not allow, such as a line end after the closing tag.
  const std::string head = "<view version=\"1\">\n<browse_contents ";
  const std::string tail = "</browse_contents>\n</view>";
  EXPECT_EQ(written.substr(0, head.size()), head);
  // Without this the subtraction below would wrap round for a text shorter than the tail and
  // substr would throw. A failure leaves only this helper; the calling test goes on.
  ASSERT_GE(written.size(), tail.size());
  EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
  // Only the written text needs its ids masked, since the golden file already holds "*".
  EXPECT_EQ(without_mids(canonical(written)), canonical(golden));
}

backup_views::file db_file(const char* logical, const char* type, const char* physical) {
  return {logical, type, win(physical)};
}

// A full backup of Sales (two file groups of two files each, and its log) and Hr on SQLA, and a
// log backup of Ops on the instance SQLB\INST2, in the order the metadata step meets them.
void two_servers(backup_views& views) {
  // The two empty lists at the end are the file groups and the files outside any group; the
  // statements that follow fill them in.
  backup_views::target sales{"SQLA/Sales", "Sales", "f-0", "2024-03-01 12:00:00", 3145728, {}, {}};
  sales.groups = {{"PRIMARY",
                   {db_file("Sales", "Rows Data", "C:\\Data\\Sales.mdf"),
                    db_file("Sales_2", "Rows Data", "C:\\Data\\Sales_2.ndf")}},
                  {"ARCHIVE",
                   {db_file("Archive_1", "Rows Data", "D:\\Archive\\Archive_1.ndf"),
                    db_file("Archive_2", "Rows Data", "D:\\Archive\\Archive_2.ndf")}}};
  sales.files = {db_file("Sales_log", "Log", "L:\\Logs\\Sales_log.ldf")};
  backup_views::target hr{"SQLA/Hr", "Hr", "f-0", "2024-03-01 12:00:05", 1048576, {}, {}};
  hr.groups = {{"PRIMARY", {db_file("Hr", "Rows Data", "C:\\Data\\Hr.mdf")}}};
  hr.files = {db_file("Hr_log", "Log", "L:\\Logs\\Hr_log.ldf")};
  backup_views::target ops{"SQLB\\INST2/Ops", "Ops", "i-1", "2024-03-01 12:01:00", 65536, {}, {}};
  ops.groups = {{"PRIMARY", {db_file("Ops", "Rows Data", "E:\\SQL\\Ops.mdf")}},
                {"FS", {db_file("Ops_fs", "Filestream Data", "E:\\SQL\\Ops_fs")}}};
  // This physical name has no folder on purpose: the listing must then show an empty path and the
  // whole name as filename, as the last entry of the Ops listing expects.
  ops.files = {db_file("Ops_log", "Log", "Ops_log.ldf")};

  // The server is asked for again with each target; a name already known answers the same index,
  // so Sales and Hr end up under one SQLA. The order of these calls is the order of the entries in
  // the listings checked below.
  views.add_target(views.add_server("SQLA"), sales);
  views.add_target(views.add_server("SQLA"), hr);
  views.add_target(views.add_server("SQLB\\INST2"), ops);
  views.finish();
}

// The names of a listing's entries.
std::vector<std::string> entry_names(const xml_messagep& listing) {
  // The header child is passed over, so callers may ask ls_path to keep it. Order and duplicates
  // are preserved, because the tests check both.
  std::vector<std::string> names;
  for (const xml_messagep& child : listing->children)
    if (!view_is_header(child)) names.push_back(child->get_unescaped("name").to_std());
  return names;
}

// A view is read through a fileref; this helper gives it a file on disk and text_file gives it a
// text in memory, so malformed views can be tried without writing them out.
fileref disk_file(const std::string& path) {
  fileref file;
  file.attach(new filedisk(ustring(path.c_str())));
  return file;
}

fileref text_file(const std::string& text) {
  fileref file;
  file.from_ustring(ustring(text));
  return file;
}

// The order is that in which views_write_view_files takes the views, plug-in, redirect, file list.
// The tests rely on it when they pair kNames[i] with args[i] or made[i].
const char* const kNames[] = {view_manager::plugin_file, view_manager::redirect_file, view_manager::filelist_file};

// Goes from the targets to the files on disk: the messages, the engine arguments, the content and
// the mode of each file, and then the listings that the same views answer in memory.
TEST(view_files, golden_files_of_a_backup_of_two_servers) {
  backup_views views;
  two_servers(views);
  EXPECT_EQ(views.targets_shown(), 3);
  scratch_folder folder;
  line_capture lines;
  arglist args;
  views_write_view_files(views.views, args, ustring(folder.path().c_str()));
  EXPECT_TRUE(lines.contains("<12548>Plugin view scheduled to be committed with backup"));
  EXPECT_TRUE(lines.contains("<12549>Redirect view scheduled to be committed with backup"));
  EXPECT_TRUE(lines.contains("File list view scheduled to be committed with backup"));
  // Stops the test when an argument is missing, since the loop below indexes args up to 2.
  ASSERT_EQ(args.size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_EQ(args[i].to_std(), "--commentfile=\"" + std::string(kNames[i]) + "=" + folder / kNames[i] + "\"");
    expect_view_file(read_test_file(folder / kNames[i]), read_testdata(kNames[i]));
    struct stat st {};
    ASSERT_EQ(stat((folder / kNames[i]).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Exactly three entries also proves that the new files written beside the final names were all
  // moved and none stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 3);
  EXPECT_TRUE(views.views.written);
  EXPECT_STREQ(views.views.folder.c_str(), folder.path().c_str());

  // What the metadata step promises of them.
  const view& plugin = views.views.plugin_view;
  // The files of the groups come first, group by group, and the log, which belongs to no group,
  // comes last.
  EXPECT_EQ(entry_names(plugin.ls_path(win("SQLA/Sales"), false, true)),
            (std::vector<std::string>{"Sales", "Sales_2", "Archive_1", "Archive_2", "Sales_log"}));
  EXPECT_EQ(entry_names(plugin.ls_path(win("SQLA"), false, true)), (std::vector<std::string>{"Sales", "Hr"}));
  EXPECT_EQ(entry_names(plugin.ls_path(win(""), false, true)), (std::vector<std::string>{"SQLA", "SQLB\\INST2"}));
  const view& redirect = views.views.redirect_view;
  // In the redirect view each file has a listing of its own, found by server, database and logical
  // name, whose single entry carries that full name.
  for (const char* file : {"Sales", "Sales_2", "Archive_1", "Archive_2", "Sales_log"})
    EXPECT_EQ(entry_names(redirect.ls_path(upath(ustring("SQLA/Sales/") + file, 2), false, true)),
              std::vector<std::string>{"SQLA/Sales/" + std::string(file)});
  // The root of the redirect view is flat, with one entry per file: five of Sales, two of Hr and
  // three of Ops make ten.
  EXPECT_EQ(entry_names(redirect.ls_path(win(""), false, true)).size(), 10u);
  EXPECT_EQ(entry_names(views.views.filelist_view.ls_path(win("SQLA"), false, true)),
            (std::vector<std::string>{".system_info/", "SQLA/Sales/", ".system_info/", "SQLA/Hr/"}));
  // The plug-in view, recursively from its root: servers, their databases, their files.
  EXPECT_EQ(canonical(plugin.ls_path(win(""), true, false)->children[1]),
            canonical("<dir selectable=\"true\" saveas=\"\" type=\"\" name=\"SQLB\\INST2\" filegroup=\"\" path=\"\" "
                      "filename=\"\">\n"
                      "<dir selectable=\"true\" name=\"Ops\" saveas=\"\" type=\"i-1\" date=\"2024-03-01 12:01:00\" "
                      "size=\"65536\">\n"
                      "<file selectable=\"true\" saveas=\"\" type=\"Rows Data\" name=\"Ops\" filegroup=\"PRIMARY\" "
                      "path=\"E:\\SQL\" filename=\"Ops.mdf\"/>\n"
                      "<file selectable=\"true\" saveas=\"\" type=\"Filestream Data\" name=\"Ops_fs\" filegroup=\"FS\" "
                      "path=\"E:\\SQL\" filename=\"Ops_fs\"/>\n"
                      "<file selectable=\"true\" saveas=\"\" type=\"Log\" name=\"Ops_log\" filegroup=\"\" path=\"\" "
                      "filename=\"Ops_log.ldf\"/>\n"
                      "</dir>\n</dir>\n"));
}

// Reading is checked against writing in both directions: the golden files are parsed and must
// match the views built in memory, and their image must match the golden text again. The table
// then covers other roots, versions and broken texts.
TEST(view_files, read_back) {
  backup_views views;
  two_servers(views);
  // Same order as kNames, so that index i means the same view in both.
  const view* made[] = {&views.views.plugin_view, &views.views.redirect_view, &views.views.filelist_view};
  scratch_folder folder;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kNames[i]);
    const std::string text = read_testdata(kNames[i]);
    const view back(disk_file(folder.write(kNames[i], text)));
    EXPECT_EQ(back.version(), 1);
    ASSERT_EQ(back.listings().size(), made[i]->listings().size());
    // Written again, a view read back gives the same file.
    expect_view_file(back.image().to_std(), text);
    // Every listing is looked up by its own path attribute and compared recursively, which
    // exercises the path index of the view read back as well as its content. Ids are masked on
    // both sides, because one side comes from the golden text and the other from this process.
    for (const ctl_messagep& listing : made[i]->listings()) {
      const upath path(listing->get_attr(ctl_message::attr::path), 2);
      EXPECT_EQ(without_mids(canonical(back.ls_path(path, true, true))),
                without_mids(canonical(made[i]->ls_path(path, true, true))));
    }
  }

  // A root without a version attribute reads as version 0 and its listings are kept, and the root
  // tag is matched without regard to case. An unhandled version, a foreign root, a cut-off text
  // and an empty text each give a view of version 0 with no listings, plus a warning.
  const struct {
    const char* text;
    int32_t version;
    size_t listings;
    const char* warning;
  } rows[] = {
      {"<browselist><browse_contents wid=\"Browse\" path=\"a\"/><browse_contents wid=\"Browse\" path=\"b\"/>"
       "</browselist>",
       0, 2, nullptr},
      {"<VIEW><browse_contents wid=\"Browse\" path=\"a\"/></VIEW>", 0, 1, nullptr},
      {"<view version=\"1\"></view>", 1, 0, nullptr},
      {"<view version=\"2\"><browse_contents wid=\"Browse\" path=\"a\"/></view>", 0, 0,
       "<12547>Version provided for alternate backup view is not handled"},
      {"<listing><browse_contents wid=\"Browse\" path=\"a\"/></listing>", 0, 0,
       "<12546>Invalid alternate view of backup provided"},
      {"<view version=\"1\"><browse_contents", 0, 0, "Invalid alternate view of backup provided"},
      {"", 0, 0, "Invalid alternate view of backup provided"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    line_capture lines;
    const view back(text_file(r.text));
    EXPECT_EQ(back.version(), r.version);
    EXPECT_EQ(back.listings().size(), r.listings);
    // A row whose warning is null makes no statement about messages.
    if (r.warning) EXPECT_TRUE(lines.contains(r.warning));
  }
  // The listing was stored as "b" and is asked for as "B": the lookup ignores case.
  const view list(text_file(rows[0].text));
  EXPECT_TRUE(list.has_listing(win("B")));
}

// The main point is that the recursive listing ends at all. Each listing is expanded at most once
// per answer, and a directory leading back to one already given stays in the answer without
// children.
TEST(view_files, a_view_file_whose_entries_lead_back_to_themselves) {
  // A stored view is outside input: its folders may name their own listing (no name, or the
  // listing's own path again through the root), and a listing may hold itself twice.
  scratch_folder folder;
  const std::string path = folder.write("view-loop.xml", read_testdata("view_loop.xml"));
  line_capture lines;
  const view back(disk_file(path));
  ASSERT_EQ(back.listings().size(), 3u);
  // Starts at the root so that the walk meets the loops, and drops the headers, as the expected
  // answer has none.
  const xml_messagep all = back.ls_path(win(""), true, false);
  EXPECT_EQ(canonical(all), canonical(read_testdata("view_loop_answer.xml")));
  EXPECT_TRUE(lines.contains("leads back to a listing given already"));
}

TEST(view_files, a_view_without_listings_writes_no_file) {
  backup_views views;
  views.add_target(views.add_server("SQLA"), {"SQLA/x", "x", "f-0", "t", 1, {}, {}});
  scratch_folder folder;
  line_capture lines;
  arglist args;
  // An argument put in beforehand shows that the list is emptied first: afterwards only the one
  // commentfile argument is left.
  args.add("stale", "value");
  view_manager only_filelist;
  // Moves just the file list view into a fresh manager, whose other two views hold no listing.
  // Those must be skipped quietly, with neither the message of a scheduled commit nor the error of
  // a failed write.
  std::swap(only_filelist.filelist_view, views.views.filelist_view);
  views_write_view_files(only_filelist, args, ustring(folder.path().c_str()));
  ASSERT_EQ(args.size(), 1);
  EXPECT_EQ(args[0].to_std(), "--commentfile=\"view-filelist.xml=" + folder / "view-filelist.xml" + "\"");
  EXPECT_FALSE(sysio_scratch_folder::exists(folder / "view-plugin.xml"));
  EXPECT_FALSE(lines.contains("<12548>"));
  EXPECT_FALSE(lines.contains("<40005>"));
  EXPECT_TRUE(only_filelist.written);
}

TEST(view_files, writing_replaces_an_old_file) {
  backup_views views;
  two_servers(views);
  scratch_folder folder;
  // The old content is one long run of "x". If the view were written over it in place, what was
  // left of the run would follow the closing tag and break the check of the ending.
  const std::string old = folder.write("view-plugin.xml", std::string(100000, 'x'));
  ustring error;
  ASSERT_TRUE(write_view_file(ustring(old.c_str()), views.views.plugin_view, error)) << error.c_str();
  expect_view_file(read_test_file(old), read_testdata("view-plugin.xml"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// The folder is never created, so all three writes fail. Each must be tried and reported with its
// own message, and no argument may name a file that does not exist.
TEST(view_files, a_folder_that_cannot_be_written) {
  backup_views views;
  two_servers(views);
  scratch_folder folder;
  const std::string missing = folder / "missing";
  line_capture lines;
  arglist args;
  views_write_view_files(views.views, args, ustring(missing.c_str()));
  EXPECT_EQ(args.size(), 0);
  EXPECT_TRUE(lines.contains("<40005>Failed to write plugin view file to " + missing +
                             "/view-plugin.xml: unable to open file '" + missing + "/view-plugin.xml' for writing: "));
  EXPECT_TRUE(lines.contains(".  QVR partial import may be unavailable for this backup."));
  EXPECT_TRUE(lines.contains("<40006>Failed to write redirect view to " + missing + "/view-redirect.xml: "));
  EXPECT_TRUE(lines.contains("<40007>Failed to write file list view to " + missing + "/view-filelist.xml: "));
  EXPECT_TRUE(views.views.written);

  // An old file that cannot be removed (a folder in its place) is named with its cause.
  std::filesystem::create_directory(folder / "view-plugin.xml");
  // An entry inside keeps the directory from being removed even by a call that would remove an
  // empty one.
  std::filesystem::create_directory(folder / "view-plugin.xml/inside");
  ustring error;
  EXPECT_FALSE(write_view_file(ustring((folder / "view-plugin.xml").c_str()), views.views.plugin_view, error));
  // rfind with position 0 tests for a prefix; the code that follows in the message is left open.
  EXPECT_EQ(error.to_std().rfind("unable to remove existing file '" + folder / "view-plugin.xml" +
                                     "' in preparation for writing anew: code ",
                                 0),
            0u)
      << error.c_str();
}

// Covers failures at different stages of the write. In each case the call answers false and
// nothing stays in the folder, so a later commit cannot pick up a view that is cut short or
// belongs to an older backup.
TEST(view_files, a_write_that_fails_leaves_no_file) {
  backup_views views;
  two_servers(views);
  const ustring image = views.views.redirect_view.image();
  ASSERT_GT(image.bytelength(), 4096);
  const struct {
    const char* label;
    std::function<void()> arm;
  } rows[] = {
      // Half the bytes go out, then the disk is full.
      {"midway",
       [] {
         // The counter lives in the lambda and survives between calls. The first call writes half
         // and reports so, for 5000 bytes 2500; each later call fails with ENOSPC, so the failure
         // comes when part of the file is already on disk.
         fault_injector::on_pwrite = [calls = 0](int fd, const void* b, size_t n, off_t off) mutable -> ssize_t {
           if (calls++ == 0) return fault_injector::real_pwrite(fd, b, n / 2, off);
           return fault_injector::fail(ENOSPC);
         };
       }},
      {"a write that writes nothing",
       [] { fault_injector::on_pwrite = [](int, const void*, size_t, off_t) -> ssize_t { return 0; }; }},
      {"the flush", [] { fault_injector::on_fsync = [](int) { return static_cast<int>(fault_injector::fail(EIO)); }; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    scratch_folder folder;
    const std::string old = folder.write("view-redirect.xml", "an older backup's view");
    ustring error;
    {
      // The hooks are set after the injector is made, and its block ends before the folder is
      // examined.
      fault_injector faults;
      r.arm();
      EXPECT_FALSE(write_view_file(ustring(old.c_str()), views.views.redirect_view, error));
    }
    // All three failures give the same text, and it names the path the caller asked for, not the
    // new file beside it.
    EXPECT_EQ(error.to_std(), "unable to append data to file '" + old + "'");
    // Neither the view file, nor a part of it, nor the file it was to replace.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 0);
  }

  // A file that appears at the name meanwhile is not replaced, and the new one goes.
  scratch_folder folder;
  const std::string path = folder / "view-redirect.xml";
  ustring error;
  {
    fault_injector faults;
    // The flush serves as a point in time: the bytes are written, but the file has not been moved
    // to its name. The hook creates a file at that name and then lets the flush go on, so the move
    // is the step that fails.
    fault_injector::on_fsync = [&path](int fd) {
      sysio_scratch_folder::write(path, "someone else's");
      return sysio::system_calls().fsync(fd);
    };
    EXPECT_FALSE(write_view_file(ustring(path.c_str()), views.views.redirect_view, error));
  }
  // The new file's name starts with the final path and a dot; what follows is not fixed, so only
  // the prefix is compared.
  EXPECT_EQ(error.to_std().rfind("unable to move the new file '" + path + ".", 0), 0u) << error.c_str();
  EXPECT_EQ(read_test_file(path), "someone else's");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(view_files, cleanup_removes_what_was_written) {
  view_manager manager;
  scratch_folder folder;
  // Carries the name of a view file but was not written by this manager, so a cleanup that ignored
  // the written flag would delete it.
  const std::string stray = folder.write("view-plugin.xml", "x");
  // Nothing was written yet: nothing is removed.
  EXPECT_FALSE(manager.cleanup());
  EXPECT_TRUE(sysio_scratch_folder::exists(stray));

  backup_views views;
  two_servers(views);
  arglist args;
  views_write_view_files(views.views, args, ustring(folder.path().c_str()));
  // A file someone else removed already is no failure.
  std::filesystem::remove(folder / "view-redirect.xml");
  line_capture lines;
  EXPECT_TRUE(views.views.cleanup());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 0);
  EXPECT_TRUE(
      lines.contains("view_manager::cleanup unlink of " + folder / "view-redirect.xml" + " returned -1, errno=2"));
  // One that cannot be removed is.
  std::filesystem::create_directory(folder / "view-filelist.xml");
  // A directory with something in it now has the file's name, so the removal fails for another
  // reason than absence, and that makes cleanup answer false.
  std::filesystem::create_directory(folder / "view-filelist.xml/inside");
  EXPECT_FALSE(views.views.cleanup());
}

TEST(view_files, which_targets_a_merged_backup_shows) {
  using cov = backup_views::coverage;
  // Each row gives the arguments of select and the two results expected. The rows also show that
  // the kind is matched in either case, that full_only changes the choice only together with
  // forced (the last row still shows a log backup), and that only an "i" shown in a new document
  // is renumbered.
  const struct {
    bool merge, forced, full_only;
    const char* kind;
    bool task_forced;
    cov coverage;
    bool renumber;
  } rows[] = {
      // The driver's document extended: a full backup followed by a forced incremental one leaves
      // the full targets out.
      {true, false, false, "f", false, cov::shown, false},
      {true, true, false, "f", false, cov::passed_over, false},
      {true, true, false, "F", true, cov::passed_over, false},
      {true, true, false, "i", false, cov::shown, false},
      {true, false, false, "d", true, cov::shown, false},
      // A new document: log backups become "i-1".
      {false, false, false, "i", false, cov::shown, true},
      {false, true, false, "i", true, cov::shown, true},
      {false, false, false, "d", false, cov::shown, false},
      {false, false, false, "f", false, cov::shown, false},
      // A full target marked forced incremental is recorded but not shown...
      {false, true, false, "f", true, cov::metadata_only, false},
      {false, false, false, "f", true, cov::metadata_only, false},
      {false, true, false, "f", false, cov::shown, false},
      // ...except in the pass of the full backups alone, which takes only full targets.
      {false, true, true, "f", true, cov::shown, false},
      {false, true, true, "i", false, cov::passed_over, false},
      {false, true, true, "d", false, cov::passed_over, false},
      {false, false, true, "i", false, cov::shown, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.merge << r.forced << r.full_only << r.kind << r.task_forced);
    // Starts as the opposite of the expected value, so a row passes only if select really sets it,
    // also when the answer is false.
    bool renumber = !r.renumber;
    EXPECT_EQ(backup_views::select(r.merge, r.forced, r.full_only, r.kind, r.task_forced, renumber), r.coverage);
    EXPECT_EQ(renumber, r.renumber);
  }
}

TEST(view_files, a_server_without_shown_targets_and_a_database_shown_twice) {
  backup_views views;
  const int32_t sqla = views.add_server("SQLA");
  // Server names are compared without regard to case, so the second spelling answers the index of
  // the first.
  EXPECT_EQ(views.add_server("sqla"), sqla);
  const int32_t sqlb = views.add_server("SQLB");  // its only target was not recorded
  EXPECT_NE(sqlb, sqla);
  backup_views::target full{
      "SQLA/Sales", "Sales", "f-0", "t1", 10, {{"PRIMARY", {db_file("d", "Rows Data", "C:\\d")}}}, {}};
  // Same database path as the full backup but another key and size, so the two targets compete for
  // the same listings.
  backup_views::target log = full;
  log.key = "i-1";
  log.size = 2;
  views.add_target(sqla, full);
  views.add_target(sqla, log);
  views.finish();
  // A second call must add nothing; the count of four listings at the end would show it.
  views.finish();
  const view_manager& vm = views.views;
  // The database's own listings are kept once; the server and root listings gather both.
  EXPECT_EQ(entry_names(vm.plugin_view.ls_path(win("SQLA/Sales"), false, true)), std::vector<std::string>{"d"});
  EXPECT_EQ(entry_names(vm.plugin_view.ls_path(win("SQLA"), false, true)),
            (std::vector<std::string>{"Sales", "Sales"}));
  EXPECT_EQ(entry_names(vm.redirect_view.ls_path(win(""), false, true)).size(), 2u);
  EXPECT_EQ(entry_names(vm.plugin_view.ls_path(win(""), false, true)), (std::vector<std::string>{"SQLA", "SQLB"}));
  // The header is dropped here, so no children means that the server has no entries. That it is
  // listed all the same follows from the root listing above and the count below.
  EXPECT_EQ(vm.plugin_view.ls_path(win("SQLB"), false, false)->children.size(), 0u);
  EXPECT_TRUE(vm.filelist_view.has_listing(win("SQLB")));
  EXPECT_EQ(vm.plugin_view.listings().size(), 4u);  // Sales, SQLA, SQLB, root
}

}  // namespace

}  // namespace view_files_tests
