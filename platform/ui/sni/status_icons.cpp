#include "platform/ui/sni/status_icons.h"

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace plat {

namespace {

struct Colour {
  double r, g, b;
};

// The desktop's own blue: 3:1 against a dark panel (#353535) and a light
// one (#f6f5f4) alike; a deeper blue sinks into a dark panel.
constexpr Colour kBlue{0x35 / 255.0, 0x84 / 255.0, 0xe4 / 255.0};
constexpr Colour kBlack{0.13, 0.13, 0.13};
constexpr Colour kGrey{0.55, 0.55, 0.55};
// The empty cloud's line: dark enough for a light panel (its rim serves a dark one).
constexpr Colour kDimInk{0.42, 0.42, 0.42};
constexpr Colour kGreen{0.2, 0.66, 0.33};
constexpr Colour kOrange{0.93, 0.55, 0.13};

void set(cairo_t* cr, Colour c, double alpha = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// A cloud filling the unit square's lower part, added to the path.
void cloudContour(cairo_t* cr) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0.34, 0.58, 0.17, M_PI * 0.5, M_PI * 1.5);
  cairo_arc(cr, 0.52, 0.42, 0.21, M_PI * 1.05, M_PI * 1.95);
  cairo_arc(cr, 0.72, 0.58, 0.16, M_PI * 1.5, M_PI * 0.5);
  cairo_close_path(cr);
}

// The cloud as the whole path.
void cloud(cairo_t* cr) {
  cairo_new_path(cr);
  cloudContour(cr);
}

// A light rim round the current shape, kept as the path: a dark face stays
// whole on a dark panel, and the rim melts into a light one.
void rim(cairo_t* cr, double width = 0.12) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
  cairo_set_line_width(cr, width);
  cairo_stroke_preserve(cr);
  cairo_restore(cr);
}

// Fills the current shape in `c` and takes white for the mark drawn on it.
void fillUnderWhite(cairo_t* cr, Colour c, double alpha = 1) {
  set(cr, c, alpha);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
}

// The panel's round buttons: a disc of `c`, white ink for its mark.
void disc(cairo_t* cr, Colour c) {
  cairo_arc(cr, 0.5, 0.5, 0.42, 0, 2 * M_PI);
  fillUnderWhite(cr, c);
}

void checkMark(cairo_t* cr) {
  cairo_move_to(cr, 0.38, 0.58);
  cairo_line_to(cr, 0.49, 0.68);
  cairo_line_to(cr, 0.68, 0.46);
}

void pauseBars(cairo_t* cr) {
  cairo_rectangle(cr, 0.41, 0.47, 0.07, 0.22);
  cairo_rectangle(cr, 0.54, 0.47, 0.07, 0.22);
}

// Two arrows chasing each other round the centre.
void arrows(cairo_t* cr, double radius, double width) {
  cairo_set_line_width(cr, width);
  for (int i = 0; i < 2; ++i) {
    const double a0 = i * M_PI + 0.35, a1 = i * M_PI + M_PI - 0.35;
    cairo_new_path(cr);
    cairo_arc(cr, 0.5, 0.5, radius, a0, a1);
    cairo_stroke(cr);
    const double hx = 0.5 + radius * std::cos(a1), hy = 0.5 + radius * std::sin(a1);
    const double tx = -std::sin(a1), ty = std::cos(a1);  // the way the arc runs
    const double nx = std::cos(a1), ny = std::sin(a1);
    cairo_move_to(cr, hx + tx * width * 1.6, hy + ty * width * 1.6);
    cairo_line_to(cr, hx + nx * width * 1.4, hy + ny * width * 1.4);
    cairo_line_to(cr, hx - nx * width * 1.4, hy - ny * width * 1.4);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
}

bool isBlue(const std::string& name) { return name.rfind("blue", 0) == 0; }

constexpr double kFaceFill = 1.2;

}  // namespace

