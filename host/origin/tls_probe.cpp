/*
 * Dials a listener and completes a TLS handshake as a client, verifying the certificate chain and
 * the name on the way. The address is parsed first, so nothing is dialled for a malformed one.
 * Connecting and shaking hands have separate deadlines, and the context is passed to both.
 */
#include "origin/tls_probe.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "address/host_port.h"
#include "address/ip.h"
#include "net/socket_dial.h"

namespace tavlin::origin {

using Clock = std::chrono::steady_clock;

Error verifyTls(const Context& context, std::string_view address, std::string_view name,
                const std::optional<std::string>& rootsPem, std::chrono::milliseconds connectTimeout) {
  const auto split = address::splitHostPort(address);
  const auto port = split ? address::parsePort(split->port) : std::nullopt;
  const auto ip = split ? address::IP::parse(split->host) : std::nullopt;
  if (!ip || !port) return newError("origin listener address is not an IP address and port");

  auto fd = net::dialTCP(context, *ip, *port, Clock::now() + connectTimeout);
  if (!fd) return fd.error();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return newError("tls: out of memory");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Given roots replace the system's. If the text holds no certificate the store stays empty and
  // verification fails, with no fallback to the system's roots.
  if (rootsPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(rootsPem->data(), static_cast<int>(rootsPem->size())), BIO_free);
    while (X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so this one has to be freed here.
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root);
      X509_free(root);
    }
    // The loop ends on a failed read, which leaves an error in OpenSSL's queue that could later be
    // mistaken for one from the handshake.
    ERR_clear_error();
  } else {
    SSL_CTX_set_default_verify_paths(ctx.get());
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return newError("tls: out of memory");
  const std::string host(name);
  // SNI carries host names only, so an address is just set for the comparison with the
  // certificate.
  if (address::IP::parse(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  if (!net::attachSocket(ssl.get(), fd->get())) return newError("tls: out of memory");
  // The handshake has the time a phone would give it.
  if (Error err = net::tlsHandshake(context, ssl.get(), fd->get(), net::TlsSide::client, Clock::now() + std::chrono::seconds(10))) {
    // A verification failure explains more than the general handshake error, so it takes
    // precedence.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) return newError(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
    return err;
  }
  SSL_shutdown(ssl.get());
  return Error();
}

}  // namespace tavlin::origin
