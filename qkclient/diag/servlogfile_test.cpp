/*
 * Drives the rotating log against real files in a scratch folder and compares the bytes on disk
 * with the positions and totals the object reports. The fixture gives each test its own folder,
 * and names() lists everything in it, so a stray history file fails a test as surely as a missing
 * one. History is either made by small size limits or laid down as files before the log is
 * constructed. One test swaps the system call table so that moving the current log fails.
 */
#include "diag/servlogfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag/diag_fixture.h"
#include "file/filesys.h"
#include "file/sysio_test_support.h"
#include "platform/sysio.h"
#include "text/format.h"

namespace {

class servlog_test : public diag_test {
 protected:
  std::string path() const { return dir_.at("serv.log"); }
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    // The order in which a folder is listed is not fixed, so the names are sorted to let tests
    // compare whole lists.
    std::vector<std::string> out;
    for (const ustring& n : filesys::list_folder(dir_.path().c_str())) out.push_back(n.c_str());
    std::sort(out.begin(), out.end());
    return out;
  }
  sysio_scratch_folder dir_;
};

// The byte total counts the added line ends: "first" gains one (6) and "second\n" does not (7),
// which makes 13. The long line is 1500 + 1, and the empty line is a single line end.
TEST_F(servlog_test, lines_get_their_line_end_and_long_lines_stay_whole) {
  servlogfile log(path().c_str(), false);
  log.writef("first");
  log.writef("second\n");
  std::string long_line(1500, 'x');
  log.writef("%s", long_line.c_str());
  log.write(ustring(""));
  EXPECT_EQ(sysio_scratch_folder::read(path()), "first\nsecond\n" + long_line + "\n\n");
  EXPECT_EQ(log.total_written(), 13 + 1501 + 1);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(servlog_test, without_a_limit_no_history_is_made) {
  servlogfile log(path().c_str(), false);
  for (int i = 0; i < 100; ++i) log.writef("line %d", i);
  EXPECT_EQ(names(), std::vector<std::string>{"serv.log"});
}

TEST_F(servlog_test, rotation_keeps_exactly_keep_count_history_files) {
  servlogfile log(path().c_str());
  log.set_max_size(20);
  log.set_keep_count(3);
  for (int i = 0; i < 12; ++i) log.writef("line %02d", i);  // 8 bytes a line, two lines a file
  EXPECT_EQ(names(), (std::vector<std::string>{"serv.log", "serv.log.001", "serv.log.002", "serv.log.003"}));
  EXPECT_EQ(sysio_scratch_folder::read(path()), "line 10\nline 11\n");
  EXPECT_EQ(sysio_scratch_folder::read(path() + ".001"), "line 08\nline 09\n");
  EXPECT_EQ(sysio_scratch_folder::read(path() + ".003"), "line 04\nline 05\n");
}

// The oldest file covers positions 0 to 6, the next 7 to 12 and the current one 13 to 20, so 21 is
// the end. Position 15 lies inside a line and yields only the rest of it. A position far past the
// end, 99, is answered with the real end, 21.
TEST_F(servlog_test, global_positions_run_from_the_oldest_history_file) {
  sysio_scratch_folder::write(path() + ".002", "oldest\n");
  sysio_scratch_folder::write(path() + ".001", "newer\n");
  sysio_scratch_folder::write(path(), "current\n");
  servlogfile log(path().c_str());
  EXPECT_EQ(log.total_written(), 7 + 6 + 8);
  struct row {
    int64_t position;
    const char* text;
    int64_t next;
  };
  const row rows[] = {{0, "oldest\n", 7},  {7, "newer\n", 13}, {13, "current\n", 21},
                      {15, "rrent\n", 21}, {21, "", 21},       {99, "", 21}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.position);
    ustring text;
    // Starts at a value that is no position, so a read that leaves next unset is noticed.
    int64_t next = -1;
    log.read(r.position, text, next);
    EXPECT_STREQ(text.c_str(), r.text);
    EXPECT_EQ(next, r.next);
  }
}

TEST_F(servlog_test, history_files_are_read_by_their_numbers_and_a_reader_reaches_the_end) {
  // A gap in the numbers: .001 and .003, no .002.
  sysio_scratch_folder::write(path() + ".003", "oldest\n");
  sysio_scratch_folder::write(path() + ".001", "newer\n");
  sysio_scratch_folder::write(path(), "current\n");
  servlogfile log(path().c_str());
  std::string all;
  int64_t position = 0;
  // Reads as a client would, passing each returned position back in. The guard bounds the loop,
  // and the check that next has grown ends the test at once if a read stands still at the gap.
  for (int guard = 0; position < log.total_written() && guard < 100; ++guard) {
    ustring text;
    int64_t next = -1;
    log.read(position, text, next);
    ASSERT_GT(next, position);
    all += text.c_str();
    position = next;
  }
  EXPECT_EQ(all, "oldest\nnewer\ncurrent\n");
}

// Renames of the current log fail; every other rename is the system's.
struct failing_rename {
  // Static because the replacement function captures nothing and can reach only static state. The
  // values outlive an instance, so a test sets them again before use.
  static inline int renames = 0;
  static inline std::string refused;
  failing_rename() {
    // Starts from the system's table, so calls other than rename keep their normal behaviour.
    table_ = sysio::system_calls();
    table_.rename = [](const ustring& from, const ustring& to) {
      ++renames;
      if (refused == from.c_str()) {
        errno = EACCES;
        return -1;
      }
      // Goes to the system table directly; a call through the installed table would come back into
      // this function.
      return sysio::system_calls().rename(from, to);
    };
    sysio::install(&table_);
  }
  // install() was given the address of table_, so the table has to be taken out before the member
  // is destroyed.
  ~failing_rename() { sysio::install(nullptr); }
  sysio::table table_;
};

TEST_F(servlog_test, a_log_that_cannot_be_moved_is_tried_again_a_size_step_later_and_loses_no_line) {
  servlogfile log(path().c_str());
  log.set_max_size(80);
  log.set_keep_count(3);
  std::string expected;
  {
    failing_rename faults;
    failing_rename::refused = path();
    failing_rename::renames = 0;
    for (int i = 0; i < 50; ++i) {
      log.writef("line %02d", i);  // 8 bytes a line: ten lines a file
      expected += format_string_std("line %02d\n", i).c_str();
    }
    // A move is tried when the file is full and then once per further size step (before lines
    // 10, 20, 30 and 40), not on every line.
    EXPECT_EQ(failing_rename::renames, 4);
    EXPECT_EQ(sysio_scratch_folder::read(path()), expected);
    EXPECT_EQ(log.total_written(), 400);
  }
  // Once the moves work again, the next line due moves the file.
  for (int i = 50; i < 60; ++i) log.writef("line %02d", i);
  EXPECT_EQ(sysio_scratch_folder::read(path() + ".001"), expected);
}

// The limits are set through the debug log's own functions here, and only the file names are
// checked.
TEST_F(servlog_test, debug_log_rotation_keeps_exactly_keep_count_files) {
  std::string log = dir_.at("debug.log");
  ASSERT_TRUE(debug::open_logfile(log.c_str()));
  debug::set_logfile_max_size(80);
  debug::set_logfile_keep_count(2);
  for (int i = 0; i < 20; ++i) debug::printf("line %d", i);
  EXPECT_EQ(names(), (std::vector<std::string>{"debug.log", "debug.log.001", "debug.log.002"}));
}

}  // namespace
