// Windows and the check list over GTK 3.
#include <algorithm>
#include <cstdio>

#include "platform/foundation/format.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/gtk/gtk_toolkit.h"
#include "platform/ui/gtk/gtk_views.h"

namespace plat {

// ---- Window ----

namespace {

// Picks the monitor holding the window once it has a GDK window. Before that, or when no monitor
// matches, it falls back to the primary monitor and then to the display's first one. It returns
// null only when the display reports no monitors, which callers take as nothing to fit.
GdkMonitor* monitorOf(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// The frame as shown (title bar and border included) against the work
// area: smaller where it is larger, then moved inside.
void fitShown(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkMonitor* monitor = monitorOf(window);
  // With no GDK window there are no frame extents to measure, so nothing is done; the map-event
  // handler calls this again once the window is shown.
  if (!gdk || !monitor) return;
  GdkRectangle area, frame;
  gdk_monitor_get_workarea(monitor, &area);
  gdk_window_get_frame_extents(gdk, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  // How far the frame exceeds the work area on each axis. For example, a 1000-high frame on a
  // 900-high area gives overH 100, so the client height shrinks by the same 100, since the title
  // bar and border keep their size. Only a resizable window shrinks; a fixed-size one is only
  // moved.
  const int overW = frame.width - area.width, overH = frame.height - area.height;
  if ((overW > 0 || overH > 0) && gtk_window_get_resizable(GTK_WINDOW(window))) {
    width -= std::max(0, overW);
    height -= std::max(0, overH);
    gtk_window_resize(GTK_WINDOW(window), std::max(1, width), std::max(1, height));
    // The frame is shrunk by the same amounts, so the placement below works from the size the
    // window is about to take, not the one it still has.
    frame.width -= std::max(0, overW);
    frame.height -= std::max(0, overH);
  }
  // First the right and bottom edges are pulled inside the area, then the left and top edges.
  // Where the frame is still larger than the area, the second clamp wins and the top-left stays
  // visible. For example, area x 0 width 1920 and frame x 1800 width 400 give min(1800, 1520) =
  // 1520.
  int x = std::min(frame.x, area.x + area.width - frame.width), y = std::min(frame.y, area.y + area.height - frame.height);
  x = std::max(x, area.x);
  y = std::max(y, area.y);
  // The window's own position can differ from the frame's origin by the decorations. So the needed
  // shift (x - frame.x) is added to the current position, instead of moving the window to x
  // itself.
  if (x != frame.x || y != frame.y) {
    int wx = 0, wy = 0;
    gtk_window_get_position(GTK_WINDOW(window), &wx, &wy);
    gtk_window_move(GTK_WINDOW(window), wx + x - frame.x, wy + y - frame.y);
  }
}

}  // namespace

void keepOnScreen(GtkWidget* window) {
  // The flag makes repeated calls, one per show(), connect the handler only once; only whether the
  // value is non-null matters.
  if (g_object_get_data(G_OBJECT(window), "qv-on-screen")) return;
  g_object_set_data(G_OBJECT(window), "qv-on-screen", window);
  // Runs at every mapping, so a window hidden and shown again is fitted again. FALSE lets other
  // map-event handlers run too.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     fitShown(w);
                     return FALSE;
                   }),
                   nullptr);
  // Before it shows: its size within the screen already, as far as known.
  GdkMonitor* monitor = monitorOf(window);
  // A window already mapped has been fitted by the handler; only a window not yet shown can have
  // its default size adjusted here.
  if (!monitor || gtk_widget_get_mapped(window)) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
  // What the frame adds: a title bar of its own, a border.
  int extra = 10;
  if (GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(window))) {
    int least = 0, natural = 0;
    gtk_widget_get_preferred_height(bar, &least, &natural);
    extra += natural;
  }
  // This only ever shrinks the default. A height of -1 (none given) is never too large, so such a
  // window stays as tall as its content.
  if (width > area.width - 10 || height > area.height - extra) {
    gtk_window_set_default_size(GTK_WINDOW(window), std::min(width, area.width - 10),
                                std::min(height, area.height - extra));
  }
}

