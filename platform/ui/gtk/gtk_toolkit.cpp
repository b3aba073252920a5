/*
 * Binds the toolkit-neutral UI to GTK 3, WebKitGTK and libnotify. make() initialises GTK and
 * builds one WebKit web context over a persistent data directory with memory limits. It also
 * attaches a GSource to GLib's default context that polls the main thread's run loop, through its
 * epoll descriptor and its next timeout, and creates the notice bridge. Modal windows, alerts and
 * folder choosers run nested GTK loops that keep serving that source, and runUntil spins the
 * default context for tests and snapshots. The application icon path is process-wide state, set by
 * setApplicationIcon and read by the icon helpers and by notices.
 */
#include "platform/ui/gtk/gtk_toolkit.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <deque>
#include <chrono>
#include <mutex>

#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/gtk/gtk_status.h"
#include "platform/ui/gtk/gtk_views.h"

namespace plat {

namespace {

// ---- The run loop inside GTK's main loop ----

struct RunLoopSource {
  // Must stay the first member: g_source_new allocates sizeof(RunLoopSource), and the callbacks
  // cast the GSource* straight back to RunLoopSource*.
  GSource base;
  // Handle returned by g_source_add_unix_fd for the run loop's descriptor; sourceCheck passes it
  // to g_source_query_unix_fd to read that descriptor's poll result.
  gpointer tag;
};

// GLib's prepare step. The poll waits no longer than the run loop's own timeout, and a zero
// timeout means work is already due, so returning true skips the poll and goes straight to
// dispatch.
gboolean sourcePrepare(GSource*, gint* timeout) {
  *timeout = MainThread::runLoop()->pollTimeoutMs();
  return *timeout == 0;
}

// After the poll, the source is ready when the run loop's descriptor became readable or a timer
// has come due in the meantime.
gboolean sourceCheck(GSource* source) {
  auto* s = reinterpret_cast<RunLoopSource*>(source);
  return (g_source_query_unix_fd(source, s->tag) & G_IO_IN) != 0 || MainThread::runLoop()->pollTimeoutMs() == 0;
}

// Runs whatever the run loop has pending. Returning G_SOURCE_CONTINUE keeps the source attached
// until the destructor removes it.
gboolean sourceDispatch(GSource*, GSourceFunc, gpointer) {
  MainThread::runLoop()->dispatchPending();
  return G_SOURCE_CONTINUE;
}

// Only prepare, check and dispatch are supplied; there is no finalize because RunLoopSource owns
// nothing beyond the fd tag.
GSourceFuncs kRunLoopFuncs = {sourcePrepare, sourceCheck, sourceDispatch, nullptr, nullptr, nullptr};

// The application's icon file; main thread.
std::string& appIconPath() {
  // A function-local static, so it is built on first use. It stays empty until setApplicationIcon,
  // and every icon helper treats empty as "no icon".
  static std::string path;
  return path;
}

// GTK's own texts (the about dialog's, the file chooser's places and
// columns, stock buttons) in the program's language, Chinese, whatever the
// desktop's locale. The catalogues come from LANGUAGE, which gettext reads
// under any locale but plain "C": there, messages take "C.UTF-8". Called
// after gtk_init, which sets the locale from the environment.
void followProgramLanguage() {
  // Both displayAvailable and make call this, so the guard makes the environment and locale change
  // happen once per process.
  static bool done = false;
  if (done) return;
  done = true;
  ::setenv("LANGUAGE", "zh_CN:zh", 1);
  // Passing nullptr only queries the current LC_MESSAGES; it changes nothing.
  const char* messages = ::setlocale(LC_MESSAGES, nullptr);
  if (!messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0) {
    ::setlocale(LC_MESSAGES, "C.UTF-8");
  }
}

// Index of the last button, used as the cancel choice; 0 when there are none. With three buttons
// it is 2.
int lastButton(const AlertSpec& a) { return static_cast<int>(a.buttons.empty() ? 0 : a.buttons.size() - 1); }

}  // namespace

// ---- Notices (libnotify) ----

class GtkToolkit::Notices : public NoticeBridge, public std::enable_shared_from_this<Notices> {
public:
  // Returns false before notify_init has run in make. Otherwise the notice is copied into the
  // closure and shown later on the main thread. The captured shared_ptr keeps this object alive
  // until show has run, even if the toolkit drops it first.
  bool notify(const Notice& n) override {
    if (!notify_is_initted()) return false;
    auto self = shared_from_this();
    // Shown from the main loop, where the click comes back.
    MainThread::perform([self, n] { self->show(n); });
    return true;
  }
  // Guarded by the mutex because the click callback copies the handler under the same lock, and
  // this setter may run on any thread.
  void setClickHandler(std::function<void(const std::string&)> handler) override {
    std::lock_guard<std::mutex> l(mutex_);
    handler_ = std::move(handler);
  }

private:
  // A server that reads markup in the body would take "<" and "&" of a
  // name from the service as markup: the text goes escaped to it.
  static std::string bodyFor(const std::string& text) {
    bool markup = false;
    GList* caps = notify_get_server_caps();
    // Scans the server's capability list for "body-markup"; one match is enough, but the loop
    // still walks the whole list before it is freed.
    for (GList* c = caps; c; c = c->next) markup = markup || g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0;
    g_list_free_full(caps, g_free);
    if (!markup) return text;
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string out = escaped;
    g_free(escaped);
    return out;
  }

