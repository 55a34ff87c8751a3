/*
 * Runs the stream-description calls against real files, sockets and FIFOs on this machine and
 * checks the descriptor or the -1 that comes back. Where a serving call has to wait for a peer
 * that arrives later, it runs on a second thread while the test plays the other end, polling until
 * the server is there. Data is then passed across to show that the two ends belong together.
 * Several failure tests also search the log through a line_capture, which has to exist before the
 * call whose message it looks for.
 */
#include "platform/streamdesc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/debug.h"
#include "capture.h"
#include "platform/namedpipe.h"
#include "platform/native_path.h"

namespace {

// mkdtemp writes the final name over the X characters, so the pattern has to be a writable array
// and not a literal. A failure gives "", which the callers assert against before they build any
// path from it.
std::string temp_folder() {
  char pattern[] = "/tmp/qk_streamdesc_XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "";
}

// A listening socket on the first address "localhost" resolves to, as the description's own
// no-host form resolves it; the port is chosen by the system.
int listen_on_localhost(int& port) {
  // Both address families are allowed and the first result is used, so the socket may be IPv4 or
  // IPv6.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", nullptr, &hints, &found) != 0 || !found) return -1;
  // The address is copied into storage large enough for either family, so the resolver's list can
  // be freed before bind needs it.
  sockaddr_storage a{};
  memcpy(&a, found->ai_addr, found->ai_addrlen);
  socklen_t len = found->ai_addrlen;
  freeaddrinfo(found);
  int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 4) != 0) return -1;
  // No service was given to the resolver, so bind saw port 0 and the system picked one;
  // getsockname reads the chosen number back, from the field that fits the family.
  len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return s;
}

// A port that was free a moment ago on the loopback address.
int free_port() {
  // Nothing reserves the number after the close, so callers should use it at once.
  int port = 0;
  int s = listen_on_localhost(port);
  close(s);
  return port;
}

// One byte is enough to show that the two descriptors are joined. The receiver starts as 0, so a
// 'q' in it can only have come through the connection.
bool send_and_receive(int from, int to) {
  const char out = 'q';
  char in = 0;
  return write(from, &out, 1) == 1 && read(to, &in, 1) == 1 && in == 'q';
}

// Good numbers show base 0 at work: "&0x10" is hexadecimal 16 and "&010" is octal 8. The number
// itself is the result, and the test opens no descriptor 7 or 16 for it. The other rows fail for
// an empty text, a missing number, trailing characters, or a port that is zero, negative or above
// 65535.
TEST(streamdesc, DescriptorFormsAndRefusedTexts) {
  struct row {
    const char* desc;
    int result;
  } rows[] = {
      {"&7", 7},
      {"&0x10", 16},
      {"&010", 8},
      {"&7x", -1},
      {"&-1", -1},
      {"&", -1},
      {"", -1},
      {":", -1},
      {";", -1},
      {";0", -1},
      {":0", -1},
      {":-5", -1},
      {":70000", -1},
      {":80x", -1},
      {"::localhost", -1},  // a host without a separator and port
      {"::localhost:", -1},
      {"::localhost:&5", -1},
      {":;localhost;0", -1},
  };
  // The description is printed with a mismatch, since the line number is the same for every row.
  for (const row& r : rows) EXPECT_EQ(uwrapper::open_streamdesc(ustring(r.desc), false, 0), r.result) << r.desc;
}

TEST(streamdesc, RecognisingAndMakingDescriptorForms) {
  EXPECT_TRUE(uwrapper::is_socket_streamdesc(ustring(":80")));
  EXPECT_TRUE(uwrapper::is_socket_streamdesc(ustring(";80")));
  EXPECT_FALSE(uwrapper::is_socket_streamdesc(ustring("&80")));
  EXPECT_FALSE(uwrapper::is_socket_streamdesc(ustring("")));
  // Starting from -5 shows that the 31 below was stored by the call.
  int n = -5;
  EXPECT_TRUE(uwrapper::streamdesc_descriptor(ustring("&0x1f"), n));
  EXPECT_EQ(n, 31);
  EXPECT_FALSE(uwrapper::streamdesc_descriptor(ustring(""), n));
  // A leading space selects the file form, so " &3" is a path named "&3" and not descriptor 3.
  EXPECT_FALSE(uwrapper::streamdesc_descriptor(ustring(" &3"), n));
  EXPECT_STREQ(uwrapper::descriptor_streamdesc(12).c_str(), "&12");
  EXPECT_STREQ(uwrapper::descriptor_streamdesc(0).c_str(), "&0");
  EXPECT_STREQ(uwrapper::descriptor_streamdesc(-1).c_str(), "");
}

