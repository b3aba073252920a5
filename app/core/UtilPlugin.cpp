// Util: the file manager's plug-in on the desktop. Nautilus loads every
// module of its extension folder when it starts, so installing means a copy
// into that folder (with administrator rights, asked through pkexec) and a
// restart of the file manager; the emblems are redrawn by the plug-in
// itself when its lookup reloads. A module that a package installed is the
// package's to change: another copy of the program (a build tree's, an
// older or newer one) leaves it as it is.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/core/AppServices.h"
#include "app/core/Util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/system/launcher.h"

extern char** environ;

namespace {
std::mutex gMutex;
std::string gExtensionFolder;
std::string gOwnPlugin;
std::optional<std::vector<std::string>> gElevation;
std::atomic<bool> gRestartsFileManager{true};
std::atomic<bool> gToldPackaged{false};

#ifndef QV_NAUTILUS_EXTENSION_DIR
#define QV_NAUTILUS_EXTENSION_DIR ""
#endif
#ifndef QV_MULTIARCH
#define QV_MULTIARCH ""
#endif
constexpr const char* kLoadFailed =
    "Quorva插件加载失败，请到 Quorva软件的设置界面，点击“修复插件” 按钮，进行修复！";

// Runs the program and waits; its exit status, or -1 when it can't start.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program with its output discarded; its exit status, or -1.
int runQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Said once a run, however often the plug-in is looked at or repaired.
void leftToItsPackage(const std::string& folder) {
  if (!gToldPackaged.exchange(true)) {
    plat::log("the file manager's plug-in in %s belongs to a package: this program's copy is not installed over it",
              folder.c_str());
  }
}

bool sameFile(const std::string& a, const std::string& b) {
  const auto ha = Util::getfilehash(a), hb = Util::getfilehash(b);
  return ha && hb && *ha == *hb;
}

// Both names lead to one file (a package lays its resource copy of the
// plug-in as links to the installed module).
bool oneFile(const std::string& a, const std::string& b) {
  char* ra = ::realpath(a.c_str(), nullptr);
  char* rb = ::realpath(b.c_str(), nullptr);
  const bool one = ra && rb && std::string(ra) == rb;
  std::free(ra);
  std::free(rb);
  return one;
}
}  // namespace

std::string Util::ownQuorvaPlugin() {
  {
    std::lock_guard<std::mutex> l(gMutex);
    if (!gOwnPlugin.empty()) return gOwnPlugin;
  }
  return resourcePath() + "/finder-plugin";
}

void Util::setOwnQuorvaPlugin(std::string folder) {
  std::lock_guard<std::mutex> l(gMutex);
  gOwnPlugin = std::move(folder);
}

