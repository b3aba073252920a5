// The Debian packages as a person gets them: packed from the normal build,
// checked by lintian (no error, no warning), hardening-check on every
// program and module, desktop-file-validate and appstreamcli, laid out as
// Debian and the freedesktop rules want them, and unpacked into a folder
// of their own, from where the main program signs in to devcloud, finds its
// UI packages and its plug-in in that folder (and leaves the plug-in where
// the package put it), syncs a file each way and stops cleanly; the edit
// helper answers --help from there too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Framework/Staticclass/NSStringExpand.h"
#include "platform/foundation/file_util.h"
#include "tests/support/DevCloudProcess.h"
#include "tests/support/child_process.h"

namespace {

using plat::Dictionary;
using plat::Value;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A command's path on the PATH (the children are started without a search).
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::istringstream dirs(env ? env : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return name;
}

class PackageTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = plat::makeTemporaryDirectory("qvpackage");
    char* real = ::realpath(dir_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    dir_ = real;
    std::free(real);
  }
  void TearDown() override { plat::removeTree(dir_); }

  std::vector<std::string> environment() const {
    return testsupport::childEnvironment({"HOME=" + dir_ + "/home", "LANG=C.UTF-8"}, {"PATH", "TMPDIR"});
  }

  // Runs the program to its end; its exit code, its output and errors in `out`.
  int run(const std::string& program, const std::vector<std::string>& args, std::string* out,
          double seconds = 600) {
    const std::string log = dir_ + "/run.log";
    ::unlink(log.c_str());
    const pid_t pid = testsupport::spawnChild(onPath(program), args, environment(), log);
    if (pid <= 0) return -1;
    const int rc = testsupport::waitExit(pid, seconds);
    if (rc == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    *out = plat::readFile(log).value_or("");
    return rc;
  }

  std::string dir_;
};

// Every ELF file under the folder (by its first bytes, not its name).
std::vector<std::string> elfFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string head = plat::readFile(it->path().string()).value_or("").substr(0, 4);
    if (head == "\x7f" "ELF") out.push_back(it->path().string());
  }
  return out;
}

// How often the code holds endbr64, the landing pad -fcf-protection puts
// at every function that may be called indirectly (a few from the
// compiler's start files otherwise).
size_t landingPads(const std::string& elf) {
  const std::string bytes = plat::readFile(elf).value_or("");
  const std::string endbr64 = "\xf3\x0f\x1e\xfa";
  size_t n = 0;
  for (size_t at = bytes.find(endbr64); at != std::string::npos; at = bytes.find(endbr64, at + 4)) ++n;
  return n;
}

// The value of a control field in `dpkg-deb -f` output.
std::string field(const std::string& control, const std::string& name) {
  for (const std::string& l : lines(control)) {
    if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
  }
  return {};
}

