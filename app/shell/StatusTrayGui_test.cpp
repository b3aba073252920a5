// The status item in a real tray: XFCE's panel with its status tray plugin
// hosts it on an Xvfb and a session bus of the test's own. The faces are
// judged in a picture of the panel, against the panel's own background,
// in a light and a dark panel (and at scale 2 when GDK_SCALE=2); a click
// on the icon, as a person makes it, opens the status panel, whose size
// is measured in the picture.
//
// Run without a display, the program runs on an Xvfb of its own.
#include <gtk/gtk.h>

#include <chrono>
#include <unordered_map>

#include "app/shell/ManageStatusController.h"
#include "app/shell/MyTimer.h"
#include "app/shell/PanelController.h"
#include "app/windows/gtk_test_util.h"
#include "app/windows/window_test_util.h"
#include "platform/ui/gtk/gtk_status.h"
#include "platform/ui/gtk/gtk_toolkit.h"
#include "tests/support/screenshots.h"
#include "tests/support/tray_host.h"
#include "tests/support/virtual_display.h"
#include "tests/support/x_pointer.h"
#include "tests/support/xfce_panel.h"

namespace shelltest {
namespace {

constexpr double kDeadline = 60;

// The bus for the whole program (the process keeps its first session-bus
// connection); on it a notification server, the tray comes per case.
class Desktop : public ::testing::Environment {
public:
  void SetUp() override {
    bus_ = std::make_unique<qvtest::PrivateSessionBus>();
    ASSERT_TRUE(bus_->started()) << bus_->failure();
    notices_ = std::make_unique<qvtest::TrayHost>(false, true);
    ASSERT_TRUE(notices_->started());
  }
  void TearDown() override {
    notices_.reset();
    bus_.reset();
  }

private:
  std::unique_ptr<qvtest::PrivateSessionBus> bus_;
  std::unique_ptr<qvtest::TrayHost> notices_;
};

// A picture, read once, and what lies in its parts.
class Picture {
public:
  explicit Picture(const std::string& path) : s_(cairo_image_surface_create_from_png(path.c_str())) {
    cairo_surface_flush(s_);
  }
  ~Picture() { cairo_surface_destroy(s_); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  bool read() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }
  uint32_t at(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(s_) + static_cast<size_t>(y) * cairo_image_surface_get_stride(s_);
    return reinterpret_cast<const uint32_t*>(row)[x] & 0xffffffu;
  }
  // The colour covering most of `r`.
  uint32_t mostCommon(const qvtest::ScreenRect& r) const {
    std::unordered_map<uint32_t, size_t> count;
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) ++count[at(x, y)];
    }
    uint32_t best = 0;
    size_t most = 0;
    for (const auto& [c, n] : count) {
      if (n > most) most = n, best = c;
    }
    return best;
  }

private:
  cairo_surface_t* s_;
};

