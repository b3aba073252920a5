// The status item's faces stay readable on the panels desktops ship: dark
// (GNOME's top bar, XFCE's and KDE's defaults) and light, in both sets.
#include "platform/ui/sni/status_icons.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/foundation/file_util.h"
#include "tests/support/screenshots.h"

namespace plat {
namespace {

double channel(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double luminance(double r, double g, double b) {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}
double contrast(double l1, double l2) { return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05); }

struct Panel {
  const char* name;
  double r, g, b;
};

// Of the pixels the face covers, the share that stands out from the panel
// (a contrast of 3:1, as a desktop's non-text marks need).
double standingOut(const Pixmap& p, const Panel& panel) {
  const double background = luminance(panel.r, panel.g, panel.b);
  size_t covered = 0, seen = 0;
  for (size_t i = 0; i + 3 < p.argb.size(); i += 4) {
    const double a = p.argb[i] / 255.0;
    if (a < 0.5) continue;
    ++covered;
    const double r = p.argb[i + 1] / 255.0 * a + panel.r * (1 - a);
    const double g = p.argb[i + 2] / 255.0 * a + panel.g * (1 - a);
    const double b = p.argb[i + 3] / 255.0 * a + panel.b * (1 - a);
    if (contrast(luminance(r, g, b), background) >= 3.0) ++seen;
  }
  return covered ? double(seen) / double(covered) : 0.0;
}

// A strip of a panel in `colour` holding `faces` (each a pixmap), for a
// person to look at.
bool savePanel(const std::vector<Pixmap>& faces, double r, double g, double b, const std::string& path) {
  const int size = faces.empty() ? 0 : faces.front().width, gap = size / 2;
  const int width = static_cast<int>(faces.size()) * (size + gap) + gap, height = size + 2 * gap;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  for (size_t i = 0; i < faces.size(); ++i) {
    // Straight big-endian ARGB back to cairo's premultiplied words.
    const Pixmap& p = faces[i];
    cairo_surface_t* face = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height);
    cairo_surface_flush(face);
    unsigned char* data = cairo_image_surface_get_data(face);
    const int stride = cairo_image_surface_get_stride(face);
    for (int y = 0; y < p.height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
      for (int x = 0; x < p.width; ++x) {
        const uint8_t* in = &p.argb[(static_cast<size_t>(y) * p.width + x) * 4];
        const uint32_t a = in[0];
        row[x] = a << 24 | (in[1] * a / 255) << 16 | (in[2] * a / 255) << 8 | (in[3] * a / 255);
      }
    }
    cairo_surface_mark_dirty(face);
    cairo_set_source_surface(cr, face, gap + static_cast<double>(i) * (size + gap), gap);
    cairo_paint(cr);
    cairo_surface_destroy(face);
  }
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

TEST(StatusIcons, EveryFaceOfBothSetsStandsOutOnDarkAndLightPanels) {
  const Panel panels[] = {
      {"GNOME top bar", 0, 0, 0},  {"Adwaita dark", 0.14, 0.14, 0.14}, {"XFCE dark", 0.17, 0.17, 0.17},
      {"KDE Breeze dark", 0.16, 0.17, 0.19}, {"light grey", 0.96, 0.96, 0.96}, {"white", 1, 1, 1},
  };
  struct Face {
    const char* icon;
    const char* overlay;
  } faces[] = {
      {"statusNoneIcon", ""},       {"statusFinishIcon", ""},     {"statusStopIcon", ""},
      {"statusSyncBg", "bgTranSyncing"},
      {"blueStatusNoneIcon", ""},   {"blueStatusFinishIcon", ""}, {"blueSstatusStopIcon", ""},
      {"blueStatusSyncBg", "blueStatusSyncing"},
  };
  for (int size : {22, 44}) {
    for (const auto& face : faces) {
      const Pixmap p = statusPixmap(face.icon, face.overlay, 0, " ", false, size);
      for (const auto& panel : panels) {
        SCOPED_TRACE(std::string(face.icon) + " on " + panel.name + " at " + std::to_string(size));
        // Its outline at least: a third of what it covers.
        EXPECT_GE(standingOut(p, panel), 0.33);
      }
    }
  }
  // The faces as a person sees them, on a dark and on a light panel.
  std::vector<Pixmap> shown;
  for (const auto& face : faces) shown.push_back(statusPixmap(face.icon, face.overlay, 0.4, " ", false, 44));
  shown.push_back(statusPixmap("blueStatusFinishIcon", "", 0, "3", false, 44));
  shown.push_back(statusPixmap("statusFinishIcon", "", 0, "3", false, 44));
  for (const auto& [name, grey] : {std::pair<const char*, double>{"status-faces-dark-panel.png", 0.14},
                                   std::pair<const char*, double>{"status-faces-light-panel.png", 0.96}}) {
    const std::string path = qvtest::screenshotPath(name);
    EXPECT_TRUE(qvtest::pictureSaved(savePanel(shown, grey, grey, grey, path), path));
  }
}

// The face fills its icon as the panel's other icons do: its ink (what is
// not transparent and not the light rim) spans nearly the icon's width.
TEST(StatusIcons, TheCloudFillsTheIcon) {
  for (const char* icon : {"statusNoneIcon", "statusFinishIcon", "statusStopIcon", "blueStatusFinishIcon",
                           "blueSstatusStopIcon", "blueStatusSyncBg"}) {
    for (int size : {22, 44}) {
      SCOPED_TRACE(std::string(icon) + " at " + std::to_string(size));
      const Pixmap p = statusPixmap(icon, "", 0, " ", false, size);
      int left = size, right = -1, top = size, bottom = -1;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          const uint8_t* px = &p.argb[(static_cast<size_t>(y) * size + x) * 4];
          if (px[0] < 128 || luminance(px[1] / 255.0, px[2] / 255.0, px[3] / 255.0) > 0.8) continue;
          left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        }
      }
      ASSERT_GE(right, left);
      EXPECT_GE(right - left + 1, size * 18 / 22) << "the cloud is " << right - left + 1 << " of " << size;
      // In the middle, up and down.
      EXPECT_NEAR((top + bottom) / 2.0, (size - 1) / 2.0, size / 11.0);
    }
  }
}

