/*
 * Drives one blocking TLS connection to a loopback server and packs and unpacks HTTP/2 frames for
 * tests to send over it. The constructor connects and shakes hands; ssl_ stays null if either
 * fails, and the calls that need a session then report failure or nothing. The timed reads all go
 * through readOnce, which tells "nothing yet" from "ended". Bytes that readResponse takes beyond
 * one response wait in buffer_, where readSome, readUntilClosed or the next readResponse picks
 * them up first.
 */
#include "tls_client.h"

#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace tavlin::testing {

TlsClient::TlsClient(int port, const TlsClientOptions& options) {
  // OpenSSL writes with write(2): a server that closes first must fail a send, not end the test.
  static const bool quiet = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)quiet;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  // As curl and browsers do: the tail of a write never waits for the server's delayed ACK.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // Only a given PEM turns verification on; an OpenSSL client otherwise completes the handshake
  // whatever certificate the server shows.
  if (!options.trustedPem.empty()) {
    BIO* bio = BIO_new_mem_buf(options.trustedPem.data(), static_cast<int>(options.trustedPem.size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so the loop still frees the one it read.
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), c);
      X509_free(c);
    }
    BIO_free(bio);
    // The loop ends when PEM reading fails at the end of the text, which leaves an error queued
    // that a later SSL_get_error could mistake for its own.
    ERR_clear_error();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  SSL* ssl = SSL_new(ctx_);
  // Each received record's inner content type (TLS 1.3) or header (TLS 1.2) is counted.
  SSL_set_msg_callback(ssl, [](int writing, int, int type, const void* buf, size_t len, SSL* s, void* arg) {
    if (writing || len < 1) return;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    // TLS 1.3 hides the type inside the record (every outer header says application data).
    const int wanted = SSL_version(s) == TLS1_3_VERSION ? SSL3_RT_INNER_CONTENT_TYPE : SSL3_RT_HEADER;
    const bool data = type == wanted && bytes[0] == SSL3_RT_APPLICATION_DATA;
    if (data) ++*static_cast<size_t*>(arg);
  });
  // OpenSSL keeps this address for the life of the session, so the object must stay where it is.
  // It is set before the handshake so that counting covers every record.
  SSL_set_msg_callback_arg(ssl, &dataRecords_);
  if (!options.serverName.empty()) SSL_set_tlsext_host_name(ssl, options.serverName.c_str());
  if (!options.protocols.empty()) {
    std::string wire;
    // ALPN's wire form puts one length byte before each name: "h2" becomes 2, 'h', '2'. A name
    // must therefore fit in 255 bytes.
    for (const auto& p : options.protocols) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  // Bounds each blocking receive, so a server that accepts and then stays silent cannot hang the
  // handshake.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
}

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsClient::protocol() const {
  if (!ssl_) return {};
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl_, &data, &length);
  // The name is not null-terminated and belongs to the session, hence the copy by length; data is
  // null when no protocol was agreed.
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string TlsClient::peerSubject() const {
  if (!ssl_) return {};
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) return {};
  char line[512];
  X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
  X509_free(peer);
  return line;
}

bool TlsClient::send(const std::string& bytes) {
  if (!ssl_) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // SSL_write takes an int length, so large texts go in pieces of at most 1 MiB.
    const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20)));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool TlsClient::closeNotify() {
  if (!ssl_) return false;
  const int r = SSL_shutdown(ssl_);
  ERR_clear_error();
  // 0 also counts as success: our close_notify went out and the server's has not been seen yet.
  return r >= 0;
}

