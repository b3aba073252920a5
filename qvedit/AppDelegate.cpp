/*
 * Drives each edit job from hand-over to upload: handleURLEvent makes or revives a job in mArray_,
 * and the repeating timer calls handleTimer, which switches on each job's `type` to move it on. A
 * new job (0) has its token renewed and file details fetched on qFetch_, then downloads (1), opens
 * (2 to 4), and is watched (4 or 8) until a quiet, changed copy is queued for upload on qTrans_.
 * Upload results come back as types 6 and 7 and are settled on the next tick. Folder events from
 * the inotify watch only push back `lastChange`. Whether a copy holds unsent saves is written to a
 * state file beside it, so a later run can resume it.
 */
#include "qvedit/AppDelegate.h"

#include <algorithm>

#include "Framework/Staticclass/NSStringExpand.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"
#include "platform/system/launcher.h"
#include "qvedit/EditFiles.h"
#include "qvedit/EditURL.h"
#include "qvedit/HTTPEngine.h"
#include "qvedit/Upload.h"

namespace {

// Waits and quiet periods use the monotonic clock of plat::currentClock(), so tests that swap the
// clock drive them.
double now() { return plat::currentClock().monotonic(); }

// A growing wait: first, twice that, ... up to AppDelegate::kLastRetrySeconds.
double growingWait(double first, int failures) {
  // Callers pass failures of 1 or more. With first = 2: failures 1 gives 2 s, 2 gives 4 s, 3 gives
  // 8 s; from the ninth failure on, 2 × 256 = 512 is capped at 300. The shift is held at 16 so it
  // cannot overflow.
  return std::min(AppDelegate::kLastRetrySeconds, first * static_cast<double>(1 << std::min(failures - 1, 16)));
}

// The state file beside a job's copy: "dirty" or "clean", then the copy's
// stamp as last downloaded or uploaded.
std::string statePath(const std::string& jobFolder) { return jobFolder + "/parts/state"; }

// A stamp without the device and inode, which a reboot or a restore may change.
std::string contentPart(const std::string& stamp) {
  // Drops everything up to and including the second ':'; with "a:b:c" the result is "c". A stamp
  // with fewer than two colons is returned whole.
  size_t a = stamp.find(':');
  size_t b = a == std::string::npos ? a : stamp.find(':', a + 1);
  return b == std::string::npos ? stamp : stamp.substr(b + 1);
}

}  // namespace

// Fetches and uploads get separate queues, so a slow renewal never waits behind an upload and the
// other way round.
AppDelegate::AppDelegate(std::shared_ptr<Notifier> notifier, std::string cacheRoot)
    : notifier_(std::move(notifier)), tempDir_(std::move(cacheRoot)),
      qTrans_(std::make_unique<plat::OperationQueue>("qvedit upload")),
      qFetch_(std::make_unique<plat::OperationQueue>("qvedit details")) {
  plat::Error e;
  watch_ = plat::InotifyWatch::create(&e);
  // Without a watch the helper still works, because tickWatching reads stamps on each tick; only
  // the quiet timer loses the events of files saved beside the copy.
  if (!watch_) plat::log("qvedit: no folder watch: %@", e.localizedDescription());
}

// The timer and the watch are taken off the run loop first, so no tick or folder read reaches this
// object while it waits on the queues.
AppDelegate::~AppDelegate() {
  auto loop = plat::RunLoop::main();
  if (timer_) loop->remove(timer_);
  if (watchSource_) loop->remove(watchSource_);
  // Both queues are drained before the members (the queues among them) are destroyed.
  waitForFetches();
  waitForUploads();
}

void AppDelegate::applicationDidFinishLaunching() {
  auto loop = plat::RunLoop::main();
  // Fires every kTickSeconds and repeats; handleTimer does all the job work on the main thread.
  timer_ = loop->addTimer(kTickSeconds, kTickSeconds, true, [this] { handleTimer(); });
  if (watch_) {
    // The run loop calls readFolderEvents whenever the inotify descriptor has events queued.
    watchSource_ = loop->addFd(watch_->fd(), plat::RunLoop::kReadable, [this](uint32_t) { readFolderEvents(); });
  }
}

