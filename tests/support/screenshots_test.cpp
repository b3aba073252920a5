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
         for (int i = 0; i < 12; ++i) {
           cairo_set_source_rgb(cr, 0.1 + 0.05 * (i % 3), 0.1, 0.2);
           cairo_arc(cr, 16 + 14 * i, 36, 5, 0, 6.3);
           cairo_stroke(cr);
         }
       }, true},
  };
  for (const auto& c : cases) {
    const std::string path = draw(dir, std::string(c.name) + ".png", c.paint);
    EXPECT_EQ(blankness(path).empty(), c.showsSomething) << c.name << ": " << blankness(path);
  }
  EXPECT_FALSE(blankness("/nonexistent/picture.png").empty());
  EXPECT_FALSE(pictureSaved(false, "/nonexistent/picture.png"));
  // A part of a picture: the marks' row shows something, the empty band under it not.
  const std::string text = draw(dir, "text.png", cases[4].paint);
  EXPECT_TRUE(areaShowsSomething(text, {0, 20, 200, 30}));
  EXPECT_FALSE(areaShowsSomething(text, {0, 60, 200, 30}));
  plat::removeTree(dir);
}

}  // namespace
}  // namespace qvtest
