/*
 * Runs a private XFCE status tray for tests. The constructor writes a panel configuration into a
 * fresh temporary directory, starts xfconfd and then xfce4-panel with that directory as
 * XDG_CONFIG_HOME, and at each step waits for the bus name or window that shows it came up. A
 * failed step stores its reason in failure_ and returns early, leaving later pids at -1. The
 * destructor stops the panel before the daemon and deletes the directory, while items() and
 * panelFrame() inspect the running tray over D-Bus and X.
 */
#include "tests/support/xfce_panel.h"

#include <gio/gio.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/foundation/file_util.h"
#include "tests/support/tray_host.h"

// Last: its macros (Bool, None) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace qvtest {
namespace {

// One panel along the top of the screen, as XFCE ships its first one (26
// px, 16-px icons, square tray icons), holding only the status tray.
std::string panelConfig() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="false"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="size" type="uint" value=")" +
         std::to_string(XfcePanel::kSize) + R"("/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
)";
}

// The child's environment is the parent's, minus each variable whose name and '=' begin an
// extraEnv entry, with those entries appended. With "GTK_THEME=Adwaita", the first 10 characters
// "GTK_THEME=" are compared, so GTK_THEME=foo is dropped while GTK_THEMES=x stays.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& x : extraEnv) {
      replaced = replaced || std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
    }
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // Copied so that data() yields the non-const char* that posix_spawnp takes; argv and envp point
  // into a and env, which outlive the call.
  std::vector<std::string> a = args;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is opened on the log for appending (created as 0600), then standard error is
  // made a copy of it, so both streams land in one file.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // Any failure yields -1, which stop() and the constructor treat as no process.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Sends SIGTERM and polls a non-blocking waitpid until the child is reaped; if waitUntil gives up,
// SIGKILL follows and a blocking waitpid reaps it.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const bool ended = waitUntil([&] {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }, 10);
  if (!ended) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

// Asks the bus daemon's NameHasOwner with a 5000 ms timeout; no session bus or a failed call
// counts as not owned.
bool nameOwned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

const char* settingsDaemon() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd", "/usr/lib/aarch64-linux-gnu/xfce4/xfconf/xfconfd",
                        "/usr/lib/xfce4/xfconf/xfconfd"}) {
    if (plat::fileExists(p)) return p;
  }
  return nullptr;
}

}  // namespace

XfcePanel::XfcePanel(const std::string& gtkTheme, const std::string& log) {
  const char* daemon = settingsDaemon();
  if (!daemon || !plat::fileExists("/usr/bin/xfce4-panel")) {
    failure_ = "no xfce4-panel (package xfce4-panel)";
    return;
  }
  // Names already held by other processes would make the waits below succeed at once, without this
  // tray or daemon behind them.
  if (nameOwned("org.kde.StatusNotifierWatcher") || nameOwned("org.xfce.Xfconf")) {
    failure_ = "another tray or settings daemon is on the bus";
    return;
  }
  dir_ = plat::makeTemporaryDirectory("qv-xfce");
  const std::string channels = dir_ + "/xfce4/xfconf/xfce-perchannel-xml";
  plat::makeDirectories(channels);
  std::ofstream(channels + "/xfce4-panel.xml") << panelConfig();
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir_, "GTK_THEME=" + gtkTheme,
                                        "XDG_DATA_DIRS=/usr/local/share:/usr/share"};
  settings_ = spawn({daemon}, env, log);
  // The panel starts only after the daemon holds org.xfce.Xfconf on the bus.
  if (settings_ <= 0 || !waitUntil([] { return nameOwned("org.xfce.Xfconf"); }, 20)) {
    failure_ = "xfconfd did not take its name on the bus";
    return;
  }
  panel_ = spawn({"xfce4-panel", "--disable-wm-check"}, env, log);
  if (panel_ <= 0 || !waitUntil([] { return nameOwned("org.kde.StatusNotifierWatcher"); }, 30)) {
    failure_ = "xfce4-panel's status tray did not become the StatusNotifierWatcher (see " + log + ")";
    return;
  }
  ScreenRect frame;
  if (!waitUntil([&] { return panelFrame(&frame); }, 20)) failure_ = "xfce4-panel shows no window";
}

// stop() skips pids never spawned, and the directory is removed only if it was made, so a
// constructor that failed early is also undone.
XfcePanel::~XfcePanel() {
  stop(panel_);
  // Its tray plugin runs in a process of its own: gone once its name is.
  if (panel_ > 0) waitUntil([] { return !nameOwned("org.kde.StatusNotifierWatcher"); }, 10);
  stop(settings_);
  if (!dir_.empty()) plat::removeTree(dir_);
}

// Reads the watcher's RegisteredStatusNotifierItems property; a missing bus, a failed call or a
// value that is not a string array leaves the list empty.
std::vector<std::string> XfcePanel::items() const {
  std::vector<std::string> out;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return out;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize n = 0;
      // The array is shallow: its strings belong to v, so they are copied into out before v is
      // released, and only the array itself is freed with g_free.
      const gchar** names = g_variant_get_strv(v, &n);
      for (gsize i = 0; i < n; ++i) out.emplace_back(names[i]);
      g_free(names);
    }
    if (v) g_variant_unref(v);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return out;
}

// Among viewable children of the root whose class hint names xfce4-panel, keeps the widest, and on
// equal widths the earlier one. With a 1024x26 row and a 200x300 menu the row wins in either
// order, since found makes the first match replace whatever *out held.
bool panelFrame(ScreenRect* out) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  bool found = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(d, children[i], &wa) || wa.map_state != IsViewable) continue;
      XClassHint hint{};
      if (!XGetClassHint(d, children[i], &hint)) continue;
      const bool panel = hint.res_name && std::string(hint.res_name) == "xfce4-panel";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      // The panel's row, not a menu or dialog of it: the widest.
      if (!panel || (found && wa.width <= out->width)) continue;
      *out = {wa.x, wa.y, wa.width, wa.height};
      found = true;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

}  // namespace qvtest