void AppDelegate::quitAction() {
  // Set before the timer is removed, so a tick already on its way returns at once in handleTimer.
  // Work on the queues is not cancelled; busy() reports it.
  quitting_ = true;
  if (timer_) plat::RunLoop::main()->remove(timer_);
  timer_ = 0;
  plat::RunLoop::main()->stop();
}

// Counts queued and running operations on both queues.
bool AppDelegate::busy() const { return qFetch_->operationCount() > 0 || qTrans_->operationCount() > 0; }

void AppDelegate::waitForUploads() { qTrans_->waitUntilAllOperationsAreFinished(); }

void AppDelegate::waitForFetches() { qFetch_->waitUntilAllOperationsAreFinished(); }

std::vector<std::string> AppDelegate::unsentFiles() const {
  std::vector<std::string> names;
  for (const auto& job : mArray_) {
    const int64_t type = job->type;
    // Jobs that ended (3) or whose link is spent (9) are skipped, and so are jobs that never
    // reached tickNew, since those have no savepath.
    if (type == 3 || type == 9 || job->savepath.empty()) continue;
    // An upload that ended but is not taken in yet counts by what it sent.
    bool unsent = type == 6 ? EditFiles::stamp(job->savepath) != job->uploadedStamp()
                            : hasUnsentSaves(*job) || type == 5;
    if (unsent) names.push_back(fileName(*job));
  }
  return names;
}

void AppDelegate::saveState(const TransData& job) {
  plat::Error e;
  // Written atomically with mode 0600. A failed write is only logged, so the next run may miss a
  // dirty copy.
  if (!plat::atomicWrite(statePath(job.folder), std::string(job.dirty ? "dirty\n" : "clean\n") + job.stamp + "\n",
                         0600, &e))
    plat::log("qvedit: can't keep the copy's state: %@", e.localizedDescription());
}

bool AppDelegate::resumeUnsent(const std::shared_ptr<TransData>& job) {
  auto text = plat::readFile(statePath(job->folder));
  // No state file (the job was never downloaded here) or one without a newline means there is
  // nothing to resume.
  if (!text) return false;
  size_t nl = text->find('\n');
  if (nl == std::string::npos) return false;
  const std::string kind = text->substr(0, nl);
  // The recorded stamp is everything after the first line, with trailing newlines trimmed.
  std::string recorded = text->substr(nl + 1);
  while (!recorded.empty() && recorded.back() == '\n') recorded.pop_back();
  const std::string path = EditFiles::editFolder(job->folder) + "/" + fileName(*job);
  const std::string current = EditFiles::stamp(path);
  // If the copy is gone, there is nothing to keep, and the job is fetched as a new one.
  if (current.empty()) return false;
  // Dirty as recorded, or saved after the last record (a crash before a tick saw it).
  bool dirty = kind == "dirty" || (kind == "clean" && contentPart(current) != contentPart(recorded));
  if (!dirty) return false;
  job->savepath = path;
  // Keeping the recorded stamp as the baseline makes tickWatching see the copy as differing, so it
  // is uploaded once it has been quiet. `lastChange` = now starts that quiet period.
  job->stamp = recorded;
  job->seenStamp = current;
  job->lastChange = now();
  job->dirty = true;
  job->modifytime = EditFiles::modifyTimeText(path);
  // Type 8 skips fetching and downloading; `reopen` makes the next tickWatching open the copy for
  // the user.
  job->reopen = true;
  job->type = 8;
  saveState(*job);
  return true;
}

void AppDelegate::setGrowlNotificationDescripation(const std::string& message) {
  if (notifier_) notifier_->notify(kNoticeTitle, message);
}

