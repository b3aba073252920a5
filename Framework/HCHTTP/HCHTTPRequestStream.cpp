// The request on the wire: opening its stream, the stream's events, where
// the body goes (memory, a temporary file, the data callbacks), the response
// head with its redirects and encodings, the status timer with its time-out
// and retries, and the clean-up of streams and temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Framework/HCHTTP/HCHTTPRequest.h"
#include "Framework/HCHTTP/HCHTTPRequestPrivate.h"
#include "platform/net/inflation_limit.h"
#include "Framework/HCHTTP/HCInputStream.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"

using plat::Data;
using plat::Dictionary;
using plat::Error;
using plat::HTTPReadStream;
using plat::URL;
using namespace hchttp;

namespace {
// The stream reports only these three events to handleNetworkEvent; any other event type would
// fall to the default branch of its switch and do nothing.
constexpr uint32_t kStreamEvents = HTTPReadStream::kEventHasBytesAvailable | HTTPReadStream::kEventErrorOccurred |
                                   HTTPReadStream::kEventEndEncountered;

// Monotonic time is used for activity and time-out arithmetic, so setting the wall clock never
// shortens or stretches an idle span. wallNow gives wall time, used only for the expiry dates of
// connection records, which are kept as seconds since 1970.
double now() { return plat::currentClock().monotonic(); }
plat::Date wallNow() { return plat::currentClock().now(); }


// Parses the "Umask:" line as octal: "Umask:\t0022" gives 022 (18 decimal), since strtoul skips
// the tab. When the file or the line is missing, it returns 022.
mode_t processUmask() {
  // umask() can only be read by changing it; /proc tells without a race.
  auto status = plat::readFile("/proc/self/status");
  if (status) {
    size_t at = status->find("Umask:");
    // 6 is the length of "Umask:", and base 8 is used because the value is printed in octal.
    if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status->c_str() + at + 6, nullptr, 8));
  }
  return 022;
}

// Copies a file across file systems: into a private file beside the
// destination, flushed, then renamed into place.
bool copyIntoPlace(const std::string& from, const std::string& to, int* err) {
  // Used by moveDownloadedFileLocked only after a rename fails with EXDEV. When it returns false,
  // *err holds the errno of the step that failed.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *err = errno;
    return false;
  }
  // The copy is made in the destination's own folder, so the final rename stays on one file system
  // and replaces the destination in one step. The dotted name comes from a fresh unique basename,
  // so it cannot clash with another copy.
  std::string tmp = plat::pathJoin(plat::pathDirname(to), "." + plat::pathBasename(uniqueTemporaryPath()));
  // O_EXCL refuses a file that is already there rather than writing into it. Mode 0600 keeps the
  // half-made copy private until chmod in moveDownloadedFileLocked widens it.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    *err = errno;
    ::close(in);
    return false;
  }
  // One 256 KiB buffer serves every read of the copy.
  Data buf(256 * 1024);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    // A read cut short by a signal is tried again and is not counted as a failure.
    if (n < 0 && errno == EINTR) continue;
    // A negative read or a failed writeAll stops the loop with errno recorded. n == 0 is end of
    // file and is handled just below.
    if (n < 0 || (n > 0 && !plat::writeAll(out, buf.data(), static_cast<size_t>(n)))) {
      *err = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
  }
  // The copy is flushed to disk before it gets its final name, so the name never points at bytes
  // that were still only in memory.
  if (ok && ::fsync(out) != 0) {
    *err = errno;
    ok = false;
  }
  ::close(out);
  ::close(in);
  // rename replaces any file already at `to` in one step.
  if (ok && ::rename(tmp.c_str(), to.c_str()) != 0) {
    *err = errno;
    ok = false;
  }
  // On any failure the partial copy goes and the source stays, so the download's temporary file
  // survives. The source is unlinked only after the copy sits in place, so the result matches that
  // of a plain rename.
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::unlink(from.c_str());
  return true;
}
}  // namespace

// --- opening the stream ------------------------------------------------------------

