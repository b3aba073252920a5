// The check every gui picture goes through: a picture of one colour, or
// nearly so, is no picture of a window.
#include "tests/support/screenshots.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/foundation/file_util.h"

namespace qvtest {
namespace {

// Paints a 200x100 RGB picture that starts all white, runs the caller's painter over it and writes
// it as a PNG into dir. An empty painter therefore leaves a picture of one colour. Returns the
// path for the checks to read.
std::string draw(const std::string& dir, const std::string& name, const std::function<void(cairo_t*)>& paint) {
  const std::string path = dir + "/" + name;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 100);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  return path;
}

// Each case gets its own file. blankness(path) must be empty exactly when the case shows
// something. Plain white, plain grey, a 4x4 black speck on white, and a picture half black, half
// white (the 100x100 square covers the left half) must all fail. Only the row of smoothed rings
// passes.
TEST(Screenshots, BlankPicturesAndBandsFailWhatShowsSomethingPasses) {
  const std::string dir = plat::makeTemporaryDirectory("qvshots");
  struct Case {
    const char* name;
    std::function<void(cairo_t*)> paint;
    bool showsSomething;
  } cases[] = {
      {"white", [](cairo_t*) {}, false},
      {"grey", [](cairo_t* cr) { cairo_set_source_rgb(cr, 0.5, 0.5, 0.5); cairo_paint(cr); }, false},
      {"white with a speck", [](cairo_t* cr) {
         cairo_set_source_rgb(cr, 0, 0, 0);
         cairo_rectangle(cr, 10, 10, 4, 4);
         cairo_fill(cr);
       }, false},
      {"two colours only", [](cairo_t* cr) {
         cairo_set_source_rgb(cr, 0, 0, 0);
         cairo_rectangle(cr, 0, 0, 100, 100);
         cairo_fill(cr);
       }, false},
      {"a row of marks", [](cairo_t* cr) {
         // Drawn, smoothed marks along a line, as a row of text leaves.
         cairo_set_line_width(cr, 1.5);
         // Twelve rings of radius 5 at y=36, centres 14 pixels apart from x=16 to x=170, in three
         // dark tints (red 0.1, 0.15, 0.2). The smoothed strokes leave many in-between shades,
         // unlike the flat cases.
         for (int i = 0; i < 12; ++i) {
           cairo_set_source_rgb(cr, 0.1 + 0.05 * (i % 3), 0.1, 0.2);
           cairo_arc(cr, 16 + 14 * i, 36, 5, 0, 6.3);
           cairo_stroke(cr);
         }
       }, true},
  };
  for (const auto& c : cases) {
    const std::string path = draw(dir, std::string(c.name) + ".png", c.paint);
    // blankness runs a second time only to print its reason in the failure message.
    EXPECT_EQ(blankness(path).empty(), c.showsSomething) << c.name << ": " << blankness(path);
  }
  // A missing file must give a non-empty reason, so an unreadable picture never counts as showing
  // something.
  EXPECT_FALSE(blankness("/nonexistent/picture.png").empty());
  EXPECT_FALSE(pictureSaved(false, "/nonexistent/picture.png"));
  // A part of a picture: the marks' row shows something, the empty band under it not.
  const std::string text = draw(dir, "text.png", cases[4].paint);
  // The rings span about y 30 to 42, inside the band from y 20 to 50; the band from y 60 to 90 is
  // untouched white.
  EXPECT_TRUE(areaShowsSomething(text, {0, 20, 200, 30}));
  EXPECT_FALSE(areaShowsSomething(text, {0, 60, 200, 30}));
  plat::removeTree(dir);
}

// Text drawn in a colour on a background, as a row of glyphs: thin
// smoothed strokes and a few solid stems.
std::string textOn(const std::string& dir, const std::string& name, double bg[3], double fg[3]) {
  // bg is painted over draw's white first, so the background is the case's own colour; bg and fg
  // are read while draw runs, before textOn returns.
  return draw(dir, name, [&](cairo_t* cr) {
    cairo_set_source_rgb(cr, bg[0], bg[1], bg[2]);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, fg[0], fg[1], fg[2]);
    // Smoothed strokes as glyphs leave them: curves, slants, and stems.
    cairo_set_line_width(cr, 1.4);
    // Fourteen columns, 13 pixels apart. Each gets an open arc of radius 4.5 whose start angle
    // turns 0.3 radians per column, and a slant from (6+13i, 40) up to (12.5+13i, 30.5).
    for (int i = 0; i < 14; ++i) {
      cairo_new_path(cr);
      cairo_arc(cr, 10 + 13 * i, 26, 4.5, 0.3 * i, 0.3 * i + 4.5);
      cairo_stroke(cr);
      cairo_move_to(cr, 6 + 13 * i, 40);
      cairo_line_to(cr, 12.5 + 13 * i, 30.5);
      cairo_stroke(cr);
    }
    // Six solid 2x12 stems at y 50 to 62, 20 pixels apart, filled at once; they give flat pixels
    // of the text colour among the smoothed ones.
    for (int i = 0; i < 6; ++i) cairo_rectangle(cr, 10 + 20 * i, 50, 2, 12);
    cairo_fill(cr);
  });
}

