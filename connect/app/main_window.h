// The one window of Tavlin Connect: the direct-connection launcher, the existing-server section
// with its two check forms and the router lookup, and the language menu.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>

#include "connection_model.h"
#include "gateway_address.h"

class QBoxLayout;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tavlin::connect::app {

class DisclosureButton;
class Heading;
class MenuButton;
class LoginRecovery;

// Below this width the two forms stand one above the other.
inline constexpr int kSideBySideWidth = 710;
inline constexpr QSize kMinimumContent{405, 410};
inline constexpr QSize kDefaultContent{800, 565};
inline constexpr int kColumnWidth = 920;

// A collapsible section; starts collapsed and is never stored. Its content is built each time it
// opens and removed when it closes.
class SettingsDisclosure final : public QWidget {
  Q_OBJECT
 public:
  using ContentFactory = std::function<QWidget*(QWidget* parent)>;
  SettingsDisclosure(std::string_view englishTitle, std::string_view koreanTitle, const QString& identifier,
                     ContentFactory makeContent, QWidget* parent = nullptr);
  bool expanded() const;
  void setExpanded(bool expanded);

 private:
  void render();
  void setContentPresent(bool present);
  std::string_view english_, korean_;
  DisclosureButton* button_;
  ContentFactory makeContent_;
  QWidget* content_ = nullptr;
};

// The phone address as a QR code in a sheet, with the address and Close (Escape).
class AddressQRDialog final : public QDialog {
  Q_OBJECT
 public:
  AddressQRDialog(const QString& address, QWidget* parent);
};

class ConnectionForm final : public QWidget {
  Q_OBJECT
 public:
  ConnectionForm(ConnectionModel* model, QWidget* parent = nullptr);

 private:
  void retranslate();
  void render();
  void copyAddress();
  void showQR();

  ConnectionModel* model_;
  Heading* heading_;
  QLabel* description_;
  QLabel* addressLabel_;
  QLabel* usernameLabel_;
  QLabel* passwordLabel_;
  QLineEdit* address_;
  QLineEdit* username_;
  QLineEdit* password_;
  QCheckBox* consent_;
  QLabel* consentNote_;
  QPushButton* checkButton_;
  QProgressBar* progress_;
  QWidget* verified_;
  QLabel* verifiedTitle_;
  QLabel* verifiedServer_;
  QLabel* failed_;
  QWidget* phoneActions_;
  QLabel* playbackTitle_;
  QLabel* playbackHint_;
  QLabel* phoneAddressText_;
  QPushButton* copyButton_;
  QPushButton* qrButton_;
  bool copied_ = false;
  std::optional<QString> shownPhoneAddress_;
  QPointer<AddressQRDialog> qrSheet_;
};

// The router's public IPv4 by NAT-PMP (then UPnP), on demand.
class GatewayInspectorView final : public QWidget {
  Q_OBJECT
 public:
  explicit GatewayInspectorView(QWidget* parent = nullptr);

 private:
  void inspect();
  void render();
  QLabel* intro_;
  QPushButton* button_;
  QWidget* resultBox_;
  QVBoxLayout* resultLayout_;
  uint64_t attempt_ = 0;
  bool running_ = false;
  std::optional<GatewayAddressResult> result_;
  std::optional<CancelFunc> cancel_;
};

class MainWindow final : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(LoginRecovery* loginRecovery, QWidget* parent = nullptr);
  // Opens the direct setup window for the connection page (as the launcher's first button does).
  void openDirectSetup(bool editor);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void retranslate();
  void layOutForms();
  QWidget* existingServerSection(QWidget* parent);

  LoginRecovery* loginRecovery_;
  ConnectionModel* management_;
  ConnectionModel* phone_;
  QScrollArea* scroll_;
  QLabel* title_;
  MenuButton* languageButton_;
  Heading* launcherHeading_;
  QLabel* launcherText_;
  QPushButton* openHost_;
  QPushButton* openEditor_;
  QVBoxLayout* columnLayout_;
  // The open existing-server section's row of forms; empty while it is closed (they go with it).
  QPointer<QBoxLayout> formsLayout_;
  QPointer<QFrame> formsDivider_;
};

}  // namespace tavlin::connect::app
