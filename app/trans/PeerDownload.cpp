/*
 * Implements one download source. run() starts a fetch thread whose loop turns the first run of
 * assigned blocks into a single HTTP Range request, starts it, and waits on `_wake` until a
 * callback ends that request or stop() is called. Callbacks reach the source through a shared
 * Receiver, judge the first answer once, and pass accepted bytes to consume. consume writes them
 * through Task::writefile and clears each finished block from `_download`, so the next request is
 * built from what remains. Each request's outcome updates `_bBad`, `_bLied` and `_nPriority` for
 * the scheduler.
 */
#include "app/trans/PeerDownload.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Framework/HCHTTP/HCHTTPRequest.h"
#include "app/core/QVLog.h"
#include "app/core/Util.h"
#include "app/interface/QVHTTPRequest.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/thread.h"

namespace {

// Monotonic seconds; stored in `_starttime` on each start and each data chunk, so idletime
// measures from the later of the two.
double monoNow() { return plat::currentClock().monotonic(); }

// Bit `i` of a packed bitmap, least significant bit first in each byte: block 10 is bit 2 of byte
// 1. There is no bounds check, so the caller keeps `i` below the bitmap's bit count.
bool bitAt(const std::vector<uint8_t>& set, int64_t i) { return (set[static_cast<size_t>(i / 8)] >> (i % 8)) & 1u; }

}  // namespace

// The request's callbacks reach the source through this small object: the
// request's blocks keep it alive, and once stop() has cleared `owner` under
// `lock`, a callback already on its way finds nobody to call.
struct PeerDownload::Receiver {
  explicit Receiver(PeerDownload* o) : owner(o) {}
  std::mutex lock;
  PeerDownload* owner;
};

PeerDownload::PeerDownload(Task* task, std::string url, const std::vector<uint8_t>& havedata, uint64_t filesize,
                           bool bUdp)
    : _strUrl(std::move(url)),
      _bUdp(bUdp),
      _llFilesize(filesize),
      _indexCount(Util::getblockcount(filesize)),
      _dataCount(Util::getbytecount(_indexCount)),
      _task(task),
      _haveData(static_cast<size_t>(_dataCount), 0) {
  // Both bitmaps are sized from the file size through Util's block and byte counts. A `havedata`
  // of any other length is ignored, and the held bitmap stays all zero.
  if (static_cast<int64_t>(havedata.size()) == _dataCount) _haveData = havedata;
}

// Destruction goes through cut(), so the fetch thread is joined and the Receiver detached before
// members go away.
PeerDownload::~PeerDownload() { cut(); }

void PeerDownload::updateHaveData(const uint8_t* data, int64_t length) {
  std::lock_guard l(_cs);
  // A bitmap of the wrong length is dropped, and the previous one stays.
  if (length == _dataCount) _haveData.assign(data, data + length);
}

void PeerDownload::setdownload(const uint8_t* data, int64_t length) {
  std::lock_guard l(_cs);
  // Replacing the assigned set also changes what consume accepts. A block no longer assigned ends
  // the request in flight at its next byte.
  if (length == _dataCount) _download = std::vector<uint8_t>(data, data + length);
}

void PeerDownload::copy(uint8_t* dest, int type) const {
  std::lock_guard l(_cs);
  // Type 0 copies the held bitmap and any other type copies the assigned one. With nothing
  // assigned, `dest` is left untouched. `dest` must hold `_dataCount` bytes.
  const std::vector<uint8_t>* from = type == 0 ? &_haveData : (_download ? &*_download : nullptr);
  if (from) std::copy(from->begin(), from->end(), dest);
}

void PeerDownload::run() {
  std::lock_guard t(_threadLock);
  // A thread whose loop has ended (`_bStart` false) is joined here before a new one replaces it;
  // `_threadLock` keeps run and stop from touching the thread object together.
  if (_thread.joinable()) {
    if (_bStart) return;  // one fetch thread per source: the loop still lives
    _thread.join();
  }
  {
    std::lock_guard l(_cs);
    // A cut source never starts again.
    if (!_task) return;
    _bStop = false;
    _bLeave = false;
    // stop() moves the Receiver out, so the first run after a stop gets a fresh one whose owner
    // points here.
    if (!_receiver) _receiver = std::make_shared<Receiver>(this);
  }
  _bStart = true;
  _starttime = monoNow();
  _thread = plat::startThread("PeerDownload", [this] { downloadrun(); });
}

