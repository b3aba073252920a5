// Tests only: where the gui tests put their pictures, and the check that a
// picture was saved and shows something. QV_SCREENSHOTS is the folder the
// test program is built with.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// ---- Judging what a picture shows ----

// The relative luminance of an sRGB colour (0xRRGGBB), as WCAG defines it.
inline double luminance(uint32_t rgb) {
  auto channel = [](uint32_t v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel((rgb >> 16) & 0xff) + 0.7152 * channel((rgb >> 8) & 0xff) + 0.0722 * channel(rgb & 0xff);
}

// WCAG's contrast ratio of two colours: 1 (none) to 21 (black on white).
inline double contrastRatio(uint32_t a, uint32_t b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct TextContrast {
  uint32_t background = 0, text = 0;  // 0xRRGGBB
  double ratio = 0;                   // 0: no text found
};

// The contrast of the text in `area` of a picture against its own
// background: the background is the colour covering most of the area; the
// text's colour is the one farthest from it among the colours of the
// glyphs' inner pixels (a colour needs a few pixels: the smoothed edges of
// a glyph, a cursor's speck, don't count as the text's colour).
inline TextContrast textContrast(const std::string& path, Area area) {
  TextContrast out;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return out;
  }
  cairo_surface_flush(s);
  const int width = cairo_image_surface_get_width(s), height = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int x0 = std::max(0, area.x), y0 = std::max(0, area.y);
  const int x1 = area.width < 0 ? width : std::min(width, area.x + area.width);
  const int y1 = area.height < 0 ? height : std::min(height, area.y + area.height);
  std::unordered_map<uint32_t, size_t> colours;
  size_t pixels = 0;
  for (int y = y0; y < y1; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = x0; x < x1; ++x) {
      ++colours[row[x] & 0xffffffu];
      ++pixels;
    }
  }
  cairo_surface_destroy(s);
  if (pixels == 0) return out;
  size_t most = 0;
  for (const auto& [colour, count] : colours) {
    if (count > most) most = count, out.background = colour;
  }
  const size_t others = pixels - most;
  // A glyph's inner pixels: a colour needs 2% of what is not background
  // (and at least 3 pixels) to be the text's.
  const size_t needed = std::max<size_t>(3, others / 50);
  for (const auto& [colour, count] : colours) {
    if (colour == out.background || count < needed) continue;
    const double ratio = contrastRatio(colour, out.background);
    if (ratio > out.ratio) out.ratio = ratio, out.text = colour;
  }
  return out;
}

inline std::string hexColour(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", rgb & 0xffffffu);
  return text;
}

// The text in `area` reads against its background with at least `least`
// (WCAG asks 4.5:1 of body text).
inline ::testing::AssertionResult textReadable(const std::string& path, Area area, double least = 4.5) {
  const TextContrast c = textContrast(path, area);
  const std::string where = path + " (" + std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                            std::to_string(area.width) + "x" + std::to_string(area.height) + ")";
  if (c.ratio == 0) return ::testing::AssertionFailure() << where << ": no text in it";
  if (c.ratio + 1e-9 < least) {
    return ::testing::AssertionFailure() << where << ": text " << hexColour(c.text) << " on " << hexColour(c.background)
                                         << " is " << std::to_string(c.ratio).substr(0, 4) << ":1, below " << least
                                         << ":1";
  }
  return ::testing::AssertionSuccess();
}

// The scale the pictures of this run are asked at (GDK_SCALE; 1 without).
inline int screenshotScale() {
  const char* scale = std::getenv("GDK_SCALE");
  return scale && std::atoi(scale) > 1 ? std::atoi(scale) : 1;
}

// The picture at `path` is of something `width`×`height` logical pixels
// large, taken at the run's scale: at scale 2 it holds twice the pixels
// each way (a "-x2" picture drawn at scale 1 and blown up is not one).
inline ::testing::AssertionResult pictureAtScale(const std::string& path, int width, int height) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  const bool read = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  const int w = read ? cairo_image_surface_get_width(s) : 0, h = read ? cairo_image_surface_get_height(s) : 0;
  cairo_surface_destroy(s);
  if (!read) return ::testing::AssertionFailure() << path << " is no readable PNG";
  const int scale = screenshotScale();
  if (w != width * scale || h != height * scale) {
    return ::testing::AssertionFailure() << path << " is " << w << "x" << h << " pixels; a picture of " << width << "x"
                                         << height << " at scale " << scale << " is " << width * scale << "x"
                                         << height * scale;
  }
  return ::testing::AssertionSuccess();
}

// What a screen holds and whether a window's frame lies on it whole.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
inline ::testing::AssertionResult fitsOn(const Rect& frame, const Rect& screen, const std::string& what) {
  if (frame.width <= 0 || frame.height <= 0) return ::testing::AssertionFailure() << what << " has no size";
  if (frame.x < screen.x || frame.y < screen.y || frame.x + frame.width > screen.x + screen.width ||
      frame.y + frame.height > screen.y + screen.height) {
    return ::testing::AssertionFailure() << what << " at " << frame.x << "," << frame.y << " " << frame.width << "x"
                                         << frame.height << " does not lie on the screen " << screen.x << ","
                                         << screen.y << " " << screen.width << "x" << screen.height;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qvtest
