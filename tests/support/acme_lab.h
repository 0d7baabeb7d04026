// An ACME lab on loopback for tests and benchmarks: pebble with pebble-challtestsrv as its DNS
// (every name resolves to 127.0.0.1), a TLS listener that answers tls-alpn-01 validations
// through a ChallengeResponder as the origin's listener will, and chain verification.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acme/client.h"
#include "net/client_hello.h"
#include "acme/responder.h"
#include "base/child_process.h"
#include "base/unique_fd.h"
#include "net/http_client.h"
#include "temp_dir.h"
#include "tls_fixture.h"

namespace tavlin::testing {

using namespace std::chrono_literals;

// Runs a certificate authority and a TLS endpoint for its validations on one machine. The
// listener's port goes into the CA's configuration, so a caller that lets the kernel pick it
// builds `AlpnListener` before `Pebble`. A validation then arrives at the listener, where each
// connection gets a thread of its own and the ClientHello callback asks the shared responder for a
// certificate. A client reaches the CA through `issuer()`, and the chain it is issued can be
// checked with `verifyChain` against `issuingRoot()`.
inline uint16_t freePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The bind above asked for port 0, so the kernel chose one, and only getsockname tells which.
  // The socket closes on return: the port was free a moment ago but is not reserved.
  socklen_t length = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// True when a connect to the loopback port succeeds. It tells that something listens there, not
// which program.
inline bool listening(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A TLS listener that answers validations through the responder, as the origin's will.
class AlpnListener {
 public:
  // The socket is bound and listening before the thread starts, so `port()` is final and clients
  // may connect once the constructor returns. The responder is held by reference, must outlive
  // this object, and is asked from several connection threads at once.
  explicit AlpnListener(acme::ChallengeResponder& responder, uint16_t port = 0) : responder_(responder) {
    ::signal(SIGPIPE, SIG_IGN);  // a validator that hangs up mid-handshake must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_client_hello_cb(ctx_, &AlpnListener::hello, this);
    SSL_CTX_set_alpn_select_cb(ctx_, &AlpnListener::select, nullptr);
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 16);
    socklen_t length = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~AlpnListener() {
    // The order matters: the accept loop sees the flag within one 50 ms poll, then joins its
    // connection threads. Those threads still use `ctx_`, so it is freed only after the join.
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_; }

 private:
  // Picks the certificate per connection, on that connection's thread, while `SSL_accept` runs.
  // The context holds no certificate of its own, so a hello that matches nothing ends here with an
  // alert.
  static int hello(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<AlpnListener*>(arg);
    const unsigned char* data = nullptr;
    size_t length = 0;
    // Both stay empty when the extension is missing or doesn't parse, and the responder is asked
    // only when both are there. The parsed values are views into OpenSSL's copy of the hello, good
    // only during this callback.
    std::optional<std::string_view> name;
    std::optional<std::vector<std::string_view>> alpn;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) == 1) {
      name = net::parseServerName(std::string_view(reinterpret_cast<const char*>(data), length));
    }
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) == 1) {
      alpn = net::parseAlpn(std::string_view(reinterpret_cast<const char*>(data), length));
    }
    const auto credential = name && alpn ? self->responder_.forHello(*name, *alpn) : std::nullopt;
    if (!credential || SSL_use_certificate(ssl, credential->certificate.get()) != 1 ||
        SSL_use_PrivateKey(ssl, credential->key.get()) != 1) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  static int select(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
                    void*) {
    // ALPN's wire form is a length byte and then the name: 0x0a is 10, for the ten characters of
    // "acme-tls/1", 11 bytes in all without the literal's closing NUL. The literal is split
    // because `\x0a` would otherwise swallow the "ac" that follows as more hex digits.
    static const unsigned char kAcme[] = "\x0a" "acme-tls/1";
    // OpenSSL sets this pointer even when the lists share no protocol, so it is handed on only
    // after a negotiated result.
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, kAcme, 11, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  void run() {
    std::vector<std::thread> connections;
    while (!stop_) {
      // The 50 ms limit lets the loop look at `stop_` again when nobody connects.
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections.emplace_back([this, client] {
        // Bounds each blocking read to 5 s, so a client that goes silent fails its handshake
        // instead of holding up the join at the end.
        timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
          // Counts completed handshakes only; refused hellos and timeouts leave it alone.
          ++handshakes_;
          SSL_shutdown(ssl);
        }
        // `SSL_set_fd` doesn't hand over the descriptor, so freeing the session leaves it open and
        // it is closed separately.
        SSL_free(ssl);
        ::close(client);
      });
    }
    for (auto& t : connections) t.join();
  }

  acme::ChallengeResponder& responder_;
  SSL_CTX* ctx_ = nullptr;
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// pebble with pebble-challtestsrv as its DNS (every name resolves to 127.0.0.1), validating
// tls-alpn-01 on `tlsPort`.
class Pebble {
 public:
  // `hostAddress` is where the CA's resolver sends every name (the validations go there).
  explicit Pebble(uint16_t tlsPort, int nonceReject = 0, const std::string& hostAddress = "127.0.0.1") {
    // Self-signed, so the same PEM is both the certificate pebble serves and the root its clients
    // trust.
    const auto certificate = makeSelfSignedCertificate();
    rootPem_ = certificate.certPem;
    std::ofstream(dir_.path() + "/cert.pem") << certificate.certPem;
    std::ofstream(dir_.path() + "/key.pem") << certificate.keyPem;
    // A port found free may be taken by a test running beside this one before pebble binds it;
    // pebble then ends, and what listens there is the other test. Only pebble's own directory,
    // over its own certificate, tells that it is up.
    for (int attempt = 0; attempt < 3; ++attempt) {
      start(tlsPort, nonceReject, hostAddress);
      if (answers()) return;
      stop();
    }
  }
  ~Pebble() { stop(); }
  // False after three failed attempts, since `stop()` has then emptied `ca_`.
  bool ready() const { return ca_.has_value() && listening(port_); }
  // The root of pebble's own HTTPS certificate, for clients that talk to it.
  const std::string& httpsRootPem() const { return rootPem_; }
  acme::Issuer issuer() const { return {"https://127.0.0.1:" + std::to_string(port_) + "/dir", rootPem_}; }
  // The root that pebble's issued chains lead to.
  std::string issuingRoot() const {
    net::ClientOptions options{.timeout = 10s, .pinnedRootPem = rootPem_};
    auto root = net::fetch(Context::background(), {.url = "https://127.0.0.1:" + std::to_string(management_) + "/roots/0"},
                           options);
    return root ? root->body : "";
  }

