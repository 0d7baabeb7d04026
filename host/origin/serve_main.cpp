// tavlin-origin-serve: the public origin's request handling and TLS listener, without ACME, in
// front of a given music server, for tests and benchmarks. The certificate and key are files;
// the upstream URL stands where the host uses "http://127.0.0.1:4533" (an https URL is checked
// against --upstream-root, the one root its certificate may chain to, as the host checks the
// music server it launched). With --editor the edit endpoint is mounted as the host mounts it.
// "--login-throttle off" serves without counting failed logins, only to measure what counting costs.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/malloc_cache.h"
#include "base/url_parse.h"
#include "base/process.h"
#include "editor/editor.h"
#include "net/listen.h"
#include "net/tls_record_buffers.h"
#include "net/transport.h"
#include "origin/certificates.h"
#include "origin/handler.h"
#include "origin/identifier.h"

namespace {

using namespace tavlin;

constexpr const char* kUsage =
    "usage: tavlin-origin-serve --listen IP:PORT --name NAME --cert CHAIN.pem --key KEY.pem --upstream URL\n"
    "                           [--upstream-root ROOT.pem] [--editor library-edit.json] [--login-throttle on|off]\n";

struct Options {
  std::string listen, name, cert, key, upstream, upstreamRoot, editor;
  bool loginThrottle = true;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") {
      o.listen = value;
    } else if (flag == "--name") {
      o.name = value;
    } else if (flag == "--cert") {
      o.cert = value;
    } else if (flag == "--key") {
      o.key = value;
    } else if (flag == "--upstream") {
      o.upstream = value;
    } else if (flag == "--upstream-root") {
      o.upstreamRoot = value;
    } else if (flag == "--editor") {
      o.editor = value;
    } else if (flag == "--login-throttle" && (value == "on" || value == "off")) {
      o.loginThrottle = value == "on";
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.listen.empty() || o.name.empty() || o.cert.empty() || o.key.empty() || o.upstream.empty()) {
    return std::nullopt;
  }
  return o;
}

int fatal(const std::string& text) {
  std::cerr << "tavlin-origin-serve: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: this may start the program once more.
  startWithDeepMallocCache(argv);
  // Then: OpenSSL takes an allocator only before its first allocation.
  net::keepTlsRecordBuffersPerThread();
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string name = origin::normalizeName(options->name);
  const auto chain = readFile(options->cert, 1 << 20);
  const auto key = readFile(options->key, 1 << 20);
  if (!chain || !key) return fatal("cannot read the certificate or the key");
  auto certificate = net::TlsCertificate::fromPem(*chain, *key);
  if (!certificate) return fatal(certificate.error().message());
  origin::LiveCertificate live;
  live.set(std::move(*certificate));

  const auto url = parseAbsoluteURL(options->upstream);
  uint16_t upstreamPort = 0;
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_port() ||
      (url->scheme() == "https") == options->upstreamRoot.empty() || !url->encoded_path().empty() ||
      std::from_chars(url->port().data(), url->port().data() + url->port().size(), upstreamPort).ec != std::errc()) {
    return fatal("--upstream must be http://IP:PORT, or https://IP:PORT with --upstream-root");
  }
  net::UpstreamPlace place{.port = upstreamPort};
  if (url->host_type() == boost::urls::host_type::ipv4) {
    place.address = url->host_ipv4_address().to_string();
  } else if (url->host_type() == boost::urls::host_type::ipv6) {
    place.address = url->host_ipv6_address().to_string();
  } else {
    return fatal("--upstream must name an IP address");
  }
  if (!options->upstreamRoot.empty()) {
    const auto root = readFile(options->upstreamRoot, 1 << 20);
    if (!root) return fatal("cannot read the upstream root");
    place.pinnedRootPem = *root;
  }
  net::DefaultTransport transport(place);
  std::optional<editor::Editor> editor;
  if (!options->editor.empty()) editor.emplace(options->editor);

  auto listener = net::listenTCP(options->listen);
  if (!listener) return fatal(listener.error().message());
  const std::string bound = net::localAddress(listener->get());

  SignalContext signals;
  if (signals.startError()) return fatal(signals.startError().message());
  origin::LoginThrottle throttle;
  origin::LoginThrottle* const counting = options->loginThrottle ? &throttle : nullptr;
  net::HttpServerOptions serverOptions = origin::publicServerOptions(origin::originTls(name, live, nullptr));
  origin::OriginHandling handling = origin::originHandling(name, {.origin = options->upstream, .transport = &transport},
                                                          origin::upstreamsOf(transport), editor ? &*editor : nullptr,
                                                          counting);
  serverOptions.loopHandlers = std::move(handling.onLoop);
  net::HttpServer server(std::move(serverOptions), std::move(handling.blocking));
  std::thread serving([&, fd = listener->release()] { server.serve(fd); });
  std::cout << "listening on " << bound << std::endl;
  signals.context().wait();
  server.close();
  serving.join();
  return 0;
}
