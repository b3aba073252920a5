/*
 * Drives the transfer list window. The constructor lays out the form: labels, images, buttons, a
 * five-column table and a hidden log view. make() then wires the buttons and loads the window.
 * windowDidLoad fetches the rows once and starts a repeating timer. On each tick, reloadTableView
 * checks the link and sync flags, fetches rows on the serial queue and hands them to display on
 * the main thread. display fills the table through showRows and viewForTableColumn, then refreshes
 * the header, speeds and log, and starts or stops the turning icon tracked by syncFirst_. bShow_
 * gates all drawing, and every callback holds only a weak pointer, so a controller that is gone
 * drops late results.
 */
#include "app/windows/LookTransWindowController.h"

#include <algorithm>

#include "app/shell/AppDelegate.h"
#include "app/core/QVLog.h"
#include "app/core/Util.h"
#include "app/trans/TransManager.h"
#include "platform/foundation/error.h"
#include "platform/foundation/format.h"

namespace {

// The form's ids: the outlets' names.
constexpr const char* kTable = "transTableView";
constexpr const char* kAlert = "lblAlert";
constexpr const char* kSyncCount = "lblSyncCount";
constexpr const char* kDownSpeed = "lblDownSpeed";
constexpr const char* kUpSpeed = "lblUpSpeed";
constexpr const char* kImageSync = "imageSync";
constexpr const char* kImageDownload = "imageDownload";
constexpr const char* kImageUpload = "imageUpload";
constexpr const char* kBtnLog = "btnLog";
constexpr const char* kLogView = "logTextView";
constexpr const char* kBtnClear = "btnClearLog";
constexpr const char* kBtnCopy = "btnCopyLog";
constexpr const char* kLoading = "加载中...";

// Trailing slashes are dropped before the split, so "a/b/c.txt/" gives "c.txt" and "dir/" gives
// "dir". A path with no slash comes back whole. "/" keeps its single slash through the loop, then
// the split after it yields an empty string.
std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// True only for a dot that is neither first nor last, judged by the last dot. "a.txt" and "a.b.c"
// qualify, but ".hidden" and "name." do not.
bool hasExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && dot + 1 < name.size();
}

// The log drawer's text view as the log writes it.
class FormLogView : public QVLogTextView {
public:
  // Holds a reference to the form, so it is built on the stack for a single log display call, as
  // display and onDetailClicked do.
  FormLogView(plat::Form& form, std::string id) : form_(form), id_(std::move(id)) {}
  void setEditable(bool editable) override { form_.setEditable(id_, editable); }
  void setString(const std::string& text) override { form_.setLogText(id_, text); }
  // Copies the log line's colour components and font size field by field into the form's line
  // record.
  void insertLine(const QVLogLine& line) override {
    form_.appendLine(id_, {line.text, {line.color.red, line.color.green, line.color.blue, line.color.alpha},
                           line.fontSize});
  }

private:
  plat::Form& form_;
  std::string id_;
};

}  // namespace

// awakeFromNib and windowDidLoad use weak_from_this, which is empty until a shared_ptr owns the
// object, so they run here rather than in the constructor.
std::shared_ptr<LookTransWindowController> LookTransWindowController::make() {
  auto toolkit = plat::Toolkit::current();
  auto window = toolkit->makeWindow({"LookTransWindowController", "传输列表", {720, 460}});
  auto form = toolkit->makeForm();
  auto c = std::make_shared<LookTransWindowController>(window, form);
  c->awakeFromNib();
  c->windowDidLoad();
  return c;
}