  void show(const Notice& n) {
    // The body is escaped only when the server reads markup; "folder-remote" goes to the server as
    // the notification's icon name.
    NotifyNotification* note = notify_notification_new(n.title.c_str(), bodyFor(n.description).c_str(), "folder-remote");
    if (n.icon.empty()) {
      // Without an icon of the notice's own: the application's.
      GdkPixbuf* pb = GtkToolkit::applicationIcon(64);
      // Falls back to a bundled image when no application icon was set or it could not be loaded
      // at 64 px.
      if (!pb) pb = gtkImageFor("blueStatusFinishIcon", 64);
      notify_notification_set_image_from_pixbuf(note, pb);
      // Drops the reference this code holds; the notification was already handed the image.
      g_object_unref(pb);
    } else {
      // The application's own icon, when it brings one.
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      // The notice's icon bytes are decoded in memory; the image is used only when both the write
      // and the close succeed.
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(n.icon.data()), n.icon.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns this pixbuf, so it gets no unref here; it stays valid until the loader
        // is released below.
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) notify_notification_set_image_from_pixbuf(note, pb);
      } else {
        // On a failed write the loader is still closed, so it is finished before it is released.
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    if (n.context) {
      // Only notices carrying a context get the "default" action, the one a server fires when the
      // body is clicked. The heap pair of this Notices and the context string is freed by the
      // destroy function when libnotify drops the action.
      notify_notification_add_action(
          note, "default", "打开",
          +[](NotifyNotification*, char*, gpointer data) {
            // The handler is copied under the lock and called after the lock is released, so a
            // handler that calls setClickHandler does not deadlock.
            auto* c = static_cast<std::pair<Notices*, std::string>*>(data);
            std::function<void(const std::string&)> h;
            {
              std::lock_guard<std::mutex> l(c->first->mutex_);
              h = c->first->handler_;
            }
            if (h) h(c->second);
          },
          new std::pair<Notices*, std::string>(this, *n.context),
          +[](gpointer data) { delete static_cast<std::pair<Notices*, std::string>*>(data); });
    }
    // When the server rejects the notice, the error is freed and the notification is released at
    // once, without joining the kept queue.
    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) {
      if (error) g_error_free(error);
      g_object_unref(note);
      return;
    }
    // Kept until the desktop closes it, so that its click still finds it;
    // only the newest few are kept.
    g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer data) {
                       // Fired when the desktop closes the notice; release removes it from the
                       // queue.
                       static_cast<Notices*>(data)->release(n);
                     }),
                     this);
    // Bounded at kKept: when the 33rd notice arrives, the oldest is dropped. Its handlers are
    // disconnected first, so a later "closed" from it cannot reach this object.
    shown_.push_back(note);
    while (shown_.size() > kKept) {
      NotifyNotification* old = shown_.front();
      shown_.pop_front();
      g_signal_handlers_disconnect_by_data(old, this);
      g_object_unref(old);
    }
  }

