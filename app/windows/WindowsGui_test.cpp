// The transfer list, the settings window and the two dialogs as real GTK
// windows (under Xvfb), against devcloud: the person clicks the widgets
// themselves, and what the windows show is read back from GTK. Screenshots
// of each window and dialog go to the build folder beside the login ones.
#include <gtk/gtk.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "Framework/Staticclass/NSDataExpand.h"
#include "app/core/QVLog.h"
#include "app/core/update_test_signer.h"
#include "app/shell/AppUpdate.h"
#include "app/windows/LookTransWindowController.h"
#include "app/windows/ProgressDialogs.h"
#include "app/windows/SettingWindowController.h"
#include "app/core/Util.h"
#include "app/windows/gtk_test_util.h"
#include "app/windows/window_test_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"
#include "platform/net/proxy_settings.h"
#include "platform/system/package_installer.h"
#include "platform/ui/gtk/gtk_toolkit.h"
#include "tests/support/screenshots.h"
#include "tests/support/test_noise.h"
#include "tests/support/test_proxy.h"
#include "tests/support/x_pointer.h"

namespace shelltest {
namespace {

constexpr double kDeadline = 120;

// A picture of a GTK window as it is drawn now; it must show something.
::testing::AssertionResult drawToPng(GtkWidget* widget, const std::string& name) {
  const std::string path = qvtest::screenshotPath(name);
  // Taken at once, inside a change (a label's new text): the window lays
  // itself out first, as its next frame would.
  if (GTK_IS_WINDOW(widget)) gtk_container_check_resize(GTK_CONTAINER(widget));
  const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  if (width <= 1 || height <= 1) return ::testing::AssertionFailure() << name << ": nothing laid out";
  // At the screen's scale: a picture of scale 2 has twice the pixels.
  const int scale = gtk_widget_get_scale_factor(widget);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  cairo_surface_set_device_scale(s, scale, scale);
  cairo_t* cr = cairo_create(s);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  if (auto saved = qvtest::pictureSaved(ok, path); !saved) return saved;
  if (auto scaled = qvtest::pictureAtScale(path, width, height); !scaled) return scaled;
  return GTK_IS_WINDOW(widget) ? windowFitsScreen(widget) : ::testing::AssertionSuccess();
}

// What a person does in the dialogs GTK runs in nested loops: answers the
// next alert whose text holds a part (a picture of it first, when asked),
// and the folder chooser with a folder.
class Person {
public:
  Person() { timer_ = g_timeout_add(50, &Person::tick, this); }
  ~Person() { g_source_remove(timer_); }
  void answer(std::string part, int button, std::string picture = "") {
    answers_.push_back({std::move(part), button, std::move(picture)});
  }
  void chooseFolder(std::string folder) { folders_.push_back(std::move(folder)); }
  const std::vector<std::string>& seen() const { return seen_; }
  // For each alert seen: its default button stood out (or it had one button).
  const std::vector<bool>& suggested() const { return suggested_; }

private:
  struct Answer {
    std::string part;
    int button;
    std::string picture;
  };
  static gboolean tick(gpointer data) {
    auto* self = static_cast<Person*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      GtkWidget* widget = GTK_WIDGET(w->data);
      if (!gtk_widget_get_mapped(widget)) continue;
      if (GTK_IS_MESSAGE_DIALOG(widget) && !self->answers_.empty()) {
        // The heading and the line under it.
        gchar* text = nullptr;
        gchar* line = nullptr;
        g_object_get(widget, "text", &text, "secondary-text", &line, nullptr);
        const std::string shown = std::string(text ? text : "") + (line ? std::string("\n") + line : std::string());
        g_free(text);
        g_free(line);
        const Answer a = self->answers_.front();
        if (shown.find(a.part) == std::string::npos) continue;
        self->answers_.pop_front();
        self->seen_.push_back(shown);
        // Of several buttons, the first (the default) is the suggested action.
        GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), 0);
        GtkWidget* second = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), 1);
        self->suggested_.push_back(
            !second || (first && gtk_style_context_has_class(gtk_widget_get_style_context(first), "suggested-action")));
        if (!a.picture.empty()) {
          EXPECT_TRUE(drawToPng(widget, a.picture));
        }
        gtk_dialog_response(GTK_DIALOG(widget), a.button);
      } else if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && !self->folders_.empty()) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
        gchar* current = gtk_file_chooser_get_current_folder(chooser);
        const bool there = current && self->folders_.front() == current;
        g_free(current);
        if (!there) {
          gtk_file_chooser_set_current_folder(chooser, self->folders_.front().c_str());
          continue;
        }
        self->folders_.pop_front();
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
      }
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
  guint timer_ = 0;
  std::deque<Answer> answers_;
  std::deque<std::string> folders_;
  std::vector<std::string> seen_;
  std::vector<bool> suggested_;
};

