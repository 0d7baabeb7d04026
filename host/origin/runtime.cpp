/*
 * Runs one origin from a bound listener to an orderly end. Serving checks the music server first,
 * then runs the HTTPS server and the certificate upkeep on two threads, while the calling thread
 * waits for the first outcome that ends them. The mutex guards the start and close flags, the
 * published address, the cancel function and the install callback; the done event tells Close that
 * serving has wound down.
 */
#include "origin/runtime.h"

#include <condition_variable>
#include <thread>

#include "acme/manager.h"
#include "address/ip.h"
#include "net/listen.h"
#include "origin/certificates.h"
#include "origin/handler.h"
#include "origin/identifier.h"
#include "origin/source_check.h"
#include "origin/tls_probe.h"
#include "privatefs/dir.h"

namespace tavlin::origin {
namespace {

// The first result of the serving tasks, and whoever waits for it.
class Outcome {
 public:
  void report(Error err) {
    {
      std::lock_guard lock(mu_);
      // Later reports are dropped, so the errors that shutdown itself causes do not replace the
      // reason serving ended.
      if (decided_) return;
      decided_ = true;
      result_ = std::move(err);
    }
    changed_.notify_all();
  }
  Error wait() {
    std::unique_lock lock(mu_);
    // The predicate also covers a report made before the wait began, whose notification nobody
    // heard.
    changed_.wait(lock, [&] { return decided_; });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool decided_ = false;
  Error result_;
};

}  // namespace

bool reservedOriginAddress(const std::string& ip, uint16_t port) {
  const auto parsed = address::IP::parse(ip);
  if (!parsed || parsed->isUnspecified() || parsed->isLoopback()) return false;
  return port == kOriginPort || (port == 443 && validIdentifier(parsed->text()));
}

Runtime::Runtime(std::string name, std::string storage, net::Transport* source, EditorMount editor, Trust trust)
    : name_(std::move(name)), storage_(std::move(storage)), source_(source), editor_(std::move(editor)), trust_(std::move(trust)) {}

// Blocks until a running serve has finished, because serve uses the members throughout. Destroying
// the Runtime from a thread that serve joins would therefore wait for itself.
Runtime::~Runtime() { Close(Context::background()); }

Result<std::unique_ptr<Runtime>> Runtime::NewWithTransport(std::string name, std::string storage, net::Transport* source,
                                                          EditorMount editor, Trust trust) {
  // Must precede the check, which refuses upper case: "Music.Example.org." is accepted as
  // "music.example.org".
  name = normalizeName(name);
  if (!validIdentifier(name)) return fail(newError("expected a public IP address or DNS hostname"));
  if (storage.empty() || storage.front() != '/') return fail(newError("expected an absolute certificate storage directory"));
  return std::unique_ptr<Runtime>(new Runtime(std::move(name), std::move(storage), source, std::move(editor), std::move(trust)));
}

Error Runtime::Serve(const Context& context, UniqueFd listener) {
  if (!listener) return newError("expected a reserved TCP listener");
  const auto bound = net::boundTCP(listener.get());
  if (!bound || !reservedOriginAddress(bound->ip, bound->port)) {
    return newError("expected the reserved origin HTTPS listener");  // the listener closes here
  }
  return serve(context, std::move(listener));
}

Error Runtime::serve(const Context& parent, UniqueFd listener) {
  CancelableContext serving = withCancel(parent);
  {
    std::lock_guard lock(mu_);
    // The flags and the cancel function change under one lock, so a Close either comes first and
    // makes this call fail, or finds a function to cancel with.
    if (started_ || closed_) return newError("origin already started or closed");
    started_ = true;
    cancel_ = serving.cancel;
  }
  // Covers each return from here on, early errors included. It is declared before the server, the
  // certificate objects and the throttle, so they are destroyed before done_ fires. A refused
  // second call returns above and never fires it. Once it has fired, Close may return and the
  // Runtime may go away, so nothing later may touch it.
  struct Ended {
    Runtime* self;
    ~Ended() {
      {
        std::lock_guard lock(self->mu_);
        self->closed_ = true;
        self->addr_.clear();
      }
      self->done_.fire();
    }
  } ended{this};
  const Context& context = serving.context;

  if (Error err = context.err()) return err;
  net::Transport* transport = source_ != nullptr ? source_ : &fallback_;
  // No certificate is asked for a music server that is missing or open to anyone.
  if (Error err = CheckSource(context, transport)) return err;
  if (Error err = privatefs::EnsureDir(storage_)) return err;

  LiveCertificate live;
  std::function<void()> installed;
  {
    std::lock_guard lock(mu_);
    // Copied once, so a callback set after this point is not seen by this run.
    installed = installed_;
  }
  acme::ChallengeResponder responder;
  acme::CertificateManager certificates({.issuer = trust_.issuer,
                                         .storageDir = storage_,
                                         .name = name_,
                                         .responder = &responder,
                                         .install = [&live, &installed](const acme::StoredCertificate& c) {
                                           // The certificate is in place before the callback runs.
                                           // Both captures are locals, which is sound because the
                                           // management thread is joined before they go.
                                           live.install(c);
                                           if (installed) installed();
                                         }});
  editor::EditSource upstream{.origin = "http://127.0.0.1:4533", .transport = transport, .trackPath = editor_.trackPath};
  LoginThrottle throttle;
  net::HttpServerOptions options = publicServerOptions(originTls(name_, live, &responder));
  OriginHandling handling = originHandling(name_, upstream, upstreamsOf(*transport), editor_.editor, &throttle);
  options.loopHandlers = std::move(handling.onLoop);
  net::HttpServer server(std::move(options), std::move(handling.blocking));
  {
    std::lock_guard lock(mu_);
    addr_ = net::localAddress(listener.get());
  }

  Outcome outcome;
  Subscription onEnd = context.onDone([&] { outcome.report(context.err()); });
  // The descriptor is released to the server thread, so `listener` no longer closes it.
  std::thread https([&, fd = listener.release()] { outcome.report(server.serve(fd)); });
  // Runs beside the server, because the CA's validation connection arrives on the same listener
  // while ensure is still waiting for the certificate.
  std::thread management([&] {
    if (Error err = certificates.ensure(context)) {
      outcome.report(err);
      return;
    }
    // Renewal runs until serving ends; only a certificate that expired unrenewed ends it first.
    if (Error err = certificates.maintain(context)) outcome.report(err);
  });
  Error result = outcome.wait();
  // Both threads must be told to stop before the joins: cancelling ends the certificate work,
  // closing ends the server. Whichever did not report would otherwise keep its join waiting.
  serving.cancel();
  server.close();
  https.join();
  management.join();
  // A transport passed in belongs to the caller, so its connections are left alone.
  if (source_ == nullptr) fallback_.closeIdle();
  return result;
}

Error Runtime::Ready(const Context& context) {
  std::string addr;
  {
    std::lock_guard lock(mu_);
    // Copied so that the probe runs without the lock and cannot hold up Close.
    addr = addr_;
  }
  if (addr.empty()) return newError("origin listener is not running");
  return verifyTls(context, addr, name_, trust_.readyRootsPem, std::chrono::seconds(4));
}

void Runtime::OnCertificateInstalled(std::function<void()> installed) {
  std::lock_guard lock(mu_);
  installed_ = std::move(installed);
}

Error Runtime::Close(const Context& context) {
  CancelFunc cancel;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel = cancel_;
    started = started_;
  }
  // Without a start done_ would never fire, so there is nothing to wait for; closed_ still makes a
  // later Serve fail.
  if (!started) return Error();
  if (cancel) cancel();
  // If `context` ends first, its error is returned while serving may still be winding down; Close
  // can be called again to wait further.
  if (!done_.wait(context)) return context.err();
  return Error();
}

}  // namespace tavlin::origin
