// Tests only: a real tray on the test's display and session bus: XFCE's
// panel (package xfce4-panel) with its status tray plugin alone on it, the
// host of the StatusNotifierItems that register. Its settings daemon
// (xfconfd) is started with a configuration of the test's own, so the
// panel neither asks its first-start question nor reads the user's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

class XfcePanel {
public:
  // `gtkTheme`: the panel's GTK_THEME ("Adwaita", "Adwaita:dark"); its
  // output goes to `log`. Needs a display and DBUS_SESSION_BUS_ADDRESS.
  XfcePanel(const std::string& gtkTheme, const std::string& log);
  ~XfcePanel();
  XfcePanel(const XfcePanel&) = delete;
  XfcePanel& operator=(const XfcePanel&) = delete;

  bool started() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The items the panel's tray hosts (the watcher's list), "" entries none.
  std::vector<std::string> items() const;
  // The height of the panel's row, in logical pixels.
  static constexpr int kSize = 26;

private:
  std::string dir_, failure_;
  pid_t settings_ = -1, panel_ = -1;
};

// Where the panel's window lies on the screen (device pixels); false
// without one.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};
bool panelFrame(ScreenRect* out);

}  // namespace qvtest
