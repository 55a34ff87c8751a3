// The writer's mark in a name: this process's own, the names it reads (fixed vectors) and the
// ones it refuses, and when a writer counts as gone.
#include "platform/writer_mark.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/proccntl.h"

namespace {

TEST(writer_mark, this_process_marks_its_names_with_its_id_and_creation_time) {
  const uint32_t self = proccntl::current_process_id();
  const std::string mark = writer_mark::of_self();
  EXPECT_EQ(mark, "-p" + std::to_string(self) + "." + std::to_string(proccntl::running_since(self)) + "-");
  uint32_t pid = 0;
  uint64_t since = 0;
  ASSERT_TRUE(writer_mark::read("qktar" + mark + "Ab12Cd.flags", ".flags", pid, since));
  EXPECT_EQ(pid, self);
  EXPECT_EQ(since, proccntl::running_since(self));
  EXPECT_FALSE(writer_mark::writer_gone("AGT-1#1" + mark + "Zz09aa", ""));
}

TEST(writer_mark, names_read_and_refused) {
  struct row {
    std::string name, tail;
    bool marked;
    uint32_t pid;
    uint64_t since;
  };
  const std::vector<row> rows = {
      {"AGT-1#1-p4242.133800000000000000-Ab12Cd", "", true, 4242, 133800000000000000ull},
      {"qktar-3006-SQL-p17.5-zzzzzz.flags", ".flags", true, 17, 5},
      // The stem may hold the mark's own characters: the form is read from the end.
      {"x-p1.2-p99.7-AAAAAA", "", true, 99, 7},
      {"a.b-p-p3.4-000000", "", true, 3, 4},
      // mkdtemp's characters may begin with 'p': "-p" right after the time is not the mark.
      {"AGT-1#1-p4242.1338-p0fMNv", "", true, 4242, 1338},
      {"qktar-p17.5-pppppp.flags", ".flags", true, 17, 5},
      {"AGT-1#1-p4242.1338-Ab12Cd", ".flags", false, 0, 0},     // another tail
      {"AGT-1#1-p4242.1338-Ab12C", "", false, 0, 0},            // five characters
      {"AGT-1#1-p4242.1338-Ab12C_", "", false, 0, 0},           // not a letter or digit
      {"AGT-1#1-p4242.1338.Ab12Cd", "", false, 0, 0},           // no '-' before them
      {"AGT-1#1-p4242-Ab12Cd", "", false, 0, 0},                // no time
      {"AGT-1#1-p.1338-Ab12Cd", "", false, 0, 0},               // no process id
      {"AGT-1#1-p0.1338-Ab12Cd", "", false, 0, 0},              // no process has id 0
      {"AGT-1#1-p4294967296.1338-Ab12Cd", "", false, 0, 0},     // past 32 bits
      {"AGT-1#1-p42.99999999999999999999-Ab12Cd", "", false, 0, 0},  // past 64 bits
      {"AGT-1#1-p4+2.1338-Ab12Cd", "", false, 0, 0},
      {"AGT-1#1-p42.13.38-Ab12Cd", "", false, 0, 0},
      {"AGT-1#1.Ab12Cd", "", false, 0, 0},
      {"-Ab12Cd", "", false, 0, 0},
      {"", "", false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t pid = 0;
    uint64_t since = 0;
    EXPECT_EQ(writer_mark::read(r.name, r.tail, pid, since), r.marked);
    if (!r.marked) continue;
    EXPECT_EQ(pid, r.pid);
    EXPECT_EQ(since, r.since);
  }
}

// Gone: the process has ended, or its id runs another process (another creation time). A name
// without a mark never names a gone writer.
TEST(writer_mark, a_writer_is_gone_once_its_process_has_ended) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(writer_mark::writer_gone("f-p" + std::to_string(child) + ".1-Ab12Cd", ""));
  EXPECT_TRUE(writer_mark::writer_gone("f-p" + std::to_string(proccntl::current_process_id()) + ".1-Ab12Cd", ""));
  EXPECT_FALSE(writer_mark::writer_gone("f.Ab12Cd", ""));
}

}  // namespace