// Posts the move's progress as the move task does, from the task queue's
// thread, holding at the first step until the test lets it go on.
class HeldMoveReport : public plat::Operation {
public:
  void main() override {
    plat::NotificationCenter::defaultCenter().post("MoveFileNotification", plat::Value("42"));
    std::unique_lock<std::mutex> l(mutex);
    cv.wait(l, [&] { return go; });
    l.unlock();
    plat::NotificationCenter::defaultCenter().post("MoveFileNotification", plat::Value("100"));
  }
  void letGo() {
    std::lock_guard<std::mutex> l(mutex);
    go = true;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
};

// A shown top-level window of this title.
GtkWidget* shownWindowTitled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_WINDOW(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    const gchar* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t && title == t) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

// Every text a label showed, in order.
struct LabelTexts {
  explicit LabelTexts(GtkWidget* label) {
    if (label) g_signal_connect(label, "notify::label", G_CALLBACK(&LabelTexts::changed), this);
  }
  static void changed(GObject* label, GParamSpec*, gpointer data) {
    auto* self = static_cast<LabelTexts*>(data);
    const std::string text = gtk_label_get_text(GTK_LABEL(label));
    self->texts.push_back(text);
    if (self->onText) self->onText(text);
  }
  std::vector<std::string> texts;
  std::function<void(const std::string&)> onText;
};

class WindowsGuiTest : public GtkWindowTest {
protected:
  void TearDown() override {
    GtkWindowTest::TearDown();
    cloud().hook("POST", "app_update", Value(Dictionary{{"version", Value()}}));
    Util::setUIPackageKey({});
    app().setUpdateClosePause(2.0);
  }
  // Signs in from a stored account, as a later launch does.
  void signInStored(const Account& a) {
    storeAccount(a, home() + "/sync/我的Quorva/");
    launch();
    ASSERT_TRUE(until([&] { return signedIn(); }));
  }
  // A picture of the window as the screen shows it, taken at the run's
  // scale; the window lies whole on the screen.
  void screenshot(const NSWindowController& c, const std::string& name) {
    const std::string path = qvtest::screenshotPath(name);
    EXPECT_TRUE(qvtest::pictureSaved(plat::GtkToolkit::snapshotWindow(c.window(), path), path));
    GtkWidget* top = GTK_WIDGET(plat::GtkToolkit::gtkWindow(c.window()));
    ASSERT_TRUE(top);
    EXPECT_TRUE(qvtest::pictureAtScale(path, gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top)));
    EXPECT_TRUE(windowFitsScreen(top));
  }
  static GtkWidget* widget(const NSWindowController& c, const std::string& id) {
    GtkWidget* w = findNamed(GTK_WIDGET(plat::GtkToolkit::gtkWindow(c.window())), id);
    EXPECT_TRUE(w) << id;
    return w;
  }
  // The rows the GTK table shows: the text of each column.
  static std::vector<std::vector<std::string>> tableRows(const NSWindowController& c) {
    std::vector<std::vector<std::string>> out;
    GtkWidget* view = widget(c, "transTableView");
    GtkTreeModel* model = view ? gtk_tree_view_get_model(GTK_TREE_VIEW(view)) : nullptr;
    GtkTreeIter iter;
    if (!model || !gtk_tree_model_get_iter_first(model, &iter)) return out;
    do {
      std::vector<std::string> row;
      // Each shown column's text is at twice its index.
      for (int col = 0; col < 2 * static_cast<int>(gtk_tree_view_get_n_columns(GTK_TREE_VIEW(view))); col += 2) {
        gchar* text = nullptr;
        gtk_tree_model_get(model, &iter, col, &text, -1);
        row.push_back(text ? text : "");
        g_free(text);
      }
      out.push_back(row);
    } while (gtk_tree_model_iter_next(model, &iter));
    return out;
  }
  // The transfer list's picture shows the table's header row: its titles,
  // where the row lies in the window, not a band of one colour.
  void headerInPicture(const NSWindowController& c, const std::string& name) {
    GtkWidget* view = widget(c, "transTableView");
    ASSERT_TRUE(view && gtk_tree_view_get_headers_visible(GTK_TREE_VIEW(view)));
    GtkWidget* button = gtk_tree_view_column_get_button(gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0));
    int x = 0, y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(button, GTK_WIDGET(plat::GtkToolkit::gtkWindow(c.window())), 0, 0,
                                                 &x, &y));
    // In the picture's pixels: at scale 2, twice the window's.
    const int scale = gtk_widget_get_scale_factor(view);
    const qvtest::Area row{x * scale, y * scale, gtk_widget_get_allocated_width(view) * scale,
                           gtk_widget_get_allocated_height(button) * scale};
    EXPECT_GT(row.height, 10) << "a header row of text";
    EXPECT_TRUE(qvtest::areaShowsSomething(qvtest::screenshotPath(name), row));
  }
  static std::string labelText(const NSWindowController& c, const std::string& id) {
    GtkWidget* w = widget(c, id);
    return w && GTK_IS_LABEL(w) ? gtk_label_get_text(GTK_LABEL(w)) : "";
  }
};