void HCHTTPRequest::startRequest() {
  // keep holds a strong reference for the whole call, in case a notification drops the last other
  // owner.
  auto keep = self();
  std::lock_guard l(_cancelledLock);
  if (_cancelled) return;
  // requestStarted goes out on every start, retries and redirect hops included. It does not go out
  // when an error is already set, or for a request that has a _mainRequest.
  if (keep && !_error && !_mainRequest) keep->notifyOnMainThread([keep] { keep->requestStarted(); }, true);

  _downloadComplete = false;
  _complete = false;
  // Each attempt counts its bytes from zero. retryUsingNewConnection and
  // checkCompressedBodyEndedLocked read this count as "nothing has arrived yet".
  _totalBytesRead = 0;
  // lastBytesRead is kept: what was reported before a retry stays reported.
  if (_redirectCount == 0) _originalURL = _url;
  // Upload progress reported by an earlier attempt is taken back, so this attempt can count its
  // bytes again without counting them twice.
  if (_lastBytesSent != 0) removeUploadProgressSoFar();
  _lastBytesSent = 0;
  _contentLength = 0;
  _responseHeaders = Dictionary();
  _responseHead.reset();
  _inflatedResponseData.reset();
  _dataDecompressor.reset();
  // A download to a file keeps nothing in memory. Any other request starts with a present but
  // empty buffer, which keepInMemoryLocked appends to.
  if (!_downloadDestinationPath) _rawResponseData = Data();
  _readStreamIsScheduled = false;

  // Without a built request or a URL there is nothing to open, so the request fails at once.
  if (!_request || !_url) {
    failWithError(HCUnableToCreateRequestError());
    return;
  }
  _readingPaused = false;
  std::unique_ptr<plat::BodySource> body;
  // The body comes from one of three places. When streaming from disk, it is the file, or its
  // gzipped copy when one exists. Otherwise it is the in-memory body, or its compressed copy when
  // compression is on and a copy was made. An empty body sends nothing.
  if (_shouldStreamPostDataFromDisk && _postBodyFilePath) {
    const std::string& path = _compressedPostBodyFilePath ? *_compressedPostBodyFilePath : *_postBodyFilePath;
    Error e;
    body = plat::FileBodySource::open(path, &e);
    if (!body) {
      failWithError(requestError(HCInternalErrorWhileBuildingRequestType, "Unable to create read stream",
                                 std::make_shared<const Error>(e)));
      return;
    }
  } else if (_postBody && !_postBody->empty()) {
    body = std::make_unique<plat::DataBodySource>(_shouldCompressRequestBody && _compressedPostBody ? *_compressedPostBody
                                                                                                    : *_postBody);
  }
  // Counted and cut to the bandwidth limit as the stream reads it.
  if (body) body = std::make_unique<HCInputStream>(std::move(body), self());
  _readStream = HTTPReadStream::create(*_request, std::move(body));
  if (!_readStream) {
    failWithError(requestError(HCInternalErrorWhileBuildingRequestType, "Unable to create read stream"));
    return;
  }

  // With validation turned off, expiry, root and chain checks are all relaxed. A client identity
  // replaces those settings completely.
  if (_url->isHTTPS()) {
    plat::SSLSettings ssl;
    if (!_validatesSecureCertificate) {
      ssl.allowsExpiredCertificates = true;
      ssl.allowsAnyRoot = true;
      ssl.validatesCertificateChain = false;
    }
    if (_clientCertificateIdentity) {
      // The identity's settings stand alone: checking is on again with it.
      ssl = plat::SSLSettings();
      ssl.clientIdentity = _clientCertificateIdentity;
    }
    // The extra trusted certificates are set after both branches, so they apply in every case.
    ssl.trustedCertificatesPEM = _trustedCertificatesPEM;
    _readStream->setSSLSettings(ssl);
  }

  std::string proxyKey;  // empty: direct
  // A proxy is used only when both a host and a nonzero port are set. A missing type defaults to
  // HTTP, and SOCKS maps to SOCKS5.
  if (_proxyHost && _proxyPort != 0) {
    if (!_proxyType) _proxyType = kHCProxyTypeHTTP;
    plat::ProxySettings proxy;
    proxy.type = *_proxyType == kHCProxyTypeSOCKS ? plat::ProxySettings::Type::SOCKS5 : plat::ProxySettings::Type::HTTP;
    proxy.host = *_proxyHost;
    proxy.port = _proxyPort;
    proxy.username = _proxyUsername.value_or("");
    proxy.password = _proxyPassword.value_or("");
    _readStream->setProxy(proxy);
    // The proxy key becomes part of a connection record's identity, used by `fits` below.
    proxyKey = proxy.key();
  }

  // The stream that last used the chosen record. It is closed after the new stream opens, and only
  // when the two are different streams.
  std::shared_ptr<HTTPReadStream> oldStream;
  {
    ClassState& cs = classState();
    std::lock_guard c(cs.connectionsLock);
    // Expired free records are swept out before any match is sought, so an expired record is never
    // handed out.
    expirePersistentConnections();
    const std::string host = _url->host();
    const std::string scheme = _url->scheme();
    const int port = _url->port().value_or(0);
    // A URL without a host or scheme cannot be matched to a connection, so persistence is turned
    // off for this attempt.
    if (host.empty() || scheme.empty()) {
      _connectionInfo.reset();
      _shouldAttemptPersistentConnection = false;
    }
    if (_shouldAttemptPersistentConnection) {
      // The same origin reached the same way: a connection through a proxy is
      // never taken for a direct request, nor the reverse.
      auto fits = [&](const HCConnectionRecord& rec) {
        return rec.host == host && rec.scheme == scheme && rec.port == port && rec.proxy == proxyKey;
      };
      // A record kept from an earlier attempt is used again only if it fits the same origin and
      // proxy, has not expired and is not held by another request. An expired record is also taken
      // out of the pool, and its idle socket is closed.
      if (_connectionInfo) {
        bool same = fits(*_connectionInfo);
        if (!same) {
          _connectionInfo.reset();
        } else if (_connectionInfo->expires && _connectionInfo->expires->secondsSince1970 < wallNow().secondsSince1970) {
          dropConnectionRecordLocked(_connectionInfo);
          _connectionInfo.reset();
        } else if (_connectionInfo->request) {
          _connectionInfo.reset();
        }
      }
      if (!_connectionInfo) {
        // The loop does not break, so when several free records fit, the last one in the pool is
        // chosen.
        for (auto& rec : cs.persistentConnectionsPool) {
          if (!rec->request && fits(*rec)) _connectionInfo = rec;
        }
      }
      if (_connectionInfo && _connectionInfo->stream) oldStream = _connectionInfo->stream;
      // Connection ids count up from 1, because the counter starts at 0 and is pre-incremented:
      // the first record is 1, the second 2.
      if (!_connectionInfo) {
        _connectionInfo = std::make_shared<HCConnectionRecord>();
        _connectionInfo->id = ++cs.nextConnectionNumberToCreate;
        _connectionInfo->host = host;
        _connectionInfo->port = port;
        _connectionInfo->scheme = scheme;
        _connectionInfo->proxy = proxyKey;
        cs.persistentConnectionsPool.push_back(_connectionInfo);
      }
      // A request gets its id once and keeps it through retries and redirects. Writing that id
      // into record->request marks the record as taken, until handleStreamComplete or a retry
      // clears it.
      if (!_requestID) _requestID = ++cs.nextRequestID;
      _connectionInfo->request = _requestID;
      // An expiry date left over from the record's last use would be stale, so it is cleared while
      // the record is in use. handleStreamComplete sets a new one when the stream ends.
      _connectionInfo->expires.reset();
      // The stream is told to reuse connections and which connection id to use. The record points
      // at this stream so a later request can close it.
      _connectionInfo->stream = _readStream;
      _readStream->setAttemptPersistentConnection(true);
      _readStream->setConnectionID(_connectionInfo->id);
    }
  }

  // The stream, the status timer and resumeReading all run on the run loop of the thread that
  // starts the request.
  _runLoop = plat::RunLoop::current();
  // The stream is scheduled before it is opened, so no early event finds it without a client.
  scheduleReadStream();
  bool opened = _readStream->open();
  if (oldStream && oldStream != _readStream) oldStream->close();
  // Marking the connection not reusable makes destroyReadStream close the stream instead of
  // handing its socket back.
  if (!opened) {
    _connectionCanBeReused = false;
    destroyReadStream();
    failWithError(requestError(HCInternalErrorWhileBuildingRequestType, "Unable to start HTTP connection"));
    return;
  }
  // A request that has a _mainRequest does not touch the progress indicators here.
  if (!_mainRequest) {
    if (_shouldResetUploadProgress) {
      // The upload size announced is _postLength when progress is accurate, otherwise one unit.
      // For example, with 0 announced and a 5000-byte body it adds 5000. A retry with the same
      // length adds nothing.
      long long want = _showAccurateProgress ? static_cast<long long>(_postLength) : 1;
      if (want != _uploadSizeAnnounced) incrementUploadSizeBy(want - _uploadSizeAnnounced);
      setIndicatorLocked(false, 0, 1);
    }
    // A resumed download (_partialDownloadSize not zero) leaves its download indicator where the
    // bytes already held put it.
    if (_shouldResetDownloadProgress && _partialDownloadSize == 0) setIndicatorLocked(true, 0, 1);
  }
  // The time-out counts from the moment the stream opens. The status timer then checks every 0.25
  // s.
  _lastActivityTime = now();
  setStatusTimerLocked(true);
}

// Scheduling can be repeated safely because of _readStreamIsScheduled. Each scheduled stream
// counts once in runningRequestCount, and only unscheduleReadStream takes that count back, so the
// count and the network activity indicator stay balanced.
void HCHTTPRequest::scheduleReadStream() {
  std::lock_guard l(_cancelledLock);
  if (!_readStream || _readStreamIsScheduled) return;
  {
    ClassState& cs = classState();
    std::lock_guard c(cs.connectionsLock);
    cs.runningRequestCount++;
    if (cs.shouldUpdateNetworkActivityIndicator) showNetworkActivityIndicator();
  }
  _lastActivityTime = now();
  std::weak_ptr<HCHTTPRequest> weak = self();
  // The stream holds only a weak reference to the request. A request that is gone gets no events,
  // and the stream never keeps the request alive.
  _readStream->setClient(kStreamEvents, [weak](uint32_t type) {
    if (auto s = weak.lock()) s->handleNetworkEvent(type);
  });
  if (!_runLoop) _runLoop = plat::RunLoop::current();
  _readStream->scheduleInRunLoop(_runLoop, _runLoopMode);
  _readStreamIsScheduled = true;
}

// The mirror of scheduleReadStream: it does nothing unless the stream is scheduled, so the running
// count never drops twice for one stream.
void HCHTTPRequest::unscheduleReadStream() {
  std::lock_guard l(_cancelledLock);
  if (!_readStream || !_readStreamIsScheduled) return;
  {
    ClassState& cs = classState();
    std::lock_guard c(cs.connectionsLock);
    cs.runningRequestCount--;
    // The indicator is hidden, after a delay and on the main thread, only when the last running
    // request unschedules.
    if (cs.shouldUpdateNetworkActivityIndicator && cs.runningRequestCount == 0) {
      performOnMainThread([] { hideNetworkActivityIndicatorAfterDelay(); });
    }
  }
  // The client is cleared before the stream leaves the loop, so no event arrives while the stream
  // is being taken down.
  _readStream->setClient(0, nullptr);
  if (_runLoop) _readStream->unscheduleFromRunLoop(_runLoop, _runLoopMode);
  _readStreamIsScheduled = false;
}

void HCHTTPRequest::destroyReadStream() {
  std::lock_guard l(_cancelledLock);
  if (!_readStream) return;
  unscheduleReadStream();
  // A stream that ended cleanly has already handed its socket back for reuse.
  if (!_connectionCanBeReused) _readStream->close();
  _readStream.reset();
}

