// A TLS client over a loopback socket that sends exact bytes, so tests control what a hostile
// client would send after the handshake (HTTP/1.1 text or raw HTTP/2 frames).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "raw_http.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tavlin::testing {

struct TlsClientOptions {
  std::string serverName;              // empty: no SNI
  std::vector<std::string> protocols;  // ALPN, in order; empty: none offered
  std::string trustedPem;              // when set, the peer must chain to it
};

class TlsClient {
 public:
  TlsClient(int port, const TlsClientOptions& options);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool ok() const { return ssl_ != nullptr; }  // connected and shaken hands
  std::string protocol() const;                 // the ALPN the server chose
  std::string peerSubject() const;              // the leaf certificate's subject, one line
  bool send(const std::string& bytes);
  // Sends TLS's close_notify, keeping the TCP connection open (a hang-up as TLS says it).
  bool closeNotify();
  // While corked, what is sent waits in the socket and then leaves in as few segments as it
  // fits, so that the server reads several records at once.
  void cork(bool on);
  // What arrives until the server closes or `timeout` passes.
  std::string readUntilClosed(std::chrono::milliseconds timeout);
  // At least `n` bytes (fewer when the server closes or `timeout` passes).
  std::string readSome(size_t n, std::chrono::milliseconds timeout);
  // One HTTP/1.1 response with a Content-Length body; none on timeout or close.
  using Response = HttpResponseText;
  std::optional<Response> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool closedWithin(std::chrono::milliseconds timeout);
  // TLS records of application data received so far.
  size_t dataRecords() const { return dataRecords_; }

 private:
  // -1: closed or failed, 0: nothing within the time, else bytes read.
  int readOnce(char* into, int size, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  size_t dataRecords_ = 0;
};

// HTTP/2 frames as a client writes them, for tests that misbehave on purpose.
namespace h2 {
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum Type : uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7, WINDOW_UPDATE = 8, CONTINUATION = 9 };
enum Flag : uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
// A header block of literal fields without indexing or Huffman coding.
std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields);
// The frames of a server's answer: type, flags, stream, payload.
struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};
std::vector<Frame> frames(const std::string& bytes);
}  // namespace h2

}  // namespace tavlin::testing
