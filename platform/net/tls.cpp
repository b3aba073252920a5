/*
 * Builds client TLS sessions over an already connected socket with OpenSSL, and turns OpenSSL's
 * outcomes into this platform's Error values. Each session takes its SSL_CTX from a process-wide
 * map keyed by the settings with the peer name removed, so sessions that differ only in host name
 * share one context. Each context keeps the settings' verification allowances, which
 * verifyCallback reads back through the context's ex data. A ClientIdentity, read from PEM or
 * PKCS#12, carries a SHA-256 fingerprint that goes into the settings key. After
 * TLSSession::create, the caller repeats handshake() until it returns Done, then uses read() and
 * write(), waiting on the socket whenever WantRead or WantWrite comes back.
 */
#include "platform/net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/foundation/format.h"
#include "platform/foundation/text_codec.h"

namespace plat {

namespace {

// Drains this thread's OpenSSL error queue, joining the entries with "; ", so it also empties the
// queue; with nothing queued the result is "".
std::string opensslErrors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Every TLS failure is reported in kOSStatusErrorDomain, with one of the errSSL codes as its code.
Error tlsError(long code, std::string text) {
  return Error::withDescription(kOSStatusErrorDomain, code, std::move(text));
}

// A socket BIO that sends with MSG_NOSIGNAL, so a peer that went away gives
// EPIPE instead of killing the process.
BIO_METHOD* socketMethod() {
  // Built once and kept; the socket descriptor rides in the BIO's data pointer as an intptr_t. No
  // destroy method is set, so freeing the BIO never closes the descriptor.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plat socket");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int n) -> int {
      BIO_clear_retry_flags(b);
      ssize_t r = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, n, MSG_NOSIGNAL);
      // A transient errno marks the BIO as retryable, so SSL_get_error reports WANT_WRITE and not
      // a failure, and ioResult hands it back as WantWrite.
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(r);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int n) -> int {
      BIO_clear_retry_flags(b);
      // recv returning 0 is the peer's end of file; a negative result with EAGAIN, EWOULDBLOCK or
      // EINTR becomes WANT_READ in the same way as a write.
      ssize_t r = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, n, 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
      return static_cast<int>(r);
    });
    // Writes go straight to the socket, so a flush has nothing to do and succeeds; every other
    // control command answers 0.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The verification errors the settings allow; ContextEntry owns each instance for as long as its
// context lives.
struct VerifyPolicy {
  bool allowsExpired = false;
  bool allowsAnyRoot = false;
};
// One ex data slot, allocated on first use and shared by every context, holds each context's
// VerifyPolicy.
int policyIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this for each certificate in the chain; only failures are looked at. For example,
// an expired leaf with allowsExpired set returns 1, and the chain check goes on as if that error
// had not happened.
int verifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  // The SSL object is found through the store's standard ex data slot, and from it the context and
  // its policy.
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* policy = static_cast<VerifyPolicy*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), policyIndex()));
  int err = X509_STORE_CTX_get_error(store);
  if (policy && policy->allowsExpired && (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID))
    return 1;
  if (policy && policy->allowsAnyRoot &&
      (err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
       err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
       err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE))
    return 1;
  return 0;
}

struct ContextEntry {
  SSL_CTX* ctx = nullptr;
  std::unique_ptr<VerifyPolicy> policy;
};