// installStyle runs first so the widgets made here get the style sheet. The window is ref-sunk, so
// window_ stays a valid pointer after it is destroyed, until the destructor's unref. The signal
// handlers get the raw pointer and are disconnected in the destructor.
std::shared_ptr<GtkWindowImpl> GtkWindowImpl::make(const WindowSpec& spec) {
  installStyle();
  std::shared_ptr<GtkWindowImpl> w(new GtkWindowImpl());
  w->name_ = spec.name;
  if (spec.about) {
    // The desktop's own about window; our content and buttons map onto its fields.
    w->about_ = true;
    w->window_ = GTK_WIDGET(g_object_ref_sink(gtk_about_dialog_new()));
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(w->window_);
    gtk_window_set_title(GTK_WINDOW(w->window_), spec.title.c_str());
    gtk_about_dialog_set_program_name(about, "Quorva");
    if (GdkPixbuf* logo = GtkToolkit::applicationIcon(128)) {
      gtk_about_dialog_set_logo(about, logo);
      g_object_unref(logo);
    } else {
      gtk_about_dialog_set_logo_icon_name(about, "quorva");
    }
    gtk_about_dialog_set_copyright(about, "© 2026 Quorva");
    gtk_about_dialog_set_license_type(about, GTK_LICENSE_CUSTOM);
    gtk_about_dialog_set_license(about, "Quorva 客户端，保留所有权利。");
    gtk_about_dialog_set_wrap_license(about, TRUE);
    // Any response of the about dialog, its own close button included, goes through close(), so
    // willClose runs as it does for other windows.
    g_signal_connect(w->window_, "response", G_CALLBACK(+[](GtkDialog*, int, gpointer self) {
                       static_cast<GtkWindowImpl*>(self)->close();
                     }),
                     w.get());
    // A click on the about dialog's link runs the first added action. With no action, FALSE leaves
    // the dialog's default handling. The action runs later from the main loop, because it may
    // close the window. The weak pointer skips it if the window is gone by then.
    g_signal_connect(w->window_, "activate-link", G_CALLBACK(+[](GtkAboutDialog*, gchar*, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkWindowImpl*>(self);
                       if (me->actions_.empty()) return FALSE;
                       std::weak_ptr<GtkWindowImpl> weak = me->shared_from_this();
                       MainThread::perform([weak] {
                         if (auto w = weak.lock(); w && !w->actions_.empty() && w->actions_[0]) w->actions_[0]();
                       });
                       return TRUE;
                     }),
                     w.get());
  } else {
    w->window_ = GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    gtk_window_set_title(GTK_WINDOW(w->window_), spec.title.c_str());
    // No height: as tall as the content needs.
    gtk_window_set_default_size(GTK_WINDOW(w->window_), static_cast<int>(spec.size.width),
                                spec.size.height > 0 ? static_cast<int>(spec.size.height) : -1);
    // A column of the overlay and the button row. The overlay expands and holds both the body and
    // the notice over it; the button row is packed at the end.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    w->overlay_ = gtk_overlay_new();
    gtk_widget_set_vexpand(w->overlay_, TRUE);
    gtk_box_pack_start(GTK_BOX(box), w->overlay_, TRUE, TRUE, 0);
    w->notice_ = gtk_label_new("");
    gtk_widget_set_halign(w->notice_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(w->notice_, GTK_ALIGN_CENTER);
    // no_show_all keeps show_all on the box from showing the empty notice or the empty button row.
    // setNotice and addButton show them once they have content.
    gtk_widget_set_no_show_all(w->notice_, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay_), w->notice_);
    w->buttons_ = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(w->buttons_), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(w->buttons_), 12);
    // An 18-pixel margin around the buttons, except on top, where the content above already ends.
    g_object_set(w->buttons_, "margin", 18, nullptr);
    gtk_widget_set_margin_top(w->buttons_, 0);
    gtk_widget_set_no_show_all(w->buttons_, TRUE);
    gtk_box_pack_end(GTK_BOX(box), w->buttons_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(w->window_), box);
    gtk_widget_show_all(box);
    if (spec.dialog) gtk_window_set_type_hint(GTK_WINDOW(w->window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (spec.fixedSize) {
      // Its size is what the content asks, at least the one given.
      gtk_widget_set_size_request(box, static_cast<int>(spec.size.width),
                                  spec.size.height > 0 ? static_cast<int>(spec.size.height) : -1);
      gtk_window_set_resizable(GTK_WINDOW(w->window_), FALSE);
    }
  }
  // The close button goes through onDelete and close(). Destruction from elsewhere comes through
  // onDestroy. Both paths end in closed(), which runs willClose once.
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(onDelete), w.get());
  g_signal_connect(w->window_, "destroy", G_CALLBACK(onDestroy), w.get());
  g_signal_connect(w->window_, "configure-event", G_CALLBACK(onConfigure), w.get());
  g_signal_connect(w->window_, "window-state-event", G_CALLBACK(onState), w.get());
  return w;
}