public:
  // The bound on notifications kept alive waiting for a click or close.
  static constexpr size_t kKept = 32;
  // Disconnects every kept notification before unref, so no late "closed" signal calls into a
  // destroyed Notices.
  ~Notices() override {
    for (NotifyNotification* n : shown_) {
      g_signal_handlers_disconnect_by_data(n, this);
      g_object_unref(n);
    }
  }

private:
  // A notice already evicted by the bound is no longer in the queue and is ignored. Otherwise it
  // leaves the queue and loses its handlers, and the final unref is deferred to an idle callback
  // because this runs inside its own "closed" emission.
  void release(NotifyNotification* n) {
    auto it = std::find(shown_.begin(), shown_.end(), n);
    if (it == shown_.end()) return;
    shown_.erase(it);
    g_signal_handlers_disconnect_by_data(n, this);
    // Not from inside its own signal.
    g_idle_add(+[](gpointer d) -> gboolean {
      g_object_unref(d);
      return G_SOURCE_REMOVE;
    }, n);
  }
  // Owns one reference to each notification it holds; touched only from main-loop callbacks.
  std::deque<NotifyNotification*> shown_;  // main thread
  // Guards handler_ only.
  std::mutex mutex_;
  std::function<void(const std::string&)> handler_;
};

// ---- The toolkit ----

struct GtkToolkit::Modal {
  // The nested loop runModal runs; it is quit either by stopModal or by the window's destruction.
  GMainLoop* loop = nullptr;
  // Set only by stopModal. It stays empty when the window was destroyed, which runModal reports as
  // 0.
  std::optional<int> code;
};

// gtk_init_check receives no argc/argv, so no GTK command-line options are parsed. It returns
// false when no display can be opened.
bool GtkToolkit::displayAvailable() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  followProgramLanguage();
  return true;
}

