#include "net/http_client.h"

#include <exception>
#include <memory>

#include "base/text.h"
#include "net/curl_api.h"

namespace tavlin::net {

const Error ErrClientTimeout = newError("request timed out");

bool TransferError::certificateFailure() const {
  switch (code_) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

namespace {

struct Transfer {
  const CurlApi* curl = nullptr;
  CURL* easy = nullptr;
  const ResponseReader* reader = nullptr;
  size_t maxHeaderBytes = 0;
  size_t headBytes = 0;  // of the head being read
  bool headTooLarge = false;
  ClientResponse response;
  size_t received = 0;
  bool followsRedirects = false;
  bool headDelivered = false;
  bool readerRefused = false;
  // The time limits count what arrives, never what is sent.
  std::chrono::steady_clock::time_point lastReceived = std::chrono::steady_clock::now();
  // An exception from a reader (or from memory running out) must not unwind through libcurl's
  // C frames: it is held here and thrown again once the transfer has ended.
  std::exception_ptr thrown;

  // The final response's head, handed over as soon as it is complete (so that a caller can decide
  // on it while the body has not come), else before its first body byte or at the end.
  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    long status = 0;
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (reader->onHead && !reader->onHead(response.status, response.headers)) readerRefused = true;
    return !readerRefused;
  }
};

size_t deliverBody(Transfer* t, char* data, size_t n) {
  t->lastReceived = std::chrono::steady_clock::now();
  if (!t->deliverHead()) return CURL_WRITEFUNC_ERROR;
  const size_t cap = t->reader->maxBodyBytes;
  const size_t room = cap - std::min(cap, t->received);
  const size_t taken = std::min(n, room);
  t->received += taken;
  if (t->reader->onBody) {
    if (taken > 0 && !t->reader->onBody(std::string_view(data, taken))) {
      t->readerRefused = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, taken);
  }
  if (n > room) {
    t->response.bodyTruncated = true;
    return CURL_WRITEFUNC_ERROR;  // ends the transfer; reported as success with truncation
  }
  return n;
}

size_t deliverHeader(Transfer* t, char* data, size_t n) {
  t->lastReceived = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  t->headBytes += n;
  if (t->maxHeaderBytes > 0 && t->headBytes > t->maxHeaderBytes) {
    t->headTooLarge = true;
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head: the final one unless it is interim (1xx) or a redirect to be followed.
    long status = 0;
    t->curl->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = t->followsRedirects && status >= 300 && status < 400 && t->response.headers.has("Location");
    if (status >= 200 && !followed && !t->deliverHead()) return 0;
    return n;
  }
  if (line.starts_with("HTTP/")) {
    t->response.headers = Headers();  // a new response (after 1xx or a redirect)
    t->headBytes = n;
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    t->response.headers.add(std::string(trimOWS(line.substr(0, colon))), std::string(trimOWS(line.substr(colon + 1))));
  }
  return n;
}

// libcurl's callbacks: what the delivery throws is held for after the transfer, and the
// transfer ends (for both callbacks, anything but the full count ends it).
template <size_t (*deliver)(Transfer*, char*, size_t)>
size_t guarded(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    return deliver(t, data, size * count);
  } catch (...) {
    t->thrown = std::current_exception();
    return 0;
  }
}

struct EasyDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct MultiDeleter {
  const CurlApi* api;
  void operator()(CURLM* m) const { api->multi_cleanup(m); }
};
struct ListDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

// The connection cache lives in the multi handle: keeping the pair keeps the connections.
struct ConnectionPool::Handles {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
};

namespace {

std::unique_ptr<ConnectionPool::Handles> newHandles(const CurlApi& curl) {
  auto handles = std::make_unique<ConnectionPool::Handles>(
      ConnectionPool::Handles{{curl.easy_init(), EasyDeleter{&curl}}, {curl.multi_init(), MultiDeleter{&curl}}});
  if (!handles->easy || !handles->multi) return nullptr;
  return handles;
}

// The handles of one request: from the pool and back to it, or made and dropped.
class Lease {
 public:
  Lease(const CurlApi& curl, ConnectionPool* pool) : pool_(pool) {
    if (pool_ != nullptr) handles_ = pool_->take();
    if (handles_) {
      curl.easy_reset(handles_->easy.get());  // options of the previous request; connections stay
    } else {
      handles_ = newHandles(curl);
    }
  }
  ~Lease() {
    if (pool_ != nullptr && handles_) pool_->give(std::move(handles_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return handles_ != nullptr; }
  CURL* easy() const { return handles_->easy.get(); }
  CURLM* multi() const { return handles_->multi.get(); }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<ConnectionPool::Handles> handles_;
};

}  // namespace

ConnectionPool::ConnectionPool(size_t keepIdle) : keepIdle_(keepIdle) {}
ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<ConnectionPool::Handles> ConnectionPool::take() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto handles = std::move(idle_.back());
  idle_.pop_back();
  return handles;
}

void ConnectionPool::give(std::unique_ptr<Handles> handles) {
  std::unique_lock lock(mu_);
  if (idle_.size() < keepIdle_) {
    idle_.push_back(std::move(handles));
    return;
  }
  lock.unlock();  // closing the connections happens outside the lock
}

void ConnectionPool::closeIdle() {
  std::vector<std::unique_ptr<Handles>> closing;
  std::lock_guard lock(mu_);
  closing.swap(idle_);
}

Result<ClientResponse> fetch(const Context& context, const ClientRequest& request, const ClientOptions& options) {
  if (context.done()) return fail(context.err());
  auto loaded = curlApi();
  if (!loaded) return fail(loaded.error());
  const CurlApi& curl = **loaded;

  Lease lease(curl, options.connections);
  if (!lease) return fail(newError("http client: out of memory"));
  CURL* h = lease.easy();
  CURLM* multi = lease.multi();

  Transfer transfer{.curl = &curl,
                    .easy = h,
                    .reader = &options.reader,
                    .maxHeaderBytes = options.maxHeaderBytes,
                    .followsRedirects = options.maxRedirects > 0};
  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{&curl});
  for (const auto& [name, value] : request.headers.all()) {
    // "Name;" is libcurl's way to send a field with an empty value.
    headers.reset(curl.slist_append(headers.release(), (value.empty() ? name + ";" : name + ": " + value).c_str()));
  }
  // libcurl adds these on its own; "Name:" removes them. The request carries what the caller
  // set and nothing more.
  headers.reset(curl.slist_append(headers.release(), "Expect:"));
  if (!request.headers.has("Accept")) headers.reset(curl.slist_append(headers.release(), "Accept:"));

  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.httpsOnlyRedirects ? "https" : "http,https");
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl.easy_setopt(h, CURLOPT_PROXY, "");
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, guarded<deliverBody>);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, guarded<deliverHeader>);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_FORBID_REUSE, options.connections != nullptr ? 0L : 1L);
  if (options.connectionIdleLimit.count() > 0) {
    curl.easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options.connectionIdleLimit.count()));
  }
  if (options.tcpKeepAlive.count() > 0) {
    curl.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcpKeepAlive.count()));
    curl.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcpKeepAlive.count()));
  }
  // Every peer of the host speaks TLS 1.2 or later; nothing older is offered.
  curl.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options.maxRedirects > 0) {
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
  }
  if (options.timeout.count() > 0) curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.connectTimeout.count() > 0) {
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  }
  if (!options.localInterface.empty()) curl.easy_setopt(h, CURLOPT_INTERFACE, options.localInterface.c_str());
  curl_blob rootBlob{};
  if (options.pinnedRootPem) {
    rootBlob.data = const_cast<char*>(options.pinnedRootPem->data());
    rootBlob.len = options.pinnedRootPem->size();
    rootBlob.flags = CURL_BLOB_COPY;  // a kept connection outlives this call's options
    curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &rootBlob);
    curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);  // otherwise the system folder is trusted too
  }
  if (request.method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl.multi_add_handle(multi, h);
  struct Detach {
    const CurlApi& curl;
    CURLM* m;
    CURL* e;
    ~Detach() { curl.multi_remove_handle(m, e); }
  } detach{curl, multi, h};

  // The context's descriptor wakes the wait at once when the work is cancelled.
  curl_waitfd wake{context.wakeFd(), CURL_WAIT_POLLIN, 0};
  // The idle and head limits are kept here, on the time of the last byte received: libcurl's
  // own speed limit averages what is sent too, so a server that never answers a request would
  // outlast it.
  const auto started = std::chrono::steady_clock::now();
  const auto limitPassed = [&](std::chrono::steady_clock::time_point now) {
    const bool idle = options.idleTimeout.count() > 0 && now - transfer.lastReceived >= options.idleTimeout;
    const bool noHead = options.headTimeout.count() > 0 && !transfer.headDelivered && now - started >= options.headTimeout;
    return idle || noHead;
  };
  const auto nextCheck = [&](std::chrono::steady_clock::time_point now) {
    auto wait = std::chrono::milliseconds(1000);
    if (options.idleTimeout.count() > 0) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(transfer.lastReceived + options.idleTimeout - now));
    }
    if (options.headTimeout.count() > 0 && !transfer.headDelivered) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(started + options.headTimeout - now));
    }
    return static_cast<int>(std::max<int64_t>(1, wait.count()));
  };
  int running = 1;
  while (running > 0) {
    if (CURLMcode mc = curl.multi_perform(multi, &running); mc != CURLM_OK) {
      return fail(newError(std::string("http client: ") + curl.multi_strerror(mc)));
    }
    if (running == 0) break;
    if (context.done()) return fail(context.err());
    if (limitPassed(std::chrono::steady_clock::now())) return fail(wrapf("%w", ErrClientTimeout));
    curl.multi_poll(multi, &wake, 1, nextCheck(std::chrono::steady_clock::now()), nullptr);
    if (context.done()) return fail(context.err());
  }

  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl.multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  const Error refused = newError("http client: answer not accepted");
  if (result == CURLE_WRITE_ERROR && transfer.readerRefused) return fail(refused);
  if (transfer.headTooLarge) return fail(newError("http client: response head too large"));
  if (result == CURLE_WRITE_ERROR && transfer.response.bodyTruncated) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) return fail(wrapf("%w", ErrClientTimeout));
  if (result != CURLE_OK) return fail(makeError<TransferError>(static_cast<int>(result), curl.easy_strerror(result)));
  if (!transfer.deliverHead()) return fail(refused);  // an answer without a body (may throw: not in libcurl)
  return std::move(transfer.response);
}

}  // namespace tavlin::net
