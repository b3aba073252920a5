// The program that the desktop starts for addresses of a URL scheme: a
// desktop entry in "<data home>/applications" naming the program, made the
// scheme's handler with xdg-mime.
#pragma once

#include <string>
#include <vector>

namespace plat {

struct SchemeHandler {
  std::string entryName;  // the desktop entry's file name, "qvedit.desktop"
  std::string name;       // Name=
  std::string comment;    // Comment=
  std::string scheme;     // "qvedit": x-scheme-handler/qvedit
  // The program and the options the entry starts it with; the address
  // follows them.
  std::vector<std::string> command;
};

// "<data home>/applications/<entry name>".
std::string desktopEntryPath(const std::string& entryName);
// An installed entry of that name (in $XDG_DATA_DIRS/applications) that
// starts the handler's program, alone, for its scheme; empty when none.
std::string installedEntryPath(const SchemeHandler& handler);
// Makes the scheme's handler the installed entry when there is one, else
// an entry written into the data home; false with the reason. `entry`
// gets the entry's path.
bool registerSchemeHandler(const SchemeHandler& handler, std::string* error, std::string* entry = nullptr);
// Writes the handler's entry at `path`.
bool writeEntry(const SchemeHandler& handler, const std::string& path, std::string* error);

}  // namespace plat