// The theme icons, read by the desktop's own image loader (librsvg): each
// face fills its icon; a symbolic one is one colour with its marks cut
// out (the panel recolours it), a coloured one shows its mark in white.
TEST(StatusIcons, TheThemeIconsLoadFillTheirSquareAndSymbolicOnesAreOneColour) {
  const std::string dir = plat::makeTemporaryDirectory("qvicons");
  const auto names = statusIconNames();
  EXPECT_EQ(names.size(), 8u);
  for (const char* face : {"blueStatusNoneIcon", "blueStatusFinishIcon", "blueSstatusStopIcon", "blueStatusSyncBg",
                           "statusNoneIcon", "statusFinishIcon", "statusStopIcon", "statusSyncBg"}) {
    const std::string name = statusIconName(face);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << face;
    EXPECT_EQ(name.size() > 9 && name.compare(name.size() - 9, 9, "-symbolic") == 0, face[0] == 's') << face;
  }
  EXPECT_EQ(statusIconName("btnPopMenu"), "");
  EXPECT_EQ(statusIconSvg("quorva-status-unknown"), "");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name + ".svg";
    ASSERT_TRUE(plat::atomicWrite(path, statusIconSvg(name)));
    GError* error = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_size(path.c_str(), 22, 22, &error);
    ASSERT_TRUE(pb) << (error ? error->message : "?");
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    int left = w, right = -1, holes = 0;
    std::set<uint32_t> inks;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = px + y * stride + x * 4;
        if (p[3] < 255) continue;
        left = std::min(left, x), right = std::max(right, x);
        inks.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      }
    }
    // Inside the cloud's middle row, what is not ink: the cut-out marks.
    for (int x = w / 3; x < 2 * w / 3; ++x) holes += px[(h / 2) * stride + x * 4 + 3] < 50 ? 1 : 0;
    g_object_unref(pb);
    EXPECT_GE(right - left + 1, 18) << "the cloud fills the icon";
    const bool symbolic = name.find("-symbolic") != std::string::npos;
    if (symbolic) {
      EXPECT_EQ(inks.size(), 1u) << "one colour";
      EXPECT_GT(holes, 0) << "its mark cut out";
    } else if (name.find("offline") == std::string::npos) {
      EXPECT_TRUE(inks.count(0xffffff)) << "a white mark";
      EXPECT_GT(inks.size(), 1u);
    }
  }
  plat::removeTree(dir);
}

// The count's digits come through fontconfig, whose process-wide cache
// would otherwise read as a leak at exit.
class FontCaches : public ::testing::Environment {
public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
const auto* const kFontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

}  // namespace
}  // namespace plat
