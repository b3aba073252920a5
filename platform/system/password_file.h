// A password read from a file or from standard input, so that it never
// shows on a command line (which every local user can read in /proc).
#pragma once

#include <optional>
#include <string>

namespace plat {

// The first line of the file ("-": of standard input), without its line
// end. A file is refused unless it is a regular file of ours that no one
// else may read or write (mode 0600 or stricter); `why` says what was wrong.
std::optional<std::string> readPasswordFile(const std::string& path, std::string* why = nullptr);

// The most a password file may hold.
constexpr size_t kMaxPasswordFile = 4096;

}  // namespace plat
