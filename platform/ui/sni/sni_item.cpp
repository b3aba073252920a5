/*
 * Publishes a tray status item on the session bus through the StatusNotifierItem and dbusmenu
 * interfaces. A private thread runs its own GLib context: it registers both objects, owns a
 * per-process bus name and watches the watcher. Once the item has a menu or a look, owns its name
 * and sees a watcher, it registers with that watcher. The main thread keeps the Menu and the
 * handlers, copies the menu into a node map under `mutex`, and hands signal emission to the bus
 * thread through `onBus`; bus callbacks send clicks and menu events back through `onMain`. `make`
 * blocks until the bus thread reports that it has started, and the destructor queues a quit and
 * joins that thread.
 */
#include "platform/ui/sni/sni_item.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/thread.h"
#include "platform/ui/sni/dbusmenu_layout.h"
#include "platform/ui/sni/status_icons.h"

namespace plat {

namespace {

// `run` registers `interfaces[0]` at kItemPath and `interfaces[1]` at kMenuPath, so the order of
// the two interfaces here matters.
const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  </interface>
</node>)XML";

// Each `make` takes the next number, so two items in one process get different bus names.
std::atomic<int> itemCount{0};

// What the exported menu holds, copied on the main thread for the bus thread.
using Node = dbusmenu::Entry;

}  // namespace

// Held by shared_ptr so work queued to either thread can hold a weak_ptr and be skipped once the
// item is gone; the fields are grouped by which thread may touch them.
struct SniStatusItem::Impl : std::enable_shared_from_this<SniStatusItem::Impl> {
  Options options;
  // Built in `make` as "org.kde.StatusNotifierItem-<pid>-<n>"; for example, the second item of
  // process 4242 is "...-4242-2".
  std::string busName;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Bus thread only.
  GDBusConnection* connection = nullptr;
  // Parsed from kIntrospection in `run` and freed at the end of `run`.
  GDBusNodeInfo* info = nullptr;
  // Zero means not done; `run`'s teardown undoes only the nonzero ones.
  guint itemRegistration = 0, menuRegistration = 0, ownId = 0, watchId = 0;
  // True between nameAcquired and nameLost; one of tryRegister's three conditions.
  bool nameOwned = false;
  // Set once the item has a menu or a look: a host reads both as soon as
  // the item registers, and reads them once.
  bool presentable = false;
  // Unique owner of the watcher name, or empty while there is none; tryRegister waits on it.
  std::string watcherOwner;
  // The timeout that turns the overlay; non-null only while it turns.
  GSource* spinner = nullptr;
  // Radians handed to statusPixmap; stepped by the spinner and reset to 0 when it starts or stops.
  double angle = 0;

  // Shared between the threads.
  mutable std::mutex mutex;
  // `make` waits here until `started`; `failed` then tells it whether bus setup went wrong.
  std::condition_variable ready;
  bool started = false, failed = false;
  // The last look given to `show`, read by getProperty on the bus thread.
  StatusItemLook look;
  std::string iconThemePath;  // a folder holding a hicolor tree of our icons
  // A flat map from id to entry; each entry's `children` lists ids. `snapshot` replaces the whole
  // map at once.
  std::map<int, Node> nodes;  // 0 is the root
  // Starts at 1 and each snapshot increments it before LayoutUpdated, so the first `setMenu`
  // announces 2.
  unsigned revision = 1;
  // Empty until a host sends Activate or SecondaryActivate.
  std::optional<Rect> clickRect;
  // Written only by setHost on the bus thread and read without the mutex by hostPresent().
  std::atomic<bool> hostPresent{false};

  // Main thread only.
  std::function<void()> click;
  std::function<void(bool)> hostChanged;
  std::shared_ptr<Menu> menu;
  // 0 means no listener yet; `setMenu` adds one once and the destructor removes it.
  Menu::ListenerId listener = 0;
  // Set by scheduleSnapshot and cleared by snapshot, so a burst of changes queues one snapshot.
  bool snapshotPending = false;

