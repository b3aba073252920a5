/*
 * Runs a scripted HTTP/1.1 server, optionally over TLS, on a loopback port that the kernel picks.
 * The constructor sets up the TLS context and the listening socket, then starts acceptLoop.
 * acceptLoop gives each accepted socket a numbered Conn, keeps it in conns_, and runs serve on the
 * Conn's own thread. serve parses each request out of the Conn's buffer and records it under
 * mutex_, waking waiters on changed_. It then writes the answer that next() picks from the queue,
 * the handler or a 404. stop() wakes the accept thread through an eventfd, shuts every
 * connection's socket, joins all threads and closes the listening descriptors.
 */
#include "tests/support/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/foundation/thread.h"

namespace qvtest {

namespace {

// Matches byte by byte, ignoring ASCII case, as header names are matched; strings of different
// length never match.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips spaces and tabs from both ends and a trailing CR, e.g. "  gzip \r" gives "gzip"; a string
// of only those characters gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

// Window bits 15+16 ask zlib for a gzip wrapper rather than a zlib one. The output is sized from
// deflateBound plus slack so that one deflate call with Z_FINISH can complete, and is then cut to
// total_out.
std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Window bits 15+32 let inflate detect a gzip or zlib header by itself. Each pass inflates into a
// 16 KiB buffer and appends what it produced. The loop stops at the first result other than Z_OK,
// which is Z_STREAM_END at the end or an error; either way the bytes inflated so far are returned.
std::string gunzip(const std::string& data) {
  z_stream z{};
  inflateInit2(&z, 15 + 32);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// The first header whose name matches, ignoring case, wins; later fields of the same name are not
// seen.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return h.second;
  return std::nullopt;
}

// Any status but 200 gets the reason phrase "Status"; the headers stay empty and every other field
// keeps its default.
ScriptedResponse ScriptedResponse::text(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Status";
  r.body = std::move(body);
  return r;
}

// One accepted connection: blocking socket, maybe TLS.
struct TestHTTPServer::Conn {
  // Owned by the Conn and closed only in its destructor; shutdownSocket merely ends traffic on it.
  int fd = -1;
  int number = 0;
  SSL* ssl = nullptr;
  // True only while serve waits for the next request with nothing buffered; other threads read it
  // in closeIdleConnections and waitForIdleConnections.
  std::atomic<bool> idle{false};
  // The exchange in shutdownSocket makes the shutdown happen once, even when stop(),
  // closeIdleConnections and serve's finish reach it together.
  std::atomic<bool> closed{false};
  std::string in;  // bytes read and not yet used
  std::string serverName;