// Contexts are costly to make (the CA store is loaded), so one is kept per
// distinct settings for the life of the process.
SSL_CTX* contextFor(const SSLSettings& s, Error* error) {
  static std::mutex mutex;
  // Kept for the life of the process, and never torn down under running streams.
  static auto* contexts = new std::map<std::string, ContextEntry>();
  // The peer name is checked per session in create, so it is dropped from the key, and one context
  // serves every host.
  SSLSettings keyed = s;
  keyed.peerName.reset();
  std::string key = keyed.key();
  std::lock_guard lock(mutex);
  auto it = contexts->find(key);
  // On a hit, the error out parameter is left untouched.
  if (it != contexts->end()) return it->second.ctx;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    setError(error, tlsError(errSSLProtocol, "TLS context: " + opensslErrors()));
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let SSL_write_ex report fewer bytes moved than were asked; a moving buffer lets
  // a write retried after WantWrite come from another address holding the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto policy = std::make_unique<VerifyPolicy>(VerifyPolicy{s.allowsExpiredCertificates, s.allowsAnyRoot});
  SSL_CTX_set_ex_data(ctx, policyIndex(), policy.get());
  if (s.validatesCertificateChain) {
    bool loaded;
    // Custom PEM replaces the system store, so only those certificates are trusted. Reading stops
    // at the first block that can't be parsed, and the error that end leaves behind is cleared; if
    // no certificate parses, creation fails with errSSLNoRootCert.
    if (!s.trustedCertificatesPEM.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      BIO* bio = BIO_new_mem_buf(s.trustedCertificatesPEM.data(), static_cast<int>(s.trustedCertificatesPEM.size()));
      int count = 0;
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
        ++count;
      }
      ERR_clear_error();
      BIO_free(bio);
      loaded = count > 0;
    } else {
      loaded = SSL_CTX_set_default_verify_paths(ctx) == 1;
    }
    if (!loaded) {
      setError(error, tlsError(errSSLNoRootCert, "No trusted certificates could be loaded"));
      SSL_CTX_free(ctx);
      return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  // The identity's certificate and key must match; add1 takes its own reference to each chain
  // certificate, so the identity keeps its copies.
  if (s.clientIdentity) {
    const auto& id = *s.clientIdentity;
    if (SSL_CTX_use_certificate(ctx, id.certificate()) != 1 || SSL_CTX_use_PrivateKey(ctx, id.privateKey()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      setError(error, tlsError(errSSLProtocol, "The client identity can't be used: " + opensslErrors()));
      SSL_CTX_free(ctx);
      return nullptr;
    }
    if (id.chain()) {
      for (int i = 0; i < sk_X509_num(id.chain()); ++i) SSL_CTX_add1_chain_cert(ctx, sk_X509_value(id.chain(), i));
    }
  }
  (*contexts)[key] = ContextEntry{ctx, std::move(policy)};
  return ctx;
}

// True for textual IPv4 or IPv6 addresses; these get no SNI and are checked as IP addresses
// instead of names.
bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// The first certificate in certificatesPEM is the leaf and any later ones form the chain. The key
// must match the leaf. The fingerprint is the lowercase hex SHA-256 of the leaf's DER encoding, 64
// characters, and it separates identities in SSLSettings::key.
std::shared_ptr<const ClientIdentity> ClientIdentity::fromPEM(std::string_view certificatesPEM,
                                                              std::string_view privateKeyPEM, Error* error) {
  std::shared_ptr<ClientIdentity> id(new ClientIdentity());
  BIO* bio = BIO_new_mem_buf(certificatesPEM.data(), static_cast<int>(certificatesPEM.size()));
  id->cert_ = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (!id->chain_) id->chain_ = sk_X509_new_null();
    sk_X509_push(id->chain_, extra);
  }
  BIO_free(bio);
  bio = BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size()));
  id->key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Reading PEM up to its end leaves an error in the queue, which would otherwise show up in a
  // later opensslErrors.
  ERR_clear_error();
  if (!id->cert_ || !id->key_ || X509_check_private_key(id->cert_, id->key_) != 1) {
    ERR_clear_error();
    setError(error, tlsError(errSSLProtocol, "The certificate and key do not make an identity"));
    return nullptr;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(id->cert_, EVP_sha256(), md, &n);
  id->fingerprint_ = hexLower(md, n);
  return id;
}

// Parses DER PKCS#12 with the given password. Whatever PKCS12_parse produced is freed on every
// failure; ca may be null when the bundle holds no extra certificates.
std::shared_ptr<const ClientIdentity> ClientIdentity::fromPKCS12(const Data& pkcs12, std::string_view password,
                                                                 Error* error) {
  const unsigned char* p = pkcs12.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pkcs12.size()));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  std::string pass(password);
  bool ok = p12 && PKCS12_parse(p12, pass.c_str(), &key, &cert, &ca) == 1 && cert && key;
  if (p12) PKCS12_free(p12);
  ERR_clear_error();
  if (!ok) {
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    setError(error, tlsError(errSSLProtocol, "The PKCS#12 data can't be read"));
    return nullptr;
  }
  std::shared_ptr<ClientIdentity> id(new ClientIdentity());
  id->cert_ = cert;
  id->key_ = key;
  id->chain_ = ca;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  id->fingerprint_ = hexLower(md, n);
  return id;
}

// The chain stack owns its certificates, so pop_free releases each one along with the stack.
ClientIdentity::~ClientIdentity() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
}

// With validation on, nothing else allowed, no peer name, no CA and no identity, this gives "v1 e0
// r0". The CA text is hashed, so a key stays short however many certificates it lists.
std::string SSLSettings::key() const {
  std::string k = format("v%d e%d r%d", validatesCertificateChain, allowsExpiredCertificates, allowsAnyRoot);
  if (peerName) k += " n=" + *peerName;
  if (!trustedCertificatesPEM.empty()) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(trustedCertificatesPEM.data(), trustedCertificatesPEM.size(), md, &n, EVP_sha256(), nullptr);
    k += " ca=";
    k += hexLower(md, n);
  }
  if (clientIdentity) k += " id=" + clientIdentity->fingerprint();
  return k;
}