// The order matters. `_cs` is released before the receiver's lock is taken, because callbacks take
// that lock first and then `_cs`. The receiver is detached before the cancel, so a failure report
// the cancel triggers reaches no owner.
void PeerDownload::stop() {
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<HCHTTPRequest> request;
  {
    std::lock_guard l(_cs);
    _bStop = true;
    if (_bRequestStart) request = _request;
    _bRequestStart = false;
    _download.reset();
    receiver = std::move(_receiver);
  }
  if (receiver) {
    // Waits for a callback in progress on the main thread.
    std::lock_guard g(receiver->lock);
    receiver->owner = nullptr;
  }
  // The cancel is made without `_cs` held, since the library may report the failure from inside
  // it.
  if (request) request->clearDelegatesAndCancel();
  // Wakes the loop's wait so it sees `_bStop` and leaves.
  _wake.notify_all();
  {
    std::lock_guard t(_threadLock);
    // The thread-id check lets stop run on the fetch thread itself without trying to join itself.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
  }
  _bStart = false;
}

void PeerDownload::cut() {
  stop();
  std::lock_guard l(_cs);
  // From here on, run() returns at once and consume writes nothing.
  _task = nullptr;
}

bool PeerDownload::isbad() const {
  std::lock_guard l(_cs);
  return _bBad;
}

void PeerDownload::clearbad() {
  std::lock_guard l(_cs);
  // A source that lied stays bad; any other bad source becomes usable again.
  if (!_bLied) _bBad = false;
}

bool PeerDownload::lied() const {
  std::lock_guard l(_cs);
  return _bLied;
}

bool PeerDownload::checkdownloadindex() const {
  std::lock_guard l(_cs);
  // True while a task is linked and Util::getFrist finds a non-negative index in the assigned
  // bitmap.
  return _task && _download && Util::getFrist(const_cast<uint8_t*>(_download->data()), _indexCount) >= 0;
}

int64_t PeerDownload::getdownloadnum() const {
  std::lock_guard l(_cs);
  return _download ? Util::getAll(const_cast<uint8_t*>(_download->data()), _indexCount) : 0;
}

// Example for a 3670016-byte file with blocks 0, 1 and 3 set: the runs are 0-2097151 and
// 3145728-3670015 (the end is clipped to the last byte), giving "bytes=0-2097151,3145728-3670015".
// With firstRunOnly the result is "bytes=0-2097151".
std::string PeerDownload::rangeText(const uint8_t* bitmap, int64_t indexCount, uint64_t filesize,
                                    bool firstRunOnly) {
  std::string runs;
  for (int64_t i = 0; i < indexCount; ++i) {
    if (!((bitmap[i / 8] >> (i % 8)) & 1u)) continue;
    const int64_t a = i;
    while (i + 1 < indexCount && ((bitmap[(i + 1) / 8] >> ((i + 1) % 8)) & 1u)) ++i;
    const uint64_t start = static_cast<uint64_t>(a) * kBlockSize;
    uint64_t end = static_cast<uint64_t>(i + 1) * kBlockSize - 1;
    if (end >= filesize) end = filesize - 1;
    runs += plat::format("%lld-%lld,", static_cast<long long>(start), static_cast<long long>(end));
    if (firstRunOnly) break;
  }
  if (runs.empty()) return "";
  // Drops the trailing comma after the last run.
  runs.pop_back();
  return "bytes=" + runs;
}

std::string PeerDownload::getRange() const {
  std::lock_guard l(_cs);
  if (!_download) return "";
  // A LAN peer is asked for its first run only, and a file server for every run.
  return rangeText(_download->data(), _indexCount, _llFilesize, _bUdp);
}

bool PeerDownload::acceptsResponse(int status, const std::optional<std::string>& contentRange,
                                   const std::optional<std::string>& contentType, uint64_t start,
                                   uint64_t filesize) {
  // Several runs come back as multipart/byteranges: framing, not file bytes.
  if (contentType && strncasecmp(contentType->c_str(), "multipart/", 10) == 0) return false;
  // A 200 carries the file from byte 0, so it matches only a request that starts there.
  if (status == 200) return start == 0;
  if (status != 206 || !contentRange) return false;
  unsigned long long a = 0, b = 0, total = 0;
  int used = 0;
  // `%n` records how many characters were parsed. The next check then rejects any trailing text,
  // such as "bytes 0-9/10x".
  if (std::sscanf(contentRange->c_str(), "bytes %llu-%llu/%llu%n", &a, &b, &total, &used) != 3) return false;
  if (static_cast<size_t>(used) != contentRange->size()) return false;
  // Example: start 1048576 and filesize 3670016 accept "bytes 1048576-2097151/3670016". The end is
  // not compared with the requested end here; consume enforces that.
  return a == start && b >= a && b < filesize && total == filesize;
}