bool paintImage(cairo_t* cr, const std::string& name, double size, double angle) {
  cairo_save(cr);
  cairo_scale(cr, size, size);
  cairo_translate(cr, 0.5, 0.5);
  cairo_rotate(cr, angle);
  cairo_translate(cr, -0.5, -0.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  const Colour ink = isBlue(name) ? kBlue : kBlack;
  bool known = true;
  if (name == "blueStatusNoneIcon" || name == "statusNoneIcon") {
    // No network or nobody signed in: an empty, greyed cloud.
    cloud(cr);
    rim(cr, 0.15);
    set(cr, kDimInk);
    cairo_set_line_width(cr, 0.09);
    cairo_stroke(cr);
  } else if (name == "blueStatusFinishIcon" || name == "statusFinishIcon") {
    cloud(cr);
    rim(cr);
    fillUnderWhite(cr, ink);
    cairo_set_line_width(cr, 0.07);
    checkMark(cr);
    cairo_stroke(cr);
  } else if (name == "blueSstatusStopIcon" || name == "statusStopIcon") {
    cloud(cr);
    rim(cr);
    fillUnderWhite(cr, ink, 0.9);
    pauseBars(cr);
    cairo_fill(cr);
  } else if (name == "blueStatusSyncBg" || name == "statusSyncBg") {
    cloud(cr);
    rim(cr);
    set(cr, ink);
    cairo_fill(cr);
  } else if (name == "blueStatusSyncing" || name == "bgTranSyncing") {
    cairo_set_source_rgb(cr, 1, 1, 1);
    arrows(cr, 0.13, 0.05);
  } else if (name == "btnPopSyncFinish") {
    disc(cr, kGreen);
    cairo_set_line_width(cr, 0.1);
    cairo_move_to(cr, 0.3, 0.52);
    cairo_line_to(cr, 0.45, 0.66);
    cairo_line_to(cr, 0.71, 0.37);
    cairo_stroke(cr);
  } else if (name == "btnPopSyncStop") {
    disc(cr, kOrange);
    cairo_rectangle(cr, 0.36, 0.3, 0.1, 0.4);
    cairo_rectangle(cr, 0.54, 0.3, 0.1, 0.4);
    cairo_fill(cr);
  } else if (name == "btnPopNotLink") {
    disc(cr, kGrey);
    cairo_set_line_width(cr, 0.1);
    cairo_move_to(cr, 0.34, 0.34);
    cairo_line_to(cr, 0.66, 0.66);
    cairo_move_to(cr, 0.66, 0.34);
    cairo_line_to(cr, 0.34, 0.66);
    cairo_stroke(cr);
  } else if (name == "btnPopSyncing") {
    set(cr, kBlue);
    arrows(cr, 0.32, 0.09);
  } else if (name == "tray") {
    // The edit helper: a cloud with a pen stroke.
    cloud(cr);
    fillUnderWhite(cr, kBlue);
    cairo_set_line_width(cr, 0.07);
    cairo_move_to(cr, 0.36, 0.66);
    cairo_line_to(cr, 0.62, 0.44);
    cairo_stroke(cr);
  } else if (name == "stanceBg") {
    // The sync button's place holder under the turning image: nothing.
  } else if (name == "btnPopMenu") {
    // Three lines: the menu under the button.
    set(cr, kGrey);
    for (double y : {0.28, 0.5, 0.72}) cairo_rectangle(cr, 0.18, y - 0.05, 0.64, 0.1);
    cairo_fill(cr);
  } else if (name == "showtool" || name == "hidetool") {
    set(cr, kGrey);
    cairo_rectangle(cr, 0.18, 0.22, 0.64, 0.56);
    cairo_set_line_width(cr, 0.08);
    cairo_stroke(cr);
    if (name == "showtool") cairo_rectangle(cr, 0.56, 0.22, 0.26, 0.56);
    cairo_fill(cr);
  } else {
    known = false;
  }
  cairo_restore(cr);
  return known;
}

Pixmap statusPixmap(const std::string& icon, const std::string& overlay, double angle, const std::string& count,
                    bool highlighted, int size) {
  Pixmap p;
  p.width = p.height = size;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  if (highlighted) {
    cairo_set_source_rgba(cr, 0.25, 0.5, 0.9, 0.35);
    cairo_paint(cr);
  }
  // The cloud fills the icon as its neighbours in a panel fill theirs: its
  // middle to the icon's, a fifth larger than the unit drawing.
  cairo_save(cr);
  cairo_translate(cr, size * 0.5, size * 0.5);
  cairo_scale(cr, kFaceFill, kFaceFill);
  cairo_translate(cr, -size * 0.525, -size * 0.48);
  paintImage(cr, icon, size);
  if (!overlay.empty()) {
    // Turning about the cloud's middle.
    cairo_save(cr);
    cairo_translate(cr, 0, size * 0.05);
    paintImage(cr, overlay, size, angle);
    cairo_restore(cr);
  }
  cairo_restore(cr);
  if (!count.empty() && count != " ") {
    const double r = size * 0.24;
    cairo_arc(cr, size - r, r, r, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.86, 0.18, 0.18);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_ITALIC, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, count.size() > 2 ? r * 0.9 : r * 1.3);
    cairo_text_extents_t e;
    const std::string shown = count.size() > 2 ? "99+" : count;
    cairo_text_extents(cr, shown.c_str(), &e);
    cairo_move_to(cr, size - r - e.width / 2 - e.x_bearing, r - e.height / 2 - e.y_bearing);
    cairo_show_text(cr, shown.c_str());
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  p.argb.resize(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < size; ++x) {
      // Cairo keeps premultiplied native-endian words; the protocol wants
      // straight ARGB bytes in network order.
      uint32_t px = row[x];
      uint32_t a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      if (a != 0 && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        b = b * 255 / a;
      }
      uint8_t* out = &p.argb[(static_cast<size_t>(y) * size + x) * 4];
      out[0] = static_cast<uint8_t>(a);
      out[1] = static_cast<uint8_t>(r);
      out[2] = static_cast<uint8_t>(g);
      out[3] = static_cast<uint8_t>(b);
    }
  }
  cairo_surface_destroy(surface);
  return p;
}

