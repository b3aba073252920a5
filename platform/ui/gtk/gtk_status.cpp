/*
 * Connects status-icon, menu and popup-panel abstractions to GTK 3. Menu models become GtkMenu
 * widgets whose leaf items store an item id and look it up again in the root model when activated.
 * GtkStatusItem forwards its look, menu and click handler to an SNI item and keeps a GtkStatusIcon
 * as a fallback, whose visibility follows whether an SNI host is present. GtkPanel builds an
 * undecorated, keep-above window with an arrow-topped rounded body, a status line on a track, a
 * grid of buttons and a web view. While the panel is visible it grabs the pointer, so a release
 * outside it is reported as a click elsewhere. Free functions create the panel and expose its
 * window and grab state to callers that hold only a PanelView.
 */
#include "platform/ui/gtk/gtk_status.h"
#include "platform/ui/gtk/gtk_toolkit.h"

#include <cmath>
#include <map>

#include "platform/ui/gtk/gtk_views.h"
#include "platform/ui/sni/status_icons.h"

namespace plat {

namespace {

// Heap-held owner of the root model, shared by every activate handler in one menu tree. The
// top-level shell's object data ties its lifetime to the shell.
struct MenuHold {
  std::shared_ptr<Menu> root;
};

// Recursively appends one widget per model item. Separators become separator items. Entries with a
// submenu become labelled items holding a new GtkMenu, filled the same way. All other entries
// become labelled items wired to activate. Disabled items stay visible but insensitive. The same
// hold is passed down, so submenu items resolve their ids against the root model.
void fill(GtkWidget* shell, MenuHold* hold, const Menu& menu) {
  for (const auto& item : menu.items()) {
    GtkWidget* w;
    if (item->isSeparator()) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(item->title().c_str());
      gtk_widget_set_sensitive(w, item->enabled());
      if (item->submenu()) {
        GtkWidget* sub = gtk_menu_new();
        fill(sub, hold, *item->submenu());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else {
        // By id: the model may have been rebuilt by the time it is chosen.
        g_object_set_data(G_OBJECT(w), "qv-id", GINT_TO_POINTER(item->id()));
        // The handler reads the id stored on the widget and searches from the root. If that id is
        // no longer in the model, nothing is activated.
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           auto* h = static_cast<MenuHold*>(data);
                           const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "qv-id"));
                           if (auto found = h->root->find(id)) found->activate();
                         }),
                         hold);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
}

// Copies a Pixmap into a new 8-bit RGB GdkPixbuf with alpha, and the caller owns the returned
// reference. Source bytes are A,R,G,B per pixel, so {0xFF,0x10,0x20,0x30} becomes R,G,B,A
// {0x10,0x20,0x30,0xFF}.
GdkPixbuf* pixbufOf(const Pixmap& p) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, p.width, p.height);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  // Pixbuf rows may be padded, so each output row starts at y * stride rather than y * width * 4.
  // The source rows are tightly packed at width * 4.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* in = &p.argb[(static_cast<size_t>(y) * p.width + x) * 4];
      guchar* out = px + y * stride + x * 4;
      out[0] = in[1];
      out[1] = in[2];
      out[2] = in[3];
      out[3] = in[0];
    }
  }
  return pb;
}

}  // namespace

// Renders a named status image at size pixels, with no overlay and no highlight, through
// statusPixmap. Returns a new pixbuf that the caller must unref.
GdkPixbuf* gtkImageFor(const std::string& name, int size) {
  return pixbufOf(statusPixmap(name, "", 0, " ", false, size));
}

// Builds a shown GtkMenu for a model. A null model yields an empty menu, but the hold is still
// attached.
GtkWidget* gtkMenuFor(const std::shared_ptr<Menu>& menu) {
  GtkWidget* shell = gtk_menu_new();
  auto* hold = new MenuHold{menu};
  // The hold goes with the menu.
  g_object_set_data_full(G_OBJECT(shell), "qv-hold", hold, +[](gpointer d) { delete static_cast<MenuHold*>(d); });
  if (menu) fill(shell, hold, *menu);
  gtk_widget_show_all(shell);
  return shell;
}

// ---- The status item ----

