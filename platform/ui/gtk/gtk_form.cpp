// Forms over GTK 3: each control a widget in a row of its page; pages in a
// stack; a log slides open from the bottom like a drawer. The widgets
// follow the form's state; what the person does comes back through the
// form's click, type and choose, so the form's state stays the truth.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/ui/gtk/gtk_views.h"

namespace plat {

namespace {

// Our images by name, drawn from the desktop's icon theme.
const char* themeIcon(const std::string& image) {
  static const std::map<std::string, const char*> kIcons = {
      {"bgTranSyncing.tiff", "view-refresh-symbolic"},      {"bgTranSyncStop.tiff", "media-playback-pause-symbolic"},
      {"bgTranSyncFinish.tiff", "emblem-ok-symbolic"},     {"btnPopNotLink.tiff", "network-offline-symbolic"},
      {"bgTranDownload.tiff", "go-down-symbolic"},         {"bgTranUpload.tiff", "go-up-symbolic"},
  };
  auto it = kIcons.find(image);
  return it != kIcons.end() ? it->second : image.c_str();
}

// Leaves at most one of the four managed classes on the widget, or none for kPlain. All four are
// removed first, so a change of style drops the previous class: kDim after kSuggested leaves only
// dim-label. Any other classes on the widget are left alone.
void setStyleClass(GtkWidget* w, Form::Style style) {
  GtkStyleContext* sc = gtk_widget_get_style_context(w);
  for (const char* name : {"qv-heading", "dim-label", "suggested-action", "destructive-action"}) {
    gtk_style_context_remove_class(sc, name);
  }
  switch (style) {
    case Form::Style::kPlain: break;
    case Form::Style::kHeading: gtk_style_context_add_class(sc, "qv-heading"); break;
    case Form::Style::kDim: gtk_style_context_add_class(sc, "dim-label"); break;
    case Form::Style::kSuggested: gtk_style_context_add_class(sc, "suggested-action"); break;
    case Form::Style::kDestructive: gtk_style_context_add_class(sc, "destructive-action"); break;
  }
}

// Color's fields map one to one onto GdkRGBA's doubles in 0..1.
GdkRGBA rgba(const Color& c) { return GdkRGBA{c.red, c.green, c.blue, c.alpha}; }

// Only labels are coloured; a child that is not a label is skipped. The label's attribute list is
// replaced each time, so passing no colour clears an earlier colour back to the theme's.
void setLabelColor(GtkWidget* label, const std::optional<Color>& color) {
  if (!GTK_IS_LABEL(label)) return;
  PangoAttrList* attrs = pango_attr_list_new();
  if (color) {
    // Pango takes 16-bit channels, so each 0..1 value is clamped and then scaled: 0.5 becomes
    // lround(32767.5) = 32768, and 1.2 becomes 65535.
    auto scale = [](double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
    pango_attr_list_insert(attrs, pango_attr_foreground_new(scale(color->red), scale(color->green), scale(color->blue)));
  }
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  // The label holds its own reference to the list, so the one made here is released.
  pango_attr_list_unref(attrs);
}

// Relative luminance as sRGB and WCAG define it. Each channel is linearised (linearly below
// 0.04045, by a power curve above), then weighted by how bright the eye sees it. White gives 1 and
// black gives 0.
double luminance(const GdkRGBA& c) {
  auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue);
}

// The WCAG contrast ratio, from 1 for equal colours up to 21 for black on white; the order of a
// and b does not matter. For pure green on white: (1 + 0.05) / (0.7152 + 0.05) = 1.37.
double contrast(const GdkRGBA& a, const GdkRGBA& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A log line's colour as the theme shows it: a green line in the theme's
// colour for success, a red one in its colour for errors, each drawn
// toward the theme's text colour until it reads on the view's background
// (4.5:1), light theme or dark. Pure green on white would be 1.4:1.
GdkRGBA readableColor(GtkWidget* view, const Color& wanted) {
  GtkStyleContext* sc = gtk_widget_get_style_context(view);
  // Fallbacks in case the theme names no colour: a white background and black text.
  GdkRGBA colour = rgba(wanted), base{1, 1, 1, 1}, text{0, 0, 0, 1};
  // Only a clearly green or clearly red colour is swapped for the theme's named colour. Any other
  // colour keeps its own hue and is only blended for contrast.
  const bool green = wanted.green > 0.5 && wanted.red < 0.5 && wanted.blue < 0.5;
  const bool red = wanted.red > 0.5 && wanted.green < 0.5 && wanted.blue < 0.5;
  // If the theme lacks the name, the lookup leaves `colour` as it was, so the wanted colour stays.
  if (green) gtk_style_context_lookup_color(sc, "success_color", &colour);
  if (red) gtk_style_context_lookup_color(sc, "error_color", &colour);
  if (!gtk_style_context_lookup_color(sc, "theme_base_color", &base)) base = GdkRGBA{1, 1, 1, 1};
  // The view's text colour in its current state; this is the colour the line is blended toward.
  gtk_style_context_get_color(sc, gtk_style_context_get_state(sc), &text);
  // Contrast ignores alpha, so alpha is made opaque to keep the line as solid as the colour that
  // was measured.
  colour.alpha = 1;
  GdkRGBA shown = colour;
  // Up to 20 steps of 5% toward the text colour, and each blend starts from the original colour.
  // The loop stops at the first blend that reaches 4.5:1; if the blend 40% of the way is the first
  // to pass, step 8 is the last one. If every step falls short, the result is the text colour
  // itself.
  for (int step = 1; step <= 20 && contrast(shown, base) < 4.5; ++step) {
    const double t = step / 20.0;
    shown.red = colour.red + (text.red - colour.red) * t;
    shown.green = colour.green + (text.green - colour.green) * t;
    shown.blue = colour.blue + (text.blue - colour.blue) * t;
  }
  return shown;
}

}  // namespace

// Installs the form's CSS once per process on the default screen. With no screen yet it returns
// before setting the flag, so a later call can still install it. APPLICATION priority places these
// rules above the theme's.
void installStyle() {
  static bool installed = false;
  GdkScreen* screen = gdk_screen_get_default();
  if (installed || !screen) return;
  installed = true;
  // Only spacing and emphasis: the colours stay the theme's, light or dark.
  static const char kCss[] =
      ".qv-heading { font-weight: bold; font-size: larger; }\n"
      ".qv-title { font-weight: bold; font-size: larger; }\n"
      ".qv-section-heading { font-weight: bold; margin-left: 2px; }\n"
      ".qv-subtitle { font-size: smaller; }\n"
      "list.qv-boxed > row.qv-two-lines { padding-top: 8px; padding-bottom: 8px; }\n"
      "list.qv-boxed > row { padding: 4px 12px; min-height: 36px; }\n"
      "list.qv-boxed > row:not(:last-child) { border-bottom: 1px solid alpha(currentColor, 0.12); }\n"
      ".qv-form-table { border: 1px solid alpha(currentColor, 0.15); }\n";
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so ours is dropped.
  g_object_unref(css);
}

// The root box is sunk and owned by the form until the destructor, whichever window it is later
// put in.
GtkFormImpl::GtkFormImpl() {
  installStyle();
  // The desktop's spacing: 18 between groups and around the content.
  root_ = GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 12)));
  g_object_set(root_, "margin", 18, nullptr);
}

