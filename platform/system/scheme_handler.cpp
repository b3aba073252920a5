#include "platform/system/scheme_handler.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"

extern char** environ;

namespace plat {

namespace {

// A desktop entry's argument: quoted when it holds what the Exec key reserves.
std::string execArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"'\\`$<>~|&;*?#()%=") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Values of the entry's keys are one line each.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

int runAndWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> store = args;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program an entry's Exec line starts: its first word, looked up on
// the PATH when it has no "/", with links resolved; empty when not found.
std::string execProgram(const std::string& exec) {
  std::string first = exec.substr(0, exec.find(' '));
  if (first.size() >= 2 && first.front() == '"' && first.back() == '"') first = first.substr(1, first.size() - 2);
  if (first.empty()) return {};
  std::string path = first;
  if (first.find('/') == std::string::npos) {
    path.clear();
    const char* env = std::getenv("PATH");
    std::string dirs = env ? env : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
      const size_t end = std::min(dirs.find(':', at), dirs.size());
      const std::string candidate = dirs.substr(at, end - at) + "/" + first;
      if (end > at && ::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
      at = end + 1;
    }
  }
  char* real = path.empty() ? nullptr : ::realpath(path.c_str(), nullptr);
  std::string out = real ? real : "";
  std::free(real);
  return out;
}

// The value of `key` in an entry's text; empty when absent.
std::string entryValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, key.size() + 1, key + "=") == 0) return text.substr(at + key.size() + 1, end - at - key.size() - 1);
    at = end + 1;
  }
  return {};
}

// Whether the entry starts exactly `command` (the program alone) for the scheme.
bool entryHandles(const std::string& text, const SchemeHandler& h) {
  if (h.command.size() != 1) return false;
  const std::string program = execProgram(h.command[0]);
  const std::string mime = ";" + entryValue(text, "MimeType");
  return !program.empty() && execProgram(entryValue(text, "Exec")) == program &&
         mime.find(";x-scheme-handler/" + h.scheme + ";") != std::string::npos;
}

}  // namespace

std::string installedEntryPath(const SchemeHandler& h) {
  const char* env = std::getenv("XDG_DATA_DIRS");
  const std::string dirs = env != nullptr && env[0] != '\0' ? env : "/usr/local/share:/usr/share";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    const std::string path = dir + "/applications/" + h.entryName;
    auto text = readFile(path);
    if (text && entryHandles(std::string(text->begin(), text->end()), h)) return path;
  }
  return {};
}

std::string desktopEntryPath(const std::string& entryName) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : homeDirectory() + "/.local/share";
  return base + "/applications/" + entryName;
}

bool registerSchemeHandler(const SchemeHandler& h, std::string* error, std::string* entry) {
  std::string path = desktopEntryPath(h.entryName);
  const std::string installed = installedEntryPath(h);
  if (!installed.empty()) {
    // The package's entry does it; one of ours by the same name in the data
    // home would hide it (ours is not shown in the menu), so it goes.
    auto mine = readFile(path);
    if (mine && execProgram(entryValue(std::string(mine->begin(), mine->end()), "Exec")) == execProgram(h.command[0])) {
      ::unlink(path.c_str());
    }
    path = installed;
  } else if (!writeEntry(h, path, error)) {
    return false;
  }
  if (entry) *entry = path;
  int rc = runAndWait({"xdg-mime", "default", h.entryName, "x-scheme-handler/" + h.scheme});
  if (rc != 0) {
    if (error) *error = format("xdg-mime failed (%d)", rc);
    return false;
  }
  return true;
}

bool writeEntry(const SchemeHandler& h, const std::string& path, std::string* error) {
  std::string exec;
  for (const auto& a : h.command) exec += execArgument(a) + " ";
  exec += "%u";
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" + oneLine(h.name) + "\n"
      "Comment=" + oneLine(h.comment) + "\n"
      "Exec=" + exec + "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/" + h.scheme + ";\n";
  Error e;
  if (!makeDirectories(pathDirname(path), 0755, &e) || !atomicWrite(path, entry, 0644, &e)) {
    if (error) *error = e.localizedDescription();
    return false;
  }
  return true;
}

}  // namespace plat