// The ratio from textContrast over the whole picture must lie in [low, high]. textReadable must be
// true exactly when low >= 4.5. So black on white, dark green on white and green on dark count as
// readable; green (1.3 to 1.45) and red (3.9 to 4.1) on white do not.
TEST(Screenshots, TheContrastOfTextIsMeasuredAgainstItsOwnBackground) {
  const std::string dir = plat::makeTemporaryDirectory("qvshots");
  double white[3] = {1, 1, 1}, black[3] = {0, 0, 0}, green[3] = {0, 1, 0}, dark[3] = {0.176, 0.176, 0.176},
         red[3] = {1, 0, 0}, darkGreen[3] = {0.1, 0.45, 0.1};
  struct Case {
    const char* name;
    double *bg, *fg;
    double low, high;  // the measured ratio lies between
  } cases[] = {
      {"black on white", white, black, 20.5, 21.01},
      {"green on white", white, green, 1.3, 1.45},
      {"red on white", white, red, 3.9, 4.1},
      {"dark green on white", white, darkGreen, 5.5, 6.5},
      {"green on dark", dark, green, 9.0, 12.0},
  };
  for (const auto& c : cases) {
    const std::string path = textOn(dir, std::string(c.name) + ".png", c.bg, c.fg);
    const TextContrast t = textContrast(path, {0, 0, 200, 100});
    // hexColour shows in the message which colours the measure took as text and as background.
    EXPECT_GE(t.ratio, c.low) << c.name << " " << hexColour(t.text) << " on " << hexColour(t.background);
    EXPECT_LE(t.ratio, c.high) << c.name;
    EXPECT_EQ(textReadable(path, {0, 0, 200, 100}), c.low >= 4.5) << c.name;
  }
  // An area with no text in it is no readable text.
  const std::string plain = draw(dir, "plain.png", [](cairo_t*) {});
  // A picture with nothing drawn on it has no text to be readable.
  EXPECT_FALSE(textReadable(plain, {0, 0, 200, 100}));
  // Pure white against pure black gives the largest ratio, exactly 21.
  EXPECT_DOUBLE_EQ(contrastRatio(0xffffff, 0x000000), 21.0);
  plat::removeTree(dir);
}

TEST(Screenshots, APictureIsTakenAtTheRunsScaleAndAFrameFitsItsScreen) {
  const std::string dir = plat::makeTemporaryDirectory("qvshots");
  const std::string path = draw(dir, "p.png", [](cairo_t*) {});  // 200x100 pixels
  // The picture is 200x100 pixels, so at scale s it must count as 200/s by 100/s logical pixels
  // (s=2 gives 100x50). A height one larger, and a missing file, are rejected.
  const int scale = screenshotScale();
  EXPECT_EQ(pictureAtScale(path, 200 / scale, 100 / scale), true);
  EXPECT_FALSE(pictureAtScale(path, 200, 100 / scale + 1));
  EXPECT_FALSE(pictureAtScale(dir + "/none.png", 1, 1));
  const Rect screen{0, 0, 1366, 768};
  struct Case {
    Rect frame;
    bool fits;
  } cases[] = {
      {{0, 0, 1366, 768}, true},     {{100, 50, 800, 600}, true}, {{700, 50, 800, 600}, false},
      {{100, 300, 400, 500}, false}, {{-1, 10, 100, 100}, false}, {{10, 10, 0, 100}, false},
  };
  // Against a 1366x768 screen, the full screen and a frame inside it fit. A frame reaching x 1500
  // (700+800) or y 800 (300+500) does not, nor does one with a negative x or a zero width.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(fitsOn(c.frame, screen, "w")), c.fits)
        << c.frame.x << "," << c.frame.y << " " << c.frame.width << "x" << c.frame.height;
  }
  plat::removeTree(dir);
}

}  // namespace
}  // namespace qvtest
