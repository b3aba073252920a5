/*
 * Exercises the socket wrapper inside a fresh temporary directory per test. The tests cover a
 * two-way exchange of lines with the 0600 mode and peer uid checks, and readLine's size and time
 * limits. They also cover one listener per path, replacement of stale sockets and protection of
 * regular files. A four-thread race to listen at a path blocked by a stale socket is repeated over
 * forty rounds, and the choice of runtime folder is checked with private and open permissions.
 */
#include "platform/ipc/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>
#include <cstring>
#include <fstream>

#include "platform/foundation/file_util.h"

namespace {

class LocalSocketTest : public ::testing::Test {
protected:
  void SetUp() override { dir_ = plat::makeTemporaryDirectory("qv-ipc"); }
  void TearDown() override { plat::removeTree(dir_); }
  std::string path(const char* name = "s.sock") const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(LocalSocketTest, LinesGoBothWaysOnAUserOnlySocket) {
  auto listener = plat::LocalListener::listen(path());
  ASSERT_TRUE(listener);
  struct stat st;
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The listening socket is non-blocking, so with no client this returns null at once.
  EXPECT_FALSE(listener->accept()) << "nobody waits yet";
  auto client = plat::LocalConnection::connect(path());
  ASSERT_TRUE(client);
  auto server = listener->accept();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->peerUid(), ::getuid());

  EXPECT_TRUE(client->sendLine("open qvedit://abc"));
  EXPECT_TRUE(client->sendLine("quit"));
  EXPECT_FALSE(client->sendLine("two\nlines")) << "a line feed would split the message";
  EXPECT_EQ(server->readLine(1024, 5).value_or("-"), "open qvedit://abc");
  EXPECT_EQ(server->readLine(1024, 5).value_or("-"), "quit");
  EXPECT_TRUE(server->sendLine("ok"));
  EXPECT_EQ(client->readLine(1024, 5).value_or("-"), "ok");

  client.reset();
  // Closing the client makes recv return zero, so readLine ends without waiting out its 5 seconds.
  EXPECT_FALSE(server->readLine(1024, 5)) << "end of stream";
}

TEST_F(LocalSocketTest, ReadingIsBoundedInSizeAndTime) {
  auto listener = plat::LocalListener::listen(path());
  ASSERT_TRUE(listener);
  auto client = plat::LocalConnection::connect(path());
  auto server = listener->accept();
  ASSERT_TRUE(client && server);
  // Nothing is sent, so poll times out after 50 ms.
  EXPECT_FALSE(server->readLine(64, 0.05)) << "no byte within the time";
  ASSERT_TRUE(client->sendLine(std::string(100, 'x')));
  // The line feed sits at offset 100, past the limit of 64, so the line is refused.
  EXPECT_FALSE(server->readLine(64, 5)) << "a line past the limit is refused";
}

TEST_F(LocalSocketTest, OneListenerPerPathAndStaleSocketsReplaced) {
  auto first = plat::LocalListener::listen(path());
  ASSERT_TRUE(first);
  plat::Error e;
  EXPECT_FALSE(plat::LocalListener::listen(path(), &e));
  EXPECT_EQ(e.code(), EADDRINUSE);

  // A socket whose owner is gone: bound, never listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Bound and then closed without listening leaves a socket file that refuses connections, like
  // one whose process died.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string stale = path("stale.sock");
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_FALSE(plat::LocalConnection::connect(stale));
  EXPECT_TRUE(plat::LocalListener::listen(stale));

  // Anything but a socket stays where it is.
  std::string file = path("file");
  std::ofstream(file) << "keep";
  // A regular file fails with EEXIST and its content is left as written.
  EXPECT_FALSE(plat::LocalListener::listen(file));
  EXPECT_EQ(plat::readFile(file).value_or(""), "keep");

  first.reset();
  // The destructor unlinks the path because the inode there is still its own.
  EXPECT_FALSE(plat::fileExists(path())) << "the listener removes its socket";
}

// Launches that start at once, with a stale socket in the way: one listens,
// at the path the others reach, never two.
TEST_F(LocalSocketTest, ListenersStartingAtOnceEndWithOneReachableListener) {
  for (int round = 0; round < 40; ++round) {
    // Each round uses a new path, so one round's leftovers cannot affect the next.
    const std::string p = path(("race" + std::to_string(round) + ".sock").c_str());
    {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, p.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    std::vector<std::unique_ptr<plat::LocalListener>> got(4);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        // Spin barrier: each thread counts itself, then waits until all four have arrived, so the
        // listen calls start together.
        ++ready;
        while (ready.load() < static_cast<int>(got.size())) {
        }
        got[i] = plat::LocalListener::listen(p);
      });
    }
    for (auto& t : threads) t.join();
    int listening = 0;
    plat::LocalListener* winner = nullptr;
    for (auto& l : got) {
      if (l) {
        ++listening;
        winner = l.get();
      }
    }
    ASSERT_EQ(listening, 1) << "round " << round;
    auto c = plat::LocalConnection::connect(p);
    ASSERT_TRUE(c) << "round " << round;
    ASSERT_TRUE(c->sendLine("hi"));
    // The others' probes of the path wait in the backlog before it; they say nothing.
    std::string heard;
    // Losing threads connect to the winner's socket and close, so its backlog may first hold
    // connections that read as end of stream; the loop keeps accepting for up to 500 tries,
    // sleeping 2 ms when nobody waits.
    for (int i = 0; i < 500 && heard != "hi"; ++i) {
      if (auto in = winner->accept()) {
        heard = in->readLine(100, 0.5).value_or("");
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    EXPECT_EQ(heard, "hi") << "the one listening is the one the path reaches, round " << round;
  }
}

TEST_F(LocalSocketTest, RuntimeFolderIsPrivate) {
  // The variable is restored or unset at the end so later tests see the original environment.
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  ::chmod(dir_.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // Owned by this user with mode 0700, the temporary directory qualifies.
  EXPECT_EQ(plat::userRuntimeDirectory("qvtest"), dir_);
  ::chmod(dir_.c_str(), 0755);  // open to others: not used
  // With mode 0755 the directory is refused, so the fallback under /tmp is made or reused.
  std::string fallback = plat::userRuntimeDirectory("qvtest");
  EXPECT_NE(fallback, dir_);
  struct stat st;
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  // The fallback must carry no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