// Any timer already running is removed first, so at most one runs at a time. With `on` set and a
// run loop known, a repeating 0.25 s timer is added in the request's mode.
void HCHTTPRequest::setStatusTimerLocked(bool on) {
  if (_statusTimer && _statusTimerLoop) _statusTimerLoop->remove(_statusTimer);
  _statusTimer = 0;
  _statusTimerLoop.reset();
  if (!on || !_runLoop) return;
  // The timer holds only a weak reference, so it never keeps a finished request alive.
  std::weak_ptr<HCHTTPRequest> weak = self();
  _statusTimerLoop = _runLoop;
  _statusTimer = _runLoop->addTimer(
      0.25, 0.25, true,
      [weak] {
        if (auto s = weak.lock()) s->updateStatus();
      },
      {_runLoopMode});
}

// --- stream events ---------------------------------------------------------------------

void HCHTTPRequest::handleNetworkEvent(uint32_t type) {
  // The strong reference keeps the request alive if a callback drops its last owner. The batch is
  // made before the lock, as the notification rules require.
  auto keep = self();
  NotificationBatch batch;
  // What happens next is decided under the lock and done after the lock is released:
  // performRedirect and attemptToApplyCredentialsAndResume run without it.
  bool redirect = false, authenticate = false;
  // A throw here (memory running out, a delegate asked on this thread) would
  // be dropped by the run loop and leave the request running for ever.
  try {
    std::lock_guard l(_cancelledLock);
    if (_complete || _cancelled) return;
    switch (type) {
      case HTTPReadStream::kEventEndEncountered:
        handleStreamComplete();
        break;
      case HTTPReadStream::kEventErrorOccurred:
        handleStreamError();
        break;
      case HTTPReadStream::kEventHasBytesAvailable:
        handleBytesAvailable();
        break;
      default:
        break;
    }
    // Once the whole body has arrived and there is no error, a redirect takes precedence over
    // authentication. _authenticationNeeded is 1 after a 401 and 2 after a 407
    // (readResponseHeaders).
    redirect = _downloadComplete && _needsRedirect && !_error;
    authenticate = !redirect && _downloadComplete && _authenticationNeeded != 0 && !_error;
    // Throttling is applied after every event, so the pause or resume of the stream follows each
    // read.
    performThrottling();
  } catch (const std::exception& e) {
    failWithExceptionLocked(e);
    return;
  }
  try {
    if (redirect) {
      // When a delegate or the queue is asked about the redirect, the answer comes from there, and
      // the redirect is not performed here.
      if (!willAskDelegateToConfirmRedirect()) performRedirect();
    } else if (authenticate) {
      attemptToApplyCredentialsAndResume();
    }
  } catch (const std::exception& e) {
    failWithExceptionLocked(e);
  }
}

// This is true when a delegate responds to the data selector or a data block is set. The body then
// goes to those callbacks, not to memory or to a file.
bool HCHTTPRequest::wantsDataCallbacksLocked() const {
  return (_delegate && _didReceiveDataSelector != HCSelector::none &&
          _delegate->respondsToSelector(_didReceiveDataSelector)) ||
         static_cast<bool>(_dataReceivedBlock);
}

void HCHTTPRequest::handleBytesAvailable() {
  std::lock_guard l(_cancelledLock);
  // Headers are read on the first bytes if no earlier event has read them.
  if (!_responseHead) readResponseHeaders();
  if (_complete || !_readStream || !_readStream->hasBytesAvailable()) return;

  // The body of a redirect that will be followed is not the caller's body.
  const bool redirectBody = _needsRedirect && _shouldRedirect;
  const bool dataCallbacks = !redirectBody && wantsDataCallbacksLocked();
  // A main thread that falls behind must not make the queue to it grow
  // without bound: the socket waits until the callbacks catch up.
  if (dataCallbacks && _pendingDeliveryBytes >= kHCMaxPendingDeliveryBytes) {
    _readingPaused = true;
    if (_pendingDeliveryBytes >= kHCMaxPendingDeliveryBytes / 2) return;  // deliveredToMainThread resumes
    _readingPaused = false;  // drained meanwhile
  }
  // Nothing is kept to inflate later when the body goes to the callbacks.
  const bool inflateNow =
      !redirectBody && isResponseCompressedLocked() && (!_shouldWaitToInflateCompressedResponses || dataCallbacks);

  // The read size follows the announced length. At 65536 bytes or less, or with the length unknown
  // (0), reads are 16 KiB. At 100000 bytes they are 64 KiB, and at 1 MB they are 256 KiB.
  size_t readLength = 16384;
  if (_contentLength > 262144) {
    readLength = 262144;
  } else if (_contentLength > 65536) {
    readLength = 65536;
  }
  // Inflated for the callbacks, one read makes at most a bounded number of chunks.
  if (inflateNow && dataCallbacks) readLength = 16384;
  // Under a bandwidth limit, the read is cut to what the limit allows at this moment.
  if (isBandwidthThrottled()) readLength = downloadReadLengthUnderLimit(readLength);
  // Bytes that go to the callbacks as they came are read straight into the
  // chunk handed to the main thread, one the main thread gave back when it
  // can: no copy and no allocation per chunk. Other reads share one buffer.
  const bool straight = dataCallbacks && !inflateNow;
  Data chunk;
  uint8_t* raw;
  if (straight) {
    chunk = takeChunk(readLength);
    raw = chunk.data();
  } else {
    // The shared buffer only ever grows, and it is reused from one read to the next.
    if (_readBufferSize < readLength) {
      _readBuffer = std::make_unique_for_overwrite<uint8_t[]>(readLength);
      _readBufferSize = readLength;
    }
    raw = _readBuffer.get();
  }
  long n = _readStream->read(raw, readLength);
  // When nothing was read, a pooled chunk goes back to the pool. A negative result is handled as a
  // stream error; the end of the stream arrives as an event of its own.
  if (n <= 0) {
    if (straight) giveBackChunk(std::move(chunk));
    if (n < 0) handleStreamError();
    return;
  }
  const size_t length = static_cast<size_t>(n);

  // The body of a redirect is counted too, so the time-out and the bandwidth limit see every byte
  // on the wire.
  _totalBytesRead += static_cast<unsigned long long>(n);
  _lastActivityTime = now();
  incrementBandwidthUsedInLastSecond(static_cast<unsigned long long>(n));
  // The bytes of a redirect body are read and dropped.
  if (redirectBody) return;

  // Counts the bytes as delivered and as pending, then hands them to the main thread. There
  // passOnReceivedData runs first, then deliveredToMainThread lowers the pending count and may
  // resume reading, then a pooled chunk goes back to the pool.
  auto deliverChunk = [this](Data&& bytes, bool pooled) {
    auto keep = self();
    const size_t size = bytes.size();
    auto chunk = std::make_shared<Data>(std::move(bytes));
    _deliveredBodyBytes += size;
    _pendingDeliveryBytes += size;
    if (keep) keep->notifyOnMainThread([keep, chunk, size, pooled] {
      keep->passOnReceivedData(*chunk);
      keep->deliveredToMainThread(size);
      // The callbacks saw the chunk as a const reference: it is ours again.
      if (pooled) keep->giveBackChunk(std::move(*chunk));
    });
  };
  // Inflated pieces live in the decompressor's own buffer, so each one is copied into a new Data
  // that is not pooled.
  auto deliver = [&deliverChunk](const uint8_t* bytes, size_t size) {
    deliverChunk(Data(bytes, bytes + size), false);
  };
  // When the body goes to a file, the raw bytes, still compressed if they were compressed, are
  // written to the temporary file first. If that write fails, the request has already failed and
  // the read ends.
  const bool toFile = !dataCallbacks && _downloadDestinationPath;
  // A file can be written again on a retry: no count in deliveredBodyBytes.
  if (toFile && !writeDownloadBytesLocked(raw, length, nullptr)) return;
  if (!inflateNow) {
    if (dataCallbacks) {
      chunk.resize(length);  // shrinks: nothing is cleared
      deliverChunk(std::move(chunk), true);
    } else if (!toFile) {
      keepInMemoryLocked(raw, length);
    }
    return;
  }
  if (!_dataDecompressor) _dataDecompressor = HCDataDecompressor::decompressor();
  // The limit is fixed for this read, from the bytes received on the wire so far.
  const unsigned long long limit = inflationLimitLocked(_totalBytesRead);
  std::optional<Error> pieceError;
  Error e;
  bool ok = _dataDecompressor->uncompressBytes(
      raw, length,
      [&](const uint8_t* bytes, size_t size) {
        // The check runs before each piece. Once the total inflated output passes the limit, the
        // piece is refused and returning false stops the inflation.
        if (_dataDecompressor->totalOut() > limit) {
          pieceError = HCDataDecompressor::inflateLimitError(limit);
          return false;
        }
        if (dataCallbacks) {
          deliver(bytes, size);
          return true;
        }
        if (toFile) {
          Data piece(bytes, bytes + size);
          // The raw bytes already went to the temporary file above, so this call writes only to
          // the inflated file.
          return writeDownloadBytesLocked(nullptr, 0, &piece);
        }
        return keepInMemoryLocked(bytes, size);
      },
      &e);
  if (ok || _complete) return;  // a write or the memory cap failed the request already
  // The limit error is reported in preference to the decompressor's own error.
  failWithError(pieceError ? *pieceError : e);
  cancelLoad();
}

