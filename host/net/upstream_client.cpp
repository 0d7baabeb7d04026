#include "net/upstream_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstring>

#include "base/text.h"
#include "net/tls.h"

namespace tavlin::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kPiece = 16384;  // what one read hands the consumer at most
constexpr size_t kKeptBufferBytes = 4096;
constexpr int kKeepAliveSeconds = 30;
constexpr auto kSpareAfter = std::chrono::seconds(1);  // unused this long past the cap: closed
constexpr size_t kUsualFields = 12;  // in a music server's answer; more only grow the list

// Closes a socket when its time is up, which ends whatever waits on it. A wait that completes
// after the deadline was moved or dropped finds nothing to close.
class SocketDeadline {
 public:
  explicit SocketDeadline(const LoopExecutor& loop) : timer_(loop), state_(std::make_shared<State>()) {}
  ~SocketDeadline() { disarm(); }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  void arm(LoopSocket& socket, std::chrono::milliseconds after) {
    state_->socket = &socket;
    timer_.expires_after(after);
    timer_.async_wait([state = state_, armed = ++state_->generation](error_code ec) {
      if (ec || state->generation != armed || state->socket == nullptr) return;
      state->expired = true;
      error_code ignored;
      state->socket->close(ignored);
    });
  }
  void disarm() {
    ++state_->generation;
    state_->socket = nullptr;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    LoopSocket* socket = nullptr;
    uint64_t generation = 0;
    bool expired = false;
  };
  LoopTimer timer_;
  std::shared_ptr<State> state_;
};

// Closes `socket` when the context ends, on the socket's loop and only while the call that
// made it runs: a connection kept afterwards for another call is left alone.
class CloseOnDone {
 public:
  CloseOnDone(const Context& context, const LoopExecutor& loop, LoopSocket& socket)
      : active_(std::make_shared<LoopSocket*>(&socket)) {
    subscription_.emplace(context.onDone([loop, weak = std::weak_ptr(active_)] {
      asio::post(loop, [weak] {
        const auto active = weak.lock();
        if (!active || *active == nullptr) return;
        error_code ignored;
        (*active)->close(ignored);
      });
    }));
  }
  ~CloseOnDone() {
    *active_ = nullptr;
    subscription_.reset();
  }
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;

 private:
  std::shared_ptr<LoopSocket*> active_;
  std::optional<Subscription> subscription_;
};

Error failure(std::string_view what, const error_code& ec, const Context& context, const SocketDeadline* deadline = nullptr) {
  if (context.done()) return context.err();
  if (deadline != nullptr && deadline->expired()) return newError(std::string(what) + ": timed out");
  return newError(std::string(what) + ": " + ec.message());
}

