// The request object, its properties, the headers and body it sends, how it
// is run, and how it tells the outside world (the main-thread rule).
#include "Framework/HCHTTP/HCHTTPRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "Framework/HCHTTP/HCDataCompressor.h"
#include "Framework/HCHTTP/HCHTTPRequestPrivate.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"
#include "platform/foundation/thread.h"

using plat::Data;
using plat::Dictionary;
using plat::Error;
using plat::URL;

namespace hchttp {

// Implements an HTTP request that is set up through lock-guarded properties, assembles its headers
// and body, runs on a network thread or synchronously on the caller's run loop, and reports start,
// headers, data, redirects, finish and failure through a delegate, blocks and its queue. Most
// state sits behind _cancelledLock, and connection records also need classState().connectionsLock,
// taken second. main() builds the body, consults the download cache, creates the message and
// copies the headers before startRequest, while failures go through failWithError, which records
// the error and schedules reportFailure. Notifications from other threads pass through one outbox
// that the main thread drains, with thread-local batching and a short wait on the network thread.
ClassState& classState() {
  static ClassState state;
  return state;
}

// Errors built here all use NetworkRequestErrorDomain: the code gives the kind, and the optional
// underlying error carries the OS-level cause, as in the file failures further down.
Error requestError(long code, std::string description, std::shared_ptr<const Error> underlying) {
  return Error::withDescription(NetworkRequestErrorDomain, code, std::move(description), std::move(underlying));
}

// Linear scan with a case-insensitive comparison, so "Etag" finds a stored "ETag". It returns the
// first match or null, so if two spellings are stored, the dictionary's iteration order decides
// which one is found.
const Dictionary::Entry* findIgnoringCase(const Dictionary& d, std::string_view name) {
  for (const auto& e : d) {
    if (plat::equalsIgnoringCase(e.first, name)) return &e;
  }
  return nullptr;
}

// Keys are collected first and removed afterwards so the dictionary is not changed while it is
// being iterated. Every spelling goes: both "range" and "Range" are removed.
void removeIgnoringCase(Dictionary& d, std::string_view name) {
  std::vector<std::string> doomed;
  for (const auto& e : d) {
    if (plat::equalsIgnoringCase(e.first, name)) doomed.push_back(e.first);
  }
  for (const auto& k : doomed) d.remove(k);
}

std::string lowercase(std::string s) {
  // The cast through unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
  // values, which is undefined behaviour.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds a random identifier in UUID form and joins it onto the temporary directory, giving a
// fresh file name for a body or its compressed copy.
std::string uniqueTemporaryPath() {
  static std::atomic<uint64_t> counter{0};
  uint8_t r[16];
  // Sixteen bytes come from /dev/urandom. A failed open or a short read falls through to the
  // fallback below.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ssize_t got = fd >= 0 ? ::read(fd, r, sizeof r) : -1;
  if (fd >= 0) ::close(fd);
  if (got != static_cast<ssize_t>(sizeof r)) {
    // Fallback: monotonic nanoseconds XORed with the process id shifted into the high half fill
    // the first eight bytes, and a per-process counter fills the last eight, so two calls in the
    // same instant still differ.
    uint64_t a = static_cast<uint64_t>(plat::currentClock().monotonic() * 1e9) ^ (static_cast<uint64_t>(getpid()) << 32);
    uint64_t b = ++counter;
    memcpy(r, &a, 8);
    memcpy(r + 8, &b, 8);
  }
  // Sets the version nibble to 4 and the variant bits to binary 10, as the UUID standard requires
  // for random identifiers. For example, 0xFF at r[6] becomes 0x4F.
  r[6] = static_cast<uint8_t>((r[6] & 0x0F) | 0x40);
  r[8] = static_cast<uint8_t>((r[8] & 0x3F) | 0x80);
  // Upper-case hex in 8-4-4-4-12 groups, 36 characters in all.
  std::string id = plat::format("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", r[0], r[1],
                                r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
  return plat::pathJoin(plat::temporaryDirectory(), id);
}

}  // namespace hchttp

using namespace hchttp;

// --- the shared errors -------------------------------------------------------
// Never destroyed: the network thread lives as long as the process and may
// still fail a request with one of them while the statics are torn down.

const Error& HCHTTPRequest::HCRequestTimedOutError() {
  // The static holds only a reference to a heap object that is never deleted. Every call therefore
  // returns the same instance, and it outlives static destruction.
  static const Error& e = *new Error(requestError(HCRequestTimedOutErrorType, "The request timed out"));
  return e;
}
const Error& HCHTTPRequest::HCAuthenticationError() {
  static const Error& e = *new Error(requestError(HCAuthenticationErrorType, "Authentication needed"));
  return e;
}
const Error& HCHTTPRequest::HCRequestCancelledError() {
  static const Error& e = *new Error(requestError(HCRequestCancelledErrorType, "The request was cancelled"));
  return e;
}
const Error& HCHTTPRequest::HCUnableToCreateRequestError() {
  static const Error& e =
      *new Error(requestError(HCUnableToCreateRequestErrorType, "Unable to create request (bad url?)"));
  return e;
}
// performRedirect raises this once more than five hops have been counted. failWithError keeps the
// connection record for this code and for HCAuthenticationErrorType.
const Error& HCHTTPRequest::HCTooMuchRedirectionError() {
  static const Error& e =
      *new Error(requestError(HCTooMuchRedirectionErrorType,
                              "The request failed because it redirected too many times"));
  return e;
}

// --- making and releasing ------------------------------------------------------

HCHTTPRequest::HCHTTPRequest(std::optional<URL> url) {
  classState();  // class set-up before any request exists
  // The class default is copied at construction, so a later change to the default leaves existing
  // requests with their own value.
  _timeOutSeconds = defaultTimeOutSeconds();
  _url = std::move(url);
}

// Releases the message, the client identity and the redirect target, stops loading and the status
// timer, then sends the callback blocks to the main thread to be destroyed there.
HCHTTPRequest::~HCHTTPRequest() {
  // Nobody else holds the request now; the lock only satisfies the helpers.
  std::lock_guard l(_cancelledLock);
  _authenticationNeeded = 0;
  _request.reset();
  _clientCertificateIdentity.reset();
  cancelLoad();
  _redirectURL.reset();
  setStatusTimerLocked(false);
  releaseBlocksOnMainThread();
}

// Asynchronous use needs this factory, or some other shared_ptr owner, because start and
// startAsynchronous throw when self() finds no owner.
std::shared_ptr<HCHTTPRequest> HCHTTPRequest::requestWithURL(std::optional<URL> url) {
  return std::make_shared<HCHTTPRequest>(std::move(url));
}

// If the string yields no URL, the request is still created, and main() then fails it with
// HCUnableToCreateRequestError.
std::shared_ptr<HCHTTPRequest> HCHTTPRequest::requestWithURL(std::string_view url) {
  return requestWithURL(URL::parse(url));
}

std::shared_ptr<HCHTTPRequest> HCHTTPRequest::self() {
  // Null while the request is being destroyed (or was never shared).
  return std::static_pointer_cast<HCHTTPRequest>(weak_from_this().lock());
}

void HCHTTPRequest::releaseBlocksOnMainThread() {
  // All twelve callback blocks move into one heap bundle. It is held by shared_ptr so the lambda
  // stays copyable, as std::function requires.
  struct Blocks {
    Block completion, failure, started;
    HeadersBlock headers;
    ProgressBlock received, sent;
    SizeBlock downloadSize, uploadSize;
    DataBlock data;
    Block proxyAuth, auth, redirected;
  };
  std::lock_guard l(_cancelledLock);
  // Most requests have none: no trip to the main thread for nothing.
  if (!_completionBlock && !_failureBlock && !_startedBlock && !_headersReceivedBlock && !_bytesReceivedBlock &&
      !_bytesSentBlock && !_downloadSizeIncrementedBlock && !_uploadSizeIncrementedBlock && !_dataReceivedBlock &&
      !_proxyAuthenticationNeededBlock && !_authenticationNeededBlock && !_requestRedirectedBlock)
    return;
  auto b = std::make_shared<Blocks>();
  b->completion = std::move(_completionBlock);
  b->failure = std::move(_failureBlock);
  b->started = std::move(_startedBlock);
  b->headers = std::move(_headersReceivedBlock);
  b->received = std::move(_bytesReceivedBlock);
  b->sent = std::move(_bytesSentBlock);
  b->downloadSize = std::move(_downloadSizeIncrementedBlock);
  b->uploadSize = std::move(_uploadSizeIncrementedBlock);
  b->data = std::move(_dataReceivedBlock);
  b->proxyAuth = std::move(_proxyAuthenticationNeededBlock);
  b->auth = std::move(_authenticationNeededBlock);
  b->redirected = std::move(_requestRedirectedBlock);
  // A moved-from std::function is valid but unspecified, so each field is nulled explicitly; later
  // emptiness checks, such as the early return above, then see it empty.
  _completionBlock = nullptr;
  _failureBlock = nullptr;
  _startedBlock = nullptr;
  _headersReceivedBlock = nullptr;
  _bytesReceivedBlock = nullptr;
  _bytesSentBlock = nullptr;
  _downloadSizeIncrementedBlock = nullptr;
  _uploadSizeIncrementedBlock = nullptr;
  _dataReceivedBlock = nullptr;
  _proxyAuthenticationNeededBlock = nullptr;
  _authenticationNeededBlock = nullptr;
  _requestRedirectedBlock = nullptr;
  // The blocks may hold objects of the main thread: they go away there.
  performOnMainThread([b = std::move(b)]() mutable { b.reset(); });
}

// --- guarded properties ----------------------------------------------------------

std::optional<URL> HCHTTPRequest::url() const {
  std::lock_guard l(_cancelledLock);
  return _url;
}

void HCHTTPRequest::setURL(std::optional<URL> url) {
  std::lock_guard l(_cancelledLock);
  // Setting an equal URL does nothing, so the built message and any pending redirect target are
  // kept.
  if (url == _url) return;
  _url = std::move(url);
  // The message belongs to the old URL; main() makes a new one.
  _request.reset();
  // A redirect target computed for the old URL is dropped as well.
  _redirectURL.reset();
}

std::string HCHTTPRequest::requestMethod() const {
  std::lock_guard l(_cancelledLock);
  return _requestMethod;
}

void HCHTTPRequest::setRequestMethod(std::string method) {
  std::lock_guard l(_cancelledLock);
  if (method == _requestMethod) return;
  _requestMethod = std::move(method);
  // Persistent connections are turned off once the method is POST or PUT, or once a body exists,
  // and nothing here turns them back on. Switching POST back to GET leaves the flag false.
  if (_requestMethod == "POST" || _requestMethod == "PUT" || (_postBody && !_postBody->empty()) || _postBodyFilePath) {
    _shouldAttemptPersistentConnection = false;
  }
}

HCHTTPRequestDelegate* HCHTTPRequest::delegate() const {
  std::lock_guard l(_cancelledLock);
  return _delegate;
}
void HCHTTPRequest::setDelegate(HCHTTPRequestDelegate* delegate) {
  std::lock_guard l(_cancelledLock);
  _delegate = delegate;
}
std::shared_ptr<HCHTTPRequestQueue> HCHTTPRequest::queue() const {
  std::lock_guard l(_cancelledLock);
  return _queue;
}
void HCHTTPRequest::setQueue(std::shared_ptr<HCHTTPRequestQueue> queue) {
  std::lock_guard l(_cancelledLock);
  if (queue != _queue) _queue = std::move(queue);
}
HCProgressDelegate* HCHTTPRequest::uploadProgressDelegate() const {
  std::lock_guard l(_cancelledLock);
  return _uploadProgressDelegate;
}
void HCHTTPRequest::setUploadProgressDelegate(HCProgressDelegate* delegate) {
  std::lock_guard l(_cancelledLock);
  _uploadProgressDelegate = delegate;
  // Progress delegates are driven with fractions, so their maximum is set to 1.0. If the setter is
  // already on the main thread, this runs inline.
  if (delegate && delegate->respondsToSetMaxValue()) {
    performOnMainThread([delegate] { delegate->setMaxValue(1.0); });
  }
}
HCProgressDelegate* HCHTTPRequest::downloadProgressDelegate() const {
  std::lock_guard l(_cancelledLock);
  return _downloadProgressDelegate;
}
void HCHTTPRequest::setDownloadProgressDelegate(HCProgressDelegate* delegate) {
  std::lock_guard l(_cancelledLock);
  _downloadProgressDelegate = delegate;
  if (delegate && delegate->respondsToSetMaxValue()) {
    performOnMainThread([delegate] { delegate->setMaxValue(1.0); });
  }
}

// Each generated setter only stores the block under the lock. The report methods copy the blocks
// under the same lock and call them after releasing it.
#define HC_BLOCK_SETTER(Setter, field, Type) \
  void HCHTTPRequest::Setter(Type b) {       \
    std::lock_guard l(_cancelledLock);       \
    field = std::move(b);                    \
  }
HC_BLOCK_SETTER(setStartedBlock, _startedBlock, Block)
HC_BLOCK_SETTER(setHeadersReceivedBlock, _headersReceivedBlock, HeadersBlock)
HC_BLOCK_SETTER(setCompletionBlock, _completionBlock, Block)
HC_BLOCK_SETTER(setFailedBlock, _failureBlock, Block)
HC_BLOCK_SETTER(setBytesReceivedBlock, _bytesReceivedBlock, ProgressBlock)
HC_BLOCK_SETTER(setBytesSentBlock, _bytesSentBlock, ProgressBlock)
HC_BLOCK_SETTER(setDownloadSizeIncrementedBlock, _downloadSizeIncrementedBlock, SizeBlock)
HC_BLOCK_SETTER(setUploadSizeIncrementedBlock, _uploadSizeIncrementedBlock, SizeBlock)
HC_BLOCK_SETTER(setDataReceivedBlock, _dataReceivedBlock, DataBlock)
HC_BLOCK_SETTER(setAuthenticationNeededBlock, _authenticationNeededBlock, Block)
HC_BLOCK_SETTER(setProxyAuthenticationNeededBlock, _proxyAuthenticationNeededBlock, Block)
HC_BLOCK_SETTER(setRequestRedirectedBlock, _requestRedirectedBlock, Block)
#undef HC_BLOCK_SETTER

std::optional<Error> HCHTTPRequest::error() const {
  std::lock_guard l(_cancelledLock);
  return _error;
}

std::optional<int64_t> HCHTTPRequest::connectionID() const {
  std::lock_guard l(_cancelledLock);
  // _cancelledLock is taken before connectionsLock, the same order failWithError follows when it
  // touches the connection record.
  std::lock_guard c(classState().connectionsLock);
  if (!_connectionInfo) return std::nullopt;
  return _connectionInfo->id;
}

// --- headers -----------------------------------------------------------------------

void HCHTTPRequest::addRequestHeader(const std::string& name, const std::string& value) {
  std::lock_guard l(_cancelledLock);
  _requestHeaders.set(name, value);
}

bool HCHTTPRequest::headerIsSetLocked(std::string_view name) const {
  return findIgnoringCase(_requestHeaders, name) != nullptr;
}

// Runs once per request, guarded by _haveBuiltRequestHeaders. A request with a main request copies
// that request's headers and stops, inheriting its cookies, agent, encodings and Range. Any other
// request adds them here, and a User-Agent already present under any case is kept.
void HCHTTPRequest::buildRequestHeaders() {
  std::lock_guard l(_cancelledLock);
  if (_haveBuiltRequestHeaders) return;
  _haveBuiltRequestHeaders = true;
  if (_mainRequest) {
    for (const auto& [k, v] : _mainRequest->requestHeaders()) _requestHeaders.set(k, v);
    return;
  }
  applyCookieHeader();
  if (!headerIsSetLocked("User-Agent")) {
    // The instance string wins over the class default. When neither is set, no User-Agent is sent.
    std::optional<std::string> agent = _userAgentString ? _userAgentString : defaultUserAgentString();
    if (agent) _requestHeaders.set("User-Agent", *agent);
  }
  // Accept-Encoding invites gzip replies, which responseData may inflate later. Content-Encoding
  // announces the body that buildPostBody compresses under the same flag, so the two must agree.
  if (_allowCompressedResponse) _requestHeaders.set("Accept-Encoding", "gzip");
  if (_shouldCompressRequestBody) _requestHeaders.set("Content-Encoding", "gzip");
  updatePartialDownloadSize();
  // Example: a _partialDownloadSize of 1000 sends "Range: bytes=1000-". Every Range header the
  // caller set, in any case, is removed first so only this one goes out.
  if (_partialDownloadSize != 0) {
    removeIgnoringCase(_requestHeaders, "Range");
    _requestHeaders.set("Range", plat::format("bytes=%llu-", _partialDownloadSize));
  }
}

// Cookies stored for the URL are appended to _requestCookies, not swapped in. The header comes
// from the main request's cookies when there is one. Example: cookies a=1 and b=2 give "a=1; b=2".
// With no cookies nothing is set, and an earlier Cookie header stays.
void HCHTTPRequest::applyCookieHeader() {
  std::lock_guard l(_cancelledLock);
  if (_useCookiePersistence && _url) {
    for (auto& c : HCHTTPCookieStorage::shared().cookiesForURL(*_url)) _requestCookies.push_back(std::move(c));
  }
  std::vector<HCHTTPCookie> cookies = _mainRequest ? _mainRequest->requestCookies() : _requestCookies;
  if (cookies.empty()) return;
  std::string header;
  for (const auto& c : cookies) {
    header = header.empty() ? plat::format("%@=%@", c.name, c.value) : plat::format("%@; %@=%@", header, c.name, c.value);
  }
  _requestHeaders.set("Cookie", header);
}

// Example: user "u" with password "p" encodes "u:p" and sends "Basic dTpw".
void HCHTTPRequest::addBasicAuthenticationHeaderWithUsername(const std::string& username, const std::string& password) {
  std::string pair = username + ":" + password;
  addRequestHeader("Authorization", "Basic " + base64forData(Data(pair.begin(), pair.end())));
}

// applyAuthorizationHeader is with the rest of authentication, in HCHTTPAuthentication.cpp.

// --- body ------------------------------------------------------------------------

void HCHTTPRequest::setupPostBody() {
  // Prepares where the body goes. When streaming from disk, a file is opened truncated with
  // owner-only permissions (0600), under a fresh temporary path unless a path was given. Otherwise
  // an empty in-memory body is created. An open failure is only stored in _postBodyError and
  // surfaces when buildPostBody runs.
  std::lock_guard l(_cancelledLock);
  if (_shouldStreamPostDataFromDisk) {
    if (!_postBodyFilePath) {
      _postBodyFilePath = uniqueTemporaryPath();
      // Records that the path was generated here rather than supplied by the caller.
      _didCreateTemporaryPostDataFile = true;
    }
    // Opened once: later calls find the descriptor valid, and after a failure no new attempt is
    // made.
    if (_postBodyWriteStream < 0 && !_postBodyError) {
      _postBodyWriteStream = ::open(_postBodyFilePath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (_postBodyWriteStream < 0) {
        int err = errno;
        _postBodyError = requestError(HCFileManagementError,
                                      plat::format("Failed to create file at path '%@'", *_postBodyFilePath),
                                      std::make_shared<const Error>(plat::posixError(err, "open", *_postBodyFilePath)));
      }
    }
  } else if (!_postBody) {
    _postBody = Data();
  }
}

// setupPostBody runs first, so even an empty append makes the body exist. The descriptor stays
// open across appends until buildPostBody closes it, and after the first write error later writes
// are skipped.
void HCHTTPRequest::appendPostData(const Data& data) {
  std::lock_guard l(_cancelledLock);
  setupPostBody();
  if (data.empty()) return;
  if (_shouldStreamPostDataFromDisk) {
    // A body that lost bytes on the way to its file must not go out as if whole.
    if (_postBodyWriteStream >= 0 && !_postBodyError && !plat::writeAll(_postBodyWriteStream, data.data(), data.size())) {
      int err = errno;
      _postBodyError = requestError(HCFileManagementError,
                                    plat::format("Failed to write to file at path '%@'", *_postBodyFilePath),
                                    std::make_shared<const Error>(plat::posixError(err, "write", *_postBodyFilePath)));
    }
  } else {
    _postBody->insert(_postBody->end(), data.begin(), data.end());
  }
}

// Copies a file into the body in 256 KiB reads through appendPostData, so the same disk-or-memory
// choice and error recording apply. Reads interrupted by EINTR are retried. An open or read error
// is kept only if no earlier body error exists.
void HCHTTPRequest::appendPostDataFromFile(const std::string& path) {
  std::lock_guard l(_cancelledLock);
  setupPostBody();
  auto readError = [&](const char* what) {
    int err = errno;
    if (!_postBodyError)
      _postBodyError = requestError(HCFileManagementError, plat::format("Failed to read from file at path '%@'", path),
                                    std::make_shared<const Error>(plat::posixError(err, what, path)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readError("open");
  Data chunk(262144);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError("read");
    // A read error ends the loop after being recorded, and 0 means end of file. Bytes appended
    // before an error stay in the body.
    if (n <= 0) break;
    appendPostData(Data(chunk.begin(), chunk.begin() + n));
  }
  ::close(fd);
}


// Finalises the body once: it closes the write stream, turns a recorded body error into the
// request's failure, gzips the body if asked, measures _postLength and sets Content-Length. Every
// failure path returns before _haveBuiltPostBody is set.
void HCHTTPRequest::buildPostBody() {
  std::lock_guard l(_cancelledLock);
  if (_haveBuiltPostBody) return;
  if (_postBodyWriteStream >= 0) {
    // close can report a deferred write error, so its failure counts as a failed write.
    if (::close(_postBodyWriteStream) != 0 && !_postBodyError) {
      int err = errno;
      _postBodyError = requestError(HCFileManagementError,
                                    plat::format("Failed to write to file at path '%@'", *_postBodyFilePath),
                                    std::make_shared<const Error>(plat::posixError(err, "close", *_postBodyFilePath)));
    }
    _postBodyWriteStream = -1;
  }
  if (_postBodyError) {
    failWithError(_postBodyError);
    return;
  }
  // Compressed at most once. The original file stays as it is, and the compressed copy is the one
  // measured and sent.
  if (_postBodyFilePath && _shouldCompressRequestBody && !_compressedPostBodyFilePath) {
    // Labelled gzip, so gzip it must be: compressed into a private file beside the others.
    std::string gz = uniqueTemporaryPath();
    Error e;
    // On failure the partial compressed file is unlinked before the request fails, so no
    // half-written copy remains.
    if (!HCDataCompressor::compressDataFromFile(*_postBodyFilePath, gz, &e, true)) {
      ::unlink(gz.c_str());
      failWithError(e);
      return;
    }
    _compressedPostBodyFilePath = gz;
  }
  if (_postBodyFilePath) {
    const std::string& sent = _compressedPostBodyFilePath ? *_compressedPostBodyFilePath : *_postBodyFilePath;
    auto st = plat::fileSize(sent);
    if (!st) {
      int err = errno;
      failWithError(requestError(HCFileManagementError,
                                 plat::format("Failed to get attributes for file at path '%@'", sent),
                                 std::make_shared<const Error>(plat::posixError(err, "stat", sent))));
      return;
    }
    // Example: a 5000-byte file gives _postLength 5000 and "Content-Length: 5000". With
    // compression, the gzip file's size is used.
    _postLength = *st;
  } else {
    if (_shouldCompressRequestBody && _postBody) {
      Error e;
      auto z = HCDataCompressor::compressData(*_postBody, &e);
      if (!z) {
        failWithError(e);
        return;
      }
      _compressedPostBody = std::move(z);
      _postLength = _compressedPostBody->size();
    } else {
      // No body at all measures 0, and then no Content-Length is added.
      _postLength = _postBody ? _postBody->size() : 0;
    }
  }
  if (_postLength != 0) {
    // A body on GET, DELETE or HEAD turns the method into POST, and setRequestMethod then also
    // turns off persistent connections. Other methods, such as PUT, keep their name.
    if (_requestMethod == "GET" || _requestMethod == "DELETE" || _requestMethod == "HEAD") setRequestMethod("POST");
    _requestHeaders.set("Content-Length", plat::format("%llu", _postLength));
  }
  _haveBuiltPostBody = true;
}

// --- running ---------------------------------------------------------------------

void HCHTTPRequest::startSynchronous() {
  // Runs the whole exchange on the calling thread. main() starts it, and the current run loop
  // spins in a private mode until complete() is true. keep holds the object alive through the
  // wait.
  auto keep = self();
  auto loop = plat::RunLoop::current();
  std::string mode;
  {
    std::lock_guard l(_cancelledLock);
    _isSynchronous = true;
    _runLoopMode = kHCHTTPRequestRunLoopMode;
    mode = _runLoopMode;
    _inProgress = true;
  }
  // Keeps the mode from running dry between the stream's own sources.
  auto keepAlive = loop->addTimer(1e9, 1e9, true, [] {}, {mode});
  // Started inside the handling of another request's event, this one's loop
  // must not hold that one's notifications back until it ends.
  NotificationBatch::Suspend ownLoop;
  // A request that is already cancelled or complete returns at once, without running main.
  if (!isCancelled() && !complete()) {
    main();
    while (!complete()) loop->runInMode(mode, 1e10, true);
  }
  // The keep-alive timer is removed and _inProgress is cleared on the way out of the wait.
  loop->remove(keepAlive);
  _inProgress = false;
}

namespace {
// A request runs on the network thread and reports later: it must be held by
// a std::shared_ptr (requestWithURL) or it could never be reached again.
[[noreturn]] void throwNotShared() {
  throw plat::Exception("NSInternalInconsistencyException",
                        "HCHTTPRequest: an asynchronous request must be owned by a std::shared_ptr (requestWithURL)");
}
}  // namespace

void HCHTTPRequest::startAsynchronous() {
  auto keep = self();
  if (!keep) throwNotShared();
  // Throws before queueing when no shared_ptr owns the request.
  sharedQueue().addOperation(keep);
}

// Marks the request executing and announces the change before main() is queued on the request's
// network thread. The lambda's copy of keep holds the object until main() returns.
void HCHTTPRequest::start() {
  auto keep = self();
  if (!keep) throwNotShared();
  _inProgress = true;
  stateDidChange();
  threadForRequest(this)->perform([keep] { keep->main(); }, {plat::kDefaultRunLoopMode});
}

bool HCHTTPRequest::isExecuting() const { return _inProgress; }
bool HCHTTPRequest::isFinished() const { return _finished; }
bool HCHTTPRequest::isCancelled() const { return _cancelled; }

void HCHTTPRequest::main() {
  auto keep = self();
  // Notifications sent during this call are collected here and handed to the main thread together
  // when the batch goes out of scope.
  NotificationBatch batch;
  std::unique_lock l(_cancelledLock);
  try {
    // A request that already carries an error, for example one that failed before it started, is
    // only marked finished, without a second failure report.
    if (_error) {
      _complete = true;
      markAsFinished();
      return;
    }
    _complete = false;
    _didUseCachedResponse = false;
    if (!_url) {
      failWithError(HCUnableToCreateRequestError());
      return;
    }
    // A request with a main request never builds a body here; only requests without one do.
    if (!_mainRequest) {
      buildPostBody();
      if (_error) return;
    }
    // Only GET goes through the download cache. Any other method drops the cache for the rest of
    // this request.
    if (_requestMethod != "GET") _downloadCache = nullptr;
    if (_downloadCache && !_mainRequest) {
      // CacheUseDefault is resolved once into the cache's own default policy, and the resolved
      // value is kept.
      if (_cachePolicy == CacheUseDefault) _cachePolicy = _downloadCache->defaultCachePolicy();
      if (_downloadCache->canUseCachedDataForRequest(*this)) {
        useDataFromCache();
        return;
      }
      // With a cache-only policy and no usable entry, the request fails here instead of going to
      // the network.
      if (_cachePolicy & CacheOnly) {
        failWithoutCachedResponseLocked();
        return;
      }
      // A revalidating policy turns the stored ETag and Last-Modified into conditional headers.
      // Values that are not strings are ignored.
      if (_cachePolicy & (CacheRevalidateWhenStale | CacheAlwaysRevalidate)) {
        if (auto stored = _downloadCache->cachedResponseHeadersForURL(*_url)) {
          if (const auto* e = findIgnoringCase(*stored, "Etag"); e && e->second.isString())
            addRequestHeader("If-None-Match", e->second.string());
          if (const auto* e = findIgnoringCase(*stored, "Last-Modified"); e && e->second.isString())
            addRequestHeader("If-Modified-Since", e->second.string());
        }
      }
    }
    _request.reset();
    // A new message is made on every run, including each redirect hop. _useHTTPVersionOne selects
    // HTTP/1.0 instead of 1.1.
    _request = plat::HTTPMessage::createRequest(_requestMethod, *_url,
                                                _useHTTPVersionOne ? plat::kHTTPVersion1_0 : plat::kHTTPVersion1_1);
    if (!_request) {
      failWithError(HCUnableToCreateRequestError());
      return;
    }
    // The main request's headers are built first, because buildRequestHeaders copies them whenever
    // _mainRequest is set.
    if (_mainRequest) _mainRequest->buildRequestHeaders();
    buildRequestHeaders();
    if (_error) return;
    // Runs after the headers are built and before they are copied into the message.
    applyAuthorizationHeader();
    for (const auto& [name, value] : _requestHeaders) {
      // A name or value that would split the request is refused by the message.
      if (!_request->setHeaderFieldValue(name, value.string())) {
        failWithError(HCUnableToCreateRequestError());
        return;
      }
    }
    if (configureProxies()) startRequest();
  } catch (const std::exception& e) {
    failWithExceptionLocked(e);
  }
}

// A plat::Exception supplies its name and reason as the description and failure reason, and its
// userInfo goes to the underlying error. A plain std::exception supplies only its what() text. The
// load is cancelled after the failure is recorded.
void HCHTTPRequest::failWithExceptionLocked(const std::exception& e) {
  auto keep = self();
  std::lock_guard l(_cancelledLock);
  Dictionary info, user;
  if (const auto* pe = dynamic_cast<const plat::Exception*>(&e)) {
    info = Dictionary{{plat::kLocalizedDescriptionKey, pe->name()}, {kLocalizedFailureReasonErrorKey, pe->reason()}};
    user = pe->userInfo();
  } else {
    info = Dictionary{{plat::kLocalizedDescriptionKey, std::string("std::exception")},
                      {kLocalizedFailureReasonErrorKey, std::string(e.what())}};
  }
  plat::log("HCHTTPRequest: the exchange failed on an exception: %@", std::string(e.what()));
  auto underlying = std::make_shared<const Error>(NetworkRequestErrorDomain, HCUnhandledExceptionError, user);
  failWithError(Error(NetworkRequestErrorDomain, HCUnhandledExceptionError, info, underlying));
  cancelLoad();
}

void HCHTTPRequest::cancel() {
  // The flag is set at once on the caller's thread, so the report methods stop delivering even
  // before the network thread handles the cancel.
  _cancelRequested = true;
  auto keep = self();
  // A request with no owner left cannot be reached on its thread, so only the flag is set.
  if (!keep) return;
  threadForRequest(this)->perform([keep] { keep->cancelOnRequestThread(); }, {plat::kDefaultRunLoopMode});
}

// Does nothing if the request is already cancelled or complete. The error is recorded before
// _cancelled is set because failWithError returns early once _cancelled is true.
void HCHTTPRequest::cancelOnRequestThread() {
  auto keep = self();
  NotificationBatch batch;
  std::lock_guard l(_cancelledLock);
  if (_cancelled || _complete) return;
  failWithError(HCRequestCancelledError());
  _complete = true;
  cancelLoad();
  _cancelled = true;
  // A synchronous wait on another thread looks at `complete` again.
  if (_isSynchronous && _runLoop) _runLoop->perform([] {}, {_runLoopMode});
  stateDidChange();
}

// Detaches every receiver before cancelling, so the cancellation's failure report finds no
// delegate, queue or block to call.
void HCHTTPRequest::clearDelegatesAndCancel() {
  {
    std::lock_guard l(_cancelledLock);
    _delegate = nullptr;
    _queue.reset();
    _downloadProgressDelegate = nullptr;
    _uploadProgressDelegate = nullptr;
    releaseBlocksOnMainThread();
  }
  cancel();
}

void HCHTTPRequest::redirectToURL(const URL& url) {
  {
    std::lock_guard l(_cancelledLock);
    // The target is stored under the lock. The hop itself runs later on the request's thread.
    _redirectURL = url;
  }
  auto keep = self();
  if (!keep) return;
  threadForRequest(this)->perform([keep] { keep->performRedirect(); }, {plat::kDefaultRunLoopMode});
}

// Switches to the stored URL, which drops the old message, counts the hop and runs main() again.
// Example: with _redirectCount at 5, the next hop makes it 6 and fails, so at most five redirects
// are followed.
void HCHTTPRequest::performRedirect() {
  auto keep = self();
  {
    std::lock_guard l(_cancelledLock);
    if (_cancelled) return;
    setURL(_redirectURL);
    _complete = true;
    _needsRedirect = false;
    _redirectCount++;
    if (_redirectCount > 5) {
      failWithError(HCTooMuchRedirectionError());
      _complete = true;
      return;
    }
    // The Cookie header of a 307 hop was kept as built; make it for the new host.
    if (_droppedCredentialsOnRedirect && _haveBuiltRequestHeaders) applyCookieHeader();
    // Each hop may meet a kept connection the server has just closed.
    _retriedOnNewConnection = false;
  }
  // main() takes the lock itself, as on a first start.
  main();
}

// --- response accessors -------------------------------------------------------------

std::optional<std::string> HCHTTPRequest::responseHeaderLocked(std::string_view name) const {
  // Found under any case, so "content-encoding" matches a stored "Content-Encoding".
  if (const auto* e = findIgnoringCase(_responseHeaders, name)) return e->second.string();
  return std::nullopt;
}

std::optional<std::string> HCHTTPRequest::responseHeader(std::string_view name) const {
  std::lock_guard l(_cancelledLock);
  return responseHeaderLocked(name);
}

bool HCHTTPRequest::isResponseCompressedLocked() const {
  auto v = responseHeaderLocked("Content-Encoding");
  // This is a substring test, so "gzip", "x-gzip" and "gzip, br" all count as compressed.
  return v && v->find("gzip") != std::string::npos;
}

bool HCHTTPRequest::isResponseCompressed() const {
  std::lock_guard l(_cancelledLock);
  return isResponseCompressedLocked();
}

std::optional<Data> HCHTTPRequest::responseData() const {
  std::lock_guard l(_cancelledLock);
  // Only deferred inflation produces inflated bytes here; otherwise the stored bytes are returned
  // as they are. The size limit comes from inflationLimitLocked, given the compressed length.
  if (isResponseCompressedLocked() && _shouldWaitToInflateCompressedResponses && _rawResponseData) {
    // Inflated once and kept: a caller may ask many times.
    if (!_inflatedResponseData)
      _inflatedResponseData = HCDataDecompressor::uncompressData(*_rawResponseData, nullptr,
                                                                 inflationLimitLocked(_rawResponseData->size()));
    return _inflatedResponseData;
  }
  return _rawResponseData;
}

// Decoded with responseEncoding(). With no body the result is nullopt, not an empty string.
std::optional<std::string> HCHTTPRequest::responseString() const {
  auto data = responseData();
  if (!data) return std::nullopt;
  return stringWithData(*data, responseEncoding());
}

// --- notifications -------------------------------------------------------------------

namespace {
// What other threads send to the main thread waits here, in the order sent;
// one wake-up of the main thread delivers all that came meanwhile.
struct Outbox {
  // One mutex guards both the queue and the scheduled flag, so at most one drain is posted at a
  // time.
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool scheduled = false;  // a drain is on its way to the main thread, or running
};
Outbox& outbox() {
  // Never destroyed: the network thread lives as long as the process and may
  // still send while the statics are torn down at exit.
  static Outbox& o = *new Outbox();
  return o;
}

// ProgressLockGuards held by this thread, and whether a notification waits for the last to go.
thread_local int progressLocksHeld = 0;
// Set when the main thread queues a notification while holding progressLock. The last
// ProgressLockGuard to be released then drains the outbox.
thread_local bool notificationsHeldBack = false;
// NotificationBatches held by this thread, and what was sent under them:
// handed over when the last ends.
thread_local int notificationBatches = 0;
thread_local std::vector<std::function<void()>> batched;
thread_local bool batchedMayWait = true;  // all of `batched` may wait (see below)

// On the network thread what is sent waits for the end of the run loop's
// pass, so that one wake-up of the main thread carries what all the events
// of the pass sent. A requestStarted notification alone waits longer, for
// the thread's next notification (a small request's end), but no longer
// than kNotificationWaitMs of real time. Order is kept: whatever is sent
// later goes out behind it.
constexpr int kNotificationWaitMs = 1;
thread_local bool waitingAllowed = false;  // the network thread, outside a nested run
thread_local std::vector<std::function<void()>> waiting;
thread_local bool waitingForPassEnd = false;  // something in `waiting` goes out when the pass ends
// Taken when the first item enters an empty `waiting`. The kNotificationWaitMs limit is counted
// from here.
thread_local std::chrono::steady_clock::time_point waitingSince;

// Items are popped one at a time and run outside the mutex, so a callback can queue more and this
// loop will run them too. The flag is cleared, under the mutex, only when the queue is found
// empty, so a sender that sees it set can rely on this loop to pick up its item.
void drainOutbox() {
  Outbox& o = outbox();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(o.mutex);
      if (o.items.empty()) {
        o.scheduled = false;
        return;
      }
      fn = std::move(o.items.front());
      o.items.pop_front();
    }
    plat::runGuarded("HCHTTPRequest callback", fn);
  }
}

void postDrainToMainThread() {
  try {
    plat::MainThread::perform(drainOutbox);
  } catch (const plat::Exception&) {
    // No main thread in this process (a tool): deliver where we are.
    drainOutbox();
  }
}

// From a thread other than the main one: queued behind everything sent
// before, what waits included.
void handOver(std::function<void()>* fns, size_t count) {
  // With nothing to send and nothing waiting, there is no lock and no wake-up.
  if (count == 0 && waiting.empty()) return;
  Outbox& o = outbox();
  {
    std::lock_guard l(o.mutex);
    // Waiting items go in first so the order of sending is kept: a held requestStarted goes ahead
    // of the finish that ended its wait.
    for (auto& fn : waiting) o.items.push_back(std::move(fn));
    waiting.clear();
    waitingForPassEnd = false;
    for (size_t i = 0; i < count; ++i) o.items.push_back(std::move(fns[i]));
    // A drain already posted or running will see these items. Only the sender that sets the flag
    // posts a new one.
    if (o.scheduled) return;
    o.scheduled = true;
  }
  postDrainToMainThread();
}

// Keeps fns back for the next hand-over, when this thread may.
bool letWait(std::function<void()>* fns, size_t count, bool mayWait) {
  // Off the network thread, or inside a nested run, nothing waits.
  if (!waitingAllowed) return false;
  if (waiting.empty()) waitingSince = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) waiting.push_back(std::move(fns[i]));
  // One item that may not wait makes everything waiting go out at the end of the pass. The timed
  // wait applies only when every item may wait.
  waitingForPassEnd = waitingForPassEnd || !mayWait;
  return true;
}

// Sends the batch to the wait list or straight to the outbox, then resets it for the next
// outermost NotificationBatch.
void handOverBatched() {
  if (batched.empty()) return;
  if (!letWait(batched.data(), batched.size(), batchedMayWait)) handOver(batched.data(), batched.size());
  batched.clear();
  batchedMayWait = true;
}

// Three routes, tried in order: into the open batch, into the wait list on the network thread, or
// straight to the outbox. A batch's items share one waiting decision when the batch closes.
void sendToMainThread(std::function<void()> fn, bool mayWait = false) {
  if (notificationBatches > 0) {
    batched.push_back(std::move(fn));
    batchedMayWait = batchedMayWait && mayWait;
    return;
  }
  if (letWait(&fn, 1, mayWait)) return;
  handOver(&fn, 1);
}
}  // namespace

namespace hchttp {

// The counter lets notifyOnMainThread see that this thread holds progressLock. Guards can nest.
ProgressLockGuard::ProgressLockGuard() : lock_(classState().progressLock) { ++progressLocksHeld; }

ProgressLockGuard::~ProgressLockGuard() {
  // The lock is released before draining, so the callbacks run without progressLock.
  lock_.unlock();
  if (--progressLocksHeld == 0 && notificationsHeldBack) {
    notificationsHeldBack = false;
    drainOutbox();
  }
}

NotificationBatch::NotificationBatch() { ++notificationBatches; }

NotificationBatch::~NotificationBatch() {
  // Only the outermost batch hands over; nested batches add to the same list.
  if (--notificationBatches == 0) handOverBatched();
}

// Saves the batch depth and the waiting permission, then flushes everything held so far. A nested
// run, as in startSynchronous, then delivers its own notifications at once and behind earlier
// ones. The destructor restores both.
NotificationBatch::Suspend::Suspend() : depth_(notificationBatches), waitingAllowed_(waitingAllowed) {
  notificationBatches = 0;
  waitingAllowed = false;
  handOverBatched();
  handOver(nullptr, 0);
}

NotificationBatch::Suspend::~Suspend() {
  notificationBatches = depth_;
  waitingAllowed = waitingAllowed_;
}

// The observer returns -1 when nothing waits. It sends items at once when one of them is meant for
// the end of the pass. Otherwise it returns the milliseconds left, rounded up, and sends once none
// are left. Example: 0.3 ms after the first item, 0.7 ms remain and 1 is returned.
void letNotificationsWaitOnThisThread() {
  waitingAllowed = true;
  plat::RunLoop::current()->setBeforeWaitingObserver([] {
    if (waiting.empty()) return -1;
    if (waitingForPassEnd) {
      handOver(nullptr, 0);
      return -1;
    }
    const auto waited = std::chrono::steady_clock::now() - waitingSince;
    const auto left = std::chrono::milliseconds(kNotificationWaitMs) - waited;
    if (left.count() > 0) return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    handOver(nullptr, 0);
    return -1;
  });
}

void stopLettingNotificationsWaitOnThisThread() {
  // Turns waiting off, then flushes both the open batch and whatever is waiting.
  waitingAllowed = false;
  handOverBatched();
  handOver(nullptr, 0);
}

}  // namespace hchttp

// On the main thread the function runs inline and at once, possibly ahead of notifications still
// queued. On any other thread it follows everything sent before it.
void HCHTTPRequest::performOnMainThread(std::function<void()> fn) {
  if (plat::MainThread::isMainThread()) {
    fn();
    return;
  }
  // Behind the notifications sent before it, and with them.
  sendToMainThread(std::move(fn));
}

// On other threads, mayWait lets the notification wait on the network thread. On the main thread
// it is queued in the outbox rather than called directly, so it still runs after earlier
// notifications.
void HCHTTPRequest::notifyOnMainThread(std::function<void()> fn, bool mayWait) {
  if (!plat::MainThread::isMainThread()) {
    sendToMainThread(std::move(fn), mayWait);
    return;
  }
  Outbox& o = outbox();
  {
    std::lock_guard l(o.mutex);
    o.items.push_back(std::move(fn));
    // Sent under progressLock: delivered when the guard releases it.
    if (progressLocksHeld > 0) {
      notificationsHeldBack = true;
      return;
    }
    // Marked scheduled before draining here, so another thread does not post a second drain
    // meanwhile.
    o.scheduled = true;
  }
  // On the main thread (a synchronous request there) it goes out in line,
  // after whatever was sent before it.
  drainOutbox();
}

// Maps a selector to the matching delegate method. Null headers or data are passed as empty
// values, requestWillRedirectToURL is skipped without a URL, and queueFinished and none call
// nothing.
void HCHTTPRequest::callDelegate(HCHTTPRequestDelegate* target, HCSelector selector, const Dictionary* headers,
                                 const URL* url, const Data* data) {
  static const Dictionary kNoHeaders;
  static const Data kNoData;
  switch (selector) {
    case HCSelector::requestStarted:
      target->requestStarted(*this);
      break;
    case HCSelector::requestDidReceiveResponseHeaders:
      target->requestDidReceiveResponseHeaders(*this, headers ? *headers : kNoHeaders);
      break;
    case HCSelector::requestWillRedirectToURL:
      if (url) target->requestWillRedirectToURL(*this, *url);
      break;
    case HCSelector::requestFinished:
      target->requestFinished(*this);
      break;
    case HCSelector::requestFailed:
      target->requestFailed(*this);
      break;
    case HCSelector::requestRedirected:
      target->requestRedirected(*this);
      break;
    case HCSelector::requestDidReceiveData:
      target->requestDidReceiveData(*this, data ? *data : kNoData);
      break;
    case HCSelector::authenticationNeededForRequest:
      target->authenticationNeededForRequest(*this);
      break;
    case HCSelector::proxyAuthenticationNeededForRequest:
      target->proxyAuthenticationNeededForRequest(*this);
      break;
    case HCSelector::queueFinished:
    case HCSelector::none:
      break;
  }
}

namespace {
// A null delegate or the none selector counts as not responding, so callers need no separate null
// check.
bool responds(HCHTTPRequestDelegate* d, HCSelector s) { return d && s != HCSelector::none && d->respondsToSelector(s); }
}  // namespace

// Like the other report methods, it copies the delegate, selector, block and queue under the lock
// and calls them after releasing it, in the order delegate, block, queue.
void HCHTTPRequest::requestStarted() {
  HCHTTPRequestDelegate* d;
  HCSelector sel;
  Block block;
  std::shared_ptr<HCHTTPRequestQueue> q;
  {
    std::lock_guard l(_cancelledLock);
    // Dropped once the request failed (checked when sent) or the caller cancelled.
    if (_mainRequest || _cancelRequested) return;
    d = _delegate;
    sel = _didStartSelector;
    block = _startedBlock;
    q = _queue;
  }
  if (responds(d, sel)) callDelegate(d, sel, nullptr, nullptr, nullptr);
  if (block) block();
  if (responds(q.get(), HCSelector::requestStarted)) q->requestStarted(*this);
}

void HCHTTPRequest::requestReceivedResponseHeaders(const Dictionary& headers) {
  HCHTTPRequestDelegate* d;
  HCSelector sel;
  HeadersBlock block;
  std::shared_ptr<HCHTTPRequestQueue> q;
  {
    std::lock_guard l(_cancelledLock);
    // Dropped once the request failed (checked when sent) or the caller cancelled.
    if (_mainRequest || _cancelRequested) return;
    d = _delegate;
    sel = _didReceiveResponseHeadersSelector;
    block = _headersReceivedBlock;
    q = _queue;
  }
  if (responds(d, sel)) callDelegate(d, sel, &headers, nullptr, nullptr);
  if (block) block(headers);
  if (responds(q.get(), HCSelector::requestDidReceiveResponseHeaders)) q->requestDidReceiveResponseHeaders(*this, headers);
}

void HCHTTPRequest::requestWillRedirectToURL(const URL& url) {
  HCHTTPRequestDelegate* d;
  HCSelector sel;
  std::shared_ptr<HCHTTPRequestQueue> q;
  {
    std::lock_guard l(_cancelledLock);
    // Dropped once the request failed (checked when sent) or the caller cancelled.
    if (_mainRequest || _cancelRequested) return;
    d = _delegate;
    sel = _willRedirectSelector;
    q = _queue;
  }
  if (responds(d, sel)) callDelegate(d, sel, nullptr, &url, nullptr);
  if (responds(q.get(), HCSelector::requestWillRedirectToURL)) q->requestWillRedirectToURL(*this, url);
}

// Unlike the others, this one always uses the fixed requestRedirected method and does not tell the
// queue.
void HCHTTPRequest::requestRedirected() {
  HCHTTPRequestDelegate* d;
  Block block;
  {
    std::lock_guard l(_cancelledLock);
    // Dropped once the request failed (checked when sent) or the caller cancelled.
    if (_mainRequest || _cancelRequested) return;
    d = _delegate;
    block = _requestRedirectedBlock;
  }
  if (responds(d, HCSelector::requestRedirected)) d->requestRedirected(*this);
  if (block) block();
}

void HCHTTPRequest::requestFinished() {
  std::lock_guard l(_cancelledLock);
  // A request that has failed reports nothing here, and neither does one with a main request;
  // failWithError schedules the failure report for the main request instead.
  if (_error || _mainRequest) return;
  auto keep = self();
  // The lambda holds keep, so the request lives until its report has run.
  if (keep) keep->notifyOnMainThread([keep] { keep->reportFinished(); });
}

// _endReported makes the end reported at most once. Finish and failure both check it, and each
// sets it on the path that reports. A delivery error comes first, then a requested cancel, and
// only then a real finish.
void HCHTTPRequest::reportFinished() {
  HCHTTPRequestDelegate* d;
  HCSelector sel;
  Block block;
  std::shared_ptr<HCHTTPRequestQueue> q;
  bool failed = false;
  {
    std::lock_guard l(_cancelledLock);
    if (_endReported) return;
    if (_deliveryError) {
      // A data callback threw: the caller did not get the whole body.
      _error = _deliveryError;
      failed = true;
    } else if (_cancelRequested) {
      // The caller asked to stop before it learned of the end, and may have
      // missed chunks that were on their way: it gets the cancel, not a finish.
      if (!_error) _error = HCRequestCancelledError();
      _cancelled = true;
      failed = true;
    } else {
      _endReported = true;
      d = _delegate;
      sel = _didFinishSelector;
      block = _completionBlock;
      q = _queue;
    }
  }
  // Like every other report, the failure reaches the caller without the
  // request's lock: its callback may take locks of its own and then ask the
  // request for its status.
  if (failed) return reportFailure();
  if (responds(d, sel)) callDelegate(d, sel, nullptr, nullptr, nullptr);
  if (block) block();
  if (responds(q.get(), HCSelector::requestFinished)) q->requestFinished(*this);
}

void HCHTTPRequest::reportFailure() {
  HCHTTPRequestDelegate* d;
  HCSelector sel;
  Block block;
  std::shared_ptr<HCHTTPRequestQueue> q;
  {
    std::lock_guard l(_cancelledLock);
    if (_endReported) return;
    _endReported = true;
    d = _delegate;
    sel = _didFailSelector;
    block = _failureBlock;
    q = _queue;
  }
  if (responds(d, sel)) callDelegate(d, sel, nullptr, nullptr, nullptr);
  if (block) block();
  if (responds(q.get(), HCSelector::requestFailed)) q->requestFailed(*this);
}

void HCHTTPRequest::passOnReceivedData(const Data& data) {
  HCHTTPRequestDelegate* d;
  HCSelector sel;
  DataBlock block;
  {
    std::lock_guard l(_cancelledLock);
    // Stops handing data over after a cancel request, after the end has been reported, or after an
    // earlier delivery failure.
    if (_cancelRequested || _endReported || _deliveryError) return;
    d = _delegate;
    sel = _didReceiveDataSelector;
    block = _dataReceivedBlock;
  }
  try {
    if (responds(d, sel)) callDelegate(d, sel, nullptr, nullptr, &data);
    if (block) block(data);
  } catch (const std::exception& e) {
    // The body now has a hole: the exchange fails, nothing more is handed over.
    plat::log("HCHTTPRequest: a data callback threw: %@", std::string(e.what()));
    Dictionary info{{plat::kLocalizedDescriptionKey, std::string("std::exception")},
                    {kLocalizedFailureReasonErrorKey, std::string(e.what())}};
    Error error(NetworkRequestErrorDomain, HCUnhandledExceptionError, info);
    {
      std::lock_guard l(_cancelledLock);
      _deliveryError = error;
    }
    // The failure is posted to the request's own run loop and mode, or to its network thread if it
    // has none, so the failing and cancelling happen there rather than inside this callback.
    std::shared_ptr<plat::RunLoop> loop;
    std::string mode = plat::kDefaultRunLoopMode;
    {
      std::lock_guard l(_cancelledLock);
      loop = _runLoop;
      mode = _runLoopMode;
    }
    auto keep = self();
    if (!loop) loop = threadForRequest(this);
    if (keep) loop->perform([keep, error] { keep->failAfterDeliveryError(error); }, {mode});
  }
}

// Fails only if the exchange is still open. Otherwise reportFinished will find _deliveryError and
// report a failure instead.
void HCHTTPRequest::failAfterDeliveryError(Error error) {
  auto keep = self();
  std::lock_guard l(_cancelledLock);
  if (_cancelled || _complete) return;  // the end report turns into the failure
  failWithError(error);
  cancelLoad();
}

// Central failure path. It marks the request complete and, except for authentication and redirect
// errors, drops the connection record and read stream. It may answer from the cache, records the
// error on this request and its main request, and schedules one reportFailure.
void HCHTTPRequest::failWithError(const std::optional<Error>& error) {
  auto keep = self();
  std::lock_guard l(_cancelledLock);
  _complete = true;
  if (error && error->code() != HCAuthenticationErrorType && error->code() != HCTooMuchRedirectionErrorType) {
    {
      std::lock_guard c(classState().connectionsLock);
      if (_connectionInfo) {
        _connectionInfo->request.reset();
        dropConnectionRecordLocked(_connectionInfo);
      }
    }
    // A failed exchange leaves nothing worth keeping on its connection.
    _connectionCanBeReused = false;
    destroyReadStream();
  }
  // A connection that can still be reused gets a new expiry of now plus
  // _persistentConnectionTimeoutSeconds. After the drop above, only authentication errors,
  // redirect errors or no error at all reach here.
  if (_connectionCanBeReused && _connectionInfo) {
    std::lock_guard c(classState().connectionsLock);
    _connectionInfo->expires = plat::Date{plat::currentClock().now().secondsSince1970 + _persistentConnectionTimeoutSeconds};
  }
  // The first error wins: a cancelled request, or one that already failed, records nothing more
  // and reports nothing.
  if (_cancelled || _error) return;
  // Any failure except a cancel can be answered from the cache, when the policy allows fallback
  // and the cache has usable data. Then no error is recorded.
  if (error && error->code() != HCRequestCancelledErrorType && _downloadCache &&
      (_cachePolicy & CacheFallbackOnFailure) && _downloadCache->canUseCachedDataForRequest(*this)) {
    cancelLoad();
    useDataFromCache();
    return;
  }
  _error = error;
  // The main request, when there is one, makes the report and keeps its own first error.
  HCHTTPRequest* target = _mainRequest ? _mainRequest : this;
  if (_mainRequest) {
    std::lock_guard m(_mainRequest->_cancelledLock);
    if (!_mainRequest->_error) _mainRequest->_error = error;
  }
  std::shared_ptr<HCHTTPRequest> t = target == this ? keep : target->self();
  if (t) t->notifyOnMainThread([t] { t->reportFailure(); });
  // Only a request that was executing is marked finished here.
  if (_inProgress) markAsFinished();
}

// Frees the message and read buffer and turns executing into finished, then clears the chunk pool
// under its own lock and announces the state change.
void HCHTTPRequest::markAsFinished() {
  auto keep = self();
  {
    std::lock_guard l(_cancelledLock);
    _request.reset();
    _readBuffer.reset();
    _readBufferSize = 0;
    _inProgress = false;
    _finished = true;
  }
  {
    std::lock_guard p(_chunkPoolLock);
    _chunkPool.clear();
  }
  stateDidChange();
}