void PeerDownload::beginBody(uint64_t start, uint64_t end) {
  std::lock_guard l(_cs);
  _reqStart = start;
  _reqEnd = end;
  // The body cursor starts at the run's first byte, with no partial block.
  _bodypos = start;
  _llpos = 0;
}

// Example: run 1048576-3145727 and one 1572864-byte chunk. The first take is 1048576, filling
// block 1 and clearing its bit. The second take is 524288 into block 2, leaving `_llpos` at
// 524288.
bool PeerDownload::consume(const uint8_t* bytes, size_t n) {
  std::lock_guard l(_cs);
  while (n > 0) {
    // A byte past the run asked for, or outside the assigned blocks, ends
    // the request: the body is not what was asked for. A LAN peer's service
    // sends exactly the range: more is a lie.
    if (_bodypos > _reqEnd || _bodypos >= _llFilesize) {
      if (_bUdp) _bLied = _bBad = true;
      return false;
    }
    const int64_t i = static_cast<int64_t>(_bodypos / kBlockSize);
    // The block must still be assigned. One already completed, or dropped by setdownload, ends the
    // request.
    if (!_download || !bitAt(*_download, i)) return false;
    const uint64_t blockStart = static_cast<uint64_t>(i) * kBlockSize;
    const uint64_t blockEnd = std::min(blockStart + kBlockSize, _llFilesize);
    // Each write stops at the chunk's end, the block's end or the run's end, whichever comes
    // first.
    const uint64_t take = std::min<uint64_t>({n, blockEnd - _bodypos, _reqEnd + 1 - _bodypos});
    // A failed write, or a task cut meanwhile, cancels the request.
    if (!_task || !_task->writefile(bytes, _bodypos, take)) return false;
    _bodypos += take;
    bytes += take;
    n -= static_cast<size_t>(take);
    _llpos = _bodypos - blockStart;
    if (_bodypos == blockEnd) {
      // Only a block written through to its end is reported and cleared.
      updateindexLocked(i);
      _llpos = 0;
    }
  }
  return true;
}

void PeerDownload::updateindexLocked(int64_t index) {
  // Called with `_cs` held. A LAN peer is named through servedby before updateindex, as Task
  // expects; clearing the bit keeps the next request off this block.
  if (_task && _bUdp) _task->servedby(_strUrl);
  if (_task) _task->updateindex(index);
  if (_download) Util::setIndex0(_download->data(), _indexCount, index);
}

double PeerDownload::idletime(double now) const {
  const double st = _starttime.load();
  // Returns 0 until the first start has set `_starttime`.
  return st == 0 ? 0 : now - st;
}

void PeerDownload::setPeerInfo(int64_t userid, bool bHttpStart, bool bHttpAble) {
  // These are atomics, written without `_cs`.
  _userid = userid;
  _bHttpStart = bHttpStart;
  _bHttpAble = bHttpAble;
}

std::vector<std::string> PeerDownload::sentRanges() const {
  std::lock_guard l(_cs);
  return _sentRanges;
}

void PeerDownload::downloadrun() {
  QVLog::sharedQVLog().addLogNormalFile("", plat::format("开始从节点%@下载数据:", _strUrl));
  plat::Clock& clock = plat::currentClock();
  // `_cs` is held through the loop. It is released only while a request starts and while the clock
  // idles.
  std::unique_lock l(_cs);
  while (!_bStop) {
    if (!_bRequestStart) {
      // The loop ends when the source is cut, has nothing assigned, is bad, or its last request
      // failed in transport.
      if (!_task || !_download || _bBad || _bLeave) break;
      // One run per request: every answer then has one Content-Range to check.
      const std::string range = rangeText(_download->data(), _indexCount, _llFilesize, true);
      if (range.empty()) break;
      unsigned long long a = 0, b = 0;
      // The run's bounds are read back from the text that rangeText just produced.
      std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b);
      auto request = HCHTTPRequest::requestWithURL(_strUrl);
      request->addRequestHeader("User-Agent", "client_quorva");
      request->addRequestHeader("Range", range);
      // Offsets count the file's bytes: no content coding, no redirect body.
      request->setAllowCompressedResponse(false);
      request->setShouldRedirect(false);
      // A file server may take its time before the first byte of a large
      // range: it gets what any service request gets before it counts as
      // bad. A LAN peer answers at once or is passed over.
      if (!_bUdp) request->setTimeOutSeconds(QVHTTPRequest::timeoutInterval());
      // Callbacks get the raw request so the handlers can compare it with `_request` and ignore
      // answers to a request that is no longer current.
      HCHTTPRequest* raw = request.get();
      auto receiver = _receiver;
      request->setDataReceivedBlock([receiver, raw](const plat::Data& d) {
        std::lock_guard g(receiver->lock);
        if (receiver->owner) receiver->owner->requestDidReceiveData(*raw, d);
      });
      request->setCompletionBlock([receiver, raw] {
        std::lock_guard g(receiver->lock);
        if (receiver->owner) receiver->owner->requestFinished(*raw);
      });
      request->setFailedBlock([receiver, raw] {
        std::lock_guard g(receiver->lock);
        if (receiver->owner) receiver->owner->requestFailed(*raw);
      });
      // All request state is set under `_cs` before the start, so a callback that arrives at once
      // sees it.
      _request = request;
      _bRequestStart = true;
      _judged = _accepted = false;
      _reqStart = _bodypos = a;
      _reqEnd = b;
      _llpos = 0;
      _sentRanges.push_back(range);
      // The request starts without `_cs`, so callbacks that take `_cs` are not held up by this
      // thread.
      l.unlock();
      request->startAsynchronous();
      l.lock();
      continue;
    }
    // Waits up to one clock second for stop or the end of the request.
    const bool woken = _wake.wait_for(l, std::chrono::duration<double>(clock.realSecondsFor(1.0)),
                                      [this] { return _bStop || !_bRequestStart; });
    if (!woken) {
      // On a timeout, the platform clock idles a second without `_cs` before the loop checks
      // again.
      l.unlock();
      clock.idle(1.0);
      l.lock();
    }
  }
  // isRunning now reports false, so run() may join this thread and start another.
  _bStart = false;
}

