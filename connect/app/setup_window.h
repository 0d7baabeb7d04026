// The host's setup page inside the app: starts or finds the host, shows its page in a web view
// locked to the host's own pages, and for the connection page the login recovery switch.
#pragma once

#include <QDialog>
#include <QWebEnginePage>

#include <cstdint>
#include <optional>

#include "connect_l10n.h"
#include "direct_host_session.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QStackedLayout;
class QTimer;
class QWebEngineProfile;
class QWebEngineView;

namespace tavlin::connect::app {

class LoginRecovery;

enum class SetupDestination { connection, editor };

// "connection" / "editor".
QString rawValue(SetupDestination destination);

// The page's own language key, set before any of the page's scripts run.
QString languageScriptSource(ConnectLanguage language);

// Whether the view may go to `url`: only the host's own pages, in the main frame.
bool allowsNavigation(const DirectHostSession& session, const QUrl& url, bool isMainFrame);

// The policy for link targets the page wants in a new window: only a link the user activated on
// an allowed page, to a plain http(s) address without a fragment or credentials, goes to the
// user's browser.
bool opensInBrowser(const DirectHostSession& session, const QUrl& sourcePage, const QUrl& target, bool userInitiated);

// A page of the host, in an off-the-record profile of its own.
class SetupPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  SetupPage(DirectHostSession session, QWebEngineProfile* profile, QObject* parent);

 signals:
  void failed();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  DirectHostSession session_;
};

// The switch "Restore last direct connection at login", with the problem text under it.
class LoginRecoveryControl final : public QWidget {
  Q_OBJECT
 public:
  LoginRecoveryControl(LoginRecovery* recovery, QWidget* parent);
  void setSession(std::optional<DirectHostSession> session);

 private:
  void render();
  LoginRecovery* recovery_;
  std::optional<DirectHostSession> session_;
  QCheckBox* toggle_;
  QLabel* message_;
};

class DirectSetupView final : public QDialog {
  Q_OBJECT
 public:
  DirectSetupView(SetupDestination destination, LoginRecovery* recovery, QWidget* parent);
  ~DirectSetupView() override;

 private:
  void open();
  void showPage(const DirectHostSession& session);
  void fail();
  void dropPage();
  void retranslate();

  const SetupDestination destination_;
  LoginRecovery* recovery_;
  std::optional<DirectHostSession> session_;
  uint64_t attempt_ = 0;
  QLabel* title_;
  QPushButton* close_;
  QStackedLayout* content_;
  QLabel* opening_;
  QWidget* failure_;
  QLabel* failureText_;
  QPushButton* retry_;
  QWebEngineView* view_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  QTimer* loadTimer_;
  LoginRecoveryControl* loginControl_ = nullptr;
};

}  // namespace tavlin::connect::app