// True as soon as a save has changed the stamp, even before any tick marked the job dirty. A job
// with no recorded stamp never counts here.
bool AppDelegate::hasUnsentSaves(const TransData& job) {
  if (job.dirty) return true;
  // A save the ticks have not seen yet counts as well.
  std::string current = EditFiles::stamp(job.savepath);
  return !job.stamp.empty() && !current.empty() && current != job.stamp;
}

std::string AppDelegate::fileName(const TransData& job) { return NSStringExpand::getFilename(job.webpath); }

// Jobs are keyed by mount id and cloud path. A second hand-over of the same file reuses its job
// and never adds another one.
bool AppDelegate::handleURLEvent(const std::string& url, std::string* why) {
  std::string reason;
  auto link = parseEditURL(url, &reason);
  if (!link) {
    plat::log("qvedit: address refused: %@", reason);
    setGrowlNotificationDescripation(plat::format("无法打开编辑链接：%@", reason));
    if (why) *why = reason;
    return false;
  }
  for (auto& job : mArray_) {
    if (job->mountId != link->mountId || job->webpath != link->webpath) continue;
    // The newest hand-over carries the refresh token the page just made.
    job->setRefreshToken(link->refreshToken);
    // The newest refresh token is kept in every case below, so the next renewal uses it.
    int64_t type = job->type;
    // Being fetched, or fetched and about to open: it opens at the next tick.
    if (type == 1 || type == 2) return true;
    // Saves not uploaded yet (or an upload running) keep the copy.
    if (hasUnsentSaves(*job) || type == 5) {
      // The copy is neither fetched nor overwritten. tickWatching opens it again, and the pending
      // saves are uploaded as usual.
      job->reopen = true;
      setGrowlNotificationDescripation(plat::format("%@ 文件有未上传的修改，保留本地文件", fileName(*job)));
      return true;
    }
    // A new hand-over asks at once, with fresh counts.
    job->fetchAt = 0;
    job->renewalFailures = job->detailsFailures = 0;
    job->type = 0;
    return true;
  }
  // The job folder is derived from the cache root, the mount id and the path. An empty result
  // makes no job.
  std::string folder = EditFiles::makeJobFolder(tempDir_, link->mountId, link->webpath);
  if (folder.empty()) {
    reason = "the job's folder can't be made";
    setGrowlNotificationDescripation(plat::format("无法打开编辑链接：%@", reason));
    if (why) *why = reason;
    return false;
  }
  auto job = std::make_shared<TransData>();
  job->webpath = link->webpath;
  job->mountId = link->mountId;
  job->setRefreshToken(link->refreshToken);
  job->folder = folder;
  job->type = 0;
  // A copy with unsent saves left by an earlier run becomes a type 8 job here instead of being
  // fetched.
  if (resumeUnsent(job)) {
    setGrowlNotificationDescripation(plat::format("%@ 文件有未上传的修改，保留本地文件", fileName(*job)));
  }
  if (watch_) {
    int wd = watch_->addFolder(EditFiles::editFolder(folder));
    // The map holds weak pointers keyed by watch descriptor, so readFolderEvents can find the job
    // from an event. If adding the watch fails, the job just goes unwatched.
    if (wd >= 0) watched_[wd] = job;
  }
  mArray_.push_back(job);
  return true;
}

// It is called both from the run loop and at the start of each tick, so events already queued are
// seen before the quiet check.
void AppDelegate::readFolderEvents() {
  if (!watch_) return;
  double t = now();
  for (const auto& e : watch_->readEvents()) {
    auto it = watched_.find(e.watch);
    if (it == watched_.end()) continue;
    // Any event in a job's edit folder restarts its quiet period. An editor that keeps writing
    // delays the upload until it has been still for kQuietSeconds.
    auto job = it->second.lock();
    // Any entry counts: editors save through files of their own beside the copy.
    if (job) job->lastChange = t;
  }
}

