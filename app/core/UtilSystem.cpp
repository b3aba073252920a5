// Util: the client's entries in the desktop: the sync folder among the file
// manager's favourites and the application's login item.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/core/Util.h"
#include "platform/foundation/file_util.h"
#include "platform/system/autostart.h"
#include "platform/system/launcher.h"
#include "platform/system/bookmarks.h"
#include "platform/system/folder_icon.h"
#include "platform/ui/toolkit.h"

namespace {
// Name under which addAppAsLoginItem registers the executable; findAppAsLoginItem and
// deleteAppFromLoginItem look the entry up by applicationPath() instead, so changing this name
// does not stop them finding an existing entry.
constexpr const char* kLoginItemName = "Quorva";

// Names a desktop runs rather than shows.
constexpr const char* kRunnableExtensions[] = {
    "desktop", "sh",  "bash", "zsh",  "csh", "ksh", "fish",     "py",  "pl",   "rb",  "php", "lua", "tcl", "js",
    "jar",     "run", "bin",  "appimage", "exe", "msi", "bat", "cmd", "com", "command", "ps1", "vbs", "scr", "deb",
    "rpm",     "flatpakref", "snap"};

// Gives true only when the file opens and its first two bytes are "#!". O_NOFOLLOW makes open fail
// on a final symlink, and O_NONBLOCK keeps the open of a FIFO from waiting for a writer. An
// unopenable path or a file shorter than two bytes gives false.
bool startsWithHashBang(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char head[2] = {0, 0};
  const bool bang = ::read(fd, head, 2) == 2 && head[0] == '#' && head[1] == '!';
  ::close(fd);
  return bang;
}
}  // namespace

// Checks in this order: a path that cannot be stat'ed or is a directory is not runnable, any
// execute bit makes it runnable, then a listed extension after the last dot compared in lower case
// (e.g. "Setup.EXE" gives "exe"), and last a "#!" first line.
bool Util::isRunnable(const std::string& path) {
  auto st = plat::statFollow(path);
  if (!st || st->isDirectory) return false;
  // 0111 covers the owner, group and other execute bits, so any one of them is enough.
  if (st->mode & 0111) return true;
  std::string name = plat::pathBasename(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* r : kRunnableExtensions) {
      if (ext == r) return true;
    }
  }
  return startsWithHashBang(path);
}

// A runnable file is only revealed in the file manager rather than passed to the URL opener, so
// opening it from the client does not run it.
void Util::openFile(const std::string& path) {
  if (isRunnable(path)) {
    plat::launcher()->reveal(path);
  } else {
    plat::launcher()->openURL(path);
  }
}

void Util::addfoldertofavorite(const std::string& path) { plat::sidebarFavorites()->insertFirst(path); }

void Util::deletefolderfavorite(const std::string& path) { plat::sidebarFavorites()->remove(path); }

void Util::setSyncDirectoryIcon(const std::string& path) {
  // Without a metadata service the folder keeps the desktop's icon.
  plat::setFolderCustomIcon(path, plat::pathJoin(resourcePath(), "folder.svg"));
}

void Util::setRecycleBinIcon(const std::string& path) { plat::setCustomIconName(path, "user-trash"); }

void Util::addAppAsLoginItem() { plat::loginItems()->add(kLoginItemName, applicationPath()); }

bool Util::findAppAsLoginItem() { return plat::loginItems()->find(applicationPath()); }

void Util::deleteAppFromLoginItem() { plat::loginItems()->remove(applicationPath()); }

// Reads the running executable's path from /proc/self/exe. readlink does not terminate or flag
// truncation, so a result that fills the whole 4096-byte buffer is treated like an error and gives
// an empty string.
std::string Util::applicationPath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Looks up an executable regular file the way a shell does. A name containing a slash is checked
// as given; otherwise each PATH entry is tried in order, with a fixed list when PATH is unset.
// E.g. PATH "/opt:" and "tool" tries "/opt/tool", then "./tool" for the empty last entry.
std::string Util::findProgram(const std::string& name) {
  auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    const std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? dirs.npos : colon - start);
    // An empty entry is the current folder.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/").append(name);
    if (runnable(candidate)) return candidate;
    // The entry just tried was the last one when no colon follows it, so the search ends empty.
    if (colon == std::string_view::npos) return {};
    start = colon + 1;
  }
}

// Centres the window horizontally on the main screen and fixes y at 100; e.g. a screen 1920 wide
// and a window 800 wide give x 560.
plat::Point Util::getWindowDisplayOriginPoint(plat::Size size) {
  auto toolkit = plat::Toolkit::current();
  const plat::Size screen = toolkit ? toolkit->mainScreenSize() : plat::Size{};
  return {(screen.width - size.width) / 2, 100};
}