 private:
  // Picks new ports on every call, so another attempt isn't tied to a port that was taken.
  void start(uint16_t tlsPort, int nonceReject, const std::string& hostAddress) {
    port_ = freePort();
    management_ = freePort();
    const uint16_t dns = freePort(), dnsManagement = freePort();
    std::ofstream(dir_.path() + "/pebble.json")
        << R"({"pebble":{"listenAddress":"127.0.0.1:)" << port_ << R"(","managementListenAddress":"127.0.0.1:)" << management_
        << R"(","certificate":")" << dir_.path() << R"(/cert.pem","privateKey":")" << dir_.path()
        << R"(/key.pem","httpPort":)" << freePort() << R"(,"tlsPort":)" << tlsPort
        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    // Only the DNS and management servers run: the empty addresses switch off the tool's own
    // challenge servers, and the empty IPv6 default leaves names without AAAA records.
    auto dnsServer = ChildProcess::spawn({.program = "pebble-challtestsrv",
                                          .args = {"-defaultIPv4", hostAddress, "-defaultIPv6", "", "-dns01",
                                                   "127.0.0.1:" + std::to_string(dns), "-http01", "", "-https01", "",
                                                   "-tlsalpn01", "", "-management",
                                                   "127.0.0.1:" + std::to_string(dnsManagement)},
                                          .searchPath = true,
                                          .in = Stream::null,
                                          .out = Stream::null,
                                          .err = Stream::null});
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // Skips pebble's random wait before a validation. The next setting is the percentage of good
    // nonces it refuses, so 0 refuses none and a higher value exercises the client's retry.
    env.push_back("PEBBLE_VA_NOSLEEP=1");
    env.push_back("PEBBLE_WFE_NONCEREJECT=" + std::to_string(nonceReject));
    auto ca = ChildProcess::spawn({.program = "pebble",
                                   .args = {"-config", dir_.path() + "/pebble.json", "-dnsserver",
                                            "127.0.0.1:" + std::to_string(dns)},
                                   .searchPath = true,
                                   .env = env,
                                   .in = Stream::null,
                                   .out = std::getenv("TAVLIN_PEBBLE_LOG") ? Stream::inherit : Stream::null,
                                   .err = std::getenv("TAVLIN_PEBBLE_LOG") ? Stream::inherit : Stream::null});
    // `ca_` stays empty if either program didn't start, which `answers()` reports as not up.
    if (!dnsServer || !ca) return;
    dns_.emplace(std::move(*dnsServer));
    ca_.emplace(std::move(*ca));
    // Sleeps at most 500 times 10 ms, about 5 s, until both ports accept. Running out isn't
    // reported here; `answers()` decides.
    for (int i = 0; i < 500 && !(listening(port_) && listening(management_)); ++i) std::this_thread::sleep_for(10ms);
  }
  bool answers() const {
    if (!ca_) return false;
    net::ClientOptions options{.timeout = 5s, .pinnedRootPem = rootPem_};
    const auto directory = net::fetch(Context::background(), {.url = issuer().directoryURL}, options);
    return directory && directory->status == 200;
  }
  // Ends the CA before the DNS it queries. Emptying both lets `start()` fill them again and makes
  // a second call, as from the destructor, do nothing.
  void stop() {
    if (ca_) ca_->stop(2000ms);
    if (dns_) dns_->stop(2000ms);
    ca_.reset();
    dns_.reset();
  }

  TempDir dir_;
  std::string rootPem_;
  uint16_t port_ = 0, management_ = 0;
  std::optional<ChildProcess> dns_, ca_;
};

// A certificate as PEM text.
inline std::string pemOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  // Points into the BIO's own buffer, which has no closing NUL, so the text is copied by length
  // before the BIO is freed.
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

// Verifies `chainPem` up to `rootPem` with OpenSSL, as a phone would.
inline std::string verifyChain(const std::string& chainPem, const std::string& rootPem) {
  auto readAll = [](const std::string& pem) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
    BIO_free(bio);
    return out;
  };
  auto chain = readAll(chainPem);
  auto roots = readAll(rootPem);
  if (chain.empty() || roots.empty()) return "no certificates";
  X509_STORE* store = X509_STORE_new();
  for (X509* r : roots) X509_STORE_add_cert(store, r);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The first certificate is the leaf being verified. The rest only help build the path and aren't
  // trusted themselves; trust comes from `roots` alone.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain[0], untrusted);
  const bool ok = X509_verify_cert(ctx) == 1;
  const std::string result = ok ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  // Frees the stack but not its certificates, and the store holds references of its own, so the
  // loops below release each parsed certificate once.
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  for (X509* x : chain) X509_free(x);
  for (X509* x : roots) X509_free(x);
  return result;
}


}  // namespace tavlin::testing
