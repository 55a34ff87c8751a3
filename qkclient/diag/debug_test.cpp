/*
 * Checks the debug log from the outside: the exact form of lines, file rotation and privacy, kept
 * lines, thread names, masking, and behaviour under concurrent use and teardown. Most tests run on
 * a fixture with a live debug object and read back the lines it captured, or read the log file
 * from a temporary folder. The debug_without_object tests need the opposite state, no object at
 * all, and cover the plain path. Expected lines are compared with a fixed stamp, so the fixture's
 * clock must stand still.
 */
#include "diag/debug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/exceptions.h"
#include "base/threaddata.h"
#include "diag/diag_fixture.h"
#include "scratch_folder.h"

namespace {

// A fresh folder for one test, removed with everything in it. It goes at the end of the test body,
// when the log file inside may still be open; POSIX allows an open file to be unlinked.
class temp_folder {
 public:
  temp_folder() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qkdiagXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~temp_folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using debug_log = diag_test;

// Pins the line form piece by piece: stamp, application, thread name in brackets, tag, text. The
// calls build on each other, so the tag set halfway is still there in the later lines.
TEST_F(debug_log, golden_line_forms) {
  debug::printf("hello %d", 5);
  EXPECT_EQ(last(), stamped("hello 5"));
  debug::printf("ends in newline\n");
  EXPECT_EQ(last(), stamped("ends in newline"));  // no second newline

  va_list none{};
  auto unstamped = [&](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // Flags of 0 leave out LINE_STAMPED; the thread name then follows the text instead of
    // preceding it.
    debug::vprint_line(0, fmt, args);
    va_end(args);
  };
  (void)none;
  unstamped("plain %s", "text");
  EXPECT_EQ(last(), "plain text [qktest] \n");

  debug::set_line_tag("TAG");
  debug::printf("tagged");
  // The tag stands between two blanks. With no tag both blanks remain, which is why other expected
  // lines have two after the bracket.
  EXPECT_EQ(last(), std::string(kStamp) + " qktest[qktest] TAG tagged\n");
  debug::set_app_tag("qksql");
  debug::printf("x");
  // An application tag replaces the plain name and is set in braces with a blank on either side;
  // the _p form puts a P before it.
  EXPECT_EQ(last(), std::string(kStamp) + " {qksql} [qktest] TAG x\n");
  debug::set_app_tag_p("7");
  debug::printf("x");
  EXPECT_EQ(last(), std::string(kStamp) + " {P7} [qktest] TAG x\n");
}

TEST_F(debug_log, stamp_follows_clock_offset_and_format) {
  debug::set_time_offset(1.5);
  debug::printf("later");
  // The fixed clock stands at 09:46:40.25, so an offset of 1.5 seconds gives 41.75.
  EXPECT_EQ(last(), "2015/12/13-09:46:41.75000 qktest[qktest]  later\n");
  debug::set_time_offset(0);
  debug::set_stamp_format(1, 0);
  debug::printf("iso");
  // Only the first 20 characters are compared, up to and including the point, so the form of the
  // fraction is left open.
  EXPECT_EQ(last().substr(0, 20), "2015-12-13T09:46:40.");
}

// Tags and thread names become part of a line that is built with formats. If one were used as a
// format itself, "%s%n%d" would read or write through arguments that do not exist.
TEST_F(debug_log, names_and_tags_with_percent_signs_stay_text) {
  debug::set_line_tag("%s%n%d");
  std::thread t([] {
    debug::register_thread(nullptr, 3, "db%s", "%x", true);
    debug::printf("value %d", 7);
    debug::thread_finished(true);
  });
  t.join();
  EXPECT_EQ(last(), std::string(kStamp) + " qktest[db%s.%x] %s%n%d value 7\n");
}

// A leading bar marks a line that is written even with tracing off, and the bar stays in the text.
TEST_F(debug_log, tracing_off_writes_only_bar_lines) {
  debug::set_tracing(false);
  EXPECT_FALSE(debug::tracing());
  debug::printf("hidden");
  debug::printf("|shown %d", 1);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(last(), stamped("|shown 1"));
  debug::set_tracing(true);
  debug::printf("back");
  EXPECT_EQ(last(), stamped("back"));
}

TEST_F(debug_log, long_lines_are_cut_for_the_hook_and_marked_in_the_log_file) {
  temp_folder dir;
  std::string path = dir.path() + "/debug.log";
  ASSERT_TRUE(debug::open_logfile(path.c_str()));
  std::string big(5000, 'x');
  debug::printf("%s", big.c_str());
  std::string line = last();
  // One less than the 4096 of line_limit, leaving room for the terminating zero.
  EXPECT_EQ(line.size(), 4095u);
  EXPECT_EQ(line.back(), 'x');  // a full buffer gets no newline
  // The file gets the whole line with its line end: the next line starts a line of its own.
  debug::printf("next");
  std::string file = read_test_file(path);
  std::string expected = "DEBUG::LOGFILE::WRITE WOULD HAVE OVERFLOWED -- " + std::string(kStamp) + " qktest[qktest]  " +
                         big + "\n" + std::string(kStamp) + " qktest[qktest]  next\n";
  EXPECT_NE(file.find(expected), std::string::npos);
  // So do kept lines when they are written out (newest first).
  debug::printf_kept("%s", big.c_str());
  debug::printf_kept("after");
  debug::flush_kept();
  debug::printf("last");
  file = read_test_file(path);
  EXPECT_NE(file.find(" qktest[qktest]  after\nDEBUG::LOGFILE::WRITE WOULD HAVE OVERFLOWED -- "), std::string::npos);
  // The tail of the long kept line must be followed by a newline and then a full new stamp, which
  // shows that the next line was not glued to it.
  EXPECT_NE(file.find(std::string(100, 'x') + "\n" + std::string(kStamp) + " qktest[qktest]  last\n"),
            std::string::npos);
}

TEST_F(debug_log, rotation_touches_only_rotated_files) {
  temp_folder dir;
  std::string path = dir.path() + "/debug.log";
  // Near misses of the rotated form: a suffix that is not a number, a name that goes on without a
  // dot, and digits followed by a letter.
  const char* const unrelated[] = {"debug.log.keep.7", "debug.logx.3", "debug.log.old.2", "debug.log.1x"};
  // Each file holds its own name, so a rename or an overwrite shows up as wrong content later.
  for (const char* name : unrelated) std::ofstream(dir.path() + "/" + name) << name;
  std::ofstream(path + ".001") << "older";
  ASSERT_TRUE(debug::open_logfile(path.c_str()));
  // A line is about 50 bytes, so with a limit of 60 each line after the first needs a rotation.
  // The "older" file has to move up from .001 to make room, and a keep count of 5 leaves space for
  // it.
  debug::set_logfile_max_size(60);
  debug::set_logfile_keep_count(5);
  for (int i = 0; i < 4; ++i) debug::printf("line %d", i);
  for (const char* name : unrelated) EXPECT_EQ(read_test_file(dir.path() + "/" + name), name) << name;
  struct stat st {};
  EXPECT_EQ(stat((path + ".001").c_str(), &st), 0);
  EXPECT_EQ(stat((path + ".002").c_str(), &st), 0);
}

// The opening and closing notes both belong in the stream, and a line written after the redirect
// has ended must not.
TEST_F(debug_log, redirect_moves_lines_and_writes_its_end_line_into_the_stream) {
  FILE* stream = tmpfile();
  debug::redirect(stream);
  debug::printf("into stream");
  debug::redirect(nullptr);
  debug::printf("after");
  fflush(stream);
  // Output and input on one stream need a repositioning call between them.
  rewind(stream);
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf, stream);
  std::string text(buf, n);
  fclose(stream);
  EXPECT_NE(text.find("Debug output redirected"), std::string::npos);
  EXPECT_NE(text.find("into stream"), std::string::npos);
  EXPECT_NE(text.find("Debug output redirect end"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST_F(debug_log, named_file_splits_embedded_newlines_and_rotates) {
  temp_folder dir;
  std::string path = dir.path() + "/qk.log";
  ASSERT_TRUE(debug::open_logfile(path.c_str()));
  debug::printf("first\nsecond\nthird");
  std::string file = read_test_file(path);
  std::string lead = std::string(kStamp) + " qktest[qktest]  ";
  // The lead, two blanks included, is repeated before each piece, and one newline at the end is
  // enough to close the third.
  EXPECT_EQ(file, lead + "first\n" + lead + "second\n" + lead + "third\n");

  // Each line is 50 bytes or so: a limit of 120 bytes rotates every other line.
  debug::set_logfile_max_size(120);
  debug::set_logfile_keep_count(2);
  for (int i = 0; i < 12; ++i) debug::printf("line %02d", i);
  struct stat st {};
  EXPECT_EQ(stat((path + ".001").c_str(), &st), 0);
  EXPECT_EQ(stat((path + ".002").c_str(), &st), 0);
  EXPECT_EQ(stat((path + ".003").c_str(), &st), -1);  // only keep_count older files stay
  EXPECT_NE(read_test_file(path).find("line 11"), std::string::npos);
  EXPECT_LE(read_test_file(path).size(), 120u);
}

TEST_F(debug_log, quillfs_log_is_never_rotated) {
  temp_folder dir;
  // Mixed case on purpose: the name is compared without regard to case.
  std::string path = dir.path() + "/QuillFS.log";
  ASSERT_TRUE(debug::open_logfile(path.c_str()));
  debug::set_logfile_max_size(60);
  for (int i = 0; i < 5; ++i) debug::printf("line %d", i);
  struct stat st {};
  EXPECT_EQ(stat((path + ".001").c_str(), &st), -1);
  EXPECT_NE(read_test_file(path).find("line 0"), std::string::npos);
  EXPECT_NE(read_test_file(path).find("line 4"), std::string::npos);
}

TEST_F(debug_log, server_log_takes_only_its_lines_and_reads_them_back) {
  // -1 stands for no server log, as distinct from 0 for an empty one.
  EXPECT_EQ(debug::servlog_size(), -1);
  int64_t next = 7;
  ustring text = "x";
  debug::servlog_read(3, next, text);
  // Without a server log the next offset is the one asked for, not the 7 left in the variable, and
  // the old text is emptied.
  EXPECT_EQ(next, 3);
  EXPECT_TRUE(text.isempty());

  temp_folder dir;
  const std::string path = dir.path() + "/server.log";
  ASSERT_TRUE(debug::open_servlogfile(path.c_str()));
  debug::printf("trace only");
  debug::print_text(debug::LINE_SERVLOG | debug::LINE_STAMPED, "for the server");
  debug::set_log_rotation(false);
  EXPECT_GT(debug::servlog_size(), 0);
  debug::servlog_read(0, next, text);
  EXPECT_NE(text.find("for the server"), -1) << text.c_str();
  // After a read to the end the next offset equals the size, so a reader can continue from there
  // with the following call.
  EXPECT_EQ(next, debug::servlog_size());
  const std::string content = read_test_file(path);
  // The trace line was written without LINE_SERVLOG and so has no place in this file.
  EXPECT_EQ(content.find("trace only"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(debug_log, log_file_is_private_and_open_failure_is_reported) {
  temp_folder dir;
  std::string path = dir.path() + "/p.log";
  ASSERT_TRUE(debug::open_logfile(path.c_str()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // owner only, like every file that may hold secrets
  // The parent folder does not exist and is not created.
  EXPECT_FALSE(debug::open_logfile((dir.path() + "/missing/x.log").c_str()));
  debug::printf("goes nowhere");  // and does not fail

  // A symbolic link planted at the path is refused; a file left with a wider mode becomes private.
  std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep";
  std::string planted = dir.path() + "/planted.log";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  EXPECT_FALSE(debug::open_logfile(planted.c_str()));
  // The bar makes sure the line is not dropped by the trace setting, so an unchanged target proves
  // that nothing went through the link.
  debug::printf("|not into the link");
  EXPECT_EQ(read_test_file(victim), "keep");
  std::string wide = dir.path() + "/wide.log";
  std::ofstream(wide) << "old\n";
  // Set explicitly, because the mode ofstream creates a file with depends on the umask.
  chmod(wide.c_str(), 0644);
  ASSERT_TRUE(debug::open_logfile(wide.c_str()));
  ASSERT_EQ(stat(wide.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(debug_log, kept_lines_are_flushed_newest_first) {
  temp_folder dir;
  std::string path = dir.path() + "/k.log";
  ASSERT_TRUE(debug::open_logfile(path.c_str()));
  debug::printf_kept("kept %d", 1);
  debug::printf_kept("kept %d", 2);
  // Kept lines stay in memory until flush_kept, so the file exists but is empty.
  EXPECT_EQ(read_test_file(path), "");
  debug::flush_kept();
  std::string file = read_test_file(path);
  EXPECT_EQ(file, stamped("kept 2") + stamped("kept 1"));
}

TEST_F(debug_log, thread_registration_lines_and_names) {
  debug::set_announce_threads(true);
  std::string name;
  std::thread t([&] {
    // The name is joined from parent and child; "parent." already ends in a dot and gets no second
    // one, whereas "db%s" and "%x" in the test above are joined with one.
    debug::register_thread(nullptr, 9, "parent.", "child", false);
    name = debug::thread_name();
    EXPECT_NE(debug::current_thread(), nullptr);
    debug::thread_finished(false);
    // A finished thread has an empty name, not a null one.
    EXPECT_STREQ(debug::thread_name(), "");
  });
  t.join();
  EXPECT_EQ(name, "parent.child");
  auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  std::string head = std::string(kStamp) + " qktest[parent.child]  Startup, pid=";
  ASSERT_EQ(all[0].compare(0, head.size(), head), 0) << all[0];
  int pid = 0, tid = 0;
  void* stack = nullptr;
  void* td = nullptr;
  char end = 0;
  // Pid and pointers differ from run to run, so they are parsed instead of compared. The fifth
  // conversion takes the character after the last pointer, which has to be the newline, so nothing
  // extra can follow.
  EXPECT_EQ(sscanf(all[0].c_str() + head.size(), "%d tid=%d stack=%p td=%p%c", &pid, &tid, &stack, &td, &end), 5)
      << all[0];
  EXPECT_GT(pid, 0);
  // The id passed to register_thread, not one from the operating system.
  EXPECT_EQ(tid, 9);
  EXPECT_NE(td, nullptr);
  EXPECT_EQ(end, '\n');
  EXPECT_EQ(all[1], std::string(kStamp) + " qktest[parent.child]  Thread finished parent.child\n");

  lines_->clear();
  std::thread quiet([] {
    // The last argument keeps this thread silent although announcements are still switched on.
    debug::register_thread(nullptr, 10, "a", "b", true);
    debug::thread_finished(true);
  });
  quiet.join();
  EXPECT_TRUE(lines().empty());
}

TEST_F(debug_log, allocation_tag_slot_is_per_thread_with_an_object) {
  debug::thread_tag_slot() = "main-tag";
  std::thread t([] {
    EXPECT_EQ(debug::thread_tag_slot(), nullptr);
    debug::thread_tag_slot() = "worker-tag";
  });
  t.join();
  EXPECT_STREQ(debug::thread_tag_slot(), "main-tag");
  // Reset so that the tag does not carry over into a later test on this thread.
  debug::thread_tag_slot() = nullptr;
}

TEST(debug_without_object, lines_go_to_stderr_and_the_hook) {
  // The precondition of the plain path: an object left over from an earlier test would make the
  // checks below meaningless.
  ASSERT_EQ(debug::instance(), nullptr);
  line_capture lines;
  debug::printf("early %d", 1);  // written whatever the trace setting
  EXPECT_TRUE(debug::tracing());
  ASSERT_EQ(lines.lines().size(), 1u);
  // On this path the hook gets the bare text, with no stamp, name or line end.
  EXPECT_EQ(lines.lines()[0], "early 1");
  const char*& slot = debug::thread_tag_slot();
  std::thread t([&] { EXPECT_EQ(&debug::thread_tag_slot(), &slot); });  // one process-wide slot
  t.join();
}

TEST(debug_without_object, failed_assertion_takes_the_fatal_exit) {
  // The statement runs in a child process, whose stderr is matched against the pattern. An
  // assertion has no number of its own, so it appears as <0001>, and the exit happens although no
  // setting asks for it.
  EXPECT_EXIT(QK_ASSERT(1 == 2, "nosuchsource"), ::testing::ExitedWithCode(1),
              "INTERNAL ERROR: <0001> assert error \\(1 == 2\\), nosuchsource line");
}

// Each scope puts back the mark it found, so the inner one returns to 'r' and the outer one to 0.
TEST_F(debug_log, activity_marks_nest_and_restore) {
  threaddata* td = debug::current_thread();
  ASSERT_NE(td, nullptr);
  {
    activity_scope read('r');
    EXPECT_EQ(*td->activity, 'r');
    {
      activity_scope seq('R');
      EXPECT_EQ(*td->activity, 'R');
    }
    EXPECT_EQ(*td->activity, 'r');
  }
  EXPECT_EQ(*td->activity, 0);
}

TEST_F(debug_log, eight_threads_log_at_once_with_exact_counts) {
  temp_folder dir;
  std::string path = dir.path() + "/mt.log";
  ASSERT_TRUE(debug::open_logfile(path.c_str()));
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      debug::register_thread(nullptr, static_cast<uint32_t>(t), "w", std::to_string(t).c_str(), true);
      for (int i = 0; i < kLines; ++i) {
        // Every fifth line is an error: 100 of 500 per thread, 800 in all. With no suppression
        // limit set here, each of the 4000 lines has to arrive both at the hook and in the file.
        if (i % 5 == 0)
          debug::error("<4242>thread %d error %d", t, i);
        else
          debug::printf("thread %d line %d", t, i);
      }
      debug::thread_finished(true);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(debug::error_count(), kThreads * kLines / 5);
  EXPECT_EQ(lines().size(), static_cast<size_t>(kThreads * kLines));
  // Every line of the file is whole: its own thread's name, stamp and text.
  std::istringstream file(read_test_file(path));
  std::map<int, int> per_thread;
  std::string line;
  int total = 0;
  const std::string head = std::string(kStamp) + " qktest[w.";
  while (std::getline(file, line)) {
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    const char* rest = line.c_str() + head.size();
    // The starting values differ from each other, so fields that were never filled cannot pass as
    // equal.
    int named = -1, said = -2, index = -1, used = 0;
    // %n stores how far the match got and is not counted in the result, hence 3 for three numbers.
    // An error line is tried first, then a plain one; a line that fits neither is torn or mixed.
    if (sscanf(rest, "%d]  ERROR: <4242> thread %d error %d%n", &named, &said, &index, &used) != 3 &&
        sscanf(rest, "%d]  thread %d line %d%n", &named, &said, &index, &used) != 3)
      FAIL() << line;
    // Nothing may follow the last number, which catches the remains of another thread's line.
    ASSERT_EQ(rest[used], 0) << line;
    // The name in the brackets comes from the thread's registration and the other number from its
    // text, so a mix-up between threads shows here.
    ASSERT_EQ(named, said) << line;
    ++per_thread[named];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
}

TEST_F(debug_log, a_throwing_hook_does_not_escape_the_writer) {
  // The fixture's own capture is taken down first, so that the throwing hook is installed in its
  // place and not on top of it.
  line_capture* inner = lines_;
  lines_ = nullptr;
  delete inner;
  void* old_data = nullptr;
  auto old = debug::set_line_hook([](void*, int, const char*) { throw std::runtime_error("sink failed"); }, nullptr,
                                  &old_data);
  EXPECT_NO_THROW(debug::printf("survives"));
  EXPECT_NO_THROW(debug::error("still %d", 1));
  // The previous hook goes back before a new capture is created, so the capture does not find the
  // throwing one.
  debug::set_line_hook(old, old_data);
  lines_ = new line_capture;
}

// Each call holds the object while it works, so destroy has to wait until a writer that is inside
// the hook has left. Otherwise that writer would go on using freed state.
TEST_F(debug_log, teardown_waits_for_a_poster_inside_the_writer) {
  holding_gate gate;
  void* old_data = nullptr;
  debug::line_hook old = debug::set_line_hook(
      [](void* data, int, const char*) { static_cast<holding_gate*>(data)->pass(); }, &gate, &old_data);
  EXPECT_TRUE(gate.teardown_waits([] { debug::printf("|late line"); }, [] { debug::destroy(); }))
      << "the object went while a poster was writing";
  EXPECT_EQ(debug::instance(), nullptr);
  debug::set_line_hook(old, old_data);
  // The object is gone for good, and a late caller still has to get through without one.
  debug::printf("|after teardown");  // no object: the plain path
}

TEST_F(debug_log, secrets_are_masked_in_every_line) {
  debug::set_tracing(true);
  debug::printf("connect Server=db;Password=%s;Database=x", "my secret");
  // The masked value runs to the semicolon, blank included, and the fields around it stay
  // readable.
  EXPECT_EQ(last(), stamped("connect Server=db;Password=****;Database=x"));
  debug::error("login --password %s --user %s", "hunter2", "sa");
  // The following "--user" ends the secret's field, so the user name survives. In the next case no
  // further option follows, and the word "failed" is masked along with the value.
  EXPECT_EQ(last(), stamped("ERROR: <0001> login --password **** --user sa"));
  debug::error("login --password %s failed", "hunter 2");  // the value's field runs to the line end
  EXPECT_EQ(last(), stamped("ERROR: <0001> login --password ****"));
  debug::warn("token: %s", "abc");
  EXPECT_EQ(last(), stamped("WARN: <0000> token: ****"));
  // A sweep over all captured lines, so that a secret in some additional line would be noticed as
  // well.
  for (const std::string& line : lines()) {
    EXPECT_EQ(line.find("my secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

// Masking does not depend on the debug object: the plain path has to apply it too.
TEST(debug_without_object, secrets_are_masked_on_the_plain_path) {
  line_capture cap;
  debug::printf("|pwd=%s", "hunter2");
  EXPECT_TRUE(cap.contains("pwd=****")) << cap.lines().back();
  EXPECT_FALSE(cap.contains("hunter2"));
}

}  // namespace