namespace {
// A process past the limit is ended, checked each second (WebKit's own
// default is to look every 30 s and never end one).
WebKitMemoryPressureSettings* memorySettings(unsigned mib) {
  WebKitMemoryPressureSettings* m = webkit_memory_pressure_settings_new();
  // A limit of 0 MiB becomes 1. A kill threshold of 1.0, a fraction of the limit, ends a process
  // once it reaches the limit, and the poll interval is one second.
  webkit_memory_pressure_settings_set_memory_limit(m, std::max(mib, 1u));
  webkit_memory_pressure_settings_set_kill_threshold(m, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(m, 1.0);
  return m;
}
}  // namespace

// Returns null when no display can be opened; the directory is not touched in that case.
std::shared_ptr<GtkToolkit> GtkToolkit::make(const std::string& dataDirectory, const WebLimits& limits) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  followProgramLanguage();
  std::shared_ptr<GtkToolkit> t(new GtkToolkit());
  // chmod also applies 0700 to a directory that already existed.
  makeDirectories(dataDirectory, 0700);
  ::chmod(dataDirectory.c_str(), 0700);
  // Taken by the data managers made after it: the network process is
  // started with the first one's.
  static const bool networkBounded = [&] {
    // A function-local static initialiser, so this runs only on the first make in the process.
    // Later toolkits' processMiB does not change the network process's default.
    WebKitMemoryPressureSettings* m = memorySettings(limits.processMiB);
    webkit_website_data_manager_set_memory_pressure_settings(m);
    webkit_memory_pressure_settings_free(m);
    return true;
  }();
  (void)networkBounded;
  // Storage and cache both live under dataDirectory; the cache is in its "cache" subfolder.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDirectory.c_str(), "base-cache-directory", (dataDirectory + "/cache").c_str(), nullptr);
  // Separate settings for the web processes of this context. They are freed after g_object_new has
  // taken them as a property.
  WebKitMemoryPressureSettings* memory = memorySettings(limits.processMiB);
  t->context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  GtkWebViewImpl::setPageBytes(t->context_, limits.pageBytes);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
  // Cookies persist between runs in an SQLite file in the data directory, and all are accepted.
  webkit_cookie_manager_set_persistent_storage(cookies, (dataDirectory + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
  // Releases this function's reference only after the cookie manager, which it owns, is
  // configured.
  g_object_unref(data);

  // Allocated at RunLoopSource's size, so the fd tag fits after the GSource header.
  GSource* source = g_source_new(&kRunLoopFuncs, sizeof(RunLoopSource));
  reinterpret_cast<RunLoopSource*>(source)->tag =
      g_source_add_unix_fd(source, MainThread::runLoop()->epollFd(), G_IO_IN);
  // The run loop nests (a perform may run a modal window), so may its source.
  g_source_set_can_recurse(source, TRUE);
  // Attached to the default context, the one GTK's loops and runUntil iterate. The id is kept for
  // the destructor, and unref leaves the context as the only owner.
  t->source_ = g_source_attach(source, nullptr);
  g_source_unref(source);

  // Initialised once per process; Notices::notify depends on this and reports false before it.
  if (!notify_is_initted()) notify_init("Quorva");
  t->notices_ = std::make_shared<Notices>();
  return t;
}

// Removing the source first stops the run loop from being dispatched through a toolkit that is
// going away.
GtkToolkit::~GtkToolkit() {
  if (source_) g_source_remove(source_);
  if (context_) g_object_unref(context_);
}

std::shared_ptr<StatusItem> GtkToolkit::makeStatusItem() { return GtkStatusItem::make(); }

std::shared_ptr<PanelView> GtkToolkit::makePanel() { return makeGtkPanel(context_); }

// A fixed height in pixels.
double GtkToolkit::statusBarThickness() const { return 22; }

// A fresh Pango context and layout are built on each call. Points are scaled by PANGO_SCALE, so 12
// pt becomes 12288. The result is the unwrapped logical pixel width; the height is discarded.
double GtkToolkit::textWidth(const std::string& text, const Font& font) const {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* pc = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(pc);
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, font.family.c_str());
  pango_font_description_set_size(d, static_cast<int>(font.points * PANGO_SCALE));
  if (font.bold) pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
  if (font.italic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, text.c_str(), -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  pango_font_description_free(d);
  g_object_unref(layout);
  g_object_unref(pc);
  return w;
}

bool GtkToolkit::snapshotScreen(const std::string& pngPath) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return false;
  // Captures the whole root window at its current size.
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!pb) return false;
  const bool ok = gdk_pixbuf_save(pb, pngPath.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

std::shared_ptr<Window> GtkToolkit::makeWindow(const WindowSpec& spec) { return GtkWindowImpl::make(spec); }

std::shared_ptr<WebView> GtkToolkit::makeWebView() { return GtkWebViewImpl::make(context_); }

std::shared_ptr<CheckList> GtkToolkit::makeCheckList() { return std::make_shared<GtkCheckListImpl>(); }

std::shared_ptr<Form> GtkToolkit::makeForm() { return std::make_shared<GtkFormImpl>(); }

std::shared_ptr<NoticeBridge> GtkToolkit::notices() { return notices_; }

// Sans at an absolute device size, wrapped by word and then by character at `width`. The width is
// returned as given, with the layout's pixel height; empty text reports 0 instead of one empty
// line's height.
Size GtkToolkit::measureText(const std::string& text, double width, double fontSize) const {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_absolute_size(font, fontSize * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
  return {width, text.empty() ? 0.0 : double(h)};
}

// Null for a window of another kind, and for one of ours that is already closed.
GtkWindow* GtkToolkit::gtkWindow(const std::shared_ptr<Window>& window) {
  auto w = std::dynamic_pointer_cast<GtkWindowImpl>(window);
  return w && !w->isClosed() ? w->gtkWindow() : nullptr;
}

bool GtkToolkit::snapshotWindow(const std::shared_ptr<Window>& window, const std::string& pngPath) {
  GtkWindow* w = gtkWindow(window);
  if (!w || !gtk_widget_get_visible(GTK_WIDGET(w))) return false;
  // Laid out and drawn once before the picture is taken.
  runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_widget_get_allocated_width(GTK_WIDGET(w)) > 1; },
           10);
  runUntil([] { return false; }, 0.3);
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(w));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(w));
  if (width <= 1 || height <= 1) return false;
  // What the screen shows of the window: drawing the widgets afresh into a
  // picture leaves out what has a window of its own (a table's header row).
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk && gdk_window_is_viewable(gdk)) {
    // The display is synced so the server has finished drawing before the pixels are read back.
    gdk_display_sync(gdk_window_get_display(gdk));
    if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height)) {
      const bool ok = gdk_pixbuf_save(pb, pngPath.c_str(), "png", nullptr, nullptr);
      g_object_unref(pb);
      return ok;
    }
  }
  // The fallback when the window is not viewable or the grab returned nothing: the widgets are
  // drawn into an ARGB image of the allocated size.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(GTK_WIDGET(w), cr);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(surface, pngPath.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