// An explicit _maxInflatedResponseSize always wins. A body kept in memory is bounded by the
// in-memory cap. A body going to a file or to the callbacks is bounded by plat::inflationLimit of
// the wire bytes.
unsigned long long HCHTTPRequest::inflationLimitLocked(unsigned long long wireBytes) const {
  if (_maxInflatedResponseSize != 0) return _maxInflatedResponseSize;
  // Kept in memory, the fixed cap is the bound; elsewhere a multiple of the wire.
  if (!_downloadDestinationPath && !wantsDataCallbacksLocked()) return _maxResponseDataSize;
  return plat::inflationLimit(wireBytes);
}

bool HCHTTPRequest::keepInMemoryLocked(const uint8_t* bytes, size_t length) {
  if (!_rawResponseData) _rawResponseData = Data();
  // The request fails when the total would pass the cap. For example, with a cap of 1000, 900
  // bytes held and 200 more arriving, 1100 > 1000 fails it; reaching exactly 1000 is allowed.
  if (_rawResponseData->size() + length > _maxResponseDataSize) {
    failWithError(requestError(
        HCResponseTooLargeErrorType,
        plat::format("The response body is larger than %llu bytes, the most kept in memory: download it to a file",
                     _maxResponseDataSize)));
    cancelLoad();
    return false;
  }
  _rawResponseData->insert(_rawResponseData->end(), bytes, bytes + length);
  return true;
}

// The pool has its own lock because the main thread gives chunks back while the network thread
// takes them.
Data HCHTTPRequest::takeChunk(size_t length) {
  Data chunk;
  {
    std::lock_guard l(_chunkPoolLock);
    if (!_chunkPool.empty()) {
      chunk = std::move(_chunkPool.back());
      _chunkPool.pop_back();
    }
  }
  // A chunk given back holds its bytes, not cleared: they are read over.
  chunk.resize(length);
  return chunk;
}

// Chunks come back here from the main thread after delivery, and from a read that returned
// nothing.
void HCHTTPRequest::giveBackChunk(Data&& chunk) {
  // As many of the largest reads as can wait for the main thread at once,
  // and the one being read.
  constexpr size_t kMaxPooled = kHCMaxPendingDeliveryBytes / 262144 + 2;
  // After the request has finished nothing is pooled. A moved-from chunk with no capacity is not
  // worth keeping.
  if (_finished || chunk.capacity() == 0) return;
  std::lock_guard l(_chunkPoolLock);
  if (_chunkPool.size() < kMaxPooled) _chunkPool.push_back(std::move(chunk));
}

void HCHTTPRequest::deliveredToMainThread(size_t bytes) {
  // fetch_sub returns the count before the subtraction, so `left` is what stays pending. Reading
  // resumes only below half the maximum, and only if it was paused. The exchange makes sure a
  // single resume is scheduled: for example, pending falling from 0.6 to 0.4 of the maximum
  // resumes it once.
  unsigned long long left = _pendingDeliveryBytes.fetch_sub(bytes) - bytes;
  if (left >= kHCMaxPendingDeliveryBytes / 2 || !_readingPaused.exchange(false)) return;
  std::shared_ptr<plat::RunLoop> loop;
  std::string mode;
  {
    // The loop and mode are copied under the lock. perform is called after the lock is released.
    std::lock_guard l(_cancelledLock);
    loop = _runLoop;
    mode = _runLoopMode;
  }
  auto keep = self();
  // resumeReading runs on the request's own loop, not on the main thread.
  if (keep && loop) loop->perform([keep] { keep->resumeReading(); }, {mode});
}

void HCHTTPRequest::resumeReading() {
  {
    std::lock_guard l(_cancelledLock);
    // The wait was for the main thread, not the server.
    _lastActivityTime = now();
  }
  // It is handled like any fresh bytes-available event, with the same lock, batch and error
  // handling.
  handleNetworkEvent(HTTPReadStream::kEventHasBytesAvailable);
}

namespace {
// "bytes 11-22/23" -> 11
std::optional<unsigned long long> contentRangeStart(const std::string& value) {
  if (value.compare(0, 6, "bytes ") != 0) return std::nullopt;
  size_t dash = value.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  return plat::parseHTTPLength(std::string_view(value).substr(6, dash - 6));
}
}  // namespace

