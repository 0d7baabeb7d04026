/*
 * Builds the server's TLS context and picks each connection's certificate and protocol during its
 * handshake. A PEM chain and key become a shared certificate, and makeTlsContext hangs a private
 * copy of the options on the SSL_CTX, where two OpenSSL callbacks read it. The ClientHello
 * callback runs first: it parses the server name and protocols, asks the selector and installs the
 * certificate on that SSL. A handshake-only choice is stored with the SSL, and the ALPN callback,
 * which runs later, depends on it.
 */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/client_hello.h"
#include "net/server_core.h"
#include "net/tls.h"

namespace tavlin::net {
namespace {

// The choice a ClientHello led to, kept with the connection's SSL object.
struct HelloState {
  bool handshakeOnly = false;
};

// Registered once, on first use, for the whole process. OpenSSL runs the lambda when an SSL is
// freed, also for connections that stored nothing: state is then null and the delete does nothing.
int helloStateIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* state, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<HelloState*>(state);
      });
  return index;
}

// The view points into the ClientHello OpenSSL holds, so it is good only during that callback. An
// absent extension and an empty one both come back as an empty view.
std::string_view extension(SSL* ssl, unsigned type) {
  const unsigned char* data = nullptr;
  size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &data, &length) != 1) return {};
  return {reinterpret_cast<const char*>(data), length};
}

// One per SSL_CTX, handed to both callbacks as `arg` and shared by its connections. They only read
// it; what differs per connection is kept on the SSL.
struct Callbacks {
  TlsOptions options;

  static int hello(SSL* ssl, int* alert, void* arg) {
    const auto& self = *static_cast<const Callbacks*>(arg);
    TlsHello hello;
    if (const std::string_view sni = extension(ssl, TLSEXT_TYPE_server_name); !sni.empty()) {
      const auto name = parseServerName(sni);
      if (!name) {
        *alert = SSL_AD_DECODE_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      hello.serverName = std::string(*name);
    }
    if (const std::string_view alpn = extension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation); !alpn.empty()) {
      const auto names = parseAlpn(alpn);
      if (!names) {
        *alert = SSL_AD_DECODE_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      for (const std::string_view n : *names) hello.protocols.emplace_back(n);
    }
    // An unset selector refuses the handshake just as one that returns nothing does. `choice`
    // holds a reference to the certificate until the callback returns.
    const std::optional<TlsChoice> choice = self.options.select ? self.options.select(hello) : std::nullopt;
    if (!choice || !choice->certificate) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    const TlsCertificate& cert = *choice->certificate;
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The stack borrows these pointers without taking references, so below only the stack is freed
    // and not the certificates in it.
    for (const auto& c : cert.chain) sk_X509_push(chain, c.get());
    // The final 1 lets this replace a certificate already set, which a second ClientHello on the
    // same SSL needs.
    const int used = SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain, 1);
    sk_X509_free(chain);  // SSL_use_cert_and_key took its own references
    if (used != 1) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // A second ClientHello (after a HelloRetryRequest) finds the state of the first.
    if (choice->handshakeOnly && !handshakeOnly(ssl)) {
      auto* state = new HelloState{.handshakeOnly = true};
      // On success the SSL owns the state and frees it through the index's callback; only a
      // failure leaves it to be deleted here.
      if (SSL_set_ex_data(ssl, helloStateIndex(), state) != 1) {
        delete state;
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Our order decides. A validation connection gets its one protocol and nothing else does.
  static int alpn(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                  unsigned inLength, void* arg) {
    const auto& self = *static_cast<const Callbacks*>(arg);
    const bool validation = handshakeOnly(ssl);
    std::string_view offered(reinterpret_cast<const char*>(in), inLength);
    for (const std::string& ours : self.options.protocols) {
      // Skips our protocol when it is of the wrong kind: "h2" on a validation connection,
      // "acme-tls/1" on an ordinary one.
      if ((ours == "acme-tls/1") != validation) continue;
      // The offer is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" (12 bytes), `at` goes
      // 0, 3, 12; at 3 the length 8 just fits the 12 - 3 - 1 bytes left. A zero or overlong length
      // ends the scan for this protocol.
      for (size_t at = 0; at < offered.size();) {
        const size_t length = static_cast<unsigned char>(offered[at]);
        if (length == 0 || length > offered.size() - at - 1) break;
        if (offered.substr(at + 1, length) == ours) {
          *out = in + at + 1;
          *outLength = static_cast<unsigned char>(length);
          return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + length;
      }
    }
    // A validation that does not speak its protocol is refused; anyone else speaks HTTP/1.1.
    return validation ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
  }
};

X509* readCertificate(BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); }

}  // namespace

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::fromPem(std::string_view chainPem, std::string_view keyPem) {
  auto out = std::make_shared<TlsCertificate>();
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())), BIO_free);
    if (!bio) return fail(newError("tls: out of memory"));
    // The first certificate becomes the leaf and later ones the chain, in text order. The loop
    // ends on a failed read, which the end of the text also is, so an error stays queued and is
    // cleared below: SSL_get_error would otherwise take it for a later call's.
    while (X509* c = readCertificate(bio.get())) {
      std::shared_ptr<X509> held(c, X509_free);
      if (!out->leaf) {
        out->leaf = std::move(held);
      } else {
        out->chain.push_back(std::move(held));
      }
    }
    ERR_clear_error();
  }
  if (!out->leaf) return fail(newError("tls: no certificate in the chain"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  // A BIO that could not be made gives a null key too, and so the same error as unreadable text.
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (!key) return fail(newError("tls: unreadable private key"));
  out->key.reset(key, EVP_PKEY_free);
  // `key` is still valid here because out->key now owns it.
  if (X509_check_private_key(out->leaf.get(), key) != 1) {
    ERR_clear_error();
    return fail(newError("tls: the key does not match the certificate"));
  }
  return std::shared_ptr<const TlsCertificate>(std::move(out));
}

asio::ssl::context makeTlsContext(const TlsOptions& options) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups);
  // An idle connection gives its read and write buffers back until it has something to do.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Resumption: TLS 1.3 tickets (OpenSSL's default) and a session cache for TLS 1.2.
  static constexpr unsigned char kSessionContext[] = "tavlin-origin";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);

  // The callbacks' state lives as long as the SSL_CTX.
  auto* callbacks = new Callbacks{.options = options};
  // One index serves every context made here, each storing its own Callbacks under it.
  static const int callbacksIndex = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* state, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Callbacks*>(state); });
  SSL_CTX_set_ex_data(ctx, callbacksIndex, callbacks);
  // The raw pointer stays good after the return: moving the context hands over the same SSL_CTX,
  // which owns the callbacks.
  SSL_CTX_set_client_hello_cb(ctx, &Callbacks::hello, callbacks);
  SSL_CTX_set_alpn_select_cb(ctx, &Callbacks::alpn, callbacks);
  return context;
}

std::string negotiatedProtocol(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  // The name is not NUL-terminated, hence the explicit length; without a selected protocol `data`
  // stays null and the result is empty.
  SSL_get0_alpn_selected(ssl, &data, &length);
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

// False until the ClientHello callback has stored a state, and for ordinary connections, which get
// none.
bool handshakeOnly(SSL* ssl) {
  const auto* state = static_cast<const HelloState*>(SSL_get_ex_data(ssl, helloStateIndex()));
  return state && state->handshakeOnly;
}

}  // namespace tavlin::net