void GtkWindowImpl::useHeaderBar(GtkWidget* custom) {
  // The title bar can only be swapped before realization, so later calls leave the window as it
  // is. The about dialog keeps its own layout.
  if (about_ || gtk_widget_get_realized(window_)) return;
  if (!header_) {
    header_ = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_), TRUE);
    // The header starts with the window's current title; setTitle keeps both in step afterwards.
    gtk_header_bar_set_title(GTK_HEADER_BAR(header_), gtk_window_get_title(GTK_WINDOW(window_)));
    gtk_widget_show(header_);
    gtk_window_set_titlebar(GTK_WINDOW(window_), header_);
  }
  if (custom) {
    // A widget may have only one parent, so the custom title is first taken out of any former one.
    if (GtkWidget* old = gtk_widget_get_parent(custom)) gtk_container_remove(GTK_CONTAINER(old), custom);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header_), custom);
    gtk_widget_show_all(custom);
  }
}

GtkWindowImpl::~GtkWindowImpl() {
  // The handlers are disconnected first, so destroying the window here never calls back into an
  // object being destroyed. If the window was already destroyed (closed_), only the reference
  // taken in make is dropped.
  g_signal_handlers_disconnect_by_data(window_, this);
  if (!closed_) gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void GtkWindowImpl::show() {
  if (closed_) return;
  // The form's page buttons are made after the form was set: shown in the header now.
  if (auto f = std::dynamic_pointer_cast<GtkFormImpl>(form_);
      f && f->switcher() && header_ && !gtk_header_bar_get_custom_title(GTK_HEADER_BAR(header_))) {
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header_), f->switcher());
    gtk_widget_show_all(f->switcher());
  }
  // The about dialog is left to place itself.
  if (!about_) keepOnScreen(window_);
  gtk_widget_show(window_);
  // present also raises and focuses a window that is already shown.
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkWindowImpl::orderOut() {
  if (!closed_) gtk_widget_hide(window_);
}

void GtkWindowImpl::closed() {
  if (closed_) return;
  // closed_ is set before the handler runs. A close() or destroy from inside the handler then
  // returns early, so willClose runs at most once.
  closed_ = true;
  // The handler may let go of the last owner of this window.
  auto keep = shared_from_this();
  // The handler is moved out and cleared, so its captures are released once it has run.
  auto handler = std::move(willClose_);
  willClose_ = nullptr;
  if (handler) handler();
}

void GtkWindowImpl::close() {
  if (closed_) return;
  auto keep = shared_from_this();
  // The handler runs while the widget still exists. The destroy signal that follows finds closed_
  // set and does nothing.
  closed();
  gtk_widget_destroy(window_);
}

gboolean GtkWindowImpl::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->close();
  // TRUE stops GTK's default destruction, since close() has destroyed the window already.
  return TRUE;
}

void GtkWindowImpl::onDestroy(GtkWidget*, gpointer data) {
  // Destroyed with its parent (a sheet), or by the desktop.
  static_cast<GtkWindowImpl*>(data)->closed();
}