TEST_F(PackageTest, TheBuiltPackageChecksOutAndItsProgramsRunFromWhereItUnpacks) {
  std::string out;
  // Packed from what the normal build holds: the client and, apart, the
  // file manager's module.
  ASSERT_EQ(run(QV_CPACK, {"--config", QV_BUILD_DIR "/CPackConfig.cmake", "-B", dir_ + "/out"}, &out), 0) << out;
  ASSERT_EQ(run("dpkg", {"--print-architecture"}, &out), 0);
  const std::string arch = out.substr(0, out.find('\n'));
  const std::string deb = dir_ + "/out/quorva_" QV_VERSION "_" + arch + ".deb";
  const std::string module = dir_ + "/out/quorva-nautilus_" QV_VERSION "_" + arch + ".deb";
  ASSERT_TRUE(plat::fileExists(deb)) << deb;
  ASSERT_TRUE(plat::fileExists(module)) << module;

  // The control fields, the dependencies worked out from the binaries.
  const char* fields[] = {"Package", "Version", "Architecture", "Maintainer", "Homepage", "Depends", "Recommends"};
  ASSERT_EQ(run("dpkg-deb", {"-f", deb, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]}, &out), 0)
      << out;
  const std::string client = out;
  EXPECT_EQ(field(client, "Package"), "quorva");
  EXPECT_EQ(field(client, "Version"), QV_VERSION);
  EXPECT_EQ(field(client, "Architecture"), arch);
  EXPECT_EQ(field(client, "Maintainer"), "Quorva Linux team <linux@quorva.example>");
  EXPECT_EQ(field(client, "Homepage"), "https://quorva.example/");
  for (const char* library : {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsqlite3-0", "libssl3", "libminizip1",
                              "libxml2", "xdg-utils"}) {
    EXPECT_TRUE(contains(field(client, "Depends"), library)) << library << " in\n" << client;
  }
  // The client alone pulls in no file manager and no GTK 4.
  for (const char* other : {"nautilus", "libgtk-4"}) {
    EXPECT_FALSE(contains(field(client, "Depends") + field(client, "Recommends"), other)) << other << " in\n" << client;
  }
  EXPECT_TRUE(contains(field(client, "Recommends"), "pkexec")) << client;
  ASSERT_EQ(run("dpkg-deb", {"-f", module, "Package", "Version", "Depends", "Homepage"}, &out), 0) << out;
  EXPECT_EQ(field(out, "Package"), "quorva-nautilus");
  EXPECT_EQ(field(out, "Homepage"), "https://quorva.example/");
  for (const char* needed : {"quorva (= " QV_VERSION ")", "libnautilus-extension4", "libgtk-4-1"}) {
    EXPECT_TRUE(contains(field(out, "Depends"), needed)) << needed << " in\n" << out;
  }

  const std::string root = dir_ + "/root";
  for (const std::string& package : {deb, module}) {
    SCOPED_TRACE(package);
    // No maintainer scripts: the desktop's triggers take up the entries and icons.
    ASSERT_EQ(run("dpkg-deb", {"-I", package}, &out), 0) << out;
    for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) EXPECT_FALSE(contains(out, script)) << out;

    // Every file under /usr, nothing in a home or /etc; commands in lower case.
    ASSERT_EQ(run("dpkg-deb", {"-c", package}, &out), 0) << out;
    size_t files = 0;
    for (const std::string& l : lines(out)) {
      const size_t at = l.find(" ./");
      ASSERT_NE(at, std::string::npos) << l;
      const size_t link = l.find(" -> ");
      const std::string path = l.substr(at + 1, link == std::string::npos ? std::string::npos : link - at - 1);
      EXPECT_TRUE(path == "./" || path.rfind("./usr/", 0) == 0) << path;
      EXPECT_EQ(l.find(" root/root "), 10u) << "owned by root: " << l;
      if (path.rfind("./usr/bin/", 0) == 0 && path.size() > 10) {
        for (char c : path) EXPECT_FALSE(c >= 'A' && c <= 'Z') << path;
      }
      // The module and its emblems are the other package's alone.
      if (package == deb) { EXPECT_EQ(path.find("nautilus"), std::string::npos) << path; }
      ++files;
    }
    EXPECT_GT(files, package == deb ? 20u : 8u) << out;

    ASSERT_EQ(run("dpkg-deb", {"-x", package, root}, &out), 0) << out;
  }
  // lintian: not an error, not a warning (hints and notes are told).
  const int lintian = run("lintian", {"--fail-on", "error,warning", "--tag-display-limit", "0", deb, module}, &out, 900);
  EXPECT_EQ(lintian, 0) << out;
  for (const std::string& l : lines(out)) EXPECT_TRUE(l.rfind("E: ", 0) != 0 && l.rfind("W: ", 0) != 0) << l;

  // Every program and module hardened as Debian builds them, and no path
  // of the tree they were built in left in them.
  const std::vector<std::string> elves = elfFiles(root);
  EXPECT_EQ(elves.size(), 3u) << "quorva, qvedit and the module";
  for (const std::string& elf : elves) {
    // Control-flow protection: the property note needs every object linked
    // in to carry it, and Debian's glibc start files (Scrt1.o, crti.o) do
    // not; our code's landing pads (endbr64) are counted instead.
    EXPECT_EQ(run("hardening-check", {"--nocfprotection", elf}, &out), 0) << out;
    EXPECT_GT(landingPads(elf), 500u) << elf << " built without -fcf-protection";
    const std::string bytes = plat::readFile(elf).value_or("");
    for (const char* tree : {QV_SOURCE_DIR, QV_BUILD_DIR}) EXPECT_FALSE(contains(bytes, tree)) << elf << " holds " << tree;
  }

  // The entries and the software centre's metadata as their checkers want them.
  for (const char* entry : {"quorva.desktop", "qvedit.desktop"}) {
    const std::string path = root + "/usr/share/applications/" + entry;
    EXPECT_EQ(run("desktop-file-validate", {path}, &out), 0) << entry << ": " << out;
    EXPECT_EQ(out, "") << entry;
    const std::string text = plat::readFile(path).value_or("");
    EXPECT_TRUE(contains(text, "\nName[zh_CN]=") && contains(text, "\nComment[zh_CN]=")) << text;
  }
  const std::string metainfo = root + "/usr/share/metainfo/example.quorva.Quorva.metainfo.xml";
  EXPECT_EQ(run("appstreamcli", {"validate", "--no-net", metainfo}, &out), 0) << out;
  EXPECT_TRUE(contains(plat::readFile(metainfo).value_or(""), "<launchable type=\"desktop-id\">quorva.desktop</launchable>"));
  const std::string menuEntry = plat::readFile(root + "/usr/share/applications/quorva.desktop").value_or("");
  const std::string editEntry = plat::readFile(root + "/usr/share/applications/qvedit.desktop").value_or("");
  EXPECT_TRUE(contains(menuEntry, "\nExec=quorva %u\n") && contains(menuEntry, "\nMimeType=x-scheme-handler/qvp;\n") &&
              contains(menuEntry, "\nIcon=quorva\n") && !contains(menuEntry, "NoDisplay"))
      << menuEntry;
  EXPECT_TRUE(contains(editEntry, "\nExec=qvedit %u\n") && contains(editEntry, "\nMimeType=x-scheme-handler/qvedit;\n") &&
              contains(editEntry, "\nNoDisplay=true\n"))
      << editEntry;
  // The third-party engine built in has its notice.
  EXPECT_TRUE(contains(plat::readFile(root + "/usr/share/doc/quorva/copyright").value_or(""), "Duktape authors"));

  // Where each piece lies.
  const std::string extensions = root + "/usr/" QV_EXTENSION_DIR;
  std::vector<std::string> expected = {
      "/usr/bin/quorva", "/usr/bin/qvedit", "/usr/share/quorva/UI/start.zip", "/usr/share/quorva/UI/default.zip",
      "/usr/share/quorva/update-key.pub", "/usr/share/quorva/folder.svg", "/usr/share/quorva/quorva.png",
      "/usr/share/quorva/finder-plugin/libquorva-nautilus.so",
      "/usr/share/quorva/finder-plugin/quorva-finder-plugin/icons/hicolor/scalable/emblems/quorva-synced.svg",
      "/usr/" QV_EXTENSION_DIR "/libquorva-nautilus.so",
      "/usr/" QV_EXTENSION_DIR "/quorva-finder-plugin/icons/hicolor/scalable/emblems/quorva-lock.svg",
      "/usr/" QV_EXTENSION_DIR "/quorva-finder-plugin/package",
      "/usr/share/icons/hicolor/scalable/apps/quorva.svg", "/usr/share/doc/quorva/copyright",
      "/usr/share/doc/quorva/changelog.gz", "/usr/share/doc/quorva-nautilus/copyright",
      "/usr/share/doc/quorva-nautilus/changelog.gz", "/usr/share/man/man1/quorva.1.gz", "/usr/share/man/man1/qvedit.1.gz"};
  for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
    expected.push_back(std::string("/usr/share/icons/hicolor/") + size + "/apps/quorva.png");
  }
  // The status item's faces in the system theme, coloured and symbolic.
  for (const char* state : {"offline", "synced", "paused", "syncing"}) {
    const std::string name = std::string("quorva-status-") + state;
    expected.push_back("/usr/share/icons/hicolor/scalable/status/" + name + ".svg");
    expected.push_back("/usr/share/icons/hicolor/scalable/status/" + name + "-symbolic.svg");
    for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48"}) {
      expected.push_back(std::string("/usr/share/icons/hicolor/") + size + "/status/" + name + ".png");
    }
  }
  for (const std::string& path : expected) EXPECT_TRUE(plat::fileExists(root + path)) << path;
  // Every icon lies in a folder the hicolor theme lists, where a lookup by
  // name searches (a folder it does not list is never looked in).
  const std::string theme = plat::readFile("/usr/share/icons/hicolor/index.theme").value_or("");
  const size_t listed = theme.find("\nDirectories=");
  ASSERT_NE(listed, std::string::npos) << "no hicolor theme (package hicolor-icon-theme)";
  const std::string folders =
      "," + theme.substr(listed + 13, theme.find('\n', listed + 1) - listed - 13) + ",";
  size_t icons = 0;
  ASSERT_EQ(run("dpkg-deb", {"-c", deb}, &out), 0) << out;
  for (const std::string& l : lines(out)) {
    const size_t at = l.find("./usr/share/icons/hicolor/");
    if (at == std::string::npos || l.back() == '/') continue;
    const std::string file = l.substr(at + 26);
    const std::string folder = file.substr(0, file.rfind('/'));
    EXPECT_TRUE(contains(folders, "," + folder + ",")) << file << ": the hicolor theme lists no " << folder;
    ++icons;
  }
  EXPECT_EQ(icons, 9u + 4u * 7u) << "the application icon at 9 sizes, 4 status faces in 7 forms:\n" << out;
  // The program's copy of the module is the installed module itself.
  char* own = ::realpath((root + "/usr/share/quorva/finder-plugin/libquorva-nautilus.so").c_str(), nullptr);
  EXPECT_EQ(std::string(own ? own : ""), extensions + "/libquorva-nautilus.so");
  std::free(own);

  // The edit helper from the unpacked tree.
  EXPECT_EQ(run(root + "/usr/bin/qvedit", {"--help"}, &out, 60), 0) << out;
  EXPECT_TRUE(contains(out, "usage: qvedit")) << out;

  // The main program from the unpacked tree against devcloud.
  DevCloudProcess cloud(false);
  ASSERT_TRUE(cloud.started());
  const std::string user = "pkg" + std::to_string(::getpid()) + "@example.test", password = "pw package";
  ASSERT_TRUE(cloud.hook("POST", "user", Value(Dictionary{{"username", Value(user)}, {"password", Value(password)}})));
  ASSERT_TRUE(cloud.hook(
      "POST", "files",
      Value(Dictionary{{"username", Value(user)},
                       {"files", Value(plat::Array{Value(Dictionary{{"path", Value("from-cloud.txt")},
                                                                    {"text", Value("made on the service")}})})}})));
  plat::makeDirectories(dir_ + "/home", 0700);
  const std::string sync = dir_ + "/sync";
  ASSERT_TRUE(plat::atomicWrite(dir_ + "/password", password + "\n", 0600));
  const std::string log = dir_ + "/quorva.log";
  const pid_t quorva = testsupport::spawnChild(
      root + "/usr/bin/quorva",
      {"--headless", "--server", cloud.url(), "--user", user, "--password-file", dir_ + "/password", "--sync-folder", sync},
      environment(),
      log);
  ASSERT_GT(quorva, 0);
  auto said = [&] { return plat::readFile(log).value_or(""); };
  struct Stop {
    pid_t pid;
    ~Stop() {
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } stop{quorva};
  const std::string personal = sync + "/我的Quorva/个人的文件";
  EXPECT_TRUE(waitFor([&] { return contains(said(), "Quorva: signed in as " + user); }, 120)) << said();
  ASSERT_TRUE(waitFor([&] { return contains(said(), "Quorva: sync folder " + personal); }, 120)) << said();
  // Its plug-in found where the package put it, and left there.
  EXPECT_TRUE(contains(said(), "the file manager's plug-in in " + extensions + " is up to date")) << said();
  EXPECT_FALSE(contains(said(), "no plug-in in")) << said();
  // Its UI packages, unpacked from the package's resource folder.
  for (const char* page : {"/.quorvacfg/UI/start/chs/login.html", "/.quorvacfg/UI/default/chs/launchpad.html"}) {
    EXPECT_TRUE(plat::fileExists(dir_ + "/home" + page)) << page;
  }
  // A file each way.
  EXPECT_TRUE(waitFor([&] { return plat::readFile(personal + "/from-cloud.txt") == "made on the service"; }, 120))
      << said();
  ASSERT_TRUE(plat::atomicWrite(personal + "/to-cloud.txt", "made on this machine"));
  const std::string hash = NSStringExpand::sha1HexDigest("made on this machine");
  EXPECT_TRUE(waitFor(
      [&] {
        auto tree = cloud.hook("GET", "tree?username=" + NSStringExpand::stringByAddingPercentEscapes(user));
        if (!tree) return false;
        for (const Value& n : (*tree)["nodes"].array()) {
          std::string p = n["path"].string();
          if (!p.empty() && p.front() == '/') p.erase(0, 1);
          if (p == "to-cloud.txt" && n["filehash"].string() == hash) return true;
        }
        return false;
      },
      120))
      << said();

  ASSERT_EQ(::kill(quorva, SIGTERM), 0);
  EXPECT_EQ(testsupport::waitExit(quorva, 120), 0) << said();
  EXPECT_TRUE(contains(said(), "Quorva: stopped")) << said();
}

}  // namespace
