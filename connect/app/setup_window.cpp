/*
 * Shows the local host's setup or editor page in a dialog, with a web view that is held to the
 * pages its session allows. DirectSetupView asks LoginRecovery for a session, attaches it, then
 * loads the page in a fresh profile under a timer. Failures from the session request, the load,
 * the render process or the timer all end in fail(), which drops the page and offers a retry that
 * starts again at open(). For the connection destination, a LoginRecoveryControl below the page
 * receives the current session and loses it on failure.
 */
#include "setup_window.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "accessibility.h"
#include "locale_store.h"
#include "login_recovery.h"

namespace tavlin::connect::app {
namespace {

// Covers the page load only: the timer starts in showPage(), after the session has arrived.
constexpr int kLoadTimeoutMs = 60'000;
// Chromium's own "aborted": what this policy's refusals cause, not a failure of the page.
constexpr int kAborted = -3;

QFrame* rule(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

// Shared by the navigation and browser rules, so both mean the same thing by a page of the host.
// The session sees the fully encoded text, fragment included.
bool allowed(const DirectHostSession& session, const QUrl& url) {
  return url.isValid() && session.allowsPage(url.toString(QUrl::FullyEncoded).toStdString());
}

}  // namespace

QString rawValue(SetupDestination destination) {
  return destination == SetupDestination::connection ? "connection" : "editor";
}

// The code goes into a quoted JavaScript string without escaping, so it must hold no quote or
// backslash. The try block keeps a localStorage exception from surfacing as a script error.
QString languageScriptSource(ConnectLanguage language) {
  const auto two = code(language);
  return "try { localStorage.setItem('tavlin-connect-lang', '" +
         QString::fromLatin1(two.data(), static_cast<qsizetype>(two.size())) + "'); } catch (e) {}";
}

bool opensInBrowser(const DirectHostSession& session, const QUrl& sourcePage, const QUrl& target, bool userInitiated) {
  if (!userInitiated || !allowed(session, sourcePage)) return false;
  const QString scheme = target.scheme();
  return (scheme == "http" || scheme == "https") && !target.hasFragment() && target.userName().isEmpty() &&
         target.password().isEmpty() && !target.host().isEmpty();
}

// ---- SetupPage -------------------------------------------------------------------------------

SetupPage::SetupPage(DirectHostSession session, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), session_(std::move(session)) {
  // The request is never given a page to open in, so the new window does not appear even when the
  // browser gets the address. url() is the page now shown, which serves as the source.
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // No window is ever opened here: a link that may leave goes to the user's browser.
    if (opensInBrowser(session_, url(), request.requestedUrl(), request.isUserInitiated())) {
      QDesktopServices::openUrl(request.requestedUrl());
    }
  });
  // A refused navigation can end as an aborted load. Reporting it would make the dialog throw away
  // a page that still works, because failed() leads to DirectSetupView::fail().
  connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.errorCode() != kAborted) emit failed();
  });
  connect(this, &QWebEnginePage::renderProcessTerminated, this, [this] { emit failed(); });
}

bool allowsNavigation(const DirectHostSession& session, const QUrl& url, bool isMainFrame) {
  return !url.isEmpty() && isMainFrame && allowed(session, url);
}

// The navigation type is ignored, so links, forms and reloads all meet the same rule.
bool SetupPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  return allowsNavigation(session_, url, isMainFrame);
}

// ---- LoginRecoveryControl --------------------------------------------------------------------

LoginRecoveryControl::LoginRecoveryControl(LoginRecovery* recovery, QWidget* parent)
    : QWidget(parent), recovery_(recovery), toggle_(new QCheckBox(this)), message_(new WrappingLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(4);
  setIdentifier(toggle_, "restore-at-login");
  message_->setWordWrap(true);
  message_->setForegroundRole(QPalette::PlaceholderText);
  QFont small = message_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  message_->setFont(small);
  layout->addWidget(toggle_);
  layout->addWidget(message_);
  // Toggled, not clicked: a screen reader's Toggle action does not click.
  connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
    // render() follows at once and sets the box from recovery_->requested(), so a request that was
    // not taken up does not stay ticked.
    recovery_->setRequested(on, session_);
    render();
  });
  connect(recovery_, &LoginRecovery::changed, this, &LoginRecoveryControl::render);
  connect(&ConnectLocaleStore::shared(), &ConnectLocaleStore::languageChanged, this, &LoginRecoveryControl::render);
  // Whenever the app comes back to the front: the user may have changed the startup applications.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) recovery_->systemSettingsChanged(session_);
  });
  render();
}