// Builds the form row by row. The first row holds the icon, count, speed pairs and accessory
// buttons; the second holds the placeholder and table; the third holds the log view. The count
// label starts with the loading text, which addSyncAnimation takes as a reason to start turning.
LookTransWindowController::LookTransWindowController(std::shared_ptr<plat::Window> window,
                                                     std::shared_ptr<plat::Form> form)
    : NSWindowController(std::move(window)),
      form_(std::move(form)),
      transQueue_(std::make_unique<plat::SerialQueue>("com.trans.queue")) {
  using K = plat::Form::Kind;
  form_->add(K::kImage, kImageSync);
  form_->add(K::kLabel, kSyncCount, kLoading);
  form_->add(K::kImage, kImageDownload).image = "bgTranDownload.tiff";
  form_->add(K::kLabel, kDownSpeed, "下载速度:");
  form_->add(K::kImage, kImageUpload).image = "bgTranUpload.tiff";
  form_->add(K::kLabel, kUpSpeed, "上传速度:");
  // The accessory row at the top right: the log button, and the log's own
  // buttons beside it while the drawer is open.
  form_->add(K::kButton, kBtnClear, "清空日志");
  form_->add(K::kButton, kBtnCopy, "复制日志");
  form_->add(K::kButton, kBtnLog, kLogClosed);
  form_->setVisible(kBtnClear, false);
  form_->setVisible(kBtnCopy, false);
  form_->newRow();
  // Nothing moving: an empty state in the table's place.
  form_->addPlaceholder(kAlert, "暂无数据传输...", "bgTranSyncFinish.tiff");
  form_->setVisible(kAlert, false);
  form_->add(K::kTable, kTable);
  // These ids must match columnIdentifiers, because showRows asks viewForTableColumn for each one
  // and an unknown id throws.
  form_->setColumns(kTable, {{"TransType", "类型", 60},
                             {"TransFileName", "文件名", 270},
                             {"TransFileSize", "大小", 100},
                             {"TransProgress", "进度", 110, true},
                             {"TransSpeed", "速度", 110}});
  form_->newRow();
  form_->add(K::kLog, kLogView);
  form_->setLineLimit(kLogView, QVLog::kMaxLines);
  form_->setVisible(kLogView, false);
  window_->setForm(form_);
}

LookTransWindowController::~LookTransWindowController() {
  // windowWillClose removes the timer and resets timer_, so a closed window is not removed a
  // second time here.
  if (timer_) plat::RunLoop::main()->remove(*timer_);
  // Whatever the queue still holds runs now; its results find no one.
  transQueue_.reset();
}

void LookTransWindowController::awakeFromNib() {
  // On a new object, removeSyncAnimation does nothing because syncFirst_ is false.
  // addSyncAnimation then starts turning because the count label still shows the loading text.
  composeInterface();
  removeSyncAnimation();
  addSyncAnimation();
}

void LookTransWindowController::composeInterface() {
  std::weak_ptr<LookTransWindowController> weak = weak_from_this();
  // Wraps a member function in a callback that locks the weak pointer. The form's buttons then
  // keep no strong reference, and a click after destruction does nothing.
  auto act = [weak](void (LookTransWindowController::*m)()) {
    return [weak, m] {
      if (auto s = weak.lock()) ((*s).*m)();
    };
  };
  form_->setAction(kBtnLog, act(&LookTransWindowController::onDetailClicked));
  form_->setAction(kBtnClear, act(&LookTransWindowController::clearLog));
  form_->setAction(kBtnCopy, act(&LookTransWindowController::logPasteboard));
}

void LookTransWindowController::windowDidLoad() {
  // The first fetch runs off the main thread, and its rows are swapped in on the main thread. They
  // are drawn only if bShow_ is already set, otherwise they wait for the first timer refresh.
  transData_.clear();
  std::weak_ptr<LookTransWindowController> weak = weak_from_this();
  auto trans = AppDelegate::shared().trans();
  transQueue_->async([weak, trans] {
    std::vector<TransItem> rows = trans ? trans->getTraningData() : std::vector<TransItem>();
    plat::MainThread::perform([weak, rows = std::move(rows)]() mutable {
      auto s = weak.lock();
      if (!s) return;
      s->transData_ = std::move(rows);
      if (s->bShow_) s->showRows();
    });
  });
  timer_ = plat::RunLoop::main()->addTimer(kReloadInterval, kReloadInterval, true, [weak] {
    if (auto s = weak.lock()) s->reloadTableView();
  });
}

void LookTransWindowController::reloadTableView() {
  if (!bShow_) return;
  AppDelegate& app = AppDelegate::shared();
  // A lost link is checked before a paused sync. Both stop the icon and return before any fetch,
  // so the table keeps its last rows.
  if (!app.bLink()) {
    removeSyncAnimation();
    form_->setText(kSyncCount, "网络已断开");
    form_->setImage(kImageSync, "btnPopNotLink.tiff");
    return;
  }
  if (!app.bSyncStart()) {
    removeSyncAnimation();
    form_->setText(kSyncCount, "暂停同步中");
    form_->setImage(kImageSync, "bgTranSyncStop.tiff");
    return;
  }
  // The count is read on the main thread before the fetch and carried with the rows, so display
  // shows a count taken together with that fetch.
  const int64_t count = app.synccount();
  std::weak_ptr<LookTransWindowController> weak = weak_from_this();
  auto trans = app.trans();
  transQueue_->async([weak, trans, count] {
    std::vector<TransItem> rows = trans ? trans->getTraningData() : std::vector<TransItem>();
    plat::MainThread::perform([weak, rows = std::move(rows), count]() mutable {
      if (auto s = weak.lock()) s->display(std::move(rows), count);
    });
  });
}