int GtkToolkit::runAlert(const AlertSpec& alert) {
  auto parent = std::dynamic_pointer_cast<GtkWindowImpl>(alert.parent);
  // A title of its own heads the dialog and the text is its line; without
  // one the text is the heading.
  const bool headed = !alert.title.empty() && alert.informative.empty();
  const std::string& heading = headed ? alert.title : alert.text;
  const std::string& line = headed ? alert.text : alert.informative;
  GtkWidget* dialog = gtk_message_dialog_new(parent ? parent->gtkWindow() : nullptr,
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             alert.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                             "%s", heading.c_str());
  if (!line.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", line.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  // The desktop's message dialog: its text as the heading, the informative
  // text under it; of several buttons the first (the default) is the
  // suggested action, one that deletes is marked so.
  for (size_t i = 0; i < alert.buttons.size(); ++i) {
    // Each button's response id is its index, so the dialog's response maps straight back to a
    // button.
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
    GtkStyleContext* sc = gtk_widget_get_style_context(button);
    // A button whose label contains the delete word is styled destructive even when it is first;
    // then it is not also marked suggested.
    if (alert.buttons[i].find("删除") != std::string::npos) {
      gtk_style_context_add_class(sc, "destructive-action");
    } else if (i == 0 && alert.buttons.size() > 1) {
      gtk_style_context_add_class(sc, "suggested-action");
    }
  }
  // Response 0, the first button, is what Enter activates.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  // The buttons at their natural size at the dialog's end, as the desktop's
  // dialogs place them, not a flat row stretched across the dialog: its
  // look comes with the action area's style class, its stretch with the
  // box's layout.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (GTK_IS_BUTTON_BOX(area)) {
    gtk_style_context_remove_class(gtk_widget_get_style_context(area), "dialog-action-area");
    gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(area), 6);
    gtk_widget_set_margin_start(area, 18);
    gtk_widget_set_margin_end(area, 18);
    gtk_widget_set_margin_bottom(area, 18);
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* b = buttons; b; b = b->next) {
      gtk_button_box_set_child_non_homogeneous(GTK_BUTTON_BOX(area), GTK_WIDGET(b->data), TRUE);
    }
    g_list_free(buttons);
    // From the end leftwards, the default one rightmost, the one that
    // cancels to its left.
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
      GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), static_cast<int>(i));
      // Each button in turn goes to the box's start, reversing the order. For [OK, Cancel], OK
      // moves first and then Cancel goes before it, so the end reads Cancel, OK.
      if (b) gtk_box_reorder_child(GTK_BOX(area), b, 0);
    }
  }
  keepOnScreen(dialog);
  // Runs a nested loop that still serves the run loop's source. Closing the window yields a
  // negative response such as GTK_RESPONSE_DELETE_EVENT.
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closed without a button: the last one (the one that cancels).
  const int index = response >= 0 && response < static_cast<int>(alert.buttons.size()) ? response : lastButton(alert);
  return kAlertFirstButtonReturn + index;
}