// The icon in the panel's row: the box of what differs from the panel's
// background, away from the row's edges (a theme's border line runs along
// them). Width 0: nothing there.
qvtest::ScreenRect iconIn(const Picture& p, const qvtest::ScreenRect& panel, uint32_t background) {
  const int inset = std::max(2, panel.height / 8);
  int left = panel.x + panel.width, right = -1, top = panel.y + panel.height, bottom = -1;
  for (int y = panel.y + inset; y < panel.y + panel.height - inset; ++y) {
    for (int x = panel.x + inset; x < panel.x + panel.width - inset; ++x) {
      if (qvtest::contrastRatio(p.at(x, y), background) < 1.2) continue;
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  if (right < left) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

// The glyph's colour: of the icon's pixels that are not the panel's, the
// one covering most (a glyph's body; its smoothed edges are many colours
// of a few pixels each).
uint32_t glyphColour(const Picture& p, const qvtest::ScreenRect& icon, uint32_t background) {
  std::unordered_map<uint32_t, size_t> count;
  for (int y = icon.y; y < icon.y + icon.height; ++y) {
    for (int x = icon.x; x < icon.x + icon.width; ++x) {
      if (p.at(x, y) != background) ++count[p.at(x, y)];
    }
  }
  uint32_t best = background;
  size_t most = 0;
  for (const auto& [c, n] : count) {
    if (n > most) most = n, best = c;
  }
  return best;
}

// The box of what changed between two pictures of the screen below `top`.
qvtest::ScreenRect changed(const Picture& before, const Picture& after, int top) {
  int left = after.width(), right = -1, up = after.height(), down = -1;
  for (int y = top; y < after.height(); ++y) {
    for (int x = 0; x < after.width(); ++x) {
      if (before.at(x, y) == after.at(x, y)) continue;
      left = std::min(left, x), right = std::max(right, x), up = std::min(up, y), down = std::max(down, y);
    }
  }
  if (right < left) return {};
  return {left, up, right - left + 1, down - up + 1};
}

struct Look {
  const char* name;
  const char* gtkTheme;
};

class StatusTrayTest : public GtkWindowTest, public ::testing::WithParamInterface<Look> {
protected:
  // A picture of the screen, once the panel and the windows have painted.
  std::string screenshot(const std::string& name) {
    const std::string path = qvtest::screenshotPath(name);
    until([] { return false; }, 1.0);
    EXPECT_TRUE(qvtest::pictureSaved(plat::GtkToolkit::snapshotScreen(path), path));
    return path;
  }
};

// Each face in the tray reads against the tray's own background (3:1, as
// a desktop's marks need), in both sets of faces; a click on it opens the
// status panel at its size.
TEST_P(StatusTrayTest, TheFacesReadOnTheTrayAndAClickOpensThePanel) {
  const Look look = GetParam();
  qvtest::XfcePanel tray(look.gtkTheme, home() + "/xfce4-panel.log");
  ASSERT_TRUE(tray.started()) << tray.failure();
  storeAccount(newUser(), home() + "/sync/我的Quorva/");
  launch(true);
  firstPass();
  ASSERT_TRUE(until([&] { return signedIn(); }));
  ASSERT_TRUE(until([&] {
    const std::string name = item();
    if (name.empty()) return false;
    for (const auto& i : tray.items()) {
      if (i.find(name) != std::string::npos) return true;
    }
    return false;
  })) << "the tray did not take the item";
  qvtest::ScreenRect frame;
  ASSERT_TRUE(qvtest::panelFrame(&frame));
  const int scale = qvtest::screenshotScale();

  struct Face {
    const char* name;
    bool link, syncStart, black;
  } faces[] = {
      {"synced", true, true, false},
      {"synced-black", true, true, true},
      {"paused", true, false, false},
      {"paused-black", true, false, true},
  };
  qvtest::ScreenRect icon;
  std::vector<uint32_t> lastRow;
  for (const auto& f : faces) {
    SCOPED_TRACE(std::string(f.name) + " on the " + look.name + " panel");
    app().setBLink(f.link);
    app().setBSyncStart(f.syncStart);
    app().setBBlacktray(f.black);
    app().setSynccount(0);
    // The tray redraws on the item's signal, a moment later: the picture
    // is taken again until its row holds the new face.
    const std::string name = std::string("status-tray-") + look.name + "-" + f.name + ".png";
    std::string path;
    std::vector<uint32_t> row;
    ASSERT_TRUE(until([&] {
      path = screenshot(name);
      Picture shot(path);
      if (!shot.read()) return false;
      row.clear();
      for (int y = frame.y; y < frame.y + frame.height; ++y) {
        for (int x = frame.x; x < frame.x + std::min(frame.width, 200 * scale); ++x) row.push_back(shot.at(x, y));
      }
      return row != lastRow && iconIn(shot, frame, shot.mostCommon(frame)).width > 0;
    }, 20)) << "the tray kept its face or shows none";
    lastRow = row;
    Picture p(path);
    ASSERT_TRUE(p.read());
    const uint32_t background = p.mostCommon(frame);
    icon = iconIn(p, frame, background);
    ASSERT_GT(icon.width, 0) << "no icon in the tray";
    // The icon is the tray's size, not a speck.
    EXPECT_GE(icon.height, 12 * scale);
    const uint32_t glyph = glyphColour(p, icon, background);
    const double ratio = qvtest::contrastRatio(glyph, background);
    EXPECT_GE(ratio, 3.0) << "the glyph " << qvtest::hexColour(glyph) << " on the panel's "
                          << qvtest::hexColour(background) << " is " << ratio << ":1";
  }

  // A click on it, as a person makes it: the status panel opens below.
  app().setBSyncStart(true);
  const std::string closed = screenshot(std::string("status-tray-") + look.name + "-closed.png");
  ASSERT_TRUE(qvtest::clickScreenAt(icon.x + icon.width / 2, icon.y + icon.height / 2));
  ASSERT_TRUE(until([&] { return panel() && panel()->isVisible(); }, 20)) << "the click did nothing";
  ASSERT_TRUE(until([&] { return panel()->buttonTitle(plat::PanelButton::kSync) == "已同步完"; }));
  const std::string open = screenshot(std::string("status-tray-") + look.name + "-open.png");
  Picture before(closed), after(open);
  ASSERT_TRUE(before.read() && after.read());
  const qvtest::ScreenRect shown = changed(before, after, frame.y + frame.height);
  // The panel's size, seen in the picture: 319 by about 391.
  EXPECT_NEAR(shown.width, 319 * scale, 4 * scale);
  EXPECT_NEAR(shown.height, 391 * scale, 16 * scale) << "the panel is " << shown.height / scale << " px tall";
  EXPECT_LE(shown.y + shown.height, after.height()) << "the panel runs off the screen";
  // Under the icon.
  EXPECT_LE(shown.x, icon.x + icon.width / 2);
  EXPECT_GE(shown.x + shown.width, icon.x + icon.width / 2);
}

INSTANTIATE_TEST_SUITE_P(Panels, StatusTrayTest,
                         ::testing::Values(Look{"light", "Adwaita"}, Look{"dark", "Adwaita:dark"}),
                         [](const ::testing::TestParamInfo<Look>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shelltest

int main(int argc, char** argv) {
  if (auto waited = qvtest::runOnDisplay(argc, argv)) return *waited;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new shelltest::Desktop);
  return RUN_ALL_TESTS();
}