  ~Impl() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // Runs `fn` on the bus thread. The work goes through a queue of ours
  // under `mutex`, so the hand-over is ordered where the sanitizers see it.
  std::deque<std::function<void()>> busWork;
  // The raw `this` passed to invoke is still live when the callback runs: `run` iterates the
  // context until empty before returning, and the destructor joins that thread before impl_ is
  // released.
  void onBus(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mutex);
      busWork.push_back(std::move(fn));
    }
    g_main_context_invoke(context, +[](gpointer data) -> gboolean {
      auto* self = static_cast<Impl*>(data);
      self->drainBusWork();
      return G_SOURCE_REMOVE;
    }, this);
  }
  // Each function runs outside the lock because queued work takes `mutex` itself (as `show`'s
  // does); one invoke may drain items pushed by later ones, which then find the queue empty.
  void drainBusWork() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mutex);
        if (busWork.empty()) return;
        fn = std::move(busWork.front());
        busWork.pop_front();
      }
      fn();
    }
  }

  // Runs `fn` on the main thread while the item lives.
  void onMain(std::function<void(Impl&)> fn) {
    // If the item is destroyed before the main thread gets to it, `fn` is skipped.
    std::weak_ptr<Impl> weak = weak_from_this();
    MainThread::perform([weak, fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  // ---- Bus thread ----

  void run() {
    // Made thread-default so the name-owner, name-watcher and method callbacks registered below
    // are dispatched on this thread's context.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    connection = dbusmenu::connectSessionBus(&error);
    if (connection) {
      // Stops a closed bus connection from ending the whole process.
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      // One static vtable serves both objects; methodCall and getProperty split the work by
      // interface name.
      static const GDBusInterfaceVTable vtable = {&Impl::methodCall, &Impl::getProperty, nullptr, {}};
      itemRegistration = g_dbus_connection_register_object(connection, kItemPath, info->interfaces[0], &vtable,
                                                           this, nullptr, &error);
      // The menu object is registered only if the item object was; either failure makes `ok`
      // false.
      if (itemRegistration) {
        menuRegistration = g_dbus_connection_register_object(connection, kMenuPath, info->interfaces[1], &vtable,
                                                             this, nullptr, &error);
      }
    }
    const bool ok = connection && itemRegistration && menuRegistration;
    // `error` can be null when the connection failed without one, hence "unknown".
    if (!ok) log("status item: no session bus: %@", std::string(error ? error->message : "unknown"));
    if (error) g_error_free(error);
    if (ok) {
      // With DO_NOT_QUEUE a taken name leads to nameLost at once instead of a wait in line.
      ownId = g_bus_own_name_on_connection(connection, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                           &Impl::nameAcquired, &Impl::nameLost, this, nullptr);
      watchId = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Impl::watcherAppeared, &Impl::watcherVanished, this, nullptr);
    }
    {
      // Published under the lock, then notified, because `make` waits on `started` with this
      // mutex.
      std::lock_guard<std::mutex> l(mutex);
      started = true;
      failed = !ok;
    }
    ready.notify_all();
    // On failure the loop never runs and the thread goes straight to teardown.
    if (ok) g_main_loop_run(loop);
    // Teardown undoes setup in reverse order.
    stopSpinner();
    if (watchId) g_bus_unwatch_name(watchId);
    if (ownId) g_bus_unown_name(ownId);
    if (menuRegistration) g_dbus_connection_unregister_object(connection, menuRegistration);
    if (itemRegistration) g_dbus_connection_unregister_object(connection, itemRegistration);
    if (connection) {
      // Flushing first lets signals already queued reach the bus before the close.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
    if (info) g_dbus_node_info_unref(info);
    // Sources still queued on the context run (and free their data) here.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  // Does nothing before the connection exists or after teardown; a null destination broadcasts the
  // signal.
  void emit(const char* path, const char* interface, const char* signal, GVariant* args) {
    if (!connection) return;
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, signal, args, nullptr);
  }

  // `exchange` returns the old value, so only a real change reaches hostChanged; two vanishings in
  // a row give one call.
  void setHost(bool present) {
    if (hostPresent.exchange(present) == present) return;
    onMain([present](Impl& self) {
      if (self.hostChanged) self.hostChanged(present);
    });
  }

  // Each event that can complete the three conditions calls this, so whichever comes last does the
  // registering. The heap weak_ptr is the call's user data; the reply callback takes it back and
  // frees it.
  void tryRegister() {
    if (!presentable || !nameOwned || watcherOwner.empty()) return;
    std::weak_ptr<Impl>* weak = new std::weak_ptr<Impl>(weak_from_this());
    g_dbus_connection_call(
        connection, kWatcherName, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        "RegisterStatusNotifierItem", g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          // Owned from here, so the weak_ptr is freed on every path.
          std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto self = weak->lock();
          if (reply) g_variant_unref(reply);
          // A reply means the watcher accepted the item, so a host is present; an error means
          // none.
          if (self) self->setHost(reply != nullptr);
          if (error) {
            log("status item: the tray host refused it: %@", std::string(error->message));
            g_error_free(error);
          }
        },
        weak);
  }

  static void nameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->nameOwned = true;
    self->tryRegister();
  }
  static void nameLost(GDBusConnection*, const gchar* name, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Logs only when a name we held is lost, not when it was never acquired.
    if (self->nameOwned) log("status item: lost the name %@", std::string(name));
    self->nameOwned = false;
  }
  static void watcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcherOwner = owner;
    self->tryRegister();
  }
  // Clearing the owner makes tryRegister wait for the next watcher, and the host is counted as
  // gone.
  static void watcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcherOwner.clear();
    self->setHost(false);
  }

  // The overlay turns once a second, in eight steps.
  void updateSpinner(bool turning) {
    // Starts only once; calling again while turning keeps the running source and its angle.
    if (turning && !spinner) {
      angle = 0;
      // 125 ms a tick times eight ticks gives one full turn each second.
      spinner = g_timeout_source_new(125);
      g_source_set_callback(
          spinner,
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            // Subtracts pi/4 each tick: -0.785, -1.571, and so on; after eight ticks fmod brings
            // -2pi back to about 0.
            self->angle = std::fmod(self->angle - 2 * M_PI / 8, 2 * M_PI);
            // NewIcon makes the host re-read IconPixmap, which is drawn at the new angle.
            self->emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
      // Attached to the bus context, so the tick runs on the thread that owns `angle` and the
      // connection.
      g_source_attach(spinner, context);
    } else if (!turning) {
      stopSpinner();
    }
  }
  // Only the first call sets the flag and tries to register; later ones do nothing.
  void becomePresentable() {
    if (presentable) return;
    presentable = true;
    tryRegister();
  }
  // Does nothing when not turning; resetting `angle` makes the next pixmap upright.
  void stopSpinner() {
    if (!spinner) return;
    g_source_destroy(spinner);
    g_source_unref(spinner);
    spinner = nullptr;
    angle = 0;
  }

  // Draws the look at 22 and 44 pixels at the current angle and packs both as the a(iiay) that
  // IconPixmap carries.
  GVariant* pixmaps(const StatusItemLook& l) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (int size : {22, 44}) {
      Pixmap p = statusPixmap(l.icon, l.overlay, angle, l.countText, l.highlighted, size);
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_builder_end(&b);
  }

  // A lone space means no count: " " gives "", while "3" stays "3".
  static std::string countLabel(const StatusItemLook& l) { return l.countText == " " ? std::string() : l.countText; }

  // Runs on the bus thread. Menu properties are fixed; the look and theme path are copied under
  // the lock so drawing happens outside it. Unknown names return nullptr.
  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                               const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string p = name;
    if (std::string(interface) == "com.canonical.dbusmenu") {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
      return nullptr;
    }
    StatusItemLook l;
    std::string themePath;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      l = self->look;
      themePath = self->iconThemePath;
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    // The face as a theme icon, where the host takes one (a symbolic one it
    // can recolour); the pixmaps stand beside it, and alone while a count
    // shows, which only they carry.
    if (p == "IconName") {
      // With a count showing, IconName is empty, so the host falls back to the pixmaps that carry
      // the count.
      return g_variant_new_string(countLabel(l).empty() ? statusIconName(l.icon).c_str() : "");
    }
    if (p == "IconThemePath") return g_variant_new_string(themePath.c_str());
    if (p == "Id") return g_variant_new_string(self->options.id.c_str());
    if (p == "Title") return g_variant_new_string(self->options.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return self->pixmaps(l);
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "XAyatanaLabel") return g_variant_new_string(countLabel(l).c_str());
    if (p == "XAyatanaLabelGuide") return g_variant_new_string("999");
    // Tooltip fields are icon name, pixmaps, title and body: no icon, the title as heading, the
    // count as body.
    if (p == "ToolTip") {
      const std::string count = countLabel(l);
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->options.title.c_str(), count.c_str());
    }
    return nullptr;
  }

  // Under `mutex`.
  GVariant* layout(int id, int depth, const std::vector<std::string>& names) const {
    return dbusmenu::layout(nodes, id, depth, names);
  }

  // "&s" borrows each string from `v`; copying into std::string lets the caller unref `v` right
  // after.
  static std::vector<std::string> strings(GVariant* v) {
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const gchar* s;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
  }

  // A click is resolved by id on the main thread, where the menu may have changed since the
  // snapshot; "opened" counts as about-to-show, and other events are ignored.
  void menuEvent(int id, const std::string& event) {
    if (event == "clicked") {
      onMain([id](Impl& self) {
        if (!self.menu) return;
        if (auto item = self.menu->find(id)) item->activate();
      });
    } else if (event == "opened") {
      aboutToShow(id);
    }
  }

  // Id 0 is the root and opens the whole menu; any other id acts only if its item has a submenu.
  void aboutToShow(int id) {
    onMain([id](Impl& self) {
      if (!self.menu) return;
      if (id == 0) {
        self.menu->willOpen();
      } else if (auto item = self.menu->find(id); item && item->submenu()) {
        item->submenu()->willOpen();
      }
    });
  }

  static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string m = method;
    if (std::string(interface) == "org.kde.StatusNotifierItem") {
      if (m == "Activate" || m == "SecondaryActivate") {
        gint32 x = 0, y = 0;
        // The host gives a point; the rect is 22 by 22 centred on it, so (100, 5) gives {89, -6,
        // 22, 22}.
        g_variant_get(params, "(ii)", &x, &y);
        {
          std::lock_guard<std::mutex> l(self->mutex);
          // The host tells where it was clicked: the item is about there.
          self->clickRect = Rect{x - 11.0, y - 11.0, 22, 22};
        }
        // The click handler runs on the main thread; the bus call is answered without waiting for
        // it.
        self->onMain([](Impl& s) {
          if (s.click) s.click();
        });
      }
      // ContextMenu: hosts show the exported menu themselves; Scroll: nothing.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      const auto wantedNames = strings(names);
      g_variant_unref(names);
      // The lock is held until the reply is built, so the revision and the layout come from the
      // same snapshot.
      std::lock_guard<std::mutex> l(self->mutex);
      // An unknown parent id is answered with InvalidArgs.
      if (!self->nodes.count(parent)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                              parent);
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", self->revision, self->layout(parent, depth, wantedNames)));
    } else if (m == "GetGroupProperties") {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      const auto wantedNames = strings(names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      {
        std::lock_guard<std::mutex> l(self->mutex);
        GVariantIter it;
        g_variant_iter_init(&it, ids);
        gint32 id;
        // Ids missing from `nodes` are skipped without an error.
        while (g_variant_iter_next(&it, "i", &id)) {
          auto n = self->nodes.find(id);
          if (n != self->nodes.end()) g_variant_builder_add(&b, "(i@a{sv})", id, dbusmenu::properties(id, n->second, wantedNames));
        }
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* value = nullptr;
      {
        std::lock_guard<std::mutex> l(self->mutex);
        auto n = self->nodes.find(id);
        if (n != self->nodes.end()) {
          // Builds the one requested property, looks it up, then sinks and drops the floating
          // dictionary.
          GVariant* props = dbusmenu::properties(id, n->second, {name});
          value = g_variant_lookup_value(props, name, nullptr);
          g_variant_unref(g_variant_ref_sink(props));
        }
      }
      // An unknown item or an unknown property both give InvalidArgs.
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s of item %d", name, id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* payload = nullptr;
      guint32 time = 0;
      // The payload is dropped at once and the timestamp is unused.
      g_variant_get(params, "(i&s@vu)", &id, &event, &payload, &time);
      const std::string e = event;
      g_variant_unref(payload);
      bool known;
      {
        std::lock_guard<std::mutex> l(self->mutex);
        known = self->nodes.count(id) != 0;
      }
      // Known was checked under the lock but menuEvent runs after it; the main-thread lookup by id
      // covers an item that vanished in between.
      if (!known) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", id);
        return;
      }
      self->menuEvent(id, e);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "EventGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id;
      const gchar* event;
      GVariant* payload;
      guint32 time;
      // Known ids are dispatched in order; unknown ones go back in idErrors.
      while (g_variant_iter_next(it, "(i&svu)", &id, &event, &payload, &time)) {
        bool known;
        {
          std::lock_guard<std::mutex> l(self->mutex);
          known = self->nodes.count(id) != 0;
        }
        if (known) {
          self->menuEvent(id, event);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
        g_variant_unref(payload);
      }
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      self->aboutToShow(id);
      // A change the will-open handler makes comes as LayoutUpdated.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(ai)", &it);
      gint32 id;
      while (g_variant_iter_next(it, "i", &id)) self->aboutToShow(id);
      g_variant_iter_free(it);
      // Both updatesNeeded and idErrors are always empty; unknown ids simply find nothing in
      // aboutToShow.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      // Any other method name is answered with UnknownMethod.
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
    }
  }

  // ---- Main thread ----

  static void copy(const Menu& menu, std::vector<int>& children, std::map<int, Node>& out) {
    // Depth first: a submenu's entries are stored before its own entry, and each id is appended to
    // its parent's list in menu order.
    for (const auto& item : menu.items()) {
      Node n;
      n.separator = item->isSeparator();
      n.enabled = item->enabled();
      n.label = item->title();
      n.key = item->keyEquivalent();
      n.submenu = item->submenu() != nullptr;
      if (item->submenu()) copy(*item->submenu(), n.children, out);
      children.push_back(item->id());
      out[item->id()] = std::move(n);
    }
  }

  // Builds the new map outside the lock and swaps it in with a new revision. The flag is cleared
  // first, so a change made during the copy schedules one more snapshot.
  void snapshot() {
    snapshotPending = false;
    std::map<int, Node> fresh;
    Node root;
    root.submenu = true;
    if (menu) copy(*menu, root.children, fresh);
    // The root always exists, even with no menu, so GetLayout(0) keeps working.
    fresh[0] = std::move(root);
    unsigned rev;
    {
      std::lock_guard<std::mutex> l(mutex);
      nodes = std::move(fresh);
      rev = ++revision;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // LayoutUpdated carries the revision and parent 0, so hosts re-read the whole tree.
    onBus([weak, rev] {
      if (auto self = weak.lock()) {
        self->emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", rev, 0));
      }
    });
  }

  // Many changes in a row (a menu rebuilt) make one new layout.
  void scheduleSnapshot() {
    // For example, ten item changes within one main-thread turn lead to one snapshot.
    if (snapshotPending) return;
    snapshotPending = true;
    onMain([](Impl& self) { self.snapshot(); });
  }
};

std::shared_ptr<SniStatusItem> SniStatusItem::make(const Options& options) {
  std::shared_ptr<SniStatusItem> item(new SniStatusItem());
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  // `itemCount` is atomic, so items made on different threads still get distinct numbers.
  impl->busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemCount);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // Hosts asking for layout 0 before any menu is set get an empty root.
  impl->nodes[0].submenu = true;
  Impl* raw = impl.get();
  // The thread gets a raw pointer; the destructor joins it before impl_ is released.
  impl->thread = startThread("status item", [raw] { raw->run(); });
  {
    std::unique_lock<std::mutex> l(impl->mutex);
    // Blocks until `run` has published `started`, whether or not setup succeeded.
    impl->ready.wait(l, [&] { return impl->started; });
  }
  // Assigned before the failure check so that dropping `item` still runs the destructor that joins
  // the thread.
  item->impl_ = impl;
  if (impl->failed) return nullptr;  // the destructor joins the thread
  return item;
}