// Stores the session and redraws without telling recovery_, which gets it when the box is toggled
// or the app becomes active.
void LoginRecoveryControl::setSession(std::optional<DirectHostSession> session) {
  session_ = std::move(session);
  render();
}

// Rebuilds the whole control from recovery_ and session_, so it can run at any time and in any
// order. With no session, a box that is on stays enabled so that it can be turned off, while one
// that is off is disabled. During a change it is disabled either way.
void LoginRecoveryControl::render() {
  toggle_->setText(tr2("Restore last direct connection at login", "로그인 시 마지막 직접 연결 복구"));
  {
    // setChecked would emit toggled, and the handler would send the state back to recovery_ as if
    // the user had chosen it. The inner scope ends the blocking right after the call.
    QSignalBlocker quiet(toggle_);
    toggle_->setChecked(recovery_->requested());
  }
  // It can only be turned on for a running host.
  toggle_->setEnabled(!recovery_->changing() && (recovery_->requested() || session_.has_value()));
  message_->setVisible(recovery_->message().has_value());
  message_->setText(recovery_->message().value_or(QString()));
}

// ---- DirectSetupView -------------------------------------------------------------------------

DirectSetupView::DirectSetupView(SetupDestination destination, LoginRecovery* recovery, QWidget* parent)
    : QDialog(parent), destination_(destination), recovery_(recovery), loadTimer_(new QTimer(this)) {
  setMinimumSize(380, 400);
  resize(620, 520);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(12, 12, 12, 12);
  title_ = new Heading(this);
  title_->setWordWrap(false);
  QFont headline = title_->font();
  headline.setWeight(QFont::DemiBold);
  title_->setFont(headline);
  close_ = new QPushButton(this);
  setIdentifier(close_, "close-setup");
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);  // Escape rejects as well
  header->addWidget(title_);
  header->addStretch();
  header->addWidget(close_);
  layout->addLayout(header);
  layout->addWidget(rule(this));

  auto* contentHolder = new QWidget(this);
  content_ = new QStackedLayout(contentHolder);
  auto* openingPage = new QWidget(contentHolder);
  auto* openingLayout = new QVBoxLayout(openingPage);
  auto* spinner = new QProgressBar(openingPage);
  // Equal minimum and maximum give a busy indicator, as the wait has no known length.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(120);
  opening_ = new WrappingLabel(openingPage);
  spinner->setAccessibleName(QString());
  openingLayout->addStretch();
  openingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
  openingLayout->addWidget(opening_, 0, Qt::AlignHCenter);
  openingLayout->addStretch();
  failure_ = new QWidget(contentHolder);
  auto* failureLayout = new QVBoxLayout(failure_);
  failureLayout->setSpacing(12);
  failureText_ = new WrappingLabel(failure_);
  setIdentifier(failureText_, "setup-failure");
  retry_ = new QPushButton(failure_);
  setIdentifier(retry_, "retry-setup");
  failureLayout->addStretch();
  failureLayout->addWidget(failureText_, 0, Qt::AlignHCenter);
  failureLayout->addWidget(retry_, 0, Qt::AlignHCenter);
  failureLayout->addStretch();
  // Must be added first, because open() selects it by index 0. The web view is added after both
  // pages, so removing it does not shift them.
  content_->addWidget(openingPage);
  content_->addWidget(failure_);
  layout->addWidget(contentHolder, 1);
  connect(retry_, &QPushButton::clicked, this, &DirectSetupView::open);

  // The editor gets no such control, so showPage() and fail() test loginControl_ before using it.
  if (destination_ == SetupDestination::connection) {
    layout->addWidget(rule(this));
    loginControl_ = new LoginRecoveryControl(recovery_, this);
    layout->addWidget(loginControl_);
  }
  loadTimer_->setSingleShot(true);
  connect(loadTimer_, &QTimer::timeout, this, &DirectSetupView::fail);
  connect(&ConnectLocaleStore::shared(), &ConnectLocaleStore::languageChanged, this, &DirectSetupView::retranslate);
  retranslate();
  // Comes last because opening uses the stacked pages, the timer and the login control built
  // above.
  open();
}

DirectSetupView::~DirectSetupView() {
  // A page must go before its profile; the profile's data dies with it.
  delete view_;
  // The page is a child of view_ and went with it. After a failure both pointers are null, and
  // delete ignores null.
  delete profile_;
}