void LookTransWindowController::display(std::vector<TransItem> rows, int64_t count) {
  // Closed while the rows were fetched: nothing more is drawn.
  if (!bShow_) return;
  AppDelegate& app = AppDelegate::shared();
  transData_ = std::move(rows);
  showRows();
  ++reloads_;
  // The button's text tells whether the drawer is open, so the log is refreshed only while it
  // shows.
  if (form_->text(kBtnLog) == kLogOpen) {
    FormLogView view(*form_, kLogView);
    QVLog::sharedQVLog().displayLogText(view);
  }
  // The placeholder needs both no rows and a zero carried count. The finished header is set only
  // if the live count is still zero. Example: no rows, carried count 0, live count 2: the
  // placeholder shows but the header stays unchanged.
  if (transData_.empty() && count == 0) {
    form_->setVisible(kAlert, true);
    if (app.synccount() == 0) {
      removeSyncAnimation();
      form_->setText(kSyncCount, "已同步完");
      form_->setImage(kImageSync, "bgTranSyncFinish.tiff");
    }
    for (const char* id : {kDownSpeed, kUpSpeed, kImageDownload, kImageUpload}) form_->setVisible(id, false);
    return;
  }
  form_->setVisible(kAlert, false);
  for (const char* id : {kDownSpeed, kUpSpeed, kImageDownload, kImageUpload}) form_->setVisible(id, true);
  form_->setText(kSyncCount, plat::format("正在同步%ld个文件", count));
  auto trans = app.trans();
  // A negative engine speed is clamped before the unsigned cast. For example, -5 becomes 0 instead
  // of wrapping to a huge value.
  const uint64_t down = trans ? static_cast<uint64_t>(std::max<int64_t>(0, trans->downloadSpeed())) : 0;
  const uint64_t up = trans ? static_cast<uint64_t>(std::max<int64_t>(0, trans->uploadSpeed())) : 0;
  form_->setText(kDownSpeed, plat::format("下载速度:%@", GetSpeed(down)));
  form_->setText(kUpSpeed, plat::format("上传速度:%@", GetSpeed(up)));
  // The icon turns for the count the header shows, not for one the periodic
  // job wrote since (a header of files to sync beside a still icon).
  addSyncAnimation(count);
}

void LookTransWindowController::showRows() {
  std::vector<plat::TableRow> rows;
  rows.reserve(transData_.size());
  // Cells are built in columnIdentifiers order. A cell that comes back empty, as when the window
  // isn't shown, becomes a default cell.
  for (size_t r = 0; r < transData_.size(); ++r) {
    plat::TableRow row;
    for (const auto& id : columnIdentifiers()) row.push_back(viewForTableColumn(id, r).value_or(plat::TableCell{}));
    rows.push_back(std::move(row));
  }
  form_->setRows(kTable, std::move(rows));
}

const std::vector<std::string>& LookTransWindowController::columnIdentifiers() {
  // Built once on first call and shared by showRows and the check in viewForTableColumn.
  static const std::vector<std::string> ids = {"TransType", "TransFileName", "TransFileSize", "TransProgress",
                                               "TransSpeed"};
  return ids;
}

std::optional<plat::TableCell> LookTransWindowController::viewForTableColumn(const std::string& identifier,
                                                                             size_t row) const {
  const auto& ids = columnIdentifiers();
  // The unknown-id check comes before the bShow_ test, so it throws even while hidden.
  if (std::find(ids.begin(), ids.end(), identifier) == ids.end()) {
    throw plat::Exception(plat::kInternalInconsistencyException,
                          plat::format("Unhandled table column identifier %@", identifier));
  }
  if (!bShow_ || row >= transData_.size()) return std::nullopt;
  const TransItem& item = transData_[row];
  if (identifier == "TransType") {
    // Status 1 picks the upload image; any other status picks the download image.
    return plat::TableCell{item.directionText(), "", item.status == 1 ? "bgTranUpload.tiff" : "bgTranDownload.tiff"};
  }
  if (identifier == "TransFileName") {
    const std::string name = lastComponent(item.webpath);
    // The second field carries the name only when hasExtension holds; otherwise it is empty.
    return plat::TableCell{name, hasExtension(name) ? name : "", ""};
  }
  if (identifier == "TransFileSize") return plat::TableCell{Util::convertFileUnitSize(item.filesize), "", ""};
  if (identifier == "TransProgress") {
    return plat::TableCell{progressText(item.progress), "", ""};
  }
  // Reached only by TransSpeed, the one id left after the checks above.
  return plat::TableCell{GetSpeed(item.speed), "", ""};
}