// Undoes what built took for each control. Tick callbacks and the signal handlers that carry
// `this` are removed before the extra reference is dropped, so a widget its window still holds
// cannot call back into the form after it is gone.
GtkFormImpl::~GtkFormImpl() {
  for (auto& [id, w] : widgets_) {
    if (w.tick) gtk_widget_remove_tick_callback(w.inner, w.tick);
    g_signal_handlers_disconnect_by_data(w.inner, this);
    g_object_unref(w.inner);
    if (w.store) g_object_unref(w.store);
  }
  // These are the references sunk in the constructor and in built.
  g_object_unref(root_);
  if (switcher_) g_object_unref(switcher_);
}

// Returns the box that a page's controls go into: the root for the empty page name, otherwise one
// vertical box per name in a stack. The stack is created when the first named page is used, and
// each page's box is created on the first control placed on it.
GtkWidget* GtkFormImpl::container(const std::string& page) {
  if (page.empty()) return root_;
  auto it = pageBoxes_.find(page);
  if (it != pageBoxes_.end()) return it->second;
  if (!stack_) {
    stack_ = gtk_stack_new();
    gtk_stack_set_transition_type(GTK_STACK(stack_), GTK_STACK_TRANSITION_TYPE_SLIDE_DOWN);
    gtk_box_pack_start(GTK_BOX(root_), stack_, TRUE, TRUE, 0);
    gtk_widget_show(stack_);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_stack_add_named(GTK_STACK(stack_), box, page.c_str());
  gtk_widget_show(box);
  pageBoxes_[page] = box;
  // The stack is switched to the new page only if it is the form's current page, so building a
  // later page does not move the view away from the one shown.
  if (page == currentPage()) gtk_stack_set_visible_child_name(GTK_STACK(stack_), page.c_str());
  return box;
}

// Where a row of `c` goes: its page, or the boxed list of its group (made
// on first use, under the group's heading).
GtkWidget* GtkFormImpl::rowParent(const Control& c) {
  GtkWidget* page = container(c.page);
  // Section 0 means no group, so the row goes straight into the page.
  if (c.section == 0) return page;
  // The map is keyed by section number alone, so a section's list lives on the page of the first
  // control built in it. Writing through the reference stores the new list in place.
  GtkWidget*& list = sectionLists_[c.section];
  if (!list) {
    GtkWidget* group = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    const std::string& heading = sectionHeading(c.section);
    if (!heading.empty()) {
      GtkWidget* label = gtk_label_new(heading.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_style_context_add_class(gtk_widget_get_style_context(label), "qv-section-heading");
      gtk_box_pack_start(GTK_BOX(group), label, FALSE, FALSE, 0);
    }
    GtkWidget* frame = gtk_frame_new(nullptr);
    list = gtk_list_box_new();
    // Rows cannot be selected; activation is the only thing a row does, and only switch rows use
    // it.
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_style_context_add_class(gtk_widget_get_style_context(list), "qv-boxed");
    // A switch's row turns the switch wherever it is clicked.
    g_signal_connect(list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer) {
                       // Only rows that built tagged with their switch respond. An insensitive
                       // switch is not flipped.
                       auto* toggle = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(row), "qv-switch"));
                       if (toggle && gtk_widget_is_sensitive(toggle)) {
                         // Flipping the switch fires its notify::active handler, which reports the
                         // click to the form.
                         gtk_switch_set_active(GTK_SWITCH(toggle), !gtk_switch_get_active(GTK_SWITCH(toggle)));
                       }
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(frame), list);
    gtk_box_pack_start(GTK_BOX(group), frame, FALSE, FALSE, 0);
    // The group is appended at the end of the page at the moment its first control is built, which
    // fixes its order among the page's rows.
    gtk_box_pack_start(GTK_BOX(page), group, FALSE, FALSE, 0);
    gtk_widget_show_all(group);
  }
  return list;
}