// Fails only when no context can be had or the host can't be set for checking. The name checked,
// and sent as SNI, is peerName when one is set, else host; one socket BIO serves both reading and
// writing.
std::unique_ptr<TLSSession> TLSSession::create(int fd, const SSLSettings& settings, const std::string& host,
                                               Error* error) {
  SSL_CTX* ctx = contextFor(settings, error);
  if (!ctx) return nullptr;
  std::unique_ptr<TLSSession> s(new TLSSession());
  s->ssl_ = SSL_new(ctx);
  s->host_ = settings.peerName.value_or(host);
  BIO* bio = BIO_new(socketMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(s->ssl_, bio, bio);
  if (!isIPAddress(s->host_)) SSL_set_tlsext_host_name(s->ssl_, s->host_.c_str());
  if (settings.validatesCertificateChain) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl_);
    // With partial wildcards turned off, a certificate name such as "f*.example.com" matches
    // nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = isIPAddress(s->host_) ? X509_VERIFY_PARAM_set1_ip_asc(param, s->host_.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, s->host_.c_str(), 0);
    if (ok != 1) {
      setError(error, tlsError(errSSLXCertChainInvalid, "The host name can't be checked: " + s->host_));
      return nullptr;
    }
  }
  // Nothing is sent yet; the handshake starts on the first handshake() call.
  SSL_set_connect_state(s->ssl_);
  return s;
}

TLSSession::~TLSSession() {
  if (ssl_) SSL_free(ssl_);
}

// WantRead and WantWrite mean that the call must be repeated once the socket is ready, and Closed
// means a close_notify arrived. A failed certificate check during the handshake comes before any
// other cause: an expired or not-yet-valid certificate gives errSSLCertExpired, an unknown or
// self-signed root gives errSSLNoRootCert, and anything else gives errSSLXCertChainInvalid.
TLSSession::IO TLSSession::ioResult(int ret, Error* error, bool handshaking) {
  int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      return IO::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return IO::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return IO::Closed;
    default:
      break;
  }
  long verify = SSL_get_verify_result(ssl_);
  if (handshaking && verify != X509_V_OK) {
    long code = errSSLXCertChainInvalid;
    switch (verify) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        code = errSSLCertExpired;
        break;
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        code = errSSLNoRootCert;
        break;
      default:
        break;
    }
    ERR_clear_error();
    setError(error, tlsError(code, format("The certificate of %@ is not trusted: %@", host_,
                                          X509_verify_cert_error_string(verify))));
    return IO::Failed;
  }
  // A system call error with an empty OpenSSL queue is a socket problem; an errno of 0 means plain
  // end of file.
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    int err = errno;
    ERR_clear_error();
    // An end of file without close_notify: the peer dropped the connection.
    if (err == 0 || err == ECONNRESET || err == EPIPE) {
      if (!handshaking) return IO::Closed;
      setError(error, tlsError(errSSLClosedAbort, "The server closed the connection during the TLS handshake"));
      return IO::Failed;
    }
    setError(error, Error::withDescription("NSPOSIXErrorDomain", err, strerror(err)));
    return IO::Failed;
  }
  // Anything left is an OpenSSL protocol error: errSSLProtocol during the handshake,
  // errSSLClosedAbort afterwards.
  std::string text = opensslErrors();
  setError(error, tlsError(handshaking ? errSSLProtocol : errSSLClosedAbort,
                           (handshaking ? "The TLS handshake failed: " : "TLS failure: ") + text));
  return IO::Failed;
}

TLSSession::IO TLSSession::handshake(Error* error) {
  // Emptying the queue first lets ioResult see only this call's errors; the same step opens read
  // and write.
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return IO::Done;
  return ioResult(r, error, true);
}

// moved holds the bytes placed in buffer; it is 0 whenever the result is not Done.
TLSSession::IO TLSSession::read(char* buffer, size_t size, size_t& moved, Error* error) {
  ERR_clear_error();
  moved = 0;
  int r = SSL_read_ex(ssl_, buffer, size, &moved) == 1 ? 1 : 0;
  if (r == 1) return IO::Done;
  return ioResult(r, error, false);
}

TLSSession::IO TLSSession::write(const char* buffer, size_t size, size_t& moved, Error* error) {
  ERR_clear_error();
  moved = 0;
  int r = SSL_write_ex(ssl_, buffer, size, &moved) == 1 ? 1 : 0;
  if (r == 1) return IO::Done;
  IO io = ioResult(r, error, false);
  // During a write, a clean close from the peer is an error, EPIPE, not an end of stream.
  if (io == IO::Closed) {
    setError(error, Error::withDescription("NSPOSIXErrorDomain", EPIPE, strerror(EPIPE)));
    return IO::Failed;
  }
  return io;
}

// Decrypted bytes already buffered inside OpenSSL don't make the socket readable, so they must be
// read before waiting on the socket.
bool TLSSession::hasPendingBytes() const { return SSL_pending(ssl_) > 0; }

// Gives the subject as a one-line name, cut to fit 512 bytes, or "" when the peer sent no
// certificate; get1 takes a reference, which is freed here.
std::string TLSSession::peerSubject() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return "";
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  X509_free(cert);
  return buf;
}

}  // namespace plat
