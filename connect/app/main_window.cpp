/*
 * Builds the main window: a scrolling column with the title and language menu, buttons that open
 * the setup dialogs, and a collapsible section with two server check forms and a router lookup.
 * Typing in a form goes into its ConnectionModel, and the model's changed signal makes the form
 * read everything back in render(). A section's widgets exist only while it is open, but the
 * models belong to the window, so typed values and results outlast a closed section. Texts are set
 * apart from construction, so that a language change can set them again in place.
 */
#include "main_window.h"

#include <algorithm>

#include <QAccessible>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "accessibility.h"
#include "address_qr.h"
#include "background.h"
#include "locale_store.h"
#include "login_recovery.h"
#include "setup_window_module.h"

namespace tavlin::connect::app {
namespace {

using Kind = ConnectionModel::Status::Kind;

// The plain shadow makes the frame draw one flat line in the foreground colour; taking that from a
// palette role lets it follow a colour scheme change.
QFrame* divider(QWidget* parent, QFrame::Shape shape = QFrame::HLine) {
  auto* line = new QFrame(parent);
  line->setFrameShape(shape);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

// The size is in pixels, so headings do not grow or shrink with the desktop's font size, unlike
// styleHeadline, which changes the weight alone.
void styleHeading(QLabel* heading) {
  QFont font = heading->font();
  font.setPixelSize(21);
  font.setWeight(QFont::DemiBold);
  heading->setFont(font);
  heading->setWordWrap(true);
}

void styleHeadline(QLabel* label) {
  QFont font = label->font();
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setWordWrap(true);
}

// A description: wraps over as many lines as it needs, in the secondary colour.
QLabel* description(QWidget* parent) {
  auto* label = new WrappingLabel(parent);
  label->setWordWrap(true);
  // A palette role rather than a fixed colour, so the text follows a switch between light and
  // dark.
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QLabel* monospaced(QWidget* parent) {
  auto* label = new WrappingLabel(parent);
  label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // Selectable by keyboard as well, so an address can be marked and copied without a mouse.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setWordWrap(true);
  return label;
}

// Added to a column with Qt::AlignLeft, never with a Maximum size policy: a column takes the
// narrowest maximum width of its items as its own and would then measure its wrapped texts'
// heights at that width.
QPushButton* largeButton(QWidget* parent) {
  // Sets a minimum height only; the width is left to the layout, so longer translations still fit.
  auto* button = new QPushButton(parent);
  button->setMinimumHeight(32);
  return button;
}

// Middle truncation to four lines' worth of characters, as a long address is shown.
QString middleTruncated(const QString& text, const QFontMetrics& metrics, int width) {
  // The floor of 100 covers a widget that has no useful width yet: at width 0 the text may take
  // 400 pixels instead of vanishing, at width 300 it may take 1200.
  return metrics.elidedText(text, Qt::ElideMiddle, std::max(width, 100) * 4);
}

// A globe drawn in the text colour: no icon theme or emoji font is needed.
QIcon globeIcon(const QColor& colour) {
  // The colour is painted into the pixmap, so another text colour needs a new icon; the caller
  // makes one whenever it sets the texts.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colour, 2));
  // The circle spans 3 to 29 in both directions, centred on 16. The upper and lower lines lie 7
  // away from the centre, where a circle of radius 13 is about 11 wide to each side, so running
  // from 6 to 26 keeps them inside the outline.
  painter.drawEllipse(QRectF(3, 3, 26, 26));
  painter.drawEllipse(QRectF(10, 3, 12, 26));
  painter.drawLine(QPointF(3, 16), QPointF(29, 16));
  painter.drawLine(QPointF(6, 9), QPointF(26, 9));
  painter.drawLine(QPointF(6, 23), QPointF(26, 23));
  return QIcon(pixmap);
}

}  // namespace

// ---- SettingsDisclosure ----------------------------------------------------------------------

SettingsDisclosure::SettingsDisclosure(std::string_view englishTitle, std::string_view koreanTitle,
                                       const QString& identifier, ContentFactory makeContent, QWidget* parent)
    : QWidget(parent), english_(englishTitle), korean_(koreanTitle), button_(new DisclosureButton(this)),
      makeContent_(std::move(makeContent)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The button's checked state is the only record of whether the section is open; expanded() reads
  // it and nothing else stores it.
  button_->setCheckable(true);
  button_->setFlat(true);
  button_->setStyleSheet("QPushButton { text-align: left; padding: 6px 0px; border: none; }"
                         "QPushButton:checked, QPushButton:pressed { background: transparent; }");
  button_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setIdentifier(button_, identifier);
  layout->addWidget(button_);
  // Emitted only when the state really changes, so each opening builds the content once. The
  // content comes first, then the chevron and the announcement to screen readers.
  connect(button_, &QPushButton::toggled, this, [this](bool on) {
    setContentPresent(on);
    render();
  });
  connect(&ConnectLocaleStore::shared(), &ConnectLocaleStore::languageChanged, this, &SettingsDisclosure::render);
  render();
}

void SettingsDisclosure::setContentPresent(bool present) {
  // The content exists only while the section is open, and is built afresh each time.
  delete content_;
  // Cleared before the early return: a closed section would otherwise keep a pointer to the
  // deleted widget, and the next call would delete it again.
  content_ = nullptr;
  if (!present) return;
  // The factory gets this section as the parent, which makes the section the owner if it is
  // destroyed while open.
  content_ = makeContent_(this);
  layout()->addWidget(content_);
  // Shown now, not when the layout gets to it: size changes inside a hidden widget never reach
  // the layouts around it.
  content_->show();
}

bool SettingsDisclosure::expanded() const { return button_->isChecked(); }
// Goes through the button so that its toggled handler does the work; setting the state it already
// has emits nothing and keeps the present content.
void SettingsDisclosure::setExpanded(bool expanded) { button_->setChecked(expanded); }

// Runs after each toggle and each language change, so it sets both the title and the state words
// from scratch.
void SettingsDisclosure::render() {
  const QString title = tr2(english_, korean_);
  // The chevron is drawing only: the accessible name is the title alone.
  button_->setText(QString(expanded() ? "▾  " : "▸  ") + title);
  button_->setAccessibleName(title);
  // Set before the event below, so that a screen reader answering the event reads the new value.
  button_->valueText = expanded() ? tr2("Expanded", "펼쳐짐") : tr2("Collapsed", "접힘");
  QAccessible::State expansion;
  // The event's state names the bits that changed, not their new values. Opening or closing flips
  // both, so both are set whichever way it went.
  expansion.expanded = true;
  expansion.collapsed = true;
  QAccessibleStateChangeEvent event(button_, expansion);
  QAccessible::updateAccessibility(&event);
}

// ---- AddressQRDialog -------------------------------------------------------------------------

AddressQRDialog::AddressQRDialog(const QString& address, QWidget* parent) : QDialog(parent) {
  // The texts of this dialog are set once, here; it does not listen for language changes.
  setWindowTitle(tr2("Phone connection address", "휴대폰 연결 주소"));
  setFixedWidth(400);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(30, 30, 30, 30);
  layout->setSpacing(18);

  auto* title = new Heading(tr2("Phone connection address", "휴대폰 연결 주소"), this);
  styleHeading(title);
  title->setAlignment(Qt::AlignHCenter);
  layout->addWidget(title);

  // No image means that the address does not fit a QR code. The full address is shown below in
  // either case, so the dialog stays useful.
  if (auto image = addressQRImage(address)) {
    auto* code = new QLabel(this);
    // Sharp module edges: scaled without interpolation into a 208-point square.
    const qreal ratio = devicePixelRatioF();
    // Scaled to device pixels: at a ratio of 2 the image becomes 416 pixels wide, and the ratio
    // set on the pixmap brings it back to 208 points on screen. Without that it would show at
    // twice the size.
    QPixmap pixmap = QPixmap::fromImage(image->scaled(QSize(208, 208) * ratio, Qt::KeepAspectRatio, Qt::FastTransformation));
    pixmap.setDevicePixelRatio(ratio);
    code->setPixmap(pixmap);
    code->setAlignment(Qt::AlignHCenter);
    code->setAccessibleName(tr2("Phone connection address", "휴대폰 연결 주소"));
    setIdentifier(code, "address-qr");
    layout->addWidget(code);
  } else {
    auto* tooLong = new WrappingLabel(tr2("This address is too long for a QR code. Copy the address below instead.",
                                   "QR로 표시하기에는 주소가 너무 깁니다. 아래 주소를 사용하세요."),
                               this);
    tooLong->setWordWrap(true);
    tooLong->setAlignment(Qt::AlignHCenter);
    layout->addWidget(tooLong);
  }
  auto* text = monospaced(this);
  text->setText(address);
  text->setAlignment(Qt::AlignHCenter);
  layout->addWidget(text);
  auto* hint = description(this);
  hint->setText(tr2("Enter this address on the Add Server screen in the Tavlin mobile app.",
                    "이 주소를 모바일 Tavlin의 서버 추가 화면에 입력하세요."));
  hint->setAlignment(Qt::AlignHCenter);
  layout->addWidget(hint);
  auto* close = new QPushButton(tr2("Close", "닫기"), this);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);  // Escape rejects a dialog too
  layout->addWidget(close, 0, Qt::AlignHCenter);
}

// ---- ConnectionForm --------------------------------------------------------------------------

ConnectionForm::ConnectionForm(ConnectionModel* model, QWidget* parent) : QWidget(parent), model_(model) {
  const bool phone = model_->purpose() == ConnectionModel::Purpose::phone;
  // Both forms can be on screen together, so the prefix keeps the identifiers of their fields
  // apart.
  const QString prefix = phone ? "phone" : "navidrome";
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(15);

  heading_ = new Heading(this);
  styleHeading(heading_);
  description_ = description(this);
  auto* intro = new QVBoxLayout;
  intro->setSpacing(7);
  intro->addWidget(heading_);
  intro->addWidget(description_);
  layout->addLayout(intro);

  // Creates one labelled field and stores both widgets through the reference parameters, so the
  // call fills the form's members directly. Each call appends to the layout, which makes the order
  // of the three calls below the order on screen.
  auto field = [&](QLabel*& label, QLineEdit*& edit, const QString& identifier) {
    auto* group = new QVBoxLayout;
    group->setSpacing(6);
    label = new DecorativeLabel(this);
    QFont font = label->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    edit = new QLineEdit(this);
    edit->setMinimumHeight(30);
    setIdentifier(edit, identifier);
    // The label is only drawn for the eye; the field also gets its accessible name as text in
    // retranslate().
    label->setBuddy(edit);
    group->addWidget(label);
    group->addWidget(edit);
    layout->addLayout(group);
  };
  field(addressLabel_, address_, prefix + "-address");
  field(usernameLabel_, username_, prefix + "-username");
  field(passwordLabel_, password_, prefix + "-password");
  address_->setPlaceholderText(phone ? "https://music.example.net" : "http://127.0.0.1:4533");
  password_->setEchoMode(QLineEdit::Password);
  // Every edit goes straight to the model, whose change signal leads back to render(). The
  // comparison there finds the texts equal and leaves the field alone, which ends the round trip.
  connect(address_, &QLineEdit::textChanged, model_, &ConnectionModel::setAddress);
  connect(username_, &QLineEdit::textChanged, model_, &ConnectionModel::setUsername);
  connect(password_, &QLineEdit::textChanged, model_, &ConnectionModel::setPassword);
  // Return walks through the fields and, in the last one, starts the check, so the form can be
  // completed from the keyboard alone.
  connect(address_, &QLineEdit::returnPressed, username_, [this] { username_->setFocus(Qt::TabFocusReason); });
  connect(username_, &QLineEdit::returnPressed, password_, [this] { password_->setFocus(Qt::TabFocusReason); });
  connect(password_, &QLineEdit::returnPressed, model_, &ConnectionModel::check);

  consent_ = new QCheckBox(this);
  setIdentifier(consent_, "allow-private-http");
  consentNote_ = description(this);
  layout->addWidget(consent_);
  layout->addWidget(consentNote_);
  connect(consent_, &QCheckBox::toggled, model_, &ConnectionModel::setAllowPrivateHTTP);

  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  checkButton_ = largeButton(this);
  setIdentifier(checkButton_, phone ? "phone-check-connection" : "check-connection");
  connect(checkButton_, &QPushButton::clicked, model_, &ConnectionModel::check);
  progress_ = new QProgressBar(this);
  // Equal limits turn the bar into a busy indicator without a percentage, as the length of a check
  // is unknown.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(48, 8);
  row->addWidget(checkButton_);
  row->addWidget(progress_);
  row->addStretch();
  layout->addLayout(row);

  // The success box and the failure text share this identifier. The status has one kind at a time,
  // so at most one of them is visible and a lookup by identifier meets a single shown widget.
  const QString statusIdentifier = phone ? "phone-connection-status" : "connection-status";
  verified_ = new QWidget(this);
  setIdentifier(verified_, statusIdentifier);
  auto* verifiedLayout = new QVBoxLayout(verified_);
  verifiedLayout->setContentsMargins(0, 0, 0, 0);
  verifiedLayout->setSpacing(5);
  verifiedTitle_ = new DecorativeLabel(verified_);
  styleHeadline(verifiedTitle_);
  verifiedServer_ = description(verified_);
  verifiedLayout->addWidget(verifiedTitle_);
  verifiedLayout->addWidget(verifiedServer_);
  layout->addWidget(verified_);
  failed_ = new WrappingLabel(this);
  failed_->setWordWrap(true);
  failed_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setIdentifier(failed_, statusIdentifier);
  layout->addWidget(failed_);

  phoneActions_ = new QWidget(this);
  auto* actions = new QVBoxLayout(phoneActions_);
  actions->setContentsMargins(0, 0, 0, 0);
  actions->setSpacing(10);
  actions->addWidget(divider(phoneActions_));
  playbackTitle_ = new WrappingLabel(phoneActions_);
  styleHeadline(playbackTitle_);
  playbackHint_ = new WrappingLabel(phoneActions_);
  playbackHint_->setWordWrap(true);
  phoneAddressText_ = monospaced(phoneActions_);
  // Switches off the wrapping that monospaced() turned on; render() shortens the text with an
  // ellipsis in the middle instead.
  phoneAddressText_->setWordWrap(false);
  actions->addWidget(playbackTitle_);
  actions->addWidget(playbackHint_);
  actions->addWidget(phoneAddressText_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  copyButton_ = largeButton(phoneActions_);
  setIdentifier(copyButton_, "copy-address");
  qrButton_ = largeButton(phoneActions_);
  setIdentifier(qrButton_, "show-qr");
  buttons->addWidget(copyButton_);
  buttons->addWidget(qrButton_);
  buttons->addStretch();
  actions->addLayout(buttons);
  layout->addWidget(phoneActions_);
  layout->addStretch();  // side by side, both forms start at the top
  connect(copyButton_, &QPushButton::clicked, this, &ConnectionForm::copyAddress);
  connect(qrButton_, &QPushButton::clicked, this, &ConnectionForm::showQR);

  connect(model_, &ConnectionModel::changed, this, &ConnectionForm::render);
  connect(&ConnectLocaleStore::shared(), &ConnectLocaleStore::languageChanged, this, &ConnectionForm::retranslate);
  // Sets all texts and ends in render(). A form is new each time its section opens, so this is
  // also how it picks up values and results the model already holds.
  retranslate();
}

// Sets the texts that depend on language and purpose only. Those that also depend on the model's
// state, such as the check button's, are left to render().
void ConnectionForm::retranslate() {
  const bool phone = model_->purpose() == ConnectionModel::Purpose::phone;
  heading_->setText(phone ? tr2("Phone external connection", "휴대폰 외부 연결")
                          : tr2("Check server from this computer", "이 컴퓨터에서 서버 확인"));
  description_->setText(
      phone ? tr2("Enter the public HTTPS address for the same Navidrome server and the account to use with it.",
                  "같은 Navidrome 서버의 공개 HTTPS 주소와 이 주소에 사용할 계정을 입력하세요.")
            : tr2("Enter your existing Navidrome management URL and account. Addresses checked here are not shared with "
                  "your phone.",
                  "기존 Navidrome의 관리 주소와 계정을 입력하세요. 여기서 확인한 주소는 휴대폰에 공유되지 않습니다."));
  addressLabel_->setText(phone ? tr2("Public HTTPS address", "외부 HTTPS 주소") : tr2("Server address", "서버 주소"));
  usernameLabel_->setText(tr2("Username", "사용자 이름"));
  passwordLabel_->setText(tr2("Password", "비밀번호"));
  // The field carries its label as its name; the label itself is only drawn.
  address_->setAccessibleName(addressLabel_->text());
  username_->setAccessibleName(usernameLabel_->text());
  password_->setAccessibleName(passwordLabel_->text());
  username_->setPlaceholderText(tr2("Navidrome account", "Navidrome 계정"));
  password_->setPlaceholderText(tr2("Server password", "서버 비밀번호"));
  consent_->setText(tr2("Allow HTTP authentication on this private address", "이 사설 주소에 HTTP 인증 허용"));
  consentNote_->setText(tr2("HTTP does not provide a server certificate or TLS encryption.",
                            "HTTP에는 서버 인증서와 TLS 암호화가 없습니다."));
  progress_->setAccessibleName(tr2("Checking server connection", "서버 연결 확인 중"));
  // The tick is part of the drawn text only; the accessible name below leaves it out, so it is not
  // read aloud.
  verifiedTitle_->setText(QString("✓ ") + tr2("Verified from this computer", "이 컴퓨터에서 접속 확인"));
  verified_->setAccessibleName(tr2("Verified from this computer", "이 컴퓨터에서 접속 확인"));
  playbackTitle_->setText(tr2("Verify playback on your phone", "휴대폰에서 재생 확인 필요"));
  playbackHint_->setText(tr2("Turn off Wi-Fi and VPN, then enter this address in Tavlin on cellular data and play a "
                             "track to the end.",
                             "Wi-Fi와 VPN을 끈 뒤, 모바일 데이터로 Tavlin에 이 주소를 입력해 한 곡을 끝까지 재생하세요."));
  qrButton_->setText(tr2("Show QR", "QR 보기"));
  // Needed last: the check and copy buttons have no text until render() chooses one for the
  // present state.
  render();
}

// Brings every widget in line with the model and may run at any time, as it keeps no state of its
// own beyond the last address shown and the copied mark.
void ConnectionForm::render() {
  const auto& status = model_->status();
  const bool phone = model_->purpose() == ConnectionModel::Purpose::phone;
  // Written only when different: setting a field's text moves the cursor to the end, which would
  // disturb typing in the middle, because each keystroke leads back here through the model.
  if (address_->text() != model_->address()) address_->setText(model_->address());
  if (username_->text() != model_->username()) username_->setText(model_->username());
  if (password_->text() != model_->password()) password_->setText(model_->password());

  const bool consent = model_->requiresPrivateHTTPConsent();
  consent_->setVisible(consent);
  consentNote_->setVisible(consent);
  {
    // Without the blocker, setting the box would emit toggled and write back into the model while
    // its change is still being shown.
    QSignalBlocker block(consent_);
    consent_->setChecked(model_->allowPrivateHTTP());
  }

  const bool checking = status.kind == Kind::checking;
  checkButton_->setText(checking ? tr2("Checking…", "확인 중…")
                        : phone  ? tr2("Sign in via public address", "외부 주소로 로그인")
                                 : tr2("Check management connection", "관리 연결 확인"));
  // The model decides whether a check may start; the form has no rule of its own.
  checkButton_->setEnabled(model_->canCheck());
  progress_->setVisible(checking);

  verified_->setVisible(status.kind == Kind::connected);
  verifiedServer_->setText(status.server);
  failed_->setVisible(status.kind == Kind::failed);
  failed_->setText(QString("⚠ ") + status.message);
  // The name is the bare message, without the warning sign drawn in front of it.
  failed_->setAccessibleName(status.message);

  const auto address = model_->phoneAddress();
  // Compares optionals, so gaining an address, losing it and changing it all count. A render for
  // any other reason, such as a language change, keeps the copied mark and the open QR dialog.
  if (address != shownPhoneAddress_) {
    // A new address (or none): the copy and QR state belong to the old one.
    shownPhoneAddress_ = address;
    copied_ = false;
    if (qrSheet_) qrSheet_->close();
  }
  phoneActions_->setVisible(address.has_value());
  if (address) {
    // Only the drawn text is shortened; the accessible name below carries the full address, and
    // copying and the QR code take it from the model.
    phoneAddressText_->setText(middleTruncated(*address, phoneAddressText_->fontMetrics(), phoneActions_->width()));
    phoneAddressText_->setAccessibleName(*address);
  }
  copyButton_->setText(copied_ ? "✓ " + tr2("Copied", "복사됨") : tr2("Copy address", "주소 복사"));
  copyButton_->setAccessibleName(copied_ ? tr2("Copied", "복사됨") : tr2("Copy address", "주소 복사"));
}

void ConnectionForm::copyAddress() {
  const auto address = model_->phoneAddress();
  // The address may have gone between the last render and the click, so it is asked for again here
  // instead of being taken from the label.
  if (!address) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(*address);
  // Read back rather than assumed: the button says "Copied" only if the clipboard really holds the
  // address. render() keeps the mark until the address changes.
  copied_ = clipboard->text() == *address;
  render();
}

void ConnectionForm::showQR() {
  const auto address = model_->phoneAddress();
  if (!address) return;
  // The top-level window is the parent, so the window-modal dialog blocks all of it and not just
  // this form.
  auto* sheet = new AddressQRDialog(*address, window());
  // Nobody deletes the dialog by hand; closing it, by the user or by render(), also frees it.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  // Remembered so that render() can close the dialog once its address is out of date.
  qrSheet_ = sheet;
  sheet->show();
}

// ---- GatewayInspectorView --------------------------------------------------------------------

GatewayInspectorView::GatewayInspectorView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 6, 0, 0);
  layout->setSpacing(8);
  intro_ = description(this);
  button_ = new QPushButton(this);
  setIdentifier(button_, "inspect-gateway");
  // Holds only the rows of the last result, so render() can clear them without touching the text
  // and button above.
  resultBox_ = new QWidget(this);
  resultLayout_ = new QVBoxLayout(resultBox_);
  resultLayout_->setContentsMargins(0, 0, 0, 0);
  resultLayout_->setSpacing(4);
  layout->addWidget(intro_);
  layout->addWidget(button_, 0, Qt::AlignLeft);
  layout->addWidget(resultBox_);
  connect(button_, &QPushButton::clicked, this, &GatewayInspectorView::inspect);
  connect(&ConnectLocaleStore::shared(), &ConnectLocaleStore::languageChanged, this, &GatewayInspectorView::render);
  render();
}

// Starts a lookup in the background and returns at once. The order is fixed: cancel the previous
// run, take a new number, clear the old result, then render, so the button is disabled and no
// outdated result shows while the new one is on its way.
void GatewayInspectorView::inspect() {
  if (cancel_) (*cancel_)();
  auto [context, cancel] = withCancel(Context::background());
  cancel_ = cancel;
  // The copy goes into the callback, which compares it with the member when the result arrives.
  // Cancelling does not stop a result that is already on its way, so the number is what keeps an
  // old one out.
  const uint64_t attempt = ++attempt_;
  running_ = true;
  result_.reset();
  render();
  runInBackground(this, [context] { return GatewayAddress::inspect(context); },
                  [this, attempt](GatewayAddressResult result) {
                    if (attempt != attempt_) return;  // a later press took over
                    running_ = false;
                    cancel_.reset();
                    // Kept rather than only shown, so that a language change can build the rows
                    // again without asking the router twice.
                    result_ = result;
                    render();
                  });
}

void GatewayInspectorView::render() {
  intro_->setText(tr2("You can look up your router's public IP when this computer is on the same router as your music "
                      "server.",
                      "이 컴퓨터가 원본 서버와 같은 공유기에 연결돼 있을 때 외부 IP를 조회할 수 있습니다."));
  button_->setText(running_ ? tr2("Checking router…", "공유기 확인 중…") : tr2("Check router public IP", "공유기 외부 IP 확인"));
  button_->setEnabled(!running_);
  // Taking an item out of a layout hands it over without its widget, so both are deleted. Always
  // taking index 0 works because the rest move up, and the loop ends at null when the layout is
  // empty.
  while (QLayoutItem* item = resultLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // Before the first lookup and during a running one there is no result, and the box stays empty.
  if (!result_) return;
  using K = GatewayAddressResult::Kind;
  // Adds one wrapped row and returns it for further styling. An empty identifier leaves the row
  // without one, as for the advice below a found address.
  auto add = [&](const QString& text, const QString& identifier) {
    auto* label = new WrappingLabel(text, resultBox_);
    label->setWordWrap(true);
    if (!identifier.isEmpty()) setIdentifier(label, identifier);
    resultLayout_->addWidget(label);
    return label;
  };
  // Each outcome has its own identifier on its first row, so they can be told apart whatever the
  // language.
  switch (result_->kind) {
    // Worded as a candidate, because the router's report alone does not show that the address can
    // be reached from outside; the last row sends the user on to check that.
    case K::publicCandidate: {
      auto* heading = add(tr2("Public IPv4 candidate reported by router", "공유기가 보고한 공인 IPv4 후보"),
                          "gateway-public-candidate");
      styleHeadline(heading);
      auto* address = monospaced(resultBox_);
      address->setText(QString::fromStdString(result_->address));
      resultLayout_->addWidget(address);
      add(tr2("Verify the external HTTPS address in Direct connection setup.",
              "외부 HTTPS 주소의 연결 상태는 직접 연결 자동 설정에서 확인하세요."),
          "");
      break;
    }
    case K::carrierNAT:
      add(tr2("Your router reported a carrier-grade NAT (CGNAT) address.", "공유기가 통신사 공유 주소(CGNAT)를 보고했습니다."),
          "gateway-carrier-nat");
      break;
    case K::privateAddress:
      add(tr2("Your router reported a private address. There may be an upstream router.",
              "공유기가 사설 주소를 보고했습니다. 상위 공유기가 있을 수 있습니다."),
          "gateway-private");
      break;
    case K::noUsableInterface:
      add(tr2("Connect to the same Ethernet or Wi-Fi network as your server and try again.",
              "원본 서버와 같은 유선·Wi-Fi 네트워크에 연결한 뒤 다시 확인하세요."),
          "gateway-no-interface");
      break;
    case K::unsupported:
      add(tr2("This network does not support router public IP lookup.", "이 네트워크에서는 공유기의 외부 IP 조회를 지원하지 않습니다."),
          "gateway-unsupported");
      break;
    case K::unavailable:
      add(tr2("Could not read a public IP from the router.", "공유기에서 외부 IP를 읽을 수 없습니다."), "gateway-unavailable");
      break;
  }
}

// ---- MainWindow ------------------------------------------------------------------------------

MainWindow::MainWindow(LoginRecovery* loginRecovery, QWidget* parent)
    : QMainWindow(parent),
      loginRecovery_(loginRecovery),
      management_(new ConnectionModel(ConnectionModel::Purpose::management, this)),
      phone_(new ConnectionModel(ConnectionModel::Purpose::phone, this)) {
  setWindowTitle("Tavlin Connect");
  scroll_ = new QScrollArea(this);
  // The page takes the width of the viewport, so its texts wrap instead of scrolling sideways.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCentralWidget(scroll_);

  // The column: 30 points of padding, at most 920 wide, at the leading side. The width limit is
  // the trailing margin (see layOutForms), as an alignment would cut the wrapping texts' heights.
  auto* page = new QWidget(scroll_);
  QWidget* column = page;
  columnLayout_ = new QVBoxLayout(page);
  auto* stack = columnLayout_;
  stack->setContentsMargins(30, 30, 30, 30);
  stack->setSpacing(24);

  // Header: the title (a heading), then the language menu at the far side.
  auto* header = new QHBoxLayout;
  title_ = new Heading("Tavlin Connect", column);
  QFont titleFont("Instrument Serif");
  titleFont.setPixelSize(50);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  title_->setFont(titleFont);
  languageButton_ = new MenuButton(column);
  languageButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // The menu opens at a plain click, as the button has no action of its own.
  languageButton_->setPopupMode(QToolButton::InstantPopup);
  languageButton_->setAutoRaise(true);
  setIdentifier(languageButton_, "select-language");
  auto* menu = new QMenu(languageButton_);
  auto* group = new QActionGroup(menu);
  // The menu gets its entries in the order of kAllLanguages and nothing else is added to it;
  // retranslate() relies on that when it pairs actions with languages by index.
  for (const ConnectLanguage language : kAllLanguages) {
    auto* action = menu->addAction(QString::fromUtf8(displayName(language).data(), displayName(language).size()));
    action->setCheckable(true);
    // The group is exclusive, so checking one language clears the others.
    action->setActionGroup(group);
    connect(action, &QAction::triggered, this, [language, menu] {
      menu->close();  // a screen reader's Press triggers the item without closing the menu
      ConnectLocaleStore::shared().setLanguage(language);
    });
  }
  languageButton_->setMenu(menu);
  header->addWidget(title_, 0, Qt::AlignBottom);
  header->addStretch();
  header->addWidget(languageButton_, 0, Qt::AlignBottom);
  stack->addLayout(header);
  stack->addWidget(divider(column));

  // The direct-connection launcher.
  auto* launcher = new QVBoxLayout;
  launcher->setSpacing(7);
  launcherHeading_ = new Heading(column);
  styleHeading(launcherHeading_);
  launcherText_ = description(column);
  openHost_ = largeButton(column);
  setIdentifier(openHost_, "open-direct-host");
  openEditor_ = largeButton(column);
  setIdentifier(openEditor_, "open-library-editor");
  launcher->addWidget(launcherHeading_);
  launcher->addWidget(launcherText_);
  launcher->addWidget(openHost_, 0, Qt::AlignLeft);
  launcher->addWidget(openEditor_, 0, Qt::AlignLeft);
  stack->addLayout(launcher);
  // The two buttons open the same kind of dialog; the flag alone chooses between connection setup
  // and editor.
  connect(openHost_, &QPushButton::clicked, this, [this] { openDirectSetup(false); });
  connect(openEditor_, &QPushButton::clicked, this, [this] { openDirectSetup(true); });
  stack->addWidget(divider(column));

  // The existing-server section: the two forms, and the router lookup nested inside.
  stack->addWidget(new SettingsDisclosure("Verify an existing server", "기존 서버 주소 확인", "disclose-existing-server",
                                          [this](QWidget* parent) { return existingServerSection(parent); }, column));
  stack->addStretch();

  scroll_->setWidget(page);
  // The viewport can change width while the window keeps its size, for example when the vertical
  // scroll bar appears, so its resizes are watched separately from the window's.
  scroll_->viewport()->installEventFilter(this);
  setMinimumSize(kMinimumContent);
  resize(kDefaultContent);

  connect(&ConnectLocaleStore::shared(), &ConnectLocaleStore::languageChanged, this, &MainWindow::retranslate);
  // Comes after the whole page is built, as it writes to the menu, the launcher texts and both
  // buttons.
  retranslate();
  layOutForms();
}

// Called by the disclosure each time it opens, so it makes new forms on the window's two lasting
// models. It also points the layout members at the new widgets, which layOutForms() needs in order
// to arrange them.
QWidget* MainWindow::existingServerSection(QWidget* parent) {
  auto* existing = new QWidget(parent);
  auto* existingLayout = new QVBoxLayout(existing);
  existingLayout->setContentsMargins(0, 12, 0, 0);
  existingLayout->setSpacing(20);
  // The 25-point gaps are spacer items, not the row's spacing: a row's height-for-width shares
  // out its width without its spacing, which would ask the forms' wrapped texts for their
  // heights at widths they never get.
  formsLayout_ = new QBoxLayout(QBoxLayout::LeftToRight);
  formsLayout_->setSpacing(0);
  formsDivider_ = divider(existing, QFrame::VLine);
  // Equal stretch gives both forms the same share of the row, with the divider in the middle.
  formsLayout_->addWidget(new ConnectionForm(management_, existing), 1);
  formsLayout_->addSpacing(25);
  formsLayout_->addWidget(formsDivider_);
  formsLayout_->addSpacing(25);
  formsLayout_->addWidget(new ConnectionForm(phone_, existing), 1);
  existingLayout->addLayout(formsLayout_);
  // Closed at first, so the lookup's widgets are not built until the user opens it; they go away
  // with either section.
  existingLayout->addWidget(new SettingsDisclosure("Check router public IP", "공유기 외부 IP 조회", "disclose-router-ip",
                                                   [](QWidget* p) { return new GatewayInspectorView(p); }, existing));
  // Opening a section need not resize the window, so the direction is chosen here and not left to
  // the next resize.
  layOutForms();
  return existing;
}

// Covers the window's own texts. The forms and sections listen for the language change themselves
// and are not called from here.
void MainWindow::retranslate() {
  const ConnectLanguage current = ConnectLocaleStore::shared().language();
  const auto name = displayName(current);
  // The length is passed along because the name is a view, which need not end in a null character.
  languageButton_->setText(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  languageButton_->setIcon(globeIcon(palette().color(QPalette::WindowText)));
  languageButton_->setAccessibleName(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  const auto actions = languageButton_->menu()->actions();
  // Sets every entry, not just the chosen one, so the menu is also right at startup and after a
  // change made elsewhere.
  for (qsizetype i = 0; i < actions.size(); ++i) actions[i]->setChecked(kAllLanguages[i] == current);
  launcherHeading_->setText(tr2("Stream your library away from home", "집 밖에서 음악 듣기"));
  launcherText_->setText(tr2("Pick a music folder on this computer or connect to an existing Navidrome instance. Once "
                             "ready, you'll get a direct HTTPS address for your phone.",
                             "이 컴퓨터의 음악 폴더를 선택하거나 이미 실행 중인 Navidrome에 연결하세요. 설정을 마치면 "
                             "휴대폰에서 사용할 HTTPS 주소가 표시됩니다."));
  openHost_->setText(tr2("Set up direct connection on this computer", "이 컴퓨터의 직접 연결 자동 설정"));
  openEditor_->setText(tr2("Edit music files from your phone", "휴대폰에서 음악 파일 편집"));
}

// Makes a new dialog for each call. On failure the detailed reason goes to the log, while the user
// gets a short message in the chosen language and the window stays usable.
void MainWindow::openDirectSetup(bool editor) {
  QString error;
  QDialog* sheet = createSetupWindow(editor, loginRecovery_, this, &error);
  if (sheet == nullptr) {
    qWarning("the setup window cannot be loaded: %s", qPrintable(error));
    QMessageBox::warning(this, windowTitle(),
                         tr2("Could not open direct connection setup.", "직접 연결 설정을 열 수 없습니다."));
    return;
  }
  // The dialog frees itself when closed, so no pointer to it is kept.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->show();
}

// Depends only on the present widths, so running it twice for one resize, from the window and from
// the viewport, gives the same result.
void MainWindow::layOutForms() {
  // The width of the whole content, as a geometry reader outside the scroll view sees it.
  const bool sideBySide = scroll_->width() >= kSideBySideWidth;
  // Whatever exceeds the column's limit goes into the right margin. With a limit of 920, a
  // viewport of 1200 gives 30 + 220 = 250 and leaves 1200 - 30 - 250 = 920 for the content; at 900
  // the difference is negative and the margin stays at 30.
  const int trailing = 30 + std::max(0, scroll_->viewport()->width() - 60 - kColumnWidth);
  columnLayout_->setContentsMargins(30, 30, trailing, 30);
  // Until the server section is first opened there are no forms to arrange; the margin above still
  // has to be set.
  if (formsLayout_ == nullptr) return;
  formsLayout_->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  // The divider turns with the layout: upright between forms side by side, level between stacked
  // ones.
  formsDivider_->setFrameShape(sideBySide ? QFrame::VLine : QFrame::HLine);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) layOutForms();
  // The event is only observed and passed on, as the scroll area needs the resize for its own
  // layout.
  return QMainWindow::eventFilter(watched, event);
}

// The base class goes first. This handler covers changes of the window itself, whose width decides
// whether the forms stand side by side.
void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  layOutForms();
}

}  // namespace tavlin::connect::app