// While corked, the kernel holds back partial segments, so several sends can leave together once
// it is turned off.
void TlsClient::cork(bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Returns the byte count, 0 when nothing came before the deadline, or -1 when the connection ended
// or failed. Callers loop on 0 and stop on -1.
int TlsClient::readOnce(char* into, int size, std::chrono::steady_clock::time_point deadline) {
  if (!ssl_) return -1;
  // Bytes OpenSSL has already decrypted are invisible to poll, which would wait for the socket
  // while data lay ready.
  if (SSL_pending(ssl_) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
  }
  const int n = SSL_read(ssl_, into, size);
  if (n <= 0) {
    // SSL_get_error consults the error queue, so it must run before the queue is cleared.
    const int why = SSL_get_error(ssl_, n);
    ERR_clear_error();
    // A record that arrived only in part, or that carried no application data, is not an end of
    // the connection.
    if (why == SSL_ERROR_WANT_READ) return 0;
    return -1;
  }
  return n;
}

// Returns what arrived whether the server closed or time ran out; closedWithin tells the two
// apart.
std::string TlsClient::readUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(buffer_);
  buffer_.clear();
  char chunk[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    const int n = readOnce(chunk, sizeof chunk, deadline);
    if (n < 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// May return more than `want`, since whole chunks are appended, or less on timeout or close.
std::string TlsClient::readSome(size_t want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[16384];
  while (buffer_.size() < want && std::chrono::steady_clock::now() < deadline) {
    const int n = readOnce(chunk, sizeof chunk, deadline);
    if (n < 0) break;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

std::optional<TlsClient::Response> TlsClient::readResponse(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[16384];
  auto fill = [&] {
    const int n = readOnce(chunk, sizeof chunk, deadline);
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    return n > 0;
  };
  return takeResponse(buffer_, fill);
}

// Discards whatever arrives while waiting, so read any wanted data first.
bool TlsClient::closedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    const int n = readOnce(chunk, sizeof chunk, deadline);
    if (n < 0) return true;
  }
  return false;
}

namespace h2 {

// The nine-byte header is a 24-bit length, type, flags and a stream id whose top bit is kept
// clear. A payload of 16384 bytes gives the length bytes 0, 64, 0. The payload must stay below
// 2^24 bytes.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  const size_t n = payload.size();
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>((stream >> 24) & 0x7f);
  out += static_cast<char>((stream >> 16) & 0xff);
  out += static_cast<char>((stream >> 8) & 0xff);
  out += static_cast<char>(stream & 0xff);
  return out + payload;
}

namespace {
// RFC 7541 §5.1 integers with a 7-bit prefix (the string length form, no Huffman bit).
void integer(std::string& out, size_t value) {
  if (value < 127) {
    out += static_cast<char>(value);
    return;
  }
  out += static_cast<char>(127);
  value -= 127;
  while (value >= 128) {
    out += static_cast<char>((value % 128) + 128);
    value /= 128;
  }
  out += static_cast<char>(value);
}
}  // namespace

std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += '\0';  // literal without indexing, new name
    integer(out, name.size());
    out += name;
    integer(out, value.size());
    out += value;
  }
  return out;
}

std::vector<Frame> frames(const std::string& bytes) {
  std::vector<Frame> out;
  size_t at = 0;
  // `at` moves only past complete frames, so the subtraction cannot wrap.
  while (bytes.size() - at >= 9) {
    const size_t length = (size_t(uint8_t(bytes[at])) << 16) | (size_t(uint8_t(bytes[at + 1])) << 8) | uint8_t(bytes[at + 2]);
    // A frame cut off at the end is dropped, so a caller can parse again once more bytes are in.
    if (bytes.size() - at - 9 < length) break;
    Frame f;
    f.type = uint8_t(bytes[at + 3]);
    f.flags = uint8_t(bytes[at + 4]);
    f.stream = ((uint32_t(uint8_t(bytes[at + 5])) & 0x7f) << 24) | (uint32_t(uint8_t(bytes[at + 6])) << 16) |
               (uint32_t(uint8_t(bytes[at + 7])) << 8) | uint8_t(bytes[at + 8]);
    f.payload = bytes.substr(at + 9, length);
    out.push_back(std::move(f));
    at += 9 + length;
  }
  return out;
}

}  // namespace h2
}  // namespace tavlin::testing