std::shared_ptr<GtkStatusItem> GtkStatusItem::make() {
  // Built in stages: first the SNI item and a hidden fallback icon, then the handlers, and last
  // updateFallback, which decides whether the fallback shows.
  std::shared_ptr<GtkStatusItem> item(new GtkStatusItem());
  // The result may be null. Every later use checks sni_, and usingFallback treats a null item as
  // having no host.
  item->sni_ = SniStatusItem::make({});
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  item->fallback_ = gtk_status_icon_new();
  gtk_status_icon_set_title(item->fallback_, "Quorva");
  // Starts hidden, so nothing flashes before updateFallback has checked for a host.
  gtk_status_icon_set_visible(item->fallback_, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkStatusItem* raw = item.get();
  // Handlers receive the raw pointer, not a shared_ptr. The destructor disconnects every handler
  // carrying this pointer before it releases the icon.
  g_signal_connect(item->fallback_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                     auto* self = static_cast<GtkStatusItem*>(data);
                     if (self->click_) self->click_();
                   }),
                   raw);
  // Right-click path. It notifies the model, builds a fresh menu widget each time so the menu
  // reflects the model's current state, and pops it up at the pointer. Without a menu the signal
  // is ignored.
  g_signal_connect(item->fallback_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     auto* self = static_cast<GtkStatusItem*>(data);
                     if (!self->menu_) return;
                     self->menu_->willOpen();
                     GtkWidget* m = gtkMenuFor(self->menu_);
                     // The menu is destroyed from an idle callback after it deactivates, not
                     // inside the signal, so GTK finishes its own handling first. The hold and the
                     // model reference go with it.
                     g_signal_connect(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* s, gpointer) {
                                        g_idle_add(+[](gpointer w) -> gboolean {
                                          gtk_widget_destroy(GTK_WIDGET(w));
                                          return G_SOURCE_REMOVE;
                                        }, s);
                                      }),
                                      nullptr);
                     gtk_menu_popup_at_pointer(GTK_MENU(m), nullptr);
                   }),
                   raw);
  if (item->sni_) {
    // The SNI callbacks capture a weak pointer, so the SNI item held by this object does not keep
    // it alive. After the status item is gone, the callbacks do nothing.
    std::weak_ptr<GtkStatusItem> weak = item;
    // Whenever the SNI host appears or disappears, the fallback icon's visibility is recomputed
    // from usingFallback.
    item->sni_->setHostChanged([weak](bool) {
      if (auto self = weak.lock()) self->updateFallback();
    });
    item->sni_->setClickHandler([weak] {
      auto self = weak.lock();
      if (self && self->click_) self->click_();
    });
  }
  item->updateFallback();
  return item;
}

// Handlers are disconnected before the unref, so no queued signal reaches a destroyed object.
GtkStatusItem::~GtkStatusItem() {
  if (fallback_) {
    g_signal_handlers_disconnect_by_data(fallback_, this);
    g_object_unref(fallback_);
  }
}

// True when there is no SNI item or it reports no host. Drives both fallback visibility and where
// globalRect gets its geometry.
bool GtkStatusItem::usingFallback() const { return !sni_ || !sni_->hostPresent(); }

void GtkStatusItem::updateFallback() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(fallback_, usingFallback());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The SNI item is always updated, with its icon theme path refreshed first, even when the look is
// unchanged. Only the fallback rendering is skipped when the look equals the cached look_.
void GtkStatusItem::show(const StatusItemLook& look) {
  if (sni_) {
    sni_->setIconThemePath(GtkToolkit::iconThemePath());
    sni_->show(look);
  }
  if (look == look_) return;
  look_ = look;
  // No face of its own yet: the application's icon, not an empty square.
  GdkPixbuf* pb = look.icon.empty() ? GtkToolkit::applicationIcon(22) : nullptr;
  if (!pb) pb = pixbufOf(statusPixmap(look.icon, look.overlay, 0, look.countText, look.highlighted, 22));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_from_pixbuf(fallback_, pb);
  // A count text of "" or " " gives the bare fixed title. A count such as "3" gives the title
  // followed by " (3)".
  const std::string tip = look.countText.empty() || look.countText == " " ? std::string("Quorva")
                                                                           : "Quorva (" + look.countText + ")";
  gtk_status_icon_set_tooltip_text(fallback_, tip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pb);
}

// Called both by the fallback icon's activate signal and by the SNI click. The handler may be
// empty; both callers check before calling.
void GtkStatusItem::setClickHandler(std::function<void()> handler) { click_ = std::move(handler); }