TEST_F(WindowsGuiTest, TheTransferListFollowsARealUploadAndDownload) {
  const Account a = newUser();
  // A file of the account whose download the service holds part-way.
  ASSERT_TRUE(cloud().hook("POST", "fault",
                           Value(Dictionary{{"kind", Value("stall")}, {"path", Value("/content/")},
                                            {"after", Value(int64_t(256 * 1024))}, {"seconds", Value(8)}})));
  ASSERT_TRUE(cloud().hook(
      "POST", "files",
      Value(Dictionary{{"username", Value(a.username)},
                       {"files", Value(plat::Array{Value(Dictionary{{"path", Value("照片.jpg")},
                                                                    {"size", Value(int64_t(2 * 1024 * 1024))}})})}})));
  ASSERT_NO_FATAL_FAILURE(signInStored(a));
  auto c = app().getLookTransWindowController();
  EXPECT_TRUE(c->window()->isVisible());
  const std::string personal = syncRoot() + "个人的文件/";
  // The window's own timer brings the rows in.
  auto row = [&](const std::string& name) -> std::optional<std::vector<std::string>> {
    for (const auto& r : tableRows(*c)) {
      if (r.size() == 5 && r[1] == name) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(until([&] { return row("照片.jpg").has_value(); }));
  EXPECT_EQ((*row("照片.jpg"))[0], "下载");
  EXPECT_EQ((*row("照片.jpg"))[2], Util::convertFileUnitSize(2 * 1024 * 1024));
  screenshot(*c, "trans-download.png");
  headerInPicture(*c, "trans-download.png");
  ASSERT_TRUE(cloud().hook("DELETE", "faults"));
  ASSERT_TRUE(until([&] { return !row("照片.jpg") && plat::fileSize(personal + "照片.jpg").value_or(0) > 0; }));

  const Value finish(Dictionary{{"point", Value("upload_finish")}});
  ASSERT_TRUE(cloud().hook("POST", "hold", finish));
  const std::string sent(3 * 1024 * 1024 + 5, 'g');
  ASSERT_TRUE(plat::atomicWrite(personal + "报告.pdf", sent));
  ASSERT_TRUE(until([&] { return row("报告.pdf").has_value(); }));
  const auto up = *row("报告.pdf");
  EXPECT_EQ(up[0], "上传");
  EXPECT_EQ(up[2], Util::convertFileUnitSize(sent.size()));
  EXPECT_EQ(up[3].back(), '%');
  EXPECT_NE(up[4].find("/S"), std::string::npos);
  EXPECT_EQ(labelText(*c, "lblSyncCount").rfind("正在同步", 0), 0u) << labelText(*c, "lblSyncCount");
  EXPECT_FALSE(gtk_widget_is_visible(widget(*c, "lblAlert"))) << "no \"nothing moves\" beside a row";
  EXPECT_TRUE(gtk_widget_get_visible(widget(*c, "lblUpSpeed")));
  EXPECT_FALSE(gtk_widget_get_visible(widget(*c, "btnClearLog"))) << "the log's buttons come with the drawer";
  screenshot(*c, "trans-upload.png");
  headerInPicture(*c, "trans-upload.png");

  // The log drawer, opened by its button, over a log of thousands of lines.
  QVLog& qvlog = QVLog::sharedQVLog();
  for (int i = 0; i < 3000; ++i) qvlog.addLogNormalFile("早" + std::to_string(i), "上传成功:");
  qvlog.flush();
  gtk_button_clicked(GTK_BUTTON(widget(*c, "btnLog")));
  GtkWidget* log = widget(*c, "logTextView");
  ASSERT_TRUE(until([&] { return gtk_widget_get_mapped(log); }));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(widget(*c, "btnLog"))), "收起日志");
  GtkTextBuffer* text = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log));
  auto lastLine = [&] {
    GtkTextIter from, to;
    gtk_text_buffer_get_iter_at_line(text, &from, gtk_text_buffer_get_line_count(text) - 2);
    gtk_text_buffer_get_end_iter(text, &to);
    gchar* t = gtk_text_buffer_get_text(text, &from, &to, FALSE);
    std::string out = t ? t : "";
    g_free(t);
    return out;
  };
  // The lines plus the empty one after the last line break: the log's bound.
  EXPECT_EQ(gtk_text_buffer_get_line_count(text), static_cast<int>(QVLog::kMaxLines) + 1);
  EXPECT_NE(lastLine().find("上传成功:早2999"), std::string::npos) << lastLine();
  // Newer lines come in with the window's own refresh; the view keeps its bound.
  for (int i = 0; i < 700; ++i) qvlog.addLogErrorFile("晚" + std::to_string(i), "失败:");
  qvlog.flush();
  auto shown = [&] {
    GtkTextIter from, to;
    gtk_text_buffer_get_bounds(text, &from, &to);
    gchar* t = gtk_text_buffer_get_text(text, &from, &to, FALSE);
    std::string out = t ? t : "";
    g_free(t);
    return out;
  };
  // The engine may add its own lines after ours.
  ASSERT_TRUE(until([&] { return shown().find("失败:晚699\n") != std::string::npos; })) << lastLine();
  EXPECT_EQ(shown().find("上传成功:早2999\n"), std::string::npos) << "the oldest lines went";
  EXPECT_EQ(gtk_text_buffer_get_line_count(text), static_cast<int>(QVLog::kMaxLines) + 1);
  until([] { return false; }, 0.5);
  screenshot(*c, "trans-log.png");
  // In the picture: every line shown reads on the log's background (green
  // and red lines alike, light theme or dark), and the last line is whole.
  {
    GtkTextView* tv = GTK_TEXT_VIEW(log);
    GtkWidget* top = GTK_WIDGET(plat::GtkToolkit::gtkWindow(c->window()));
    const int scale = gtk_widget_get_scale_factor(top);
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(tv, &visible);
    const int lastText = gtk_text_buffer_get_line_count(text) - 2;
    int checked = 0;
    for (int line = 0; line <= lastText; ++line) {
      GtkTextIter at;
      gtk_text_buffer_get_iter_at_line(text, &at, line);
      int y = 0, height = 0;
      gtk_text_view_get_line_yrange(tv, &at, &y, &height);
      if (line == lastText) {
        EXPECT_GE(y, visible.y) << "the last line is not shown whole";
        EXPECT_LE(y + height, visible.y + visible.height) << "the last line is cut";
      }
      if (y + height <= visible.y || y >= visible.y + visible.height) continue;
      // Lines go out of sight at the top, never cut at the bottom.
      EXPECT_LE(y + height, visible.y + visible.height) << "line " << line << " is cut at the bottom";
      if (y < visible.y) continue;
      int wx = 0, wy = 0, tx = 0, ty = 0;
      gtk_text_view_buffer_to_window_coords(tv, GTK_TEXT_WINDOW_WIDGET, 0, y, &wx, &wy);
      ASSERT_TRUE(gtk_widget_translate_coordinates(log, top, wx, wy, &tx, &ty));
      const qvtest::Area area{tx * scale, ty * scale, gtk_widget_get_allocated_width(log) * scale, height * scale};
      EXPECT_TRUE(qvtest::textReadable(qvtest::screenshotPath("trans-log.png"), area)) << "line " << line;
      ++checked;
    }
    EXPECT_GE(checked, 3) << "lines shown in the drawer";
    // No download address shows its key.
    const std::string all = shown();
    for (size_t k = all.find("?k="); k != std::string::npos; k = all.find("?k=", k + 1)) {
      EXPECT_EQ(all.compare(k + 3, std::string("…").size(), "…"), 0) << all.substr(k, 40);
    }
  }
  ASSERT_TRUE(cloud().hook("POST", "release", finish));
  ASSERT_TRUE(until([&] { return !row("报告.pdf"); }));
  c->close();
}