std::optional<std::string> GtkToolkit::chooseFolder(const FolderChoiceSpec& choice) {
  auto parent = std::dynamic_pointer_cast<GtkWindowImpl>(choice.parent);
  // The prompt serves both as the dialog's title and as the accept button's label.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(choice.prompt.c_str(), parent ? parent->gtkWindow() : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL,
                                                  choice.prompt.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (!choice.startFolder.empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), choice.startFolder.c_str());
  }
  std::optional<std::string> chosen;
  keepOnScreen(dialog);
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Nothing selected inside the folder shown: that folder is the choice.
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // The filename is empty when nothing inside the shown folder is selected; the current folder
    // is then the result. Both strings are owned by the caller and freed here.
    if (!path) path = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    if (path) {
      chosen = path;
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

// Uses the primary monitor, or the first one when none is marked primary; 0x0 when there is no
// display or monitor.
Size GtkToolkit::mainScreenSize() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {0, 0};
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return {double(r.width), double(r.height)};
}

// Returns 0 for a window of another kind, or one already closed. The Modal goes on a stack so that
// stopModal always addresses the innermost modal.
int GtkToolkit::runModal(const std::shared_ptr<Window>& window) {
  auto w = std::dynamic_pointer_cast<GtkWindowImpl>(window);
  if (!w || w->isClosed()) return 0;
  auto modal = std::make_shared<Modal>();
  modal->loop = g_main_loop_new(nullptr, FALSE);
  modals_.push_back(modal);
  gtk_window_set_modal(w->gtkWindow(), TRUE);
  // The loop pointer is the signal's data, so destroying the window ends the nested run with code
  // still empty.
  const gulong destroyed = g_signal_connect(w->gtkWindow(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer loop) {
                                              g_main_loop_quit(static_cast<GMainLoop*>(loop));
                                            }),
                                            modal->loop);
  w->show();
  g_main_loop_run(modal->loop);
  // If the window survives, the destroy handler is removed so a later destroy cannot quit a loop
  // that is unref'd below. Its modality is also lifted.
  if (!w->isClosed()) {
    g_signal_handler_disconnect(w->gtkWindow(), destroyed);
    gtk_window_set_modal(w->gtkWindow(), FALSE);
  }
  // Found by identity. Nested runModal calls push and pop above this entry, so by now it is back
  // at the top.
  modals_.erase(std::find(modals_.begin(), modals_.end(), modal));
  g_main_loop_unref(modal->loop);
  return modal->code.value_or(0);
}

void GtkToolkit::stopModal(int code) {
  // Only the innermost modal is stopped, and only once: a second stopModal before its loop returns
  // is ignored, so the first code wins.
  if (modals_.empty() || modals_.back()->code) return;
  modals_.back()->code = code;
  g_main_loop_quit(modals_.back()->loop);
}

void GtkToolkit::setApplicationIcon(const std::string& path) {
  // Stored even when the file cannot be read, so applicationIcon and iconThemePath still try it.
  appIconPath() = path;
  GError* error = nullptr;
  if (!gtk_window_set_default_icon_from_file(path.c_str(), &error)) {
    log("application icon %@: %@", path, std::string(error ? error->message : "unreadable"));
    if (error) g_error_free(error);
  }
}

std::string GtkToolkit::iconThemePath() {
  if (appIconPath().empty()) return {};
  // Example: an icon at dir/app.png gives dir/icons, returned only when dir/icons/hicolor exists.
  const std::string folder = pathDirname(appIconPath()) + "/icons";
  return isDirectory(folder + "/hicolor") ? folder : std::string();
}

