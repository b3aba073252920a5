// Tests only: where the gui tests put their pictures, and the check that a
// picture was saved and shows something. QV_SCREENSHOTS is the folder the
// test program is built with.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "platform/foundation/file_util.h"

#ifndef QV_SCREENSHOTS
#define QV_SCREENSHOTS "."
#endif

namespace qvtest {

// What the desktop asks of the pictures taken now: "-dark" under a dark
// theme (GTK_THEME=<name>:dark), "-x2" at scale 2 (GDK_SCALE=2); the same
// cases run so leave their pictures beside the plain ones.
inline std::string screenshotVariant() {
  std::string variant;
  const char* theme = std::getenv("GTK_THEME");
  if (theme && std::string(theme).find(":dark") != std::string::npos) variant += "-dark";
  const char* scale = std::getenv("GDK_SCALE");
  if (scale && std::string(scale) != "1") variant += "-x" + std::string(scale);
  return variant;
}

// The path of picture `name` (with the variant before its ending); the
// folder is made on first use.
inline std::string screenshotPath(const std::string& name) {
  const char* dir = std::getenv("QV_SCREENSHOT_DIR");  // runs side by side keep apart
  const std::string folder = dir && *dir ? dir : QV_SCREENSHOTS;
  plat::makeDirectories(folder);
  std::string shown = name;
  const size_t dot = shown.rfind('.');
  shown.insert(dot == std::string::npos ? shown.size() : dot, screenshotVariant());
  return folder + "/" + shown;
}

struct Area {
  int x = 0, y = 0, width = -1, height = -1;  // width/height -1: to the edge
};

// What is wrong with the picture at `path` (within `area`) as a picture of
// something: "" when it shows something. A picture is blank when one colour
// covers nearly all of it: a window drawn with nothing on it, a white page,
// a grey band where a row of text should be.
inline std::string blankness(const std::string& path, Area area = {}) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return path + " is no readable PNG";
  }
  cairo_surface_flush(s);
  const int width = cairo_image_surface_get_width(s), height = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const bool alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
  const int x0 = std::max(0, area.x), y0 = std::max(0, area.y);
  const int x1 = area.width < 0 ? width : std::min(width, area.x + area.width);
  const int y1 = area.height < 0 ? height : std::min(height, area.y + area.height);
  std::unordered_map<uint32_t, size_t> colours;
  size_t pixels = 0;
  for (int y = y0; y < y1; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = x0; x < x1; ++x) {
      ++colours[alpha ? row[x] : (row[x] | 0xff000000u)];
      ++pixels;
    }
  }
  cairo_surface_destroy(s);
  const std::string where = path + (area.width >= 0 || area.height >= 0 || area.x || area.y
                                        ? " (" + std::to_string(x0) + "," + std::to_string(y0) + " " +
                                              std::to_string(x1 - x0) + "x" + std::to_string(y1 - y0) + ")"
                                        : std::string());
  if (pixels == 0) return where + " is empty";
  if (colours.size() == 1) return where + " is of one colour";
  size_t most = 0;
  for (const auto& [colour, count] : colours) most = std::max(most, count);
  // Text on a plain background leaves a few percent of other pixels; less
  // is a blank picture with a speck (a cursor, a border's corner).
  if (most * 1000 > pixels * 990) {
    return where + " is blank: one colour covers " + std::to_string(most * 1000 / pixels / 10.0).substr(0, 4) + "%";
  }
  if (colours.size() < 4) return where + " holds only " + std::to_string(colours.size()) + " colours";
  return "";
}

// `saved`: what the saving said. The picture must exist, be a PNG, and
// show something.
inline ::testing::AssertionResult pictureSaved(bool saved, const std::string& path) {
  if (!saved) return ::testing::AssertionFailure() << path << " was not saved";
  const auto size = plat::fileSize(path).value_or(0);
  if (size <= 1000u) return ::testing::AssertionFailure() << path << " holds only " << size << " bytes";
  const std::string wrong = blankness(path);
  if (!wrong.empty()) return ::testing::AssertionFailure() << wrong;
  return ::testing::AssertionSuccess();
}

// The part `area` of a saved picture shows something.
inline ::testing::AssertionResult areaShowsSomething(const std::string& path, Area area) {
  const std::string wrong = blankness(path, area);
  if (!wrong.empty()) return ::testing::AssertionFailure() << wrong;
  return ::testing::AssertionSuccess();
}

}  // namespace qvtest