gboolean GtkWindowImpl::onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Each configure event saves the frame as "x y width height" under the key that
  // setFrameAutosaveName reads; without a name nothing is saved.
  if (!self->autosave_.empty()) {
    UserDefaults::standard().setObject("NSWindow Frame " + self->autosave_,
                                       Value(format("%d %d %d %d", event->x, event->y, event->width, event->height)));
  }
  // resized runs on size changes only, not on moves. The last size starts at 0, so the first
  // configure event always counts.
  if (event->width != self->lastWidth_ || event->height != self->lastHeight_) {
    self->lastWidth_ = event->width;
    self->lastHeight_ = event->height;
    if (self->resized_) self->resized_();
  }
  return FALSE;
}

gboolean GtkWindowImpl::onState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // These flags mirror the newest state, so isFullScreen and isMiniaturized answer without asking
  // GTK.
  self->fullScreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

bool GtkWindowImpl::isVisible() const { return !closed_ && gtk_widget_get_visible(window_); }

std::string GtkWindowImpl::title() const {
  const gchar* t = gtk_window_get_title(GTK_WINDOW(window_));
  return t ? t : "";
}

void GtkWindowImpl::setTitle(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  if (header_) gtk_header_bar_set_title(GTK_HEADER_BAR(header_), title.c_str());
}

// The frame height minus the client height, that is, the desktop's title bar and border. A header
// bar is drawn inside the client, so it is not part of the difference. Before realization this is
// 0.
double GtkWindowImpl::titleBarHeight() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return 0;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  const int inner = gdk_window_get_height(gdk);
  return frame.height > inner ? frame.height - inner : 0;
}

// Reported as a frame: the client height plus the title bar. setSize takes the title bar off
// again, so setSize(size()) keeps the window's size.
Size GtkWindowImpl::size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {double(w), double(h) + titleBarHeight()};
}

void GtkWindowImpl::setSize(Size frame) {
  const int w = std::max(1, static_cast<int>(frame.width));
  const int h = std::max(1, static_cast<int>(frame.height - titleBarHeight()));
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  // Before realization a resize may not carry into the first show, so the default size is set too.
  if (!gtk_widget_get_realized(window_)) gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
}

void GtkWindowImpl::deminiaturize() { gtk_window_deiconify(GTK_WINDOW(window_)); }

void GtkWindowImpl::setFloating(bool floating) { gtk_window_set_keep_above(GTK_WINDOW(window_), floating); }

void GtkWindowImpl::setFrameAutosaveName(const std::string& name) {
  autosave_ = name;
  const std::string saved = UserDefaults::standard().stringForKey("NSWindow Frame " + name);
  int x, y, w, h;
  // A saved frame applies only when all four numbers parse and the size is positive. An empty or
  // malformed entry leaves the window unchanged, and the name stays set, so later configure events
  // save.
  if (std::sscanf(saved.c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4 && w > 0 && h > 0) {
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
  }
}

void GtkWindowImpl::setTopLeft(Point p) {
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(p.x), static_cast<int>(p.y));
}

Point GtkWindowImpl::topLeft() const {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return {double(x), double(y)};
}

void GtkWindowImpl::setBody(GtkWidget* body) {
  // The about dialog has no overlay, so bodies are ignored there.
  if (!overlay_) return;
  // Removing the old body drops the overlay's reference to it. A body its owner also references
  // (the web view, check list and form keep theirs) survives the removal.
  if (body_ && body_ != body) gtk_container_remove(GTK_CONTAINER(overlay_), body_);
  body_ = body;
  // A body already in the overlay is not added twice; one inside another container is taken out of
  // it first.
  if (body && gtk_widget_get_parent(body) != overlay_) {
    if (GtkWidget* old = gtk_widget_get_parent(body)) gtk_container_remove(GTK_CONTAINER(old), body);
    gtk_container_add(GTK_CONTAINER(overlay_), body);
  }
  if (body) gtk_widget_show_all(body);
}