bool PeerDownload::judgeLocked(HCHTTPRequest& request) {
  const auto encoding = request.responseHeader("Content-Encoding");
  // Any content coding other than identity is refused, because body offsets must count the file's
  // own bytes.
  if (encoding && strcasecmp(encoding->c_str(), "identity") != 0) return false;
  return acceptsResponse(request.responseStatusCode(), request.responseHeader("Content-Range"),
                         request.responseHeader("Content-Type"), _reqStart, _llFilesize);
}

void PeerDownload::requestDidReceiveData(HCHTTPRequest& request, const plat::Data& data) {
  bool cancel = false;
  {
    std::lock_guard l(_cs);
    // An answer to a request that is no longer current, and an empty chunk, are ignored.
    if (&request != _request.get() || !_bRequestStart || _bStop || data.empty()) return;
    _starttime = monoNow();
    if (!_judged) {
      _judged = true;
      // Only the first chunk is judged; a refused answer marks the source bad and cancels the
      // request.
      _accepted = judgeLocked(request);
      if (!_accepted) _bBad = true;
    }
    cancel = !_accepted || !_task;
  }
  // consume takes `_cs` itself, so it is called after the lock is released.
  if (!cancel) cancel = !consume(data.data(), data.size());
  // Cancelled outside `_cs`: the failure report may come in line.
  if (cancel) request.cancel();
}

void PeerDownload::requestFinished(HCHTTPRequest& request) {
  {
    std::lock_guard l(_cs);
    if (&request != _request.get() || !_bRequestStart) return;
    _bRequestStart = false;
    // A response without body data is judged here.
    if (!_judged) {
      _judged = true;
      _accepted = judgeLocked(request);
    }
    // Example: run 0-2097151, with the body ending at byte 1048576. `_bodypos` is not 2097152, so
    // a LAN peer is marked as having lied.
    if (_accepted && _bUdp && _bodypos != _reqEnd + 1) {
      // An answer that ends short of its range, as if whole: a LAN peer's
      // service never does that.
      _bLied = _bBad = true;
      ++_nPriority;
    } else if (_accepted) {
      // A good answer resets the priority counter; each bad or short answer raises it.
      _nPriority = 0;
    } else {
      _bBad = true;
      ++_nPriority;
    }
  }
  // Wakes the loop to send the next run, or to leave if the source turned bad.
  _wake.notify_all();
}

void PeerDownload::requestFailed(HCHTTPRequest& request) {
  {
    std::lock_guard l(_cs);
    if (&request != _request.get() || !_bRequestStart) return;
    _bRequestStart = false;
    // Status 0 means no response arrived, so nothing is judged. `_accepted` stays false from the
    // send, and the source is then marked bad.
    if (!_judged && request.responseStatusCode() != 0) {
      _judged = true;
      _accepted = judgeLocked(request);
    }
    ++_nPriority;
    if (!_accepted) _bBad = true;
    // The loop ends; the scheduler starts the source again when it is due.
    _bLeave = true;
  }
  _wake.notify_all();
}