std::string LookTransWindowController::progressText(double progress) {
  // Sizes from the service or a peer can make any share: a NaN, a negative
  // or a huge one is no int.
  if (!(progress > 0)) progress = 0;
  if (progress > 1) progress = 1;
  return plat::format("%d%%", static_cast<int>(progress * 100));
}

std::string LookTransWindowController::GetSpeed(uint64_t speed) {
  // The 1 MiB boundary counts as K: 1048576 gives "1024.00 K/S", and 1048577 gives "1.00 M/S". The
  // float conversion rounds large byte counts.
  if (speed <= 1048576) return plat::format("%.2f K/S", static_cast<double>(static_cast<float>(speed) / 1024.0f));
  return plat::format("%.2f M/S", static_cast<double>(static_cast<float>(speed)) / 1048576.0);
}

void LookTransWindowController::onDetailClicked() {
  // Set before the branch, so drawerShouldClose holds when a click reaches the close branch. The
  // log is loaded only into an empty view; after that, display keeps it current.
  bShouldClose_ = true;
  if (form_->text(kBtnLog) == kLogClosed) {
    form_->setVisible(kLogView, true);
    form_->setVisible(kBtnClear, true);
    form_->setVisible(kBtnCopy, true);
    if (form_->lineCount(kLogView) == 0) {
      FormLogView view(*form_, kLogView);
      QVLog::sharedQVLog().displayLogText(view);
    }
    form_->setEditable(kLogView, false);
    form_->setText(kBtnLog, kLogOpen);
  } else if (drawerShouldClose()) {
    form_->setVisible(kLogView, false);
    form_->setVisible(kBtnClear, false);
    form_->setVisible(kBtnCopy, false);
    form_->setText(kBtnLog, kLogClosed);
  }
}

plat::Size LookTransWindowController::drawerWillResizeContents(plat::Size proposed, plat::Size current) {
  // A proposed zero height clears bShouldClose_. The current size is always returned, so the size
  // never changes.
  if (proposed.height == 0) bShouldClose_ = false;
  return current;
}

void LookTransWindowController::clearLog() {
  QVLog& log = QVLog::sharedQVLog();
  log.setArrLogData({});
  // The count goes with the lines: else the next lines, fewer than the
  // count, would never be shown.
  log.setLogCount(0);
  form_->setLogText(kLogView, "");
}

void LookTransWindowController::logPasteboard() {
  std::weak_ptr<LookTransWindowController> weak = weak_from_this();
  // Deferred to the main thread; it copies whatever text the view holds when it runs.
  plat::MainThread::perform([weak] {
    auto s = weak.lock();
    auto toolkit = plat::Toolkit::current();
    if (s && toolkit) toolkit->setClipboardText(s->form_->logText(kLogView));
  });
}

void LookTransWindowController::windowWillClose() {
  bShow_ = false;
  // The count reset makes the next opening show the log from its first line.
  QVLog::sharedQVLog().setLogCount(0);
  if (timer_) {
    plat::RunLoop::main()->remove(*timer_);
    timer_.reset();
  }
}

void LookTransWindowController::addSyncAnimation(std::optional<int64_t> count) {
  AppDelegate& app = AppDelegate::shared();
  // Turning starts when the icon is still, the count (the given one, or else the live one) is
  // nonzero and sync has started, or when the label still reads the loading text. Example: already
  // turning with a count of 5, the first clause fails and the icon keeps turning untouched.
  const bool start = (!syncFirst_ && count.value_or(app.synccount()) != 0 && app.bSyncStart()) ||
                     form_->text(kSyncCount) == kLoading;
  if (!start) return;
  removeSyncAnimation();
  form_->setImage(kImageSync, "bgTranSyncing.tiff");
  form_->setRotating(kImageSync, true);
  syncFirst_ = true;
}

void LookTransWindowController::removeSyncAnimation() {
  // Does nothing when the icon is still. It stops the turning but keeps the current image.
  if (!syncFirst_) return;
  form_->setRotating(kImageSync, false);
  syncFirst_ = false;
}