// Nothing to move: the list shows the desktop's empty state in the
// table's place (a symbol over the text, in the table's middle), not a
// sentence above a blank table.
TEST_F(WindowsGuiTest, AnEmptyTransferListShowsAnEmptyState) {
  const Account a = newUser();
  ASSERT_NO_FATAL_FAILURE(signInStored(a));
  auto c = app().getLookTransWindowController();
  ASSERT_TRUE(until([&] { return labelText(*c, "lblSyncCount") == "已同步完"; })) << labelText(*c, "lblSyncCount");
  GtkWidget* alert = widget(*c, "lblAlert");
  GtkWidget* table = widget(*c, "transTableView");
  ASSERT_TRUE(alert && table);
  ASSERT_TRUE(until([&] {
    return gtk_widget_is_visible(alert) && gtk_widget_get_mapped(alert) && gtk_widget_get_allocated_width(alert) > 1;
  }));
  until([] { return false; }, 0.3);
  screenshot(*c, "trans-empty.png");
  GtkWidget* top = GTK_WIDGET(plat::GtkToolkit::gtkWindow(c->window()));
  GtkWidget* scroll = gtk_widget_get_ancestor(table, GTK_TYPE_SCROLLED_WINDOW);
  int ax = 0, ay = 0, tx = 0, ty = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(alert, top, 0, 0, &ax, &ay));
  ASSERT_TRUE(gtk_widget_translate_coordinates(scroll, top, 0, 0, &tx, &ty));
  const int aw = gtk_widget_get_allocated_width(alert), ah = gtk_widget_get_allocated_height(alert);
  const int tw = gtk_widget_get_allocated_width(scroll), th = gtk_widget_get_allocated_height(scroll);
  // In the table's middle, with room above it for the symbol.
  EXPECT_NEAR(ax + aw / 2.0, tx + tw / 2.0, 2.0);
  EXPECT_GT(ay, ty + th / 4) << "the text sits under a symbol in the middle";
  EXPECT_LT(ay + ah, ty + th);
  const int scale = gtk_widget_get_scale_factor(top);
  const std::string path = qvtest::screenshotPath("trans-empty.png");
  EXPECT_TRUE(qvtest::textReadable(path, {ax * scale, ay * scale, aw * scale, ah * scale}));
  // The symbol above the text shows.
  EXPECT_TRUE(qvtest::areaShowsSomething(path, {tx * scale, (ty + th / 4) * scale, tw * scale, (ay - ty - th / 4) * scale}));
  c->close();
}