std::vector<std::string> Util::pluginExtensionCandidates() {
  // What the Nautilus the program was built against says (pkg-config's
  // extensiondir), then where Debian's multiarch layout and the other
  // distributions put it on this machine.
  std::vector<std::string> out;
  const auto add = [&](std::string p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  add(QV_NAUTILUS_EXTENSION_DIR);
  if (*QV_MULTIARCH) add(std::string("/usr/lib/") + QV_MULTIARCH + "/nautilus/extensions-4");
  add("/usr/lib64/nautilus/extensions-4");
  add("/usr/lib/nautilus/extensions-4");
  return out;
}

std::string Util::pluginExtensionFolder() {
  {
    std::lock_guard<std::mutex> l(gMutex);
    if (!gExtensionFolder.empty()) return gExtensionFolder;
  }
  return pluginExtensionFolderFor(applicationPath());
}

std::string Util::pluginExtensionFolderFor(const std::string& program) {
  // The folder of the installed Nautilus: the first that is there.
  const auto candidates = pluginExtensionCandidates();
  std::string system = candidates.front();
  for (const auto& c : candidates) {
    if (isdir(c)) {
      system = c;
      break;
    }
  }
  // A program installed as "<prefix>/bin/<name>" goes with the Nautilus of
  // its own prefix, where its package put the module; the build tree's with
  // the system's.
  const std::string dir = plat::pathDirname(program);
  if (system.rfind("/usr/", 0) == 0 && plat::pathBasename(dir) == "bin") {
    const std::string own = plat::pathDirname(dir) + system.substr(4);
    if (isdir(own)) return own;
  }
  // Another folder for a program that must leave the system's alone (a
  // build tree's program started by tests as root).
  if (const char* other = std::getenv("QUORVA_NAUTILUS_EXTENSIONS"); other && *other) return other;
  return system;
}

void Util::setPluginExtensionFolder(std::string folder) {
  std::lock_guard<std::mutex> l(gMutex);
  gExtensionFolder = std::move(folder);
}

std::vector<std::string> Util::elevation() {
  std::lock_guard<std::mutex> l(gMutex);
  if (gElevation) return *gElevation;
  if (::geteuid() == 0) return {};
  return {"pkexec"};
}

void Util::setElevation(std::optional<std::vector<std::string>> prefix) {
  std::lock_guard<std::mutex> l(gMutex);
  gElevation = std::move(prefix);
}

bool Util::restartsFileManager() { return gRestartsFileManager.load(); }

void Util::setRestartsFileManager(bool restart) { gRestartsFileManager.store(restart); }

bool Util::pluginFromPackage(const std::string& folder) {
  if (existfile(folder + "/" + kPluginResources + "/" + kPluginPackageMarker)) return true;
  // A package of ours from before the marker: dpkg's record of its files.
  return runQuietly({"dpkg-query", "-S", folder + "/" + kPluginModule}) == 0;
}

void Util::initWithQuorvaPlugin() {
  const std::string own = ownQuorvaPlugin();
  if (!existfile(own + "/" + kPluginModule)) {
    plat::log("no plug-in in %s: the file manager's plug-in is not installed", own.c_str());
    return;
  }
  const std::string installed = pluginExtensionFolder();
  if (existfile(installed + "/" + kPluginModule)) {
    // The module first, and only when it is the same, its emblems.
    bool same = sameFile(installed + "/" + kPluginModule, own + "/" + kPluginModule);
    if (same) {
      const std::string emblems = std::string("/") + kPluginResources + "/icons/hicolor/scalable/emblems/";
      for (const char* name : {"quorva-synced.svg", "quorva-lock.svg", "quorva-edit.svg", "quorva-unsync.svg",
                               "quorva-normally.svg"}) {
        same = same && sameFile(installed + emblems + name, own + emblems + name);
      }
    }
    if (!same && pluginFromPackage(installed)) {
      leftToItsPackage(installed);
    } else if (!same) {
      setQuorvaPlugin(own, true);
    } else {
      plat::log("the file manager's plug-in in %s is up to date", installed.c_str());
    }
  } else {
    setQuorvaPlugin(own, false);
  }
  refreshFinder();
  startQVKJload();
}

void Util::setQuorvaPlugin(const std::string& ownPlugin, bool isRemove) {
  // A running file manager keeps the old module: it quits, and starts again
  // in the background with the new one.
  // A folder of the environment's own is no file manager's: nothing to restart.
  const std::string to = pluginExtensionFolder();
  const char* other = std::getenv("QUORVA_NAUTILUS_EXTENSIONS");
  const bool loaded = !(other && *other && to == other) && restartsFileManager();
  if (loaded) plat::launcher()->launch("nautilus", {"-q"});
  copyFileWithElevatedPrivilegesFromLocation(ownPlugin, to, isRemove);
  if (loaded) plat::launcher()->launch("nautilus", {"--gapplication-service"});
}

bool Util::copyFileWithElevatedPrivilegesFromLocation(const std::string& from, const std::string& to, bool isRemove) {
  // One request for the rights covers the removal and the copy; nothing is
  // removed or copied before they are granted.
  const std::string module = to + "/" + kPluginModule, resources = to + "/" + kPluginResources;
  // The installed module itself, as a package lays it: removing it first
  // would lose the only copy.
  if (oneFile(from + "/" + kPluginModule, module) && oneFile(from + "/" + kPluginResources, resources)) return true;
  if (existfile(module) && pluginFromPackage(to)) {
    leftToItsPackage(to);
    return false;
  }
  std::string script = "set -e; ";
  if (isRemove) script += "/bin/rm -rf \"$1\" \"$2\"; ";
  script += "/bin/mkdir -p \"$3\"; /bin/cp -RL \"$4/" + std::string(kPluginModule) + "\" \"$4/" + kPluginResources +
            "\" \"$3/\"; /bin/rm -f \"$2/" + kPluginPackageMarker + "\"";
  std::vector<std::string> argv = elevation();
  for (const char* a : {"/bin/sh", "-c"}) argv.emplace_back(a);
  argv.push_back(script);
  for (const std::string& a : {std::string("sh"), module, resources, to, from}) argv.push_back(a);
  const int rc = run(argv);
  if (rc == 126 || rc == 127) {
    // pkexec: the person dismissed the request or may not have the rights.
    plat::log("Copy Rights Unsuccessful: %d", rc);
    getAppDelegate().notice(kLoadFailed);
    return false;
  }
  if (rc != 0) {
    plat::log("Error: %d", rc);
    return false;
  }
  return existfile(module) && sameFile(module, from + "/" + kPluginModule);
}

void Util::refreshFinder() {
  plat::currentClock().sleepFor(1.0);
  getAppDelegate().setBRemove(true);
}

void Util::startQVKJload() {
  if (!existfile(pluginExtensionFolder() + "/" + kPluginModule)) {
    plat::log("the file manager has no Quorva plug-in to load");
    getAppDelegate().notice(kLoadFailed);
  }
}
