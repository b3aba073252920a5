// The read stream through the loopback proxies: HTTP absolute-form, HTTPS
// through CONNECT, SOCKS5 with and without a password.
#include <gtest/gtest.h>

#include "platform/net/http_read_stream.h"
#include "tests/support/stream_runner.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_proxy.h"

namespace plat {
namespace {

using qvtest::makeStream;
using qvtest::runStream;
using qvtest::ScriptedResponse;
using qvtest::TestCertificates;
using qvtest::TestHTTPServer;
using qvtest::TestProxy;

// Two origins, one plain and one TLS, each answering with the request's method and target, so a
// test can tell from the body which form of the target reached the origin.
struct Servers {
  TestHTTPServer http;
  TestHTTPServer https{TestHTTPServer::Options{.tls = true, .certificate = TestCertificates::shared().server}};
  Servers() {
    auto echo = [](const qvtest::RecordedRequest& r) { return ScriptedResponse::text(200, r.method + " " + r.target); };
    http.setHandler(echo);
    https.setHandler(echo);
  }
};

// Runs one request to url through proxy, trusting the test CA. A connectionID of 0 or more asks
// for a persistent connection under that ID, so calls sharing an ID may reuse a connection; the
// default -1 leaves both settings off.
qvtest::StreamOutcome viaProxy(const std::string& url, const ProxySettings& proxy, int64_t connectionID = -1) {
  auto s = makeStream(url);
  s->setProxy(proxy);
  SSLSettings ssl;
  ssl.trustedCertificatesPEM = TestCertificates::shared().ca.certificatePEM;
  s->setSSLSettings(ssl);
  if (connectionID >= 0) {
    s->setAttemptPersistentConnection(true);
    s->setConnectionID(connectionID);
  }
  return runStream(s);
}

TEST(ProxyTest, HTTPProxyGetsTheAbsoluteFormAndTheOriginTheOriginForm) {
  Servers servers;
  TestProxy proxy({.kind = TestProxy::Kind::HTTP});
  ProxySettings settings{
      .type = ProxySettings::Type::HTTP, .host = "127.0.0.1", .port = proxy.port(), .username = "u", .password = "p"};
  auto r = viaProxy(servers.http.url("/a/b?c=1"), settings);
  EXPECT_EQ(r.body, "GET /a/b?c=1");
  ASSERT_EQ(proxy.log().size(), 1u);
  // An HTTP proxy is sent the absolute-form target and a Proxy-Authorization field, while the
  // origin, checked below, sees only the path and query.
  EXPECT_EQ(proxy.log()[0], "GET " + servers.http.url("/a/b?c=1"));
  EXPECT_NE(proxy.heads()[0].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  EXPECT_EQ(servers.http.requests().at(0).target, "/a/b?c=1");
}

TEST(ProxyTest, EveryRequestOfAKeptConnectionReachesTheOriginInOriginForm) {
  Servers servers;
  TestProxy proxy({.kind = TestProxy::Kind::HTTP});
  ProxySettings settings{.type = ProxySettings::Type::HTTP, .host = "127.0.0.1", .port = proxy.port()};
  for (const char* path : {"/one", "/two", "/three"})
    EXPECT_EQ(viaProxy(servers.http.url(path), settings, 52).body, std::string("GET ") + path);
  EXPECT_EQ(proxy.log().size(), 3u) << "each request went past the proxy";
  ASSERT_EQ(servers.http.requestCount(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(servers.http.requests().at(i).target.front(), '/');
}

TEST(ProxyTest, HTTPSGoesThroughCONNECTWithCredentialsForTheProxyOnly) {
  Servers servers;
  TestProxy proxy({.kind = TestProxy::Kind::HTTP});
  ProxySettings settings{
      .type = ProxySettings::Type::HTTP, .host = "localhost", .port = proxy.port(), .username = "u", .password = "p"};
  auto r = viaProxy(servers.https.url("localhost", "/secure"), settings);
  EXPECT_EQ(r.body, "GET /secure") << (r.error ? r.error->description() : "");
  ASSERT_EQ(proxy.log().size(), 1u);
  // HTTPS goes through a CONNECT tunnel to host:port; the proxy credentials travel only in the
  // CONNECT head and never reach the origin inside the tunnel.
  EXPECT_EQ(proxy.log()[0], "CONNECT localhost:" + std::to_string(servers.https.port()));
  EXPECT_NE(proxy.heads()[0].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  EXPECT_FALSE(servers.https.requests().at(0).header("Proxy-Authorization"));
}

TEST(ProxyTest, RefusedCONNECTIsHandedUpAsTheResponse) {
  Servers servers;
  std::string refusal =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 6\r\n\r\ndenied";
  TestProxy proxy({.kind = TestProxy::Kind::HTTP, .refuseConnectWith = refusal});
  auto r = viaProxy(servers.https.url("/x"),
                    ProxySettings{.type = ProxySettings::Type::HTTP, .host = "127.0.0.1", .port = proxy.port()});
  // A 407 answer to CONNECT ends the stream with the proxy's own head and body as its result, not
  // as an error, and the origin is never reached.
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.status(), 407);
  EXPECT_EQ(r.head->headerFieldValue("Proxy-Authenticate"), "Basic realm=\"p\"");
  EXPECT_EQ(r.body, "denied");
  EXPECT_EQ(servers.https.requestCount(), 0u);
}

TEST(ProxyTest, SOCKS5ForHTTPAndHTTPSWithAndWithoutPassword) {
  Servers servers;
  TestProxy open({.kind = TestProxy::Kind::SOCKS5});
  // guarded accepts only the username alice with the password s3cret; open takes no credentials at
  // all.
  TestProxy guarded({.kind = TestProxy::Kind::SOCKS5, .username = "alice", .password = "s3cret"});
  ProxySettings none{.type = ProxySettings::Type::SOCKS5, .host = "127.0.0.1", .port = open.port()};
  ProxySettings good{.type = ProxySettings::Type::SOCKS5, .host = "127.0.0.1", .port = guarded.port(),
                     .username = "alice", .password = "s3cret"};
  ProxySettings bad = good;
  bad.password = "wrong";
  ProxySettings missing = good;
  missing.username.clear();

  EXPECT_EQ(viaProxy(servers.http.url("/plain"), none).body, "GET /plain");
  EXPECT_EQ(viaProxy(servers.https.url("localhost", "/tls"), none).body, "GET /tls");
  // The open proxy is asked for the address exactly as the URL gives it: an IP for the plain
  // origin, a host name for the TLS one.
  EXPECT_EQ(open.log(), (std::vector<std::string>{"SOCKS5 127.0.0.1:" + std::to_string(servers.http.port()),
                                                  "SOCKS5 localhost:" + std::to_string(servers.https.port())}));
  EXPECT_EQ(viaProxy(servers.http.url("/pw"), good).body, "GET /pw");

  // A wrong password is expected to fail with kCFSOCKS5ErrorBadCredentials, while leaving out the
  // username against a proxy that demands one is expected to give kCFSOCKS5ErrorNoAcceptableMethod
  // instead.
  auto refused = viaProxy(servers.http.url("/pw"), bad);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), kCFSOCKS5ErrorBadCredentials);
  auto noMethod = viaProxy(servers.http.url("/pw"), missing);
  ASSERT_TRUE(noMethod.error);
  EXPECT_EQ(noMethod.error->code(), kCFSOCKS5ErrorNoAcceptableMethod);
}

TEST(ProxyTest, KeepAliveThroughAProxyStaysWithThatProxy) {
  Servers servers;
  TestProxy proxy({.kind = TestProxy::Kind::SOCKS5});
  ProxySettings settings{.type = ProxySettings::Type::SOCKS5, .host = "127.0.0.1", .port = proxy.port()};
  // Three requests under connection ID 51 through the SOCKS5 proxy must open only one proxy
  // connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(viaProxy(servers.https.url("localhost", "/k"), settings, 51).body, "GET /k");
  EXPECT_EQ(proxy.connectionCount(), 1);
  // The same origin without the proxy is another connection.
  auto direct = makeStream(servers.https.url("localhost", "/k"));
  SSLSettings ssl;
  ssl.trustedCertificatesPEM = TestCertificates::shared().ca.certificatePEM;
  direct->setSSLSettings(ssl);
  direct->setAttemptPersistentConnection(true);
  direct->setConnectionID(51);
  // Same origin and same connection ID 51, but no proxy: the connection kept for the proxied
  // requests must not be reused here.
  EXPECT_FALSE(runStream(direct).reused);
}

}  // namespace
}  // namespace plat