TEST_F(WindowsGuiTest, TheSettingsWindowsSwitchesProxyAndMove) {
  const Account a = newUser();
  ASSERT_NO_FATAL_FAILURE(signInStored(a));
  auto c = app().getSettingWindowController();
  EXPECT_TRUE(c->window()->isVisible());
  until([] { return false; }, 0.3);
  screenshot(*c, "settings-general.png");
  EXPECT_FALSE(offersMaximise(GTK_WIDGET(plat::GtkToolkit::gtkWindow(c->window())))) << "the settings keep their size";

  struct Case {
    const char* id;
    std::function<bool()> stored, flag;
  } cases[] = {
      {"btnBasePrompt", [] { return app().settingsdb()->getprompt(); }, nullptr},
      {"btnBaseAutoRun", [] { return app().settingsdb()->getautorun(); }, [] { return Util::findAppAsLoginItem(); }},
      {"btnBaseBlack", [] { return app().settingsdb()->getblacktray(); }, [] { return app().bBlacktray(); }},
      {"btnBaseLocal", [] { return app().settingsdb()->getlocal(); }, [] { return app().bLocal(); }},
      {"btnBaseHttps", [] { return app().settingsdb()->gethttps(); }, [] { return app().bHttps(); }},
      {"btnBaseRecycbin", [] { return app().settingsdb()->getdelete2recyclebin(); }, [] { return app().bRecyclebin(); }},
      {"btnBaseMenu", [] { return app().settingsdb()->getrightbar(); }, [] { return app().bLockMsg(); }},
  };
  // Each a settings row: its title at the left, a switch at the right. A
  // switch turns at the end of its slide.
  auto flip = [&](GtkWidget* toggle, GtkWidget* by) {
    const bool was = gtk_switch_get_active(GTK_SWITCH(toggle));
    gtk_widget_activate(by);
    EXPECT_TRUE(until([&] { return gtk_switch_get_active(GTK_SWITCH(toggle)) != was; }));
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    GtkWidget* toggle = widget(*c, k.id);
    ASSERT_TRUE(toggle && GTK_IS_SWITCH(toggle));
    for (int round = 0; round < 2; ++round) {
      flip(toggle, toggle);
      const bool now = gtk_switch_get_active(GTK_SWITCH(toggle));
      EXPECT_EQ(k.stored(), now);
      if (k.flag) {
        EXPECT_EQ(k.flag(), now);
      }
    }
  }
  // The LAN switch's explanation: dimmed, under its title, in the switch's
  // own row (one row a switch); a click on the row turns the switch.
  GtkWidget* lan = widget(*c, "btnBaseLocal");
  GtkWidget* why = widget(*c, "lblBaseLocal");
  ASSERT_TRUE(lan && why);
  GtkWidget* row = gtk_widget_get_ancestor(lan, GTK_TYPE_LIST_BOX_ROW);
  ASSERT_TRUE(row);
  EXPECT_EQ(gtk_widget_get_ancestor(why, GTK_TYPE_LIST_BOX_ROW), row);
  EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(why), "dim-label"));
  GList* rows = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(row)));
  EXPECT_EQ(g_list_length(rows), std::size(cases));
  g_list_free(rows);
  int whyX = 0, whyY = 0, lanX = 0, lanY = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(why, row, 0, 0, &whyX, &whyY));
  ASSERT_TRUE(gtk_widget_translate_coordinates(lan, row, 0, 0, &lanX, &lanY));
  EXPECT_GT(whyY, 0) << "under the title";
  EXPECT_GT(lanX, whyX + gtk_widget_get_allocated_width(why) - 1) << "the switch at the right of the text";
  const bool before = app().settingsdb()->getlocal();
  flip(lan, row);
  EXPECT_EQ(app().settingsdb()->getlocal(), !before);
  flip(lan, row);
  EXPECT_EQ(app().settingsdb()->getlocal(), before);
  app().setBHttps(false);

  gtk_button_clicked(GTK_BUTTON(widget(*c, "matSettingType.1")));
  until([] { return false; }, 0.6);
  EXPECT_EQ(labelText(*c, "txtSetUserName"), app().settingsdb()->getname());
  EXPECT_EQ(labelText(*c, "selPathControl"), app().sync()->syncparent());
  EXPECT_EQ(c->pathControlURL(), fileURL(app().sync()->syncparent()));
  screenshot(*c, "settings-account.png");

  // A move from the account page: the folder chosen in GTK's chooser, the
  // confirmation answered, the dialog shown while the task runs.
  auto task = std::make_shared<HeldMoveReport>();
  SettingWindowController::setMoveTaskMaker([&](const std::string&) { return task; });
  Person person;
  plat::makeDirectories(home() + "/newplace", 0755);
  person.chooseFolder(home() + "/newplace");
  gtk_button_clicked(GTK_BUTTON(widget(*c, "btnSelPath")));
  ASSERT_EQ(c->selPath(), home() + "/newplace");
  // The page shows the chosen place, the one a move goes to.
  EXPECT_EQ(labelText(*c, "selPathControl"), home() + "/newplace");
  EXPECT_EQ(c->pathControlURL(), fileURL(home() + "/newplace"));
  until([] { return false; }, 0.3);
  screenshot(*c, "settings-account-chosen.png");
  person.answer("你确定把文件从目录", 0, "move-confirm.png");
  gtk_button_clicked(GTK_BUTTON(widget(*c, "btnSetUserMove")));
  auto dialog = c->progressController();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(until([&] { return labelText(*dialog, "strProgress") == "42%"; }));
  GtkWidget* bar = widget(*dialog, "moveProgressIndicator");
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 0.42);
  until([] { return false; }, 0.3);
  screenshot(*dialog, "move-progress.png");
  EXPECT_FALSE(offersMaximise(GTK_WIDGET(plat::GtkToolkit::gtkWindow(dialog->window())))) << "a dialog";
  person.answer("恭喜你移动文件成功！", 0, "move-done.png");
  task->letGo();
  ASSERT_TRUE(until([&] { return c->isMoved() && person.seen().size() == 2; }));
  EXPECT_FALSE(c->progressController());
  // The desktop's message dialogs: a heading, the line under it, the
  // default action suggested.
  EXPECT_EQ(person.seen()[0].rfind("移动同步文件夹\n你确定把文件从目录", 0), 0u) << person.seen()[0];
  EXPECT_EQ(person.seen()[1], "移动同步文件夹\n恭喜你移动文件成功！");
  EXPECT_EQ(person.suggested(), (std::vector<bool>{true, true}));
  SettingWindowController::setMoveTaskMaker(nullptr);

  // The proxy page: a loopback proxy that wants its user, set in GTK's fields.
  qvtest::TestProxy::Options o;
  o.requireUser = "guiuser";
  o.requirePassword = "gui pw";
  qvtest::TestProxy proxy(o);
  gtk_button_clicked(GTK_BUTTON(widget(*c, "matSettingType.2")));
  gtk_combo_box_set_active(GTK_COMBO_BOX(widget(*c, "comSetAgentType")), 1);
  gtk_entry_set_text(GTK_ENTRY(widget(*c, "txtSetAgentIp")), "127.0.0.1");
  gtk_entry_set_text(GTK_ENTRY(widget(*c, "txtSetAgentPort")), std::to_string(proxy.port()).c_str());
  flip(widget(*c, "btnSetAgentNeedUser"), widget(*c, "btnSetAgentNeedUser"));
  EXPECT_TRUE(gtk_widget_get_sensitive(widget(*c, "txtSetAgentPassword")));
  gtk_entry_set_text(GTK_ENTRY(widget(*c, "txtSetAgentUserName")), "guiuser");
  gtk_entry_set_text(GTK_ENTRY(widget(*c, "txtSetAgentPassword")), "gui pw");
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(widget(*c, "txtSetAgentPassword")))) << "shown as dots";
  until([] { return false; }, 0.6);
  screenshot(*c, "settings-proxy.png");
  gtk_button_clicked(GTK_BUTTON(widget(*c, "btnAgentEnter")));
  EXPECT_TRUE(c->window()->isClosed()) << "saved, the window closes";
  EXPECT_EQ(app().settingsdb()->getagentport(), proxy.port());
  EXPECT_EQ(app().settingsdb()->getagentpassword(), "");
  RetUserInfo info = HTTPEngine::userinfo(app().userdata()->userToken());
  EXPECT_EQ(info.status, 200);
  ASSERT_FALSE(proxy.log().empty());
  EXPECT_NE(proxy.log().back().find(cloud().hostPort()), std::string::npos);
  plat::setApplicationProxySettings(std::nullopt);
  app().settingsdb()->setagenttype(0);
}

