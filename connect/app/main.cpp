// Tavlin Connect: the window, or one of the command-line modes of the login recovery setting.
#include <QApplication>
#include <QIcon>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStyleFactory>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "accessibility.h"
#include "appearance.h"
#include "host_program.h"
#include "locale_store.h"
#include "login_recovery.h"
#include "main_window.h"

using namespace tavlin::connect::app;

namespace {

int printStatus() {
  std::printf("%s\n", statusName(AutostartEntry::status()));
  return 0;
}

// Registers the autostart entry and tells the host (started for it); the exit tells whether
// both held.
int enableLoginRecovery(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  LoginRecovery recovery(hostProgram(), QCoreApplication::applicationFilePath());
  QObject::connect(&recovery, &LoginRecovery::changed, &app, [&] {
    if (!recovery.changing()) app.quit();
  });
  recovery.setRequested(true, std::nullopt);
  if (recovery.changing()) app.exec();
  std::printf("%s\n", statusName(recovery.status()));
  if (recovery.message()) std::fprintf(stderr, "%s\n", recovery.message()->toUtf8().constData());
  return recovery.status() == LoginItemStatus::enabled && !recovery.message() ? 0 : 1;
}

// The embedded page's engine keeps the flags it was given and adds its own: it never fetches
// anything the page did not ask for, and it builds the page's accessibility tree (on Linux it
// does not on its own, and a screen reader would find the setup page empty).
void addChromiumFlags() {
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.isEmpty()) flags += ' ';
  flags += "--disable-background-networking --disable-component-update --force-renderer-accessibility";
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

// SIGTERM (a session ending) and SIGINT end the app as closing its window does, through the
// event loop, so every window and page is taken down in order.
int quitPipe[2] = {-1, -1};

void requestQuit(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(quitPipe[1], &byte, 1);
}

void quitOnSignals(QCoreApplication& app) {
  if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  struct sigaction action {};
  action.sa_handler = requestQuit;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--login-recovery-status") == 0) return printStatus();
  if (argc == 2 && std::strcmp(argv[1], "--enable-login-recovery") == 0) return enableLoginRecovery(argc, argv);
  const bool loginStart = argc == 2 && std::strcmp(argv[1], AutostartEntry::kLoginStartFlag) == 0;

  addChromiumFlags();
  // The setup page's engine needs it before the app exists (it crashes without); it costs every
  // start a shared OpenGL context.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  quitOnSignals(app);
  QApplication::setApplicationName("Tavlin Connect");
  // The installed desktop entry and icon go by the application's id.
  QApplication::setDesktopFileName("io.tavlin.Connect");
  QApplication::setWindowIcon(QIcon::fromTheme("io.tavlin.Connect"));
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  installAccessibility();
  loadTitleFont();
  followDesktopColorScheme();

  LoginRecovery recovery(hostProgram(), QCoreApplication::applicationFilePath());
  MainWindow window(&recovery);
  recovery.appDidLaunch();
  if (!loginStart) {
    window.show();
    return app.exec();
  }
  // A login start shows no window. It ends with its restore attempt; a failure opens the
  // window and the connection setup, where the switch shows what went wrong.
  if (!recovery.loginAttemptRunning()) return 0;
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&recovery, &LoginRecovery::loginAttemptEnded, &app, [&](bool failed) {
    if (!failed) return app.quit();
    QApplication::setQuitOnLastWindowClosed(true);
    window.show();
    window.openDirectSetup(false);
  });
  return app.exec();
}
