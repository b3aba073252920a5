/*
 * Builds two small progress windows on the platform toolkit: one for moving the sync folder and
 * one for an app update download. Each make() asks the current toolkit for a window and a form and
 * passes both to the constructor. The constructor lays out named controls row by row and then
 * attaches the form to the window. After that, every setter and getter reaches a control through
 * its string name, so each name used in a setter must match the one given to form_->add.
 */
#include "app/windows/ProgressDialogs.h"

#include "platform/foundation/format.h"

// ---- Move progress ----

std::shared_ptr<MoveProgressWindowController> MoveProgressWindowController::make() {
  auto toolkit = plat::Toolkit::current();
  // The window spec carries the class name, the title and a width of 440. The form starts empty
  // and is filled by the constructor.
  return std::make_shared<MoveProgressWindowController>(
      toolkit->makeWindow({"MoveProgressWindowController", "正在移动同步文件夹", {440, 0}, false, true, true}), toolkit->makeForm());
}

MoveProgressWindowController::MoveProgressWindowController(std::shared_ptr<plat::Window> window,
                                                           std::shared_ptr<plat::Form> form)
    : NSWindowController(std::move(window)), form_(std::move(form)) {
  using K = plat::Form::Kind;
  form_->add(K::kLabel, "lblMoveTitle", "正在移动同步文件夹，请稍候...");
  form_->setStyle("lblMoveTitle", plat::Form::Style::kHeading);
  form_->newRow();
  form_->add(K::kProgress, "moveProgressIndicator");
  // Starts as the text 0.0 until the first setStrProgress call.
  form_->add(K::kLabel, "strProgress", "0.0");
  form_->newRow();
  form_->add(K::kButton, "btnCancel", "后台运行");
  // The window may be kept by the toolkit past this controller: the button
  // holds the window, not the controller.
  form_->setAction("btnCancel", [w = std::weak_ptr<plat::Window>(window_)] {
    // Once the window is gone, lock() yields null and the click does nothing.
    if (auto window = w.lock()) window->orderOut();
  });
  window_->setForm(form_);
}

void MoveProgressWindowController::setStrProgress(const std::string& text) { form_->setText("strProgress", text); }

// Reads the label's current text back from the form; no copy is stored.
std::string MoveProgressWindowController::strProgress() const { return form_->text("strProgress"); }

void MoveProgressWindowController::setMoveProgressIndicator(double value) {
  form_->setValue("moveProgressIndicator", value);
}

double MoveProgressWindowController::moveProgressIndicator() const { return form_->value("moveProgressIndicator"); }

void MoveProgressWindowController::onBtnCancelAndEnterClicked() {
  // A sheet goes with its hiding; the move is not stopped.
  window_->orderOut();
}

// ---- Update download ----

std::shared_ptr<AppUpdateWindowController> AppUpdateWindowController::make() {
  auto toolkit = plat::Toolkit::current();
  return std::make_shared<AppUpdateWindowController>(
      toolkit->makeWindow({"AppUpdateWindowController", "软件升级", {440, 0}, false, true, true}), toolkit->makeForm());
}

AppUpdateWindowController::AppUpdateWindowController(std::shared_ptr<plat::Window> window,
                                                     std::shared_ptr<plat::Form> form)
    : NSWindowController(std::move(window)), form_(std::move(form)) {
  using K = plat::Form::Kind;
  // The offered version as the heading, the installed one under it.
  form_->add(K::kLabel, "lblSerVersion", "最新版本:");
  form_->setStyle("lblSerVersion", plat::Form::Style::kHeading);
  form_->newRow();
  form_->add(K::kLabel, "lblAppVersion", "当前版本:");
  form_->setStyle("lblAppVersion", plat::Form::Style::kDim);
  form_->newRow();
  form_->add(K::kProgress, "appProgress");
  form_->add(K::kLabel, "downloadProgress", "");
  // The form is attached only after every control is in place.
  window_->setForm(form_);
}

// Keeps the bare version in appVersion_ and shows it behind the fixed prefix. For example, "2.1"
// is stored as "2.1" while the label reads the prefix followed by 2.1.
void AppUpdateWindowController::setAppVersion(const std::string& v) {
  appVersion_ = v;
  form_->setText("lblAppVersion", plat::format("当前版本:%@", v));
}

void AppUpdateWindowController::setSerVersion(const std::string& v) {
  serVersion_ = v;
  form_->setText("lblSerVersion", plat::format("最新版本:%@", v));
}

void AppUpdateWindowController::setDownloadProgress(const std::string& v) {
  downloadProgress_ = v;
  form_->setText("downloadProgress", v);
}

// The bar value is not kept in a member, unlike the text setters. appProgress() reads it back from
// the form.
void AppUpdateWindowController::setAppProgress(double value) { form_->setValue("appProgress", value); }

double AppUpdateWindowController::appProgress() const { return form_->value("appProgress"); }