TEST_F(WindowsGuiTest, TheUpdateDialogShowsItsOwnersValues) {
  auto d = AppUpdateWindowController::make();
  d->showWindow();
  d->setAppVersion("1.0.3");
  d->setSerVersion("1.1.0");
  d->setDownloadProgress(plat::format("%ld%%", 42L));
  d->setAppProgress(42);
  EXPECT_EQ(labelText(*d, "downloadProgress"), "42%");
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget(*d, "appProgress"))), 0.42);
  EXPECT_EQ(labelText(*d, "lblSerVersion"), "最新版本:1.1.0");
  until([] { return false; }, 0.3);
  screenshot(*d, "update.png");
  EXPECT_FALSE(offersMaximise(GTK_WIDGET(plat::GtkToolkit::gtkWindow(d->window())))) << "a dialog";
  d->close();
}

// The sync folder moved from the account page by the sync engine's own move
// task: the folder and what it holds go, the dialog follows the task's
// reports to "100", and the page shows the new place.
TEST_F(WindowsGuiTest, TheSyncFolderMovesFromTheAccountPageThroughTheEnginesTask) {
  const Account a = newUser();
  ASSERT_NO_FATAL_FAILURE(signInStored(a));
  const std::string oldParent = app().sync()->syncparent();
  const std::string file = app().tempsyncpath() + "个人的文件/计划.txt";
  plat::makeDirectories(plat::pathDirname(file), 0755);
  plat::atomicWrite(file, "the plan");
  auto c = app().getSettingWindowController();
  gtk_button_clicked(GTK_BUTTON(widget(*c, "matSettingType.1")));
  Person person;
  const std::string place = home() + "/moved";
  plat::makeDirectories(place, 0755);
  person.chooseFolder(place);
  gtk_button_clicked(GTK_BUTTON(widget(*c, "btnSelPath")));
  ASSERT_EQ(c->selPath(), place);
  person.answer("你确定把文件从目录", 0);
  person.answer("恭喜你移动文件成功！", 0, "move-real-done.png");
  gtk_button_clicked(GTK_BUTTON(widget(*c, "btnSetUserMove")));
  auto dialog = c->progressController();
  ASSERT_TRUE(dialog) << "the dialog shows while the task runs";
  GtkWidget* top = GTK_WIDGET(plat::GtkToolkit::gtkWindow(dialog->window()));
  LabelTexts shown(widget(*dialog, "strProgress"));
  std::optional<::testing::AssertionResult> pictured;
  shown.onText = [&](const std::string& text) {
    if (text == "100%" && !pictured) pictured = drawToPng(top, "move-real-100.png");
  };
  ASSERT_TRUE(until([&] { return c->isMoved() && person.seen().size() == 2; })) << person.seen().size();
  EXPECT_NE(std::find(shown.texts.begin(), shown.texts.end(), "100%"), shown.texts.end())
      << "the dialog reached 100; it showed " << shown.texts.size() << " texts";
  ASSERT_TRUE(pictured.has_value()) << "pictured at 100%";
  EXPECT_TRUE(*pictured);
  EXPECT_FALSE(c->progressController()) << "gone at the end";

  // The sync folder ("…/我的Quorva/") now lies in the chosen place, with what it held.
  auto bare = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  const std::string newParent = place + "/" + plat::pathBasename(bare(oldParent));
  ASSERT_TRUE(until([&] { return bare(app().sync()->syncparent()) == newParent; }, 30)) << app().sync()->syncparent();
  EXPECT_EQ(plat::readFile(newParent + "/个人的文件/计划.txt"), std::optional<std::string>("the plan"));
  EXPECT_FALSE(plat::fileExists(oldParent)) << "the old place is gone";
  EXPECT_EQ(bare(app().tempsyncpath()), newParent);
  EXPECT_EQ(app().settingsdb()->getsyncpath().rfind(newParent, 0), 0u) << app().settingsdb()->getsyncpath();
  // The window opened anew shows the new place.
  c->close();
  c = app().getSettingWindowController();
  gtk_button_clicked(GTK_BUTTON(widget(*c, "matSettingType.1")));
  until([] { return false; }, 0.5);
  EXPECT_EQ(bare(labelText(*c, "selPathControl")), newParent);
  screenshot(*c, "settings-moved.png");
}

