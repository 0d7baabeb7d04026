// The state behind one server check form: what the user typed, whether a check may start, the
// running check and its outcome. Every edit discards a result or a running check, so a shown
// result always belongs to the inputs as they stand. The password lives only here, in memory.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "navidrome_endpoint.h"
#include "net/http_client.h"

namespace tavlin::connect::app {

// What a check talks to: the system's resolver and trust store unless a test says otherwise.
struct CheckPeers {
  Resolver resolve;                // for the public-address check
  net::ClientOptions client;       // for the ping
  static CheckPeers system();
};

class ConnectionModel final : public QObject {
  Q_OBJECT

 public:
  enum class Purpose { management, phone };

  struct Status {
    enum class Kind { idle, checking, connected, failed };
    Kind kind = Kind::idle;
    QString server;    // connected: "Navidrome 0.53.3"
    QString endpoint;  // connected: the canonical base URL that was verified
    QString message;   // failed: the error's text, in the language of the moment it failed
    bool operator==(const Status&) const = default;
  };

  explicit ConnectionModel(Purpose purpose, QObject* parent = nullptr);
  ConnectionModel(Purpose purpose, CheckPeers peers, QObject* parent = nullptr);
  ~ConnectionModel() override;

  Purpose purpose() const { return purpose_; }
  const QString& address() const { return address_; }
  const QString& username() const { return username_; }
  const QString& password() const { return password_; }
  bool allowPrivateHTTP() const { return allowPrivateHTTP_; }
  const Status& status() const { return status_; }

  void setAddress(const QString& address);
  void setUsername(const QString& username);
  void setPassword(const QString& password);
  void setAllowPrivateHTTP(bool allow);

  // A plain HTTP address on a private management IP literal, for the management form only.
  bool requiresPrivateHTTPConsent() const;
  bool canCheck() const;
  // Starts a check when canCheck(); returns at once.
  void check();
  // The verified public address to hand to the phone (phone form, connected).
  std::optional<QString> phoneAddress() const;

 signals:
  // Any published field changed.
  void changed();

 private:
  struct Outcome;
  void invalidate();
  void setStatus(Status status);

  const Purpose purpose_;
  const CheckPeers peers_;
  QString address_;
  QString username_;
  QString password_;
  bool allowPrivateHTTP_ = false;
  Status status_;
  // The running check: cancelling its context ends it; its number tells a late result from
  // the current one.
  std::optional<CancelFunc> pending_;
  uint64_t checkNumber_ = 0;
};

}  // namespace tavlin::connect::app