// Presses each page button exactly when its page is the current one. updating_ is raised so the
// toggles these setters cause are not reported as clicks. The previous value is restored rather
// than cleared, so a call from inside changed leaves that flag raised.
void GtkFormImpl::markShownPage() {
  if (!switcher_) return;
  const bool was = updating_;
  updating_ = true;
  for (auto& [id, w] : widgets_) {
    const Control& c = control(id);
    if (!c.switchesTo.empty() && GTK_IS_TOGGLE_BUTTON(w.inner)) {
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.inner), c.switchesTo == currentPage());
    }
  }
  updating_ = was;
}

// Builds the widgets for one control. `row` is the control's row number on its page, and controls
// with the same number share one horizontal line. Page buttons, empty-state placeholders and all
// other controls each take their own path below; each path records the widgets in widgets_ and
// ids_.
void GtkFormImpl::built(const Control& c, int row) {
  if (!c.switchesTo.empty()) {
    // A page button: a toggle in the linked switcher, pressed while its page shows.
    if (!switcher_) {
      // The switcher is sunk, so the form owns it until the destructor, whoever packs it later.
      switcher_ = GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0)));
      gtk_style_context_add_class(gtk_widget_get_style_context(switcher_), "linked");
      gtk_style_context_add_class(gtk_widget_get_style_context(switcher_), "stack-switcher");
      gtk_widget_set_halign(switcher_, GTK_ALIGN_CENTER);
      gtk_widget_set_valign(switcher_, GTK_ALIGN_CENTER);
    }
    Widgets w;
    w.inner = w.widget = gtk_toggle_button_new_with_label(c.text.c_str());
    // Each page button is at least 80 px wide.
    gtk_widget_set_size_request(w.inner, 80, -1);
    g_signal_connect(w.inner, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                       auto* f = static_cast<GtkFormImpl*>(self);
                       // Ignores the clicks that markShownPage itself causes by setting the
                       // toggles.
                       if (f->updating_) return;
                       f->click(f->ids_[GTK_WIDGET(b)]);
                       // Pressed again on the shown page: it stays pressed.
                       f->markShownPage();
                     }),
                     this);
    gtk_widget_set_name(w.inner, c.id.c_str());
    // An extra reference, like every control's, dropped in the destructor.
    g_object_ref(w.inner);
    ids_[w.inner] = c.id;
    gtk_box_pack_start(GTK_BOX(switcher_), w.inner, TRUE, TRUE, 0);
    gtk_widget_show(w.inner);
    widgets_[c.id] = w;
    // A newly added button shows its pressed state at once.
    markShownPage();
    return;
  }
  if (c.placeholder && c.kind == Kind::kLabel) {
    // The empty state: a large dimmed symbol over the text, laid over the
    // middle of the table that follows.
    Widgets w;
    w.widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(w.widget, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(w.widget, GTK_ALIGN_CENTER);
    GtkWidget* symbol = gtk_image_new_from_icon_name(c.image.empty() ? "folder-symbolic" : themeIcon(c.image),
                                                     GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(symbol), 96);
    gtk_style_context_add_class(gtk_widget_get_style_context(symbol), "dim-label");
    w.inner = gtk_label_new(c.text.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(w.inner), "qv-heading");
    gtk_box_pack_start(GTK_BOX(w.widget), symbol, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(w.widget), w.inner, FALSE, FALSE, 0);
    gtk_widget_set_name(w.inner, c.id.c_str());
    g_object_ref(w.inner);
    ids_[w.inner] = c.id;
    gtk_widget_show_all(w.widget);
    // no_show_all keeps a hidden placeholder hidden when its window calls show_all.
    gtk_widget_set_no_show_all(w.widget, !c.visible);
    gtk_widget_set_visible(w.widget, c.visible);
    // The placeholder is held until the next table is built, which lays it over itself. Until then
    // it is not packed anywhere.
    placeholder_ = w.widget;
    widgets_[c.id] = w;
    return;
  }
  // Tables and logs take the page's full width, outside any group or row.
  const bool wide = c.kind == Kind::kTable || c.kind == Kind::kLog;
  GtkWidget* parent = wide ? container(c.page) : rowParent(c);
  Widgets w;
  switch (c.kind) {
    case Kind::kLabel:
      w.inner = gtk_label_new(c.text.c_str());
      gtk_label_set_xalign(GTK_LABEL(w.inner), 0);
      break;
    case Kind::kButton:
      w.inner = gtk_button_new_with_label(c.text.c_str());
      g_signal_connect(w.inner, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                         auto* f = static_cast<GtkFormImpl*>(self);
                         if (!f->updating_) f->click(f->ids_[GTK_WIDGET(b)]);
                       }),
                       this);
      break;
    case Kind::kCheckBox:
      // The parent decides the widget: inside a group's list the control becomes a switch,
      // elsewhere a check button.
      if (GTK_IS_LIST_BOX(parent)) {
        // In a group: the desktop's settings row, its title at the left and
        // the switch at the right.
        w.inner = gtk_switch_new();
        w.title = gtk_label_new(c.text.c_str());
        g_signal_connect(w.inner, "notify::active", G_CALLBACK(+[](GObject* s, GParamSpec*, gpointer self) {
                           auto* f = static_cast<GtkFormImpl*>(self);
                           if (f->updating_) return;
                           const std::string id = f->ids_[GTK_WIDGET(s)];
                           // Only a real difference from the form's checked state becomes a click.
                           // When the switch is only echoing a change the form made, nothing is
                           // sent.
                           if (f->checked(id) != static_cast<bool>(gtk_switch_get_active(GTK_SWITCH(s)))) f->click(id);
                         }),
                         this);
        break;
      }
      w.inner = gtk_check_button_new_with_label(c.text.c_str());
      g_signal_connect(w.inner, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                         auto* f = static_cast<GtkFormImpl*>(self);
                         if (f->updating_) return;
                         const std::string id = f->ids_[GTK_WIDGET(b)];
                         // The box flipped itself: the form flips too and acts.
                         if (f->checked(id) != static_cast<bool>(gtk_toggle_button_get_active(b))) f->click(id);
                       }),
                       this);
      break;
    case Kind::kEntry:
    case Kind::kSecretEntry:
      w.inner = gtk_entry_new();
      // The initial text is set before the handler is connected, so it is not sent back through
      // type.
      gtk_entry_set_text(GTK_ENTRY(w.inner), c.text.c_str());
      if (c.kind == Kind::kSecretEntry) gtk_entry_set_visibility(GTK_ENTRY(w.inner), FALSE);
      g_signal_connect(w.inner, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer self) {
                         auto* f = static_cast<GtkFormImpl*>(self);
                         // Each edit sends the whole current text, not the change.
                         if (!f->updating_) f->type(f->ids_[GTK_WIDGET(e)], gtk_entry_get_text(GTK_ENTRY(e)));
                       }),
                       this);
      break;
    case Kind::kCombo:
      w.inner = gtk_combo_box_text_new();
      g_signal_connect(w.inner, "changed", G_CALLBACK(+[](GtkComboBox* b, gpointer self) {
                         auto* f = static_cast<GtkFormImpl*>(self);
                         // Sends the active index, which is -1 when nothing is chosen.
                         if (!f->updating_) f->choose(f->ids_[GTK_WIDGET(b)], gtk_combo_box_get_active(b));
                       }),
                       this);
      break;
    case Kind::kProgress:
      w.inner = gtk_progress_bar_new();
      gtk_widget_set_hexpand(w.inner, TRUE);
      gtk_widget_set_valign(w.inner, GTK_ALIGN_CENTER);
      break;
    case Kind::kImage:
      // The area is painted by onDrawImage from the control's current image, so a new image needs
      // only a redraw.
      w.inner = gtk_drawing_area_new();
      gtk_widget_set_size_request(w.inner, 24, 24);
      g_signal_connect(w.inner, "draw", G_CALLBACK(&GtkFormImpl::onDrawImage), this);
      break;
    case Kind::kTable: {
      w.inner = gtk_tree_view_new();
      GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
      gtk_widget_set_vexpand(scroll, TRUE);
      gtk_container_add(GTK_CONTAINER(scroll), w.inner);
      w.widget = scroll;
      // A placeholder built just before this table becomes an overlay centred on the table's
      // scrolled view, and the slot is cleared so it is used once.
      if (placeholder_) {
        w.widget = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(w.widget), scroll);
        gtk_overlay_add_overlay(GTK_OVERLAY(w.widget), placeholder_);
        placeholder_ = nullptr;
      }
      break;
    }
    case Kind::kLog: {
      w.inner = gtk_text_view_new();
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w.inner), GTK_WRAP_WORD_CHAR);
      GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_widget_set_size_request(scroll, -1, 160);
      gtk_container_add(GTK_CONTAINER(scroll), w.inner);
      // The log follows its end, the last line whole at the bottom, once
      // the new lines are measured; scrolled up by the person, it stays
      // there until brought back down.
      GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
      // The follow flag lives on the adjustment itself, so both handlers and fillLog share it
      // without needing the form. It starts set.
      g_object_set_data(G_OBJECT(adj), "qv-follow", GINT_TO_POINTER(1));
      g_signal_connect(adj, "changed", G_CALLBACK(+[](GtkAdjustment* a, gpointer) {
                         if (!g_object_get_data(G_OBJECT(a), "qv-follow")) return;
                         // When the content height changes and the flag is set, the view jumps to
                         // the bottom: the value becomes upper minus page size.
                         gtk_adjustment_set_value(a, gtk_adjustment_get_upper(a) - gtk_adjustment_get_page_size(a));
                       }),
                       nullptr);
      g_signal_connect(adj, "value-changed", G_CALLBACK(+[](GtkAdjustment* a, gpointer) {
                         // Counts as the end when within 1 px of the bottom. Any scroll above that
                         // clears the flag, and scrolling back down sets it again.
                         const bool atEnd = gtk_adjustment_get_value(a) >=
                                            gtk_adjustment_get_upper(a) - gtk_adjustment_get_page_size(a) - 1;
                         g_object_set_data(G_OBJECT(a), "qv-follow", GINT_TO_POINTER(atEnd ? 1 : 0));
                       }),
                       nullptr);
      GtkWidget* drawer = gtk_revealer_new();
      gtk_revealer_set_transition_type(GTK_REVEALER(drawer), GTK_REVEALER_TRANSITION_TYPE_SLIDE_UP);
      gtk_container_add(GTK_CONTAINER(drawer), scroll);
      // Visibility decides only whether the drawer starts open; later kVisible changes slide it
      // rather than hide it.
      gtk_revealer_set_reveal_child(GTK_REVEALER(drawer), c.visible);
      w.widget = drawer;
      break;
    }
  }
  // Controls with no wrapper use the inner widget itself as their outer widget.
  if (!w.widget) w.widget = w.inner;
  gtk_widget_set_name(w.inner, c.id.c_str());
  // Kept until the form goes, also when its window was destroyed first.
  g_object_ref(w.inner);
  // Signal handlers look up the control's id from the widget through ids_.
  ids_[w.inner] = c.id;
  if (wide) {
    // Tables expand vertically to fill the page; logs keep their requested 160 px height.
    gtk_box_pack_start(GTK_BOX(parent), w.widget, c.kind == Kind::kTable, TRUE, 0);
  } else {
    // One horizontal box per (page, row) pair. The first control of a row creates the box, and
    // later controls with the same row number join it.
    GtkWidget*& box = rowBoxes_[{c.page, row}];
    const bool first = !box;
    if (!box) {
      box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
      if (GTK_IS_LIST_BOX(parent)) {
        // The list box wraps the box in a GtkListBoxRow, which then becomes the box's parent.
        gtk_list_box_insert(GTK_LIST_BOX(parent), box, -1);
        // Rows start inactive; a row whose first control is a switch is made activatable below.
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(gtk_widget_get_parent(box)), FALSE);
        gtk_widget_show(gtk_widget_get_parent(box));
      } else {
        gtk_box_pack_start(GTK_BOX(parent), box, FALSE, FALSE, 0);
        // A row of buttons on its own sits at the right, as a dialog's do.
        if (c.kind == Kind::kButton) gtk_widget_set_halign(box, GTK_ALIGN_END);
      }
      gtk_widget_show(box);
    }
    // A switch's title (and later its subtitle) in a column that takes the
    // room; a subtitle goes under the title of its row.
    if (w.title) {
      GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
      gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
      gtk_label_set_xalign(GTK_LABEL(w.title), 0);
      gtk_label_set_line_wrap(GTK_LABEL(w.title), TRUE);
      gtk_box_pack_start(GTK_BOX(column), w.title, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), column, TRUE, TRUE, 0);
      gtk_widget_show_all(column);
      rowTitles_[{c.page, row}] = column;
      // The whole row toggles the switch only when the switch is the row's first control.
      if (first) {
        GtkWidget* listRow = gtk_widget_get_parent(box);
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(listRow), TRUE);
        g_object_set_data(G_OBJECT(listRow), "qv-switch", w.inner);
      }
    }
    auto titles = rowTitles_.find({c.page, row});
    // A subtitle goes under the title of a switch row. In a row without a title column it is laid
    // out like any other control.
    if (c.subtitle && titles != rowTitles_.end()) {
      gtk_label_set_line_wrap(GTK_LABEL(w.inner), TRUE);
      // Wraps at the row's width instead of asking for the whole line.
      gtk_label_set_max_width_chars(GTK_LABEL(w.inner), 30);
      gtk_style_context_add_class(gtk_widget_get_style_context(w.inner), "dim-label");
      gtk_style_context_add_class(gtk_widget_get_style_context(w.inner), "qv-subtitle");
      // The subtitle joins the title column, and the row's class gives the two-line row more
      // padding.
      gtk_box_pack_start(GTK_BOX(titles->second), w.widget, FALSE, FALSE, 0);
      GtkWidget* listRow = gtk_widget_get_ancestor(titles->second, GTK_TYPE_LIST_BOX_ROW);
      if (listRow) gtk_style_context_add_class(gtk_widget_get_style_context(listRow), "qv-two-lines");
      if (c.style != Style::kPlain) setStyleClass(w.inner, c.style);
      gtk_widget_show_all(w.widget);
      widgets_[c.id] = w;
      return;
    }
    // In a group's row the leading label takes the room, so the controls
    // line up at the right edge as the desktop's settings do.
    const bool leading = first && GTK_IS_LIST_BOX(parent) && c.kind == Kind::kLabel;
    if (GTK_IS_LIST_BOX(parent) && !leading) gtk_widget_set_valign(w.widget, GTK_ALIGN_CENTER);
    // A bar beside a caption: of a set width, its text after it.
    if (c.kind == Kind::kProgress && GTK_IS_LIST_BOX(parent) && !first) gtk_widget_set_size_request(w.widget, 160, -1);
    const bool field = c.kind == Kind::kEntry || c.kind == Kind::kSecretEntry;
    // In a group, an entry is 28 characters wide and does not expand; outside a group it takes the
    // row's spare room.
    if (field && GTK_IS_LIST_BOX(parent)) gtk_entry_set_width_chars(GTK_ENTRY(w.inner), 28);
    // For example, a progress bar that opens a row in a group expands, while one after a caption
    // there does not.
    gtk_box_pack_start(GTK_BOX(box), w.widget,
                       leading || (c.kind == Kind::kProgress && !(GTK_IS_LIST_BOX(parent) && !first)) ||
                           (field && !GTK_IS_LIST_BOX(parent)),
                       TRUE, 0);
  }
  if (c.style != Style::kPlain) setStyleClass(w.inner, c.style);
  gtk_widget_show_all(w.widget);
  widgets_[c.id] = w;
}