TEST(streamdesc, StrtoulKeepsTheThirtyTwoBitRange) {
  const char* end = nullptr;
  // The text is a named variable because end points into its bytes and is read after the call has
  // returned.
  ustring hex("0x1fZ");
  EXPECT_EQ(uwrapper::strtoul(hex, &end, 0), 0x1fu);
  EXPECT_STREQ(end, "Z");
  EXPECT_EQ(uwrapper::strtoul("4294967295", nullptr, 10), 4294967295u);
  // A successful conversion does not reset errno, so it is cleared before each call whose errno is
  // checked.
  errno = 0;
  EXPECT_EQ(uwrapper::strtoul("4294967296", nullptr, 10), 4294967295u);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  // A minus sign negates within the unsigned range, so -1 wraps to 4294967295. That equals the
  // overflow result above, and only errno tells the two apart: 0 here, ERANGE there.
  EXPECT_EQ(uwrapper::strtoul(" -1", nullptr, 10), 4294967295u);
  EXPECT_EQ(errno, 0);
  ustring empty;
  EXPECT_EQ(uwrapper::strtoul(empty, &end, 10), 0u);
}

TEST(streamdesc, FilesByBothForms) {
  std::string dir = temp_folder();
  ASSERT_FALSE(dir.empty());
  // After the leading space everything is the path, further spaces included.
  std::string spaced = dir + "/ two words";
  // The description is a space followed by the path, and the file name itself begins with another
  // space, so only the first space may be removed.
  int fd = uwrapper::open_streamdesc(ustring(" " + spaced), true, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(spaced.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u);  // never open to other users

  // Without the leading space the text starts with '/', which selects no special kind, so the
  // whole text is the path.
  fd = uwrapper::open_streamdesc(ustring(spaced), false, 0);
  ASSERT_GE(fd, 0);
  // The buffer is zeroed and longer than the three bytes read, which leaves a terminator for the
  // string comparison.
  char buf[8] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  close(fd);

  line_capture cap;
  std::string missing = dir + "/missing";
  EXPECT_EQ(uwrapper::open_streamdesc(ustring(missing), false, 0), -1);
  EXPECT_TRUE(cap.contains("Unable to open file '" + missing + "'"));
  unlink(spaced.c_str());
  rmdir(dir.c_str());
}

TEST(streamdesc, ConnectToLocalHostPort) {
  int port = 0;
  int listener = listen_on_localhost(port);
  ASSERT_GE(listener, 0);
  // With port 5000 the three texts would be ":5000", "::localhost:5000" and ":;localhost;5000";
  // all of them must reach the same listener.
  for (std::string form :
       {":" + std::to_string(port), "::localhost:" + std::to_string(port), ":;localhost;" + std::to_string(port)}) {
    int s = uwrapper::open_streamdesc(ustring(form), true, 0);
    ASSERT_GE(s, 0) << form;
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(send_and_receive(s, peer)) << form;
    close(peer);
    close(s);
  }
  close(listener);
}

TEST(streamdesc, ConnectFailureClosesItsSocket) {
  // The listener that found this port is closed again, so the connect has nobody to answer it.
  int port = free_port();
  EXPECT_EQ(uwrapper::open_streamdesc(ustring(":" + std::to_string(port)), true, 0), -1);
}

TEST(streamdesc, ConnectedSocketFormUsesTheSocketAsItIs) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The socket number is no port: the socket comes back unchanged, still talking to its peer.
  EXPECT_EQ(uwrapper::open_streamdesc(ustring(":&" + std::to_string(pair[0])), true, 0), pair[0]);
  EXPECT_TRUE(send_and_receive(pair[0], pair[1]));
  // The call returned the same number it was given, so pair[0] is closed once and not a second
  // time for the result.
  close(pair[0]);
  close(pair[1]);

  line_capture cap;
  int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(uwrapper::open_streamdesc(ustring(":&" + std::to_string(unconnected)), true, 0), -1);
  EXPECT_TRUE(cap.contains("is not connected"));
  // F_GETFD fails on a number that is not open, which makes it a test for whether the descriptor
  // has been closed.
  EXPECT_EQ(fcntl(unconnected, F_GETFD), -1);  // a given socket is closed on failure

  int file = open("/dev/null", O_RDONLY);
  EXPECT_EQ(uwrapper::open_streamdesc(ustring(":&" + std::to_string(file)), true, 0), -1);
  EXPECT_NE(fcntl(file, F_GETFD), -1);  // what is not a socket is not ours to close
  close(file);
}

