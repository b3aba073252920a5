/*
 * Checks the update service for a newer installer, downloads it with resume and progress, and
 * verifies it before installation is offered. GetUpdateXML::main stores the offer's version, path,
 * size, digest and signature in the application object. It then, on the main thread, either starts
 * the download when the person asked, or asks first. The DownloadTask made from that offer writes
 * into a partial file and checks the whole file against the offer it was built with. On finishing
 * or failing it hides the update dialog and calls downloadtaskEnded.
 */
#include "app/shell/AppUpdate.h"

#include <thread>

#include "Framework/HCHTTP/HCHTTPRequest.h"
#include "Framework/JSONDecoder/JSONDecoder.h"
#include "Framework/Staticclass/NSDataExpand.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/NotificationCenter.h"
#include "app/core/ServiceHosts.h"
#include "app/core/Util.h"
#include "app/interface/QVHTTPRequest.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/toolkit.h"

namespace {

bool isWebAddress(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// Without a toolkit no dialog is shown and -1 comes back.
int runAlert(const plat::AlertSpec& spec) {
  auto toolkit = plat::Toolkit::current();
  return toolkit ? toolkit->runAlert(spec) : -1;
}

}  // namespace

namespace appupdate {

// Steps stop at the first failure: the digest must be non-empty and equal the offered one, and the
// offered version must still be newer than the running app. The decoded Base64 signature must then
// verify over the statement built from name, version and the computed digest.
bool verifyInstaller(const std::string& path, const InstallerOffer& offer) {
  const std::string digest = Util::sha256HexOfFile(path);
  if (digest.empty() || digest != offer.sha256 || !Util::versionIsNewer(offer.version, AppDelegate::shared().appversion())) {
    return false;
  }
  const std::string statement = Util::updateStatement("installer", offer.name, offer.version, digest);
  auto sig = NSDataExpand::base64Decoded(offer.signature);
  return sig && !statement.empty() &&
         Util::verifyUpdateSignature(statement,
                                     std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
}

std::string installerName(const std::string& serverpath) {
  std::string name = serverpath.substr(0, serverpath.find_first_of("?#"));
  return name.substr(name.rfind('/') + 1);
}

std::string installerPath(const std::string& configPath, const std::string& serverpath) {
  std::string name = serverpath.substr(0, serverpath.find_first_of("?#"));
  name = name.substr(name.rfind('/') + 1);
  std::string ext = ".dmg";
  const size_t dot = name.rfind('.');
  // The extension is kept only with one to ten characters after the dot, all letters or digits:
  // "q-2.1.deb" gives ".deb", while "setup" or "a.x-y" fall back to ".dmg".
  if (dot != std::string::npos && dot + 1 < name.size() && name.size() - dot <= 11) {
    const std::string e = name.substr(dot);
    bool plain = true;
    for (size_t i = 1; i < e.size(); ++i) plain = plain && std::isalnum(static_cast<unsigned char>(e[i]));
    if (plain) ext = e;
  }
  return plat::format("%@/quorvaupdate%@", configPath, ext);
}

}  // namespace appupdate

// ---- The check ----

std::string GetUpdateXML::checkURL() {
  AppDelegate& app = AppDelegate::shared();
  // The system and the architecture of the package we came in (Debian's
  // name for it), so that the service offers an installer that fits.
  return std::string(app.bHttps() ? "https://" : "http://") + ServiceHosts::updateService() +
         plat::format("/interface/check_version?n=linux&arch=%@&v=%@", std::string(QV_DEB_ARCH), app.appversion());
}

void GetUpdateXML::main() {
  AppDelegate& app = AppDelegate::shared();
  QVHTTPRequest request(checkURL(), "GET", std::nullopt, std::nullopt);
  std::optional<plat::HTTPURLResponse> response;
  auto data = request.connectNetSyncWithResponse(&response);
  // No answer, or an error page: quiet; the next periodic step asks again.
  if (!data || !response || response->statusCode() != 200) return;
  auto value = JDDeserializing::objectFromJSONString(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  const bool offer = value && value->kind() == plat::Value::Kind::Dictionary &&
                     !(*value)["version"].string().empty() && isWebAddress((*value)["path"].string());
  // An offer not newer than ours is a downgrade (or a replay): none.
  const bool newer = offer && Util::versionIsNewer((*value)["version"].string(), app.appversion());
  if (offer && !newer) plat::log("update %@ offered, not newer than %@: refused", (*value)["version"].string(), app.appversion());
  if (!newer) {
    if (_bShow) {
      plat::MainThread::performAndWait([] { runAlert({"", "当前软件已经是最新版本!", {"我知道了"}}); });
    }
    return;
  }
  // Stored before the main-thread call because showupdate and showupdatemsg read the offer back
  // through the getters.
  app.setServersion((*value)["version"].string());
  app.setServerpath((*value)["path"].string());
  app.setServersionsize((*value)["size"].longLongValue());
  app.setServersha256((*value)["sha256"].string());
  app.setServersignature((*value)["signature"].string());
  if (_bShow) {
    plat::MainThread::performAndWait([&app] { app.showupdate(); });
  } else {
    plat::MainThread::performAndWait([&app] { app.showupdatemsg(); });
  }
}

// ---- The download ----

DownloadTask::DownloadTask(std::string url, std::string savepath, int64_t size, InstallerOffer offer)
    : _url(std::move(url)), _savepath(std::move(savepath)), _size(size), _offer(std::move(offer)) {}

// Delegates are detached before cancelling, so the request holds no pointer back to this object
// once it is gone; a request already cancelled is left alone.
DownloadTask::~DownloadTask() {
  std::lock_guard<std::mutex> l(requestMutex_);
  if (request && !request->isCancelled()) {
    request->setDelegate(nullptr);
    request->setDownloadProgressDelegate(nullptr);
    request->cancel();
  }
}

// Marks the operation cancelled before taking the lock. Because main checks isCancelled under the
// same lock before storing the request, either main sees the cancel and never starts, or the
// cancel finds the stored request.
void DownloadTask::cancel() {
  plat::Operation::cancel();
  std::lock_guard<std::mutex> l(requestMutex_);
  if (request) request->cancel();
}

void DownloadTask::main() {
  auto r = HCHTTPRequest::requestWithURL(_url);
  if (!r) {
    plat::MainThread::performAndWait([this] {
      NotificationCenter::shareCenter().setGrowlNotificationDescripation("下载最新版本失败，请重试", std::nullopt);
      if (auto w = AppDelegate::shared().appUpdateWindow()) w->orderOut();
      AppDelegate::shared().downloadtaskEnded();
    });
    return;
  }
  r->setDownloadDestinationPath(_savepath);
  r->setTemporaryFileDownloadPath(partialPath(_savepath));
  r->setAllowResumeForFileDownloads(true);
  r->setDelegate(this);
  r->setDownloadProgressDelegate(this);
  r->setTimeOutSeconds(60);
  r->setTrustedCertificatesPEM(QVHTTPRequest::trustedCertificatesPEM());
  {
    std::lock_guard<std::mutex> l(requestMutex_);
    if (isCancelled()) return;
    request = r;
  }
  // An installer left from an earlier offer is no part of this one.
  Util::deletefile(_savepath);
  r->startSynchronous();
}

void DownloadTask::requestDidReceiveBytes(HCHTTPRequest& r, long long bytes) {
  // Past kMaxInstallerSize (4 GiB) the request is cancelled. With _size 50,000,000 and _offset
  // 12,500,000 the bar shows 25; an announced size of 0 sends no progress rather than dividing by
  // zero.
  _offset += bytes;
  if (static_cast<unsigned long long>(_offset) > kMaxInstallerSize) {
    r.cancel();
    return;
  }
  if (_size != 0) onAppProgress(_offset * 100 / _size);
}

void DownloadTask::onAppProgress(int64_t percent) {
  if (auto w = AppDelegate::shared().appUpdateWindow()) {
    w->setDownloadProgress(plat::format("%ld%%", static_cast<long>(percent)));
    w->setAppProgress(static_cast<double>(percent));
  }
}

void DownloadTask::onUpdateCloseWindow() {
  AppDelegate& app = AppDelegate::shared();
  if (auto w = app.appUpdateWindow()) w->orderOut();
  // Pauses the calling thread for updateClosePause seconds between hiding the dialog and the
  // install question; openUpdateDmg does nothing unless bAppUpdate_ is still set.
  std::this_thread::sleep_for(std::chrono::duration<double>(app.updateClosePause()));
  app.openUpdateDmg(_savepath);
}

void DownloadTask::requestFinished(HCHTTPRequest& r) {
  AppDelegate& app = AppDelegate::shared();
  // Accepts only a 2xx status and an installer that verifies against the offer this task was built
  // with.
  if (r.responseStatusCode() / 100 != 2 ||
      !appupdate::verifyInstaller(_savepath, _offer)) {
    // Whole but not what was offered (or an error page): never opened, and
    // gone, so the next download starts from nothing.
    plat::log("installer %@ does not check out; deleted", _savepath);
    Util::deletefile(_savepath);
    Util::deletefile(partialPath(_savepath));
    NotificationCenter::shareCenter().setGrowlNotificationDescripation("下载的安装包校验失败，已删除，请重试",
                                                                        std::nullopt);
    if (auto w = app.appUpdateWindow()) w->orderOut();
    app.downloadtaskEnded();
    return;
  }
  // The install question runs before downloadtaskEnded clears the application's pointer to this
  // task.
  onUpdateCloseWindow();
  app.downloadtaskEnded();
}

void DownloadTask::requestFailed(HCHTTPRequest& r) {
  AppDelegate& app = AppDelegate::shared();
  // A range past what the service holds can't be resumed: start anew next time.
  if (r.responseStatusCode() == 416) Util::deletefile(partialPath(_savepath));
  NotificationCenter::shareCenter().setGrowlNotificationDescripation("下载最新版本失败，请重试", std::nullopt);
  if (auto w = app.appUpdateWindow()) w->orderOut();
  app.downloadtaskEnded();
}