// Every widget update made from the form's state runs with updating_ raised, so the signals the
// widgets then emit are not taken as the person's actions.
void GtkFormImpl::changed(const Control& c, Change what) {
  updating_ = true;
  mirror(c, what);
  updating_ = false;
}

// Applies one kind of change from the control's state to its widgets. An id with no widgets is
// ignored.
void GtkFormImpl::mirror(const Control& c, Change what) {
  auto it = widgets_.find(c.id);
  if (it == widgets_.end()) return;
  Widgets& w = it->second;
  switch (what) {
    case Change::kText:
      if (GTK_IS_LABEL(w.inner)) {
        gtk_label_set_text(GTK_LABEL(w.inner), c.text.c_str());
      } else if (GTK_IS_ENTRY(w.inner)) {
        // The text is set only when it differs, because setting the same text again would reset
        // the cursor while the person types.
        if (c.text != gtk_entry_get_text(GTK_ENTRY(w.inner))) gtk_entry_set_text(GTK_ENTRY(w.inner), c.text.c_str());
      } else if (w.title) {
        gtk_label_set_text(GTK_LABEL(w.title), c.text.c_str());
      } else if (GTK_IS_BUTTON(w.inner)) {
        gtk_button_set_label(GTK_BUTTON(w.inner), c.text.c_str());
        // The colour is applied again to the button's label child after the label text changes.
        setLabelColor(gtk_bin_get_child(GTK_BIN(w.inner)), c.textColor);
      }
      break;
    case Change::kChecked:
      // Check buttons and page buttons are toggle buttons; switches are handled separately on the
      // next line.
      if (GTK_IS_TOGGLE_BUTTON(w.inner)) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.inner), c.checked);
      if (GTK_IS_SWITCH(w.inner)) gtk_switch_set_active(GTK_SWITCH(w.inner), c.checked);
      break;
    case Change::kEnabled:
      gtk_widget_set_sensitive(w.inner, c.enabled);
      // A switch's title is dimmed along with the switch.
      if (w.title) gtk_widget_set_sensitive(w.title, c.enabled);
      break;
    case Change::kVisible:
      // The log's drawer slides open or shut instead of being hidden.
      if (GTK_IS_REVEALER(w.widget)) {
        gtk_revealer_set_reveal_child(GTK_REVEALER(w.widget), c.visible);
      } else {
        // A hidden control stays hidden when its window shows everything.
        gtk_widget_set_no_show_all(w.widget, !c.visible);
        gtk_widget_set_visible(w.widget, c.visible);
        // Hides the switch's title column along with the switch.
        if (w.title) gtk_widget_set_visible(gtk_widget_get_parent(w.title), c.visible);
      }
      break;
    case Change::kValue:
      // The value is a percentage: 40 becomes a fraction of 0.4.
      if (GTK_IS_PROGRESS_BAR(w.inner)) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.inner), c.value / 100.0);
      break;
    case Change::kItems:
    case Change::kSelected:
      if (GTK_IS_COMBO_BOX_TEXT(w.inner)) {
        if (what == Change::kItems) {
          // The items are replaced wholesale, and the selection is then applied again for either
          // kind of change.
          gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(w.inner));
          for (const auto& item : c.items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w.inner), item.c_str());
        }
        gtk_combo_box_set_active(GTK_COMBO_BOX(w.inner), c.selected);
      }
      break;
    case Change::kImage:
      // While rotating, the tick callback runs once per frame. Stopping resets the angle so the
      // icon comes to rest upright.
      if (c.rotating && !w.tick) {
        w.tick = gtk_widget_add_tick_callback(w.inner, &GtkFormImpl::onTick, this, nullptr);
      } else if (!c.rotating && w.tick) {
        gtk_widget_remove_tick_callback(w.inner, w.tick);
        w.tick = 0;
        w.angle = 0;
      }
      gtk_widget_queue_draw(w.inner);
      break;
    case Change::kTextColor:
      // For buttons, the colour goes on the label inside them.
      if (GTK_IS_BIN(w.inner)) setLabelColor(gtk_bin_get_child(GTK_BIN(w.inner)), c.textColor);
      break;
    case Change::kRows:
      fillTable(c, w);
      break;
    case Change::kLog:
      fillLog(c, w);
      break;
    case Change::kStyle:
      setStyleClass(w.inner, c.style);
      break;
  }
}

