#include "setup_window_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include "net/curl_api.h"

namespace tavlin::connect::app {

QString setupWindowModulePath() {
  const QDir here(QCoreApplication::applicationDirPath());
  const QString beside = here.filePath("libtavlin-connect-setup.so");
  if (QFileInfo::exists(beside)) return beside;
  return QDir::cleanPath(here.filePath("../lib/tavlin-connect/libtavlin-connect-setup.so"));
}

QDialog* createSetupWindow(bool editor, LoginRecovery* recovery, QWidget* parent, QString* error) {
  // The page's engine sets environment variables as it starts, and libcurl's one-time start
  // reads the environment: a first request on a worker thread beside it once crashed in getenv.
  // libcurl starts here first (or this waits for a worker already starting it); a failure to
  // load is reported by each request.
  [[maybe_unused]] const auto curl = net::curlApi();
  // Loaded once and kept: its classes live as long as the app.
  static QLibrary* module = [] {
    auto* library = new QLibrary(setupWindowModulePath());
    library->setLoadHints(QLibrary::ResolveAllSymbolsHint);
    return library;
  }();
  auto create = reinterpret_cast<CreateSetupWindow>(module->resolve(kCreateSetupWindowSymbol));
  if (create == nullptr) {
    if (error != nullptr) *error = module->errorString();
    return nullptr;
  }
  return create(editor, recovery, parent);
}

}  // namespace tavlin::connect::app