// The copy kept in menu_ is what the fallback's popup builds from. The SNI item receives the moved
// original.
void GtkStatusItem::setMenu(std::shared_ptr<Menu> menu) {
  menu_ = menu;
  if (sni_) sni_->setMenu(std::move(menu));
}

// Returns the icon's screen rectangle: from the SNI item when a host is present, otherwise from
// the fallback's geometry. Returns nullopt when GTK cannot report the geometry.
std::optional<Rect> GtkStatusItem::globalRect() const {
  if (!usingFallback()) return sni_->globalRect();
  GdkRectangle area;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool known = gtk_status_icon_get_geometry(fallback_, nullptr, &area, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!known) return std::nullopt;
  return Rect{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.width),
              static_cast<double>(area.height)};
}

// ---- The panel ----

namespace {

// The arrow: 20 wide, 8 high, its tip at (arrowX, top).
constexpr double kArrowHeight = 8, kArrowHalf = 10, kRadius = 10;
// The buttons' grid: 12 from the edges, 6 between, three to a row.
constexpr int kButtonWidth = 93;
// Column x positions are 12, 111 and 210: each step adds one 93-wide button plus a 6 px gap.
constexpr int kColumn[] = {12, 12 + kButtonWidth + 6, 12 + 2 * (kButtonWidth + 6)};
// Row tops, 38 apart; with 32-high buttons that leaves the same 6 px gap.
constexpr int kRow[] = {62, 100};
// Top of the web view. setFrame also uses it as the height above the news area when it pins the
// window size.
constexpr int kNewsTop = 142;

// GTK implementation of PanelView. enable_shared_from_this lets popUpMenu hand weak references to
// menu callbacks that may outlive the panel.
class GtkPanel : public PanelView, public std::enable_shared_from_this<GtkPanel> {
public:
  // One panel button. It holds its GtkButton (a toggle for the open-window button), its label and
  // an optional 20 px drawing area. It also caches the title, image and width, the last state set
  // or reported, and the action called with that state on click.
  struct Button {
    GtkWidget* widget = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* icon = nullptr;  // drawing area for the image
    std::string image, title;
    double width = 0;
    int state = 0;
    std::function<void(int)> action;
  };

  // Builds every child inside a GtkFixed at absolute positions. The 319x375 default size matches
  // frame_'s initial value.
  explicit GtkPanel(WebKitWebContext* context) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Sinking the floating reference lets the destructor destroy and then unref the window in a
    // known order.
    g_object_ref_sink(window_);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    gtk_window_set_title(GTK_WINDOW(window_), "Quorva");
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // An RGBA visual is used only when a compositor runs. Without one, the transparent corners
    // cleared in onDraw could not be see-through.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window_, rgba);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), 319, 375);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed_);