// Fills the tree view from the control's columns and rows. The store has 3n columns, and the store
// and view columns are rebuilt only when that count changes. The rows are cleared and refilled on
// every call.
void GtkFormImpl::fillTable(const Control& c, Widgets& w) {
  if (!GTK_IS_TREE_VIEW(w.inner)) return;
  const int n = static_cast<int>(c.columns.size());
  // Each column: its text and its icon (2i, 2i + 1); after them, each
  // column's percent for a bar (2n + i).
  if (!w.store || gtk_tree_model_get_n_columns(GTK_TREE_MODEL(w.store)) != 3 * n) {
    std::vector<GType> types;
    for (int i = 0; i < n; ++i) {
      types.push_back(G_TYPE_STRING);
      types.push_back(G_TYPE_ICON);
    }
    for (int i = 0; i < n; ++i) types.push_back(G_TYPE_INT);
    if (w.store) g_object_unref(w.store);
    // With no columns there is no store: the view gets no model and no rows are filled.
    w.store = n ? gtk_list_store_newv(3 * n, types.data()) : nullptr;
    GtkTreeView* view = GTK_TREE_VIEW(w.inner);
    while (GtkTreeViewColumn* col = gtk_tree_view_get_column(view, 0)) gtk_tree_view_remove_column(view, col);
    for (int i = 0; i < n; ++i) {
      GtkTreeViewColumn* col = gtk_tree_view_column_new();
      gtk_tree_view_column_set_title(col, c.columns[i].title.c_str());
      // Columns use fixed sizing with the widths the control gives, and the person can resize
      // them.
      gtk_tree_view_column_set_fixed_width(col, static_cast<int>(c.columns[i].width));
      gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
      gtk_tree_view_column_set_resizable(col, TRUE);
      gtk_tree_view_column_set_spacing(col, 6);
      if (c.columns[i].progress) {
        GtkCellRenderer* bar = gtk_cell_renderer_progress_new();
        g_object_set(bar, "ypad", 4, nullptr);
        gtk_tree_view_column_pack_start(col, bar, TRUE);
        // A bar column shows the cell's percent as the bar and the cell's text written on the bar.
        gtk_tree_view_column_add_attribute(col, bar, "value", 2 * n + i);
        gtk_tree_view_column_add_attribute(col, bar, "text", 2 * i);
      } else {
        GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
        gtk_tree_view_column_pack_start(col, icon, FALSE);
        gtk_tree_view_column_add_attribute(col, icon, "gicon", 2 * i + 1);
        GtkCellRenderer* text = gtk_cell_renderer_text_new();
        g_object_set(text, "ellipsize", PANGO_ELLIPSIZE_MIDDLE, "ypad", 4, nullptr);
        gtk_tree_view_column_pack_start(col, text, TRUE);
        gtk_tree_view_column_add_attribute(col, text, "text", 2 * i);
      }
      gtk_tree_view_append_column(view, col);
    }
    gtk_tree_view_set_model(view, w.store ? GTK_TREE_MODEL(w.store) : nullptr);
  }
  if (!w.store) return;
  gtk_list_store_clear(w.store);
  // Cells beyond a row's size stay empty, and cells beyond the column count are ignored.
  for (const auto& row : c.rows) {
    GtkTreeIter iter;
    gtk_list_store_append(w.store, &iter);
    for (int i = 0; i < n && i < static_cast<int>(row.size()); ++i) {
      GIcon* icon = nullptr;
      if (!row[i].image.empty()) {
        // A named image takes precedence over a file icon.
        icon = g_themed_icon_new_with_default_fallbacks(themeIcon(row[i].image));
      } else if (!row[i].fileIcon.empty()) {
        // The content type is guessed from the file name alone, with no data, so "a.pdf" gets the
        // icon for PDF files.
        gchar* type = g_content_type_guess(row[i].fileIcon.c_str(), nullptr, 0, nullptr);
        icon = g_content_type_get_icon(type);
        g_free(type);
      }
      // The percent comes from the text's leading number: "42%" gives 42, "150" gives 100, and
      // text without a leading number gives 0. It is stored for every cell but used only by bar
      // columns.
      const int percent = std::clamp(std::atoi(row[i].text.c_str()), 0, 100);
      gtk_list_store_set(w.store, &iter, 2 * i, row[i].text.c_str(), 2 * i + 1, icon, 2 * n + i, percent, -1);
      // The store keeps its own reference to the icon.
      if (icon) g_object_unref(icon);
    }
  }
}

