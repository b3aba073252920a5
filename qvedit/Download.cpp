/*
 * Fetches one job's URL into the job folder's partial file, checks it off the main thread, and
 * moves it onto the job's save path, reporting a state code through end(). download() starts the
 * request with this object as delegate. requestFinished() checks the status and size, then hashes
 * the file on the check_ queue and posts the result to the main thread. checked() then discards
 * the file or renames it into place. alive_ is shared with the queued work so a report that
 * arrives after destruction is dropped, and end() lets only the first outcome reach onEnd_.
 */
#include "qvedit/Download.h"

#include <cstdio>
#include <mutex>
#include <strings.h>

#include "Framework/Staticclass/FileSHA1.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "qvedit/EditFiles.h"
#include "qvedit/HTTPEngine.h"

Download::Download(std::shared_ptr<TransData> transdata, std::function<void(Download&, int64_t)> ended)
    : transdata_(std::move(transdata)), onEnd_(std::move(ended)) {}

namespace {
// Both statics are built on first use; the hook is replaced and called under the same mutex, so a
// test that swaps it never races a running check.
std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& hashHook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void Download::setHashHook(std::function<void()> hook) {
  std::lock_guard l(hookMutex());
  hashHook() = std::move(hook);
}

// alive_ is cleared first so a hash result already posted to the main thread finds the object
// gone; the request is cancelled with its delegates cleared only while no outcome has been
// reported.
Download::~Download() {
  *alive_ = false;
  if (request_ && !ended_) request_->clearDelegatesAndCancel();
  check_.reset();  // waits for a check under way
}

void Download::download() {
  TransData& job = *transdata_;
  std::string partial = EditFiles::partialDownload(job.folder);
  // Any leftover partial from an earlier attempt goes first, so the size check later measures only
  // this fetch's bytes.
  EditFiles::deletefile(partial);
  request_ = HCHTTPRequest::requestWithURL(job.url);
  if (!request_) {
    end(3);
    return;
  }
  request_->setDownloadDestinationPath(partial);
  request_->addRequestHeader("User-Agent", HTTPEngine::kUserAgent);
  request_->setTimeOutSeconds(HTTPEngine::timeoutInterval());
  // The size is known: more bytes than that is not the file.
  unsigned long long limit = static_cast<unsigned long long>(job.expectSize);
  // Captured weakly so the block stored inside the request does not own that request.
  std::weak_ptr<HCHTTPRequest> weak = request_;
  request_->setBytesReceivedBlock([weak, limit](unsigned long long, unsigned long long) {
    auto r = weak.lock();
    // With expectSize 1000, the transfer is cancelled as soon as 1001 bytes have been read.
    if (r && r->totalBytesRead() > limit) r->cancel();
  });
  request_->setDelegate(this);
  request_->startAsynchronous();
}

void Download::requestFinished(HCHTTPRequest& request) {
  TransData& job = *transdata_;
  std::string partial = EditFiles::partialDownload(job.folder);
  auto size = plat::fileSize(partial);
  const int status = request.responseStatusCode();
  // A missing file or a size off by even one byte is refused here without hashing; for example,
  // 999 bytes against 1000 ends in state 3.
  if (status != 200 || !size || static_cast<int64_t>(*size) != job.expectSize) {
    checked(false, status);
    return;
  }
  // Made on the first good reply and reused; the destructor's reset of it waits for a running
  // check.
  if (!check_) check_ = std::make_unique<plat::OperationQueue>("qvedit check");
  std::weak_ptr<bool> alive = alive_;
  std::string expect = job.expectHash;
  check_->addOperation([this, alive, partial, expect, status] {
    {
      std::lock_guard l(hookMutex());
      if (hashHook()) hashHook()();
    }
    auto hash = FileSHA1::FileMD5HashCreateWithPath(partial, 0);
    // A failed hash counts as not whole; the case-insensitive compare lets upper- or lower-case
    // hex digests match.
    bool whole = hash && strcasecmp(hash->c_str(), expect.c_str()) == 0;
    plat::MainThread::perform([this, alive, whole, status] {
      if (auto a = alive.lock(); a && *a) checked(whole, status);
    });
  });
}

void Download::checked(bool whole, int status) {
  TransData& job = *transdata_;
  std::string partial = EditFiles::partialDownload(job.folder);
  if (!whole) {
    plat::log("qvedit: download refused (status %d)", status);
    EditFiles::deletefile(partial);
    end(3);
    return;
  }
  // A save that came while the file was fetched again wins over the fetch.
  std::string now = EditFiles::stamp(job.savepath);
  // Runs only when both stamps exist: with no earlier stamp or no file at the save path, the
  // fetched copy is put in place.
  if (!job.stamp.empty() && !now.empty() && now != job.stamp) {
    EditFiles::deletefile(partial);
    job.dirty = true;
    end(8);
    return;
  }
  // On failure the partial is removed so no stale bytes stay behind for the next attempt.
  if (std::rename(partial.c_str(), job.savepath.c_str()) != 0) {
    EditFiles::deletefile(partial);
    end(3);
    return;
  }
  end(2);
}

void Download::requestFailed(HCHTTPRequest&) {
  EditFiles::deletefile(EditFiles::partialDownload(transdata_->folder));
  end(3);
}

void Download::end(int64_t type) {
  // Only the first call reports; later ones, such as a failure arriving after a finish, are
  // ignored.
  if (ended_) return;
  ended_ = true;
  transdata_->type = type;
  if (onEnd_) onEnd_(*this, type);
}
