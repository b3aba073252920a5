/*
 * Tests spawnDetached and XdgLauncher with a small shell script that records its arguments into a
 * file, since a detached program can't be waited on. Other tests check the errors for programs
 * that cannot run, replacement of the process-wide launcher, and sending a program's output to a
 * file.
 */
#include "platform/system/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/foundation/file_util.h"
#include "platform/system/system_test_util.h"

namespace {

using plat::testing::TempHome;

// Waits for a detached program to leave its result; the program is not our
// child, so there is nothing to wait on but the file.
std::optional<std::string> waitForFile(const std::string& path) {
  // Polls up to 1000 times at 10 ms intervals, about ten seconds; the file counts as complete only
  // once it ends in a newline.
  for (int i = 0; i < 1000; ++i) {
    if (auto t = plat::readFile(path); t && !t->empty() && t->back() == '\n') return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string writeScript(const std::string& dir, const std::string& out) {
  std::string script = dir + "/opener";
  // The script writes each argument followed by "|" to a .part file, adds a newline, then renames
  // it so the awaited file appears whole. For example, the arguments "a" and "" give "a||" and a
  // newline.
  EXPECT_TRUE(plat::atomicWrite(script, "#!/bin/sh\nprintf '%s|' \"$@\" > " + out + ".part\necho >> " + out +
                                            ".part\nmv " + out + ".part " + out + "\n",
                                0755));
  return script;
}

TEST(Launcher, OpenURLHandsTheAddressToTheOpenerAsOneArgument) {
  TempHome home;
  std::string out = home.path() + "/args";
  plat::XdgLauncher l(writeScript(home.path(), out));
  // The space, "&" and "$HOME" would change meaning in a shell; the expected text shows they
  // arrive as one unexpanded argument.
  ASSERT_TRUE(l.openURL("https://example.invalid/a b?x=1&y=$HOME"));
  EXPECT_EQ(waitForFile(out), "https://example.invalid/a b?x=1&y=$HOME|\n");
}

TEST(Launcher, LaunchPassesEveryArgument) {
  TempHome home;
  std::string out = home.path() + "/args";
  std::string script = writeScript(home.path(), out);
  plat::Error err;
  ASSERT_TRUE(plat::XdgLauncher().launch(script, {"-e", "tell application \"Finder\" to quit", ""}, &err))
      << err.description();
  // The empty last argument still counts, leaving "||" at the end.
  EXPECT_EQ(waitForFile(out), "-e|tell application \"Finder\" to quit||\n");
}

TEST(Launcher, ReportsProgramsThatCannotRun) {
  TempHome home;
  std::string notExecutable = home.path() + "/plain";
  ASSERT_TRUE(plat::atomicWrite(notExecutable, "x", 0644));
  std::string badInterpreter = home.path() + "/bad";
  ASSERT_TRUE(plat::atomicWrite(badInterpreter, "#!/nonexistent/shell\n", 0755));
  // Four cases. A missing absolute path, a file without execute rights and a script with a missing
  // interpreter all fail at execv and are reported over the pipe. A bare name absent from PATH
  // fails in the lookup before any fork.
  for (const std::string& p : {std::string("/nonexistent/program"), std::string("qv-no-such-program-xyz"),
                               notExecutable, badInterpreter}) {
    plat::Error err;
    EXPECT_FALSE(plat::spawnDetached(p, {}, &err)) << p;
    EXPECT_EQ(err.domain(), plat::kPOSIXErrorDomain) << p;
  }
  // An address that would read as an option is refused before anything runs.
  EXPECT_FALSE(plat::XdgLauncher(notExecutable).openURL("--help"));
  EXPECT_FALSE(plat::XdgLauncher(notExecutable).openURL(""));
}

TEST(Launcher, ProcessWideLauncherCanBeReplaced) {
  struct Recorder : plat::Launcher {
    std::vector<std::string> urls;
    bool openURL(const std::string& url, plat::Error*) override {
      urls.push_back(url);
      return true;
    }
    bool launch(const std::string&, const std::vector<std::string>&, plat::Error*) override { return false; }
  };
  auto r = std::make_shared<Recorder>();
  plat::setLauncher(r);
  EXPECT_TRUE(plat::launcher()->openURL("http://x"));
  // Passing nullptr puts the default back, as the XdgLauncher check shows. r keeps the recorder
  // alive so its urls can still be checked.
  plat::setLauncher(nullptr);
  EXPECT_EQ(r->urls, std::vector<std::string>{"http://x"});
  EXPECT_NE(dynamic_cast<plat::XdgLauncher*>(plat::launcher().get()), nullptr);
}

}  // namespace

// With an output file the program's output and error go there, not to ours.
TEST(Launcher, ADetachedProgramsOutputCanGoToAFile) {
  std::string dir = plat::makeTemporaryDirectory("qv-spawn");
  std::string log = dir + "/out.log";
  ASSERT_TRUE(plat::spawnDetached("/bin/sh", {"-c", "echo to-out; echo to-err >&2; echo done > '" + dir + "/done'"},
                                  nullptr, log));
  // Waits up to 3000 times 10 ms for the marker file, which is written after both echoes, since
  // the program is not our child.
  for (int i = 0; i < 3000 && !plat::fileExists(dir + "/done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string text = plat::readFile(log).value_or("");
  EXPECT_NE(text.find("to-out\n"), std::string::npos) << text;
  EXPECT_NE(text.find("to-err\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // spawnDetached created the log with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  plat::removeTree(dir);
}