  // conns_ keeps every Conn until the server is destroyed, so the descriptor stays open, though
  // shut down, until then.
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Shutdown rather than close, so a thread blocked in recv or SSL_read on this fd wakes with
  // end-of-stream while the descriptor number stays valid.
  void shutdownSocket() {
    if (!closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }
  // Reads more bytes into `in`; false at the end or on failure.
  bool fill() {
    // Reads whatever arrives, at most 64 KiB per call. Any SSL_read result of 0 or less counts as
    // the end.
    char buf[65536];
    ssize_t n;
    if (ssl) {
      int r = SSL_read(ssl, buf, sizeof buf);
      n = r > 0 ? r : -1;
    } else {
      n = ::recv(fd, buf, sizeof buf, 0);
    }
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Loops because send and SSL_write may take fewer bytes than offered. TLS writes go in pieces of
  // at most 1 MiB, since SSL_write takes an int length. MSG_NOSIGNAL keeps a peer that hung up
  // from raising SIGPIPE on plain sockets.
  bool send(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n;
      if (ssl) {
        int r = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
        n = r > 0 ? r : -1;
      } else {
        n = ::send(fd, data, size, MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
};

TestHTTPServer::TestHTTPServer() : TestHTTPServer(Options{}) {}

TestHTTPServer::TestHTTPServer(Options options) : options_(std::move(options)) {
  // OpenSSL writes with write(2): a client that hung up must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  // The certificate and key are parsed from PEM text in memory (length -1: read up to the NUL). A
  // parse or load failure throws before any socket is made.
  if (options_.tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* c = BIO_new_mem_buf(options_.certificate.certificatePEM.data(), -1);
    X509* cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
    BIO_free(c);
    BIO* k = BIO_new_mem_buf(options_.certificate.privateKeyPEM.data(), -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
    BIO_free(k);
    if (!cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
      throw std::runtime_error("test server: bad certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
    // With a client CA, that one certificate goes into the context's store. The handshake then
    // fails for a client that sends no certificate or one that does not verify against it.
    if (!options_.clientCAPEM.empty()) {
      BIO* b = BIO_new_mem_buf(options_.clientCAPEM.data(), -1);
      X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  // Binding to loopback with port 0 lets the kernel pick a free port; getsockname reads it back
  // into port_.
  listenFd_ = ::socket(options_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (options_.ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 128) != 0) {
    ::close(listenFd_);
    if (ctx_) SSL_CTX_free(ctx_);
    throw std::runtime_error("test server: can't listen");
  }
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The eventfd only wakes acceptLoop's poll when stop() writes to it, so it has to exist before
  // the accept thread starts.
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  acceptThread_ = plat::startThread("test-http-accept", [this] { acceptLoop(); });
}

TestHTTPServer::~TestHTTPServer() {
  stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

// Only the first call does the work; later calls, the destructor's included, return at once. The
// accept thread is joined first, so conns_ and threads_ stop growing. Sockets are shut under the
// lock so that blocked reads end. The connection threads are joined outside the lock, since finish
// and next take mutex_.
void TestHTTPServer::stop() {
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
  // Wakes connection threads sleeping in sleepUnlessStopped so they see stopping_ and finish.
  changed_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& [number, c] : conns_) c->shutdownSocket();
    threads.swap(threads_);
  }
  changed_.notify_all();
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

// Uses the loopback address of the family the server listens on; the IPv6 literal is bracketed as
// URLs need.
std::string TestHTTPServer::url(const std::string& path) const {
  return url(options_.ipv6 ? "[::1]" : "127.0.0.1", path);
}

// The host goes into the URL as given; only the scheme and the port come from the server.
std::string TestHTTPServer::url(const std::string& host, const std::string& path) const {
  return std::string(options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

void TestHTTPServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void TestHTTPServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Counts every connection accepted so far, not the ones still open.
int TestHTTPServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connectionCount_;
}

std::vector<RecordedRequest> TestHTTPServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TestHTTPServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// The predicate is re-checked after each notify, and serve notifies after each recorded request.
// So this returns true as soon as the count is reached, or false at the time-out.
bool TestHTTPServer::waitForRequests(size_t count, double seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= count; });
}

// Only idle connections not yet closed are shut. Each one's serve thread then sees its read fail
// and finishes. The Conn stays in conns_, marked closed.
int TestHTTPServer::closeIdleConnections() {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& [number, c] : conns_) {
    if (c->idle && !c->closed) {
      c->shutdownSocket();
      ++n;
    }
  }
  return n;
}

// Polls every 2 ms instead of waiting on changed_, because idle changes without a notify. The
// count is taken before the deadline check, so a zero time-out still looks once.
bool TestHTTPServer::waitForIdleConnections(int count, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int idle = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto& [number, c] : conns_) idle += c->idle && !c->closed ? 1 : 0;
    }
    if (idle >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// conns_ keeps closed connections too, so only those not yet shut down are counted.
int TestHTTPServer::openConnectionCount() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& [number, c] : conns_) n += c->closed ? 0 : 1;
  return n;
}

// Returns true when the whole time passed and false once stop() has begun; other wake-ups on
// changed_ just re-check stopping_.
bool TestHTTPServer::sleepUnlessStopped(double seconds) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_.load(); });
}

// Readiness on the eventfd means stop() was called and ends the loop. A poll error (e.g. EINTR) or
// a failed accept goes round again.
void TestHTTPServer::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Disables Nagle's delay so small scripted answers and partial sends reach the client at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mutex_);
    // If stop() began meanwhile, the new Conn is dropped and its destructor closes the socket, so
    // no thread starts for it.
    if (stopping_) break;
    // Numbers start at 1 and are what RecordedRequest::connection holds.
    conn->number = ++connectionCount_;
    conns_[conn->number] = conn;
    threads_.push_back(plat::startThread("test-http-conn", [this, conn] { serve(conn); }));
  }
}

// The handler is copied under the lock and called outside it. A handler may therefore call enqueue
// or setHandler without deadlock.
ScriptedResponse TestHTTPServer::next(const RecordedRequest& r) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      ScriptedResponse s = std::move(queue_.front());
      queue_.pop_front();
      return s;
    }
    handler = handler_;
  }
  if (handler) return handler(r);
  return ScriptedResponse::text(404, "not found");
}