void AppDelegate::handleTimer() {
  if (quitting_) return;
  // Events are read first so that `lastChange` is current when tickWatching checks whether a job
  // is quiet.
  readFolderEvents();
  // Ended downloads go here, well after the library's report has returned.
  std::erase_if(downloads_, [](const std::unique_ptr<Download>& d) { return d->ended(); });
  // Each job is held by a local shared_ptr for the length of its step.
  for (size_t i = 0; i < mArray_.size(); ++i) {
    std::shared_ptr<TransData> job = mArray_[i];
    switch (job->type) {
      case 0: tickNew(job); break;
      case 2: tickDownloaded(*job); break;
      case 4:
      case 8: tickWatching(job); break;
      case 6: tickUploaded(*job); break;
      case 7: tickUploadFailed(*job); break;
      default: break;  // 1 and 5 wait for their work, 3 and 9 for a new hand-over
    }
  }
}

void AppDelegate::tickNew(const std::shared_ptr<TransData>& job) {
  // The path is set on every tick, so it exists before the first download and on jobs revived by a
  // hand-over.
  job->savepath = EditFiles::editFolder(job->folder) + "/" + fileName(*job);
  if (job->fetching) {
    // The worker stores its result on the job; this tick takes it and clears `fetching`, so no
    // second fetch starts meanwhile.
    if (auto fetched = job->takeFetched()) {
      job->fetching = false;
      takeFetched(job, std::move(*fetched));
    }
    return;
  }
  // `fetchAt` holds back a retry after a failed renewal or failed details; 0 means at once.
  if (now() < job->fetchAt) return;
  startFetch(job);
}

void AppDelegate::startFetch(const std::shared_ptr<TransData>& job) {
  job->fetching = true;
  std::weak_ptr<TransData> weak = job;
  // The worker gets copies of the token, path and mount and touches the job only through the weak
  // pointer, to store its result.
  std::string refresh = job->refreshToken(), webpath = job->webpath;
  int64_t mount = job->mountId;
  // Off the main thread: a stalled service never holds up hand-overs or ticks.
  qFetch_->addOperation([weak, refresh, webpath, mount] {
    TransData::Fetched f;
    // The details are asked for only with a fresh access token. Otherwise `details` stays empty
    // and the status alone decides in takeFetched.
    f.renewed = HTTPEngine::refreshToken(refresh);
    if (f.renewed.status == 200 && !f.renewed.accessToken.empty())
      f.details = HTTPEngine::regetfile(f.renewed.accessToken, webpath, mount);
    if (auto j = weak.lock()) j->setFetched(std::move(f));
  });
}

