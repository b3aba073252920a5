// The download of one job's file, on the HTTP library's network thread with
// every report on the main thread. The body goes to the job's partial name
// and is put in place only when the reply was 200 and the bytes have the
// size and SHA-1 of the file details; then the job's state is 2, otherwise
// 3 (an error page is never opened or uploaded). A body longer than the
// file is cut off at once. The SHA-1 of the bytes is taken on a thread of
// the download's own (a large file would hold up hand-overs for seconds),
// and the end reported back on the main thread. The object must live until
// ended().
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Framework/HCHTTP/HCHTTPRequest.h"
#include "Framework/HCHTTP/HCHTTPRequestDelegate.h"
#include "platform/foundation/operation_queue.h"
#include "qvedit/TransData.h"

class Download : public HCHTTPRequestDelegate {
public:
  // `ended` runs on the main thread once, with the job's new state.
  Download(std::shared_ptr<TransData> transdata, std::function<void(Download&, int64_t type)> ended);
  ~Download() override;

  void download();
  void requestFinished(HCHTTPRequest& request) override;
  void requestFailed(HCHTTPRequest& request) override;

  bool ended() const { return ended_; }
  // Tests: runs on the thread that takes the SHA-1, just before it does.
  static void setHashHook(std::function<void()> hook);
  const std::shared_ptr<TransData>& transdata() const { return transdata_; }

private:
  void end(int64_t type);
  // Main thread: the partial file checked whole (or not); the rest of the finish.
  void checked(bool whole, int status);
  std::shared_ptr<TransData> transdata_;
  std::function<void(Download&, int64_t)> onEnd_;
  std::shared_ptr<HCHTTPRequest> request_;
  bool ended_ = false;
  // Cleared when the object goes: a check's report that comes later finds it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<plat::OperationQueue> check_;
};