// Opens the download's temporary file: a resumed download continues it only
// when the answer starts at the bytes it holds.
bool HCHTTPRequest::openDownloadFileLocked() {
  bool append = false;
  // Resuming is considered only when a temporary file exists, resuming is allowed and a Range
  // header was sent.
  if (_temporaryFileDownloadPath && _allowResumeForFileDownloads && headerIsSetLocked("Range")) {
    std::optional<unsigned long long> start;
    if (_responseStatusCode == 206) {
      auto range = responseHeaderLocked("Content-Range");
      start = range ? contentRangeStart(*range) : std::nullopt;
      // The start must equal the bytes already held, or be 0. With 500 held: a start of 500
      // appends, a start of 0 rewrites the file, and a start of 300, or no readable Content-Range
      // at all, fails the request.
      if (start != _partialDownloadSize && start != 0ull) {
        // Appended, these bytes would land at the wrong offset; the held part stays for another try.
        failWithFileErrorLocked(requestError(
            HCFileManagementError,
            plat::format("The partial answer (Content-Range '%@') does not continue the %llu bytes already "
                         "downloaded to '%@'",
                         range.value_or(""), _partialDownloadSize, *_temporaryFileDownloadPath)));
        return false;
      }
    }
    // Only a partial answer from where the file stops continues it; anything else is the whole body.
    append = _partialDownloadSize != 0 && start == _partialDownloadSize;
    if (!append) {
      // The held part's size, announced earlier, is taken off the download size, because those
      // bytes will now arrive again.
      if (_partialDownloadSize != 0) incrementDownloadSizeBy(-static_cast<long long>(_partialDownloadSize));
      _partialDownloadSize = 0;
    }
  }
  _downloadAppends = append;
  if (append) {
    // Appending opens the file without creating it. If the file was removed in the meantime, the
    // open fails and is reported below.
    _fileDownloadOutputStream = ::open(_temporaryFileDownloadPath->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  } else if (_temporaryFileDownloadPath) {
    // With O_NOFOLLOW, a link at the path makes the open fail instead of writing through the link.
    _fileDownloadOutputStream =
        ::open(_temporaryFileDownloadPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    // Made exclusively and private: nobody else can have it open or read it.
    _temporaryFileDownloadPath = uniqueTemporaryPath();
    _fileDownloadOutputStream =
        ::open(_temporaryFileDownloadPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (_fileDownloadOutputStream < 0) {
    int err = errno;
    failWithFileErrorLocked(requestError(
        HCFileManagementError, plat::format("Failed to create file at path '%@'", *_temporaryFileDownloadPath),
        std::make_shared<const Error>(plat::posixError(err, "open", *_temporaryFileDownloadPath))));
    return false;
  }
  return true;
}

// Raw bytes go to the temporary file, inflated ones (`inflated`) to the
// inflated file beside it.
bool HCHTTPRequest::writeDownloadBytesLocked(const uint8_t* raw, size_t rawLength, const Data* inflated) {
  // The file is opened on the first write. If opening fails, the request has already failed.
  if (_fileDownloadOutputStream < 0 && !openDownloadFileLocked()) return false;
  if (rawLength > 0 && !plat::writeAll(_fileDownloadOutputStream, raw, rawLength)) {
    int err = errno;
    failWithFileErrorLocked(requestError(
        HCFileManagementError, plat::format("Failed to write to file at path '%@'", *_temporaryFileDownloadPath),
        std::make_shared<const Error>(plat::posixError(err, "write", *_temporaryFileDownloadPath))));
    return false;
  }
  if (inflated) {
    // The inflated file is opened on the first inflated piece. It is appended to when the raw file
    // is appended to; otherwise O_EXCL refuses a file that is already there.
    if (_inflatedFileDownloadOutputStream < 0) {
      if (!_temporaryUncompressedDataDownloadPath) _temporaryUncompressedDataDownloadPath = uniqueTemporaryPath();
      _inflatedFileDownloadOutputStream =
          ::open(_temporaryUncompressedDataDownloadPath->c_str(),
                 O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (_downloadAppends ? O_APPEND : O_EXCL), 0600);
    }
    if (_inflatedFileDownloadOutputStream < 0 ||
        !plat::writeAll(_inflatedFileDownloadOutputStream, inflated->data(), inflated->size())) {
      int err = errno;
      failWithFileErrorLocked(requestError(
          HCFileManagementError,
          plat::format("Failed to write to file at path '%@'", *_temporaryUncompressedDataDownloadPath),
          std::make_shared<const Error>(plat::posixError(err, "write", *_temporaryUncompressedDataDownloadPath))));
      return false;
    }
  }
  return true;
}

// The stream and the download files are stopped first, then the error is reported.
void HCHTTPRequest::failWithFileErrorLocked(Error error) {
  cancelLoad();
  failWithError(error);
}

// A file (or a link) at the destination is replaced by the rename in one
// step, so a crash leaves the old file or the new one. A folder there is
// the user's, with whatever it holds: the download fails and leaves it.
std::optional<Error> HCHTTPRequest::placeDownloadLocked(const std::string& from, const std::string& to) {
  // statNoFollow sees a link as a link, not as the folder it may point to, so a link at the
  // destination is replaced, never followed.
  const auto existing = plat::statNoFollow(to);
  if (existing && existing->isDirectory)
    return requestError(HCFileManagementError,
                        plat::format("Failed to move file from '%@' to '%@': a folder is there", from, to));
  return moveDownloadedFileLocked(from, to);
}

std::optional<Error> HCHTTPRequest::moveDownloadedFileLocked(const std::string& from, const std::string& to) {
  auto moveError = [&](int err) {
    return requestError(HCFileManagementError, plat::format("Failed to move file from '%@' to '%@'", from, to),
                        std::make_shared<const Error>(plat::posixError(err, "rename", from)));
  };
  // On the same file system one rename does the move; across file systems (EXDEV) the file is
  // copied. Afterwards the mode becomes 0666 minus the umask: with umask 022 that is 0644.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    if (err != EXDEV) return moveError(err);
    if (!copyIntoPlace(from, to, &err)) return moveError(err);
  }
  // The private temporary file becomes an ordinary file of the user's.
  ::chmod(to.c_str(), 0666 & ~processUmask());
  return std::nullopt;
}

// Returns true when there is nothing to check. With a decompressor that was streaming, the stream
// must have reached its end, or the body was cut short and fails with Z_BUF_ERROR.
bool HCHTTPRequest::checkCompressedBodyEndedLocked() {
  // No bytes at all is an empty body, labelled or not.
  if (!isResponseCompressedLocked() || _needsRedirect || (_totalBytesRead == 0 && _partialDownloadSize == 0)) return true;
  if (_dataDecompressor) {
    if (_dataDecompressor->isStreamEnded()) return true;
    failWithError(HCDataDecompressor::inflateErrorWithCode(Z_BUF_ERROR));
    return false;
  }
  // When inflating was left to the end, a body in memory is inflated here in one piece, within the
  // limit. A body in a file is inflated later, in handleStreamComplete.
  if (!_downloadDestinationPath && _rawResponseData && !_rawResponseData->empty()) {
    Error e;
    _inflatedResponseData =
        HCDataDecompressor::uncompressData(*_rawResponseData, &e, inflationLimitLocked(_rawResponseData->size()));
    if (!_inflatedResponseData) {
      failWithError(e);
      return false;
    }
  }
  return true;
}

// The steps run in this order: stop the timer, read the headers, settle progress, check the
// compressed end, place the download, hand back the connection, take down the stream, store in the
// cache, then report.
void HCHTTPRequest::handleStreamComplete() {
  auto keep = self();
  std::lock_guard l(_cancelledLock);
  setStatusTimerLocked(false);
  _downloadComplete = true;
  if (!_responseHead) readResponseHeaders();
  // A cached answer has already been handed over by useDataFromCache, so nothing else happens
  // here.
  if (_didUseCachedResponse) return;
  std::optional<Error> fileError;
  {
    ProgressLockGuard p;
    // The previous count is kept so progress can add just the difference up to the final count of
    // bytes sent.
    _lastBytesSent = _totalBytesSent;
    if (_readStream) _totalBytesSent = _readStream->requestBytesWritten();
    _complete = true;
    // With no length announced, the bytes read count as the length, so progress ends full.
    if (_contentLength == 0) _contentLength = _totalBytesRead;
    updateProgressIndicators();

    if (!checkCompressedBodyEndedLocked()) {
      cancelLoad();
      return;
    }
    _dataDecompressor.reset();
    // While authentication is still pending the temporary upload file stays, because the body will
    // be sent again.
    if (_didCreateTemporaryPostDataFile && _authenticationNeeded == 0) removeTemporaryUploadFile();

    // 304 says the copy at hand is still good; HEAD has no body to place.
    const bool placeDownload = !(_shouldRedirect && _needsRedirect) && _authenticationNeeded == 0 &&
                               _downloadDestinationPath && !wantsDataCallbacksLocked() && _responseStatusCode != 304 &&
                               _requestMethod != "HEAD";
    // An empty body is a body too: it replaces the old file like any other.
    if (placeDownload && _fileDownloadOutputStream < 0 && !writeDownloadBytesLocked(nullptr, 0, nullptr)) return;
    if (_temporaryFileDownloadPath) {
      // Both descriptors are closed and set to -1 even when a close fails. Only the first failure
      // is kept.
      for (int* fd : {&_fileDownloadOutputStream, &_inflatedFileDownloadOutputStream}) {
        // A write the kernel could not finish shows at the close.
        if (*fd >= 0 && ::close(*fd) != 0 && !fileError) {
          int err = errno;
          fileError = requestError(HCFileManagementError, plat::format("Failed to write to file at path '%@'",
                                                                      *_temporaryFileDownloadPath),
                                   std::make_shared<const Error>(plat::posixError(err, "close", *_temporaryFileDownloadPath)));
        }
        *fd = -1;
      }
      if (!fileError && placeDownload) {
        // A compressed body that is not empty is placed from its inflated file; an empty one is
        // placed as it came.
        if (isResponseCompressedLocked() && (_totalBytesRead != 0 || _partialDownloadSize != 0)) {
          if (_shouldWaitToInflateCompressedResponses && !_temporaryUncompressedDataDownloadPath) {
            // Inflated into a private file first, so a bad body never replaces the old file.
            std::string inflatedPath = uniqueTemporaryPath();
            Error e;
            // The inflation limit is taken from the size of the compressed file.
            const unsigned long long limit = inflationLimitLocked(plat::fileSize(*_temporaryFileDownloadPath).value_or(0));
            if (!HCDataDecompressor::uncompressDataFromFile(*_temporaryFileDownloadPath, inflatedPath, &e, limit, true)) {
              ::unlink(inflatedPath.c_str());
              fileError = e;
              // A body that doesn't inflate is of no use to anybody.
              removeTemporaryDownloadFile();
            } else {
              _temporaryUncompressedDataDownloadPath = inflatedPath;
            }
          }
          // Only the inflated file moves to the destination. The compressed temporary file is then
          // removed.
          if (!fileError && _temporaryUncompressedDataDownloadPath) {
            fileError = placeDownloadLocked(*_temporaryUncompressedDataDownloadPath, *_downloadDestinationPath);
            if (!fileError) _temporaryUncompressedDataDownloadPath.reset();
          }
          if (!fileError) removeTemporaryDownloadFile();
        } else {
          fileError = placeDownloadLocked(*_temporaryFileDownloadPath, *_downloadDestinationPath);
          // Once the file has moved, its path is forgotten, so the clean-up code never deletes the
          // placed file.
          if (!fileError) _temporaryFileDownloadPath.reset();
        }
      }
    }
  }
  {
    // The connection is handed back: its record is free again, and it expires
    // _persistentConnectionTimeoutSeconds from now (60 gives 60 s). A connection that can't be
    // reused is unscheduled at once.
    std::lock_guard c(classState().connectionsLock);
    if (!_connectionCanBeReused) unscheduleReadStream();
    if (_connectionInfo) {
      _connectionInfo->request.reset();
      _connectionInfo->expires =
          plat::Date{wallNow().secondsSince1970 + _persistentConnectionTimeoutSeconds};
    }
  }
  // While authentication is pending the stream stays, for attemptToApplyCredentialsAndResume.
  if (_authenticationNeeded == 0) destroyReadStream();
  // Only a request without a _mainRequest, without a file error and not waiting for authentication
  // is stored in the cache.
  if (_downloadCache && !_mainRequest && !fileError && _authenticationNeeded == 0) {
    _downloadCache->storeResponseForRequest(*this, _secondsToCache);
  }
  // Redirects and authentication carry on from handleNetworkEvent. Only a final answer reports
  // finish or failure and marks the request as finished.
  if (!_needsRedirect && _authenticationNeeded == 0) {
    if (fileError) {
      failWithError(fileError);
    } else {
      requestFinished();
    }
    markAsFinished();
  }
}

// Once per hop of a redirect chain, whatever time-out retries were made.
bool HCHTTPRequest::retryUsingNewConnection() {
  // The retry happens at most once: _retriedOnNewConnection is set below and startRequest never
  // clears it.
  std::lock_guard l(_cancelledLock);
  if (_retriedOnNewConnection) return false;
  // Once body bytes went out or response bytes were handed over, another
  // attempt could repeat a request or hand the same bytes over twice.
  if (_postLength != 0 || _responseHead || _totalBytesRead != 0 || _deliveredBodyBytes != 0) return false;
  // The flag makes cancelLoad keep the temporary upload files for the new attempt.
  _willRetryRequest = true;
  cancelLoad();
  _willRetryRequest = false;
  {
    std::lock_guard c(classState().connectionsLock);
    if (_connectionInfo) {
      _connectionInfo->request.reset();
      // The record whose socket was lost leaves the pool, so the new attempt opens a fresh
      // connection.
      dropConnectionRecordLocked(_connectionInfo);
    }
    _connectionInfo.reset();
  }
  _retriedOnNewConnection = true;
  startRequest();
  return true;
}

void HCHTTPRequest::handleStreamError() {
  std::lock_guard l(_cancelledLock);
  // The stream's error is read before cancelLoad takes the stream down.
  std::optional<Error> streamError = _readStream ? _readStream->error() : std::nullopt;
  if (!_error) {
    // Only a lost connection is retried: POSIX ENOTCONN or EPIPE, or the CFNetwork code for a lost
    // network connection.
    bool qualifies = streamError && ((streamError->domain() == plat::kPOSIXErrorDomain &&
                                      (streamError->code() == ENOTCONN || streamError->code() == EPIPE)) ||
                                     (streamError->domain() == plat::kCFErrorDomainCFNetwork &&
                                      streamError->code() == plat::kCFURLErrorNetworkConnectionLost));
    if (qualifies && retryUsingNewConnection()) return;
    std::string description = "A connection failure occurred";
    // Codes from -9818 to -9800 in the OSStatus domain get the SSL wording.
    if (streamError && streamError->domain() == plat::kOSStatusErrorDomain && streamError->code() >= -9818 &&
        streamError->code() <= -9800) {
      description = plat::format(
          "%@: SSL problem (Possible causes may include a bad/expired/self-signed certificate, clock set to wrong date)",
          "A connection failure occurred");
    }
    cancelLoad();
    failWithError(requestError(HCConnectionFailureErrorType, description,
                               streamError ? std::make_shared<const Error>(*streamError) : nullptr));
  } else {
    // An earlier error, such as a file write failure, stays the one reported; only the stream is
    // stopped.
    cancelLoad();
  }
  checkRequestStatus();
}

// Returns true whenever a delegate or the queue can answer, and handleNetworkEvent then skips
// performRedirect. The target is taken out of _redirectURL under the lock.
bool HCHTTPRequest::willAskDelegateToConfirmRedirect() {
  std::optional<URL> target;
  {
    std::lock_guard l(_cancelledLock);
    bool ask = (_delegate && _willRedirectSelector != HCSelector::none &&
                _delegate->respondsToSelector(_willRedirectSelector)) ||
               (_queue && _queue->respondsToSelector(HCSelector::requestWillRedirectToURL));
    if (!ask) return false;
    target = _redirectURL;
    _redirectURL.reset();
  }
  auto keep = self();
  // Without a target, with an error, or for a request with a _mainRequest, no question goes out,
  // yet the method still returns true.
  if (keep && target && !error() && !_mainRequest) {
    keep->notifyOnMainThread([keep, target] { keep->requestWillRedirectToURL(*target); });
  }
  return true;
}

// --- the response head -------------------------------------------------------------------

void HCHTTPRequest::readResponseHeaders() {
  auto keep = self();
  std::lock_guard l(_cancelledLock);
  // Cleared on every call: a head that is not complete yet leaves no authentication pending.
  _authenticationNeeded = 0;
  if (!_readStream) return;
  auto head = _readStream->responseHeader();
  // Headers may arrive over several events. Until the head is complete nothing is set, and the
  // next bytes try again.
  if (!head || !head->isHeaderComplete()) return;
  _responseHead = head;
  _responseHeaders = head->allHeaderFields();
  _responseStatusCode = head->statusCode();
  _responseStatusMessage = head->statusLine();

  // The cache is checked before authentication and redirects are considered.
  if (_downloadCache && !_mainRequest && _downloadCache->canUseCachedDataForRequest(*this)) {
    // A 304, or a stored answer that the fresh validators show to be current.
    _downloadCache->updateExpiryForRequest(*this, _secondsToCache);
    destroyReadStream();
    useDataFromCache();
    return;
  }

  if (_responseStatusCode == 401) _authenticationNeeded = 1;
  if (_responseStatusCode == 407) _authenticationNeeded = 2;
  storeBasicCredentialsAfterSuccessLocked();

  parseStringEncodingFromHeaders();

  // Cookies are parsed from every answer but stored only when cookie persistence is on.
  _responseCookies = HCHTTPCookie::cookiesWithResponseHeaderFields(head->headerFields(), *_url);
  if (_useCookiePersistence) {
    HCHTTPCookieStorage::shared().setCookies(_responseCookies);
    for (const auto& c : _responseCookies) addSessionCookie(c);
  }

  // willRedirect also changes state: it may set the method, the headers and _needsRedirect. A
  // redirect answer's length is not the final body's, so it is not announced.
  if (!willRedirect()) {
    // A request with a _mainRequest announces its sizes on that main request.
    HCHTTPRequest* target = _mainRequest ? _mainRequest : this;
    const bool announce = _showAccurateProgress && _shouldResetDownloadProgress;
    if (auto length = responseHeaderLocked("Content-Length")) {
      unsigned long long v = 0;
      // Only the leading digits are read: "1024abc" gives 1024, and a value starting with anything
      // else gives 0.
      for (char ch : *length) {
        if (ch < '0' || ch > '9') break;
        v = v * 10 + static_cast<unsigned>(ch - '0');
      }
      if (_mainRequest && _allowCompressedResponse && v == 20 && announce) {
        // Twenty bytes is what a compressed HEAD answer may say of any body.
        _mainRequest->setShowAccurateProgress(false);
        _mainRequest->incrementDownloadSizeBy(1);
      } else {
        target->setContentLength(v);
        if (announce) {
          // The announced total is the body plus the part already held. For example, a
          // Content-Length of 600 with 400 held and 0 announced adds 1000; if 1000 was announced
          // already, nothing is added.
          long long want = static_cast<long long>(v + target->partialDownloadSize());
          long long already;
          {
            // This lock belongs to the target, which may be the main request: this request's lock
            // first, then that one's.
            std::lock_guard t(target->_cancelledLock);
            already = target->_downloadSizeAnnounced;
          }
          if (want != already) target->incrementDownloadSizeBy(want - already);
        }
      }
    } else if (announce) {
      // With no length, accurate progress is turned off and the announced size becomes one unit.
      // If 1000 had been announced, it adds -999.
      target->setShowAccurateProgress(false);
      long long already;
      {
        std::lock_guard t(target->_cancelledLock);
        already = target->_downloadSizeAnnounced;
      }
      if (already != 1) target->incrementDownloadSizeBy(1 - already);
    }
  }

  // An HTTP/1.1 answer is reusable unless it says "Connection: close". An HTTP/1.0 answer is
  // reusable only when it says "keep-alive".
  if (_shouldAttemptPersistentConnection) {
    std::optional<std::string> connection = responseHeaderLocked("Connection");
    if (connection) connection = lowercase(*connection);
    bool http10 = head->version() == plat::kHTTPVersion1_0;
    if ((!http10 || connection == std::optional<std::string>("keep-alive")) &&
        connection != std::optional<std::string>("close")) {
      // "timeout=15, max=100" gives a timeout of 15 and a max of 100, so the connection is reused
      // and expires 15 s after the stream ends. A max of 5 or less, or no max at all, keeps it
      // from being reused.
      if (auto keepAlive = responseHeaderLocked("Keep-Alive")) {
        std::string v = lowercase(*keepAlive);
        long timeout = 0, max = 0;
        size_t at = 0;
        while (at < v.size() && std::isspace(static_cast<unsigned char>(v[at]))) ++at;
        if (v.compare(at, 8, "timeout=") == 0) at += 8;
        timeout = std::strtol(v.c_str() + at, nullptr, 10);
        size_t m = v.find("max=", at);
        if (m != std::string::npos) max = std::strtol(v.c_str() + m + 4, nullptr, 10);
        // Without a Keep-Alive header, the connection is reusable with the timeout it already had.
        if (max > 5) {
          _connectionCanBeReused = true;
          _persistentConnectionTimeoutSeconds = static_cast<double>(timeout);
        }
      } else {
        _connectionCanBeReused = true;
      }
    }
  }

  if (keep && !_error && !_mainRequest) {
    keep->notifyOnMainThread([keep, copy = _responseHeaders] { keep->requestReceivedResponseHeaders(copy); });
  }
}

bool HCHTTPRequest::isCrossOriginRedirectLocked(const URL& to) const {
  // Another scheme (https to http would send them in clear) or port is another origin.
  return !_url || !plat::isSameOrigin(to, *_url);
}

bool HCHTTPRequest::willRedirect() {
  auto keep = self();
  std::lock_guard l(_cancelledLock);
  const int status = _responseStatusCode;
  auto location = responseHeaderLocked("Location");
  // A redirect is followed only for 301, 302, 303 and 307, with a Location and with redirects
  // turned on.
  if (!_shouldRedirect || !location || (status != 301 && status != 302 && status != 303 && status != 307)) return false;
  auto target = URL::resolve(*location, *_url);
  // A Location that is no URL can't be followed: the answer is the response.
  if (!target) return false;
  if ((target->scheme() != "http" && target->scheme() != "https") || target->host().empty()) {
    // url() stays the last address that was fetched.
    failWithError(requestError(HCUnableToCreateRequestErrorType,
                               plat::format("The request was redirected to '%@', which is not an http or https URL",
                                            target->absoluteString())));
    return false;
  }

  if (keep && !_error && !_mainRequest) keep->notifyOnMainThread([keep] { keep->requestRedirected(); });

  // 307 keeps the method and body, and so does every code but 303 under RFC 2616 behaviour; only
  // the Cookie header is built again. Any other code turns the request into a GET with no body and
  // keeps only User-Agent and Accept.
  if (status == 307 || (_shouldUseRFC2616RedirectBehaviour && status != 303)) {
    applyCookieHeader();
  } else {
    setRequestMethod("GET");
    _postBody.reset();
    _compressedPostBody.reset();
    _postLength = 0;
    std::optional<std::string> agent, accept;
    if (auto e = findIgnoringCase(_requestHeaders, "User-Agent")) agent = e->second.string();
    if (auto e = findIgnoringCase(_requestHeaders, "Accept")) accept = e->second.string();
    _requestHeaders = Dictionary();
    if (agent) _requestHeaders.set("User-Agent", *agent);
    if (accept) _requestHeaders.set("Accept", *accept);
    // The headers are built again for the next hop.
    _haveBuiltRequestHeaders = false;
  }
  if (isCrossOriginRedirectLocked(*target)) {
    // What the first host was given is not for the next one.
    removeIgnoringCase(_requestHeaders, "Authorization");
    removeIgnoringCase(_requestHeaders, "Cookie");
    _droppedCredentialsOnRedirect = true;
  }
  _redirectURL = target;
  _needsRedirect = true;
  // Cookies are chosen afresh for the new URL.
  _requestCookies.clear();
  return true;
}

void HCHTTPRequest::parseStringEncodingFromHeaders() {
  std::lock_guard l(_cancelledLock);
  HCStringEncoding encoding = 0;
  std::string mime;
  parseMimeType(&mime, &encoding, responseHeaderLocked("Content-Type"));
  // When Content-Type names no encoding, the default encoding is used.
  _responseEncoding = encoding == 0 ? _defaultResponseEncoding : encoding;
}

// Answering 401 and 407 challenges: HCHTTPAuthentication.cpp.

// --- status timer, time-out and retries ---------------------------------------------------

void HCHTTPRequest::updateStatus() {
  // Runs every 0.25 s from the status timer, inside a batch, like a stream event.
  auto keep = self();
  NotificationBatch batch;
  checkRequestStatus();
  std::lock_guard l(_cancelledLock);
  // The timer stops itself once the request is no longer in progress or is complete.
  if (!_inProgress || _complete) setStatusTimerLocked(false);
}

// The idle time runs from the latest activity, ours or the stream's. With a time-out of 10, a
// request without a body times out after 11 s idle. An upload needs more than 15 s, unless more
// than _uploadBufferSize bytes have already been sent.
bool HCHTTPRequest::shouldTimeOut() {
  std::lock_guard l(_cancelledLock);
  if (!_readStream || !_readStreamIsScheduled || _lastActivityTime == 0 || _timeOutSeconds <= 0) return false;
  // Waiting for the main thread to take the data is not the server's silence.
  if (_readingPaused) return false;
  double last = std::max(_lastActivityTime, _readStream->lastActivityTime());
  double idle = now() - last;
  if (idle <= _timeOutSeconds) return false;
  if (_postLength == 0) return true;
  if (_uploadBufferSize > 0 && _totalBytesSent > _uploadBufferSize) return true;
  return idle > _timeOutSeconds * 1.5;
}

void HCHTTPRequest::checkRequestStatus() {
  auto keep = self();
  std::unique_lock l(_cancelledLock);
  if (_cancelled || _complete) return;
  performThrottling();
  if (shouldTimeOut()) {
    // Bytes already handed to the data callbacks can't be taken back: no retry then.
    if (_retryCount < _numberOfTimesToRetryOnTimeout && _deliveredBodyBytes == 0) {
      // When resuming is allowed, the bytes already in the temporary file are counted before the
      // retry.
      updatePartialDownloadSize();
      // With 4096 bytes held, the retry asks for "bytes=4096-". The header is set both on the
      // built request and in _requestHeaders.
      if (_partialDownloadSize != 0 && _request) {
        std::string range = plat::format("bytes=%llu-", _partialDownloadSize);
        _request->setHeaderFieldValue("Range", range);
        // The answer is appended only when the headers say a range was asked for.
        removeIgnoringCase(_requestHeaders, "Range");
        _requestHeaders.set("Range", range);
      }
      // Each time-out retry counts once, up to _numberOfTimesToRetryOnTimeout.
      _retryCount++;
      // The silent connection is closed and forgotten, not kept for reuse.
      _connectionCanBeReused = false;
      destroyReadStream();
      {
        std::lock_guard c(classState().connectionsLock);
        if (_connectionInfo) {
          _connectionInfo->request.reset();
          dropConnectionRecordLocked(_connectionInfo);
        }
        _connectionInfo.reset();
      }
      // The descriptors are closed so openDownloadFileLocked opens the file again, appending when
      // the new answer continues it.
      if (_fileDownloadOutputStream >= 0) ::close(_fileDownloadOutputStream);
      if (_inflatedFileDownloadOutputStream >= 0) ::close(_inflatedFileDownloadOutputStream);
      _fileDownloadOutputStream = -1;
      _inflatedFileDownloadOutputStream = -1;
      _dataDecompressor.reset();
      // The lock is released before the new attempt starts.
      l.unlock();
      startRequest();
      return;
    }
    // With no retries left, the request fails as timed out. Marking it complete makes later status
    // checks return at once.
    failWithError(HCRequestTimedOutError());
    cancelLoad();
    _complete = true;
    return;
  }
  if (_readStream) {
    // Bytes written since the last check count as activity, so an upload that keeps moving does
    // not time out.
    if (_postLength != 0) {
      _lastBytesSent = _totalBytesSent;
      _totalBytesSent = _readStream->requestBytesWritten();
      if (_totalBytesSent > _lastBytesSent) _lastActivityTime = now();
    }
    updateProgressIndicators();
  }
}

// Records the size of the temporary file so a retry can resume from it. This applies only when
// resuming is allowed and a destination is set.
void HCHTTPRequest::updatePartialDownloadSize() {
  std::lock_guard l(_cancelledLock);
  if (!_allowResumeForFileDownloads || !_downloadDestinationPath || !_temporaryFileDownloadPath ||
      !plat::fileExists(*_temporaryFileDownloadPath)) {
    return;
  }
  auto size = plat::fileSize(*_temporaryFileDownloadPath);
  if (!size) {
    int err = errno;
    _partialDownloadSize = 0;
    failWithError(requestError(
        HCFileManagementError, plat::format("Failed to get attributes for file at path '%@'", *_temporaryFileDownloadPath),
        std::make_shared<const Error>(plat::posixError(err, "stat", *_temporaryFileDownloadPath))));
    return;
  }
  _partialDownloadSize = *size;
}

// Stops the PAC step and the stream, then throws away partial results. A body in memory is dropped
// unless complete. A download's files are closed and removed unless it ended well; the raw file
// stays when resuming is allowed.
void HCHTTPRequest::cancelLoad() {
  std::lock_guard l(_cancelledLock);
  cancelPACFetchLocked();
  destroyReadStream();
  if (_rawResponseData) {
    if (!_complete) _rawResponseData.reset();
  } else if (_temporaryFileDownloadPath) {
    if (_fileDownloadOutputStream >= 0) ::close(_fileDownloadOutputStream);
    if (_inflatedFileDownloadOutputStream >= 0) ::close(_inflatedFileDownloadOutputStream);
    _fileDownloadOutputStream = -1;
    _inflatedFileDownloadOutputStream = -1;
    // A failure marks the request complete before it gets here: only a
    // download that ended well keeps its files.
    if (!_complete || _error) {
      if (!_allowResumeForFileDownloads) removeTemporaryDownloadFile();
      removeTemporaryUncompressedDownloadFile();
    }
  }
  // Upload temporary files are kept while authentication is pending (the body will be sent again)
  // or while a retry follows.
  if (_authenticationNeeded == 0 && !_willRetryRequest && _didCreateTemporaryPostDataFile) {
    removeTemporaryUploadFile();
    _didCreateTemporaryPostDataFile = false;
  }
  // The gzipped copy of a caller's body file is ours alone.
  if (_authenticationNeeded == 0 && !_willRetryRequest && _compressedPostBodyFilePath) {
    ::unlink(_compressedPostBodyFilePath->c_str());
    _compressedPostBodyFilePath.reset();
  }
}

// --- temporary files -----------------------------------------------------------------------

bool HCHTTPRequest::removeTemporaryDownloadFile() {
  // The path is forgotten even when removing the file fails; the failure then fails the request.
  std::lock_guard l(_cancelledLock);
  if (!_temporaryFileDownloadPath) return true;
  Error e;
  bool ok = removeFileAtPath(*_temporaryFileDownloadPath, &e);
  if (!ok) failWithError(e);
  _temporaryFileDownloadPath.reset();
  return ok;
}

bool HCHTTPRequest::removeTemporaryUncompressedDownloadFile() {
  std::lock_guard l(_cancelledLock);
  if (!_temporaryUncompressedDataDownloadPath) return true;
  Error e;
  bool ok = removeFileAtPath(*_temporaryUncompressedDataDownloadPath, &e);
  if (!ok) failWithError(e);
  _temporaryUncompressedDataDownloadPath.reset();
  return ok;
}

// The gzipped copy is unlinked first, ignoring errors. Then the body file is removed, and a
// failure there fails the request.
bool HCHTTPRequest::removeTemporaryUploadFile() {
  std::lock_guard l(_cancelledLock);
  if (_compressedPostBodyFilePath) {
    ::unlink(_compressedPostBodyFilePath->c_str());
    _compressedPostBodyFilePath.reset();
  }
  if (!_postBodyFilePath) return true;
  Error e;
  bool ok = removeFileAtPath(*_postBodyFilePath, &e);
  if (!ok) failWithError(e);
  _postBodyFilePath.reset();
  return ok;
}

// A path with nothing at it counts as removed.
bool HCHTTPRequest::removeFileAtPath(const std::string& path, Error* error) {
  if (!plat::statNoFollow(path).has_value()) return true;
  Error removal;
  if (!plat::removeTree(path, &removal)) {
    plat::setError(error, requestError(HCFileManagementError, plat::format("Failed to delete file at path '%@'", path),
                                       std::make_shared<const Error>(removal)));
    return false;
  }
  return true;
}

// Removes the free records whose expiry has passed, closing their streams and idle sockets. After
// an erase the index is not advanced, so the next record is not skipped.
void HCHTTPRequest::expirePersistentConnections() {
  ClassState& cs = classState();
  std::lock_guard c(cs.connectionsLock);
  double t = wallNow().secondsSince1970;
  for (size_t i = 0; i < cs.persistentConnectionsPool.size();) {
    auto& rec = cs.persistentConnectionsPool[i];
    if (!rec->request && rec->expires && rec->expires->secondsSince1970 - t <= 0) {
      if (rec->stream) rec->stream->close();
      plat::HTTPReadStream::closeIdleConnections(rec->id);
      cs.persistentConnectionsPool.erase(cs.persistentConnectionsPool.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
}

// Erases every pool entry that is this same pointer, then closes any idle socket kept under its
// id.
void hchttp::dropConnectionRecordLocked(const std::shared_ptr<HCConnectionRecord>& record) {
  if (!record) return;
  std::erase(classState().persistentConnectionsPool, record);
  plat::HTTPReadStream::closeIdleConnections(record->id);
}

// Returns copies made under the lock, so the caller reads a snapshot that later changes to the
// pool cannot alter.
std::vector<HCConnectionRecord> HCHTTPRequest::persistentConnections() {
  ClassState& cs = classState();
  std::lock_guard c(cs.connectionsLock);
  std::vector<HCConnectionRecord> out;
  for (const auto& r : cs.persistentConnectionsPool) out.push_back(*r);
  return out;
}