// An update offered by the service drives the update dialog on screen: the
// service holds the installer half way (the dialog at 50%), the download is
// cut, the dialog only hidden; asked again from the menu, the download
// resumes to 100%, and the checked installer goes to the package tool.
TEST_F(WindowsGuiTest, AnOfferedUpdateDrivesTheUpdateDialog) {
  updatetest::Signer trusted;
  Util::setUIPackageKey(trusted.publicKey());
  app().setUpdateClosePause(0.05);
  // The system's package tool stands in as a script that notes the package.
  const std::string tool = home() + "/install-tool";
  ASSERT_TRUE(plat::atomicWrite(tool, "#!/bin/sh\necho \"$@\" > \"$0.args\"\n", 0755));
  plat::setPackageInstaller(std::make_shared<plat::PackageInstaller>(std::vector<std::string>{tool}));
  struct Restore {
    ~Restore() { plat::setPackageInstaller(nullptr); }
  } restore;
  auto b64 = [](const std::string& t) { return NSDataExpand::base64Encoded(t).value_or(""); };
  const std::string body = testsupport::noise(600000, 21);
  ASSERT_TRUE(cloud().hook("POST", "app_update",
                           Value(Dictionary{{"version", Value("9.9.9")}, {"data_b64", Value(b64(body))},
                                            {"file", Value("quorva-9.9.9.deb")},
                                            {"signature_b64", Value(b64(trusted.sign(updatetest::statement("installer", "quorva-9.9.9.deb", "9.9.9", body))))}})));
  ASSERT_TRUE(cloud().hook("POST", "fault",
                           Value(Dictionary{{"kind", Value("stall")}, {"path", Value("/download/installer/")},
                                            {"after", Value(int64_t(300000))}, {"seconds", Value(int64_t(3))}})));
  Person person;
  person.answer("当前软件已经升级到9.9.9版本，是否确定升级?", 0);
  const Account a = newUser();
  ASSERT_NO_FATAL_FAILURE(signInStored(a));
  GtkWidget* top = nullptr;
  ASSERT_TRUE(until([&] { return (top = shownWindowTitled("软件升级")) != nullptr; })) << "the dialog shows";
  GtkWidget* text = findNamed(top, "downloadProgress");
  GtkWidget* bar = findNamed(top, "appProgress");
  ASSERT_TRUE(text && bar);
  ASSERT_TRUE(until([&] { return std::string(gtk_label_get_text(GTK_LABEL(text))) == "50%"; }))
      << gtk_label_get_text(GTK_LABEL(text));
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 0.5);
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(findNamed(top, "lblSerVersion"))), std::string("最新版本:9.9.9"));
  until([] { return false; }, 0.3);
  EXPECT_TRUE(drawToPng(top, "update-download.png"));
  const std::string screen = qvtest::screenshotPath("update-download-screen.png");
  EXPECT_TRUE(qvtest::pictureSaved(plat::GtkToolkit::snapshotScreen(screen), screen));

  // Cut after the stall: the dialog is hidden, not closed.
  ASSERT_TRUE(until([&] { return !app().downloadtask(); }));
  EXPECT_FALSE(gtk_widget_get_visible(top));
  EXPECT_TRUE(app().bAppUpdate()) << "hiding is no close";
  const std::string installer = app().getappupdatepath();
  EXPECT_FALSE(plat::fileExists(installer));
  EXPECT_EQ(ui->count("open"), 0u);

  LabelTexts shown(text);
  person.answer("软件下载完成是否立即关闭客户端，进行安装新的客户端?", 0, "update-install.png");
  app().onMenuUpdateAppClicked();
  ASSERT_TRUE(until([&] { return plat::readFile(tool + ".args") == installer + "\n"; }))
      << "the checked installer goes to the system's package tool";
  EXPECT_EQ(plat::readFile(installer), body);
  EXPECT_EQ(shownWindowTitled("软件升级"), nullptr) << "hidden at the end";
  ASSERT_FALSE(shown.texts.empty());
  EXPECT_GE(std::atoi(shown.texts.front().c_str()), 50) << "resumed half way: " << shown.texts.front();
  EXPECT_EQ(shown.texts.back(), "100%");
  EXPECT_TRUE(until([&] { return app().terminating(); })) << "the client quits once it is installed";
  EXPECT_EQ(ui->count("open", installer), 0u);
}


