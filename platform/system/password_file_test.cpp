/*
 * Tests readPasswordFile. Private regular files of the running user are read up to their first
 * line. Looser modes, empty or overlong content, a folder, a missing path and a file owned by
 * another user are each refused with a matching reason. For "-", the password comes from standard
 * input, here fed through a pipe.
 */
#include "platform/system/password_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/file_util.h"

namespace {

TEST(PasswordFile, OnlyAPrivateRegularFileOfOursIsRead) {
  const std::string dir = plat::makeTemporaryDirectory("qvpassword");
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::optional<std::string> password;
    std::string why;  // part of the refusal
  } cases[] = {
      {"0600", "pw one\n", 0600, "pw one", ""},
      {"0400, no line end", "pw two", 0400, "pw two", ""},
      {"only the first line, CRLF", "pw three\r\nmore\n", 0600, "pw three", ""},
      {"group may read", "pw\n", 0640, std::nullopt, "mode 0600"},
      {"anyone may read", "pw\n", 0644, std::nullopt, "mode 0600"},
      {"group may write", "pw\n", 0620, std::nullopt, "mode 0600"},
      {"empty", "\n", 0600, std::nullopt, "no password"},
      {"too long", std::string(plat::kMaxPasswordFile + 600, 'p'), 0600, std::nullopt, "too long"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/pw" + std::to_string(++n);
    // The file is created at 0600 and chmod then sets the case's exact mode; chmod is not affected
    // by the umask.
    ASSERT_TRUE(plat::atomicWrite(path, c.text, 0600));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string why;
    EXPECT_EQ(plat::readPasswordFile(path, &why), c.password);
    // When a case is read successfully, `why` stays empty, and an empty c.why is found at position
    // 0, so this check still passes.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  std::string why;
  // A folder opens read-only, and fstat then shows that it is not regular, so it is refused before
  // any read.
  EXPECT_FALSE(plat::readPasswordFile(dir, &why)) << "a folder";
  EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
  // A missing path fails at open, with the strerror text as the reason.
  EXPECT_FALSE(plat::readPasswordFile(dir + "/none", &why));
  // Another user's file, however private.
  if (::geteuid() == 0) {
    const std::string theirs = dir + "/theirs";
    ASSERT_TRUE(plat::atomicWrite(theirs, "pw\n", 0600));
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(plat::readPasswordFile(theirs, &why));
    EXPECT_NE(why.find("another user"), std::string::npos) << why;
  }
  plat::removeTree(dir);
}

// "-": the first line of standard input, which no other user sees.
TEST(PasswordFile, StandardInputGivesItsFirstLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string text = "from input\nnot this\n";
  // The whole text is written and the write end closed first, so reading meets end of file
  // afterwards and cannot block.
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  // The original descriptor 0 is saved with dup and put back with dup2 after the call, so later
  // code reads the real standard input again.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(p[0], 0), 0);
  ::close(p[0]);
  const auto password = plat::readPasswordFile("-");
  ::dup2(saved, 0);
  ::close(saved);
  // The second line may arrive in the same read, but everything from the first line end on is cut
  // off.
  EXPECT_EQ(password, std::optional<std::string>("from input"));
}

}  // namespace