// ---- Theme icons ----

namespace {

struct ThemeFace {
  const char* state;
  const char* blue;   // the face of the blue set
  const char* black;  // the face of the black set
};
constexpr ThemeFace kThemeFaces[] = {
    {"offline", "blueStatusNoneIcon", "statusNoneIcon"},
    {"synced", "blueStatusFinishIcon", "statusFinishIcon"},
    {"paused", "blueSstatusStopIcon", "statusStopIcon"},
    {"syncing", "blueStatusSyncBg", "statusSyncBg"},
};
constexpr const char* kPrefix = "quorva-status-";
constexpr double kCanvas = 16;

// A path of `cr` as SVG path data, in the canvas's own pixels.
std::string pathData(cairo_t* cr) {
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_path_t* path = cairo_copy_path(cr);
  cairo_restore(cr);
  std::string d;
  char part[96];
  for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
    const cairo_path_data_t* data = &path->data[i];
    switch (data->header.type) {
      case CAIRO_PATH_MOVE_TO:
        std::snprintf(part, sizeof part, "M%.3f %.3f", data[1].point.x, data[1].point.y);
        break;
      case CAIRO_PATH_LINE_TO:
        std::snprintf(part, sizeof part, "L%.3f %.3f", data[1].point.x, data[1].point.y);
        break;
      case CAIRO_PATH_CURVE_TO:
        std::snprintf(part, sizeof part, "C%.3f %.3f %.3f %.3f %.3f %.3f", data[1].point.x, data[1].point.y,
                      data[2].point.x, data[2].point.y, data[3].point.x, data[3].point.y);
        break;
      case CAIRO_PATH_CLOSE_PATH:
        std::snprintf(part, sizeof part, "Z");
        break;
    }
    d += part;
  }
  cairo_path_destroy(path);
  return d;
}