void GtkFormImpl::fillLog(const Control& c, Widgets& w) {
  if (!GTK_IS_TEXT_VIEW(w.inner)) return;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.inner));
  GtkTextTagTable* tags = gtk_text_buffer_get_tag_table(buffer);
  GtkTextIter start, end;
  // Only what changed is touched: the lines dropped at the front go, the new
  // ones are added at the end, so a busy log costs its new lines only. A
  // replaced text (or a view that fell behind the kept lines) is rebuilt.
  const bool rebuild = w.bufGeneration != c.generation || w.bufNext < c.firstLine || w.bufFirst > c.firstLine;
  if (rebuild) {
    gtk_text_buffer_set_text(buffer, "", 0);
    w.bufGeneration = c.generation;
    w.bufFirst = w.bufNext = c.firstLine;
  } else if (c.firstLine > w.bufFirst) {
    gtk_text_buffer_get_start_iter(buffer, &start);
    gtk_text_buffer_get_iter_at_line(buffer, &end, static_cast<gint>(c.firstLine - w.bufFirst));
    gtk_text_buffer_delete(buffer, &start, &end);
    w.bufFirst = c.firstLine;
  }
  // Starts after the lines already in the buffer, so none is appended twice. After a rebuild it
  // starts at firstLine.
  for (uint64_t serial = std::max(w.bufNext, c.firstLine); serial < c.nextLine; ++serial) {
    const LogLine& line = c.lines[static_cast<size_t>(serial - c.firstLine)];
    GdkRGBA color = readableColor(w.inner, line.color);
    char name[64];
    // A tag is named by its shown colour and size, so each distinct look creates one tag that
    // later lines reuse.
    std::snprintf(name, sizeof name, "c%.3f-%.3f-%.3f-%.1f", color.red, color.green, color.blue, line.fontSize);
    GtkTextTag* tag = gtk_text_tag_table_lookup(tags, name);
    if (!tag) {
      tag = gtk_text_buffer_create_tag(buffer, name, "foreground-rgba", &color, "size-points", line.fontSize,
                                       nullptr);
    }
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert_with_tags(buffer, &end, (line.text + "\n").c_str(), -1, tag, nullptr);
  }
  w.bufNext = c.nextLine;
  gtk_text_view_set_editable(GTK_TEXT_VIEW(w.inner), c.editable);
  // To the end: the scrolled window then follows it as the new lines are
  // measured (scrolling to an iter now would use heights not yet measured
  // and leave the last line cut).
  if (GtkWidget* scroll = gtk_widget_get_ancestor(w.inner, GTK_TYPE_SCROLLED_WINDOW)) {
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
    // A refill brings the view back to following its end, even if the person had scrolled up.
    g_object_set_data(G_OBJECT(adj), "qv-follow", GINT_TO_POINTER(1));
    gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj));
  }
}