void GtkWindowImpl::setContent(std::shared_ptr<WebView> view) {
  content_ = view;
  auto gtkView = std::dynamic_pointer_cast<GtkWebViewImpl>(view);
  // One window style for the whole program: a header bar over a page too.
  if (gtkView) useHeaderBar(nullptr);
  // A view that isn't the GTK web view, or null, leaves the window with no body.
  setBody(gtkView ? gtkView->widget() : nullptr);
}

void GtkWindowImpl::setCheckList(std::shared_ptr<CheckList> list) {
  checkList_ = list;
  auto gtkList = std::dynamic_pointer_cast<GtkCheckListImpl>(list);
  if (gtkList) useHeaderBar(nullptr);
  setBody(gtkList ? gtkList->widget() : nullptr);
}

void GtkWindowImpl::setForm(std::shared_ptr<Form> form) {
  form_ = form;
  auto gtkForm = std::dynamic_pointer_cast<GtkFormImpl>(form);
  // A form is a window of our own controls: a header bar, with the form's
  // page switcher as its title when it has one.
  if (gtkForm) useHeaderBar(gtkForm->switcher());
  setBody(gtkForm ? gtkForm->widget() : nullptr);
}

void GtkWindowImpl::setLines(const std::vector<std::string>& lines) {
  // In the about dialog the lines become its version text, joined by newlines; elsewhere they
  // replace the body with a column of labels.
  if (about_) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(window_), text.c_str());
    return;
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  g_object_set(box, "margin", 18, nullptr);
  for (const auto& line : lines) {
    GtkWidget* label = gtk_label_new(line.c_str());
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    // Selectable, but not shown selected when the window opens.
    gtk_widget_set_can_focus(label, FALSE);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  }
  setBody(box);
}

void GtkWindowImpl::setNotice(const std::string& text) {
  if (!notice_) return;
  gtk_label_set_text(GTK_LABEL(notice_), text.c_str());
  // An empty text hides the notice.
  gtk_widget_set_visible(notice_, !text.empty());
}

void GtkWindowImpl::addButton(const std::string& title, std::function<void()> action) {
  actions_.push_back(std::move(action));
  // The button's position in actions_. It is stored on the button, so a click finds its action by
  // number.
  const size_t index = actions_.size() - 1;
  if (about_) {
    // The about window's link to the web site; its click runs the action.
    if (index == 0) {
      gtk_about_dialog_set_website(GTK_ABOUT_DIALOG(window_), "https://quorva.invalid/");
      gtk_about_dialog_set_website_label(GTK_ABOUT_DIALOG(window_), title.c_str());
    }
    return;
  }
  GtkWidget* button = gtk_button_new_with_label(title.c_str());
  g_object_set_data(G_OBJECT(button), "qv-index", GSIZE_TO_POINTER(index));
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     const size_t i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(b), "qv-index"));
                     std::weak_ptr<GtkWindowImpl> weak = self->shared_from_this();
                     // Outside the button's own signal: the action may close the window.
                     MainThread::perform([weak, i] {
                       auto w = weak.lock();
                       // The window may have gone, or actions_ may have changed, by the time this
                       // runs from the main loop.
                       if (!w || i >= w->actions_.size()) return;
                       auto action = w->actions_[i];
                       if (action) action();
                     });
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(buttons_), button);
  // The first button is the window's default, activated by Enter, and is styled as the suggested
  // action.
  if (index == 0) {
    gtk_widget_set_can_default(button, TRUE);
    gtk_window_set_default(GTK_WINDOW(window_), button);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "suggested-action");
  }
  gtk_widget_show(button);
  // The button row stays hidden while it is empty and shows with its first button.
  gtk_widget_show(buttons_);
}

void GtkWindowImpl::setParent(std::shared_ptr<Window> parent) {
  auto p = std::dynamic_pointer_cast<GtkWindowImpl>(parent);
  gtk_window_set_transient_for(GTK_WINDOW(window_), p ? p->gtkWindow() : nullptr);
  // With destroy-with-parent set, the parent's destruction destroys this window too, which reaches
  // closed() through onDestroy. A null or non-GTK parent clears both this and the transient link.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(window_), p != nullptr);
}

