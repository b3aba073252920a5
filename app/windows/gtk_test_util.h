// Tests only: the GTK widget of one of our windows by its name (a form's
// control id).
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>

#include "app/shell/ManageStatusController.h"
#include "app/shell/PanelController.h"
#include "app/windows/window_test_util.h"
#include "platform/ui/gtk/gtk_status.h"
#include "platform/ui/gtk/gtk_toolkit.h"
#include "tests/support/screenshots.h"

namespace shelltest {

inline GtkWidget* findNamed(GtkWidget* root, const std::string& name) {
  if (!root) return nullptr;
  if (name == gtk_widget_get_name(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    const std::string& name;
    GtkWidget* found = nullptr;
  } search{name};
  gtk_container_forall(GTK_CONTAINER(root), +[](GtkWidget* child, gpointer data) {
    auto* s = static_cast<Search*>(data);
    if (!s->found) s->found = findNamed(child, s->name);
  }, &search);
  return search.found;
}

// A shown window lies whole on its screen (frame and title bar included),
// in the screen's logical pixels; at scale 2 a 1920x1080 screen is 960x540.
inline ::testing::AssertionResult windowFitsScreen(GtkWidget* window) {
  const gchar* title = GTK_IS_WINDOW(window) ? gtk_window_get_title(GTK_WINDOW(window)) : nullptr;
  const std::string what = std::string("window \"") + (title ? title : "") + "\"";
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  if (!gdk || !gtk_widget_get_mapped(window)) return ::testing::AssertionFailure() << what << " is not shown";
  GdkRectangle frame, screen;
  gdk_window_get_frame_extents(gdk, &frame);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return ::testing::AssertionFailure() << what << " is on no screen";
  gdk_monitor_get_geometry(monitor, &screen);
  return qvtest::fitsOn({frame.x, frame.y, frame.width, frame.height}, {screen.x, screen.y, screen.width, screen.height},
                        what);
}

// A window that may not be maximised or resized offers no maximise button.
inline bool offersMaximise(GtkWidget* window) {
  if (!GTK_IS_WINDOW(window) || !gtk_window_get_resizable(GTK_WINDOW(window))) return false;
  const GdkWindowTypeHint hint = gtk_window_get_type_hint(GTK_WINDOW(window));
  return hint == GDK_WINDOW_TYPE_HINT_NORMAL;
}

// A signed-in application whose windows GTK draws on the test's display.
class GtkWindowTest : public WindowTest {
protected:
  void SetUp() override {
    WindowTest::SetUp();
    desktop = plat::GtkToolkit::make(home() + "/.local/share/Quorva/WebKit");
    ASSERT_TRUE(desktop) << "no display";
    plat::Toolkit::setCurrent(desktop);
  }
  void TearDown() override {
    WindowTest::TearDown();
    desktop.reset();
  }
  // Seconds of real time for anything to show.
  static constexpr double kShowDeadline = 120;
  static bool until(const std::function<bool()>& done, double seconds = kShowDeadline) {
    return plat::GtkToolkit::runUntil(done, seconds);
  }
  // The bus name of the status item this launch registered.
  std::string item() const {
    auto status = app().manageStatusController();
    auto gtk = status ? std::dynamic_pointer_cast<plat::GtkStatusItem>(status->statusView()) : nullptr;
    return gtk && gtk->sni() ? gtk->sni()->busName() : std::string();
  }
  std::shared_ptr<plat::PanelView> panel() const {
    auto status = app().manageStatusController();
    return status && status->panelController() ? status->panelController()->panel() : nullptr;
  }

  std::shared_ptr<plat::GtkToolkit> desktop;
};

}  // namespace shelltest
