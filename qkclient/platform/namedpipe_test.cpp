#include "platform/namedpipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "capture.h"

namespace {

// Short, so that a generated name still fits a socket's path (108 bytes).
std::string pipe_temp_folder() {
  char pattern[] = "/tmp/qkXXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "";
}

// Opens the client end once the serving end made it: a FIFO in the given mode, or a connected
// UNIX stream socket for O_RDWR. -1 when the name never appears.
int pipe_client(const std::string& path, int mode) {
  struct stat st {};
  for (int i = 0; i < 5000 && stat(path.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (mode != O_RDWR) return open(path.c_str(), mode | O_CLOEXEC);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::string pipe_read(int fd) {
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(namedpipe, a_round_trip_in_each_direction) {
  struct row {
    int dir;
    int client_mode;
    mode_t kind;
  };
  const std::string folder = pipe_temp_folder() + "/p";  // made by the pipe, 0700
  for (const row& r : {row{namedpipe::READ, O_WRONLY, S_IFIFO}, row{namedpipe::WRITE, O_RDONLY, S_IFIFO},
                       row{namedpipe::BOTH, O_RDWR, S_IFSOCK}}) {
    SCOPED_TRACE(r.dir);
    namedpipe pipe;
    ASSERT_TRUE(pipe.create(r.dir, ustring(folder), ustring()));
    const std::string path = pipe.path().to_std();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, r.kind);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(pipe.descriptor(), -1);

    // The client opens first; the serving end's connect accepts it all the same.
    auto client = std::async(std::launch::async, [&] { return pipe_client(path, r.client_mode); });
    if (r.dir == namedpipe::BOTH) client.wait();
    ASSERT_TRUE(pipe.connect());
    int peer = client.get();
    ASSERT_GE(peer, 0);
    ASSERT_GE(pipe.descriptor(), 0);
    EXPECT_TRUE(fcntl(pipe.descriptor(), F_GETFD) & FD_CLOEXEC);
    EXPECT_NE(stat(path.c_str(), &st), 0);  // the name is gone once the client connected

    if (r.dir != namedpipe::WRITE) {
      ASSERT_EQ(write(peer, "from client", 11), 11);
      EXPECT_EQ(pipe_read(pipe.descriptor()), "from client");
    }
    if (r.dir != namedpipe::READ) {
      ASSERT_EQ(write(pipe.descriptor(), "from server", 11), 11);
      EXPECT_EQ(pipe_read(peer), "from server");
    }
    pipe.disconnect();
    EXPECT_FALSE(pipe.connected());
    EXPECT_EQ(pipe.descriptor(), -1);
    EXPECT_EQ(pipe_read(peer), "");  // the client sees the end
    close(peer);
  }
  rmdir(folder.c_str());
  rmdir(folder.substr(0, folder.rfind('/')).c_str());
}

TEST(namedpipe_names, generated_given_and_refused) {
  const std::string folder = pipe_temp_folder();
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  // Generated names count up and carry a random part.
  const std::string a = namedpipe::unique_name(ustring(folder)).to_std(),
                    b = namedpipe::unique_name(ustring(folder)).to_std();
  const std::regex form(folder +
                        "/namedpipe-process[0-9]+-ordinal([0-9]+)-datetime[0-9]{8}_[0-9]{6}-[0-9a-f]{16}\\.pipe");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
  EXPECT_EQ(std::stoll(mb[1]), std::stoll(ma[1]) + 1);
  EXPECT_NE(a.substr(a.size() - 21), b.substr(b.size() - 21));

  {
    // A name written as a path keeps its last element only: the pipe stays in the folder.
    namedpipe pipe;
    ASSERT_TRUE(pipe.create(namedpipe::READ, ustring(folder), ustring("..\\elsewhere/deeper\\p1")));
    EXPECT_EQ(pipe.path().to_std(), folder + "/p1");
  }
  struct stat st {};
  EXPECT_NE(stat((folder + "/p1").c_str(), &st), 0);  // never connected: the name goes with the object

  line_capture cap;
  for (int dir : {0, 4}) {
    namedpipe pipe;
    EXPECT_FALSE(pipe.create(dir, ustring(folder), ustring("bad")));
    EXPECT_FALSE(pipe.connect());
    EXPECT_EQ(pipe.descriptor(), -1);
  }
  EXPECT_TRUE(cap.contains("Illegal named pipe direction specified in namedpipe '" + folder + "/bad'"));
  EXPECT_NE(stat((folder + "/bad").c_str(), &st), 0);
  namedpipe dots;
  EXPECT_FALSE(dots.create(namedpipe::BOTH, ustring(folder), ustring("x\\..")));
  EXPECT_TRUE(cap.contains("the pipe name must be one path element"));

  // A path taken over makes nothing.
  namedpipe recorded(namedpipe::WRITE, ustring(folder + "/q"));
  EXPECT_EQ(recorded.path().to_std(), folder + "/q");
  EXPECT_FALSE(recorded.created());
  EXPECT_FALSE(recorded.connect());
  rmdir(folder.c_str());
}

// A two-way pipe's client must run as this account: a process of another user is refused even
// when it can reach the socket. Needs root, to reach the private folder as another user.
TEST(namedpipe, a_client_of_another_user_is_refused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string folder = pipe_temp_folder();
  namedpipe pipe;
  ASSERT_TRUE(pipe.create(namedpipe::BOTH, ustring(folder), ustring("duplex")));
  const std::string path = pipe.path().to_std();
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    // Keep the privileges while the user changes, then reach the folder with root's file rights.
    int s = -1;
    if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) == 0 && seteuid(65534) == 0) {
      setfsuid(0);
      s = pipe_client(path, O_RDWR);
    }
    char said = s >= 0 ? 'c' : 'f';
    if (write(report[1], &said, 1) != 1 || s < 0) _exit(3);
    char c;
    _exit(read(s, &c, 1) == 0 ? 0 : 4);  // refused: the connection ends at once
  }
  close(report[1]);
  char said = 0;
  ASSERT_EQ(read(report[0], &said, 1), 1);
  close(report[0]);
  if (said != 'c') {
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "this system does not let the test act as another user";
  }
  line_capture cap;
  EXPECT_FALSE(pipe.connect());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(cap.contains("Unable to connect named pipe '" + path +
                           "' because of 'the client runs as another user (uid 65534)'"));
  pipe.close();
  rmdir(folder.c_str());
}