void AppDelegate::takeFetched(const std::shared_ptr<TransData>& job, TransData::Fetched fetched) {
  const TokenData& renewed = fetched.renewed;
  // Status 0 (no answer) and 5xx are treated as passing. With kFirstRenewalRetrySeconds = 2, the
  // waits are 2, 4, 8 s, up to 300 s.
  if (renewed.status == 0 || renewed.status >= 500) {
    // No answer (or the service failing for now): a network drop, tried again later.
    ++job->renewalFailures;
    double wait = growingWait(kFirstRenewalRetrySeconds, job->renewalFailures);
    job->fetchAt = now() + wait;
    plat::log("qvedit: token renewal got no answer (status %ld), again in %@ s", static_cast<long>(renewed.status),
              plat::format("%g", wait));
    // Only the first failure in a row tells the user. The count goes back to 0 once a renewal
    // succeeds.
    if (job->renewalFailures == 1)
      setGrowlNotificationDescripation(plat::format("无法连接服务器，稍后重试 %@ 文件", fileName(*job)));
    return;
  }
  // Any other status, or a 200 without a token, means the link itself is refused: the job goes to
  // 9 and is not retried. Only the message goes to the log, never the token.
  if (renewed.status != 200 || renewed.accessToken.empty()) {
    plat::log("qvedit: token renewal failed (status %ld)", static_cast<long>(renewed.status));
    // The link is spent (expired or revoked): only a new one from the page helps.
    setGrowlNotificationDescripation(plat::format("编辑链接已失效，无法打开 %@ 文件，请重新点击编辑", fileName(*job)));
    job->type = 9;
    return;
  }
  job->renewalFailures = 0;
  job->setToken(renewed.accessToken);
  // Some renewals return a new refresh token; it replaces the old one, so later renewals use it.
  if (!renewed.refreshToken.empty()) job->setRefreshToken(renewed.refreshToken);
  auto& details = fetched.details;
  if (!details) {
    // Not there, not ours, or no answer: a few tries, then the job ends.
    ++job->detailsFailures;
    // With kDetailsTries = 5 there are five requests, with waits of 1, 2, 4 and 8 s between them
    // (growingWait from kTickSeconds), and then the job ends with a notice.
    if (job->detailsFailures >= kDetailsTries) {
      plat::log("qvedit: the file details can't be had after %d tries", job->detailsFailures);
      setGrowlNotificationDescripation(plat::format("无法获取 %@ 文件的信息", fileName(*job)));
      job->type = 3;
      return;
    }
    job->fetchAt = now() + growingWait(kTickSeconds, job->detailsFailures);
    return;
  }
  job->detailsFailures = 0;
  // A size below zero or above kMaxReplyNumber ends the job before any download starts.
  if (details->filesize < 0 || details->filesize > kMaxReplyNumber) {
    setGrowlNotificationDescripation(plat::format("%@ 文件超过 2 GB，无法编辑", fileName(*job)));
    job->type = 3;
    return;
  }
  // Only a non-empty file is downloaded. The Download owns the download and moves the job on
  // itself; this callback only adds the failure notice when it reports type 3.
  if (details->filesize != 0) {
    job->type = 1;
    job->url = details->uri;
    job->expectHash = details->filehash;
    job->expectSize = details->filesize;
    auto d = std::make_unique<Download>(job, [this](Download& done, int64_t type) {
      if (type == 3) setGrowlNotificationDescripation(plat::format("下载失败 %@ 文件", fileName(*done.transdata())));
    });
    // The pointer is taken before the move into downloads_, which keeps the Download alive until
    // handleTimer sees it has ended.
    Download* started = d.get();
    downloads_.push_back(std::move(d));
    started->download();
  } else {
    // For an empty cloud file there is nothing to download that could overwrite the copy, so saves
    // made meanwhile are checked here. A copy with saves is kept and marked dirty, and goes to
    // type 8 without the download notice.
    if (hasUnsentSaves(*job)) {
      job->dirty = true;
      saveState(*job);
      job->type = 8;
      return;
    }
    // The copy is replaced by a new empty file. If the create fails, the job stays at type 0 with
    // `fetching` cleared and the old `fetchAt`, so the next tick fetches again.
    EditFiles::deletefile(job->savepath);
    if (!EditFiles::createfile(job->savepath)) return;
    job->type = 2;
  }
  // Both paths notify: the download of a non-empty file and the empty file made in its place.
  setGrowlNotificationDescripation(plat::format("正在下载 %@ 文件", fileName(*job)));
}

void AppDelegate::open(TransData& job) {
  plat::Error e;
  // The copy is handed to the system's opener. A failure is only logged and the job's state does
  // not change.
  if (!plat::launcher()->openURL(job.savepath, &e)) {
    plat::log("qvedit: can't open the copy: %@", e.localizedDescription());
  }
}

void AppDelegate::tickDownloaded(TransData& job) {
  setGrowlNotificationDescripation(plat::format("正在打开 %@ 文件", fileName(job)));
  job.modifytime = EditFiles::modifyTimeText(job.savepath);
  // The downloaded copy becomes the baseline: `stamp` for "differs from the cloud" and `seenStamp`
  // for "changed since the last tick".
  job.stamp = job.seenStamp = EditFiles::stamp(job.savepath);
  job.dirty = false;
  job.reopen = false;
  job.retries = 0;
  job.retryAt = 0;
  // Written as clean before the copy opens, so a crash afterwards does not mark an untouched copy
  // as dirty.
  saveState(job);
  job.type = 4;
  open(job);
}

