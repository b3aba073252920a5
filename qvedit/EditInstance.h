// One edit helper per user (plat::SingleInstance "qvedit"): a later
// `qvedit <url>` hands its URL over to the running instance and exits, so
// the refresh token in the URL lives in no long-running process's command
// line. One line a message: "open <url>" or "quit"; the instance answers
// "ok" or "refused <why>", and a quit with saves not uploaded yet
// "ok unsent <names>". A helper that is quitting answers every message with
// "quitting" until it ends, a few seconds later at most.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/single_instance.h"

class AppDelegate;

namespace EditInstance {

inline constexpr size_t kMaxLine = plat::SingleInstance::kMaxLine;
inline constexpr const char* kQuitting = "quitting";
// How long a quitting helper lets what is under way go on before it ends without it.
inline constexpr double kQuitSeconds = 3.0;

// "<runtime folder>/qvedit.sock"; empty when the user has no private runtime folder.
std::string socketPath();

// Sends one message to the running instance and returns its answer;
// nothing when no instance answers.
std::optional<std::string> send(const std::string& message);

// The instance's end: accepts hand-overs on the main run loop. Null when
// another instance holds the socket (or it can't be made).
std::unique_ptr<plat::SingleInstance> listen(AppDelegate& app, plat::Error* error = nullptr);

// Makes qvedit.desktop the handler of x-scheme-handler/qvedit with xdg-mime:
// the installed entry when it starts this `command`, else one written into
// "<data home>/applications". `command` is the program and the options the
// entry starts it with; `entry` gets the entry's path.
bool registerDesktopEntry(const std::vector<std::string>& command, std::string* error, std::string* entry = nullptr);
// The desktop entry's path.
std::string desktopEntryPath();

}  // namespace EditInstance
