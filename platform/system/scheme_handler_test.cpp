// The handler of a URL scheme: the installed entry (a package's) when it
// starts the same program for the scheme, which an entry of ours by the
// same name in the data home would hide; otherwise an entry written there.
#include "platform/system/scheme_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/file_util.h"
#include "platform/system/system_test_util.h"

namespace {

using plat::testing::ScopedEnv;
using plat::testing::TempHome;

TEST(SchemeHandler, TheInstalledEntryIsTakenWhenItStartsTheProgramAloneElseOneIsWritten) {
  TempHome home;
  const std::string share = home.path() + "/share";
  ScopedEnv dirs("XDG_DATA_DIRS", (home.path() + "/none:" + share).c_str());
  const std::string bin = home.path() + "/bin", program = bin + "/qvtest-handler";
  ASSERT_TRUE(plat::makeDirectories(bin));
  ASSERT_TRUE(plat::atomicWrite(program, "#!/bin/sh\nexit 0\n", 0755));
  const char* path = std::getenv("PATH");
  ScopedEnv searched("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  // As a package installs it: the command by its name, found on the PATH.
  const std::string installed = share + "/applications/qvtest.desktop";
  ASSERT_TRUE(plat::makeDirectories(share + "/applications"));
  ASSERT_TRUE(plat::atomicWrite(installed,
                                "[Desktop Entry]\nType=Application\nName=T\nExec=qvtest-handler %u\n"
                                "MimeType=text/plain;x-scheme-handler/qvtest;\n"));
  const std::string mine = plat::desktopEntryPath("qvtest.desktop");

  struct Case {
    const char* what;
    std::vector<std::string> command;
    const char* scheme;
    bool takesInstalled;
  } cases[] = {
      {"with options the entry does not give", {program, "--server", "http://127.0.0.1:1"}, "qvtest", false},
      {"another program", {"/bin/sh"}, "qvtest", false},
      {"a scheme the entry does not handle", {program}, "qvother", false},
      // Last: ours from the cases before is in the way and goes.
      {"the program alone", {program}, "qvtest", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error, entry;
    ASSERT_TRUE(plat::registerSchemeHandler({"qvtest.desktop", "T", "a test", c.scheme, c.command}, &error, &entry))
        << error;
    EXPECT_EQ(entry, c.takesInstalled ? installed : mine);
    EXPECT_EQ(plat::fileExists(mine), !c.takesInstalled);
    EXPECT_TRUE(plat::fileExists(installed)) << "the installed entry is never touched";
  }
}

}  // namespace