// Switches the stack when it exists and updates the page buttons either way.
void GtkFormImpl::pageShown(const std::string& page) {
  if (stack_) gtk_stack_set_visible_child_name(GTK_STACK(stack_), page.c_str());
  markShownPage();
}

// Draws the control's icon centred in the area and rotated by its current angle. Symbolic icons
// take the area's style colours. With no image nothing is drawn.
gboolean GtkFormImpl::onDrawImage(GtkWidget* area, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkFormImpl*>(data);
  const std::string id = self->ids_[area];
  const Control& c = self->control(id);
  if (c.image.empty()) return FALSE;
  // The icon is fitted to the shorter side. A 24 by 24 area at scale 2 loads a 48-pixel icon.
  const int size = std::min(gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  // At the screen's scale, and symbolic icons in the theme's text colour
  // (light or dark).
  const int scale = gtk_widget_get_scale_factor(area);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon_for_scale(theme, themeIcon(c.image), size, scale,
                                                           GTK_ICON_LOOKUP_FORCE_SIZE);
  // Falls back to the theme's missing-image icon; if that is absent too, nothing is drawn.
  if (!info) info = gtk_icon_theme_lookup_icon_for_scale(theme, "image-missing", size, scale, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (!info) return FALSE;
  GdkPixbuf* icon =
      gtk_icon_info_load_symbolic_for_context(info, gtk_widget_get_style_context(area), nullptr, nullptr);
  g_object_unref(info);
  if (!icon) return FALSE;
  const double cx = gtk_widget_get_allocated_width(area) / 2.0, cy = gtk_widget_get_allocated_height(area) / 2.0;
  cairo_translate(cr, cx, cy);
  cairo_rotate(cr, self->widgets_[id].angle);
  // The pixbuf is in device pixels, so it is scaled back to logical size.
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  // Centred on the origin, so the rotation turns the icon about its middle.
  gdk_cairo_set_source_pixbuf(cr, icon, -gdk_pixbuf_get_width(icon) / 2.0, -gdk_pixbuf_get_height(icon) / 2.0);
  cairo_paint(cr);
  g_object_unref(icon);
  // Returning FALSE lets other draw handlers run too.
  return FALSE;
}

gboolean GtkFormImpl::onTick(GtkWidget* area, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<GtkFormImpl*>(data);
  auto& w = self->widgets_[self->ids_[area]];
  // One turn a second, backwards as the desktop's sync icons turn.
  const double seconds = static_cast<double>(gdk_frame_clock_get_frame_time(clock)) / 1e6;
  // The angle comes from the fractional part of the frame time, so the speed does not depend on
  // the frame rate: at 12.25 s the angle is -π/2.
  w.angle = -2 * M_PI * (seconds - std::floor(seconds));
  gtk_widget_queue_draw(area);
  // Keeps running until mirror or the destructor removes it.
  return G_SOURCE_CONTINUE;
}

}  // namespace plat