SniStatusItem::~SniStatusItem() {
  if (!impl_) return;
  if (impl_->listener) Menu::removeChangeListener(impl_->listener);
  // Queued on the bus thread's context: a quit before its loop runs would be lost.
  GMainLoop* loop = impl_->loop;
  impl_->onBus([loop] { g_main_loop_quit(loop); });
  // The join waits for `run`'s teardown, including its final drain of the context.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// An unchanged path does nothing; otherwise NewIcon makes the host re-read IconName together with
// IconThemePath.
void SniStatusItem::setIconThemePath(const std::string& path) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->iconThemePath == path) return;
    impl_->iconThemePath = path;
  }
  std::weak_ptr<Impl> weak = impl_;
  impl_->onBus([weak] {
    if (auto self = weak.lock()) self->emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
  });
}

// An equal look does nothing. The overlay turns while it is non-empty. The bus work re-reads
// `look`, so if several shows queue, each emission describes the latest one.
void SniStatusItem::show(const StatusItemLook& look) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->look == look) return;
    impl_->look = look;
  }
  std::weak_ptr<Impl> weak = impl_;
  impl_->onBus([weak, turning = !look.overlay.empty()] {
    auto self = weak.lock();
    if (!self) return;
    self->updateSpinner(turning);
    StatusItemLook l;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      l = self->look;
    }
    const std::string label = Impl::countLabel(l);
    self->emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
    self->emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
    // XAyatanaNewLabel carries the count label itself, with the same guide as the property.
    self->emit(kItemPath, "org.kde.StatusNotifierItem", "XAyatanaNewLabel", g_variant_new("(ss)", label.c_str(), "999"));
    self->becomePresentable();
  });
}

void SniStatusItem::setClickHandler(std::function<void()> handler) { impl_->click = std::move(handler); }

// The change listener is added once; every change it reports schedules a coalesced snapshot.
void SniStatusItem::setMenu(std::shared_ptr<Menu> menu) {
  impl_->menu = std::move(menu);
  if (!impl_->listener) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->listener = Menu::addChangeListener([weak] {
      if (auto self = weak.lock()) self->scheduleSnapshot();
    });
  }
  // The snapshot runs now and its LayoutUpdated is queued first, so the item registers only after
  // `nodes` holds this menu.
  impl_->snapshot();
  std::weak_ptr<Impl> weak = impl_;
  impl_->onBus([weak] {
    if (auto self = weak.lock()) self->becomePresentable();
  });
}

// The rect of the last host click, or nullopt before any click.
std::optional<Rect> SniStatusItem::globalRect() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->clickRect;
}

bool SniStatusItem::hostPresent() const { return impl_->hostPresent.load(); }

void SniStatusItem::setHostChanged(std::function<void(bool)> handler) { impl_->hostChanged = std::move(handler); }

std::string SniStatusItem::busName() const { return impl_->busName; }

unsigned SniStatusItem::revision() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->revision;
}

}  // namespace plat