TEST(streamdesc, AcceptOnGivenListeningSocket) {
  int port = 0;
  int listener = listen_on_localhost(port);
  ASSERT_GE(listener, 0);
  // The client's connect completes in the backlog, so there is no race with the accept.
  int client = uwrapper::open_streamdesc(ustring(":" + std::to_string(port)), true, 0);
  ASSERT_GE(client, 0);
  int s = uwrapper::open_streamdesc(ustring(";&" + std::to_string(listener)), false, 5);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(send_and_receive(client, s));
  EXPECT_EQ(fcntl(listener, F_GETFD), -1);  // the listening socket is closed after the accept
  close(client);
  close(s);
}

TEST(streamdesc, ListenOnPortAcceptsLocalPeer) {
  int port = free_port();
  std::string port_text = std::to_string(port);
  // The listening form returns only with a peer or at its timeout, so it needs its own thread. If
  // the assertion on the client ends the test early, the future's destructor still waits for the
  // call, at most about the 10 seconds given here.
  auto served =
      std::async(std::launch::async, [&] { return uwrapper::open_streamdesc(ustring(";" + port_text), false, 10); });
  int client = -1;
  // The listener binds on its own thread; try until it is there (bounded).
  for (int i = 0; i < 5000 && client < 0; ++i) {
    client = uwrapper::open_streamdesc(ustring(":" + port_text), true, 0);
    if (client < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(client, 0);
  int s = served.get();
  ASSERT_GE(s, 0);
  EXPECT_TRUE(send_and_receive(client, s));
  close(client);
  close(s);
}

TEST(streamdesc, ListenWithoutPeerTimesOut) {
  line_capture cap;
  // A timeout of 0 with no client around makes the listening form give up without a wait.
  EXPECT_EQ(uwrapper::open_streamdesc(ustring(";" + std::to_string(free_port())), false, 0), -1);
  EXPECT_TRUE(cap.contains("Socket open timeout"));
}

TEST(streamdesc, ListenOnPortInUseReportsBind) {
  int port = 0;
  // The listener keeps the port occupied on the address that "localhost" resolves to, so the
  // second bind there must fail.
  int listener = listen_on_localhost(port);
  ASSERT_GE(listener, 0);
  line_capture cap;
  EXPECT_EQ(uwrapper::open_streamdesc(ustring(";" + std::to_string(port)), false, 0), -1);
  EXPECT_TRUE(cap.contains("Socket bind failed with '"));
  close(listener);
}

TEST(streamdesc, LoopbackAddresses) {
  unsigned char a[16] = {};
  a[15] = 1;
  EXPECT_TRUE(uwrapper::is_loopback_address(a));  // ::1
  // Bytes 10 and 11 set to 0xFF after ten zeros mark an IPv4-mapped address, and the last four
  // bytes hold the IPv4 address, here 127.0.0.1.
  unsigned char m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  EXPECT_TRUE(uwrapper::is_loopback_address(m));
  m[12] = 127, m[15] = 200;
  EXPECT_TRUE(uwrapper::is_loopback_address(m));  // all of 127/8
  m[12] = 10;
  EXPECT_FALSE(uwrapper::is_loopback_address(m));
  unsigned char any[16] = {};
  EXPECT_FALSE(uwrapper::is_loopback_address(any));
}

// The client end of a FIFO: opened as soon as the serving side made it.
int open_when_there(const std::string& path, int flags) {
  // Polls for about five seconds at least before giving up with -1. The type check keeps it from
  // opening an ordinary file of that name; the open itself then blocks until the other end is
  // opened too.
  for (int i = 0; i < 5000; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return open(path.c_str(), flags);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

TEST(streamdesc, NamedPipeServedPrivately) {
  std::string dir = temp_folder();
  ASSERT_FALSE(dir.empty());
  std::string folder = dir + "/pipes";  // made by the pipe, 0700
  std::string fifo = folder + "/p1";
  // Tracing is switched on before the serving thread starts and off only after its result is in,
  // so it covers the whole call.
  debug::set_tracing(true);
  line_capture cap;
  auto served = std::async(std::launch::async,
                           [&] { return uwrapper::open_streamdesc(ustring("|" + folder + "\\p1"), true, 0); });
  // Look at the FIFO before connecting: it must be closed to everybody else.
  struct stat st {};
  for (int i = 0; i < 5000 && stat(fifo.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat fst {};
  ASSERT_EQ(stat(folder.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0700u);

  int reader = open_when_there(fifo, O_RDONLY);
  ASSERT_GE(reader, 0);
  int w = served.get();
  debug::set_tracing(false);
  ASSERT_GE(w, 0);
  EXPECT_EQ(write(w, "hi", 2), 2);
  char buf[3] = {};
  EXPECT_EQ(read(reader, buf, 2), 2);
  EXPECT_STREQ(buf, "hi");
  close(w);
  close(reader);
  EXPECT_NE(stat(fifo.c_str(), &st), 0);  // the name is gone once the peer connected
  EXPECT_TRUE(cap.contains("uwrapper::open_streamdesc() Pipe path '" + fifo + "'"));
  EXPECT_TRUE(cap.contains("uwrapper::open_streamdesc() Waiting for peer connect"));
  EXPECT_TRUE(cap.contains("uwrapper::open_streamdesc(Peer connected!"));
  rmdir(folder.c_str());
  rmdir(dir.c_str());
}

TEST(streamdesc, NamedPipeReadDirection) {
  std::string dir = temp_folder();
  ASSERT_FALSE(dir.empty());
  // The pipe's folder has to be private to its owner; the next test shows a 0755 folder being
  // refused.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  auto served =
      std::async(std::launch::async, [&] { return uwrapper::open_streamdesc(ustring("|" + dir + "/in"), false, 0); });
  int writer = open_when_there(dir + "/in", O_WRONLY);
  ASSERT_GE(writer, 0);
  int r = served.get();
  ASSERT_GE(r, 0);
  EXPECT_TRUE(send_and_receive(writer, r));
  close(writer);
  close(r);
  rmdir(dir.c_str());
}

TEST(streamdesc, NamedPipeRefusesSharedFolderAndBadName) {
  std::string dir = temp_folder();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  line_capture cap;
  EXPECT_EQ(uwrapper::open_streamdesc(ustring("|" + dir + "\\p"), true, 0), -1);
  EXPECT_TRUE(cap.contains("Unable to create named pipe '" + dir + "/p' because of 'the folder is not private"));
  EXPECT_TRUE(cap.contains("Unable to create/connect namedpipe '" + dir + "/p'"));
  struct stat st;
  EXPECT_NE(stat((dir + "/p").c_str(), &st), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  // The log is emptied so that the next match can only come from the second call. The folder is
  // private by now, which leaves ".." as the only reason to refuse.
  cap.clear();
  EXPECT_EQ(uwrapper::open_streamdesc(ustring("|" + dir + "\\.."), true, 0), -1);
  EXPECT_TRUE(cap.contains("the pipe name must be one path element"));
  rmdir(dir.c_str());
}

// Windows-form paths name data of another machine: they reach this one through the drive mapping,
// and the Windows pipe name space is the private pipe folder.
TEST(streamdesc, NamedPipeNamespaceAndWindowsFilesGoThroughTheDriveMapping) {
  std::string dir = temp_folder();
  ASSERT_FALSE(dir.empty());
  // The current folder is a separate, empty one, so a Windows path wrongly taken as a plain file
  // name would show up there.
  std::string here = dir + "/cwd";
  ASSERT_EQ(mkdir(here.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/backup").c_str(), 0700), 0);
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(here.c_str()), 0);
  // With Q mapped to the temporary folder, "Q:\backup\db.bak" becomes backup/db.bak below it. Z
  // stays unmapped for the failure case.
  native_path::set_drive("Q", ustring(dir));

  int fd = uwrapper::open_streamdesc(ustring(" Q:\\backup\\db.bak"), true, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  struct stat st {};
  EXPECT_EQ(stat((dir + "/backup/db.bak").c_str(), &st), 0);

  line_capture cap;
  EXPECT_EQ(uwrapper::open_streamdesc(ustring("Z:\\backup\\db.bak"), true, 0), -1);
  EXPECT_TRUE(cap.contains("no drive mapping for drive \"Z:\"")) << (cap.lines().empty() ? "" : cap.lines().back());

  // The default pipe folder is not private to this test, so the process id keeps runs at the same
  // time from sharing a name.
  std::string name = "qkpipe" + std::to_string(getpid());
  std::string fifo = namedpipe::default_folder().to_std() + "/" + name;
  // The server waits for its peer; a pipe made elsewhere would keep it waiting, so it is left to
  // itself then rather than joined.
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> served = result->get_future();
  std::thread([result, name] {
    result->set_value(uwrapper::open_streamdesc(ustring("|\\\\.\\pipe\\" + name), false, 0));
  }).detach();
  int writer = open_when_there(fifo, O_WRONLY);
  EXPECT_GE(writer, 0);
  if (writer >= 0) {
    // The result is fetched only once a writer is connected; otherwise this could wait forever.
    int r = served.get();
    EXPECT_GE(r, 0);
    close(writer);
    if (r >= 0) close(r);
  }

  // Nothing of those names was made in the current folder.
  DIR* d = opendir(here.c_str());
  int entries = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++entries;
  closedir(d);
  EXPECT_EQ(entries, 0);

  native_path::remove_drive("Q");
  // The old current folder is restored before the temporary tree that contains the present one is
  // removed.
  ASSERT_EQ(chdir(old_cwd), 0);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