    track_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(track_, 200, 34);
    // Draws a stadium shape: two semicircles of radius h/2, joined by the fill of the closed path.
    // With h=34 and width 200, the straight edges run from x 17 to 183.
    g_signal_connect(track_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer) -> gboolean {
                       const double width = gtk_widget_get_allocated_width(w);
                       const double h = gtk_widget_get_allocated_height(w);
                       // A faint band of the theme's text colour: light or dark alike.
                       GdkRGBA fg;
                       gtk_style_context_get_color(gtk_widget_get_style_context(w), GTK_STATE_FLAG_NORMAL, &fg);
                       cairo_set_source_rgba(cr, fg.red, fg.green, fg.blue, 0.08);
                       cairo_arc(cr, h / 2, h / 2, h / 2, M_PI / 2, 3 * M_PI / 2);
                       cairo_arc(cr, width - h / 2, h / 2, h / 2, -M_PI / 2, M_PI / 2);
                       cairo_fill(cr);
                       return FALSE;
                     }),
                     nullptr);
    gtk_fixed_put(GTK_FIXED(fixed_), track_, 12, 18);

    // The status line on its track, then two rows of three buttons of one
    // width on even gaps, then the news.
    addButton(PanelButton::kSync, "", 14, 20, true);
    addButton(PanelButton::kStart, "启动台", kColumn[0], kRow[0], false);
    addButton(PanelButton::kOpenDir, "同步文件夹", kColumn[1], kRow[0], false);
    addButton(PanelButton::kTrans, "传输列表", kColumn[2], kRow[0], false);
    addButton(PanelButton::kMessage, "消息", kColumn[0], kRow[1], false);
    addButton(PanelButton::kOpenWindow, "工具栏", kColumn[1], kRow[1], true);
    // The menu button: the status menu pops up under it.
    addButton(PanelButton::kSetting, "菜单", kColumn[2], kRow[1], true);
    // Set after addButton, so it replaces the empty default image.
    buttons_[PanelButton::kSetting].image = "btnPopMenu";
    // Sync, start and open-folder begin insensitive; setButtonEnabled can turn them on later.
    for (auto& [which, b] : buttons_) gtk_widget_set_sensitive(b.widget, which != PanelButton::kSync &&
                                                                             which != PanelButton::kStart &&
                                                                             which != PanelButton::kOpenDir);

    // The web view is inset one pixel on each side to stay inside the outline. Its height is what
    // lies below the news top: 375 - 142 - 2 = 231.
    web_ = std::dynamic_pointer_cast<GtkWebViewImpl>(GtkWebViewImpl::make(context));
    gtk_widget_set_size_request(web_->widget(), 317, 375 - kNewsTop - 2);
    gtk_fixed_put(GTK_FIXED(fixed_), web_->widget(), 1, kNewsTop);

    // The window is app-paintable, so onDraw paints the whole background, shaped around arrowX_.
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkPanel::onDraw), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer data) -> gboolean {
                       auto* self = static_cast<GtkPanel*>(data);
                       // Only Escape is consumed. Other keys pass on to focused children such as
                       // the web view.
                       if (e->keyval != GDK_KEY_Escape) return FALSE;
                       if (self->cancel_) self->cancel_();
                       return TRUE;
                     }),
                     this);
    // Reports resignKey only while the panel is visible and no popUpMenu menu is open.
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* self = static_cast<GtkPanel*>(data);
                       // A menu popped up from the panel takes the keyboard for a moment.
                       if (!self->menuOpen_ && self->isVisible() && self->resignKey_) self->resignKey_();
                       return FALSE;
                     }),
                     this);
    // A click elsewhere closes the panel: while it shows it holds the
    // pointer (our own windows still get their events), so a release outside
    // it reaches it.
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    // Tries to grab on map. scheduleGrab retries, because the window may not be viewable yet.
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<GtkPanel*>(data)->scheduleGrab();
                       return FALSE;
                     }),
                     this);
    // While the grab is held, releases anywhere reach this window. A release inside its screen
    // bounds only re-attempts the grab; one outside reports a click elsewhere and is consumed.
    // Both are ignored while a menu is open or the panel is hidden.
    g_signal_connect(window_, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                       auto* self = static_cast<GtkPanel*>(data);
                       if (self->menuOpen_ || !self->isVisible()) return FALSE;
                       if (self->contains(e->x_root, e->y_root)) {
                         self->scheduleGrab();  // a press inside may have moved it
                         return FALSE;
                       }
                       self->elsewhere();
                       return TRUE;
                     }),
                     this);
    // Only clears the record. The seat is no longer held by us, so ungrab must not release it
    // later.
    g_signal_connect(window_, "grab-broken-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       // Taken by a window of ours or another application's: the
                       // loss of the keyboard, or the next release outside, closes.
                       static_cast<GtkPanel*>(data)->grabbed_ = nullptr;
                       return FALSE;
                     }),
                     this);
    // A window-manager close notifies willClose_, then hides the window instead of destroying it,
    // so show can reuse it.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* self = static_cast<GtkPanel*>(data);
                       if (self->willClose_) self->willClose_();
                       gtk_widget_hide(self->window_);
                       return TRUE;
                     }),
                     this);
    // Fires on moves as well as resizes, and each one notifies resized_.
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* self = static_cast<GtkPanel*>(data);
                       if (self->resized_) self->resized_();
                       return FALSE;
                     }),
                     this);
    gtk_widget_show_all(fixed_);
  }

  // Timers are removed first, so no callback runs during teardown. Then the pointer is released,
  // and every handler connected with this as data is disconnected, on the window and on each
  // button and icon. Only then is the window destroyed.
  ~GtkPanel() override {
    if (grabTimer_) g_source_remove(grabTimer_);
    ungrab();
    if (spinner_) g_source_remove(spinner_);
    g_signal_handlers_disconnect_by_data(window_, this);
    for (auto& [which, b] : buttons_) {
      g_signal_handlers_disconnect_by_data(b.widget, this);
      if (b.icon) g_signal_handlers_disconnect_by_data(b.icon, this);
    }
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }


  // Sizes the web view to the frame width minus 2 and the frame height minus 126. Equal min and
  // max geometry hints then pin the window to that width by kNewsTop plus the news height, before
  // it is resized and moved. For example, a 319-wide frame gives a 317-wide web view.
  void setFrame(Rect f) override {
    frame_ = f;
    const int width = static_cast<int>(f.width), newsHeight = static_cast<int>(f.height) - 126;
    gtk_widget_set_size_request(web_->widget(), width - 2, newsHeight);
    // The size is the panel's whatever the page inside holds: a web view
    // asks for its page's whole height, which a window sized to what its
    // children ask would take (the news list would push the panel down the
    // screen instead of scrolling).
    GdkGeometry size{};
    size.min_width = size.max_width = width;
    size.min_height = size.max_height = kNewsTop + newsHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &size,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(GTK_WINDOW(window_), width, kNewsTop + newsHeight);
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(f.x), static_cast<int>(f.y));
    // Notifies immediately, even though configure-event fires again once the window manager
    // applies the change.
    if (resized_) resized_();
  }
  Rect frame() const override { return frame_; }
  // Only stores the value and redraws. onDraw puts the arrow tip at this x, in window coordinates.
  void setArrowX(long x) override {
    arrowX_ = x;
    gtk_widget_queue_draw(window_);
  }
  long arrowX() const override { return arrowX_; }
  // gtk_window_present raises and focuses the window. The grab is attempted afterwards, because a
  // hidden window cannot be grabbed.
  void show() override {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    scheduleGrab();
  }
  // Releases the grab before hiding, so the pointer is not left held by an unmapped window.
  void orderOut() override {
    ungrab();
    gtk_widget_hide(window_);
  }
  bool isVisible() const override { return gtk_widget_get_visible(window_); }

  // operator[] creates an entry for a button never added. Its null label is then skipped.
  void setButtonTitle(PanelButton which, const std::string& title) override {
    auto& b = buttons_[which];
    b.title = title;
    if (b.label) gtk_label_set_text(GTK_LABEL(b.label), title.c_str());
  }
  // at() throws for a button that was never added, unlike the setters.
  std::string buttonTitle(PanelButton which) const override { return buttons_.at(which).title; }
  void setButtonImage(PanelButton which, const std::string& image) override {
    auto& b = buttons_[which];
    b.image = image;
    if (b.icon) gtk_widget_queue_draw(b.icon);
  }
  std::string buttonImage(PanelButton which) const override { return buttons_.at(which).image; }
  // A height of -1 keeps the button's natural height; only the width is forced.
  void setButtonWidth(PanelButton which, double width) override {
    auto& b = buttons_[which];
    b.width = width;
    gtk_widget_set_size_request(b.widget, static_cast<int>(width), -1);
  }
  double buttonWidth(PanelButton which) const override { return buttons_.at(which).width; }
  void setButtonEnabled(PanelButton which, bool enabled) override {
    gtk_widget_set_sensitive(buttons_[which].widget, enabled);
  }
  bool buttonEnabled(PanelButton which) const override { return gtk_widget_get_sensitive(buttons_.at(which).widget); }
  // settingState_ suppresses the clicked signal that set_active emits, so a programmatic change
  // never calls the action. Non-toggle buttons only store the state.
  void setButtonState(PanelButton which, int state) override {
    auto& b = buttons_[which];
    b.state = state;
    if (GTK_IS_TOGGLE_BUTTON(b.widget)) {
      settingState_ = true;
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b.widget), state != 0);
      settingState_ = false;
    }
  }
  int buttonState(PanelButton which) const override { return buttons_.at(which).state; }
  void setButtonTooltip(PanelButton which, const std::string& text) override {
    gtk_widget_set_tooltip_text(buttons_[which].widget, text.c_str());
  }
  void setButtonAction(PanelButton which, std::function<void(int)> action) override {
    buttons_[which].action = std::move(action);
  }
  void setTrackWidth(double width) override { gtk_widget_set_size_request(track_, static_cast<int>(width), 34); }
  // A non-empty image starts a 125 ms timer that turns the overlay by -π/4 per tick, one full turn
  // per second. fmod keeps the angle within (-2π, 2π). An empty image stops the timer and resets
  // the angle. Switching from one image to another keeps the running timer.
  void setRotation(const std::string& image) override {
    rotation_ = image;
    if (!image.empty() && !spinner_) {
      spinner_ = g_timeout_add(125, +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkPanel*>(data);
        self->angle_ = std::fmod(self->angle_ - 2 * M_PI / 8, 2 * M_PI);
        gtk_widget_queue_draw(self->buttons_[PanelButton::kSync].icon);
        return G_SOURCE_CONTINUE;
      }, this);
    } else if (image.empty() && spinner_) {
      g_source_remove(spinner_);
      spinner_ = 0;
      angle_ = 0;
    }
    gtk_widget_queue_draw(buttons_[PanelButton::kSync].icon);
  }
  std::string rotation() const override { return rotation_; }
  std::shared_ptr<WebView> webView() override { return web_; }

  // Sets menuOpen_, so grab, focus-out and release handling stand aside while the menu is up. Pops
  // the menu below the given button with their left edges aligned.
  void popUpMenu(const std::shared_ptr<Menu>& menu, PanelButton at) override {
    if (!menu) return;
    menu->willOpen();
    GtkWidget* m = gtkMenuFor(menu);
    menuOpen_ = true;
    std::weak_ptr<GtkPanel> weak = shared_from_this();
    // This heap copy is owned by the signal closure; its destroy notify frees it when the menu
    // widget is destroyed.
    auto* heap = new std::weak_ptr<GtkPanel>(weak);
    // On deactivate, clears menuOpen_ if the panel still exists and destroys the menu from an idle
    // callback. A later idle then retries the grab, using its own weak-pointer copy that is freed
    // after that idle runs.
    g_signal_connect_data(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* s, gpointer data) {
                            auto weak = *static_cast<std::weak_ptr<GtkPanel>*>(data);
                            if (auto self = weak.lock()) self->menuOpen_ = false;
                            g_idle_add(+[](gpointer w) -> gboolean {
                              gtk_widget_destroy(GTK_WIDGET(w));
                              return G_SOURCE_REMOVE;
                            }, s);
                            // The pointer back once the menu has let it go.
                            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer d) -> gboolean {
                              if (auto self = static_cast<std::weak_ptr<GtkPanel>*>(d)->lock()) self->scheduleGrab();
                              return G_SOURCE_REMOVE;
                            }, new std::weak_ptr<GtkPanel>(weak),
                            +[](gpointer d) { delete static_cast<std::weak_ptr<GtkPanel>*>(d); });
                          }),
                          heap, +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkPanel>*>(data); },
                          G_CONNECT_DEFAULT);
    gtk_menu_popup_at_widget(GTK_MENU(m), buttons_[at].widget, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  void setCancel(std::function<void()> h) override { cancel_ = std::move(h); }
  void setResignKey(std::function<void()> h) override { resignKey_ = std::move(h); }
  void setWillClose(std::function<void()> h) override { willClose_ = std::move(h); }
  void setResized(std::function<void()> h) override { resized_ = std::move(h); }
  void setClickElsewhere(std::function<void()> h) override { clickElsewhere_ = std::move(h); }
  // The panel holds the pointer (for a click elsewhere).
  bool holdsPointer() const { return grabbed_ != nullptr; }

  GtkWidget* window() const { return window_; }

private:
  // Grabs every pointing device on the default seat with owner events on, so our own windows still
  // get their events. Records the seat only on success. Does nothing when already grabbed, while a
  // menu is open, when hidden, or before the window is realized.
  void grab() {
    if (grabbed_ || menuOpen_ || !isVisible()) return;
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    if (!gw || !seat) return;
    const GdkGrabStatus status =
        gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr, nullptr, nullptr, nullptr);
    if (status == GDK_GRAB_SUCCESS) grabbed_ = seat;
  }
  // The server takes the grab once the window is viewable, which may be a
  // moment after it is mapped: tried a few times.
  void scheduleGrab() {
    // Tries once now. Only if that fails and no retry is pending does it start a 50 ms timer. The
    // timer retries up to 40 times, about two seconds, and stops early once grabbed or hidden.
    grab();
    if (grabbed_ || grabTimer_) return;
    grabTries_ = 0;
    grabTimer_ = g_timeout_add(50, +[](gpointer data) -> gboolean {
      auto* self = static_cast<GtkPanel*>(data);
      self->grab();
      if (self->grabbed_ || !self->isVisible() || ++self->grabTries_ >= 40) {
        self->grabTimer_ = 0;
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }, this);
  }
  void ungrab() {
    // Does nothing when not grabbed, so orderOut, the destructor and repeated calls are harmless.
    if (!grabbed_) return;
    GdkSeat* seat = grabbed_;
    grabbed_ = nullptr;
    gdk_seat_ungrab(seat);
  }
  // Hit test in root coordinates against the window's origin and size; the right and bottom edges
  // count as outside. With origin (100,50) and width 319, x from 100 to 418 is inside.
  bool contains(double x, double y) const {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return false;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    return x >= ox && y >= oy && x < ox + gdk_window_get_width(gw) && y < oy + gdk_window_get_height(gw);
  }
  void elsewhere() {
    // The handler is copied before the call, so it can replace itself through setClickElsewhere
    // without destroying the function that is running.
    auto h = clickElsewhere_;
    if (h) h();
  }

  // Builds a button from an optional 20x20 drawing area and a label in a horizontal box. Tags the
  // widget and the icon with the button id, places the button, and stores a copy in buttons_. Grid
  // buttons are 93x32 with centred content; sync keeps its natural size and no relief.
  void addButton(PanelButton which, const char* title, int x, int y, bool withImage) {
    Button b;
    b.widget = which == PanelButton::kOpenWindow ? gtk_toggle_button_new() : gtk_button_new();
    // The sync button lies on its track; the others look like buttons.
    gtk_button_set_relief(GTK_BUTTON(b.widget), which == PanelButton::kSync ? GTK_RELIEF_NONE : GTK_RELIEF_NORMAL);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (which != PanelButton::kSync) {
      gtk_widget_set_size_request(b.widget, kButtonWidth, 32);
      gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    }
    if (withImage) {
      b.icon = gtk_drawing_area_new();
      gtk_widget_set_size_request(b.icon, 20, 20);
      g_object_set_data(G_OBJECT(b.icon), "qv-button", GINT_TO_POINTER(static_cast<int>(which)));
      // The draw handler reads the button's current image through the tag, so setButtonImage only
      // needs to queue a redraw. The sync button also draws the rotation image, turned by angle_.
      g_signal_connect(b.icon, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkPanel*>(data);
                         auto which = static_cast<PanelButton>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "qv-button")));
                         const Button& b = self->buttons_[which];
                         paintImage(cr, b.image, 20);
                         if (which == PanelButton::kSync && !self->rotation_.empty()) {
                           paintImage(cr, self->rotation_, 20, self->angle_);
                         }
                         return FALSE;
                       }),
                       this);
      gtk_box_pack_start(GTK_BOX(box), b.icon, FALSE, FALSE, 0);
    }
    b.label = gtk_label_new(title);
    // The status line reads first.
    if (which == PanelButton::kSync) {
      PangoAttrList* bold = pango_attr_list_new();
      pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
      gtk_label_set_attributes(GTK_LABEL(b.label), bold);
      pango_attr_list_unref(bold);
    }
    gtk_box_pack_start(GTK_BOX(box), b.label, FALSE, FALSE, 0);
    b.title = title;
    gtk_container_add(GTK_CONTAINER(b.widget), box);
    g_object_set_data(G_OBJECT(b.widget), "qv-button", GINT_TO_POINTER(static_cast<int>(which)));
    // Finds the button by its tag at click time. Toggles report 1 or 0 from their active state;
    // other buttons report the last stored state. The action is copied before it is called.
    g_signal_connect(b.widget, "clicked", G_CALLBACK(+[](GtkButton* w, gpointer data) {
                       auto* self = static_cast<GtkPanel*>(data);
                       if (self->settingState_) return;
                       auto which = static_cast<PanelButton>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "qv-button")));
                       Button& b = self->buttons_[which];
                       if (GTK_IS_TOGGLE_BUTTON(w)) b.state = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? 1 : 0;
                       auto action = b.action;
                       if (action) action(b.state);
                     }),
                     this);
    gtk_fixed_put(GTK_FIXED(fixed_), b.widget, x, y);
    // Stored by value. The map keeps only widget pointers; the window owns the widgets through its
    // container.
    buttons_[which] = b;
  }

  // Clears the whole window to transparent with the SOURCE operator. Then it outlines the body,
  // inset 1 px: the arrow tip at (arrowX_, 1), a base 20 wide at y=9, and corners of radius 10.
  static gboolean onDraw(GtkWidget* w, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    const double width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // Inset by one; the arrow at the top, the body under it with round corners.
    const double left = 1, right = width - 1, top = 1, bottom = height - 1, body = top + kArrowHeight;
    const double ax = static_cast<double>(self->arrowX_);
    cairo_new_path(cr);
    cairo_move_to(cr, ax, top);
    cairo_line_to(cr, ax + kArrowHalf, body);
    cairo_line_to(cr, right - kRadius, body);
    // Both control points sit on the corner point, giving a rounded corner that spans 10 px on
    // each side.
    cairo_curve_to(cr, right, body, right, body, right, body + kRadius);
    cairo_line_to(cr, right, bottom - kRadius);
    cairo_curve_to(cr, right, bottom, right, bottom, right - kRadius, bottom);
    cairo_line_to(cr, left + kRadius, bottom);
    cairo_curve_to(cr, left, bottom, left, bottom, left, bottom - kRadius);
    cairo_line_to(cr, left, body + kRadius);
    cairo_curve_to(cr, left, body, left, body, left + kRadius, body);
    cairo_line_to(cr, ax - kArrowHalf, body);
    cairo_close_path(cr);
    // The theme's window colour and a hairline of its text colour.
    GtkStyleContext* sc = gtk_widget_get_style_context(w);
    // Defaults to opaque white when the theme has no theme_bg_color. The body is filled at 0.97
    // alpha and outlined with the text colour at 0.3 alpha.
    GdkRGBA bg{1, 1, 1, 1}, fg;
    gtk_style_context_lookup_color(sc, "theme_bg_color", &bg);
    gtk_style_context_get_color(sc, GTK_STATE_FLAG_NORMAL, &fg);
    cairo_set_source_rgba(cr, bg.red, bg.green, bg.blue, 0.97);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, fg.red, fg.green, fg.blue, 0.3);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    return FALSE;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* track_ = nullptr;
  // Filled by the constructor, one entry per button; the draw and click handlers look buttons up
  // here by tag.
  std::map<PanelButton, Button> buttons_;
  std::shared_ptr<GtkWebViewImpl> web_;
  // The last frame given to setFrame. Its initial value matches the default window size.
  Rect frame_{0, 0, 319, 375};
  // The arrow tip's x in window coordinates, read on every draw.
  long arrowX_ = 160;
  std::string rotation_;
  // Source id of the rotation timer, 0 when none runs. The destructor removes it.
  guint spinner_ = 0;
  double angle_ = 0;
  // menuOpen_ is true from popUpMenu until that menu deactivates. settingState_ is true only while
  // setButtonState changes a toggle.
  bool menuOpen_ = false, settingState_ = false;
  std::function<void()> cancel_, resignKey_, willClose_, resized_, clickElsewhere_;
  // The seat holding the grab, or null when there is no grab or it was broken.
  GdkSeat* grabbed_ = nullptr;
  guint grabTimer_ = 0;
  // Timer retries so far in the current scheduleGrab round, reset each time a round starts.
  int grabTries_ = 0;
};

}  // namespace

// Returned through the PanelView interface; the helpers below recover the GTK type with a dynamic
// cast.
std::shared_ptr<PanelView> makeGtkPanel(WebKitWebContext* context) { return std::make_shared<GtkPanel>(context); }

// Returns null when the panel is not a GtkPanel.
GtkWidget* gtkPanelWindow(const std::shared_ptr<PanelView>& panel) {
  auto p = std::dynamic_pointer_cast<GtkPanel>(panel);
  return p ? p->window() : nullptr;
}

// Returns false for a null panel or one that is not a GtkPanel.
bool gtkPanelHoldsPointer(const std::shared_ptr<PanelView>& panel) {
  auto p = std::dynamic_pointer_cast<GtkPanel>(panel);
  return p && p->holdsPointer();
}

}  // namespace plat
