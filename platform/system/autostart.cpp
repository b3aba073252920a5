/*
 * Manages the per-user XDG autostart folder. `add` writes a new .desktop file whose TryExec and
 * Exec name a program. `find` and `remove` scan every .desktop file there, parse each one with
 * desktopEntryProgram, and compare its first Exec argument with the program exactly. Writing goes
 * through quoteArgument and escapeValue, and reading reverses them through unescapeValue and
 * firstArgument, so a path containing spaces, quotes, "$" or "%" reads back unchanged. The folder
 * is looked up again on every call, so a changed XDG_CONFIG_HOME takes effect at once.
 */
#include "platform/system/autostart.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/system/replaceable.h"

namespace plat {

namespace {

// The process-wide login items that loginItems returns: an AutostartEntries unless setLoginItems
// installs another.
Replaceable<LoginItems, AutostartEntries> gItems;

// A value of the string type escapes backslash and control characters.
std::string escapeValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Reverses escapeValue and also reads "\s" as a space. Any other escaped character stands for
// itself, so a doubled backslash gives one. A lone backslash at the very end is kept as it is.
std::string unescapeValue(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      switch (n) {
        case 's': out.push_back(' '); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        default: out.push_back(n);
      }
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One argument of an Exec line: always quoted, with the characters that
// stay special inside quotes escaped, and "%" doubled (field codes).
std::string quoteArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // Double quote, backquote, dollar and backslash each get a backslash in front. For example,
    // /opt/Q $beta becomes "/opt/Q \$beta", and escapeValue later doubles that backslash in the
    // file.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Takes the program out of an Exec value that is already unescaped. Leading spaces are skipped,
// then characters are read up to the first unquoted space. Quotes are removed, and inside quotes a
// backslash makes the next character literal, so "/a b/q\"x" -m yields /a b/q"x.
std::string firstArgument(const std::string& exec) {
  std::string out;
  size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  bool quoted = false;
  for (; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        out.push_back(exec[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        out.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ' ') {
      break;
    } else {
      out.push_back(c);
    }
  }
  // "%%" stands for one "%".
  std::string collapsed;
  // Collapses each "%%" after unquoting, so "/a/100%% q" yields /a/100% q; a single "%" is kept.
  for (size_t k = 0; k < out.size(); ++k) {
    collapsed.push_back(out[k]);
    if (out[k] == '%' && k + 1 < out.size() && out[k + 1] == '%') ++k;
  }
  return collapsed;
}

std::vector<std::string> desktopFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Only names longer than ".desktop" itself count, so a file named just ".desktop" is skipped.
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".desktop") == 0) names.push_back(n);
  }
  closedir(d);
  // readdir order is unspecified; sorting makes the scan, and which entry remove deletes first,
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string fileNameFor(const std::string& name) {
  std::string out;
  for (char c : name) out.push_back(c == '/' ? '_' : c);
  // A "/" would make a subpath, so it becomes "_"; an empty name falls back to "app".
  return out.empty() ? "app" : out;
}

}  // namespace

// TryExec holds the bare path. Exec holds the path as a quoted command line, so it is escaped
// twice: once by quoteArgument for the command line, once by escapeValue for the key-file value.
std::string autostartDesktopEntry(const std::string& name, const std::string& program) {
  // TryExec: once the program is gone (its package removed), the session
  // passes the entry over instead of failing to start it at every login.
  return "[Desktop Entry]\nType=Application\nName=" + escapeValue(name) + "\nTryExec=" + escapeValue(program) +
         "\nExec=" + escapeValue(quoteArgument(program)) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> desktopEntryProgram(const std::string& text) {
  bool inEntry = false, hidden = false;
  std::optional<std::string> exec;
  size_t pos = 0;
  // The "<=" lets a last line without a newline be read. Once no newline is left, pos jumps to
  // size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    // A line from a CRLF file loses its "\r" before any comparison.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header ends the [Desktop Entry] group, so keys in later groups are
      // ignored.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // Only the first Exec counts. Spaces around "=" were trimmed above, so "Exec = /usr/bin/q"
    // matches.
    if (key == "Exec" && !exec) exec = firstArgument(unescapeValue(value));
    if (key == "Hidden" && value == "true") hidden = true;
  }
  // A Hidden entry, no Exec, or an Exec whose first argument is empty all mean no program.
  if (hidden || !exec || exec->empty()) return std::nullopt;
  return exec;
}

std::string AutostartEntries::directory() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise the default under the home
  // directory applies.
  if (configHome && configHome[0] == '/') return std::string(configHome) + "/autostart";
  return homeDirectory() + "/.config/autostart";
}

std::vector<std::string> AutostartEntries::entriesFor(const std::string& program) {
  std::vector<std::string> out;
  std::string dir = directory();
  for (const auto& n : desktopFiles(dir)) {
    std::string path = dir + "/" + n;
    auto text = readFile(path);
    if (!text) continue;
    auto exec = desktopEntryProgram(*text);
    // Exact string match: "/opt/Quorva" does not match an entry for "/opt/Quorva
    // $beta/bin/quorva".
    if (exec && *exec == program) out.push_back(path);
  }
  return out;
}

bool AutostartEntries::add(const std::string& name, const std::string& program) {
  std::string dir = directory();
  if (!makeDirectories(dir, 0700)) return false;
  std::string base = fileNameFor(name);
  // Takes the first free name among base.desktop, base-2.desktop and so on up to base-999.desktop.
  // Adding the same program twice therefore makes two entries, and the call returns false once all
  // names are taken.
  for (int n = 1; n < 1000; ++n) {
    std::string path = n == 1 ? format("%@/%@.desktop", dir, base) : format("%@/%@-%d.desktop", dir, base, n);
    // Anything already at the path, a link included, counts as taken.
    if (statNoFollow(path)) continue;
    return atomicWrite(path, autostartDesktopEntry(name, program), 0644);
  }
  return false;
}

bool AutostartEntries::find(const std::string& program) const { return !entriesFor(program).empty(); }

bool AutostartEntries::remove(const std::string& program) {
  auto entries = entriesFor(program);
  if (entries.empty()) return false;
  // Only the first match in sorted order is deleted. With Quorva.desktop and Quorva-2.desktop, "-"
  // sorts before ".", so Quorva-2.desktop goes first; one entry per call.
  return unlink(entries.front().c_str()) == 0;
}

std::shared_ptr<LoginItems> loginItems() { return gItems.get(); }

void setLoginItems(std::shared_ptr<LoginItems> items) { gItems.set(std::move(items)); }

}  // namespace plat