void AppDelegate::tickWatching(const std::shared_ptr<TransData>& job) {
  // Set by a hand-over or a resume; it opens the copy again before the usual checks.
  if (job->reopen) {
    job->reopen = false;
    open(*job);
  }
  std::string current = EditFiles::stamp(job->savepath);
  if (current.empty()) return;  // gone for a moment, as in a rename-over save
  double t = now();
  // `seenStamp` follows every change seen. Each new change restarts the quiet period, even if no
  // folder event came.
  if (current != job->seenStamp) {
    job->seenStamp = current;
    job->lastChange = t;
  }
  // Dirty is set, and saved to disk, once per stretch of unsent saves. A change back to the
  // baseline stamp does not clear it.
  if (current != job->stamp && !job->dirty) {
    job->dirty = true;
    saveState(*job);
  }
  // With kQuietSeconds = 2: a save at t = 10 is seen at 10, the tick at 11 waits (1 < 2), and the
  // tick at 12 uploads. `retryAt` holds the next try after a failure.
  if (!job->dirty || t - job->lastChange < kQuietSeconds || t < job->retryAt) return;
  // The save that was refused as too large is not sent again; a further save with a new stamp can
  // be.
  if (current == job->refusedStamp) return;
  if (job->type == 8) job->modifytime = EditFiles::modifyTimeText(job->savepath);
  qTrans_->addOperation(Upload::initupload(job));
}

// Runs on the tick after the upload queue set type 6.
void AppDelegate::tickUploaded(TransData& job) {
  job.modifytime = EditFiles::modifyTimeText(job.savepath);
  // The baseline becomes the stamp of the content that was actually sent, which can be older than
  // the copy now on disk.
  job.stamp = job.uploadedStamp();
  // Saved again during the upload: still dirty, the next quiet moment sends it.
  job.dirty = EditFiles::stamp(job.savepath) != job.stamp;
  // Saving the state here clears a dirty record once the cloud has the copy, so a later hand-over
  // fetches it again.
  saveState(job);
  job.retries = 0;
  job.retryAt = 0;
  setGrowlNotificationDescripation(plat::format("上传完成 %@ 文件", fileName(job)));
  // Type 8 keeps watching the copy, just as type 4 does.
  job.type = 8;
}

void AppDelegate::tickUploadFailed(TransData& job) {
  std::string failure = job.uploadFailure();
  double t = now();
  // The copy changed during the upload. It is treated as a fresh save: the upload waits for a new
  // quiet period, and the retry count does not grow.
  if (failure == Upload::kChanged) {
    job.lastChange = t;
  } else if (failure == Upload::kTooLarge) {
    setGrowlNotificationDescripation(plat::format("%@ 文件超过 2 GB，无法上传", fileName(job)));
    // The copy stays dirty, so a hand-over keeps it, but tickWatching skips this stamp, so there
    // is one notice per save.
    job.refusedStamp = EditFiles::stamp(job.savepath);
  } else {
    ++job.retries;
    // With kFirstRetrySeconds = 5: pauses of 5, 10, 20, 40, 80 and 160 s, then 300 s from the
    // seventh failure on (320 is capped). tickUploaded resets the count.
    double pause = std::min(kLastRetrySeconds, kFirstRetrySeconds * static_cast<double>(1 << std::min(job.retries - 1, 16)));
    job.retryAt = t + pause;
    setGrowlNotificationDescripation(plat::format("上传失败 %@ 文件，稍后重试", fileName(job)));
  }
  // Every outcome returns to watching; the reason only decides when the next upload may start.
  job.type = 8;
}