// An idle kept connection that the music server closed, or that has bytes nobody asked for,
// cannot carry the next request.
bool stillClean(LoopSocket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The head in one string (Beast's fields would allocate for each field). The framing is this
// client's own: a Host, Content-Length or Transfer-Encoding among the caller's fields is left out.
std::string requestHead(const UpstreamRequest& request, std::string_view prefix, std::string_view host) {
  const auto framing = [](std::string_view name) {
    return equalFold(name, "host") || equalFold(name, "content-length") || equalFold(name, "transfer-encoding");
  };
  std::string head;
  head.reserve(request.method.size() + prefix.size() + request.target.size() + host.size() + 64 +
               request.headers.lineBytes());
  head.append(request.method).append(" ").append(prefix).append(request.target).append(" HTTP/1.1\r\nHost: ").append(host);
  head += "\r\n";
  for (const auto& [name, value] : request.headers.all()) {
    if (!framing(name)) head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  head += "\r\n";
  return head;
}

// Beast's grammar of an answer, read into this client's own fields (Beast's would allocate for
// each field, and be copied once more) and its body into the room the caller gives, piece by
// piece: where the room ends, parsing stops with need_buffer.
class AnswerParser final : public http::basic_parser<false> {
 public:
  int status() const { return status_; }
  Headers& headers() { return headers_; }
  void room(char* data, size_t size) {
    room_ = data;
    left_ = size;
  }
  size_t left() const { return left_; }

 private:
  using string_view = beast::string_view;

  void on_request_impl(http::verb, string_view, string_view, int, error_code& ec) override { ec = http::error::bad_method; }
  void on_response_impl(int code, string_view, int, error_code&) override {
    status_ = code;
    headers_.reserve(kUsualFields);
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    // Trailer fields come after the head was handed on: nobody reads them.
    if (!headDone_) headers_.add(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override { headDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(string_view body, error_code& ec) {
    if (left_ == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    const size_t n = std::min(left_, body.size());
    std::memcpy(room_, body.data(), n);
    room_ += n;
    left_ -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  int status_ = 0;
  Headers headers_;
  bool headDone_ = false;
  char* room_ = nullptr;
  size_t left_ = 0;
};

}  // namespace

struct UpstreamClient::TlsSettings {
  ssl::context context{ssl::context::tls_client};
  // The music server's latest session. A connection opened later resumes it, which spares both
  // sides the key exchange or the certificate's signature and check: connections open in bursts
  // (a phone's first screen, a burst of phones), one full handshake each otherwise.
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session{nullptr, &SSL_SESSION_free};

  // Trusts `pinnedRootPem` alone; a root that does not load trusts nothing, and every handshake
  // then fails.
  explicit TlsSettings(const std::string& pinnedRootPem) {
    context.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
    context.set_verify_mode(ssl::verify_peer);
    error_code ec;
    context.add_certificate_authority(asio::buffer(pinnedRootPem), ec);
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups);
    // OpenSSL hands each new session (a TLS 1.3 ticket comes after the handshake) to keep().
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(ctx, index(), this);
    SSL_CTX_sess_set_new_cb(ctx, &TlsSettings::keep);
  }
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  // Asio keeps its own pointer in the context's application data; this one has an index of its own.
  static int index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  static int keep(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TlsSettings*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index()));
    if (self == nullptr) return 0;
    self->session.reset(session);
    return 1;  // the reference is ours now
  }
};

// One connection: plain, or TLS over a socket of its own from the start (`plain` unused then).
struct UpstreamClient::Kept {
  Kept(const LoopExecutor& loop, ssl::context* tlsContext) : plain(loop) {
    if (tlsContext != nullptr) tls.emplace(loop, *tlsContext);
  }
  ~Kept() {
    // Freed without a close_notify sent, a connection makes OpenSSL mark its session as not to be
    // resumed. Ours end on purpose (unused, cut, or closed by the music server), which harms no
    // session; a fatal TLS error has already struck it off.
    if (tls) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  LoopSocket plain;
  std::optional<ssl::stream<LoopSocket>> tls;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
  LoopSocket& socket() { return tls ? tls->next_layer() : plain; }
};

struct UpstreamClient::Outcome {
  Error error;
  bool answerStarted = false;  // a byte of an answer came: the request is not sent again
  bool keep = false;
};

UpstreamClient::UpstreamClient(LoopExecutor loop, UpstreamOptions options)
    : loop_(std::move(loop)),
      options_(std::move(options)),
      hostHeader_((options_.address.find(':') == std::string::npos ? options_.address : "[" + options_.address + "]") +
                   ":" + std::to_string(options_.port)) {
  if (options_.pinnedRootPem) tls_ = std::make_unique<TlsSettings>(*options_.pinnedRootPem);
}

UpstreamClient::~UpstreamClient() = default;

std::unique_ptr<UpstreamClient::Kept> UpstreamClient::takeKept() {
  const auto now = options_.clock->now();
  while (!idle_.empty()) {
    std::unique_ptr<Kept> kept = std::move(idle_.back());
    idle_.pop_back();
    if (now - kept->idleSince < options_.keepIdle && stillClean(kept->socket())) return kept;
  }
  return nullptr;
}

void UpstreamClient::keep(std::unique_ptr<Kept> kept) {
  const auto now = options_.clock->now();
  kept->idleSince = now;
  // A song's read room goes back; an envelope's few hundred bytes stay for the next call, which
  // would only allocate them again.
  if (kept->buffer.capacity() > kKeptBufferBytes) kept->buffer.shrink_to_fit();
  idle_.push_back(std::move(kept));
  // Past the cap only connections that no call needed for a while are closed: while calls come
  // as fast as they end, the connections they give back are the ones the next calls take, and
  // closing those would only make the next calls open new ones (a TLS handshake each).
  while (idle_.size() > options_.maxIdle && now - idle_.front()->idleSince >= kSpareAfter) idle_.erase(idle_.begin());
}

Task<Result<std::unique_ptr<UpstreamClient::Kept>>> UpstreamClient::connect(const Context& context) {
  error_code ec;
  const auto address = asio::ip::make_address(options_.address, ec);
  if (ec) co_return fail(newError("music server address: " + ec.message()));
  auto kept = std::make_unique<Kept>(loop_, tls_ ? &tls_->context : nullptr);
  LoopSocket& socket = kept->socket();
  SocketDeadline deadline(loop_);
  const CloseOnDone stop(context, loop_, socket);
  socket.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (ec) co_return fail(failure("connect", ec, context));
  deadline.arm(socket, options_.connectTimeout);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(address, options_.port), tupled);
  if (cec || !socket.is_open()) co_return fail(failure("connect", cec, context, &deadline));
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int idle = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  if (kept->tls) {
    kept->tls->set_verify_callback(ssl::host_name_verification(options_.address));
    // Only a handshake that passed the checks below left a session; one the music server no
    // longer knows becomes a full handshake, checked again.
    if (tls_->session) SSL_set_session(kept->tls->native_handle(), tls_->session.get());
    deadline.arm(socket, options_.connectTimeout);
    auto [hec] = co_await kept->tls->async_handshake(ssl::stream_base::client, tupled);
    if (hec) co_return fail(failure("TLS handshake", hec, context, &deadline));
  }
  co_return std::move(kept);
}

template <class Stream>
Task<UpstreamClient::Outcome> UpstreamClient::exchange(Stream& stream, Kept& kept, const Context& context,
                                                                  const UpstreamRequest& request,
                                                                  const UpstreamReader& reader) {
  const CloseOnDone stop(context, loop_, kept.socket());
  SocketDeadline deadline(loop_);
  const std::string head = requestHead(request, options_.pathPrefix, hostHeader_);
  const std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(request.body)};
  deadline.arm(kept.socket(), options_.headTimeout);
  auto [wec, wn] = co_await asio::async_write(stream, out, tupled);
  if (wec) co_return Outcome{.error = failure("send", wec, context, &deadline)};

  const bool headOnly = request.method == "HEAD";
  std::optional<AnswerParser> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(std::min<size_t>(options_.maxHeaderBytes, UINT32_MAX)));
    parser->body_limit(boost::none);
    if (headOnly) parser->skip(true);
    auto [hec, hn] = co_await http::async_read_header(stream, kept.buffer, *parser, tupled);
    if (hec) {
      co_return Outcome{.error = failure("receive", hec, context, &deadline),
                        .answerStarted = parser->got_some() || kept.buffer.size() > 0};
    }
    const int status = parser->status();
    // An interim answer (100 Continue, 103 Early Hints) is followed by the real one.
    if (status >= 200 || status == 101) break;
  }
  deadline.disarm();

  if (!reader.onHead(parser->status(), std::move(parser->headers()))) {
    co_return Outcome{.error = newError("the answer was refused"), .answerStarted = true};
  }
  // A piece no longer than the body: most answers are envelopes of a few hundred bytes.
  const auto length = parser->content_length();
  const size_t pieceBytes = length ? static_cast<size_t>(std::min<uint64_t>(*length, kPiece)) : kPiece;
  std::unique_ptr<char[]> piece;
  if (!parser->is_done()) {
    piece = std::make_unique<char[]>(pieceBytes);
    // Beast reads no more than the buffer's free room (at least 512 bytes) without growing it;
    // a buffer left the head's size would take a song in hundreds of reads, each a loop pass.
    kept.buffer.reserve(pieceBytes);
  }
  while (!parser->is_done()) {
    parser->room(piece.get(), pieceBytes);
    auto [bec, bn] = co_await http::async_read(stream, kept.buffer, *parser, tupled);
    if (bec && bec != http::error::need_buffer) {
      co_return Outcome{.error = failure("receive", bec, context), .answerStarted = true};
    }
    const size_t got = pieceBytes - parser->left();
    if (got == 0) continue;
    // (Not inside the condition: with co_await in a && or ?: operand here, a test crashed under
    // GCC 12.)
    const bool taken = co_await reader.onBody(std::string_view(piece.get(), got));
    if (!taken) co_return Outcome{.error = newError("the answer was abandoned"), .answerStarted = true};
  }
  co_return Outcome{.answerStarted = true, .keep = parser->keep_alive() && !context.done()};
}

Task<Error> UpstreamClient::call(const Context& context, const UpstreamRequest& request,
                                            const UpstreamReader& reader) {
  for (bool retried = false;; retried = true) {
    if (context.done()) co_return context.err();
    std::unique_ptr<Kept> kept = takeKept();
    const bool reused = kept != nullptr;
    if (!kept) {
      auto made = co_await connect(context);
      if (!made) co_return made.error();
      kept = std::move(*made);
    }
    Outcome outcome;
    if (kept->tls) {
      outcome = co_await exchange(*kept->tls, *kept, context, request, reader);
    } else {
      outcome = co_await exchange(kept->plain, *kept, context, request, reader);
    }
    if (!outcome.error) {
      if (outcome.keep) keep(std::move(kept));
      co_return Error();
    }
    // The music server may close a kept connection just as it is reused.
    if (reused && !retried && !outcome.answerStarted && !context.done()) continue;
    co_return outcome.error;
  }
}

}  // namespace tavlin::net