// Changes the dialog's own texts. A page already loaded is not touched: its language script was
// fixed in showPage().
void DirectSetupView::retranslate() {
  const QString title = destination_ == SetupDestination::connection ? tr2("Direct connection setup", "직접 연결 설정")
                                                                      : tr2("Music file edit permission", "음악 파일 편집 권한");
  title_->setText(title);
  setWindowTitle(title);
  close_->setText(tr2("Close", "닫기"));
  opening_->setText(tr2("Opening setup…", "설정 여는 중"));
  failureText_->setText(tr2("Could not open direct connection setup.", "직접 연결 설정을 열 수 없습니다."));
  retry_->setText(tr2("Try again", "다시 열기"));
}

void DirectSetupView::open() {
  // Each call takes a new number and its callback keeps a copy. If attempt_ is 2 when the answer
  // to attempt 1 arrives, 1 != 2 and that answer is dropped before it can replace the newer state.
  const uint64_t attempt = ++attempt_;
  content_->setCurrentIndex(0);
  recovery_->openSession(this, [this, attempt](Result<DirectHostSession> session) {
    if (attempt != attempt_) return;  // a retry took over
    if (!session) return fail();
    session_ = *session;
    recovery_->attach(*session);
    showPage(*session);
  });
}

void DirectSetupView::showPage(const DirectHostSession& session) {
  // Must run before the pointers are overwritten, or an earlier view and profile would stay alive
  // until the dialog goes.
  dropPage();
  profile_ = new QWebEngineProfile(this);  // no storage name: off the record
  QWebEngineScript language;
  language.setName("tavlin-connect-lang");
  // Runs before the page's own scripts, so they can already read the language. This matters on
  // each opening, since the fresh profile remembers nothing from the last one.
  language.setInjectionPoint(QWebEngineScript::DocumentCreation);
  language.setWorldId(QWebEngineScript::MainWorld);
  language.setRunsOnSubFrames(false);
  language.setSourceCode(languageScriptSource(ConnectLocaleStore::shared().language()));
  profile_->scripts()->insert(language);

  view_ = new QWebEngineView(this);
  // Parented to the view, so deleting the view takes the page with it and the profile can follow.
  auto* page = new SetupPage(session, profile_, view_);
  view_->setPage(page);
  connect(page, &SetupPage::failed, this, &DirectSetupView::fail);
  // An aborted load neither stops the timer nor reports a failure. If no load succeeds within
  // 60,000 ms, the timeout calls fail().
  connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) loadTimer_->stop();
  });
  content_->addWidget(view_);
  // The view shows while it is still loading, so the opening page covers just the wait for a
  // session.
  content_->setCurrentWidget(view_);
  if (loginControl_) loginControl_->setSession(session);
  loadTimer_->start(kLoadTimeoutMs);
  const std::string address = destination_ == SetupDestination::connection ? session.url() : session.editorURL();
  view_->load(QUrl(QString::fromStdString(address)));
}

void DirectSetupView::dropPage() {
  // Later, in this order: the page may be the one whose signal is running, and a page must go
  // before its profile.
  if (view_) {
    // Deletion waits for the event loop, so the view is hidden now.
    view_->hide();
    view_->deleteLater();
  }
  if (profile_) profile_->deleteLater();
  // Cleared at once, so a second call does nothing and the destructor does not delete the same
  // objects again.
  view_ = nullptr;
  profile_ = nullptr;
}

void DirectSetupView::fail() {
  // The host keeps running; only this view forgets it.
  loadTimer_->stop();
  // Cleared here and in the login control, so restoring at login cannot be turned on until a retry
  // brings a new session.
  session_.reset();
  if (loginControl_) loginControl_->setSession(std::nullopt);
  dropPage();
  content_->setCurrentWidget(failure_);
}

}  // namespace tavlin::connect::app

// The module's entry point (see setup_window_module.h).
extern "C" Q_DECL_EXPORT QDialog* tavlinCreateSetupWindow(bool editor, tavlin::connect::app::LoginRecovery* recovery,
                                                          QWidget* parent) {
  using tavlin::connect::app::SetupDestination;
  // The constructor already starts opening the session. The dialog belongs to parent, or to the
  // caller if parent is null, and it keeps recovery as a plain pointer, so recovery must outlive
  // it.
  return new tavlin::connect::app::DirectSetupView(editor ? SetupDestination::editor : SetupDestination::connection,
                                                   recovery, parent);
}