void TestHTTPServer::serve(std::shared_ptr<Conn> c) {
  // Every exit from serve goes through finish, which shuts the socket and wakes anyone waiting on
  // changed_.
  auto finish = [&] {
    c->shutdownSocket();
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  };
  // A failed handshake, e.g. a missing client certificate when one is required, ends the
  // connection with nothing recorded. The SNI name is kept so each request on the connection
  // records it.
  if (ctx_) {
    c->ssl = SSL_new(ctx_);
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_accept(c->ssl) != 1) {
      ERR_clear_error();
      return finish();
    }
    if (const char* sni = SSL_get_servername(c->ssl, TLSEXT_NAMETYPE_host_name)) c->serverName = sni;
  }
  for (int index = 0; !stopping_; ++index) {
    RecordedRequest req;
    req.connection = c->number;
    req.indexOnConnection = index;
    req.serverName = c->serverName;
    // Head.
    c->idle = c->in.empty();
    size_t end;
    while ((end = c->in.find("\r\n\r\n")) == std::string::npos) {
      if (!c->fill()) return finish();
      c->idle = false;
    }
    c->idle = false;
    // The head keeps its blank line; what follows stays in `in` for the body or a pipelined next
    // request.
    std::string head = c->in.substr(0, end + 4);
    c->in.erase(0, end + 4);
    req.raw = head;
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // Splits on the first and last space, e.g. "GET /a b HTTP/1.1" gives method GET, target "/a
    // b", version HTTP/1.1.
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    req.version = line.substr(s2 + 1);
    size_t pos = lineEnd + 2;
    // Header lines run from after the request line up to the final blank line. Lines without a
    // colon are skipped; names are kept as sent and values trimmed.
    while (pos < head.size() - 2) {
      size_t e = head.find("\r\n", pos);
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
      pos = e + 2;
    }
    auto expect = req.header("Expect");
    // The interim answer goes out before the body is read, so a client holding back its body for
    // it can send it.
    if (expect && iequals(*expect, "100-continue") && options_.answer100Continue) {
      std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      c->send(cont.data(), cont.size());
    }
    // Body.
    auto te = req.header("Transfer-Encoding");
    // Each size line is hex, e.g. "1a" means 26 bytes, and the data plus its CRLF must be buffered
    // before it is taken. raw keeps the size lines and chunk bytes as sent, while body gets only
    // the data. A zero-size chunk ends the body, and its CRLF is taken as its size+2 bytes.
    if (te && te->find("chunked") != std::string::npos) {
      req.chunked = true;
      for (;;) {
        size_t e;
        while ((e = c->in.find("\r\n")) == std::string::npos)
          if (!c->fill()) return finish();
        size_t size = std::stoul(c->in.substr(0, e), nullptr, 16);
        req.raw += c->in.substr(0, e + 2);
        c->in.erase(0, e + 2);
        while (c->in.size() < size + 2)
          if (!c->fill()) return finish();
        req.body += c->in.substr(0, size);
        req.raw += c->in.substr(0, size + 2);
        c->in.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.header("Content-Length")) {
      // With neither chunking nor Content-Length the body is taken as empty.
      size_t size = std::stoul(*cl);
      while (c->in.size() < size)
        if (!c->fill()) return finish();
      req.body = c->in.substr(0, size);
      req.raw += req.body;
      c->in.erase(0, size);
    }
    {
      // Recorded before the answer is chosen, so waiters and handlers see it even when the script
      // then drops the connection.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      changed_.notify_all();
    }
    ScriptedResponse r = next(req);
    // Holds the connection open without writing, checking every 50 ms, until stop() begins or its
    // socket has been shut.
    if (r.silent) {
      while (sleepUnlessStopped(0.05)) {
        if (c->closed) break;
      }
      return finish();
    }
    if (r.dropWithoutAnswer) return finish();
    if (r.delayBeforeHead > 0 && !sleepUnlessStopped(r.delayBeforeHead)) return finish();
    // Compression comes before framing, so Content-Length and chunk sizes count compressed bytes.
    std::string bodyBytes = r.gzip ? gzip(r.body) : r.body;
    std::string out;
    std::string bodyPart;
    // A raw answer replaces head and body alike; bodyPart stays empty and delayBeforeBody does not
    // apply.
    if (r.raw) {
      out = *r.raw;
    } else {
      out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
      for (const auto& h : r.headers) out += h.first + ": " + h.second + "\r\n";
      if (r.gzip) out += "Content-Encoding: gzip\r\n";
      bool headOnly = req.method == "HEAD";
      // 1xx, 204 and 304 answers carry no body. HEAD answers keep the Content-Length of the full
      // body but drop its bytes.
      bool noBody = r.status == 204 || r.status == 304 || r.status < 200;
      if (r.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
        // chunkSize 0 means one chunk for the whole body; the max with 1 keeps step non-zero for
        // an empty body, which then gets only the final "0" chunk. E.g. 10 bytes with chunkSize 4
        // give chunks of 4, 4 and 2.
        size_t step = r.chunkSize ? r.chunkSize : std::max<size_t>(bodyBytes.size(), 1);
        for (size_t at = 0; at < bodyBytes.size(); at += step) {
          size_t n = std::min(step, bodyBytes.size() - at);
          char size[32];
          snprintf(size, sizeof size, "%zx\r\n", n);
          bodyPart += size + bodyBytes.substr(at, n) + "\r\n";
        }
        bodyPart += "0\r\n\r\n";
        if (headOnly || noBody) bodyPart.clear();
      } else {
        // With contentLength false and no chunking no length is sent, and keep below is false: the
        // body ends at the close.
        if (r.contentLength && !noBody) out += "Content-Length: " + std::to_string(bodyBytes.size()) + "\r\n";
        if (!headOnly && !noBody) bodyPart = bodyBytes;
      }
      if (r.close) out += "Connection: close\r\n";
      out += "\r\n";
    }
    // The connection is kept only when the client can find the answer's end: a raw answer (taken
    // to frame itself), chunked, or with a Content-Length.
    bool keep = !r.close && (r.raw || r.chunked || r.contentLength);
    // The head goes out alone, then the pause, then the body.
    if (r.delayBeforeBody > 0 && !r.raw) {
      if (!c->send(out.data(), out.size())) return finish();
      if (!sleepUnlessStopped(r.delayBeforeBody)) return finish();
      out.clear();
    }
    out += bodyPart;
    // Sends only the first N bytes of what remains, which is head and body, or the body alone
    // after a delayBeforeBody split, then closes.
    if (r.closeAfterBytes) {
      c->send(out.data(), std::min(out.size(), *r.closeAfterBytes));
      return finish();
    }
    if (!c->send(out.data(), out.size())) return finish();
    if (!keep) return finish();
  }
  finish();
}

// Binding to port 0 makes the kernel pick a free port. After the close nothing listens there,
// until some other socket takes that port.
int closedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace qvtest