// The marks of a state, as shapes cut out of the cloud (symbolic) or laid
// on it (colour).
void marks(cairo_t* cr, const std::string& state) {
  if (state == "synced") {
    cairo_move_to(cr, 0.35, 0.58);
    cairo_line_to(cr, 0.40, 0.53);
    cairo_line_to(cr, 0.49, 0.62);
    cairo_line_to(cr, 0.64, 0.44);
    cairo_line_to(cr, 0.69, 0.49);
    cairo_line_to(cr, 0.49, 0.72);
    cairo_close_path(cr);
  } else if (state == "paused") {
    pauseBars(cr);
  } else if (state == "syncing") {
    // Up and down: what goes each way.
    cairo_move_to(cr, 0.34, 0.56);
    cairo_line_to(cr, 0.43, 0.44);
    cairo_line_to(cr, 0.52, 0.56);
    cairo_close_path(cr);
    cairo_move_to(cr, 0.50, 0.50);
    cairo_line_to(cr, 0.59, 0.62);
    cairo_line_to(cr, 0.68, 0.50);
    cairo_close_path(cr);
  } else if (state == "offline") {
    // The cloud as an outline: its inside cut out.
    cairo_save(cr);
    cairo_translate(cr, 0.525, 0.49);
    cairo_scale(cr, 0.72, 0.62);
    cairo_translate(cr, -0.525, -0.49);
    cloudContour(cr);
    cairo_restore(cr);
  }
}

// A context drawing in the icon's canvas: the unit drawing filling it as
// the status item's pixmaps do.
cairo_t* canvas(cairo_surface_t** surface) {
  *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(*surface);
  cairo_translate(cr, kCanvas * 0.5, kCanvas * 0.5);
  cairo_scale(cr, kFaceFill, kFaceFill);
  cairo_translate(cr, -kCanvas * 0.525, -kCanvas * 0.48);
  cairo_scale(cr, kCanvas, kCanvas);
  return cr;
}

}  // namespace

std::vector<std::string> statusIconNames() {
  std::vector<std::string> names;
  for (const auto& f : kThemeFaces) {
    names.push_back(std::string(kPrefix) + f.state);
    names.push_back(std::string(kPrefix) + f.state + "-symbolic");
  }
  return names;
}

std::string statusIconName(const std::string& icon) {
  for (const auto& f : kThemeFaces) {
    if (icon == f.blue) return std::string(kPrefix) + f.state;
    if (icon == f.black) return std::string(kPrefix) + f.state + "-symbolic";
  }
  return {};
}

std::string statusIconSvg(const std::string& name) {
  const ThemeFace* face = nullptr;
  bool symbolic = false;
  for (const auto& f : kThemeFaces) {
    if (name == std::string(kPrefix) + f.state) face = &f;
    if (name == std::string(kPrefix) + f.state + "-symbolic") face = &f, symbolic = true;
  }
  if (!face) return {};
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = canvas(&surface);
  const std::string state = face->state;
  cloud(cr);
  if (symbolic) marks(cr, state);
  const std::string body = pathData(cr);
  cairo_new_path(cr);
  marks(cr, state);
  const std::string mark = pathData(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">\n";
  if (symbolic) {
    // One colour, the marks cut out: the panel recolours it.
    svg += "  <path fill=\"#2e3436\" fill-rule=\"evenodd\" d=\"" + body + "\"/>\n";
  } else if (state == "offline") {
    svg += "  <path fill=\"#6b6b6b\" fill-rule=\"evenodd\" d=\"" + body + mark + "\"/>\n";
  } else {
    svg += "  <path fill=\"#3584e4\" stroke=\"#ffffff\" stroke-opacity=\"0.95\" stroke-width=\"1\" d=\"" + body + "\"/>\n";
    svg += "  <path fill=\"#ffffff\" d=\"" + mark + "\"/>\n";
  }
  return svg + "</svg>\n";
}

}  // namespace plat
