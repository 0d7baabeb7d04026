/*
 * Holds the connection form's values and checks them against a server in the background. Each
 * setter that changes a value calls invalidate, which cancels a running check and clears the old
 * status, so a result never stands beside input it was not made from. check() copies the input
 * into a job for the background pool, and the outcome returns to the model's thread, where it
 * becomes the status. The check number decides whether an outcome still counts.
 */
#include "connection_model.h"

#include "background.h"
#include "navidrome_client.h"

namespace tavlin::connect::app {
namespace {

bool blank(const QString& text) { return text.trimmed().isEmpty(); }

}  // namespace

CheckPeers CheckPeers::system() {
  return CheckPeers{.resolve = SystemDNS::addresses, .client = NavidromeClient::directConfiguration()};
}

ConnectionModel::ConnectionModel(Purpose purpose, QObject* parent)
    : ConnectionModel(purpose, CheckPeers::system(), parent) {}

ConnectionModel::ConnectionModel(Purpose purpose, CheckPeers peers, QObject* parent)
    : QObject(parent), purpose_(purpose), peers_(std::move(peers)) {}

// Tells a running job to stop; the job holds copies of its input, so it can safely finish after
// the model is gone.
ConnectionModel::~ConnectionModel() {
  if (pending_) (*pending_)();
}

void ConnectionModel::setAddress(const QString& address) {
  if (address == address_) return;
  address_ = address;
  // A consent given for one address never carries over to another.
  allowPrivateHTTP_ = false;
  invalidate();
  emit changed();
}

void ConnectionModel::setUsername(const QString& username) {
  if (username == username_) return;
  username_ = username;
  invalidate();
  emit changed();
}

void ConnectionModel::setPassword(const QString& password) {
  if (password == password_) return;
  password_ = password;
  invalidate();
  emit changed();
}

void ConnectionModel::setAllowPrivateHTTP(bool allow) {
  if (allow == allowPrivateHTTP_) return;
  allowPrivateHTTP_ = allow;
  invalidate();
  emit changed();
}

// Cancelling alone is not enough, since a job may already have finished with its outcome queued;
// raising the number makes that outcome stale. No signal is sent here: the setters emit changed
// once afterwards.
void ConnectionModel::invalidate() {
  if (pending_) (*pending_)();
  pending_.reset();
  ++checkNumber_;
  status_ = Status{};
}

void ConnectionModel::setStatus(Status status) {
  if (status == status_) return;
  status_ = std::move(status);
  emit changed();
}

bool ConnectionModel::requiresPrivateHTTPConsent() const {
  if (purpose_ != Purpose::management) return false;
  const std::string typed = address_.toStdString();
  // Parses the address under both rules: consent is needed only when it is refused without the
  // permission and accepted with it. An address that fails both ways needs no consent, and check()
  // reports its error.
  return !NavidromeEndpoint::make(typed, false) && NavidromeEndpoint::make(typed, true).has_value();
}

bool ConnectionModel::canCheck() const {
  // The password is tested untrimmed, so one made of spaces counts. Refusing while a check runs
  // also keeps check() from replacing the cancel function of a live job.
  return !blank(address_) && !blank(username_) && !password_.isEmpty() && status_.kind != Status::Kind::checking &&
         (!requiresPrivateHTTPConsent() || allowPrivateHTTP_);
}

std::optional<QString> ConnectionModel::phoneAddress() const {
  if (purpose_ != Purpose::phone || status_.kind != Status::Kind::connected) return std::nullopt;
  return status_.endpoint;
}

struct ConnectionModel::Outcome {
  bool cancelled = false;
  Status status;
};

void ConnectionModel::check() {
  if (!canCheck()) return;
  const bool phone = purpose_ == Purpose::phone;
  // A phone address never gets the private HTTP permission, whatever the flag says.
  auto endpoint = NavidromeEndpoint::make(address_.toStdString(), phone ? false : allowPrivateHTTP_);
  if (!endpoint) {
    setStatus({.kind = Status::Kind::failed, .message = QString::fromStdString(endpoint.error().message())});
    return;
  }
  auto [context, cancel] = withCancel(Context::background());
  pending_ = cancel;
  const uint64_t number = ++checkNumber_;
  setStatus({.kind = Status::Kind::checking});

  auto work = [context, endpoint = *endpoint, phone, peers = peers_, username = username_.toStdString(),
               password = password_.toStdString()]() -> Outcome {
    auto failed = [&](const Error& err) {
      // A cancelled check leaves the status to whoever cancelled it.
      if (context.err() || isCancellation(err)) return Outcome{.cancelled = true};
      return Outcome{.status = {.kind = Status::Kind::failed, .message = QString::fromStdString(err.message())}};
    };
    if (phone) {
      // Runs before the client is called, so a phone address that fails this test is never sent
      // the username and password.
      if (Error err = endpoint.validatePublicHTTPS(peers.resolve)) return failed(err);
      if (context.err()) return Outcome{.cancelled = true};
    }
    auto server = NavidromeClient(peers.client).check(context, endpoint, username, password);
    if (!server) return failed(server.error());
    if (context.err()) return Outcome{.cancelled = true};
    if (phone) {
      // The name may have moved to a private address while the ping ran.
      if (Error err = endpoint.validatePublicHTTPS(peers.resolve)) return failed(err);
      if (context.err()) return Outcome{.cancelled = true};
    }
    std::string description = server->name;
    if (server->version) description += " " + *server->version;
    return Outcome{.status = {.kind = Status::Kind::connected,
                              .server = QString::fromStdString(description),
                              .endpoint = QString::fromStdString(endpoint.address())}};
  };
  runInBackground(this, std::move(work), [this, number](Outcome outcome) {
    // For example, check 1 is running when the user edits the address: the number becomes 2, the
    // next check takes 3, and a late outcome from 1 is dropped. Returning before the reset
    // matters, because pending_ may by then belong to the newer check.
    if (outcome.cancelled || number != checkNumber_) return;
    pending_.reset();
    setStatus(std::move(outcome.status));
  });
}

}  // namespace tavlin::connect::app