// An alert is the desktop's message dialog: its heading and line, its
// buttons at their natural size in one row at the dialog's end, the
// default one rightmost and drawn as the suggested action (seen in the
// picture); a click on each button, as a person makes it, answers with
// that button.
TEST_F(WindowsGuiTest, AlertsAreMessageDialogsWhoseButtonsEachAnswer) {
  struct Case {
    const char* picture;
    plat::AlertSpec spec;
  };
  const std::vector<Case> cases = {
      {"alert-two.png", {"移动同步文件夹", "你确定把文件移动到新的目录下吗？", {"确定", "取消"}}},
      {"alert-three.png",
       {"注销", "注销帐号时,是否保留用户所有记录的文件(包括：同步文件夹信息，同步缓存文件和传输信息)?",
        {"保留", "删除", "取消"}}},
  };
  for (const auto& c : cases) {
    for (size_t pick = 0; pick < c.spec.buttons.size(); ++pick) {
      SCOPED_TRACE(std::string(c.picture) + ", button " + c.spec.buttons[pick]);
      bool clicked = false;
      std::function<bool()> look = [&] {
        GtkWidget* dialog = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
          if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
        }
        g_list_free(windows);
        if (!dialog || clicked) return false;
        gtk_container_check_resize(GTK_CONTAINER(dialog));
        // Where each button lies in the dialog, in the buttons' order.
        struct Place {
          GtkWidget* button;
          int x, y, width, height;
        };
        std::vector<Place> places;
        for (size_t i = 0; i < c.spec.buttons.size(); ++i) {
          GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), static_cast<int>(i));
          if (!b) {
            ADD_FAILURE() << "no button " << i;
            return false;
          }
          int x = 0, y = 0;
          gtk_widget_translate_coordinates(b, dialog, 0, 0, &x, &y);
          places.push_back({b, x, y, gtk_widget_get_allocated_width(b), gtk_widget_get_allocated_height(b)});
        }
        if (pick == 0) {
          const std::string path = qvtest::screenshotPath(c.picture);
          EXPECT_TRUE(drawToPng(dialog, c.picture));
          // The heading and the line.
          gchar* text = nullptr;
          gchar* line = nullptr;
          g_object_get(dialog, "text", &text, "secondary-text", &line, nullptr);
          EXPECT_EQ(std::string(text ? text : ""), c.spec.title);
          EXPECT_EQ(std::string(line ? line : ""), c.spec.text);
          g_free(text);
          g_free(line);
          GtkWidget* row = gtk_widget_get_parent(places[0].button);
          int rowX = 0, rowY = 0;
          gtk_widget_translate_coordinates(row, dialog, 0, 0, &rowX, &rowY);
          const int rowEnd = rowX + gtk_widget_get_allocated_width(row);
          for (size_t i = 0; i < places.size(); ++i) {
            const Place& p = places[i];
            int least = 0, natural = 0;
            gtk_widget_get_preferred_width(p.button, &least, &natural);
            // The box's own least width for a button aside (a few pixels).
            EXPECT_GE(p.width, natural);
            EXPECT_LE(p.width, natural + 12) << c.spec.buttons[i] << " is stretched";
            EXPECT_EQ(p.y, places[0].y) << "one row";
            // Right to left in the alert's order: the default at the end.
            if (i == 0) {
              EXPECT_EQ(p.x + p.width, rowEnd) << "the default button ends the row";
            } else {
              const int gap = places[i - 1].x - (p.x + p.width);
              EXPECT_TRUE(gap >= 2 && gap <= 12) << c.spec.buttons[i] << " left of " << c.spec.buttons[i - 1] << ": " << gap;
            }
          }
          EXPECT_GT(places.back().x, gtk_widget_get_allocated_width(dialog) / 3) << "the row starts at the left edge";
          // In the picture: the default button's face is the suggested
          // action's colour, unlike the others'.
          cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
          const int scale = gtk_widget_get_scale_factor(dialog);
          auto face = [&](const Place& p) {
            std::map<uint32_t, int> count;
            const unsigned char* data = cairo_image_surface_get_data(s);
            const int stride = cairo_image_surface_get_stride(s);
            for (int y = (p.y + 4) * scale; y < (p.y + p.height - 4) * scale; ++y) {
              for (int x = (p.x + 4) * scale; x < (p.x + p.width - 4) * scale; ++x) {
                ++count[reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x] & 0xffffffu];
              }
            }
            return std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })
                ->first;
          };
          if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
            // How much bluer than red: the suggested action's blue, in the
            // light and the dark theme alike.
            auto blueness = [](uint32_t rgb) { return int(rgb & 0xff) - int((rgb >> 16) & 0xff); };
            const uint32_t suggested = face(places[0]);
            EXPECT_GT(blueness(suggested), 80) << "the default button is " << qvtest::hexColour(suggested);
            for (size_t i = 1; i < places.size(); ++i) {
              if (c.spec.buttons[i] == "删除") continue;  // marked as destructive
              EXPECT_LT(blueness(face(places[i])), 30)
                  << c.spec.buttons[i] << " looks like the default one: " << qvtest::hexColour(face(places[i]));
            }
          } else {
            ADD_FAILURE() << path << " unreadable";
          }
          cairo_surface_destroy(s);
        }
        // A person's click in its middle.
        const Place& p = places[pick];
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(dialog), &ox, &oy);
        const int scale = gtk_widget_get_scale_factor(dialog);
        clicked = qvtest::clickScreenAt((ox + p.x + p.width / 2) * scale, (oy + p.y + p.height / 2) * scale);
        EXPECT_TRUE(clicked);
        return false;
      };
      const guint timer = g_timeout_add(100, +[](gpointer data) -> gboolean {
        (*static_cast<std::function<bool()>*>(data))();
        return G_SOURCE_CONTINUE;
      }, &look);
      const int answer = desktop->runAlert(c.spec);
      g_source_remove(timer);
      EXPECT_TRUE(clicked);
      EXPECT_EQ(answer, plat::kAlertFirstButtonReturn + static_cast<int>(pick));
    }
  }
}

}  // namespace
}  // namespace shelltest