GdkPixbuf* GtkToolkit::applicationIcon(int size) {
  if (appIconPath().empty()) return nullptr;
  // A new pixbuf the caller must unref, scaled to fit size x size; null when the file cannot be
  // read.
  return gdk_pixbuf_new_from_file_at_size(appIconPath().c_str(), size, size, nullptr);
}

void GtkToolkit::setClipboardText(const std::string& text) {
  // The length is passed explicitly, so the whole string is copied, embedded NULs included.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
}

void GtkToolkit::run() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // mainLoop_ is non-null only while run() is inside its loop; quit() outside that window does
  // nothing.
  mainLoop_ = loop;
  g_main_loop_run(loop);
  mainLoop_ = nullptr;
  g_main_loop_unref(loop);
}

void GtkToolkit::quit() {
  if (mainLoop_) g_main_loop_quit(static_cast<GMainLoop*>(mainLoop_));
}

// Returns at once, without iterating, when done already holds. With zero seconds done is checked
// once only.
bool GtkToolkit::runUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // A timer wakes the loop now and then to look at `done` again.
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

WebKitWebView* GtkToolkit::webKitView(const std::shared_ptr<WebView>& view) {
  auto v = std::dynamic_pointer_cast<GtkWebViewImpl>(view);
  return v ? v->view() : nullptr;
}

bool GtkToolkit::snapshot(const std::shared_ptr<WebView>& view, const std::string& pngPath, double seconds) {
  WebKitWebView* v = webKitView(view);
  if (!v) return false;
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  // The heap shared_ptr handed to the callback keeps Shot alive after a timeout has returned from
  // this function. The callback deletes that heap copy.
  auto* keep = new std::shared_ptr<Shot>(shot);
  webkit_web_view_get_snapshot(
      v, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* o, GAsyncResult* r, gpointer data) {
        auto* s = static_cast<std::shared_ptr<Shot>*>(data);
        (*s)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
        (*s)->done = true;
        delete s;
      },
      keep);
  // False when the snapshot did not finish within `seconds` or WebKit gave no surface.
  if (!runUntil([&] { return shot->done; }, seconds) || !shot->surface) return false;
  const bool ok = cairo_surface_write_to_png(shot->surface, pngPath.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot->surface);
  return ok;
}

int GtkToolkit::loadErrorCode(unsigned int domain, int code) {
  // The domain is a GQuark. Its name is compared only to recognise libsoup session errors, whose
  // codes 0 and 1 become a bad server response; anything unrecognised is kWebLoadUnknown.
  const std::string name = g_quark_to_string(domain);
  if (domain == WEBKIT_NETWORK_ERROR) {
    switch (code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED: return kWebLoadCancelled;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST: return kWebLoadFileDoesNotExist;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL: return kWebLoadUnsupportedURL;
      default: return kWebLoadUnknown;
    }
  }
  // A load given up for a download or a changed policy: nothing failed.
  if (domain == WEBKIT_POLICY_ERROR) return kWebLoadCancelled;
  if (domain == G_RESOLVER_ERROR) return kWebLoadCannotFindHost;
  if (domain == G_IO_ERROR) {
    switch (code) {
      case G_IO_ERROR_CANCELLED: return kWebLoadCancelled;
      case G_IO_ERROR_NOT_FOUND: return kWebLoadFileDoesNotExist;
      case G_IO_ERROR_CONNECTION_REFUSED: return kWebLoadCannotConnectToHost;
      case G_IO_ERROR_TIMED_OUT: return kWebLoadTimedOut;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE: return kWebLoadNotConnectedToInternet;
      case G_IO_ERROR_CONNECTION_CLOSED: return kWebLoadConnectionLost;
      default: return kWebLoadUnknown;
    }
  }
  // libsoup's own: an answer that is no HTTP (parsing, encoding).
  if (name == "soup-session-error-quark" && (code == 0 || code == 1)) return kWebLoadBadServerResponse;
  return kWebLoadUnknown;
}

}  // namespace plat
