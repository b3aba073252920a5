// The installation through a stand-in for the system's tool: a script that
// records what it was given and ends as the real tools do.
#include "platform/system/package_installer.h"

#include <gtest/gtest.h>

#include "platform/foundation/file_util.h"

namespace {

using Outcome = plat::InstallResult::Outcome;

// Each case writes a shell script as the tool and runs install with it. Exit 0 gives Installed,
// exit 100 gives Failed with status 100, exit 126 gives Unavailable, and a path where nothing was
// written gives Unavailable with status -1.
TEST(PackageInstaller, TheOutcomeIsTheToolsAndOnlyStatusZeroIsInstalled) {
  const std::string dir = plat::makeTemporaryDirectory("qvinstaller");
  const std::string package = dir + "/quorvaupdate.deb";
  ASSERT_TRUE(plat::atomicWrite(package, "package"));
  struct Case {
    const char* what;
    std::string script;  // empty: no tool at that path
    Outcome outcome;
    int status;
  } cases[] = {
      {"installs", "echo \"$@\" > \"$0.args\"; echo Setting up quorva\nexit 0", Outcome::Installed, 0},
      {"fails as apt does", "echo \"$@\" > \"$0.args\"; echo E: dependency problems >&2\nexit 100", Outcome::Failed, 100},
      {"rights refused (pkexec)", "echo \"$@\" > \"$0.args\"\nexit 126", Outcome::Unavailable, 126},
      {"absent", "", Outcome::Unavailable, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own path, tool1 to tool4, so the absent case's path was never written and
    // no case sees another case's .args file.
    const std::string tool = dir + "/tool" + std::to_string(++n);
    if (!c.script.empty()) {
      ASSERT_TRUE(plat::atomicWrite(tool, "#!/bin/sh\n" + c.script + "\n", 0755));
    }
    // Only "install -y" follows the tool here; install itself adds the package path.
    const auto r = plat::PackageInstaller({tool, "install", "-y"}).install(package);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.status, c.status);
    if (!c.script.empty()) {
      // The script saved "$@" in "<tool>.args", so this checks the exact arguments the tool
      // received.
      EXPECT_EQ(plat::readFile(tool + ".args").value_or(""), "install -y " + package + "\n") << "the package is the last argument";
    }
    if (c.outcome == Outcome::Installed) {
      EXPECT_EQ(r.output, "Setting up quorva\n");
    }
    // That message went to standard error, so the result's output includes standard error as well
    // as standard output.
    if (c.status == 100) {
      EXPECT_EQ(r.output, "E: dependency problems\n") << "its errors are kept";
    }
  }
  plat::removeTree(dir);
}

TEST(PackageInstaller, ByDefaultTheSystemsOwnToolsWithAPathAptTakesAsAFile) {
  // The package path is appended after "-y".
  EXPECT_EQ(plat::PackageInstaller::defaultCommand(), (std::vector<std::string>{"pkexec", "apt-get", "install", "-y"}));
  // Single quotes keep the space inside one shell word.
  EXPECT_EQ(plat::PackageInstaller::manualCommand("/home/a b/.quorvacfg/quorvaupdate.deb"),
            "sudo apt install '/home/a b/.quorvacfg/quorvaupdate.deb'");
  // A bare file name gets "./" so apt takes it as a file and not as a package name. The embedded
  // quote becomes '\'', which closes the quote, adds an escaped quote and reopens.
  EXPECT_EQ(plat::PackageInstaller::manualCommand("it's.deb"), "sudo apt install './it'\\''s.deb'");

  // Output past the bound keeps its end.
  const std::string dir = plat::makeTemporaryDirectory("qvinstaller");
  const std::string tool = dir + "/chatty";
  // The script writes 100000 'x' characters, a line end and "the end", then exits 1, which is more
  // output than the size check below allows.
  ASSERT_TRUE(plat::atomicWrite(tool, "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' x\necho; echo the end\nexit 1\n", 0755));
  // "x.deb" is never read; the non-zero exit alone gives Failed.
  const auto r = plat::PackageInstaller({tool}).install("x.deb");
  EXPECT_EQ(r.outcome, Outcome::Failed);
  EXPECT_EQ(r.output.size(), plat::PackageInstaller::kMaxOutput);
  // Output is cut at its start, so the last 8 characters are still "the end\n".
  EXPECT_EQ(r.output.substr(r.output.size() - 8), "the end\n");
  plat::removeTree(dir);
}

}  // namespace