// ---- Check list ----

GtkCheckListImpl::GtkCheckListImpl() {
  // Ref-sunk so the list survives removal from a window; the destructor removes it and drops this
  // reference.
  scroller_ = GTK_WIDGET(g_object_ref_sink(gtk_scrolled_window_new(nullptr, nullptr)));
  list_ = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_NONE);
  gtk_container_add(GTK_CONTAINER(scroller_), list_);
}

GtkCheckListImpl::~GtkCheckListImpl() {
  if (GtkWidget* parent = gtk_widget_get_parent(scroller_)) gtk_container_remove(GTK_CONTAINER(parent), scroller_);
  g_object_unref(scroller_);
}

void GtkCheckListImpl::setRows(std::vector<CheckRow> rows) {
  rows_ = std::move(rows);
  GList* children = gtk_container_get_children(GTK_CONTAINER(list_));
  // Destroying the old rows takes their signal handlers with them, so no old row's number reaches
  // clicked.
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const CheckRow& r = rows_[i];
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_widget_set_margin_start(box, static_cast<int>(r.indent));
    GtkWidget* toggle = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(toggle), GTK_RELIEF_NONE);
    gtk_button_set_image(GTK_BUTTON(toggle),
                         gtk_image_new_from_icon_name(r.expanded ? "pan-down-symbolic" : "pan-end-symbolic",
                                                      GTK_ICON_SIZE_BUTTON));
    // A row without a toggle keeps an invisible, insensitive button, so the checks line up across
    // rows.
    gtk_widget_set_opacity(toggle, r.hasToggle ? 1.0 : 0.0);
    gtk_widget_set_sensitive(toggle, r.hasToggle);
    GtkWidget* check = gtk_check_button_new();
    // A check of 1 is checked and -1 is mixed; any other value is unchecked.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), r.check == 1);
    gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(check), r.check == -1);
    // Icon 0 is a drive and 1 a file; any other value is a folder.
    const char* icon = r.icon == 0 ? "drive-harddisk" : r.icon == 1 ? "text-x-generic" : "folder";
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    GtkWidget* label = gtk_label_new(r.text.c_str());
    gtk_box_pack_start(GTK_BOX(box), toggle, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), check, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    // Each button carries its row's index, which clicked bounds-checks against rows_.
    g_object_set_data(G_OBJECT(toggle), "qv-row", GSIZE_TO_POINTER(i));
    g_object_set_data(G_OBJECT(check), "qv-row", GSIZE_TO_POINTER(i));
    g_signal_connect(toggle, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                       static_cast<GtkCheckListImpl*>(data)->clicked(
                           GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(b), "qv-row")), true);
                     }),
                     this);
    g_signal_connect(check, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                       static_cast<GtkCheckListImpl*>(data)->clicked(
                           GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(b), "qv-row")), false);
                     }),
                     this);
    gtk_list_box_insert(GTK_LIST_BOX(list_), box, -1);
  }
  gtk_widget_show_all(list_);
}

void GtkCheckListImpl::clicked(size_t row, bool toggle) {
  if (row >= rows_.size()) return;
  // The state the click asks for: a checked row (1) goes to 0, while an unchecked or mixed row
  // goes to 1.
  const int state = rows_[row].check == 1 ? 0 : 1;
  std::weak_ptr<GtkCheckListImpl> weak = shared_from_this();
  // The rows are made anew by the handler: not inside the button's signal.
  MainThread::perform([weak, row, toggle, state] {
    auto self = weak.lock();
    if (!self) return;
    if (toggle && self->toggle_) self->toggle_(row);
    if (!toggle && self->check_) self->check_(row, state);
    // With no check handler, the rows are rebuilt unchanged from rows_. This undoes the flip GTK
    // made to the check button on the click.
    if (!toggle && !self->check_) self->setRows(self->rows_);
  });
}

}  // namespace plat
